// SPDX-License-Identifier: MIT
// The IPv6 address reading: the rtnetlink answers as bytes (well formed, cut
// short and hostile), the classification of an address and the choice of the
// address to offer a server on, and the step on a faked platform.
#include "detect/Ipv6Address.h"
#include "platform/Ipv6Addresses.h"
#include "support/FakePlatform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace {

using platform::Ipv6;
using platform::Ipv6AddressEntry;
using platform::NetlinkRead;
namespace flag = platform::ipv6_flag;

// Sequence number stamped on every message these helpers build and expected by both parsers below;
// the cases that use kSequence + 1 or kSequence - 1 rely on a mismatch being refused as the answer
// to another request.
constexpr std::uint32_t kSequence = 4711;

// Parses a literal used by a test; a bad literal records a non-fatal failure naming the text and
// yields a value-initialised Ipv6, so the test still runs on and reports the rest.
Ipv6 Addr(const char* text)
{
    const std::optional<Ipv6> address = platform::ParseIpv6Text(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(Ipv6{});
}

using Bytes = std::vector<std::uint8_t>;

// Copies an object's raw bytes in host byte order, which is the order netlink headers and
// attributes use, so structs can be appended as they lie in memory.
void Append(Bytes& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// Rounds the size up to the next multiple of four with zero bytes, as netlink aligns attributes:
// 21 bytes become (21 + 3) & ~3 = 24, and 24 stays 24.
void Pad(Bytes& out) { out.resize((out.size() + 3) & ~std::size_t{3}, 0); }

// One attribute with its header, padded to four bytes.
Bytes Attribute(std::uint16_t type, const void* data, std::size_t size)
{
    // rta_len counts the four-byte header and the data but not the padding added after it: a
    // five-byte "eth0" label gives rta_len 9 and twelve bytes in all, while a 16-byte address
    // gives 20 with no padding.
    Bytes out;
    rtattr header{};
    header.rta_type = type;
    header.rta_len = static_cast<unsigned short>(sizeof header + size);
    Append(out, &header, sizeof header);
    Append(out, data, size);
    Pad(out);
    return out;
}

// The attribute always carries the 16 address bytes from Addr, so a bad literal still yields a
// well-sized attribute.
Bytes AddressAttribute(std::uint16_t type, const char* text)
{
    const Ipv6 address = Addr(text);
    return Attribute(type, address.data(), address.size());
}

// The value goes out in host byte order, four bytes long, which is the width the parsers are
// tested to demand for IFA_FLAGS and RTA_OIF.
Bytes U32Attribute(std::uint16_t type, std::uint32_t value) { return Attribute(type, &value, sizeof value); }

// Only the preferred and valid lifetimes are set and the time stamps stay zero; the full struct is
// sent, while the "short cache information" case sends only eight bytes.
Bytes CacheInfo(std::uint32_t preferred, std::uint32_t valid)
{
    ifa_cacheinfo info{};
    info.ifa_prefered = preferred;
    info.ifa_valid = valid;
    return Attribute(IFA_CACHEINFO, &info, sizeof info);
}

// A message: header, fixed part and attributes; `length` overrides nlmsg_len.
Bytes Message(std::uint16_t type, const Bytes& body, std::uint16_t flags = NLM_F_MULTI,
              std::uint32_t sequence = kSequence, std::optional<std::uint32_t> length = std::nullopt)
{
    // nlmsg_len is header plus body unless overridden, so a case can claim a length below the
    // 16-byte header or past the datagram; the body is appended without padding, so callers pass
    // bodies whose size is already a multiple of four.
    Bytes out;
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    header.nlmsg_len = length.value_or(static_cast<std::uint32_t>(sizeof header + body.size()));
    Append(out, &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The 8-bit header flags go in ifa_flags; the family defaults to IPv6, and passing AF_INET builds
// a message the address parser is expected to skip.
Bytes AddressBody(std::uint32_t index, std::uint8_t prefix, std::uint8_t headerFlags,
                  std::initializer_list<Bytes> attributes, std::uint8_t family = AF_INET6)
{
    Bytes out;
    ifaddrmsg header{};
    header.ifa_family = family;
    header.ifa_prefixlen = prefix;
    header.ifa_flags = headerFlags;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = index;
    Append(out, &header, sizeof header);
    for (const Bytes& attribute : attributes)
        out.insert(out.end(), attribute.begin(), attribute.end());
    return out;
}

// The four-byte int that NLMSG_DONE carries: zero ends a dump normally, a negative errno such as
// -EINTR ends it with that error.
Bytes Code(int code)
{
    Bytes out;
    Append(out, &code, sizeof code);
    return out;
}

// The copied request header inside nlmsgerr stays zero and the message has no flags; a code of
// zero is an acknowledgement, a negative code a refusal.
Bytes ErrorMessage(int code)
{
    nlmsgerr error{};
    error.error = code;
    Bytes body;
    Append(body, &error, sizeof error);
    return Message(NLMSG_ERROR, body, 0);
}

// Concatenates whole messages into one datagram; nothing is inserted between them, since each
// built message already ends on a four-byte boundary.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Parses one datagram against kSequence and appends entries to out; the result's state says
// whether more datagrams are expected, the dump ended, or it failed with a text in error.
NetlinkRead ReadAddresses(const Bytes& datagram, std::vector<Ipv6AddressEntry>& out)
{
    return platform::ParseAddressMessages(datagram.data(), datagram.size(), kSequence, out);
}

// A well-formed address message of interface 2.
Bytes GoodAddress(const char* text = "2001:db8:1::10")
{
    // Documentation address with prefix 64; the IFA_FLAGS attribute adds NODAD to the header's
    // PERMANENT, so the two flag sources differ.
    return Message(RTM_NEWADDR, AddressBody(2, 64, IFA_F_PERMANENT,
                                            {AddressAttribute(IFA_ADDRESS, text),
                                             U32Attribute(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NODAD)}));
}

// ---- the address dump ----

TEST(AddressDump, ReadsEveryFieldOverTwoDatagrams)
{
    // The label is sent with its terminating NUL (size + 1); the "label without its end" case
    // shows that a label lacking it is refused.
    const std::string label = "eth0";
    const Bytes first = Join({
        // The 32-bit flags win over the header's 8 bits (mngtmpaddr does not fit in them).
        Message(RTM_NEWADDR, AddressBody(2, 64, IFA_F_PERMANENT,
                                         {AddressAttribute(IFA_ADDRESS, "2001:db8:1::10"),
                                          U32Attribute(IFA_FLAGS, IFA_F_MANAGETEMPADDR | IFA_F_PERMANENT),
                                          CacheInfo(platform::kForever, platform::kForever),
                                          Attribute(IFA_LABEL, label.c_str(), label.size() + 1)})),
        // Without IFA_FLAGS the header's flags stand.
        Message(RTM_NEWADDR, AddressBody(7, 128, IFA_F_TEMPORARY | IFA_F_DEPRECATED,
                                         {AddressAttribute(IFA_ADDRESS, "2001:db8:1:0:1234:5678:9abc:def0"),
                                          CacheInfo(0, 3600)})),
    });
    // No NLMSG_DONE is in this datagram, so the read must report More and count both messages
    // instead of finishing.
    std::vector<Ipv6AddressEntry> list;
    const NetlinkRead more = ReadAddresses(first, list);
    EXPECT_EQ(more.state, NetlinkRead::State::More) << more.error;
    EXPECT_EQ(more.messages, 2u);
    ASSERT_EQ(list.size(), 2u);

    EXPECT_EQ(platform::Ipv6Text(list[0].address), "2001:db8:1::10");
    EXPECT_EQ(list[0].prefixLength, 64);
    EXPECT_EQ(list[0].interfaceIndex, 2u);
    EXPECT_EQ(list[0].interfaceName, "eth0");
    EXPECT_EQ(list[0].flags, flag::kManageTempAddr | flag::kPermanent);
    EXPECT_EQ(list[0].preferredLifetime, platform::kForever);
    EXPECT_EQ(list[0].validLifetime, platform::kForever);

    // The second message has no IFA_FLAGS, no label and a zero preferred lifetime, so the header's
    // flags, an empty name and 0 must come through unchanged.
    EXPECT_EQ(platform::Ipv6Text(list[1].address), "2001:db8:1:0:1234:5678:9abc:def0");
    EXPECT_EQ(list[1].prefixLength, 128);
    EXPECT_EQ(list[1].interfaceIndex, 7u);
    EXPECT_EQ(list[1].interfaceName, "");
    EXPECT_EQ(list[1].flags, flag::kTemporary | flag::kDeprecated);
    EXPECT_EQ(list[1].preferredLifetime, 0u);
    EXPECT_EQ(list[1].validLifetime, 3600u);

    // A later datagram holding only the end adds nothing and does not clear what the first call
    // appended to the same list.
    const NetlinkRead done = ReadAddresses(Message(NLMSG_DONE, Code(0)), list);
    EXPECT_EQ(done.state, NetlinkRead::State::Done) << done.error;
    EXPECT_EQ(list.size(), 2u);
}

TEST(AddressDump, LocalAddressWinsOverPeerAndOtherMessagesAreSkipped)
{
    const Bytes datagram = Join({
        Message(NLMSG_NOOP, {}),
        // An IPv4 address and a link message, of no interest here.
        Message(RTM_NEWADDR, AddressBody(1, 8, 0, {Attribute(IFA_ADDRESS, "\x7f\0\0\x01", 4)}, AF_INET)),
        Message(RTM_NEWLINK, Bytes(16, 0)),
        // A point-to-point link: IFA_ADDRESS is the peer's.
        Message(RTM_NEWADDR, AddressBody(4, 128, 0,
                                         {AddressAttribute(IFA_ADDRESS, "2001:db8::2"),
                                          AddressAttribute(IFA_LOCAL, "2001:db8::1")})),
        Message(NLMSG_DONE, Code(0)),
        // Whatever follows the end is not read.
        GoodAddress("2001:db8::99"),
    });
    // Of the six messages only the IPv6 RTM_NEWADDR yields an entry; NOOP, IPv4 and link messages
    // are skipped, and the read stops at NLMSG_DONE without parsing the good address after it.
    std::vector<Ipv6AddressEntry> list;
    const NetlinkRead read = ReadAddresses(datagram, list);
    EXPECT_EQ(read.state, NetlinkRead::State::Done) << read.error;
    ASSERT_EQ(list.size(), 1u);
    // IFA_LOCAL is taken over IFA_ADDRESS even though IFA_ADDRESS comes first; without
    // IFA_CACHEINFO the preferred lifetime stays empty rather than zero.
    EXPECT_EQ(platform::Ipv6Text(list[0].address), "2001:db8::1");
    EXPECT_FALSE(list[0].preferredLifetime);
}

// One input expected to fail: a label for the trace, the datagram, and a piece the failure's text
// must contain.
struct BadDatagram {
    const char* what;
    Bytes datagram;
    const char* error;  // a part of the failure's text
};

std::vector<BadDatagram> BadAddressDatagrams()
{
    // Ten bytes is less than the 16-byte nlmsghdr, so not even the header can be read.
    Bytes cutHeader = GoodAddress();
    cutHeader.resize(10);
    // Three stray bytes after a complete message are too few for another header and must fail the
    // read rather than be ignored.
    Bytes trailing = GoodAddress();
    trailing.insert(trailing.end(), {1, 2, 3});
    // One byte short of ifaddrmsg; the family is set to IPv6 so the message cannot be skipped as
    // another family and the length check is what fails.
    Bytes shortBody(sizeof(ifaddrmsg) - 1, 0);
    shortBody[0] = AF_INET6;
    // rta_len 2 is below the four-byte attribute header itself.
    rtattr tiny{};
    tiny.rta_len = 2;
    tiny.rta_type = IFA_ADDRESS;
    Bytes tinyAttribute;
    Append(tinyAttribute, &tiny, sizeof tiny);
    // rta_len claims 200 bytes while only 20 (header plus 16 zeros) are present.
    rtattr overrun{};
    overrun.rta_len = 200;
    overrun.rta_type = IFA_ADDRESS;
    Bytes overrunAttribute;
    Append(overrunAttribute, &overrun, sizeof overrun);
    overrunAttribute.resize(20, 0);
    // Two bytes, half of an attribute header, left at the end of the message.
    const Bytes halfAttribute = {8, 0};
    const std::string noNul = "eth0";
    // Twenty characters plus the NUL, more than an interface name holds.
    const std::string longLabel(20, 'x');
    // The claimed length of the end message is the good message's size plus 40, far past the 20
    // bytes the datagram holds.
    const Bytes good = GoodAddress();
    const auto length = static_cast<std::uint32_t>(good.size());

    // INT_MIN has no positive int counterpart, so the "lowest error code" case expects 2147483648
    // in the text; "error code above zero" expects positive codes to be refused rather than read
    // as success.
    return {
        {"empty datagram", {}, "empty"},
        {"header cut short", cutHeader, "cut short"},
        {"length below the header", Message(RTM_NEWADDR, {}, NLM_F_MULTI, kSequence, 8), "length (8)"},
        {"length past the datagram", Join({Message(NLMSG_DONE, Code(0), NLM_F_MULTI, kSequence, length + 40)}),
         "does not fit"},
        {"bytes after the last message", trailing, "cut short"},
        {"another request's answer", Message(NLMSG_DONE, Code(0), NLM_F_MULTI, kSequence + 1), "another request"},
        {"dump interrupted", Join({Message(RTM_NEWADDR, AddressBody(2, 64, 0, {AddressAttribute(IFA_ADDRESS, "::1")}),
                                           NLM_F_MULTI | NLM_F_DUMP_INTR)}),
         "changed"},
        {"kernel error", ErrorMessage(-EPERM), "Operation not permitted"},
        {"error message cut short", Message(NLMSG_ERROR, {1, 0}), "cut short"},
        {"error code above zero", ErrorMessage(5), "positive"},
        {"lowest error code", ErrorMessage(INT_MIN), "unknown error (2147483648)"},
        {"end with an error", Message(NLMSG_DONE, Code(-EINTR)), "Interrupted"},
        {"overrun", Message(NLMSG_OVERRUN, {}), "overran"},
        {"address header cut short", Message(RTM_NEWADDR, shortBody), "shorter than its header"},
        {"attribute shorter than its header", Message(RTM_NEWADDR, AddressBody(2, 64, 0, {tinyAttribute})),
         "length (2)"},
        {"attribute overruns the message", Message(RTM_NEWADDR, AddressBody(2, 64, 0, {overrunAttribute})),
         "length (200)"},
        {"half an attribute header", Message(RTM_NEWADDR, AddressBody(2, 64, 0, {halfAttribute})),
         "inside an attribute header"},
        {"four-byte address",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {Attribute(IFA_ADDRESS, "\x7f\0\0\x01", 4)})), "IFA_ADDRESS"},
        {"seventeen-byte local address",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {Attribute(IFA_LOCAL, Bytes(17, 1).data(), 17)})), "IFA_LOCAL"},
        {"one-byte flags",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {AddressAttribute(IFA_ADDRESS, "::1"),
                                                    Attribute(IFA_FLAGS, "\x80", 1)})),
         "IFA_FLAGS"},
        {"short cache information",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {AddressAttribute(IFA_ADDRESS, "::1"),
                                                    Attribute(IFA_CACHEINFO, Bytes(8, 0).data(), 8)})),
         "IFA_CACHEINFO"},
        {"label without its end",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {AddressAttribute(IFA_ADDRESS, "::1"),
                                                    Attribute(IFA_LABEL, noNul.data(), noNul.size())})),
         "IFA_LABEL"},
        {"label longer than a name",
         Message(RTM_NEWADDR, AddressBody(2, 64, 0, {AddressAttribute(IFA_ADDRESS, "::1"),
                                                    Attribute(IFA_LABEL, longLabel.c_str(), longLabel.size() + 1)})),
         "IFA_LABEL"},
        {"no address", Message(RTM_NEWADDR, AddressBody(2, 64, 0, {U32Attribute(IFA_FLAGS, 0)})), "no address"},
        {"prefix above 128",
         Message(RTM_NEWADDR, AddressBody(2, 129, 0, {AddressAttribute(IFA_ADDRESS, "2001:db8::1")})),
         "prefix length of 129"},
        // A good message first does not make the datagram good.
        {"good then broken", Join({good, Message(RTM_NEWADDR, AddressBody(2, 64, 0, {}))}), "no address"},
    };
}

