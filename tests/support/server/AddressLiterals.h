// SPDX-License-Identifier: MIT
#pragma once

// Addresses and networks written as text in the tests of velmora-server: a
// text that does not parse fails the test that wrote it.

#include "server/IpAddress.h"
#include "server/IpNetwork.h"

#include <gtest/gtest.h>
#include <optional>

namespace server_testing {

inline server::CIpAddress Ip(const char* text)
{
    const std::optional<server::CIpAddress> address = server::CIpAddress::Parse(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(server::CIpAddress());
}

inline server::CIpNetwork Net(const char* text)
{
    const std::optional<server::CIpNetwork> network = server::CIpNetwork::Parse(text);
    EXPECT_TRUE(network.has_value()) << text;
    return network.value_or(server::CIpNetwork());
}

}  // namespace server_testing
