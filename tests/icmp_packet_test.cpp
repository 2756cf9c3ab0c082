// SPDX-License-Identifier: MIT
#include "platform/IcmpPacket.h"
#include "platform/IcmpService.h"
#include "support/IcmpFakes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace platform::icmp;
using testing_support::Ip;
using Packet = std::vector<std::uint8_t>;

namespace {

// The id and sequence that a matched answer must carry, except where a datagram socket's kernel
// picks the id.
constexpr std::uint16_t kId = 0x4242;
constexpr std::uint16_t kSequence = 7;
const std::uint32_t kDestination = Ip("198.51.100.80");
const std::uint32_t kRouter = Ip("203.0.113.1");
// This computer's address: the source of each request and the destination of each answer built
// below.
const std::uint32_t kComputer = Ip("192.168.1.10");

// Writes v big-endian at `at` and `at`+1; for example 40000 (0x9C40) becomes 0x9C then 0x40.
void Put16(Packet& p, size_t at, std::uint16_t v)
{
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// Sets only version and header length, total length, TTL, protocol and the two addresses; the IP
// header checksum stays zero. Byte 0 packs version 4 with the header length in 4-byte words: 20
// bytes gives 0x45, 24 bytes (4 option bytes) gives 0x46. Addresses are copied as stored, with no
// byte swap.
Packet Ipv4(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol, const Packet& payload,
            std::uint8_t ttl = 60, std::size_t options = 0)
{
    Packet p(20 + options, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | ((20 + options) / 4));
    Put16(p, 2, static_cast<std::uint16_t>(p.size() + payload.size()));
    p[8] = ttl;
    p[9] = protocol;
    std::memcpy(&p[12], &source, 4);
    std::memcpy(&p[16], &destination, 4);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The checksum is computed last, over the header with its checksum field still zero plus the body,
// so it covers both.
Packet Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t sequence, const Packet& body)
{
    Packet p(8, 0);
    p[0] = type;
    p[1] = code;
    Put16(p, 4, id);
    Put16(p, 6, sequence);
    p.insert(p.end(), body.begin(), body.end());
    Put16(p, 2, InternetChecksum(p));
    return p;
}

// Our request as it left this computer.
Packet Request(std::uint16_t id = kId, std::uint16_t sequence = kSequence, std::uint32_t destination = kDestination)
{
    // TTL 1 and a 4096-byte payload of 0x20, like a probe that expires at the first router.
    return Ipv4(kComputer, destination, kProtocolIcmp, BuildEchoRequest(id, sequence, Packet(4096, 0x20)), 1);
}

// An ICMP error from `from` quoting the start of `quoted`, as routers do.
Packet Error(std::uint32_t from, std::uint8_t type, std::uint8_t code, const Packet& quoted, std::size_t quote = 28)
{
    // The default quote of 28 bytes is the 20-byte IPv4 header plus the 8-byte ICMP header, just
    // enough to reach the quoted id and sequence; 27 (ErrorQuotingTooLittle) cuts the sequence
    // short. The error itself has id and sequence 0 and arrives with TTL 63.
    const Packet body(quoted.begin(), quoted.begin() + static_cast<long>(std::min(quote, quoted.size())));
    return Ipv4(from, kComputer, kProtocolIcmp, Icmp(type, code, 0, 0, body), 63);
}

Packet Reply(std::uint32_t from = kDestination, std::uint16_t id = kId, std::uint16_t sequence = kSequence,
             const Packet& data = Packet(4096, 0x20))
{
    // TTL 57 sets the reply apart from the other built packets; EchoReplyCarriesItsDataAndTtl
    // reads it back.
    return Ipv4(from, kComputer, kProtocolIcmp, Icmp(kEchoReply, 0, id, sequence, data), 57);
}

// The last value, 33441, is the destination port that RequestUdp and the UDP error-queue cases
// use.
const ProbeKey kKey{kDestination, kId, kSequence, 33441};

struct RawCase {
    const char* name;
    Packet packet;
    std::optional<std::uint32_t> address;  // nullopt: not the answer
    // Only compared when address is set.
    std::uint32_t status = 0;
};

// Lets gtest show a failing case by its name instead of dumping the packet bytes.
void PrintTo(const RawCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawPacketTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawPacketTest, Matches)
{
    const RawCase& c = GetParam();
    const std::optional<ProbeAnswer> answer = MatchRawPacket(c.packet, kKey);
    // An answer is expected exactly when the case gives an address.
    ASSERT_EQ(answer.has_value(), c.address.has_value());
    if (answer) {
        EXPECT_EQ(answer->address, *c.address);
        EXPECT_EQ(answer->status, c.status);
    }
}

// Flipping the lowest bit of the last byte leaves the ICMP checksum stale, because that byte lies
// in the ICMP body or the quoted packet.
Packet WithBadChecksum(Packet p)
{
    p.back() ^= 0x01;
    return p;
}

Packet RequestUdp()
{
    // A UDP header with source port 40000, destination port 33441 and length 40 (8 header bytes
    // plus 32 of data). An error quoting it has a matching destination, yet must not match,
    // because the quote is not an echo request.
    Packet udp(8 + 32, 0x20);
    Put16(udp, 0, 40000);
    Put16(udp, 2, 33441);
    Put16(udp, 4, 40);
    return Ipv4(kComputer, kDestination, kProtocolUdp, udp, 1);
}

// Type 5 (redirect) is not an answer; destination-unreachable code 13 is reported as host
// unreachable; time-exceeded code 1 maps to reassembly rather than transit. A 548-byte quote still
// matches, so longer quotes are accepted.
INSTANTIATE_TEST_SUITE_P(
    Packets, RawPacketTest,
    ::testing::Values(
        RawCase{"EchoReplyFromTheDestination", Reply(), kDestination, platform::IP_SUCCESS},
        RawCase{"EchoReplyWithAnotherId", Reply(kDestination, kId + 1), std::nullopt},
        RawCase{"EchoReplyToAnEarlierRequest", Reply(kDestination, kId, kSequence - 1), std::nullopt},
        RawCase{"EchoReplyFromAnotherHost", Reply(kRouter), std::nullopt},
        RawCase{"EchoReplyWithABadChecksum", WithBadChecksum(Reply()), std::nullopt},
        RawCase{"SomebodysEchoRequest", Ipv4(kRouter, kComputer, kProtocolIcmp, BuildEchoRequest(kId, kSequence, {})),
                std::nullopt},
        RawCase{"TimeExceededInTransit", Error(kRouter, kTimeExceeded, 0, Request()), kRouter,
                platform::IP_TTL_EXPIRED_TRANSIT},
        RawCase{"TimeExceededInReassembly", Error(kDestination, kTimeExceeded, 1, Request()), kDestination,
                platform::IP_TTL_EXPIRED_REASSEM},
        RawCase{"TimeExceededWithALongQuote", Error(kRouter, kTimeExceeded, 0, Request(), 548), kRouter,
                platform::IP_TTL_EXPIRED_TRANSIT},
        RawCase{"NetUnreachable", Error(kRouter, kDestUnreachable, 0, Request()), kRouter,
                platform::IP_DEST_NET_UNREACHABLE},
        RawCase{"HostUnreachable", Error(kRouter, kDestUnreachable, 1, Request()), kRouter,
                platform::IP_DEST_HOST_UNREACHABLE},
        RawCase{"ProtocolUnreachable", Error(kDestination, kDestUnreachable, 2, Request()), kDestination,
                platform::IP_DEST_PROT_UNREACHABLE},
        RawCase{"FragmentationNeeded", Error(kRouter, kDestUnreachable, 4, Request()), kRouter,
                platform::IP_PACKET_TOO_BIG},
        RawCase{"AdministrativelyProhibited", Error(kRouter, kDestUnreachable, 13, Request()), kRouter,
                platform::IP_DEST_HOST_UNREACHABLE},
        RawCase{"SourceQuench", Error(kRouter, kSourceQuench, 0, Request()), kRouter, platform::IP_SOURCE_QUENCH},
        RawCase{"ParameterProblem", Error(kRouter, kParameterProblem, 0, Request()), kRouter,
                platform::IP_PARAM_PROBLEM},
        RawCase{"RedirectIsNoAnswer", Error(kRouter, 5, 1, Request()), std::nullopt},
        RawCase{"ErrorAboutAnotherId", Error(kRouter, kTimeExceeded, 0, Request(kId + 1)), std::nullopt},
        RawCase{"ErrorAboutAnEarlierRequest", Error(kRouter, kTimeExceeded, 0, Request(kId, kSequence - 1)),
                std::nullopt},
        RawCase{"ErrorAboutAnotherDestination",
                Error(kRouter, kTimeExceeded, 0, Request(kId, kSequence, Ip("192.0.2.1"))), std::nullopt},
        RawCase{"ErrorAboutAUdpPacket", Error(kRouter, kTimeExceeded, 0, RequestUdp()), std::nullopt},
        RawCase{"ErrorQuotingTooLittle", Error(kRouter, kTimeExceeded, 0, Request(), 27), std::nullopt},
        RawCase{"ErrorWithABadChecksum", WithBadChecksum(Error(kRouter, kTimeExceeded, 0, Request())),
                std::nullopt},
        RawCase{"NotIcmp", Ipv4(kDestination, kComputer, kProtocolUdp, Icmp(kEchoReply, 0, kId, kSequence, {})),
                std::nullopt},
        RawCase{"Empty", Packet{}, std::nullopt}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(RawPacketTest, EchoReplyCarriesItsDataAndTtl)
{
    const Packet data = {1, 2, 3, 4, 5};  // an odd length checks the checksum's last byte
    const Packet reply = Reply(kDestination, kId, kSequence, data);
    // An odd data length leaves the checksum a final single byte to add.
    const std::optional<ProbeAnswer> answer = MatchRawPacket(reply, kKey);
    ASSERT_TRUE(answer);
    // The answer's data is the echoed payload only, without the IP or ICMP headers.
    EXPECT_EQ(Packet(answer->data.begin(), answer->data.end()), data);
    // The TTL is read from the reply's IP header.
    EXPECT_EQ(answer->ttl, 57);
}

TEST(RawPacketTest, EveryCutShortPacketIsReadSafelyAndIsNoAnswer)
{
    // Every prefix shorter than the whole packet, from empty to one byte short, is rejected, for
    // both a reply and an error.
    for (const Packet& whole : {Reply(), Error(kRouter, kTimeExceeded, 0, Request())}) {
        for (size_t size = 0; size < whole.size(); ++size) {
            const Packet cut(whole.begin(), whole.begin() + static_cast<long>(size));
            EXPECT_FALSE(MatchRawPacket(cut, kKey)) << size;
        }
    }
}

TEST(Ipv4Test, HeaderRules)
{
    const Packet payload = {9, 9, 9};
    // Four option bytes move the payload to offset 24, so a correct parse shows the header length
    // is read rather than assumed to be 20.
    const Packet withOptions = Ipv4(kRouter, kComputer, kProtocolIcmp, payload, 60, 4);
    const auto parsed = ParseIpv4(withOptions);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->source, kRouter);
    EXPECT_EQ(parsed->destination, kComputer);
    EXPECT_EQ(Packet(parsed->payload.begin(), parsed->payload.end()), payload);

    Packet version6 = withOptions;
    // 0x65 is version 6 with a 5-word header.
    version6[0] = 0x65;
    EXPECT_FALSE(ParseIpv4(version6));
    Packet shortHeader = withOptions;
    // A header length of 4 words is 16 bytes, below the 20-byte minimum.
    shortHeader[0] = 0x44;
    EXPECT_FALSE(ParseIpv4(shortHeader));
    // Only 20 bytes are present, but 0x4F claims a 60-byte header.
    Packet headerBeyondBytes = Packet(withOptions.begin(), withOptions.begin() + 20);
    headerBeyondBytes[0] = 0x4F;
    EXPECT_FALSE(ParseIpv4(headerBeyondBytes));
    Packet totalBelowHeader = withOptions;
    // A total length of 10 is smaller than the header itself.
    Put16(totalBelowHeader, 2, 10);
    EXPECT_FALSE(ParseIpv4(totalBelowHeader));
    // Bytes past the total length are not payload.
    Packet padded = withOptions;
    // The extra byte lies past the total length and is dropped from the payload.
    padded.push_back(0xEE);
    EXPECT_EQ(ParseIpv4(padded)->payload.size(), payload.size());
}

TEST(DatagramReplyTest, OnlyTheReplyToThisRequestFromTheDestination)
{
    // On a datagram socket only the sequence and the sender are matched.
    const Packet reply = Icmp(kEchoReply, 0, 1234, kSequence, {7, 7});  // the kernel's id, not ours
    const auto answer = MatchDatagramReply(reply, kDestination, kKey);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, platform::IP_SUCCESS);
    EXPECT_EQ(answer->data.size(), 2u);

    // Rejected in turn: an earlier sequence, a reply from a router rather than the destination, an
    // echo request instead of a reply, and 7 bytes, one short of an ICMP header.
    EXPECT_FALSE(MatchDatagramReply(Icmp(kEchoReply, 0, 1234, kSequence - 1, {}), kDestination, kKey));
    EXPECT_FALSE(MatchDatagramReply(reply, kRouter, kKey));
    EXPECT_FALSE(MatchDatagramReply(Icmp(kEchoRequest, 0, 1234, kSequence, {}), kDestination, kKey));
    EXPECT_FALSE(MatchDatagramReply(Packet(reply.begin(), reply.begin() + 7), kDestination, kKey));
}

// --- error-queue messages ---

struct ControlMessage {
    int level;
    int type;
    Packet data;
};

// Lays control messages out as recvmsg returns them: each starts at a CMSG_SPACE-aligned offset,
// with its header first and its data CMSG_LEN(0) bytes in, and the padding left zero. For a 4-byte
// TTL on a 64-bit Linux build, CMSG_LEN(4) is 20 and CMSG_SPACE(4) is 24.
Packet Control(const std::vector<ControlMessage>& messages)
{
    Packet control;
    for (const ControlMessage& message : messages) {
        const size_t at = control.size();
        control.resize(at + CMSG_SPACE(message.data.size()), 0);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(message.data.size());
        header.cmsg_level = message.level;
        header.cmsg_type = message.type;
        std::memcpy(&control[at], &header, sizeof header);
        std::memcpy(&control[at + CMSG_LEN(0)], message.data.data(), message.data.size());
    }
    return control;
}

ControlMessage ExtendedError(std::uint8_t origin, std::uint8_t type, std::uint8_t code,
                             std::optional<std::uint32_t> offender)
{
    // An IP_RECVERR record is a sock_extended_err followed by the sockaddr_in of the host that
    // sent the error. The errno is always EHOSTUNREACH here. With no offender the address stays
    // all zero with family 0, which the cases below treat as no offender.
    sock_extended_err error{};
    error.ee_errno = EHOSTUNREACH;
    error.ee_origin = origin;
    error.ee_type = type;
    error.ee_code = code;
    sockaddr_in from{};
    if (offender) {
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = *offender;
    }
    Packet data(sizeof error + sizeof from);
    std::memcpy(data.data(), &error, sizeof error);
    std::memcpy(data.data() + sizeof error, &from, sizeof from);
    return {SOL_IP, IP_RECVERR, data};
}

ControlMessage Ttl(int ttl)
{
    Packet data(sizeof ttl);
    std::memcpy(data.data(), &ttl, sizeof ttl);
    return {SOL_IP, IP_TTL, data};
}

// The probe's destination and port in sockaddr_in form, passed as the original argument.
Packet Name(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address;
    name.sin_port = htons(port);
    Packet bytes(sizeof name);
    std::memcpy(bytes.data(), &name, sizeof name);
    return bytes;
}

struct ErrorQueueCase {
    const char* name;
    ProbeKind kind;
    Packet control;
    Packet original;
    Packet payload;
    std::optional<std::uint32_t> address;  // nullopt: not the answer
    std::uint32_t status = 0;
};

void PrintTo(const ErrorQueueCase& c, std::ostream* os)
{
    *os << c.name;
}

class ErrorQueueTest : public ::testing::TestWithParam<ErrorQueueCase> {};

TEST_P(ErrorQueueTest, Matches)
{
    const ErrorQueueCase& c = GetParam();
    const std::optional<ProbeAnswer> answer = MatchErrorQueue(c.kind, c.control, c.original, c.payload, kKey);
    ASSERT_EQ(answer.has_value(), c.address.has_value());
    if (answer) {
        EXPECT_EQ(answer->address, *c.address);
        EXPECT_EQ(answer->status, c.status);
        // Answers read from the error queue never carry data.
        EXPECT_TRUE(answer->data.empty());
    }
}

// Id 999 rather than kId: on a datagram socket the kernel picks the id, so only the sequence and
// the destination tie the quote to kKey.
const Packet kQuotedRequest = BuildEchoRequest(999, kSequence, Packet(64, 0x20));
const Packet kUdpData(64, 0x20);
// Time exceeded (type 11, code 0) from the router, with a TTL record of 63; the cases below reuse
// it.
const Packet kTimeExceeded = Control({ExtendedError(SO_EE_ORIGIN_ICMP, 11, 0, kRouter), Ttl(63)});

// A port-unreachable from the destination itself is success, since the UDP probe arrived, while
// the same error from a router is reported as port unreachable. A port of 33440, a different
// destination, a local origin, a missing offender, type 0, no error record, no control data and a
// 4-byte name are all no answer.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorQueueTest,
    ::testing::Values(
        ErrorQueueCase{"PingTimeExceeded", ProbeKind::DatagramIcmp, kTimeExceeded, Name(kDestination, 0),
                       kQuotedRequest, kRouter, platform::IP_TTL_EXPIRED_TRANSIT},
        ErrorQueueCase{"PingErrorAboutAnEarlierRequest", ProbeKind::DatagramIcmp, kTimeExceeded,
                       Name(kDestination, 0), BuildEchoRequest(999, kSequence - 1, {}), std::nullopt},
        ErrorQueueCase{"PingErrorQuotingNoRequest", ProbeKind::DatagramIcmp, kTimeExceeded, Name(kDestination, 0),
                       Packet(4, 0), std::nullopt},
        ErrorQueueCase{"UdpTimeExceeded", ProbeKind::Udp, kTimeExceeded, Name(kDestination, 33441), kUdpData,
                       kRouter, platform::IP_TTL_EXPIRED_TRANSIT},
        ErrorQueueCase{"UdpPortUnreachableFromTheDestination", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_ICMP, 3, 3, kDestination)}), Name(kDestination, 33441),
                       kUdpData, kDestination, platform::IP_SUCCESS},
        ErrorQueueCase{"UdpPortUnreachableFromARouter", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_ICMP, 3, 3, kRouter)}), Name(kDestination, 33441),
                       kUdpData, kRouter, platform::IP_DEST_PORT_UNREACHABLE},
        ErrorQueueCase{"UdpHostUnreachableFromTheDestination", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_ICMP, 3, 1, kDestination)}), Name(kDestination, 33441),
                       kUdpData, kDestination, platform::IP_DEST_HOST_UNREACHABLE},
        ErrorQueueCase{"UdpErrorAboutAnotherPort", ProbeKind::Udp, kTimeExceeded, Name(kDestination, 33440),
                       kUdpData, std::nullopt},
        ErrorQueueCase{"ErrorAboutAnotherDestination", ProbeKind::Udp, kTimeExceeded, Name(kRouter, 33441),
                       kUdpData, std::nullopt},
        ErrorQueueCase{"LocalError", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_LOCAL, 0, 0, std::nullopt)}), Name(kDestination, 33441),
                       kUdpData, std::nullopt},
        ErrorQueueCase{"IcmpErrorWithoutOffender", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_ICMP, 11, 0, std::nullopt)}), Name(kDestination, 33441),
                       kUdpData, std::nullopt},
        ErrorQueueCase{"EchoReplyTypeIsNoError", ProbeKind::Udp,
                       Control({ExtendedError(SO_EE_ORIGIN_ICMP, 0, 0, kDestination)}), Name(kDestination, 33441),
                       kUdpData, std::nullopt},
        ErrorQueueCase{"NoErrorRecord", ProbeKind::Udp, Control({Ttl(63)}), Name(kDestination, 33441), kUdpData,
                       std::nullopt},
        ErrorQueueCase{"NoControlData", ProbeKind::Udp, Packet{}, Name(kDestination, 33441), kUdpData,
                       std::nullopt},
        ErrorQueueCase{"NameTooShort", ProbeKind::Udp, kTimeExceeded, Packet(4, 0), kUdpData, std::nullopt}),
    [](const ::testing::TestParamInfo<ErrorQueueCase>& info) { return std::string(info.param.name); });