TEST(AddressDump, MalformedOrRefusedAnswersFail)
{
    // Every case must end in Failed and carry its expected text; SCOPED_TRACE names the case in
    // any failure message.
    for (const BadDatagram& bad : BadAddressDatagrams()) {
        SCOPED_TRACE(bad.what);
        std::vector<Ipv6AddressEntry> list;
        const NetlinkRead read = ReadAddresses(bad.datagram, list);
        EXPECT_EQ(read.state, NetlinkRead::State::Failed);
        EXPECT_NE(read.error.find(bad.error), std::string::npos) << read.error;
    }
}

TEST(AddressDump, RequestAsksForAllIpv6Addresses)
{
    // The request is exactly a header plus ifaddrmsg, 16 + 8 = 24 bytes, flagged REQUEST | DUMP so
    // the kernel answers with every address of the family.
    const Bytes request = platform::BuildAddressDumpRequest(kSequence);
    ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(ifaddrmsg)));
    nlmsghdr header{};
    std::memcpy(&header, request.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, request.size());
    EXPECT_EQ(header.nlmsg_type, RTM_GETADDR);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, kSequence);
    ifaddrmsg body{};
    // The body starts at NLMSG_HDRLEN; only the family is checked, IPv6, so the dump leaves out
    // other families.
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    EXPECT_EQ(body.ifa_family, AF_INET6);
}

