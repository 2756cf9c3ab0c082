// The velmora-cli program itself, for what it decides before any check runs.

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// The program sits in the build directory, one level above the test programs.
std::string Program()
{
    if (const char* dir = std::getenv("VELMORA_BINARY_DIR"))
        return std::string(dir) + "/velmora-cli";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return std::filesystem::path(self).parent_path().parent_path().string() + "/velmora-cli";
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() { CloseRead(); CloseWrite(); }
    void CloseRead() { if (fds[0] >= 0) close(fds[0]); fds[0] = -1; }
    void CloseWrite() { if (fds[1] >= 0) close(fds[1]); fds[1] = -1; }
    int fds[2] = {-1, -1};
};

// Runs the program with the arguments; gives up (and kills it) after 30 s.
Result RunCli(const std::vector<std::string>& args)
{
    Result result;
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    const std::string program = Program();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return result;
    }
    out.CloseWrite();
    err.CloseWrite();

    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 30000) <= 0) {
            ADD_FAILURE() << "velmora-cli did not finish";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CliProgram, UsageErrorsExitTwoWithOneLineNamingTheArgument)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{}, "missing subcommand"},
        {{"test"}, "'test' needs a PORT"},
        {{"local-test"}, "'local-test' needs a PORT"},
        {{"test", "0"}, "'0'"},
        {{"test", "70000"}, "'70000'"},
        {{"open", "-5"}, "'-5'"},
        {{"close", "ssh"}, "'ssh'"},
        {{"probe"}, "'probe'"},
        {{"detect", "--verbose"}, "'--verbose'"},
        {{"detect", "extra"}, "'extra'"},
    };
    for (const Case& c : cases) {
        const Result result = RunCli(c.args);
        SCOPED_TRACE(c.named);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(result.err.rfind("velmora-cli: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    }
}

TEST(CliProgram, HelpAndVersionGoToStandardOutput)
{
    for (const char* flag : {"--help", "-h"}) {
        const Result help = RunCli({flag});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: velmora-cli", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const Result version = RunCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velmora-cli ") + VELMORA_VERSION_TEXT + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
