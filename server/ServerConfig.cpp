// SPDX-License-Identifier: MIT
#include "server/ServerConfig.h"

namespace server {

// An IPv6 address is bracketed so the colon before the port is unambiguous, as in
// "[address]:8080".
std::string ListenAddress::ToString() const
{
    const std::string text = address.ToString();
    return (address.IsV4() ? text : '[' + text + ']') + ':' + std::to_string(port);
}

}  // namespace server
