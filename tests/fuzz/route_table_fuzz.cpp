// SPDX-License-Identifier: MIT
// The default route read from any text in the form of /proc/net/route.
#include "platform/HostAddresses.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const std::optional<platform::DefaultRoute> route = platform::ParseDefaultRoute(table);
    if (route && route->interfaceName.empty())
        std::abort();
    return 0;
}