// ---- the route to one destination ----

Bytes RouteBody(std::uint8_t type, std::initializer_list<Bytes> attributes, std::uint8_t family = AF_INET6)
{
    // A /128 destination in the main table; the type picks unicast, unreachable or prohibit, and
    // the family can be switched to test the IPv4 refusal.
    Bytes out;
    rtmsg header{};
    header.rtm_family = family;
    header.rtm_dst_len = 128;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_type = type;
    Append(out, &header, sizeof header);
    for (const Bytes& attribute : attributes)
        out.insert(out.end(), attribute.begin(), attribute.end());
    return out;
}

// Like ReadAddresses, but fills a single route; one non-multipart answer message finishes the
// read.
NetlinkRead ReadRoute(const Bytes& datagram, platform::Ipv6Route& route)
{
    return platform::ParseRouteMessages(datagram.data(), datagram.size(), kSequence, route);
}

TEST(RouteAnswer, ReadsInterfaceSourceAndGateway)
{
    // Flags are 0, not NLM_F_MULTI: a route lookup answers with a single message, and Done is
    // expected without any NLMSG_DONE.
    const Bytes datagram = Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {AddressAttribute(RTA_DST, "2001:db8:9::1"),
                                                                        U32Attribute(RTA_OIF, 5),
                                                                        AddressAttribute(RTA_PREFSRC, "2001:db8:1::10"),
                                                                        AddressAttribute(RTA_GATEWAY, "fe80::1")}),
                                   0);
    platform::Ipv6Route route;
    const NetlinkRead read = ReadRoute(datagram, route);
    EXPECT_EQ(read.state, NetlinkRead::State::Done) << read.error;
    EXPECT_EQ(route.interfaceIndex, 5u);
    ASSERT_TRUE(route.preferredSource);
    EXPECT_EQ(platform::Ipv6Text(*route.preferredSource), "2001:db8:1::10");
    ASSERT_TRUE(route.gateway);
    EXPECT_EQ(platform::Ipv6Text(*route.gateway), "fe80::1");

    // An on-link destination has neither gateway nor, without a usable address, a source.
    platform::Ipv6Route onLink;
    // With only RTA_OIF the read still succeeds; the optional source and gateway simply stay
    // empty.
    EXPECT_EQ(ReadRoute(Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {U32Attribute(RTA_OIF, 3)}), 0), onLink).state,
              NetlinkRead::State::Done);
    EXPECT_EQ(onLink.interfaceIndex, 3u);
    EXPECT_FALSE(onLink.preferredSource);
    EXPECT_FALSE(onLink.gateway);
}

