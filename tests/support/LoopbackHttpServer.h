// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A small HTTP server on 127.0.0.1 (a port of the system's choosing) that answers
// every connection the same way, on a thread of its own. It reads each request up
// to its blank line and then answers, stalls or hangs up as told. Stops and joins
// its thread on destruction.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t Port() const { return m_port; }

    // Sends these bytes (status line, headers and body) and closes.
    void Answer(std::string response);
    // Sends the parts one after the other. Before each later part the server waits
    // until the client hangs up (`pause` unset: the later parts then reach only a
    // client that reads past its first block) or for `pause`.
    void AnswerInParts(std::vector<std::string> parts,
                       std::optional<std::chrono::milliseconds> pause = std::nullopt);
    // Reads the request and never answers, until the client hangs up or the server stops.
    void Stall();
    // Reads the request and closes without a byte of answer.
    void HangUp();

    // The requests received so far, each up to and including its blank line.
    std::vector<std::string> Requests() const;
    // Waits up to `limit` until `count` requests have arrived.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits up to `limit` until clients have hung up `count` times while the server
    // stalled or held back a later part.
    bool WaitForHangUps(std::size_t count, std::chrono::milliseconds limit) const;

    // A whole response with the given status and body, with Content-Length.
    static std::string Response(int status, std::string_view body,
                                std::string_view contentType = "text/html");

private:
    enum class Mode { Answer, Stall, HangUp };
    void Run();
    void Serve(int client);
    // Waits until the client hangs up or the server stops; false when stopping.
    bool WaitForHangUpOrStop(int client, std::optional<std::chrono::milliseconds> limit);

    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    Mode m_mode = Mode::Answer;
    std::vector<std::string> m_parts;
    std::optional<std::chrono::milliseconds> m_pause;
    std::vector<std::string> m_requests;
    std::size_t m_hangUps = 0;

    std::thread m_thread;
};

}  // namespace testing_support
