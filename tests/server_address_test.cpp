// SPDX-License-Identifier: MIT
// velmora-server's address rules, as pure functions: which addresses are
// special-purpose (IPv4, IPv6, and the IPv4 address inside NAT64, 6to4 and
// Teredo), what the operator's allowed networks open and what stays refused,
// and how a client is keyed and logged.

#include "server/AddressText.h"
#include "server/IpAddress.h"
#include "server/IpNetwork.h"
#include "server/ReservedRanges.h"
#include "server/TargetPolicy.h"
#include "support/server/AddressLiterals.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace server;
using server_testing::Ip;
using server_testing::Net;

namespace {

TEST(ServerIpAddress, ParsesOnlyPlainAddressText)
{
    struct Case {
        const char* text;
        const char* shown;  // nullptr: not an address
    };
    // Accepted rows show the canonical output. Hex digits are lowercased and the longest zero run
    // is compressed, so "2001:DB8:0:0::7" prints as "2001:db8::7", while a mapped address keeps
    // its dotted IPv4 tail. Refused rows cover a missing octet, a leading zero, an octet above
    // 255, surrounding spaces, a port, brackets, a zone index, a host name and empty text.
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"2001:DB8:0:0::7", "2001:db8::7"},
        {"::", "::"},
        {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
        {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.256", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1.2.3.4:80", nullptr},
        {"[2001:db8::7]", nullptr},
        {"fe80::1%eth0", nullptr},
        {"localhost", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<CIpAddress> address = CIpAddress::Parse(c.text);
        if (c.shown == nullptr) {
            EXPECT_FALSE(address.has_value()) << c.text;
        } else {
            ASSERT_TRUE(address.has_value()) << c.text;
            EXPECT_EQ(address->ToString(), c.shown) << c.text;
        }
    }
    EXPECT_FALSE(CIpAddress::Parse(std::string("1.2.3.4\0", 8)).has_value());
}

TEST(ServerIpAddress, MappedIPv4IsTheIPv4AddressOnceUnmapped)
{
    const CIpAddress mapped = Ip("::ffff:198.51.100.7");
    // The mapped form is an IPv6 address in its own right: IsV4 stays false until Unmapped turns
    // it into the four-byte address.
    EXPECT_FALSE(mapped.IsV4());
    EXPECT_TRUE(mapped.IsV4Mapped());
    EXPECT_EQ(mapped.Unmapped(), Ip("198.51.100.7"));
    EXPECT_TRUE(mapped.Unmapped().IsV4());
    // Unmapped returns anything that is not mapped unchanged, whether it is IPv6 or already IPv4.
    EXPECT_EQ(Ip("2001:db8::7").Unmapped(), Ip("2001:db8::7"));
    EXPECT_EQ(Ip("198.51.100.7").Unmapped(), Ip("198.51.100.7"));
    // The IPv4-compatible form ::a.b.c.d is not the mapped ::ffff:a.b.c.d, so it stays a distinct
    // IPv6 address rather than equalling the IPv4 one.
    EXPECT_NE(Ip("::198.51.100.7"), Ip("198.51.100.7"));
}

TEST(ServerIpNetwork, ParsesPrefixesAndClearsHostBits)
{
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"198.51.100.7", "198.51.100.7/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"2001:db8:1:2::7/64", "2001:db8:1:2::/64"},
        {"2001:db8::1", "2001:db8::1/128"},
        {"::/0", "::/0"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:10.0.0.0/64", nullptr},
        {"1.2.3.4/33", nullptr},
        {"1.2.3.4/", nullptr},
        {"1.2.3.4/-1", nullptr},
        {"1.2.3.4/8x", nullptr},
        {"2001:db8::/129", nullptr},
        {"example/8", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<CIpNetwork> network = CIpNetwork::Parse(c.text);
        if (c.shown == nullptr) {
            EXPECT_FALSE(network.has_value()) << c.text;
        } else {
            ASSERT_TRUE(network.has_value()) << c.text;
            EXPECT_EQ(network->ToString(), c.shown) << c.text;
        }
    }
}

TEST(ServerIpNetwork, HoldsAddressesOfItsFamilyAndPrefixOnly)
{
    EXPECT_TRUE(Net("172.16.0.0/12").Contains(Ip("172.31.255.255")));
    EXPECT_FALSE(Net("172.16.0.0/12").Contains(Ip("172.32.0.0")));
    EXPECT_FALSE(Net("172.16.0.0/12").Contains(Ip("172.15.255.255")));
    EXPECT_TRUE(Net("0.0.0.0/0").Contains(Ip("8.8.8.8")));
    EXPECT_FALSE(Net("0.0.0.0/0").Contains(Ip("2001:db8::1")));
    EXPECT_FALSE(Net("::/0").Contains(Ip("8.8.8.8")));
    // A mapped address is not the IPv4 address until it is unmapped.
    EXPECT_FALSE(Net("10.0.0.0/8").Contains(Ip("::ffff:10.1.2.3")));
    EXPECT_TRUE(Net("10.0.0.0/8").Contains(Ip("::ffff:10.1.2.3").Unmapped()));
    // fe80::/10 fixes the top ten bits at 1111111010, so febf:: is still inside and fec0:: is the
    // first address past it.
    EXPECT_TRUE(Net("fe80::/10").Contains(Ip("febf::1")));
    EXPECT_FALSE(Net("fe80::/10").Contains(Ip("fec0::1")));
}

// Each range at its edges, the addresses just outside, and the IPv4 address
// inside NAT64, 6to4 and Teredo.
TEST(ServerReservedRanges, NamesTheRangeOfEverySpecialPurposeAddress)
{
    // A null range means SpecialPurposeRange returns no value; otherwise the text is the exact
    // label, prefix and name, that it must return.
    struct Case {
        const char* address;
        const char* range;  // nullptr: reachable on the Internet
    };
    const Case cases[] = {
        // IPv4
        {"8.8.8.8", nullptr},
        {"1.1.1.1", nullptr},
        {"0.0.0.0", "0.0.0.0/8 this-network"},
        {"0.255.255.255", "0.0.0.0/8 this-network"},
        {"1.0.0.0", nullptr},
        {"10.0.0.0", "10.0.0.0/8 private-use"},
        {"10.255.255.255", "10.0.0.0/8 private-use"},
        {"11.0.0.0", nullptr},
        {"100.63.255.255", nullptr},
        {"100.64.0.0", "100.64.0.0/10 shared-address-space (carrier NAT)"},
        {"100.127.255.255", "100.64.0.0/10 shared-address-space (carrier NAT)"},
        {"100.128.0.0", nullptr},
        {"127.0.0.1", "127.0.0.0/8 loopback"},
        {"127.255.255.254", "127.0.0.0/8 loopback"},
        {"169.254.0.1", "169.254.0.0/16 link-local"},
        {"172.15.255.255", nullptr},
        {"172.16.0.0", "172.16.0.0/12 private-use"},
        {"172.31.255.255", "172.16.0.0/12 private-use"},
        {"172.32.0.0", nullptr},
        {"192.0.0.9", "192.0.0.0/24 ietf-protocol-assignments"},
        {"192.0.1.1", nullptr},
        {"192.0.2.1", "192.0.2.0/24 documentation"},
        {"192.31.196.1", "192.31.196.0/24 as112"},
        {"192.52.193.1", "192.52.193.0/24 amt"},
        {"192.88.99.1", "192.88.99.0/24 6to4-relay-anycast"},
        {"192.168.1.1", "192.168.0.0/16 private-use"},
        {"192.169.0.0", nullptr},
        {"192.175.48.1", "192.175.48.0/24 direct-delegation-as112"},
        {"198.17.255.255", nullptr},
        {"198.18.0.0", "198.18.0.0/15 benchmarking"},
        {"198.19.255.255", "198.18.0.0/15 benchmarking"},
        {"198.20.0.0", nullptr},
        {"198.51.100.7", "198.51.100.0/24 documentation"},
        {"203.0.113.200", "203.0.113.0/24 documentation"},
        {"223.255.255.255", nullptr},
        {"224.0.0.1", "224.0.0.0/4 multicast"},
        {"239.255.255.255", "224.0.0.0/4 multicast"},
        {"240.0.0.1", "240.0.0.0/4 reserved"},
        {"255.255.255.254", "240.0.0.0/4 reserved"},
        {"255.255.255.255", "255.255.255.255/32 limited-broadcast"},
        // IPv6
        {"2606:4700::1111", nullptr},
        {"2a00:1450:4001::1", nullptr},
        {"::", "::/128 unspecified"},
        {"::1", "::1/128 loopback"},
        {"::2", "outside 2000::/3 global unicast"},
        {"::ffff:10.1.2.3", "10.0.0.0/8 private-use"},
        {"::ffff:8.8.8.8", nullptr},
        {"64:ff9b::808:808", nullptr},
        {"64:ff9b::a00:1", "64:ff9b::/96 of 10.0.0.0/8 private-use"},
        {"64:ff9b::7f00:1", "64:ff9b::/96 of 127.0.0.0/8 loopback"},
        {"64:ff9b:1::808:808", "64:ff9b:1::/48 local-use-translation"},
        {"100::1", "100::/64 discard-only"},
        {"100:0:0:1::1", "100:0:0:1::/64 dummy-prefix"},
        {"2001:2::1", "2001::/23 ietf-protocol-assignments"},
        {"2001:1ff::1", "2001::/23 ietf-protocol-assignments"},
        {"2001:200::1", nullptr},
        {"2001:db8::1", "2001:db8::/32 documentation"},
        {"2001:db9::1", nullptr},
        {"2002:808:808::1", nullptr},
        {"2002:c0a8:101::1", "2002::/16 of 192.168.0.0/16 private-use"},
        {"2002:7f00:1::", "2002::/16 of 127.0.0.0/8 loopback"},
        {"2002:c633:6407::", "2002::/16 of 198.51.100.0/24 documentation"},
        // Teredo: the client's address is the inverted last 32 bits.
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", nullptr},                                           // 8.8.8.8
        {"2001:0:4136:e378:8000:63bf:f5ff:fffe", "2001::/32 of 10.0.0.0/8 private-use"},             // 10.0.0.1
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001::/32 of 192.0.2.0/24 documentation"},        // 192.0.2.45
        {"2001:0:4136:e378:8000:63bf:9bbf:fffe",                                                     // 100.64.0.1
         "2001::/32 of 100.64.0.0/10 shared-address-space (carrier NAT)"},
        {"2620:4f:8000::1", "2620:4f:8000::/48 direct-delegation-as112"},
        {"3fff::1", "3fff::/20 documentation"},
        {"3fff:fff::1", "3fff::/20 documentation"},
        {"3fff:1000::1", nullptr},
        {"5f00::1", "5f00::/16 srv6-sids"},
        {"fc00::1", "fc00::/7 unique-local"},
        {"fd12:3456::1", "fc00::/7 unique-local"},
        {"fe80::1", "fe80::/10 link-local"},
        {"febf::1", "fe80::/10 link-local"},
        {"fec0::1", "outside 2000::/3 global unicast"},
        {"ff02::1", "ff00::/8 multicast"},
        {"4000::1", "outside 2000::/3 global unicast"},
        {"1fff:ffff::1", "outside 2000::/3 global unicast"},
    };
    for (const Case& c : cases) {
        // value_or keeps failures readable: an unexpected range is printed, and a missing one
        // shows as "(none)" beside the expected label.
        const std::optional<std::string> range = SpecialPurposeRange(Ip(c.address));
        if (c.range == nullptr)
            EXPECT_FALSE(range.has_value()) << c.address << " is in " << range.value_or("");
        else
            EXPECT_EQ(range.value_or("(none)"), c.range) << c.address;
    }
}

TEST(ServerReservedRanges, FindsTheIPv4AddressInsideNat64SixToFourAndTeredo)
{
    struct Case {
        const char* address;
        const char* inner;  // nullptr: none
    };
    const Case cases[] = {
        {"64:ff9b::c633:6407", "198.51.100.7"},
        {"2002:c633:6407:1::5", "198.51.100.7"},
        {"2001:0:4136:e378:8000:63bf:39cc:9bf8", "198.51.100.7"},
        {"2001:db8::7", nullptr},
        {"64:ff9b:1::c633:6407", nullptr},
        {"2001:1::1", nullptr},
        {"198.51.100.7", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<CIpAddress> inner = EmbeddedIPv4(Ip(c.address));
        if (c.inner == nullptr)
            EXPECT_FALSE(inner.has_value()) << c.address;
        else
            EXPECT_EQ(inner.value_or(CIpAddress()).ToString(), c.inner) << c.address;
    }
}

TEST(ServerTargetPolicy, RefusesSpecialPurposeTargetsUnlessTheOperatorAllowsThem)
{
    // The three lists are allowed networks, trusted proxies and the service's own addresses, as
    // the refusal reasons below show. The strict policy has none, yet it still allows public
    // addresses such as 8.8.8.8.
    const CTargetPolicy strict({}, {}, {});
    const CTargetPolicy testNetwork({Net("198.51.100.0/24"), Net("2001:db8::/32")},
                                    {Net("198.51.100.9"), Net("2001:db8:ffff::/48")},
                                    {Ip("198.51.100.1"), Ip("::ffff:198.51.100.3"), Ip("2001:db8::1")});
    struct Case {
        const char* address;
        bool strictAllows;
        bool testNetworkAllows;
        const char* reason;  // of the test network's refusal
    };
    const Case cases[] = {
        {"8.8.8.8", true, true, ""},
        {"2606:4700::1111", true, true, ""},
        {"198.51.100.7", false, true, ""},
        {"::ffff:198.51.100.7", false, true, ""},
        {"2001:db8::7", false, true, ""},
        {"2002:c633:6407::", false, true, ""},        // 6to4 of an allowed address
        {"192.168.1.1", false, false, "special-purpose range 192.168.0.0/16 private-use"},
        {"203.0.113.7", false, false, "special-purpose range 203.0.113.0/24 documentation"},
        {"fd00::1", false, false, "special-purpose range fc00::/7 unique-local"},
        // What stays refused whatever is allowed:
        {"198.51.100.1", false, false, "an address of this service"},
        {"198.51.100.3", false, false, "an address of this service"},
        {"2001:db8::1", false, false, "an address of this service"},
        {"2002:c633:6401::", false, false, "an address of this service"},
        {"198.51.100.9", false, false, "a trusted proxy"},
        {"2001:db8:ffff::5", false, false, "a trusted proxy"},
        {"127.0.0.1", false, false, "this host (loopback or unspecified)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strict.Judge(Ip(c.address)).allowed, c.strictAllows) << c.address;
        const CTargetPolicy::Verdict verdict = testNetwork.Judge(Ip(c.address));
        EXPECT_EQ(verdict.allowed, c.testNetworkAllows) << c.address;
        EXPECT_EQ(verdict.reason, c.reason) << c.address;
    }
}

TEST(ServerTargetPolicy, ThisHostStaysRefusedEvenWhenItsNetworksAreAllowed)
{
    const CTargetPolicy everything({Net("0.0.0.0/0"), Net("::/0")}, {}, {});
    EXPECT_TRUE(everything.Judge(Ip("10.1.2.3")).allowed);
    EXPECT_TRUE(everything.Judge(Ip("fe80::1")).allowed);
    for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "0.0.0.0", "0.1.2.3", "::",
                                "64:ff9b::7f00:1", "2002:7f00:1::", "2001:0:4136:e378:8000:63bf:80ff:fffe"}) {
        const CTargetPolicy::Verdict verdict = everything.Judge(Ip(address));
        EXPECT_FALSE(verdict.allowed) << address;
        EXPECT_EQ(verdict.reason, "this host (loopback or unspecified)") << address;
    }
}

TEST(ServerAddressText, KeysClientsByAddressOrIPv6Slash64)
{
    // A mapped client keys as its IPv4 address, so dual-stack and IPv4 connections from one host
    // share a key. An IPv6 client keys as its /64, so every host in one /64 counts as one client.
    EXPECT_EQ(ClientKey(Ip("203.0.113.7")), "203.0.113.7");
    EXPECT_EQ(ClientKey(Ip("::ffff:203.0.113.7")), "203.0.113.7");
    EXPECT_EQ(ClientKey(Ip("2001:db8:1:2:a:b:c:d")), "2001:db8:1:2::/64");
    EXPECT_EQ(ClientKey(Ip("2001:db8:1:2::99")), ClientKey(Ip("2001:db8:1:2::1")));
    EXPECT_NE(ClientKey(Ip("2001:db8:1:3::1")), ClientKey(Ip("2001:db8:1:2::1")));
    // Everyone behind one 6to4 or Teredo address is one client.
    EXPECT_EQ(ClientKey(Ip("2002:c633:6407:1::5")), "198.51.100.7");
    EXPECT_EQ(ClientKey(Ip("2001:0:4136:e378:8000:63bf:39cc:9bf8")), "198.51.100.7");
}

TEST(ServerAddressText, LogsAddressesWholeShortenedOrNotAtAll)
{
    // Full prints the unmapped address, and None prints a dash for any address. Short cuts IPv4 to
    // its /24 and IPv6 to its /48, which is coarser than the /64 client key.
    EXPECT_EQ(LoggedAddress(Ip("203.0.113.7"), AddressLogging::Full), "203.0.113.7");
    EXPECT_EQ(LoggedAddress(Ip("::ffff:203.0.113.7"), AddressLogging::Full), "203.0.113.7");
    EXPECT_EQ(LoggedAddress(Ip("203.0.113.7"), AddressLogging::Short), "203.0.113.0/24");
    EXPECT_EQ(LoggedAddress(Ip("2001:db8:1:2::7"), AddressLogging::Short), "2001:db8:1::/48");
    EXPECT_EQ(LoggedAddress(Ip("203.0.113.7"), AddressLogging::None), "-");
    EXPECT_EQ(LoggedAddress(Ip("2001:db8::7"), AddressLogging::None), "-");
}

}  // namespace
