// SPDX-License-Identifier: MIT
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Reading stops once the request reaches this size, even without its blank line.
constexpr std::size_t kMaxRequest = 64 * 1024;

void SendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a client that hung up fail with an error instead of raising
        // SIGPIPE in the test process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // Any other error, or no progress, drops the rest silently.
        if (sent <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted status still gives a well-formed status line.
    default: return "Status";
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    // The pipe is the stop signal. Every poll in the server thread also watches its read end.
    if (::pipe(m_stopPipe) != 0)
        throw std::runtime_error("pipe failed");
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so bind takes a free port of the system's choosing, and
    // getsockname then reads which one it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    // Until a test says otherwise, each request gets a 200 with an empty body.
    m_parts = {Response(200, "")};
    // Started last, after every member it reads is set.
    m_thread = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    const char stop = 1;
    // One byte on the pipe wakes whichever poll the thread is blocked in. The thread is joined
    // before the descriptors are closed, so it never polls a closed one.
    [[maybe_unused]] const ssize_t written = ::write(m_stopPipe[1], &stop, 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
}

void LoopbackHttpServer::Answer(std::string response)
{
    AnswerInParts({std::move(response)});
}

// Settings are taken by Serve when a request has been read, so they apply to connections read
// after this call, not to one already being answered.
void LoopbackHttpServer::AnswerInParts(std::vector<std::string> parts, std::optional<std::chrono::milliseconds> pause)
{
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Answer;
    m_parts = std::move(parts);
    m_pause = pause;
}

void LoopbackHttpServer::Stall()
{
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Stall;
}

void LoopbackHttpServer::HangUp()
{
    std::lock_guard lock(m_mutex);
    m_mode = Mode::HangUp;
}

std::vector<std::string> LoopbackHttpServer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool LoopbackHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

bool LoopbackHttpServer::WaitForHangUps(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_hangUps >= count; });
}

// For example, Response(404, "no") gives "HTTP/1.1 404 Not Found\r\nContent-Type:
// text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno".
std::string LoopbackHttpServer::Response(int status, std::string_view body, std::string_view contentType)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    out += "Content-Type: " + std::string(contentType) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

void LoopbackHttpServer::Run()
{
    // Connections are served one at a time on this thread; a stalled client delays the next
    // accept. Poll errors other than EINTR end the thread.
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop signal wins over a waiting connection.
        if (fds[1].revents)
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Serve(client);
        ::close(client);
    }
}

void LoopbackHttpServer::Serve(int client)
{
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        // A client that closes before its blank line leaves no request recorded and gets no
        // answer.
        if (got <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(got));
    }

    Mode mode;
    std::vector<std::string> parts;
    std::optional<std::chrono::milliseconds> pause;
    {
        std::lock_guard lock(m_mutex);
        // Only the headers up to and including the blank line are kept; body bytes already read
        // are dropped.
        m_requests.push_back(request.substr(0, request.find("\r\n\r\n") + 4));
        mode = m_mode;
        parts = m_parts;
        pause = m_pause;
    }
    // Notified after the lock is released, so waiters in WaitForRequests can take it at once.
    m_arrived.notify_all();

    switch (mode) {
    case Mode::HangUp:
        return;
    case Mode::Stall:
        WaitForHangUpOrStop(client, std::nullopt);
        return;
    case Mode::Answer:
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The first part goes out at once. A hang-up or an elapsed pause returns true and
            // sending goes on, but SendAll then finds a closed peer. Only a stop ends the answer
            // early.
            if (i > 0 && !WaitForHangUpOrStop(client, pause))
                return;
            SendAll(client, parts[i]);
        }
        return;
    }
}

bool LoopbackHttpServer::WaitForHangUpOrStop(int client, std::optional<std::chrono::milliseconds> limit)
{
    // No limit means poll blocks until the client or the stop pipe is readable.
    const int timeout = limit ? static_cast<int>(limit->count()) : -1;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is the pause running out, which counts as permission to send. A poll error means
        // false.
        if (ready <= 0)
            return ready == 0;
        if (fds[1].revents)
            return false;
        char buffer[4096];
        // Bytes the client sends meanwhile are read and discarded; only end of stream or a receive
        // error counts as a hang-up.
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            {
                std::lock_guard lock(m_mutex);
                ++m_hangUps;
            }
            m_arrived.notify_all();
            return true;  // hung up: the rest goes nowhere
        }
    }
}

}  // namespace testing_support
