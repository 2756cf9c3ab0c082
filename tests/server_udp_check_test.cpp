// SPDX-License-Identifier: MIT
// UDP checks in the service's rules (CCheckService, without HTTP or sockets):
// the token names the protocol, the check's datagrams carry the greeting and
// nothing of the request, and the answer reports only what was sent.

#include "server/CheckService.h"
#include "server/Greeting.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace server;

namespace {

// A clock that never moves: wall time is always 1,800,000,000 seconds and monotonic time always
// 1000 ms, so anything the service derives from time comes out the same on every run.
class CFixedClock final : public IServerClock {
public:
    std::int64_t UnixSeconds() override { return 1'800'000'000; }
    std::int64_t MonotonicMs() override { return 1000; }
};

// Parses the answer's body as JSON; a body that is not a JSON object yields an empty object, so
// later value() lookups return undefined values instead of failing here.
QJsonObject Json(const HttpAnswer& answer)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
}

class UdpCheck : public ::testing::Test {
protected:
    CCheckService& Service(std::optional<CIpAddress> udpSource = std::nullopt)
    {
        CServiceSettings settings;
        settings.allowedNetworks = {*CIpNetwork::Parse("203.0.113.0/24")};
        settings.udpSource = udpSource;
        m_service = std::make_unique<CCheckService>(settings, QByteArray(32, 'k'), m_clock,
                                                    [this](const std::string& line) { log.push_back(line); });
        return *m_service;
    }

    CCheckService::Handling Post(const std::string& path, const std::string& body)
    {
        RequestInfo request;
        request.method = "POST";
        request.path = path;
        request.peer = *CIpAddress::Parse("203.0.113.5");
        request.body = body;
        return m_service->Handle(request);
    }

    // On a non-200 answer the failure is recorded together with the body, but the test goes on
    // with an empty token string.
    std::string Token(const std::string& body)
    {
        const CCheckService::Handling handling = Post("/v1/token", body);
        EXPECT_EQ(handling.answer.status, 200U) << handling.answer.body;
        return Json(handling.answer).value("token").toString().toStdString();
    }

    std::vector<std::string> log;

private:
    // Declared before m_service, so the clock is destroyed after the service it was handed to.
    CFixedClock m_clock;
    std::unique_ptr<CCheckService> m_service;
};

}  // namespace