TEST(RouteAnswer, NoRouteOrMalformedAnswerFails)
{
    // An acknowledgement (error code 0) alone is refused as carrying no route, and an NLMSG_DONE
    // is refused because this request is not a dump.
    const std::vector<BadDatagram> cases = {
        {"no route", ErrorMessage(-ENETUNREACH), "Network is unreachable"},
        {"unreachable route", Message(RTM_NEWROUTE, RouteBody(RTN_UNREACHABLE, {U32Attribute(RTA_OIF, 1)}), 0),
         "unreachable"},
        {"prohibited route", Message(RTM_NEWROUTE, RouteBody(RTN_PROHIBIT, {U32Attribute(RTA_OIF, 1)}), 0),
         "route type"},
        {"no output interface",
         Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {AddressAttribute(RTA_PREFSRC, "2001:db8::1")}), 0),
         "no output interface"},
        {"interface zero", Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {U32Attribute(RTA_OIF, 0)}), 0),
         "no output interface"},
        {"two-byte interface", Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {Attribute(RTA_OIF, "\x02\0", 2)}), 0),
         "RTA_OIF"},
        {"four-byte source",
         Message(RTM_NEWROUTE,
                 RouteBody(RTN_UNICAST, {U32Attribute(RTA_OIF, 2), Attribute(RTA_PREFSRC, "\x0a\0\0\x01", 4)}), 0),
         "RTA_PREFSRC"},
        {"IPv4 answer", Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {U32Attribute(RTA_OIF, 2)}, AF_INET), 0),
         "IPv6 family"},
        {"route header cut short", Message(RTM_NEWROUTE, Bytes(4, 0), 0), "shorter than its header"},
        {"attribute overruns", Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {Bytes{40, 0, 4, 0, 1, 0, 0, 0}}), 0),
         "length (40)"},
        {"acknowledgement alone", ErrorMessage(0), "without an answer"},
        {"end of a dump", Message(NLMSG_DONE, Code(0)), "as a dump"},
        {"another request's answer",
         Message(RTM_NEWROUTE, RouteBody(RTN_UNICAST, {U32Attribute(RTA_OIF, 2)}), 0, kSequence - 1),
         "another request"},
    };
    // Same expectations as the address cases: Failed, with the expected text somewhere in the
    // error.
    for (const BadDatagram& bad : cases) {
        SCOPED_TRACE(bad.what);
        platform::Ipv6Route route;
        const NetlinkRead read = ReadRoute(bad.datagram, route);
        EXPECT_EQ(read.state, NetlinkRead::State::Failed);
        EXPECT_NE(read.error.find(bad.error), std::string::npos) << read.error;
    }
}

