#include "detect/IcmpEcho.h"
#include "platform/IcmpSession.h"
#include "support/IcmpFakes.h"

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

// A reply record followed by room for the echoed payload, as the trace uses it.
struct ReplyBuffer {
    platform::ICMP_ECHO_REPLY reply;
    unsigned char data[4096];
};

std::uint32_t SendOne(CIcmpEcho& icmp, platform::IcmpHandle handle, std::uint32_t destination,
                      std::vector<std::uint8_t> payload, ReplyBuffer& buffer, std::uint32_t replySize = sizeof(ReplyBuffer))
{
    platform::IP_OPTION_INFORMATION options{};
    options.Ttl = 64;
    return icmp.IcmpSendEcho(handle, destination, payload.data(), static_cast<std::uint16_t>(payload.size()),
                             &options, &buffer, replySize, 2500);
}

// --- the object over a fake library ---

TEST(IcmpEchoTest, WithoutTheLibraryEveryOperationGivesZero)
{
    FakeIcmpLibrary library;
    library.loadable = false;
    library.answers = {FakeIcmpLibrary::Destination("127.0.0.1")};
    platform::ScopedFake<platform::IIcmpLibrary> use(library);
    {
        CIcmpEcho icmp;
        EXPECT_FALSE(icmp.IsValid());
        ReplyBuffer buffer{};
        EXPECT_EQ(icmp.IcmpCreateFile(), 0u);
        EXPECT_EQ(SendOne(icmp, library.handle, Ip("127.0.0.1"), {1, 2, 3}, buffer), 0u);
        EXPECT_EQ(icmp.IcmpCloseHandle(library.handle), 0);
    }
    EXPECT_EQ(library.loadedName, "ICMP.DLL");
    EXPECT_TRUE(library.requests.empty());
    EXPECT_TRUE(library.closed.empty());
    EXPECT_EQ(library.releases, 0);
}

