// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// One echo handle of the Linux echo service: a socket that sends echo requests
// (or UDP probes) with a chosen time-to-live and waits for the answer to each.
class CIcmpSession {
public:
    enum class Method { DatagramIcmp, RawIcmp, UdpProbe };

    struct Answer {
        std::uint32_t address = 0;  // network byte order
        std::uint32_t status = 0;   // IcmpStatus
        std::chrono::milliseconds roundTrip{0};
        std::uint8_t ttl = 0;       // of the answer, 0 when unknown
        std::vector<std::uint8_t> data;  // echoed data
    };

    // The first method that this process may use; null (errno set) when none.
    static std::unique_ptr<CIcmpSession> Open();
    // That method only; null (errno set) when it is refused.
    static std::unique_ptr<CIcmpSession> Open(Method method);

    ~CIcmpSession();
    CIcmpSession(const CIcmpSession&) = delete;
    CIcmpSession& operator=(const CIcmpSession&) = delete;

    Method GetMethod() const { return m_method; }

    // Sends one request to `destination` (network byte order) and waits at most
    // `timeout` for its answer; other packets are read and ignored. nullopt when
    // nothing answered in time or the request could not be sent.
    std::optional<Answer> Echo(std::uint32_t destination, std::span<const std::uint8_t> payload, std::uint8_t ttl,
                               std::chrono::milliseconds timeout);

private:
    CIcmpSession(int fd, Method method);
    bool Send(std::uint32_t destination, std::span<const std::uint8_t> payload, std::uint8_t ttl);
    std::optional<Answer> ReceiveNormal(std::uint32_t destination);
    std::optional<Answer> ReceiveError(std::uint32_t destination);
    void DrainErrorQueue();
    void ClearPendingError();

    int m_fd;
    Method m_method;
    std::uint16_t m_id;
    std::uint16_t m_sequence = 0;
    std::vector<std::uint8_t> m_buffer;
};

// "datagram", "raw" or "udp".
const char* MethodName(CIcmpSession::Method method);

}  // namespace platform