TEST(ErrorQueueControlTest, ReadsTheRecordOffenderAndTtlInAnyOrder)
{
    // The TTL record comes first here, so the order of records does not matter.
    const auto report = ParseErrorQueueControl(
        Control({Ttl(250), ExtendedError(SO_EE_ORIGIN_ICMP, 11, 0, kRouter)}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(report->type, 11);
    // errorNumber is the record's errno, EHOSTUNREACH as ExtendedError sets it.
    EXPECT_EQ(report->errorNumber, static_cast<std::uint32_t>(EHOSTUNREACH));
    EXPECT_EQ(report->offender, kRouter);
    EXPECT_EQ(report->ttl, 250);
}

TEST(ErrorQueueControlTest, LengthsThatLieAreReadSafely)
{
    Packet control = kTimeExceeded;
    cmsghdr header;
    std::memcpy(&header, control.data(), sizeof header);

    // Lengths of zero, one byte short of a cmsghdr, one past the buffer, and 2^40 must each make
    // the parse fail, not read beyond the bytes.
    for (size_t bad : {size_t{0}, sizeof(cmsghdr) - 1, control.size() + 1, size_t{1} << 40}) {
        Packet lying = control;
        cmsghdr changed = header;
        changed.cmsg_len = bad;
        std::memcpy(lying.data(), &changed, sizeof changed);
        EXPECT_FALSE(ParseErrorQueueControl(lying)) << bad;
    }
    // A record too short for the extended error.
    EXPECT_FALSE(ParseErrorQueueControl(Control({{SOL_IP, IP_RECVERR, Packet(8, 0)}})));
    // Each prefix is parsed and the result ignored; the test only requires that parsing returns.
    for (size_t size = 0; size < control.size(); ++size)
        ParseErrorQueueControl(Packet(control.begin(), control.begin() + static_cast<long>(size)));
}

TEST(EchoRequestTest, ChecksumMakesTheMessageSumToZero)
{
    const Packet request = BuildEchoRequest(0xABCD, 0x0102, Packet{1, 2, 3});
    // An 8-byte header plus 3 data bytes gives 11, an odd length.
    ASSERT_EQ(request.size(), 11u);
    EXPECT_EQ(request[0], kEchoRequest);
    // The id 0xABCD is big-endian at bytes 4 and 5, and the sequence 0x0102 puts 0x02 at byte 7.
    EXPECT_EQ(request[4], 0xAB);
    EXPECT_EQ(request[7], 0x02);
    // Summing the finished message, including its own checksum field, gives zero.
    EXPECT_EQ(InternetChecksum(request), 0);
}

}  // namespace
