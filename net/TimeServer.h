// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class CLogWriter;

// What became of the listener that a connection test started.
enum class TimeServerState {
    Listening,  // it listens, or an earlier listener of the same owner holds the port
    PortTaken,  // another program listens on the port
    Failed,     // nothing of ours listens: `error` says why
};

struct CListenerResult {
    TimeServerState state = TimeServerState::Listening;
    // The error number that kept the listener from listening; -1 when its thread
    // could not be started or did not report in time.
    int error = 0;
};

// The port that the time-reply listener started last was given.
extern std::atomic<int> g_nServerPort;

// The time-reply listeners of one owner (the window's engine, a velmora-cli run):
// each answers every connection on its port with the time and closes it. They
// run on threads of their own until Stop() or the owner's end, so that a second
// test on the same port finds its listener still there.
class CTimeServer {
public:
    CTimeServer() = default;
    ~CTimeServer();
    CTimeServer(const CTimeServer&) = delete;
    CTimeServer& operator=(const CTimeServer&) = delete;

    // Starts a listener on nPort (its low 16 bits) and waits until it listens or
    // has given up, then says so in the log.
    CListenerResult StartTimeServer(CLogWriter& log, int nPort);

    // Whether a listener of this owner listens on the port now.
    bool Holds(std::uint16_t port) const;

    // Stops every listener and waits for its thread. Listeners started later run
    // as before.
    void Stop();

private:
    // A listener's thread: `started` receives 0 once it listens, or the error
    // number that kept it from listening.
    void Serve(int nPort, std::promise<int> started);

    mutable std::mutex m_mutex;
    std::map<std::uint16_t, int> m_ports;  // port -> listeners on it
    std::vector<int> m_listeningSockets;   // to wake their threads on Stop()
    bool m_bStopping = false;
    std::vector<std::thread> m_threads;
};
