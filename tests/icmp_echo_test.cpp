// SPDX-License-Identifier: MIT
#include "platform/Cancellation.h"
#include "platform/IcmpService.h"
#include "platform/IcmpSession.h"
#include "support/IcmpFakes.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using namespace testing_support;
using platform::CIcmpSession;

namespace platform {
void PrintTo(CIcmpSession::Method method, std::ostream* os)
{
    *os << MethodName(method);
}
}  // namespace platform

namespace {

// The service that the route trace uses, over the first method this process may use.
TEST(LinuxIcmpServiceTest, LoopbackAnswersAsTheDestinationAndBroadcastIsRefused)
{
    const std::unique_ptr<platform::IIcmpEchoSession> session = platform::IcmpService().Open();
    if (!session)
        GTEST_SKIP() << "no ICMP method is allowed here: " << std::strerror(errno);
    const std::vector<std::uint8_t> payload(4096, 0x20);

    const auto answer = session->Echo(Ip("127.0.0.1"), payload, 64, std::chrono::milliseconds(2500));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->address, Ip("127.0.0.1"));
    EXPECT_EQ(answer->status, platform::IP_SUCCESS);
    // The limited broadcast address, which an unresolved host name turns into.
    EXPECT_FALSE(session->Echo(0xFFFFFFFFu, payload, 64, std::chrono::milliseconds(2500)));
}

// A cancelled run does not wait out the answer, however long its time-out.
TEST(LinuxIcmpServiceTest, ACancelledRunStopsWaiting)
{
    const std::unique_ptr<platform::IIcmpEchoSession> session = platform::IcmpService().Open();
    if (!session)
        GTEST_SKIP() << "no ICMP method is allowed here: " << std::strerror(errno);
    std::atomic<bool> cancel{true};
    const platform::CCancelScope scope(cancel);
    EXPECT_FALSE(session->Echo(Ip("127.0.0.1"), std::vector<std::uint8_t>(64, 1), 64, std::chrono::hours(1)));
}

// Each method on its own, where this process may use it.
class IcmpMethodTest : public ::testing::TestWithParam<CIcmpSession::Method> {
protected:
    void SetUp() override
    {
        session = CIcmpSession::Open(GetParam());
        if (!session)
            GTEST_SKIP() << platform::MethodName(GetParam()) << " sockets refused here: " << std::strerror(errno);
    }
    bool EchoesData() const { return GetParam() != CIcmpSession::Method::UdpProbe; }

    std::unique_ptr<CIcmpSession> session;
};

TEST_P(IcmpMethodTest, LoopbackAnswerWithRoundTrip)
{
    const std::vector<std::uint8_t> payload(4096, 0x20);
    const auto answer = session->Echo(Ip("127.0.0.1"), payload, 1, std::chrono::milliseconds(2500));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->address, Ip("127.0.0.1"));
    EXPECT_EQ(answer->status, platform::IP_SUCCESS);
    EXPECT_GE(answer->roundTrip.count(), 0);
    EXPECT_LE(answer->roundTrip.count(), 2500);
    if (EchoesData())
        EXPECT_EQ(answer->data, payload);
    else
        EXPECT_TRUE(answer->data.empty());
}

TEST_P(IcmpMethodTest, ALateAnswerToAnEarlierRequestIsNotTaken)
{
    const std::vector<std::uint8_t> first(100, 'A');
    const std::vector<std::uint8_t> second(100, 'B');
    // No time to wait: the first answer arrives after the request has given up.
    EXPECT_FALSE(session->Echo(Ip("127.0.0.1"), first, 64, std::chrono::milliseconds(0)));

    const auto answer = session->Echo(Ip("127.0.0.1"), second, 64, std::chrono::milliseconds(2500));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, platform::IP_SUCCESS);
    if (EchoesData())
        EXPECT_EQ(answer->data, second);
}

TEST_P(IcmpMethodTest, AnotherSessionsAnswersAreIgnored)
{
    const auto other = CIcmpSession::Open(GetParam());
    ASSERT_TRUE(other);
    const std::vector<std::uint8_t> mine(64, 'M');
    const std::vector<std::uint8_t> theirs(64, 'T');

    // The other session's answer reaches this socket too where sockets see every
    // ICMP packet (raw), and must be passed over.
    ASSERT_TRUE(other->Echo(Ip("127.0.0.1"), theirs, 64, std::chrono::milliseconds(2500)));
    const auto answer = session->Echo(Ip("127.0.0.1"), mine, 64, std::chrono::milliseconds(2500));
    ASSERT_TRUE(answer);
    if (EchoesData())
        EXPECT_EQ(answer->data, mine);
}

INSTANTIATE_TEST_SUITE_P(Methods, IcmpMethodTest,
                         ::testing::Values(CIcmpSession::Method::DatagramIcmp, CIcmpSession::Method::RawIcmp,
                                           CIcmpSession::Method::UdpProbe),
                         [](const ::testing::TestParamInfo<CIcmpSession::Method>& info) {
                             return std::string(platform::MethodName(info.param));
                         });

}  // namespace
