// SPDX-License-Identifier: MIT
#include "router/NatDiagnosis.h"
#include "platform/Codepage.h"

#include <QString>
#include <gtest/gtest.h>
#include <ostream>

using platform::RouterProtocol;
using platform::RouterReply;

namespace {

using Findings = std::vector<NatFinding>;
// Short names for the five findings keep each case on one line; the Maybe forms are the ones drawn
// only from the trace, while kCarrier and kDouble come from the router's own external address and
// kNoNat from the public and local addresses matching.
constexpr NatFinding kCarrier = NatFinding::CarrierNat;
constexpr NatFinding kMaybeCarrier = NatFinding::PossibleCarrierNat;
constexpr NatFinding kDouble = NatFinding::DoubleNat;
constexpr NatFinding kMaybeDouble = NatFinding::PossibleDoubleNat;
constexpr NatFinding kNoNat = NatFinding::NoNat;

// An answered UPnP reply carrying the given external address; Router("") is a router that answers
// but withholds the address, which the table treats as no router word at all.
RouterAnswer Router(std::string address)
{
    return {true, RouterProtocol::Upnp, std::move(address)};
}
// Value-initialised, so answered is false: neither UPnP nor NAT-PMP replied, and the diagnosis
// rests on the addresses and the trace alone.
const RouterAnswer kSilentRouter{};

struct DiagnosisCase {
    const char* name;
    RouterAnswer router;
    const char* publicAddress;
    const char* localAddress;
    // Trace hops from the computer outward; an empty string is a hop that did not answer, and an
    // empty vector a trace that failed.
    std::vector<std::string> hops;
    // Findings in the exact order DiagnoseNat must return them, so when both possible findings
    // hold, carrier comes before double, and a certain carrier NAT leaves out a possible double
    // NAT. Empty means nothing is reported, which is not the same as kNoNat.
    Findings expected;
};

// Lets gtest name a failing case by its description instead of dumping the struct's bytes.
void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.name; }

// Parameter names are built from the case index, since gtest accepts only letters, digits and
// underscores there and the descriptions have spaces; PrintTo still shows the description.
class NatDiagnosisTest : public ::testing::TestWithParam<DiagnosisCase> {};

// Each case passes the router's answer, the public address from the lookup, the computer's own
// address and the trace as plain strings; text that is no address must simply give no finding.
TEST_P(NatDiagnosisTest, NamesOnlyWhatTheEvidenceSupports)
{
    const DiagnosisCase& c = GetParam();
    EXPECT_EQ(DiagnoseNat(c.router, c.publicAddress, c.localAddress, c.hops), c.expected);
}

// The home router, then a public hop: nothing in the trace hints at a second NAT.
const std::vector<std::string> kPlainHops{"192.168.1.1", "203.0.113.1"};

