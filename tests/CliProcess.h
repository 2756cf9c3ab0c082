// SPDX-License-Identifier: MIT
#pragma once

// Runs velmora-cli (or another program) as a child process and collects what it
// writes, with standard output on a pipe or on a pseudo-terminal.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// The process's own environment, copied into the child's in Run after the removals and
// replacements from Options.
extern char** environ;

namespace cli_process {

struct Result {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

struct Options {
    bool terminal = false;               // standard output on a pseudo-terminal
    std::vector<std::string> env;        // NAME=value entries added to the environment
    std::vector<std::string> unsetEnv;   // names removed from the environment
    // Bounds each single wait in Run's poll loop, not the whole run: output that arrives every
    // minute keeps a child alive past 120000 ms.
    int timeoutMs = 120000;
};

// A path compiled in as VELMORA_CLI wins; otherwise VELMORA_BINARY_DIR=/b gives "/b/velmora-cli",
// and an unset variable gives "./velmora-cli".
inline std::string Program()
{
#ifdef VELMORA_CLI
    return VELMORA_CLI;
#else
    const char* dir = std::getenv("VELMORA_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/velmora-cli";
#endif
}

// Owns one descriptor and closes it on destruction or Reset, so every early return in Run releases
// what was opened; copying is deleted so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd) { Close(); m_fd = fd; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Runs argv[0] with the arguments; kills it when it outlives the time-out.
inline Result Run(const std::vector<std::string>& argv, const Options& options = {})
{
    Result result;
    Fd outRead, outWrite, errRead, errWrite;
    int fds[2];
    if (options.terminal) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << errno;
            return result;
        }
        outRead.Reset(master);
        outWrite.Reset(slave);
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);  // no line feed to CR LF translation
        tcsetattr(slave, TCSANOW, &mode);
        // Close-on-exec keeps these out of the child; only the dup2 copies on 1 and 2 reach it, so
        // no stray copy of the write side holds the stream open.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else {
        // A failed pipe returns status -1 without a test failure, unlike a failed openpty or
        // spawn.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return result;
        outRead.Reset(fds[0]);
        outWrite.Reset(fds[1]);
    }
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    errRead.Reset(fds[0]);
    errWrite.Reset(fds[1]);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const std::string& name : options.unsetEnv)
            drop = drop || entry.rfind(name + "=", 0) == 0;
        for (const std::string& added : options.env)
            drop = drop || entry.rfind(added.substr(0, added.find('=') + 1), 0) == 0;
        if (!drop)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A mutable copy, because posix_spawnp wants char* and the caller's strings are const.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    pid_t pid = -1;
    // A name without a slash, such as "ip", is looked up on PATH.
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
        return result;
    }
    // The parent must drop its write ends, or reads would never see end of file after the child
    // exits.
    outWrite.Close();
    errWrite.Close();

    pollfd polled[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // The loop ends only when both streams have reached end of file or error, or on a time-out.
    int open = 2;
    while (open > 0) {
        const int ready = poll(polled, 2, options.timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            ADD_FAILURE() << argv[0] << " did not finish in time";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // End of file, or EIO on a terminal whose other side was closed.
                polled[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Reaps the child in every case, including after SIGKILL, whose status gives -1.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline Result RunCli(const std::vector<std::string>& args, const Options& options = {})
{
    std::vector<std::string> argv{Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, options);
}

}  // namespace cli_process
