// SPDX-License-Identifier: MIT
#pragma once

#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/IcmpService.h"
#include "platform/Sleeper.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// An IPv4 address text in network byte order.
inline std::uint32_t Ip(const char* text)
{
    // Text that does not parse gives 0xFFFFFFFFu instead of throwing, so a mistyped address in a
    // test still builds an answer and only fails where it is compared.
    return platform::ParseAddressText(text).value_or(0xFFFFFFFFu);
}

// The echo service with scripted answers: request n gets answers[n], and a
// request beyond the list, or a std::nullopt entry, times out.
class FakeIcmpService final : public platform::IIcmpService {
public:
    // One scripted reply. `roundTrip` is in milliseconds. `dataSize` is the length of the reply's
    // data, which Echo fills with 0x20 bytes.
    struct Answer {
        std::uint32_t address;
        std::uint32_t status;
        std::uint32_t roundTrip = 3;
        std::uint16_t dataSize = 0;
    };
    struct Request {
        std::uint32_t destination;
        std::vector<std::uint8_t> data;
        std::uint8_t ttl;
        std::chrono::milliseconds timeout;
    };

    // A router on the way: time exceeded.
    static std::optional<Answer> Router(const char* address)
    {
        return Answer{Ip(address), platform::IP_TTL_EXPIRED_TRANSIT};
    }
    // The destination's own echo reply.
    static std::optional<Answer> Destination(const char* address)
    {
        // Unlike Router, the reply has a round trip of 7 ms and 4096 bytes of data.
        return Answer{Ip(address), platform::IP_SUCCESS, 7, 4096};
    }
    static constexpr std::nullopt_t TimeOut = std::nullopt;

    std::unique_ptr<platform::IIcmpEchoSession> Open() override
    {
        // Counted even when opening fails, so a test can see that an open was tried while
        // `openable` is false.
        ++opened;
        if (!openable)
            return nullptr;
        return std::make_unique<Session>(*this);
    }

    bool openable = true;  // false: this process may use no ICMP method
    std::vector<std::optional<Answer>> answers;
    // Because it runs before the answer is picked, it may still change `answers` for the request
    // being sent.
    std::function<void(const Request&)> onSend;  // runs inside each send, before it answers

    int opened = 0;
    // Each Session adds one here when destroyed, so `opened - sessionsClosed` is the number of
    // sessions still alive when all opens succeeded.
    int sessionsClosed = 0;
    std::vector<Request> requests;

private:
    struct Session final : platform::IIcmpEchoSession {
        // The session keeps a reference, so the service must outlive every session it opened.
        explicit Session(FakeIcmpService& service) : service(service) {}
        ~Session() override { ++service.sessionsClosed; }
        std::optional<platform::IcmpAnswer> Echo(std::uint32_t destination, std::span<const std::uint8_t> payload,
                                                 std::uint8_t ttl, std::chrono::milliseconds timeout) override
        {
            Request request{destination, {payload.begin(), payload.end()}, ttl, timeout};
            // Every request is recorded first, even one that then times out.
            service.requests.push_back(request);
            if (service.onSend)
                service.onSend(request);
            // The index of this request among all requests of the service, counted across
            // sessions. For example, the third send has n = 2: it gets answers[2], and it times
            // out if answers holds only two entries.
            const std::size_t n = service.requests.size() - 1;
            if (n >= service.answers.size() || !service.answers[n])
                return std::nullopt;
            const Answer& answer = *service.answers[n];
            platform::IcmpAnswer reply;
            reply.address = answer.address;
            reply.status = answer.status;
            reply.roundTrip = std::chrono::milliseconds(answer.roundTrip);
            reply.data.assign(answer.dataSize, 0x20);
            return reply;
        }
        FakeIcmpService& service;
    };
};

class FakeHostResolver final : public platform::IHostResolver {
public:
    std::vector<std::uint32_t> Resolve(const std::string& host) override
    {
        asked.push_back(host);
        auto it = hosts.find(host);
        // An unknown host resolves to no addresses, but it is still recorded in `asked`.
        return it == hosts.end() ? std::vector<std::uint32_t>{} : it->second;
    }
    std::map<std::string, std::vector<std::uint32_t>> hosts;
    std::vector<std::string> asked;
};

// Records the pauses instead of making them.
class FakeSleeper final : public platform::ISleeper {
public:
    void Sleep(std::chrono::milliseconds duration) override
    {
        pauses.push_back(duration);
        // Lets a test act at the moment of a pause, for example to cancel the run, since no time
        // really passes.
        if (onSleep)
            onSleep();
    }
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> onSleep;
};

}  // namespace testing_support