INSTANTIATE_TEST_SUITE_P(
    Cases, NatDiagnosisTest,
    ::testing::Values(
        // A router that is the edge of the network, and the trace agrees.
        DiagnosisCase{"plain", Router("203.0.113.5"), "203.0.113.5", "192.168.1.10", kPlainHops, {}},
        DiagnosisCase{"plain without router answer", kSilentRouter, "203.0.113.5", "192.168.1.10", kPlainHops, {}},
        DiagnosisCase{"plain, trace failed", kSilentRouter, "203.0.113.5", "192.168.1.10", {}, {}},
        // Carrier-grade NAT: the router's word is certain, the trace's only possible.
        DiagnosisCase{"router in 100.64/10", Router("100.64.0.2"), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "100.64.0.1", "203.0.113.1"}, {kCarrier}},
        DiagnosisCase{"router at the top of 100.64/10", Router("100.127.255.254"), "203.0.113.5", "192.168.1.10",
                      {}, {kCarrier}},
        DiagnosisCase{"just outside 100.64/10", Router("100.128.0.1"), "100.128.0.1", "192.168.1.10", {}, {}},
        DiagnosisCase{"just below 100.64/10", Router("100.63.255.255"), "100.63.255.255", "192.168.1.10", {}, {}},
        DiagnosisCase{"trace only", kSilentRouter, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "100.64.0.1", "203.0.113.1"}, {kMaybeCarrier}},
        DiagnosisCase{"trace only, hop unanswered before", kSilentRouter, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "", "100.70.3.4", "203.0.113.1"}, {kMaybeCarrier}},
        DiagnosisCase{"router withholds its address", Router(""), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "100.64.0.1", "203.0.113.1"}, {kMaybeCarrier}},
        // A router that learnt the public address by STUN calls it its own.
        DiagnosisCase{"router names the public address", Router("203.0.113.5"), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "100.64.0.1", "203.0.113.1"}, {kMaybeCarrier}},
        // Double NAT: a private external address on the router, or a private next hop.
        DiagnosisCase{"router in 10/8", Router("10.0.0.2"), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "10.0.0.1", "203.0.113.1"}, {kDouble}},
        DiagnosisCase{"router in 172.16/12", Router("172.31.255.1"), "203.0.113.5", "192.168.1.10", {}, {kDouble}},
        DiagnosisCase{"router in 192.168/16", Router("192.168.0.2"), "203.0.113.5", "192.168.1.10", {}, {kDouble}},
        DiagnosisCase{"172.32 is public", Router("172.32.0.1"), "203.0.113.5", "192.168.1.10", {}, {}},
        DiagnosisCase{"public lookup failed", Router("10.0.0.2"), "0.0.0.0", "192.168.1.10", {}, {kDouble}},
        DiagnosisCase{"echo page inside the network", Router("10.0.0.2"), "10.0.0.2", "192.168.1.10", {}, {}},
        DiagnosisCase{"next hop private", Router(""), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "10.0.0.1", "203.0.113.1"}, {kMaybeDouble}},
        DiagnosisCase{"next hop private, router names the public address", Router("203.0.113.5"), "203.0.113.5",
                      "192.168.1.10", {"192.168.1.1", "10.0.0.1", "203.0.113.1"}, {kMaybeDouble}},
        DiagnosisCase{"private hop further out is the provider's", kSilentRouter, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "203.0.113.1", "10.20.0.1"}, {}},
        DiagnosisCase{"next hop unanswered", kSilentRouter, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "", "203.0.113.1"}, {}},
        DiagnosisCase{"certain carrier NAT says it all", Router("100.64.0.2"), "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "10.0.0.1", "203.0.113.1"}, {kCarrier}},
        DiagnosisCase{"both possible", kSilentRouter, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "10.0.0.1", "100.64.0.1", "203.0.113.1"}, {kMaybeCarrier, kMaybeDouble}},
        // No NAT at all: the computer holds the public address.
        DiagnosisCase{"no NAT", kSilentRouter, "203.0.113.5", "203.0.113.5", {"203.0.113.1"}, {kNoNat}},
        DiagnosisCase{"no NAT outweighs the trace", kSilentRouter, "203.0.113.5", "203.0.113.5",
                      {"100.64.0.1", "10.0.0.1"}, {kNoNat}},
        DiagnosisCase{"both lookups failed", kSilentRouter, "0.0.0.0", "0.0.0.0", {}, {}},
        DiagnosisCase{"not addresses", Router("garbage"), "", "", {"x", "1.2.3"}, {}}),
    [](const ::testing::TestParamInfo<DiagnosisCase>& info) { return "Case" + std::to_string(info.index); });

