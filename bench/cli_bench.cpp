// SPDX-License-Identifier: MIT
// velmora-cli against a bare Qt Core program, started in turn so that both see
// the same machine load:
//   cli_bench version                 time from start to exit of `velmora-cli --version`
//                                     and of the bare program, and their peak memory
//   cli_bench detect NAMESPACE        peak memory of `velmora-cli detect` and of the
//                                     bare program, both run with `ip netns exec
//                                     NAMESPACE` (bench/cli_detect.sh makes it)
#include "BenchStats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double milliseconds = 0;
    double peakKilobytes = 0;
    int exitCode = -1;
    bool ok = false;
};

// Runs `argv` with its output thrown away; the time runs from just before the
// spawn to the moment the child has been reaped.
Sample RunOnce(const std::vector<std::string>& argv)
{
    Sample sample;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("BENCH_VERBOSE"))
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    const std::int64_t start = bench::MonotonicNanoseconds();
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "posix_spawn %s: %s\n", args[0], std::strerror(error));
        return sample;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const std::int64_t end = bench::MonotonicNanoseconds();
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "%s ended by signal %d\n", args[0], WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return sample;
    }
    sample.milliseconds = static_cast<double>(end - start) / 1e6;
    sample.peakKilobytes = static_cast<double>(usage.ru_maxrss);
    sample.exitCode = WEXITSTATUS(status);
    sample.ok = true;
    return sample;
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
};

// Medians of `runs` starts of each program in turn, after one untimed start of each.
bool Measure(const std::vector<Program>& programs, int runs, std::vector<double>& ms, std::vector<double>& mib)
{
    for (const Program& program : programs)
        RunOnce(program.argv);
    std::vector<std::vector<double>> times(programs.size()), memory(programs.size());
    for (int run = 0; run < runs; ++run) {
        for (size_t which = 0; which < programs.size(); ++which) {
            const Sample sample = RunOnce(programs[which].argv);
            if (!sample.ok)
                return false;
            if (sample.exitCode != 0)
                std::fprintf(stderr, "%s exited with %d\n", programs[which].name.c_str(), sample.exitCode);
            times[which].push_back(sample.milliseconds);
            memory[which].push_back(sample.peakKilobytes);
        }
    }
    for (size_t which = 0; which < programs.size(); ++which) {
        ms.push_back(bench::Median(times[which]));
        mib.push_back(bench::Median(memory[which]) / 1024);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "version";
    std::vector<double> ms, mib;
    if (mode == "version") {
        const int runs = bench::EnvInt("BENCH_CLI_RUNS", 31);
        if (!Measure({{"velmora-cli", {VELMORA_CLI_PROGRAM, "--version"}}, {"bare_core", {BARE_CORE_PROGRAM}}}, runs,
                     ms, mib))
            return 1;
        bench::Report("cli.version.start_to_exit.velmora_cli", ms[0], "ms");
        bench::Report("cli.version.start_to_exit.bare_core", ms[1], "ms");
        bench::Report("cli.version.start_to_exit.ratio", ms[0] / ms[1], "x");
        bench::Report("cli.version.peak_rss.velmora_cli", mib[0], "MiB");
        bench::Report("cli.version.peak_rss.bare_core", mib[1], "MiB");
        bench::Report("cli.version.peak_rss.ratio", mib[0] / mib[1], "x");
        return 0;
    }
    if (mode == "detect" && argc > 2) {
        const std::string ns = argv[2];
        const int runs = bench::EnvInt("BENCH_CLI_DETECT_RUNS", 5);
        if (!Measure({{"velmora-cli", {"ip", "netns", "exec", ns, VELMORA_CLI_PROGRAM, "detect"}},
                      {"bare_core", {"ip", "netns", "exec", ns, BARE_CORE_PROGRAM}}},
                     runs, ms, mib))
            return 1;
        bench::Report("cli.detect.peak_rss.velmora_cli", mib[0], "MiB");
        bench::Report("cli.detect.peak_rss.bare_core", mib[1], "MiB");
        bench::Report("cli.detect.peak_rss.ratio", mib[0] / mib[1], "x");
        bench::Report("cli.detect.start_to_exit.velmora_cli", ms[0], "ms");
        return 0;
    }
    std::fprintf(stderr, "usage: cli_bench [version | detect NAMESPACE]\n");
    return 2;
}
