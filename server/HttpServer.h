// SPDX-License-Identifier: MIT
#pragma once

#include "server/CheckService.h"
#include "server/ConnectBack.h"
#include "server/DeadlineWatch.h"
#include "server/ServerConfig.h"
#include "server/UniqueFd.h"

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace server {

// The service on HTTP: one libmicrohttpd daemon per listening address, each
// with its own epoll thread. A check suspends its connection and goes to the
// connect-back; when that ends, the answer is stored and the connection
// resumed, so connect-backs never hold up other requests. libmicrohttpd
// bounds connections (in all, per address, idle time, memory); this class
// also bounds a whole request's time (CHttpSettings::requestDeadline: a client
// that sends one byte at a time is cut off) and ends any check that its
// connect-back leaves open past its total time and a grace.
class CHttpServer {
public:
    using LogSink = std::function<void(const std::string&)>;

    // Starts listening; throws std::runtime_error naming the address when a
    // daemon cannot start.
    CHttpServer(const CHttpSettings& settings, CCheckService& service, IConnectBack& connectBack, LogSink log);
    // Stop(0): checks still in flight are ended as errors.
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // The listening addresses with the ports as bound (port 0 resolved).
    const std::vector<ListenAddress>& Bound() const { return m_bound; }

    // Takes no new connections, waits up to `wait` for the checks in flight to
    // be answered, ends the rest as errors, then closes every connection.
    // Later calls do nothing.
    void Stop(std::chrono::milliseconds wait);

private:
    struct DaemonStop {
        void operator()(MHD_Daemon* daemon) const;
    };
    struct ConnectionState;
    struct RequestState;
    struct Pending {
        MHD_Connection* connection = nullptr;
        RequestState* request = nullptr;
        PendingCheck check;
    };

    bool OnRequest(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                  std::size_t* uploadSize, void** context);
    void OnCompleted(MHD_Connection* connection, void** context);
    void OnConnection(MHD_Connection* connection, void** socketContext, bool started);
    void OnConnectionOverdue(std::uint64_t id);
    void EndCheck(std::uint64_t id, const ConnectBackResult& result);
    void Log(const std::string& line);

    // libmicrohttpd's callbacks, with its exact signatures (HttpServer.cpp).
    friend struct HttpServerCallbacks;

    const CHttpSettings m_settings;
    CCheckService& m_service;
    IConnectBack& m_connectBack;
    const LogSink m_log;

    std::mutex m_mutex;
    std::condition_variable m_drained;
    // Open connections by id, with their sockets (for the request deadline).
    std::unordered_map<std::uint64_t, int> m_connections;
    std::uint64_t m_nextConnection = 0;
    // Checks whose connections are suspended, by id.
    std::unordered_map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_nextCheck = 0;
    // Check requests not yet completed (answered or dropped) by libmicrohttpd.
    std::size_t m_unfinishedChecks = 0;
    // Checks taken out of m_pending whose connections are not resumed yet.
    std::size_t m_ending = 0;
    bool m_stopped = false;
    // libmicrohttpd's own messages: at most a few a minute reach the log.
    std::chrono::steady_clock::time_point m_logWindow;
    int m_logLines = 0;

    std::unique_ptr<CDeadlineWatch> m_connectionWatch;
    std::unique_ptr<CDeadlineWatch> m_checkWatch;
    std::vector<std::unique_ptr<MHD_Daemon, DaemonStop>> m_daemons;
    std::vector<CUniqueFd> m_quiescedSockets;
    std::vector<ListenAddress> m_bound;
};

}  // namespace server
