// SPDX-License-Identifier: MIT
#include "server/EpollConnectBack.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>

namespace server {

namespace {

// The eventfd's key in the epoll set; jobs count from 1.
constexpr std::uint64_t kWakeKey = 0;

// Maps a connect or send errno to an outcome; e.g. EHOSTDOWN gives Unreachable, and any number not
// listed gives Error.
ConnectOutcome Classify(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return ConnectOutcome::Refused;
    case ETIMEDOUT:
        return ConnectOutcome::TimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return ConnectOutcome::Unreachable;
    default:
        return ConnectOutcome::Error;
    }
}

// The key travels in data.u64 so each event names its job, or kWakeKey for the eventfd.
int Watch(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t key)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, operation, fd, &event);
}

}  // namespace

CEpollConnectBack::CEpollConnectBack()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Either descriptor failing throws with the errno of the last failed call.
    if (!m_epoll.Valid() || !m_wake.Valid())
        throw std::system_error(errno, std::generic_category(), "connect-back loop");
    if (Watch(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), EPOLLIN, kWakeKey) != 0)
        throw std::system_error(errno, std::generic_category(), "connect-back loop");
    m_thread = std::thread([this] { Run(); });
}

// The eventfd write wakes epoll_wait, which may wait without limit when no jobs are open; Run then
// sees m_stopping.
CEpollConnectBack::~CEpollConnectBack()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
    m_thread.join();
}

// Only the loop thread touches m_jobs, so Start merely queues under the lock and wakes the loop;
// the job begins on the next turn.
void CEpollConnectBack::Start(const ConnectBackRequest& request, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        m_incoming.emplace_back(request, std::move(done));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

void CEpollConnectBack::Run()
{
    epoll_event events[64];
    while (true) {
        // WaitMs returns -1 (no timeout) when no job is open, leaving the eventfd as the only way
        // to wake.
        const int count = ::epoll_wait(m_epoll.Get(), events, 64, WaitMs());
        // EINTR gives a negative count, so the event loop below is skipped and the turn goes on;
        // any other failure ends the loop and cancels every check.
        if (count < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            // Reading the eventfd resets its counter, so it stops reporting readable until the
            // next write.
            if (events[i].data.u64 == kWakeKey) {
                std::uint64_t drained;
                [[maybe_unused]] const ssize_t got = ::read(m_wake.Get(), &drained, sizeof drained);
            } else {
                // A key already finished is no longer in m_jobs, and OnEvent ignores it.
                OnEvent(events[i].data.u64);
            }
        }

        // Swapping under the lock takes the whole queue at once; the jobs then begin outside it.
        std::vector<std::pair<ConnectBackRequest, Done>> incoming;
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            incoming.swap(m_incoming);
            stopping = m_stopping;
        }
        if (stopping) {
            for (auto& [request, done] : incoming)
                done(ConnectBackResult{ConnectOutcome::Error, ECANCELED, {}});
            break;
        }
        // Keys count up from 1, so no job shares kWakeKey.
        for (auto& [request, done] : incoming) {
            Job job;
            job.request = std::move(request);
            job.done = std::move(done);
            if (job.request.protocol == Protocol::Udp)
                BeginDatagrams(m_nextKey++, std::move(job));
            else
                Begin(m_nextKey++, std::move(job));
        }
        // Runs every turn after events and new jobs, so deadlines are met even when no descriptor
        // is ready.
        ExpireOverdue();
    }

    // Stopping (or the loop failed): every check still open ends now.
    while (!m_jobs.empty())
        Finish(m_jobs.begin()->first, ConnectOutcome::Error, ECANCELED);
    // Catches requests queued after the last swap, for instance while the loop was failing; their
    // done runs with ECANCELED.
    std::lock_guard lock(m_mutex);
    for (auto& [request, done] : m_incoming)
        done(ConnectBackResult{ConnectOutcome::Error, ECANCELED, {}});
    m_incoming.clear();
}

