#pragma once

#include "platform/RouterClient.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A router answered from preset replies; records what it was asked. Without
// presets it is a network with no UPnP or NAT-PMP router. Address questions come
// from worker threads, so access is locked.
class FakeRouterClient final : public platform::IRouterClient {
public:
    using Protocol = platform::RouterProtocol;
    using Reply = platform::RouterReply;

    struct Call {
        std::string what;  // "address", "add", "delete", "find"
        Protocol protocol;
        int port;
        std::string internalAddress;
    };

    Reply ExternalAddress(Protocol protocol) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"address", protocol, 0, {}});
        return address[protocol];
    }
    Reply AddTcpMapping(Protocol protocol, std::uint16_t port, const std::string& internalAddress,
                        std::uint32_t) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"add", protocol, port, internalAddress});
        return add[protocol];
    }
    Reply DeleteTcpMapping(Protocol protocol, std::uint16_t port) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"delete", protocol, port, {}});
        return remove[protocol];
    }
    platform::RouterMappingEntry FindTcpMapping(std::uint16_t port) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back({"find", Protocol::Upnp, port, {}});
        return entry;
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
    platform::RouterMappingEntry entry;
    std::vector<Call> calls;

private:
    std::mutex m_mutex;
};

}  // namespace testing_support
