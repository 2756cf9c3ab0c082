// SPDX-License-Identifier: MIT
// The time-reply listener's throughput on loopback: connections answered per
// second, with the same C clients hammering the program's listener (a
// CTimeServer, as the engine's connection tests start it) and the minimal C
// accept-send-close loop in turn.
#include "BenchStats.h"
#include "ReferenceServer.h"
#include "log/LogSink.h"
#include "log/LogWriter.h"
#include "net/TimeServer.h"
#include "reference_time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The listener's lines (its start) are not what is measured.
class CDiscardingSink final : public ILogSink {
public:
    void AddLogLine(const std::string&, LogColor, LogKind) override {}
    void AddAdvice(const CAdvice&) override {}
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

// Answers per second that `clientCount` threads get from the port in `seconds`.
double AnswersPerSecond(std::uint16_t port, int clientCount, double seconds)
{
    std::atomic<long> answered{0}, failed{0};
    const auto start = bench::Clock::now();
    {
        CClients clients;
        for (int i = 0; i < clientCount; ++i)
            clients.threads.emplace_back([&] {
                while (!clients.stop.load(std::memory_order_relaxed)) {
                    std::uint32_t value = 0;
                    if (reference_ask_time(port, &value) == 4)
                        answered.fetch_add(1, std::memory_order_relaxed);
                    else
                        failed.fetch_add(1, std::memory_order_relaxed);
                }
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    const std::chrono::duration<double> elapsed = bench::Clock::now() - start;
    if (failed > 0)
        std::fprintf(stderr, "%ld connections to port %u got no answer\n", failed.load(), port);
    return static_cast<double>(answered.load()) / elapsed.count();
}

}  // namespace

int main()
{
    const int rounds = bench::EnvInt("BENCH_SERVER_ROUNDS", 5);
    const int clients = bench::EnvInt("BENCH_SERVER_CLIENTS", 2);
    const double seconds = bench::EnvInt("BENCH_SERVER_MILLISECONDS", 2000) / 1000.0;

    // The program's listener, started as a connection test starts it.
    CDiscardingSink sink;
    CLogWriter log(sink);
    CTimeServer timeServer;
    const std::uint16_t ourPort = bench::FreePort();
    if (timeServer.StartTimeServer(log, ourPort).state != TimeServerState::Listening) {
        std::fprintf(stderr, "the listener did not start on port %u\n", ourPort);
        return 1;
    }

    const bench::CReferenceServer referenceServer;
    if (!referenceServer.Serving()) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 1;
    }

    std::vector<double> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(AnswersPerSecond(ourPort, clients, seconds));
        reference.push_back(AnswersPerSecond(referenceServer.Port(), clients, seconds));
    }

    const double ourMedian = bench::Median(ours), referenceMedian = bench::Median(reference);
    bench::Report("server.velmora_listener", ourMedian, "conn/s");
    bench::Report("server.c_accept_send_close", referenceMedian, "conn/s");
    bench::Report("server.ratio (goal >= 0.9)", ourMedian / referenceMedian, "x");
    return 0;
}
