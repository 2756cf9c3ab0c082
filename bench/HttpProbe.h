// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// A blocking TCP connection to an IPv4 address, closed by its destructor.
class CHttpConnection {
public:
    CHttpConnection() = default;
    ~CHttpConnection() { Close(); }
    CHttpConnection(const CHttpConnection&) = delete;
    CHttpConnection& operator=(const CHttpConnection&) = delete;

    bool Connect(const std::string& address, std::uint16_t port)
    {
        // Connect first closes any earlier socket and drops its buffered bytes.
        Close();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        // Only a numeric IPv4 address is accepted; no name lookup is done.
        if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
            return false;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            Close();
            return false;
        }
        return true;
    }
    bool Open() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

    bool Send(const std::string& request)
    {
        std::size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE; the loop sends
            // again after a partial write.
            const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    struct Answer {
        int status = 0;
        std::string body;
    };

    // One answer with a Content-Length, within `timeoutMs`; nothing on an
    // error, a timeout or the end of the stream before the whole answer.
    std::optional<Answer> Read(int timeoutMs)
    {
        std::size_t headEnd;
        // The timeout applies to each wait for more data, not to the whole answer.
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(timeoutMs))
                return std::nullopt;
        Answer answer;
        if (m_buffer.compare(0, 9, "HTTP/1.1 ") != 0 && m_buffer.compare(0, 9, "HTTP/1.0 ") != 0)
            return std::nullopt;
        // For "HTTP/1.1 204 No Content", atoi reads the digits after the 9-character prefix and
        // gives 204.
        answer.status = std::atoi(m_buffer.c_str() + 9);
        std::size_t length = 0;
        // The scan starts after the status line and matches Content-Length without regard to case;
        // with no such header the body is empty.
        for (std::size_t line = m_buffer.find("\r\n") + 2; line < headEnd;) {
            const std::size_t end = m_buffer.find("\r\n", line);
            if (::strncasecmp(m_buffer.c_str() + line, "Content-Length:", 15) == 0)
                length = std::strtoul(m_buffer.c_str() + line + 15, nullptr, 10);
            line = end + 2;
        }
        // If the head ends at offset 100 and the length is 12, the loop reads until the buffer
        // holds 116 bytes.
        while (m_buffer.size() < headEnd + 4 + length)
            if (!Fill(timeoutMs))
                return std::nullopt;
        answer.body = m_buffer.substr(headEnd + 4, length);
        // Bytes past this answer stay in the buffer for the next Read.
        m_buffer.erase(0, headEnd + 4 + length);
        return answer;
    }

private:
    bool Fill(int timeoutMs)
    {
        pollfd ready{m_fd, POLLIN, 0};
        // poll returns 0 on a timeout and -1 on an error, and both end the read.
        if (::poll(&ready, 1, timeoutMs) != 1)
            return false;
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // recv returns 0 when the peer has closed the stream.
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
};

}  // namespace bench
