// SPDX-License-Identifier: MIT
// What a device on the LAN may send: an SSDP answer, a device description, a
// SOAP reply. The first byte picks the reader; the rest is the device's bytes.
#include "platform/UpnpMessages.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace platform::upnp;
    switch (data[0] % 3) {
    case 0:
        if (const std::optional<std::string> location = SsdpLocation(bytes)) {
            Require(!location->empty() && location->size() < bytes.size());
            // Whatever the answer names, only an http URL to a numeric address is fetched.
            if (const std::optional<HttpUrl> url = ParseHttpUrl(*location)) {
                Require(PointsAt(*location, url->host));
                Require(url->port >= 1 && url->port <= 65535);
                Require(!url->path.empty() && url->path.front() == '/');
                Require(url->host.find_first_not_of("0123456789.") == std::string::npos);
            }
        }
        break;
    case 1:
        if (const std::optional<IgdService> service = ParseDescription(bytes, "http://192.168.1.1:5000/rootDesc.xml"))
            Require(!service->controlUrl.empty());
        break;
    default: {
        const SoapReply reply = ParseSoapReply(bytes, {"NewExternalIPAddress", "NewInternalClient"});
        Require(reply.errorCode == 0 || reply.values.empty());
        break;
    }
    }
    return 0;
}