TEST(IcmpEchoTest, AnyMissingEntryPointMakesItInvalidAndTheLibraryIsStillReleased)
{
    for (const char* name : {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"}) {
        SCOPED_TRACE(name);
        FakeIcmpLibrary library;
        library.missing = {name};
        library.answers = {FakeIcmpLibrary::Destination("127.0.0.1")};
        platform::ScopedFake<platform::IIcmpLibrary> use(library);
        {
            CIcmpEcho icmp;
            EXPECT_FALSE(icmp.IsValid());
            ReplyBuffer buffer{};
            EXPECT_EQ(icmp.IcmpCreateFile(), 0u);
            EXPECT_EQ(SendOne(icmp, library.handle, Ip("127.0.0.1"), {1}, buffer), 0u);
            EXPECT_EQ(icmp.IcmpCloseHandle(library.handle), 0);
            EXPECT_EQ(library.releases, 0);
        }
        EXPECT_TRUE(library.requests.empty());
        EXPECT_TRUE(library.closed.empty());
        EXPECT_EQ(library.releases, 1);
    }
}

TEST(IcmpEchoTest, ForwardsEveryCallUnchanged)
{
    FakeIcmpLibrary library;
    library.handle = platform::kInvalidIcmpHandle;  // a failed creation is passed through, not made 0
    platform::ScopedFake<platform::IIcmpLibrary> use(library);
    CIcmpEcho icmp;
    ASSERT_TRUE(icmp.IsValid());

    EXPECT_EQ(icmp.IcmpCreateFile(), platform::kInvalidIcmpHandle);

    library.handle = 77;
    library.answers = {FakeIcmpLibrary::Router("192.168.1.1")};
    ReplyBuffer buffer{};
    platform::IP_OPTION_INFORMATION options{};
    options.Ttl = 5;
    const std::uint8_t data[3] = {9, 8, 7};
    EXPECT_EQ(icmp.IcmpSendEcho(77, Ip("198.51.100.80"), data, 3, &options, &buffer, 1234, 2500), 1u);
    EXPECT_EQ(buffer.reply.Address, Ip("192.168.1.1"));
    EXPECT_EQ(buffer.reply.Status, platform::IP_TTL_EXPIRED_TRANSIT);
    ASSERT_EQ(library.requests.size(), 1u);
    const FakeIcmpLibrary::Request& request = library.requests[0];
    EXPECT_EQ(request.handle, 77u);
    EXPECT_EQ(request.destination, Ip("198.51.100.80"));
    EXPECT_EQ(request.data, (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(request.ttl, 5);
    EXPECT_EQ(request.replySize, 1234u);
    EXPECT_EQ(request.timeout, 2500u);

    EXPECT_EQ(icmp.IcmpCloseHandle(77), 1);
    EXPECT_EQ(library.closed, std::vector<platform::IcmpHandle>{77});
}

// --- the Linux echo service ---

TEST(LinuxIcmpLibraryTest, KnowsItsNameAndItsThreeEntryPoints)
{
    platform::IIcmpLibrary& library = platform::Service<platform::IIcmpLibrary>::Real();
    void* module = library.Load("ICMP.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(library.Load("icmp.dll"), module);
    EXPECT_EQ(library.Load("IPHLPAPI.DLL"), nullptr);
    for (const char* name : {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"})
        EXPECT_NE(library.Symbol(module, name), nullptr) << name;
    EXPECT_EQ(library.Symbol(module, "IcmpSendEcho2"), nullptr);
    EXPECT_EQ(library.Symbol(nullptr, "IcmpSendEcho"), nullptr);
    library.Release(module);
}

class LinuxIcmpServiceTest : public ::testing::Test {
protected:
    CIcmpEcho icmp;  // over the real library
    ReplyBuffer buffer{};
};

TEST_F(LinuxIcmpServiceTest, LoopbackAnswersAsTheDestination)
{
    ASSERT_TRUE(icmp.IsValid());
    const platform::IcmpHandle handle = icmp.IcmpCreateFile();
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, platform::kInvalidIcmpHandle);
    const auto session = CIcmpSession::Open();
    ASSERT_TRUE(session);

    const std::vector<std::uint8_t> payload(4096, 0x20);
    ASSERT_EQ(SendOne(icmp, handle, Ip("127.0.0.1"), payload, buffer), 1u);

    EXPECT_EQ(buffer.reply.Address, Ip("127.0.0.1"));
    EXPECT_EQ(buffer.reply.Status, platform::IP_SUCCESS);
    EXPECT_EQ(buffer.reply.Data, buffer.data);
    if (session->GetMethod() == CIcmpSession::Method::UdpProbe) {
        EXPECT_EQ(buffer.reply.DataSize, 0);  // a port unreachable echoes nothing
    } else {
        ASSERT_EQ(buffer.reply.DataSize, 4096);
        EXPECT_EQ(std::memcmp(buffer.data, payload.data(), payload.size()), 0);
    }
    EXPECT_EQ(icmp.IcmpCloseHandle(handle), 1);
}

TEST_F(LinuxIcmpServiceTest, RefusesWhatItCannotAnswer)
{
    const platform::IcmpHandle handle = icmp.IcmpCreateFile();
    ASSERT_NE(handle, platform::kInvalidIcmpHandle);

    // The limited broadcast address, which an unresolved host name turns into.
    EXPECT_EQ(SendOne(icmp, handle, 0xFFFFFFFFu, {1, 2, 3}, buffer), 0u);
    // A buffer without room for the reply record and the echoed data.
    EXPECT_EQ(SendOne(icmp, handle, Ip("127.0.0.1"), std::vector<std::uint8_t>(64, 1), buffer,
                      sizeof(platform::ICMP_ECHO_REPLY) + 63),
              0u);
    // A handle that names nothing, and one that was closed.
    EXPECT_EQ(SendOne(icmp, 0, Ip("127.0.0.1"), {1}, buffer), 0u);
    EXPECT_EQ(SendOne(icmp, platform::kInvalidIcmpHandle, Ip("127.0.0.1"), {1}, buffer), 0u);
    EXPECT_EQ(icmp.IcmpCloseHandle(handle), 1);
    EXPECT_EQ(icmp.IcmpCloseHandle(handle), 0);
    EXPECT_EQ(SendOne(icmp, handle, Ip("127.0.0.1"), {1}, buffer), 0u);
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
