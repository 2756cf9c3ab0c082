// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The listener of an outside check: while the check runs it holds the port and
// proves to the check service that the connection reached this program. Over
// TCP it sends the greeting line on every connection it accepts, then closes
// it; over UDP it waits for the service's datagrams and notes whether one
// carried the greeting line. Unlike the time-reply listeners it lives only as
// long as its owner, one check.
class CCheckListener {
public:
    CCheckListener() = default;
    ~CCheckListener();
    CCheckListener(const CCheckListener&) = delete;
    CCheckListener& operator=(const CCheckListener&) = delete;

    // Listens on nPort (every local IPv4 address) and serves on a thread of its
    // own. Returns 0 once it listens, else the error number that kept it from
    // listening (EADDRINUSE: another program holds the port).
    int Start(int nPort, bool bDatagram, const std::string& greeting);
    // Stops serving and waits for the thread; also done on destruction.
    void Stop();

    // TCP: the connections accepted so far. UDP: the datagrams received so far.
    int Reached() const { return m_nReached.load(); }
    // UDP: whether a datagram that held the greeting line has come.
    bool GreetingReceived() const { return m_bGreeting.load(); }
    // Waits up to `waitMs` until a datagram with the greeting line has come.
    bool WaitForGreeting(unsigned int waitMs);

private:
    void Serve(int socket);

    std::string m_greeting;
    bool m_bDatagram = false;
    std::atomic<bool> m_bStop{false};
    int m_nSocket = -1;  // the listening socket while the thread serves; under m_mutex
    std::atomic<int> m_nReached{0};
    std::atomic<bool> m_bGreeting{false};
    std::mutex m_mutex;
    std::condition_variable m_greetingCame;
    std::thread m_thread;
};