TEST_F(UdpCheck, TheDatagramsCarryTheGreetingAndGoFromTheSecondSourceToo)
{
    CCheckService& service = Service(CIpAddress::Parse("198.51.100.82"));
    const CCheckService::Handling token = Post("/v1/token", R"({"port":5300,"protocol":"udp"})");
    ASSERT_EQ(token.answer.status, 200U);
    EXPECT_EQ(Json(token.answer).value("protocol").toString(), "udp");
    const std::string text = Json(token.answer).value("token").toString().toStdString();

    // Whatever else the request says, only the token's words go out.
    const CCheckService::Handling handling =
        Post("/v1/check", R"({"token":")" + text + R"(","protocol":"udp","greeting":"evil\r\n"})");
    ASSERT_TRUE(handling.check) << handling.answer.body;
    const ConnectBackRequest& request = handling.check->request;
    EXPECT_EQ(request.protocol, Protocol::Udp);
    EXPECT_EQ(request.port, 5300);
    EXPECT_EQ(request.address, *CIpAddress::Parse("203.0.113.5"));
    // The datagram is the greeting made from the token text, not the "evil\r\n" greeting that the
    // request tried to supply.
    EXPECT_EQ(request.datagram, GreetingLine(text));
    EXPECT_LE(request.datagrams, 3);
    EXPECT_GE(request.datagrams, 1);
    // The configured second source is the only entry, with nothing else added to it.
    EXPECT_EQ(request.udpSources, std::vector<CIpAddress>{*CIpAddress::Parse("198.51.100.82")});

    // The last field of the result is the number of datagrams sent; here all 3 went out.
    const HttpAnswer answer = service.Complete(*handling.check, ConnectBackResult{ConnectOutcome::Sent, 0, {}, 3});
    EXPECT_EQ(answer.status, 200U);
    const QJsonObject json = Json(answer);
    EXPECT_EQ(json.value("reason").toString(), "sent");
    // Sending UDP proves nothing: reachable stays null, and toBool(true) makes a missing "proven"
    // fail instead of reading as false.
    EXPECT_TRUE(json.value("reachable").isNull());
    EXPECT_EQ(json.value("proven").toBool(true), false);
    EXPECT_EQ(json.value("sent").toInt(), 3);
    EXPECT_EQ(json.value("protocol").toString(), "udp");
    EXPECT_EQ(json.value("port").toInt(), 5300);
    EXPECT_EQ(json.value("address").toString(), "203.0.113.5");
    ASSERT_FALSE(log.empty());
    // The summary line for this check is the last one logged.
    EXPECT_NE(log.back().find("port=5300/udp status=200 result=sent reachable=null"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find(" sent=3"), std::string::npos) << log.back();
}

TEST_F(UdpCheck, WithoutASecondSourceTheSystemChoosesAlone)
{
    Service();
    const CCheckService::Handling handling =
        Post("/v1/check", R"({"token":")" + Token(R"({"port":5300,"protocol":"udp"})") + R"("})");
    ASSERT_TRUE(handling.check);
    // With no udpSource in the settings, the list is left empty.
    EXPECT_TRUE(handling.check->request.udpSources.empty());
}

TEST_F(UdpCheck, NothingSentIsNoVerdictOnReachability)
{
    CCheckService& service = Service();
    const CCheckService::Handling handling =
        Post("/v1/check", R"({"token":")" + Token(R"({"port":5300,"protocol":"udp"})") + R"("})");
    ASSERT_TRUE(handling.check);
    const QJsonObject json =
        Json(service.Complete(*handling.check, ConnectBackResult{ConnectOutcome::Unreachable, ENETUNREACH, {}, 0}));
    EXPECT_EQ(json.value("reason").toString(), "unreachable");
    EXPECT_TRUE(json.value("reachable").isNull());
    // The default of -1 makes a missing "sent" fail, where toInt() alone would read it as 0.
    EXPECT_EQ(json.value("sent").toInt(-1), 0);
}

TEST_F(UdpCheck, ATcpAnswerHasNoCountOfDatagrams)
{
    CCheckService& service = Service();
    const std::string token = Token(R"({"port":8080,"protocol":"tcp"})");
    const CCheckService::Handling handling = Post("/v1/check", R"({"token":")" + token + R"("})");
    ASSERT_TRUE(handling.check);
    EXPECT_TRUE(handling.check->request.datagram.empty());
    const QJsonObject json = Json(service.Complete(
        *handling.check, ConnectBackResult{ConnectOutcome::Connected, 0, GreetingLine(token), 0}));
    EXPECT_EQ(json.value("reason").toString(), "answered");
    EXPECT_EQ(json.value("reachable").toBool(), true);
    EXPECT_FALSE(json.contains("sent"));
}

TEST_F(UdpCheck, AProtocolOtherThanTheTokensIsRefused)
{
    Service();
    struct Case {
        const char* tokenProtocol;
        const char* checkProtocol;
        unsigned status;
        const char* error;
    };
    // A known protocol that differs from the token's gives 403 token-mismatch. An unknown name
    // gives 400 bad-protocol, and so does "UDP", which shows that protocol names are
    // case-sensitive.
    const Case cases[] = {
        {"udp", "tcp", 403, "token-mismatch"},
        {"tcp", "udp", 403, "token-mismatch"},
        {"udp", "sctp", 400, "bad-protocol"},
        {"udp", "UDP", 400, "bad-protocol"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.tokenProtocol) + " token, " + test.checkProtocol + " check");
        // Each case gets a fresh token carrying the case's own protocol.
        const std::string token = Token(std::string(R"({"port":5300,"protocol":")") + test.tokenProtocol + "\"}");
        const CCheckService::Handling handling = Post(
            "/v1/check", R"({"token":")" + token + R"(","protocol":")" + std::string(test.checkProtocol) + "\"}");
        EXPECT_FALSE(handling.check);
        EXPECT_EQ(handling.answer.status, test.status);
        EXPECT_EQ(Json(handling.answer).value("error").toString().toStdString(), test.error);
    }
    // The token endpoint refuses an unknown protocol in the same way.
    const CCheckService::Handling bad = Post("/v1/token", R"({"port":5300,"protocol":"sctp"})");
    EXPECT_EQ(bad.answer.status, 400U);
    EXPECT_EQ(Json(bad.answer).value("error").toString(), "bad-protocol");
}
