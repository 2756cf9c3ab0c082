// SPDX-License-Identifier: MIT
#pragma once

#include "platform/HttpPost.h"
#include "support/ForwardingSockets.h"
#include "support/LoopbackSockets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

// A check service in place of the platform's HTTP POST, for the outside check's
// tests: it connects back on loopback where the real service connects to the
// public address.
namespace testing_support {

inline constexpr const char* kService = "http://check.example.test";
inline constexpr const char* kToken = "tok_ABCdef123";

inline std::string Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

inline int PortOf(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QStringLiteral("port")).toInt();
}

inline platform::HttpPostResult Answer(long status, std::string body, std::string retryAfter = {})
{
    platform::HttpPostResult result;
    result.ok = true;
    result.answer = {status, std::move(body), std::move(retryAfter)};
    return result;
}

inline platform::HttpPostResult Failure(platform::HttpPostFailure failure, std::string error)
{
    platform::HttpPostResult result;
    result.failure = failure;
    result.error = std::move(error);
    return result;
}

inline QJsonObject TokenObject(int port, const char* address = kPublicOnLoopback, const char* protocol = "tcp")
{
    return {{QStringLiteral("token"), QLatin1String(kToken)},
            {QStringLiteral("address"), QLatin1String(address)},
            {QStringLiteral("port"), port},
            {QStringLiteral("protocol"), QLatin1String(protocol)},
            {QStringLiteral("expires"), 1700000300},
            {QStringLiteral("greeting"), QStringLiteral("VELMORA-CHECK/1 %1\r\n").arg(QLatin1String(kToken))}};
}

inline QJsonObject CheckObject(int port, const char* reason)
{
    const std::string why = reason;
    const bool connected = why == "answered" || why == "other-service" || why == "connected-silent";
    return {{QStringLiteral("address"), QLatin1String(kPublicOnLoopback)},
            {QStringLiteral("port"), port},
            {QStringLiteral("protocol"), QStringLiteral("tcp")},
            {QStringLiteral("reachable"), connected},
            {QStringLiteral("reason"), QLatin1String(reason)},
            {QStringLiteral("proven"), why == "answered"},
            {QStringLiteral("elapsed_ms"), 42}};
}

// A check over UDP: the service says only what it sent.
inline QJsonObject UdpCheckObject(int port, const char* reason, int sent)
{
    return {{QStringLiteral("address"), QLatin1String(kPublicOnLoopback)},
            {QStringLiteral("port"), port},
            {QStringLiteral("protocol"), QStringLiteral("udp")},
            {QStringLiteral("reachable"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("reason"), QLatin1String(reason)},
            {QStringLiteral("proven"), false},
            {QStringLiteral("elapsed_ms"), 7},
            {QStringLiteral("sent"), sent}};
}

inline std::string GreetingOf(const char* token)
{
    return std::string("VELMORA-CHECK/1 ") + token + "\r\n";
}

// Sends `datagram` to 127.0.0.1:port, as the service sends its greeting over UDP.
inline void SendDatagram(int port, const std::string& datagram)
{
    Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
             sizeof target);
}

// The check service: a token for whatever port is asked, then for the check
// either a connection back to 127.0.0.1 on that port, judged as the service
// judges it, or the answer that a test has set. Every request is recorded.
class FakeCheckService final : public platform::IHttpPost {
public:
    platform::HttpPostResult PostJson(const std::string& url, const std::string& body,
                                      const platform::HttpPostLimits& limits) override
    {
        {
            const std::lock_guard lock(m_mutex);
            requests.push_back(url + " " + body);
            waits.push_back(limits.total);
        }
        if (url.ends_with("/v1/token")) {
            m_port = PortOf(body);
            m_udp = body.find("\"udp\"") != std::string::npos;
            return token ? token(m_port)
                         : Answer(200, Json(TokenObject(m_port, kPublicOnLoopback, m_udp ? "udp" : "tcp")));
        }
        if (check)
            return check(m_port);
        if (m_udp) {
            for (int i = 0; i < 3; ++i)
                SendDatagram(m_port, GreetingOf(kToken));
            return Answer(200, Json(UdpCheckObject(m_port, "sent", 3)));
        }
        return ConnectBack(m_port);
    }

    // An echo service's GET: the answer that a test has set, or no connection.
    platform::HttpPostResult GetJson(const std::string& url, const platform::HttpPostLimits& limits) override
    {
        {
            const std::lock_guard lock(m_mutex);
            requests.push_back("GET " + url);
            waits.push_back(limits.total);
        }
        return get ? get(url) : Failure(platform::HttpPostFailure::Connection, "no echo service");
    }

    // As the service does it: connect, read one line, judge it.
    platform::HttpPostResult ConnectBack(int port)
    {
        Fd connection = ConnectLoopback(static_cast<std::uint16_t>(port));
        if (connection.Get() < 0)
            return Answer(200, Json(CheckObject(port, "refused")));
        received = ReadUntilClosed(connection.Get(), std::chrono::seconds(10));
        if (received == GreetingOf(kToken))
            return Answer(200, Json(CheckObject(port, "answered")));
        if (received.empty())
            return Answer(200, Json(CheckObject(port, "connected-silent")));
        QJsonObject object = CheckObject(port, "other-service");
        object.insert(QStringLiteral("greeting"), QString::fromStdString(received.substr(0, received.find('\r'))));
        return Answer(200, Json(object));
    }

    std::function<platform::HttpPostResult(int port)> token;
    std::function<platform::HttpPostResult(int port)> check;
    std::function<platform::HttpPostResult(const std::string& url)> get;
    std::vector<std::string> requests;
    std::vector<std::chrono::milliseconds> waits;
    std::string received;

private:
    std::mutex m_mutex;
    int m_port = 0;
    bool m_udp = false;
};

}  // namespace testing_support
