#pragma once

#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/IcmpService.h"
#include "platform/Sleeper.h"

#include <cstring>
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
    return platform::ParseAddressText(text).value_or(0xFFFFFFFFu);
}

// The echo service's library with scripted answers: request n gets answers[n],
// and a request beyond the list, or a std::nullopt entry, times out.
class FakeIcmpLibrary final : public platform::IIcmpLibrary {
public:
    struct Answer {
        std::uint32_t address;
        std::uint32_t status;
        std::uint32_t roundTrip = 3;
        std::uint16_t dataSize = 0;
    };
    struct Request {
        platform::IcmpHandle handle;
        std::uint32_t destination;
        std::vector<std::uint8_t> data;
        std::uint8_t ttl;
        std::uint32_t replySize;
        std::uint32_t timeout;
    };

    // A router on the way: time exceeded.
    static std::optional<Answer> Router(const char* address)
    {
        return Answer{Ip(address), platform::IP_TTL_EXPIRED_TRANSIT};
    }
    // The destination's own echo reply.
    static std::optional<Answer> Destination(const char* address)
    {
        return Answer{Ip(address), platform::IP_SUCCESS, 7, 4096};
    }
    static constexpr std::nullopt_t TimeOut = std::nullopt;

    void* Load(const char* name) override
    {
        ++loads;
        loadedName = name ? name : "";
        return loadable ? &m_module : nullptr;
    }
    void* Symbol(void* module, const char* name) override
    {
        if (module != &m_module || missing.count(name))
            return nullptr;
        if (std::strcmp(name, "IcmpCreateFile") == 0)
            return reinterpret_cast<void*>(&CreateFile);
        if (std::strcmp(name, "IcmpCloseHandle") == 0)
            return reinterpret_cast<void*>(&CloseHandle);
        if (std::strcmp(name, "IcmpSendEcho") == 0)
            return reinterpret_cast<void*>(&SendEcho);
        return nullptr;
    }
    void Release(void* module) override
    {
        if (module == &m_module)
            ++releases;
    }

    bool loadable = true;
    std::set<std::string> missing;  // entry points that the library lacks
    platform::IcmpHandle handle = 0x5150;
    std::vector<std::optional<Answer>> answers;
    std::function<void(const Request&)> onSend;  // runs inside each send, before it answers

    int loads = 0;
    int releases = 0;
    std::string loadedName;
    std::vector<Request> requests;
    std::vector<platform::IcmpHandle> closed;

private:
    static FakeIcmpLibrary& Active() { return dynamic_cast<FakeIcmpLibrary&>(platform::IcmpLibrary()); }

    static platform::IcmpHandle CreateFile() { return Active().handle; }
    static int CloseHandle(platform::IcmpHandle handle)
    {
        Active().closed.push_back(handle);
        return 1;
    }
    static std::uint32_t SendEcho(platform::IcmpHandle handle, std::uint32_t destination, const void* data,
                                  std::uint16_t size, platform::IP_OPTION_INFORMATION* options, void* reply,
                                  std::uint32_t replySize, std::uint32_t timeout)
    {
        FakeIcmpLibrary& self = Active();
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        Request request{handle, destination, {bytes, bytes + size}, options ? options->Ttl : std::uint8_t{0},
                        replySize, timeout};
        self.requests.push_back(request);
        if (self.onSend)
            self.onSend(request);
        const std::size_t n = self.requests.size() - 1;
        if (handle != self.handle || n >= self.answers.size() || !self.answers[n])
            return 0;
        const Answer& answer = *self.answers[n];
        platform::ICMP_ECHO_REPLY record{};
        record.Address = answer.address;
        record.Status = answer.status;
        record.RoundTripTime = answer.roundTrip;
        record.DataSize = answer.dataSize;
        std::memcpy(reply, &record, sizeof record);
        return 1;
    }

    int m_module = 0;
};

class FakeHostResolver final : public platform::IHostResolver {
public:
    std::vector<std::uint32_t> Resolve(const std::string& host) override
    {
        asked.push_back(host);
        auto it = hosts.find(host);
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
        if (onSleep)
            onSleep();
    }
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> onSleep;
};

}  // namespace testing_support
