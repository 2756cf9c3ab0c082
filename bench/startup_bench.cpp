// SPDX-License-Identifier: MIT
// Start-up figures: time from process start to the end of the first paint of the
// window, and peak resident memory, for the program and for a bare Qt dialog,
// started in turn so that both see the same machine load.
#include "BenchStats.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double milliseconds = 0;
    double cpuMilliseconds = 0;
    double peakKilobytes = 0;
    bool ok = false;
};

// Closes the descriptor on every way out.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

struct Program {
    const char* name;
    const char* path;
    const char* argument;  // or null
};

Sample RunOnce(const Program& program)
{
    Sample sample;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return sample;
    }
    CFd readEnd(fds[0]), writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    if (!std::getenv("BENCH_VERBOSE"))
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.path), const_cast<char*>(program.argument), nullptr};

    const std::int64_t start = bench::MonotonicNanoseconds();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "posix_spawn %s: %s\n", program.path, std::strerror(error));
        return sample;
    }
    writeEnd.Reset();

    std::string output;
    char buffer[256];
    for (;;) {
        const ssize_t count = read(readEnd.Get(), buffer, sizeof buffer);
        if (count > 0)
            output.append(buffer, static_cast<size_t>(count));
        else if (count == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }

    long long paintNs = 0;
    long long cpuNs = 0;
    const size_t at = output.find("first_paint_ns ");
    if (at == std::string::npos
        || std::sscanf(output.c_str() + at, "first_paint_ns %lld cpu_ns %lld", &paintNs, &cpuNs) != 2
        || !WIFEXITED(status)) {
        std::fprintf(stderr, "%s did not report its first paint (status %d)\n", program.name, status);
        return sample;
    }
    sample.milliseconds = static_cast<double>(paintNs - start) / 1e6;
    sample.cpuMilliseconds = static_cast<double>(cpuNs) / 1e6;
    sample.peakKilobytes = static_cast<double>(usage.ru_maxrss);
    sample.ok = true;
    return sample;
}

}  // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The program writes its one setting when its window closes; keep it out of
    // the user's own settings.
    char scratch[] = "/tmp/velmora-bench-XXXXXX";
    if (!mkdtemp(scratch)) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_CONFIG_HOME", scratch, 1);
    setenv("XDG_RUNTIME_DIR", scratch, 0);

    const int runs = bench::EnvInt("BENCH_STARTUP_RUNS", 15);
    std::vector<Program> programs = {
        {"velmora", VELMORA_STARTUP_PROGRAM, nullptr},
        {"bare_dialog", BARE_DIALOG_PROGRAM, nullptr},
    };
    // Another build's startup_velmora (an earlier commit, say), started in turn
    // with the two, for a before-and-after under the same load.
    if (const char* other = std::getenv("BENCH_STARTUP_OTHER"))
        programs.push_back({"other", other, nullptr});
    // One untimed start of each fills the page cache.
    for (const Program& program : programs)
        RunOnce(program);

    std::vector<std::vector<double>> times(programs.size()), cpu(programs.size()), memory(programs.size());
    for (int run = 0; run < runs; ++run) {
        for (size_t which = 0; which < programs.size(); ++which) {
            const Sample sample = RunOnce(programs[which]);
            if (!sample.ok)
                return 1;
            times[which].push_back(sample.milliseconds);
            cpu[which].push_back(sample.cpuMilliseconds);
            memory[which].push_back(sample.peakKilobytes);
        }
    }
    const std::string cleanup = std::string("rm -rf ") + scratch;
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", scratch);

    std::vector<double> ms, fastest, cpuMs, mib;
    for (size_t which = 0; which < programs.size(); ++which) {
        ms.push_back(bench::Median(times[which]));
        fastest.push_back(*std::min_element(times[which].begin(), times[which].end()));
        cpuMs.push_back(bench::Median(cpu[which]));
        mib.push_back(bench::Median(memory[which]) / 1024);
        bench::Report(std::string("startup.first_paint.") + programs[which].name, ms.back(), "ms");
        bench::Report(std::string("startup.first_paint_fastest.") + programs[which].name, fastest.back(), "ms");
        bench::Report(std::string("startup.cpu_to_first_paint.") + programs[which].name, cpuMs.back(), "ms");
        bench::Report(std::string("startup.peak_rss.") + programs[which].name, mib.back(), "MiB");
    }
    bench::Report("startup.first_paint.ratio (goal <= 1.2)", ms[0] / ms[1], "x");
    // Other programs' load only ever adds time: the fastest start of each is the
    // one least disturbed.
    bench::Report("startup.first_paint_fastest.ratio", fastest[0] / fastest[1], "x");
    // The CPU time that the start-up takes up to its first paint: on a busy
    // machine it moves far less from run to run than the wall time does.
    bench::Report("startup.cpu_to_first_paint.ratio", cpuMs[0] / cpuMs[1], "x");
    bench::Report("startup.peak_rss.ratio (goal <= 1.15)", mib[0] / mib[1], "x");
    if (programs.size() > 2) {
        bench::Report("startup.first_paint.ratio_other", ms[2] / ms[1], "x");
        bench::Report("startup.first_paint_fastest.ratio_other", fastest[2] / fastest[1], "x");
        bench::Report("startup.cpu_to_first_paint.ratio_other", cpuMs[2] / cpuMs[1], "x");
        bench::Report("startup.peak_rss.ratio_other", mib[2] / mib[1], "x");
    }
    return 0;
}