TEST(RouterRepliesTest, UpnpAddressFirstThenNatPmpThenWhoeverAnswered)
{
    // A default reply is one the router never gave; two of them make the combined answer
    // unanswered.
    const RouterReply none;
    const RouterReply upnpAddress = [] {
        RouterReply r;
        r.status = RouterReply::Status::Answered;
        r.externalAddress = "203.0.113.5";
        return r;
    }();
    RouterReply natpmpAddress = upnpAddress;
    natpmpAddress.externalAddress = "203.0.113.6";
    RouterReply withheld = upnpAddress;
    withheld.externalAddress = "0.0.0.0";
    RouterReply refused;
    refused.status = RouterReply::Status::Refused;
    // Refused with an error code: the router was reached, so it still counts as an answer.
    refused.error = 501;

    struct Case {
        RouterReply upnp, natpmp;
        bool answered;
        RouterProtocol protocol;
        std::string address;
    };
    const Case cases[] = {
        {upnpAddress, natpmpAddress, true, RouterProtocol::Upnp, "203.0.113.5"},
        {none, natpmpAddress, true, RouterProtocol::NatPmp, "203.0.113.6"},
        {withheld, natpmpAddress, true, RouterProtocol::NatPmp, "203.0.113.6"},
        {refused, natpmpAddress, true, RouterProtocol::NatPmp, "203.0.113.6"},
        {withheld, none, true, RouterProtocol::Upnp, ""},
        {refused, none, true, RouterProtocol::Upnp, ""},
        {none, withheld, true, RouterProtocol::NatPmp, ""},
        {none, none, false, RouterProtocol::Upnp, ""},
    };
    // Each expectation carries the case index, the only way to tell the cases apart in a failure.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const RouterAnswer answer = CombineRouterReplies(cases[i].upnp, cases[i].natpmp);
        EXPECT_EQ(answer.answered, cases[i].answered) << i;
        // The protocol means something only when a router answered, so the last case's protocol is
        // not compared.
        if (answer.answered)
            EXPECT_EQ(answer.protocol, cases[i].protocol) << i;
        EXPECT_EQ(answer.externalAddress, cases[i].address) << i;
    }
}

// RouterAnswerText returns CP950 bytes for the log; decoding them back lets the expectation be
// written as UTF-8. The protocol closes each line in parentheses, an empty address gives the
// withheld wording, and a default answer says neither query was answered.
TEST(RouterRepliesTest, AnswerLinesNameTheProtocol)
{
    const auto text = [](const RouterAnswer& answer) { return platform::FromCp950(RouterAnswerText(answer)); };
    EXPECT_EQ(text({true, RouterProtocol::Upnp, "203.0.113.5"}),
              QString::fromUtf8("路由器回報的外部 IP 位址：203.0.113.5 (UPnP)"));
    EXPECT_EQ(text({true, RouterProtocol::NatPmp, "100.64.0.2"}),
              QString::fromUtf8("路由器回報的外部 IP 位址：100.64.0.2 (NAT-PMP)"));
    EXPECT_EQ(text({true, RouterProtocol::NatPmp, ""}), QString::fromUtf8("路由器未回報外部 IP 位址 (NAT-PMP)"));
    EXPECT_EQ(text({}), QString::fromUtf8("路由器未回應 UPnP 或 NAT-PMP 的查詢"));
}

// Each finding must have advice text that encodes wholly into code page 950: a missing character
// shows either as '?' in the bytes or as U+FFFD once decoded.
TEST(RouterRepliesTest, EveryAdviceLineSurvivesCodePage950)
{
    for (NatFinding finding : {kCarrier, kMaybeCarrier, kDouble, kMaybeDouble, kNoNat}) {
        const std::string bytes = NatFindingText(finding);
        ASSERT_FALSE(bytes.empty());
        // Cp950 turns a character that Big5 lacks into '?'.
        EXPECT_EQ(bytes.find('?'), std::string::npos) << platform::FromCp950(bytes).toStdString();
        EXPECT_FALSE(platform::FromCp950(bytes).contains(QChar(0xFFFD)));
    }
    // "Possibly" only where the evidence is the trace.
    EXPECT_FALSE(platform::FromCp950(NatFindingText(kCarrier)).contains(QString::fromUtf8("可能")));
    EXPECT_FALSE(platform::FromCp950(NatFindingText(kDouble)).contains(QString::fromUtf8("可能")));
    EXPECT_TRUE(platform::FromCp950(NatFindingText(kMaybeCarrier)).contains(QString::fromUtf8("可能")));
    EXPECT_TRUE(platform::FromCp950(NatFindingText(kMaybeDouble)).contains(QString::fromUtf8("可能")));
}

}  // namespace
