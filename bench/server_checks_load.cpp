// SPDX-License-Identifier: MIT
// The load side of bench/server_checks_load.sh: keeps CHECKS form checks
// (POST /check, port=TARGET_PORT) waiting on velmora-server at once, each
// connection asking again as soon as its answer comes, while another thread
// asks GET /ip on a new connection every 10 ms and times each answer. After
// a warm-up, /ip is timed for SECONDS; then the service's peak memory is read
// from /proc/PID/status (VmHWM).
//   server_checks_load ADDRESS PORT TARGET_PORT CHECKS SECONDS PID
#include "BenchStats.h"
#include "HttpProbe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// pending holds the unsent rest of the request, received gathers the answer until it is whole, and
// sent marks when the request was queued, the start of its measured duration.
struct CheckConnection {
    int fd = -1;
    bool connected = false;
    std::string pending;
    std::string received;
    bench::Clock::time_point sent;
};

// Form checks kept in flight over non-blocking connections, on the caller's thread.
class CCheckLoad {
public:
    // One fixed request is shared by every connection; for targetPort 8080 the body is
    // "port=8080", so Content-Length is 9. The epoll set is made here, but connections open only
    // in Run, on the load thread.
    CCheckLoad(std::string address, std::uint16_t port, std::uint16_t targetPort, int count)
        : m_address(std::move(address)), m_port(port), m_connections(static_cast<std::size_t>(count))
    {
        const std::string body = "port=" + std::to_string(targetPort);
        m_request = "POST /check HTTP/1.1\r\nHost: " + m_address + ':' + std::to_string(port) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~CCheckLoad()
    {
        for (CheckConnection& connection : m_connections)
            if (connection.fd >= 0)
                ::close(connection.fd);
        ::close(m_epoll);
    }

    // Opens every connection, then handles readiness events in batches of up to 256 until stop is
    // set; the 50 ms wait bounds how long stop takes to be noticed.
    void Run(const std::atomic<bool>& stop)
    {
        for (std::size_t i = 0; i < m_connections.size(); ++i)
            Open(i);
        epoll_event events[256];
        while (!stop.load()) {
            const int ready = ::epoll_wait(m_epoll, events, 256, 50);
            for (int e = 0; e < ready; ++e)
                Serve(events[e].data.u64, events[e].events);
        }
    }

    // The main thread reads these while the load thread writes them: waiting counts requests sent
    // or being sent without an answer; the others count 200 answers, other statuses, and dropped
    // or failed connections.
    std::atomic<long> waiting{0};
    std::atomic<long> answered{0};
    std::atomic<long> refused{0};
    std::atomic<long> broken{0};
    // Milliseconds from request to answer of each answered check, while `recording`.
    std::vector<double> durations;
    std::atomic<bool> recording{false};

private:
    // Resets the slot and starts a non-blocking connect; EINPROGRESS is the normal result, and
    // Serve writes the request once EPOLLOUT reports the socket writable. An immediate failure
    // counts as broken and leaves the slot closed with no further events.
    void Open(std::size_t index)
    {
        CheckConnection& connection = m_connections[index];
        connection = CheckConnection{};
        connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, m_address.c_str(), &to.sin_addr);
        if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            ++broken;
            ::close(connection.fd);
            connection.fd = -1;
            return;
        }
        connection.pending = m_request;
        // The clock starts before the connection is established, so a check's duration includes
        // its connect.
        connection.sent = bench::Clock::now();
        ++waiting;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = index;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event);
    }

    // Drop is reached only from Serve on an opened slot, so fd is still valid and the decrement
    // undoes the waiting count of its unanswered request before Open adds a new one in the same
    // slot.
    void Drop(std::size_t index)
    {
        CheckConnection& connection = m_connections[index];
        if (!connection.pending.empty() || !connection.received.empty() || connection.fd >= 0)
            --waiting;
        ::close(connection.fd);
        connection.fd = -1;
        ++broken;
        Open(index);
    }

    void Serve(std::size_t index, std::uint32_t what)
    {
        CheckConnection& connection = m_connections[index];
        // Error or hangup without readable data ends the connection at once; with EPOLLIN also
        // set, recv runs first so a last answer or the close is seen.
        if (what & (EPOLLERR | EPOLLHUP) && !(what & EPOLLIN))
            return Drop(index);
        // A partial send leaves the rest in pending for the next EPOLLOUT; once all is sent,
        // EPOLLOUT is dropped so a writable socket does not wake epoll_wait again and again.
        if ((what & EPOLLOUT) && !connection.pending.empty()) {
            const ssize_t n = ::send(connection.fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return Drop(index);
            if (n > 0)
                connection.pending.erase(0, static_cast<std::size_t>(n));
            if (connection.pending.empty()) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = index;
                ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
            }
        }
        if (!(what & EPOLLIN))
            return;
        char chunk[16384];
        // A read of 0 means the server closed the connection; any error but EAGAIN also drops it.
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return Drop(index);
        if (n > 0)
            connection.received.append(chunk, static_cast<std::size_t>(n));
        const std::size_t headEnd = connection.received.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return;
        // The answer is whole once the body after the blank line reaches Content-Length, where 16
        // is the length of "Content-Length: "; a head ending at 120 with length 5 needs 120 + 4 +
        // 5 = 129 bytes.
        const std::size_t lengthAt = connection.received.find("Content-Length: ");
        const std::size_t length =
            lengthAt < headEnd ? std::strtoul(connection.received.c_str() + lengthAt + 16, nullptr, 10) : 0;
        if (connection.received.size() < headEnd + 4 + length)
            return;
        // One whole answer: count it and ask again on the same connection.
        const int status = std::atoi(connection.received.c_str() + 9);
        // The status read above starts at byte 9, after "HTTP/1.1 "; any code but 200 counts as
        // refused.
        --waiting;
        if (status == 200) {
            ++answered;
            // recording is set by the main thread only during the timed /ip phase, so warm-up
            // checks are left out of durations.
            if (recording)
                durations.push_back(
                    std::chrono::duration<double, std::milli>(bench::Clock::now() - connection.sent).count());
        } else {
            ++refused;
        }
        connection.received.clear();
        // The same connection asks again: the request is queued anew, its clock restarts and
        // EPOLLOUT is armed again so Serve sends it.
        connection.pending = m_request;
        connection.sent = bench::Clock::now();
        ++waiting;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = index;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
    }

    std::string m_address;
    std::uint16_t m_port;
    std::string m_request;
    std::vector<CheckConnection> m_connections;
    int m_epoll = -1;
};

double Percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()));
    return samples[index];
}

// A value of /proc/PID/status in kB ("VmHWM"), or -1.
long StatusKb(int pid, const std::string& key)
{
    // Finds the line that starts with key and a colon; atol skips the spaces and stops at " kB",
    // so "VmHWM:   51200 kB" gives 51200. A missing file or key gives -1.
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(key + ':', 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: server_checks_load ADDRESS PORT TARGET_PORT CHECKS SECONDS PID\n");
        return 2;
    }
    const std::string address = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto targetPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int checks = std::atoi(argv[4]);
    const int seconds = std::atoi(argv[5]);
    const int pid = std::atoi(argv[6]);

    // Each check holds one descriptor, so the soft open-file limit is raised to the hard one to
    // let CHECKS connections open.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Memory of the service before any load, reported beside the peak read after the timed phase.
    const long rssBefore = StatusKb(pid, "VmRSS");
    std::atomic<bool> stop{false};
    CCheckLoad load(address, port, targetPort, checks);
    std::thread loadThread([&] { load.Run(stop); });

    // Warm-up: every check sent and the first of them answered, so that checks come and go as they will.
    const auto warmUpEnd = bench::Clock::now() + std::chrono::seconds(4);
    // A fixed four-second wait; the counters are not consulted.
    while (bench::Clock::now() < warmUpEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::string request = "GET /ip HTTP/1.1\r\nHost: " + address + ':' + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    std::vector<double> latencies;
    // fewestWaiting starts at CHECKS and is lowered by one sample of waiting per /ip request,
    // giving the lowest in-flight count seen while timing.
    long failed = 0, fewestWaiting = checks;
    // Snapshots so the reported check counts cover only the timed phase.
    const long answeredBefore = load.answered.load(), refusedBefore = load.refused.load(),
               brokenBefore = load.broken.load();
    load.recording = true;
    const auto end = bench::Clock::now() + std::chrono::seconds(seconds);
    while (bench::Clock::now() < end) {
        fewestWaiting = std::min(fewestWaiting, load.waiting.load());
        const auto start = bench::Clock::now();
        bench::CHttpConnection connection;
        std::optional<bench::CHttpConnection::Answer> answer;
        // Each /ip request uses a new connection with Connection: close, and elapsed covers
        // connecting, sending and reading.
        if (connection.Connect(address, port) && connection.Send(request))
            answer = connection.Read(5000);
        const double elapsed = std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
        // A 200 whose body has one byte or none counts as failed.
        if (answer && answer->status == 200 && answer->body.size() > 1)
            latencies.push_back(elapsed);
        else
            ++failed;
        // The pause follows each answer, so requests are spaced by 10 ms plus their own latency.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    load.recording = false;
    const long answered = load.answered.load() - answeredBefore, refused = load.refused.load() - refusedBefore,
               broken = load.broken.load() - brokenBefore;
    // VmHWM is read before stop, while the service still carries the load.
    const long peakKb = StatusKb(pid, "VmHWM");
    stop = true;
    loadThread.join();

    bench::Report("server_checks.ip_answers", static_cast<double>(latencies.size()), "answers");
    bench::Report("server_checks.ip_failed", static_cast<double>(failed), "requests");
    bench::Report("server_checks.ip_latency.p50", Percentile(latencies, 0.50), "ms");
    bench::Report("server_checks.ip_latency.p99 (goal <= 50)", Percentile(latencies, 0.99), "ms");
    bench::Report("server_checks.ip_latency.max", Percentile(latencies, 1.0), "ms");
    bench::Report("server_checks.checks_waiting.fewest", static_cast<double>(fewestWaiting), "checks");
    bench::Report("server_checks.checks_answered", static_cast<double>(answered), "checks");
    bench::Report("server_checks.check_duration.median", bench::Median(load.durations), "ms");
    bench::Report("server_checks.checks_refused_or_broken", static_cast<double>(refused + broken), "checks");
    // kB over 1024 gives MiB; a failed read of -1 kB shows as a small negative value.
    bench::Report("server_checks.rss_before_load", rssBefore / 1024.0, "MiB");
    bench::Report("server_checks.peak_rss (goal < 64)", peakKb / 1024.0, "MiB");
    return 0;
}
