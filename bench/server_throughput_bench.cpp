// SPDX-License-Identifier: MIT
// The time-reply listener's throughput on loopback: connections answered per
// second, with the same C clients hammering the program's listener and the
// minimal C accept-send-close loop in turn.
#include "BenchStats.h"
#include "window/MainDlg.h"
#include "reference_time.h"

#include <QApplication>
#include <atomic>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

namespace {

std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Answers per second that `clients` threads get from the port in `seconds`.
double AnswersPerSecond(std::uint16_t port, int clients, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = bench::Clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::uint32_t value = 0;
                if (reference_ask_time(port, &value) == 4)
                    answered.fetch_add(1, std::memory_order_relaxed);
                else
                    failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    const std::chrono::duration<double> elapsed = bench::Clock::now() - start;
    if (failed > 0)
        std::fprintf(stderr, "%ld connections to port %u got no answer\n", failed.load(), port);
    return static_cast<double>(answered.load()) / elapsed.count();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    const int rounds = bench::EnvInt("BENCH_SERVER_ROUNDS", 5);
    const int clients = bench::EnvInt("BENCH_SERVER_CLIENTS", 2);
    const double seconds = bench::EnvInt("BENCH_SERVER_MILLISECONDS", 2000) / 1000.0;

    // The program's listener, started as a press of a test button starts it.
    const int probe = reference_listen(0);
    const std::uint16_t ourPort = PortOf(probe);
    close(probe);
    CMainDlg dlg;
    dlg.Create();
    dlg.m_nPort = ourPort;
    dlg.StartTimeServer();

    const int referenceListener = reference_listen(0);
    const std::uint16_t referencePort = PortOf(referenceListener);
    std::thread referenceServer(reference_serve, referenceListener);

    std::vector<double> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(AnswersPerSecond(ourPort, clients, seconds));
        reference.push_back(AnswersPerSecond(referencePort, clients, seconds));
    }
    shutdown(referenceListener, SHUT_RDWR);
    referenceServer.join();
    close(referenceListener);

    const double ourMedian = bench::Median(ours), referenceMedian = bench::Median(reference);
    bench::Report("server.velmora_listener", ourMedian, "conn/s");
    bench::Report("server.c_accept_send_close", referenceMedian, "conn/s");
    bench::Report("server.ratio (goal >= 0.9)", ourMedian / referenceMedian, "x");
    return 0;
}