// The connect phase ends at the sooner of the connect timeout and the overall deadline; e.g. 2000
// ms timeout with the deadline 1500 ms away gives 1500 ms.
void CEpollConnectBack::Begin(std::uint64_t key, Job job)
{
    const Clock::time_point now = Clock::now();
    job.phaseDeadline = std::min(now + job.request.connectTimeout, job.request.deadline);
    sockaddr_storage address;
    const socklen_t length = job.request.address.Unmapped().ToSockaddr(job.request.port, address);
    job.socket.Reset(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    // errno is saved before emplace, which may change it.
    const int socketError = errno;
    // The job is stored before any outcome so that Finish, which takes jobs from m_jobs, can
    // always find it and call done.
    Job& stored = m_jobs.emplace(key, std::move(job)).first->second;
    if (!stored.socket.Valid()) {
        Finish(key, ConnectOutcome::Error, socketError);
        return;
    }
    // A connect that succeeds at once goes straight to the read phase; OnConnected then has to add
    // the socket to the set.
    if (::connect(stored.socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        OnConnected(key, stored);
        return;
    }
    const int connectError = errno;
    if (connectError != EINPROGRESS) {
        Finish(key, Classify(connectError), connectError);
        return;
    }
    // EPOLLOUT reports the end of a pending connect, good or bad; OnEvent reads SO_ERROR to tell
    // which.
    if (Watch(m_epoll.Get(), EPOLL_CTL_ADD, stored.socket.Get(), EPOLLOUT, key) != 0)
        Finish(key, ConnectOutcome::Error, errno);
}

// The first source, nullopt, leaves the choice to the system; configured sources of the other
// family are skipped.
void CEpollConnectBack::BeginDatagrams(std::uint64_t key, Job job)
{
    const CIpAddress target = job.request.address.Unmapped();
    const int family = target.IsV4() ? AF_INET : AF_INET6;
    // The system's choice of source address first, then each configured one
    // of the target's family, each bound to an ephemeral port of its own.
    std::vector<std::optional<CIpAddress>> sources{std::nullopt};
    for (const CIpAddress& source : job.request.udpSources)
        if (source.Unmapped().IsV4() == target.IsV4())
            sources.emplace_back(source.Unmapped());
    int error = 0;
    for (const std::optional<CIpAddress>& source : sources) {
        // A socket or bind failure skips that source and keeps its errno; if every source fails,
        // the job ends as Error with the last one.
        CUniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!socket.Valid()) {
            error = errno;
            continue;
        }
        if (source) {
            sockaddr_storage local;
            const socklen_t length = source->ToSockaddr(0, local);
            if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
                error = errno;
                continue;
            }
        }
        job.sources.push_back(std::move(socket));
    }
    // Zero or negative datagrams also end the job at once, as Error.
    const bool none = job.sources.empty() || job.request.datagrams <= 0;
    // Spacing counts from firstSend, so a late wake-up does not push later datagrams back.
    job.firstSend = Clock::now();
    Job& stored = m_jobs.emplace(key, std::move(job)).first->second;
    if (none) {
        Finish(key, ConnectOutcome::Error, error);
        return;
    }
    SendDatagram(key, stored);
}

void CEpollConnectBack::SendDatagram(std::uint64_t key, Job& job)
{
    sockaddr_storage address;
    const socklen_t length = job.request.address.Unmapped().ToSockaddr(job.request.port, address);
    // Sources take turns by tried modulo their count; e.g. two sources and three datagrams send
    // from the system's choice, the configured address, then the system's choice.
    const CUniqueFd& socket = job.sources[static_cast<std::size_t>(job.tried) % job.sources.size()];
    // Unconnected, so that an ICMP error for one datagram fails none of the
    // next: the service reports what it sent, not what came of it.
    if (::sendto(socket.Get(), job.request.datagram.data(), job.request.datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length) >= 0)
        ++job.sent;
    else
        job.sendError = errno;
    ++job.tried;

    // E.g. spacing 200 ms: after the first send tried is 1 and the next is due at firstSend + 200
    // ms; the job ends when tried reaches datagrams or the next would be past the deadline.
    const Clock::time_point next = job.firstSend + job.tried * job.request.datagramSpacing;
    if (job.tried >= job.request.datagrams || next > job.request.deadline) {
        // One datagram sent is enough for Sent, still carrying the last send error if any; with
        // none sent the last error decides the outcome.
        if (job.sent > 0)
            Finish(key, ConnectOutcome::Sent, job.sendError);
        else
            Finish(key, Classify(job.sendError), job.sendError);
        return;
    }
    // ExpireOverdue calls SendDatagram again once this time passes.
    job.phaseDeadline = next;
}