TEST(RouteAnswer, RequestNamesOneDestination)
{
    // The size is header plus rtmsg plus one RTA_DST attribute: NLMSG_LENGTH(12) = 28 and
    // RTA_LENGTH(16) = 20, 48 bytes in all.
    const Ipv6 destination = Addr("2001:db8:77::5");
    const Bytes request = platform::BuildRouteRequest(kSequence, destination);
    ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(16));
    nlmsghdr header{};
    std::memcpy(&header, request.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, request.size());
    EXPECT_EQ(header.nlmsg_type, RTM_GETROUTE);
    // Only NLM_F_REQUEST, no DUMP, so the kernel answers with the single route it would use for
    // this destination.
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);
    rtmsg body{};
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    EXPECT_EQ(body.rtm_family, AF_INET6);
    EXPECT_EQ(body.rtm_dst_len, 128);
    rtattr attribute{};
    std::memcpy(&attribute, request.data() + NLMSG_LENGTH(sizeof(rtmsg)), sizeof attribute);
    EXPECT_EQ(attribute.rta_type, RTA_DST);
    EXPECT_EQ(attribute.rta_len, RTA_LENGTH(16));
    // The destination's 16 bytes end the request, so the attribute needs no padding after it.
    EXPECT_EQ(std::memcmp(request.data() + request.size() - 16, destination.data(), 16), 0);
}

