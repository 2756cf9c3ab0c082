// SPDX-License-Identifier: MIT
// velmora-server's GET /ip on loopback: answers per second, against a minimal
// libmicrohttpd program in the same mode with the same limits that answers
// every request with the same text (bench/reference_ip_server.c). The same
// client threads ask each in turn, for some rounds, once on kept-alive
// connections and once with a new connection per request; medians.
#include "BenchStats.h"
#include "HttpProbe.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// A server program started with its standard error in a file, stopped with
// SIGTERM and reaped on every way out.
class CServerProcess {
public:
    CServerProcess(const std::string& name, std::vector<std::string> arguments) : m_name(name)
    {
        char pattern[] = "/tmp/velmora-bench-server-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0)
            return;
        ::close(fd);
        m_log = pattern;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, m_log.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CServerProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_log.empty())
            ::unlink(m_log.c_str());
    }
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // The port of its "listening on 127.0.0.1:PORT" line, waited for up to 10 s; 0 if none came.
    std::uint16_t WaitForPort()
    {
        const auto deadline = bench::Clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && bench::Clock::now() < deadline) {
            std::ifstream file(m_log);
            std::string line;
            while (std::getline(file, line)) {
                const std::size_t at = line.find("listening on 127.0.0.1:");
                if (at != std::string::npos)
                    return static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 23));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "%s did not say where it listens\n", m_name.c_str());
        return 0;
    }

private:
    std::string m_name;
    std::string m_log;
    pid_t m_pid = -1;
};

// Client threads that are told to stop and joined on every way out.
struct CClients {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~CClients()
    {
        stop = true;
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
    }
};

// Answers per second (bodies "127.0.0.1\n") that `clientCount` threads get from the port in `seconds`.
double AnswersPerSecond(std::uint16_t port, int clientCount, double seconds, bool keepAlive)
{
    const std::string request = std::string("GET /ip HTTP/1.1\r\nHost: 127.0.0.1:") + std::to_string(port) +
                                (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    std::atomic<long> answered{0}, failed{0};
    const auto start = bench::Clock::now();
    {
        CClients clients;
        for (int i = 0; i < clientCount; ++i)
            clients.threads.emplace_back([&] {
                bench::CHttpConnection connection;
                while (!clients.stop.load(std::memory_order_relaxed)) {
                    if (!connection.Open() && !connection.Connect("127.0.0.1", port)) {
                        failed.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    std::optional<bench::CHttpConnection::Answer> answer;
                    if (connection.Send(request))
                        answer = connection.Read(5000);
                    if (answer && answer->status == 200 && answer->body == "127.0.0.1\n")
                        answered.fetch_add(1, std::memory_order_relaxed);
                    else
                        failed.fetch_add(1, std::memory_order_relaxed);
                    if (!keepAlive || !answer)
                        connection.Close();
                }
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    const std::chrono::duration<double> elapsed = bench::Clock::now() - start;
    if (failed > 0)
        std::fprintf(stderr, "%ld requests to port %u got no answer\n", failed.load(), port);
    return static_cast<double>(answered.load()) / elapsed.count();
}

}  // namespace

int main()
{
    const int rounds = bench::EnvInt("BENCH_SERVER_IP_ROUNDS", 5);
    const int clients = bench::EnvInt("BENCH_SERVER_IP_CLIENTS", 4);
    const double seconds = bench::EnvInt("BENCH_SERVER_IP_MILLISECONDS", 2000) / 1000.0;

    CServerProcess velmora("velmora-server", {VELMORA_SERVER_PROGRAM, "--listen", "127.0.0.1:0"});
    CServerProcess reference("reference_ip_server", {REFERENCE_IP_PROGRAM, "0"});
    const std::uint16_t velmoraPort = velmora.WaitForPort();
    const std::uint16_t referencePort = reference.WaitForPort();
    if (velmoraPort == 0 || referencePort == 0)
        return 1;

    for (const bool keepAlive : {true, false}) {
        std::vector<double> ours, theirs;
        // One untimed second each, then rounds in turn, the order swapped every round.
        AnswersPerSecond(velmoraPort, clients, 1, keepAlive);
        AnswersPerSecond(referencePort, clients, 1, keepAlive);
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                ours.push_back(AnswersPerSecond(velmoraPort, clients, seconds, keepAlive));
                theirs.push_back(AnswersPerSecond(referencePort, clients, seconds, keepAlive));
            } else {
                theirs.push_back(AnswersPerSecond(referencePort, clients, seconds, keepAlive));
                ours.push_back(AnswersPerSecond(velmoraPort, clients, seconds, keepAlive));
            }
        }
        const std::string mode = keepAlive ? "server_ip.keep_alive" : "server_ip.new_connection";
        const double ourMedian = bench::Median(ours), theirMedian = bench::Median(theirs);
        bench::Report(mode + ".velmora_server", ourMedian, "answers/s");
        bench::Report(mode + ".libmicrohttpd", theirMedian, "answers/s");
        bench::Report(mode + ".ratio (goal >= 0.8)", ourMedian / theirMedian, "x");
    }
    return 0;
}
