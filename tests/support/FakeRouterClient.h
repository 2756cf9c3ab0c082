// SPDX-License-Identifier: MIT
#pragma once

#include "platform/RouterClient.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A router answered from preset replies; records what it was asked. Without
// presets it is a network with no UPnP or NAT-PMP router. The UPnP mappings it
// holds are in `entries`: an add that it answers enters one for Velmora, a delete
// that it answers takes it out, a test may put in another program's. Address
// questions come from worker threads, so access is locked.
class FakeRouterClient final : public platform::IRouterClient {
public:
    using Protocol = platform::RouterProtocol;
    using Reply = platform::RouterReply;

    struct Call {
        std::string what;  // "address", "add", "delete", "find"
        Protocol protocol;
        int port;
        std::string internalAddress;
        std::uint32_t lease = 0;
    };

    Reply ExternalAddress(Protocol protocol) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"address", protocol, 0, {}});
        return address[protocol];
    }
    Reply AddTcpMapping(Protocol protocol, std::uint16_t port, const std::string& internalAddress,
                        std::uint32_t lease) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"add", protocol, port, internalAddress, lease});
        Reply reply = add[protocol];
        if (protocol == Protocol::Upnp && onlyPermanent && lease != 0)
            return Refusal(725, "OnlyPermanentLeasesSupported");
        if (protocol == Protocol::Upnp && reply.status == Reply::Status::Answered)
            entries[port] = {true, true, internalAddress, port, "Velmora", lease};
        return reply;
    }
    Reply DeleteTcpMapping(Protocol protocol, std::uint16_t port) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"delete", protocol, port, {}});
        if (protocol == Protocol::Upnp && remove[protocol].status == Reply::Status::Answered)
            entries.erase(port);
        return remove[protocol];
    }
    platform::RouterMappingEntry FindTcpMapping(std::uint16_t port) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"find", Protocol::Upnp, port, {}});
        platform::RouterMappingEntry entry;
        if (const auto it = entries.find(port); it != entries.end())
            entry = it->second;
        entry.answered = !upnpSilent;
        entry.found = entry.found && !upnpSilent;
        return entry;
    }

    // The ports that deletes were asked for, in ascending order.
    std::vector<int> RemovedPorts() const
    {
        std::vector<int> removed;
        for (const Call& call : calls)
            if (call.what == "delete")
                removed.push_back(call.port);
        std::sort(removed.begin(), removed.end());
        return removed;
    }

    static Reply Answer(std::string externalAddress = {}, int externalPort = 0)
    {
        Reply reply;
        reply.status = Reply::Status::Answered;
        reply.externalAddress = std::move(externalAddress);
        reply.externalPort = externalPort;
        return reply;
    }
    static Reply Refusal(int error, std::string text)
    {
        Reply reply;
        reply.status = Reply::Status::Refused;
        reply.error = error;
        reply.errorText = std::move(text);
        return reply;
    }

    std::map<Protocol, Reply> address;
    std::map<Protocol, Reply> add;
    std::map<Protocol, Reply> remove;
    std::map<int, platform::RouterMappingEntry> entries;
    bool upnpSilent = false;     // FindTcpMapping gets no answer
    bool onlyPermanent = false;  // UPnP adds with a lease are refused with 725
    std::vector<Call> calls;

private:
    std::mutex m_mutex;
};

}  // namespace testing_support