// ---- the classification ----

Ipv6AddressEntry Entry(const char* text, std::uint32_t flags = flag::kPermanent,
                       std::optional<std::uint32_t> preferred = platform::kForever, std::uint32_t index = 2)
{
    // Every entry gets prefix 64 and a valid lifetime equal to the preferred one; flags default to
    // permanent, the lifetime to kForever and the interface to 2.
    Ipv6AddressEntry entry;
    entry.address = Addr(text);
    entry.prefixLength = 64;
    entry.flags = flags;
    entry.interfaceIndex = index;
    entry.preferredLifetime = preferred;
    entry.validLifetime = preferred;
    return entry;
}

TEST(Ipv6Classification, KindsStatesAndGlobalReach)
{
    struct Case {
        const char* address;
        std::uint32_t flags;
        std::optional<std::uint32_t> preferred;
        bool acceptDocumentation;
        Ipv6Kind kind;
        Ipv6State state;
        bool temporary;
        bool global;
    };
    using K = Ipv6Kind;
    using S = Ipv6State;
    const std::uint32_t none = 0;
    // The cases bracket 2000::/3 (3fff global, 1fff and 4000 other), and show that a preferred
    // lifetime of 0 alone deprecates, a missing one counts as usable, tentative wins over
    // deprecated and a failed check wins over tentative; documentation space is global only with
    // the switch, while Teredo and 6to4 stay non-global even with it.
    const Case cases[] = {
        {"2a01:4f8::10", flag::kPermanent, platform::kForever, false, K::Global, S::Usable, false, true},
        {"3fff:ffff::1", none, std::nullopt, false, K::Global, S::Usable, false, true},
        {"2a01:4f8::abcd", flag::kTemporary, 3600, false, K::Global, S::Usable, true, true},
        {"2a01:4f8::10", flag::kDeprecated, 3600, false, K::Global, S::Deprecated, false, true},
        {"2a01:4f8::10", none, 0, false, K::Global, S::Deprecated, false, true},
        {"2a01:4f8::10", flag::kTentative, 3600, false, K::Global, S::Tentative, false, true},
        // The kernel leaves the tentative flag on a failed address.
        {"2a01:4f8::10", flag::kTentative | flag::kDadFailed, 3600, false, K::Global, S::DadFailed, false, true},
        {"2a01:4f8::10", flag::kDeprecated | flag::kTentative, 0, false, K::Global, S::Tentative, false, true},
        {"2001:db8:1::10", flag::kPermanent, platform::kForever, false, K::Documentation, S::Usable, false, false},
        {"2001:db8:1::10", flag::kPermanent, platform::kForever, true, K::Documentation, S::Usable, false, true},
        {"2001:db9::1", none, platform::kForever, false, K::Global, S::Usable, false, true},
        {"2001:0:4136:e378::1", none, platform::kForever, true, K::Teredo, S::Usable, false, false},
        {"2001:1::1", none, platform::kForever, false, K::Global, S::Usable, false, true},
        {"2002:c000:204::1", none, platform::kForever, true, K::SixToFour, S::Usable, false, false},
        {"fe80::1", flag::kPermanent, platform::kForever, true, K::LinkLocal, S::Usable, false, false},
        {"febf:ffff::1", none, platform::kForever, false, K::LinkLocal, S::Usable, false, false},
        {"fec0::1", none, platform::kForever, false, K::Other, S::Usable, false, false},
        {"fd12:3456::1", flag::kTemporary, platform::kForever, false, K::UniqueLocal, S::Usable, true, false},
        {"fc00::1", none, platform::kForever, false, K::UniqueLocal, S::Usable, false, false},
        {"ff02::1", none, platform::kForever, false, K::Multicast, S::Usable, false, false},
        {"::1", flag::kPermanent, platform::kForever, false, K::Loopback, S::Usable, false, false},
        {"::", none, platform::kForever, false, K::Unspecified, S::Usable, false, false},
        {"::ffff:203.0.113.5", none, platform::kForever, false, K::Ipv4Mapped, S::Usable, false, false},
        {"::203.0.113.5", none, platform::kForever, false, K::Other, S::Usable, false, false},
        {"1fff:ffff::1", none, platform::kForever, false, K::Other, S::Usable, false, false},
        {"4000::1", none, platform::kForever, false, K::Other, S::Usable, false, false},
    };
    // Each case is classified with its own documentation switch; kind, state, temporary and global
    // reach are checked one by one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " flags " + std::to_string(c.flags));
        const Ipv6Class got = ClassifyIpv6(Entry(c.address, c.flags, c.preferred), c.acceptDocumentation);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.temporary, c.temporary);
        EXPECT_EQ(got.global, c.global);
    }
}

