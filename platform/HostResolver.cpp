// SPDX-License-Identifier: MIT
#include "platform/HostResolver.h"

#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {
namespace {

class CGetaddrinfoResolver final : public IHostResolver {
public:
    std::vector<std::uint32_t> Resolve(const std::string& host) override
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address
        addrinfo* found = nullptr;
        std::vector<std::uint32_t> addresses;
        // An empty name or any resolver error gives the empty list that the interface promises.
        if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
            return addresses;
        // Frees the list on every way out, including a throwing push_back.
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
        for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
            // The hints already ask for IPv4, but the family is checked again before the cast to
            // sockaddr_in.
            if (entry->ai_family == AF_INET && entry->ai_addr)
                addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
        return addresses;
    }
};

}  // namespace

template <>
IHostResolver& Service<IHostResolver>::Real()
{
    // It is never deleted, so it stays usable while statics are destroyed.
    static CGetaddrinfoResolver* const real = new CGetaddrinfoResolver;
    return *real;
}

}  // namespace platform
