// SPDX-License-Identifier: MIT
#pragma once

#include "server/ConnectBack.h"
#include "server/UniqueFd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace server {

// The real connect-back: one thread with its own epoll loop makes every
// connection without blocking and watches each one's deadline, so that a
// thousand slow targets cost a thousand sockets and no threads. The same loop
// times the datagrams of UDP checks, so that their spacing holds up nothing.
// Destroying it ends the checks still in flight as errors (their `done` still
// runs) and joins the thread; Start must not be called once destruction has
// begun.
class CEpollConnectBack final : public IConnectBack {
public:
    // Throws std::system_error when the loop's descriptors cannot be made.
    CEpollConnectBack();
    ~CEpollConnectBack() override;
    CEpollConnectBack(const CEpollConnectBack&) = delete;
    CEpollConnectBack& operator=(const CEpollConnectBack&) = delete;

    void Start(const ConnectBackRequest& request, Done done) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        ConnectBackRequest request;
        Done done;
        CUniqueFd socket;
        bool connected = false;
        // TCP: the end of the phase (connect or read); UDP: when the next datagram is due.
        Clock::time_point phaseDeadline;
        std::string received;
        // UDP: one socket per source address, the datagrams tried and sent, and
        // the error of the last one that could not be sent.
        std::vector<CUniqueFd> sources;
        Clock::time_point firstSend;
        int tried = 0;
        int sent = 0;
        int sendError = 0;
    };

    void Run();
    void Begin(std::uint64_t key, Job job);
    void BeginDatagrams(std::uint64_t key, Job job);
    void SendDatagram(std::uint64_t key, Job& job);
    void OnEvent(std::uint64_t key);
    void OnConnected(std::uint64_t key, Job& job);
    void OnReadable(std::uint64_t key, Job& job);
    void Finish(std::uint64_t key, ConnectOutcome outcome, int error);
    void ExpireOverdue();
    int WaitMs() const;

    CUniqueFd m_epoll;
    CUniqueFd m_wake;

    std::mutex m_mutex;
    std::vector<std::pair<ConnectBackRequest, Done>> m_incoming;
    bool m_stopping = false;

    // The loop thread's own.
    std::map<std::uint64_t, Job> m_jobs;
    std::uint64_t m_nextKey = 1;

    std::thread m_thread;
};

}  // namespace server