// ---- the choice of the server's address ----

std::vector<std::string> Texts(const std::vector<Ipv6AddressEntry>& entries)
{
    // Address texts in list order, so the comparisons also check the order of the temporary list.
    std::vector<std::string> out;
    for (const Ipv6AddressEntry& entry : entries)
        out.push_back(platform::Ipv6Text(entry.address));
    return out;
}

TEST(Ipv6ServerAddressChoice, StableUsableGlobalOrTheReasonForNone)
{
    // A stable SLAAC address carries the manage-temp flag, not the permanent one.
    const std::uint32_t slaac = flag::kManageTempAddr;
    const std::uint32_t learnt = 0;  // a DHCPv6 or router-given address without either flag
    struct Case {
        const char* what;
        std::vector<Ipv6AddressEntry> addresses;
        std::optional<const char*> source;
        bool acceptDocumentation;
        const char* chosen;  // "" for none
        Ipv6NoAddress reason;
        std::vector<std::string> temporary;
    };
    // Among usable stable globals the choice ranks permanent above learnt, then the kernel's
    // source, then list order (the first wins even with a shorter lifetime); a temporary source
    // never wins, and only usable temporaries are listed, the deprecated one with lifetime 0 being
    // left out.
    const Case cases[] = {
        {"nothing at all", {}, std::nullopt, false, "", Ipv6NoAddress::NoAddress, {}},
        {"link-local and unique-local only",
         {Entry("fe80::1"), Entry("fd00::5"), Entry("2002:c000:204::1"), Entry("2001:0:4136::1")},
         std::nullopt,
         false,
         "",
         Ipv6NoAddress::NoGlobal,
         {}},
        {"documentation refused by default", {Entry("2001:db8::10")}, std::nullopt, false, "",
         Ipv6NoAddress::NoGlobal, {}},
        {"documentation accepted by the test switch", {Entry("2001:db8::10")}, std::nullopt, true, "2001:db8::10",
         Ipv6NoAddress::None, {}},
        {"privacy beside a managing address",
         {Entry("fe80::1"), Entry("2a01:4f8::aaaa", flag::kTemporary, 3600), Entry("2a01:4f8::10", slaac, 86400),
          Entry("2a01:4f8::bbbb", flag::kTemporary | flag::kDeprecated, 0)},
         "2a01:4f8::aaaa",
         false,
         "2a01:4f8::10",
         Ipv6NoAddress::None,
         {"2a01:4f8::aaaa"}},
        {"temporary only",
         {Entry("2a01:4f8::aaaa", flag::kTemporary, 3600), Entry("fe80::1")},
         std::nullopt,
         false,
         "",
         Ipv6NoAddress::OnlyTemporary,
         {"2a01:4f8::aaaa"}},
        {"stable deprecated, temporary usable",
         {Entry("2a01:4f8::10", slaac | flag::kDeprecated, 0), Entry("2a01:4f8::aaaa", flag::kTemporary, 3600)},
         std::nullopt,
         false,
         "",
         Ipv6NoAddress::Deprecated,
         {"2a01:4f8::aaaa"}},
        {"deprecated by lifetime alone", {Entry("2a01:4f8::10", learnt, 0)}, std::nullopt, false, "",
         Ipv6NoAddress::Deprecated, {}},
        {"tentative and deprecated",
         {Entry("2a01:4f8::10", flag::kDeprecated, 0), Entry("2a01:4f8::11", flag::kTentative)},
         std::nullopt,
         false,
         "",
         Ipv6NoAddress::Tentative,
         {}},
        {"duplicate",
         {Entry("2a01:4f8::10", flag::kPermanent | flag::kTentative | flag::kDadFailed)},
         std::nullopt,
         false,
         "",
         Ipv6NoAddress::DadFailed,
         {}},
        {"permanent before a learnt one that comes first",
         {Entry("2a01:4f8::20", learnt, 3600), Entry("2a01:4f8::10", flag::kPermanent)},
         "2a01:4f8::20",
         false,
         "2a01:4f8::10",
         Ipv6NoAddress::None,
         {}},
        {"the kernel's source among equals",
         {Entry("2a01:4f8::10"), Entry("2a01:4f8::20"), Entry("2a01:4f8::30")},
         "2a01:4f8::20",
         false,
         "2a01:4f8::20",
         Ipv6NoAddress::None,
         {}},
        {"the first among equals without a source",
         {Entry("2a01:4f8::30", learnt, 3600), Entry("2a01:4f8::10", learnt, 7200)},
         std::nullopt,
         false,
         "2a01:4f8::30",
         Ipv6NoAddress::None,
         {}},
        {"a learnt address when it is the only usable one",
         {Entry("2a01:4f8::10", flag::kPermanent | flag::kDeprecated, 0), Entry("2a01:4f8::20", learnt, 3600)},
         std::nullopt,
         false,
         "2a01:4f8::20",
         Ipv6NoAddress::None,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A source given as text becomes an address; without one the choice gets no kernel hint.
        const std::optional<Ipv6> source = c.source ? std::optional<Ipv6>(Addr(*c.source)) : std::nullopt;
        const Ipv6ServerChoice choice = ChooseServerAddress(c.addresses, source, c.acceptDocumentation);
        // An empty string stands for no choice, so cases without an address compare against "".
        EXPECT_EQ(choice.chosen ? platform::Ipv6Text(choice.chosen->address) : "", c.chosen);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(Texts(choice.temporary), c.temporary);
    }
}

// ---- the step on a faked platform ----

TEST(Ipv6ServerAddressStep, TakesTheRoutedInterfaceNotAnother)
{
    // The scoped fake replaces the platform's address reader while this test runs, so
    // FindIpv6ServerAddress sees the addresses and route set on it.
    testing_support::FakeIpv6Addresses fake;
    platform::ScopedFake<platform::IIpv6Addresses> use(fake);
    // Interface 2 holds a good global that is listed first; the choice must still come only from
    // interface 3, the one the route names.
    fake.addresses = {Entry("2a01:4f8:1::10", flag::kPermanent, platform::kForever, 2),
                      Entry("fe80::1", flag::kPermanent, platform::kForever, 3),
                      Entry("2a01:4f8:2::10", flag::kPermanent, platform::kForever, 3),
                      Entry("2a01:4f8:2::aaaa", flag::kTemporary, 3600, 3)};
    platform::Ipv6Route route;
    route.interfaceIndex = 3;
    route.interfaceName = "wlan0";
    fake.route = route;

    const Ipv6 destination = Addr("2a01:4f8:ffff::80");
    const Ipv6ServerAddress found = FindIpv6ServerAddress(destination, false);
    ASSERT_TRUE(found.read) << found.error;
    // The fake records each destination it was asked to route, which shows that exactly one lookup
    // was made, for this destination.
    ASSERT_EQ(fake.routedTo.size(), 1u);
    EXPECT_EQ(fake.routedTo[0], destination);
    EXPECT_EQ(found.route.interfaceName, "wlan0");
    ASSERT_TRUE(found.choice.chosen);
    EXPECT_EQ(platform::Ipv6Text(found.choice.chosen->address), "2a01:4f8:2::10");
    EXPECT_EQ(Texts(found.choice.temporary), std::vector<std::string>{"2a01:4f8:2::aaaa"});

    // The routed interface without an address of its own.
    route.interfaceIndex = 9;
    // Interface 9 has no entries at all: the read succeeds and the reason is NoAddress rather than
    // an error.
    fake.route = route;
    const Ipv6ServerAddress bare = FindIpv6ServerAddress(destination, false);
    ASSERT_TRUE(bare.read);
    EXPECT_EQ(bare.choice.reason, Ipv6NoAddress::NoAddress);
}

TEST(Ipv6ServerAddressStep, ReadFailuresAreNotAnEmptyList)
{
    testing_support::FakeIpv6Addresses fake;
    platform::ScopedFake<platform::IIpv6Addresses> use(fake);
    fake.addresses = {Entry("2a01:4f8:1::10")};

    // With no route set on the fake the route lookup fails; read is false with an "unreachable"
    // text, not a success with an empty list.
    const Ipv6ServerAddress noRoute = FindIpv6ServerAddress(Addr("2a01:4f8:ffff::80"), false);
    EXPECT_FALSE(noRoute.read);
    EXPECT_NE(noRoute.error.find("unreachable"), std::string::npos) << noRoute.error;
    EXPECT_FALSE(noRoute.choice.chosen);

    platform::Ipv6Route route;
    route.interfaceIndex = 2;
    fake.route = route;
    // A failing address read passes its text through unchanged and leaves no chosen address, even
    // though the route succeeded.
    fake.addressError = "a message's length (8) does not fit the datagram";
    const Ipv6ServerAddress broken = FindIpv6ServerAddress(Addr("2a01:4f8:ffff::80"), false);
    EXPECT_FALSE(broken.read);
    EXPECT_EQ(broken.error, fake.addressError);
    EXPECT_FALSE(broken.choice.chosen);
}

}  // namespace
