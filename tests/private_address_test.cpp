// SPDX-License-Identifier: MIT
#include "detect/PrivateAddress.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    const char* address;
    bool isPrivate;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << '"' << c.address << "\" -> " << (c.isPrivate ? "private" : "public");
}

class PrivateAddressTest : public ::testing::TestWithParam<Case> {};

TEST_P(PrivateAddressTest, ClassifiesText)
{
    EXPECT_EQ(IsPrivateAddress(GetParam().address), GetParam().isPrivate);
}

INSTANTIATE_TEST_SUITE_P(
    Matcher, PrivateAddressTest,
    ::testing::Values(
        // The empty text and the one loopback address.
        Case{"", true}, Case{"127.0.0.1", true}, Case{"127.0.0.2", false}, Case{"127.1.2.3", false},
        // Private and link-local ranges.
        Case{"10.0.0.5", true}, Case{"10.255.255.255", true}, Case{"172.20.1.1", true},
        Case{"192.168.0.1", true}, Case{"169.254.3.4", true},
        // Only 172.16.0.0 to 172.31.255.255 of the first octet 172 is private.
        Case{"172.16.0.0", true}, Case{"172.31.255.255", true}, Case{"172.15.255.255", false},
        Case{"172.32.0.0", false}, Case{"172.200.1.1", false}, Case{"172.0.0.1", false},
        Case{"172.217.1.1", false},
        // Carrier-grade NAT: 100.64.0.0 to 100.127.255.255.
        Case{"100.64.0.0", true}, Case{"100.100.1.1", true}, Case{"100.127.255.255", true},
        Case{"100.63.255.255", false}, Case{"100.128.0.0", false},
        // Public addresses.
        Case{"192.169.0.1", false}, Case{"11.0.0.1", false}, Case{"203.0.113.7", false},
        Case{"8.8.8.8", false},
        // Short texts that agree with a pattern's leading fields.
        Case{"10", true}, Case{"172", true}, Case{"172.16", true}, Case{"172.32", false},
        Case{"100", true}, Case{"100.64", true}, Case{"192", true}, Case{"192.168", true},
        Case{"169.254.1", true},
        // More fields than the pattern: only empty ones are accepted.
        Case{"10.1.2.3.4", false}, Case{"10.1.2.3.", true},
        // Text, not numbers: no trimming, no numeric reading.
        Case{"010.0.0.1", false}, Case{" 10.0.0.1", false}, Case{"10.0.0.1 ", true},
        Case{"127.0.0.1 ", false}, Case{"192.168..", true}, Case{"1..2", false},
        // A pattern's own text matches as a whole.
        Case{"10.*.*.*", true}, Case{"*", false}));

TEST(PrivateAddress, NullCountsAsEmptyText)
{
    EXPECT_TRUE(IsPrivateAddress(nullptr));
}

}  // namespace