// A connected job's event means data or hang-up; otherwise it is the end of a pending connect.
void CEpollConnectBack::OnEvent(std::uint64_t key)
{
    const auto found = m_jobs.find(key);
    if (found == m_jobs.end())
        return;
    Job& job = found->second;
    if (job.connected) {
        OnReadable(key, job);
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(job.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        Finish(key, Classify(error), error);
        return;
    }
    OnConnected(key, job);
}

// The read phase ends at the sooner of readTimeout and the overall deadline.
void CEpollConnectBack::OnConnected(std::uint64_t key, Job& job)
{
    job.connected = true;
    job.phaseDeadline = std::min(Clock::now() + job.request.readTimeout, job.request.deadline);
    // Still in the set when the connection took a while; new when connect() made it at once.
    if (Watch(m_epoll.Get(), EPOLL_CTL_MOD, job.socket.Get(), EPOLLIN | EPOLLRDHUP, key) != 0 &&
        Watch(m_epoll.Get(), EPOLL_CTL_ADD, job.socket.Get(), EPOLLIN | EPOLLRDHUP, key) != 0)
        Finish(key, ConnectOutcome::Connected, errno);
}

// Reads at most maxBytes in all, 1024 at a time; a chunk holding a line feed ends the read, so
// bytes after it in that chunk are kept too.
void CEpollConnectBack::OnReadable(std::uint64_t key, Job& job)
{
    char buffer[1024];
    while (job.received.size() < job.request.maxBytes) {
        const std::size_t room = std::min(sizeof buffer, job.request.maxBytes - job.received.size());
        const ssize_t got = ::recv(job.socket.Get(), buffer, room, MSG_DONTWAIT);
        if (got > 0) {
            job.received.append(buffer, static_cast<std::size_t>(got));
            if (std::find(buffer, buffer + got, '\n') != buffer + got)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Nothing more for now: the job waits for the next EPOLLIN or its phase deadline.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end of the stream, or a reset: what came is all there is.
        Finish(key, ConnectOutcome::Connected, got < 0 ? errno : 0);
        return;
    }
    // Reached when maxBytes bytes came or a chunk held a line feed.
    Finish(key, ConnectOutcome::Connected, 0);
}

// Extracting first removes the job from m_jobs, so a second Finish for the same key does nothing
// and done runs once.
void CEpollConnectBack::Finish(std::uint64_t key, ConnectOutcome outcome, int error)
{
    auto node = m_jobs.extract(key);
    if (node.empty())
        return;
    Job& job = node.mapped();
    // Closing the socket also takes it out of the epoll set.
    job.socket.Reset();
    job.sources.clear();
    job.done(ConnectBackResult{outcome, error, std::move(job.received), job.sent});
}

// Keys are collected first because Finish removes jobs from the map while it is walked. A due UDP
// job sends its next datagram; a connected TCP job ends with what it received; an unconnected one
// times out.
void CEpollConnectBack::ExpireOverdue()
{
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> overdue;
    for (const auto& [key, job] : m_jobs)
        if (job.phaseDeadline <= now)
            overdue.push_back(key);
    for (const std::uint64_t key : overdue) {
        Job& job = m_jobs.at(key);
        if (job.request.protocol == Protocol::Udp)
            SendDatagram(key, job);
        else if (job.connected)
            Finish(key, ConnectOutcome::Connected, 0);
        else
            Finish(key, ConnectOutcome::TimedOut, ETIMEDOUT);
    }
}

// Rounds up to whole milliseconds so the loop does not wake just before the soonest deadline and
// spin; e.g. 1.2 ms waits 2. The result is clamped to 0 through 60000.
int CEpollConnectBack::WaitMs() const
{
    if (m_jobs.empty())
        return -1;
    Clock::time_point soonest = Clock::time_point::max();
    for (const auto& [key, job] : m_jobs)
        soonest = std::min(soonest, job.phaseDeadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
}

}  // namespace server
