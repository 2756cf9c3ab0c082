// SPDX-License-Identifier: MIT
#pragma once

// A small HTTP/1.1 client on raw sockets for the tests of velmora-server: it
// sends exactly the bytes a test writes (repeated headers, bad bodies, one
// byte at a time) and reads the answer until the server closes.

#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace server_testing {

struct HttpReply {
    // 0 when no whole answer came.
    int status = 0;
    // Names in lower case; a repeated header's values joined by ", ".
    std::map<std::string, std::string> headers;
    // Everything after the blank line, undecoded; bytes beyond Content-Length stay in it.
    std::string body;
    // All bytes received, kept even when the answer was incomplete and status is 0.
    std::string raw;

    // Keys are stored lower-cased, so names must be given in lower case to be found.
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    // An empty object when the body does not parse as a JSON object.
    QJsonObject Json() const
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    }
};

// `head`: the answer to a HEAD request, which has no body whatever its Content-Length says.
inline HttpReply ParseReply(const std::string& raw, bool head = false)
{
    HttpReply reply;
    reply.raw = raw;
    // Needs the whole header block and the exact prefix "HTTP/1.1 "; otherwise status stays 0.
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0)
        return reply;
    // Starts at the CRLF ending the status line; each pass takes the text up to the next CRLF,
    // stopping at the one that begins the blank line.
    std::size_t line = raw.find("\r\n");
    // The three characters after the prefix: "HTTP/1.1 404 Not Found" gives 404.
    const int status = std::atoi(raw.substr(9, 3).c_str());
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line + 2);
        const std::string header = raw.substr(line + 2, next - line - 2);
        const std::size_t colon = header.find(':');
        // A header line without a colon is skipped.
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = header.substr(colon + 1);
            // Only leading spaces are trimmed; tabs and trailing spaces stay in the value.
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            std::string& slot = reply.headers[name];
            // A repeated header appends: "Set-Cookie: a" then "Set-Cookie: b" yields "a, b".
            slot = slot.empty() ? value : slot + ", " + value;
        }
        line = next;
    }
    reply.body = raw.substr(end + 4);
    const auto length = reply.headers.find("content-length");
    // A body shorter than Content-Length means the answer was cut off, and status stays 0; a
    // longer one is accepted. std::stoul throws when the value does not begin with a number.
    if (!head && length != reply.headers.end() && reply.body.size() < std::stoul(length->second))
        return reply;
    reply.status = status;
    return reply;
}

// One connection, closed when the object goes.
class CProbeConnection {
public:
    CProbeConnection() = default;
    CProbeConnection(const std::string& address, std::uint16_t port) { Connect(address, port); }
    ~CProbeConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The moved-from object holds -1, so its destructor closes nothing.
    CProbeConnection(CProbeConnection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CProbeConnection& operator=(CProbeConnection&& other) noexcept
    {
        // Swaps instead of closing: the descriptor this held goes to other and is closed when
        // other is destroyed.
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    bool Connect(const std::string& address, std::uint16_t port)
    {
        sockaddr_storage storage{};
        socklen_t length;
        // Any colon in the text means IPv6, otherwise IPv4; the port goes into network byte order
        // either way.
        if (address.find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
            length = sizeof *v6;
        }
        // The family written into storage above chooses between an IPv4 and an IPv6 socket.
        m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    }

    bool Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE, so a
            // server that closes early shows up as false.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // True once the server has closed the connection (or reset it), waiting at
    // most `wait`; what it sent before is kept in Received().
    bool WaitClosed(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Only a negative remainder ends the wait; with 0 ms left one last poll runs with no
            // timeout.
            if (left.count() < 0)
                return false;
            pollfd entry{m_fd, POLLIN, 0};
            // A poll timeout or error goes back to the deadline check, which ends the loop once
            // time is up.
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // recv returning 0 (orderly close) or an error other than EINTR, such as a reset, both
            // count as closed.
            return true;
        }
    }

    // Reads until the server closes, at most `wait`.
    HttpReply Read(std::chrono::milliseconds wait = std::chrono::seconds(30), bool head = false)
    {
        // Whether the server closed is not checked here; on a timeout ParseReply sees the partial
        // bytes and leaves status 0.
        WaitClosed(wait);
        return ParseReply(m_received, head);
    }

    const std::string& Received() const { return m_received; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_received;
};

// The bytes of one request that asks the server to close after answering.
inline std::string RequestText(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = {}, bool withLength = true)
{
    // Connection: close makes the server end the connection after answering, which is the end Read
    // waits for.
    std::string text = method + ' ' + path + " HTTP/1.1\r\nHost: velmora-server.test\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    // Added for any non-empty body and for every POST, giving "Content-Length: 0" for an empty
    // POST; withLength false leaves it out so a test can send a body without it.
    if (withLength && (!body.empty() || method == "POST"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// A failed connect or send returns a default reply: status 0, empty raw. A request starting with
// "HEAD " makes ParseReply ignore Content-Length.
inline HttpReply Exchange(const std::string& address, std::uint16_t port, const std::string& request,
                          std::chrono::milliseconds wait = std::chrono::seconds(30))
{
    CProbeConnection connection;
    if (!connection.Connect(address, port) || !connection.Send(request))
        return {};
    return connection.Read(wait, request.starts_with("HEAD "));
}

}  // namespace server_testing
