// SPDX-License-Identifier: MIT
// velmora-server's API without HTTP: CCheckService with a clock of the test's
// own. A check that passes every rule comes back as a PendingCheck, and the
// test plays the connect-back by handing Complete the outcome it chooses.
// Also the token itself (tampering, other keys, expiry) and the judging of
// what the asker's listener sends.

#include "server/CheckService.h"
#include "server/CheckToken.h"
#include "server/Greeting.h"
#include "support/server/AddressLiterals.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <cctype>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace server;
using server_testing::Ip;
using server_testing::Net;

namespace {

// Parses the body and returns its top-level object. A body that is not a JSON object gives an
// empty one, so lookups then read as missing fields.
QJsonObject Json(const HttpAnswer& answer)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
}

// Returns the first header with exactly this name, case included. An absent header gives an empty
// string, so tests can compare it with "".
std::string Header(const HttpAnswer& answer, const std::string& name)
{
    for (const auto& [key, value] : answer.headers)
        if (key == name)
            return value;
    return {};
}

// Refusals are expected to carry a machine-readable "error" string in their JSON body; a body
// without one yields an empty code.
std::string ErrorCode(const HttpAnswer& answer)
{
    return Json(answer).value("error").toString().toStdString();
}

// A test clock with two independent readings: wall-clock seconds, which token expiry is measured
// against, and monotonic milliseconds, which the rate windows use. Tests move one field directly
// to show which clock a rule reads.
class CFakeClock final : public IServerClock {
public:
    std::int64_t UnixSeconds() override { return unixSeconds; }
    std::int64_t MonotonicMs() override { return monotonicMs; }
    void Advance(std::int64_t seconds)
    {
        unixSeconds += seconds;
        monotonicMs += seconds * 1000;
    }

    // The token test expects "expires" to be this start plus 60; SomeFields uses 1'800'000'060,
    // the same sum.
    std::int64_t unixSeconds = 1'800'000'000;
    std::int64_t monotonicMs = 5'000'000;
};

// The HMAC key of every fixture service and of the token tests. Tests compare tokens only with one
// another, never with fixed text.
const QByteArray kKey = QByteArray("velmora test key, 32 bytes long!");

// The documentation networks stand for the Internet here: they are
// special-purpose, so the settings allow them as the simulated network does.
CServiceSettings TestSettings()
{
    CServiceSettings settings;
    settings.allowedNetworks = {Net("198.51.100.0/24"), Net("203.0.113.0/24"), Net("2001:db8::/32")};
    settings.trustedProxies = {Net("192.0.2.10"), Net("192.0.2.11")};
    settings.ownAddresses = {Ip("198.51.100.250")};
    return settings;
}

// SetUp builds every test's service from TestSettings; tests that need other settings call Make
// again.
class ServerCheckService : public ::testing::Test {
protected:
    // Rebuilds the service under test; emplace replaces any earlier one, so in-flight counts, rate
    // and used-token tables start afresh. The log callback appends under m_logMutex, the same lock
    // Log takes to copy the lines.
    void Make(CServiceSettings settings = TestSettings())
    {
        m_service.emplace(std::move(settings), kKey, m_clock, [this](const std::string& line) {
            std::lock_guard lock(m_logMutex);
            m_log.push_back(line);
        });
    }
    void SetUp() override { Make(); }

    // Builds a RequestInfo with the peer parsed from text and each forwarded-for header instance
    // as one vector element. It hands this to Handle in one call, as if the body had already been
    // read.
    CCheckService::Handling Request(const std::string& method, const std::string& path, const std::string& peer,
                                    const std::string& body = {}, std::vector<std::string> forwardedFor = {})
    {
        RequestInfo info;
        info.method = method;
        info.path = path;
        info.peer = Ip(peer.c_str());
        info.forwardedFor = std::move(forwardedFor);
        info.body = body;
        return m_service->Handle(info);
    }

    // Asks for a TCP token; the body is built by concatenation, so the port goes out as a bare
    // JSON number.
    HttpAnswer TokenAnswer(const std::string& peer, int port = 8080, std::vector<std::string> forwardedFor = {})
    {
        return Request("POST", "/v1/token", peer,
                       "{\"port\":" + std::to_string(port) + ",\"protocol\":\"tcp\"}", std::move(forwardedFor))
            .answer;
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. On failure the token comes back empty, and a later check is refused.
    std::string Token(const std::string& peer, int port = 8080)
    {
        const HttpAnswer answer = TokenAnswer(peer, port);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return Json(answer).value("token").toString().toStdString();
    }

    // extra is pasted in after the token field, so it must begin with a comma, as in
    // ",\"port\":8081".
    CCheckService::Handling Check(const std::string& peer, const std::string& token, const std::string& extra = {},
                                  std::vector<std::string> forwardedFor = {})
    {
        return Request("POST", "/v1/check", peer, "{\"token\":\"" + token + "\"" + extra + "}",
                       std::move(forwardedFor));
    }

    // A check that must pass every rule, completed at once as refused.
    void CheckAndComplete(const std::string& peer, int port = 8080)
    {
        // Completing at once frees the in-flight place, so a loop of these counts only against the
        // rate limit and the used-token table. The rate tests fill windows with such refused
        // checks.
        const CCheckService::Handling handling = Check(peer, Token(peer, port));
        ASSERT_TRUE(handling.check.has_value()) << peer << ": " << handling.answer.body;
        m_service->Complete(*handling.check, {ConnectOutcome::Refused, ECONNREFUSED, {}});
    }

    // Returns a copy, so callers read the lines without holding the lock.
    std::vector<std::string> Log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    // Declared before m_service, so it is destroyed after the service that reads it. The tests
    // move it and expect the service to see the change.
    CFakeClock m_clock;
    std::optional<CCheckService> m_service;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

TEST_F(ServerCheckService, TokenAnswerNamesTheCallerAndTheGreeting)
{
    // The token is 102 characters, the unpadded base64url text of 76 bytes. "expires" is the wall
    // clock plus 60 seconds. The greeting is the exact line the asker's listener must send back,
    // token included and ending in CR LF.
    const HttpAnswer answer = TokenAnswer("203.0.113.5", 8080);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    const QJsonObject object = Json(answer);
    const std::string token = object.value("token").toString().toStdString();
    EXPECT_EQ(token.size(), 102u);
    EXPECT_EQ(object.value("address").toString(), "203.0.113.5");
    EXPECT_EQ(object.value("port").toInt(), 8080);
    EXPECT_EQ(object.value("protocol").toString(), "tcp");
    EXPECT_EQ(object.value("expires").toInteger(), m_clock.unixSeconds + 60);
    EXPECT_EQ(object.value("greeting").toString().toStdString(), "VELMORA-CHECK/1 " + token + "\r\n");
    // Every token is new.
    EXPECT_NE(Token("203.0.113.5"), Token("203.0.113.5"));
}

TEST_F(ServerCheckService, TokenRequestsWithBadFieldsAreRefused)
{
    struct Case {
        const char* peer;
        const char* body;
        unsigned status;
        const char* error;
    };
    // A body that is not a JSON object is bad-json. The port must be a JSON integer from 1 to
    // 65535, so missing, 0, 65536, 80.5, "80" and -1 are all bad-port. The protocol must be a
    // known lowercase name. A well-formed request can still be 403 from the target policy:
    // loopback, private, link-local, a trusted proxy or the service's own address.
    const Case cases[] = {
        {"203.0.113.5", "", 400, "bad-json"},
        {"203.0.113.5", "[8080]", 400, "bad-json"},
        {"203.0.113.5", "{\"port\":8080,", 400, "bad-json"},
        {"203.0.113.5", "{\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":0,\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":65536,\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":80.5,\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":\"80\",\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":-1,\"protocol\":\"tcp\"}", 400, "bad-port"},
        {"203.0.113.5", "{\"port\":8080}", 400, "bad-protocol"},
        {"203.0.113.5", "{\"port\":8080,\"protocol\":\"TCP\"}", 400, "bad-protocol"},
        {"203.0.113.5", "{\"port\":8080,\"protocol\":\"sctp\"}", 400, "bad-protocol"},
        // Targets the service never connects to.
        {"127.0.0.1", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
        {"192.168.1.20", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
        {"192.0.2.10", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
        {"198.51.100.250", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
        {"::1", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
        {"fe80::1", "{\"port\":8080,\"protocol\":\"tcp\"}", 403, "refused-target"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = Request("POST", "/v1/token", c.peer, c.body).answer;
        EXPECT_EQ(answer.status, c.status) << c.peer << ' ' << c.body;
        EXPECT_EQ(ErrorCode(answer), c.error) << c.peer << ' ' << c.body;
        // Each refusal also carries a non-empty human-readable message beside the code.
        EXPECT_FALSE(Json(answer).value("message").toString().isEmpty()) << c.body;
    }
}

TEST_F(ServerCheckService, ACheckConnectsToTheCallerOnTheTokensPort)
{
    CServiceSettings settings = TestSettings();
    // Distinct values show each setting lands in its own request field. The deadline comes from
    // the real steady clock, not the fake one, so it is bounded by readings taken either side of
    // Check. A check made at time T gets T plus 4500 ms.
    settings.connectTimeout = std::chrono::milliseconds(1500);
    settings.readTimeout = std::chrono::milliseconds(1700);
    settings.checkTotal = std::chrono::milliseconds(4500);
    Make(settings);

    const std::string token = Token("203.0.113.5", 51234);
    const auto before = std::chrono::steady_clock::now();
    const CCheckService::Handling handling = Check("203.0.113.5", token);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(handling.check.has_value()) << handling.answer.body;
    const PendingCheck& check = *handling.check;
    EXPECT_EQ(check.client, Ip("203.0.113.5"));
    EXPECT_EQ(check.token, token);
    EXPECT_EQ(check.request.address, Ip("203.0.113.5"));
    EXPECT_EQ(check.request.port, 51234);
    EXPECT_EQ(check.request.protocol, Protocol::Tcp);
    EXPECT_EQ(check.request.connectTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(check.request.readTimeout, std::chrono::milliseconds(1700));
    EXPECT_EQ(check.request.maxBytes, kMaxReplyBytes);
    EXPECT_GE(check.request.deadline, before + std::chrono::milliseconds(4500));
    EXPECT_LE(check.request.deadline, after + std::chrono::milliseconds(4500));
    // A pending check holds one in-flight place until Complete gives it back.
    EXPECT_EQ(m_service->ChecksInFlight(), 1u);
    m_service->Complete(check, {ConnectOutcome::Refused, ECONNREFUSED, {}});
    EXPECT_EQ(m_service->ChecksInFlight(), 0u);
}

TEST_F(ServerCheckService, TheAnswerSaysWhatTheConnectBackFound)
{
    struct Case {
        const char* name;
        ConnectOutcome outcome;
        int error;
        // "%t" stands for the check's token.
        std::string received;
        const char* reason;
        bool reachable;
        bool proven;
        const char* greeting;  // nullptr: no "greeting" field
    };
    // Only the exact greeting with this check's token proves the listener is the asker's. Any
    // other bytes are "other-service", with an escaped excerpt as "greeting", and silence after
    // connecting is "connected-silent". Every connected case is reachable, and failed connections
    // are not.
    const Case cases[] = {
        {"greeting", ConnectOutcome::Connected, 0, "VELMORA-CHECK/1 %t\r\n", "answered", true, true, nullptr},
        {"greeting and more", ConnectOutcome::Connected, 0, "VELMORA-CHECK/1 %t\r\nmore", "answered", true, true,
         nullptr},
        {"another token", ConnectOutcome::Connected, 0, "VELMORA-CHECK/1 someone-else\r\n", "other-service", true,
         false, "VELMORA-CHECK/1 someone-else\\x0D\\x0A"},
        {"ssh", ConnectOutcome::Connected, 0, "SSH-2.0-OpenSSH_9.2\r\n", "other-service", true, false,
         "SSH-2.0-OpenSSH_9.2\\x0D\\x0A"},
        {"quote", ConnectOutcome::Connected, 0, "say \"hi\"\n", "other-service", true, false, "say \"hi\"\\x0A"},
        {"silent", ConnectOutcome::Connected, 0, "", "connected-silent", true, false, nullptr},
        {"refused", ConnectOutcome::Refused, ECONNREFUSED, "", "refused", false, false, nullptr},
        {"timed out", ConnectOutcome::TimedOut, ETIMEDOUT, "", "timed-out", false, false, nullptr},
        {"unreachable", ConnectOutcome::Unreachable, EHOSTUNREACH, "", "unreachable", false, false, nullptr},
        {"error", ConnectOutcome::Error, ENOBUFS, "", "error", false, false, nullptr},
    };
    CServiceSettings settings = TestSettings();
    // Every case checks from the same address, so the rate count is raised well above the number
    // of cases.
    settings.rateCount = 100;
    Make(settings);
    for (const Case& c : cases) {
        const std::string token = Token("2001:db8:5::7", 443);
        const CCheckService::Handling handling = Check("2001:db8:5::7", token);
        ASSERT_TRUE(handling.check.has_value()) << c.name << ": " << handling.answer.body;
        std::string received = c.received;
        // Swaps the placeholder for the real token, only in rows that contain one.
        if (const std::size_t at = received.find("%t"); at != std::string::npos)
            received.replace(at, 2, token);
        const HttpAnswer answer = m_service->Complete(*handling.check, {c.outcome, c.error, received});
        ASSERT_EQ(answer.status, 200u) << c.name;
        const QJsonObject object = Json(answer);
        EXPECT_EQ(object.value("reason").toString(), c.reason) << c.name;
        EXPECT_EQ(object.value("reachable").toBool(), c.reachable) << c.name;
        EXPECT_EQ(object.value("proven").toBool(), c.proven) << c.name;
        EXPECT_EQ(object.value("address").toString(), "2001:db8:5::7") << c.name;
        EXPECT_EQ(object.value("port").toInt(), 443) << c.name;
        EXPECT_EQ(object.value("protocol").toString(), "tcp") << c.name;
        EXPECT_TRUE(object.value("elapsed_ms").isDouble()) << c.name;
        EXPECT_GE(object.value("elapsed_ms").toInteger(), 0) << c.name;
        if (c.greeting == nullptr)
            EXPECT_FALSE(object.contains("greeting")) << c.name;
        else
            EXPECT_EQ(object.value("greeting").toString().toStdString(), c.greeting) << c.name;

        // The log line shows the client as 2001:db8:5::/48, the shortened form, and never the
        // token. For failed connections it also carries the error number.
        const std::string line = Log().back();
        EXPECT_NE(line.find("check client=2001:db8:5::/48 port=443/tcp status=200 result=" + std::string(c.reason)),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find(token), std::string::npos) << "the log never shows a token: " << line;
        if (!c.reachable)
            EXPECT_NE(line.find("errno=" + std::to_string(c.error)), std::string::npos) << line;
    }
    EXPECT_EQ(m_service->ChecksInFlight(), 0u);
}

TEST_F(ServerCheckService, ATokenOfAnotherAddressPortOrProtocolIsRefused)
{
    const std::string token = Token("203.0.113.5", 8080);
    // A protocol this service knows but the token does not name is a mismatch;
    // one it does not know at all is a bad request.
    const bool knowsUdp = ParseProtocol("udp").has_value();
    struct Case {
        const char* peer;
        std::string extra;
        unsigned status;
        const char* error;
    };
    // Port and protocol in a check are optional; when given, they must equal the token's. A
    // mismatch is 403 token-mismatch, while a value that is invalid on its own is 400 with the
    // same codes a token request gives.
    const Case cases[] = {
        {"203.0.113.6", "", 403, "token-mismatch"},
        {"2001:db8::5", "", 403, "token-mismatch"},
        {"203.0.113.5", ",\"port\":8081", 403, "token-mismatch"},
        {"203.0.113.5", ",\"port\":0", 400, "bad-port"},
        {"203.0.113.5", ",\"port\":\"8080\"", 400, "bad-port"},
        {"203.0.113.5", ",\"protocol\":\"udp\"", knowsUdp ? 403u : 400u, knowsUdp ? "token-mismatch" : "bad-protocol"},
        {"203.0.113.5", ",\"protocol\":\"sctp\"", 400, "bad-protocol"},
    };
    for (const Case& c : cases) {
        const CCheckService::Handling handling = Check(c.peer, token, c.extra);
        EXPECT_FALSE(handling.check.has_value()) << c.peer << c.extra;
        EXPECT_EQ(handling.answer.status, c.status) << c.peer << c.extra;
        EXPECT_EQ(ErrorCode(handling.answer), c.error) << c.peer << c.extra;
    }
    // None of them used the token up, and naming the token's own port and protocol is fine.
    const CCheckService::Handling handling = Check("203.0.113.5", token, ",\"port\":8080,\"protocol\":\"tcp\"");
    ASSERT_TRUE(handling.check.has_value()) << handling.answer.body;
    EXPECT_EQ(handling.check->request.port, 8080);
}

TEST_F(ServerCheckService, ATokenIsGoodThroughItsLastSecondThenExpired)
{
    // Both tokens expire at issue time plus 60 seconds. At exactly +60 the first still works, and
    // at +61 the second is 410 token-expired, so a token is good through its expiry second.
    const std::string kept = Token("203.0.113.5");
    const std::string late = Token("203.0.113.5");
    m_clock.unixSeconds += 60;
    const CCheckService::Handling lastSecond = Check("203.0.113.5", kept);
    EXPECT_TRUE(lastSecond.check.has_value()) << lastSecond.answer.body;
    m_clock.unixSeconds += 1;
    const CCheckService::Handling expired = Check("203.0.113.5", late);
    EXPECT_FALSE(expired.check.has_value());
    EXPECT_EQ(expired.answer.status, 410u);
    EXPECT_EQ(ErrorCode(expired.answer), "token-expired");
    EXPECT_NE(Log().back().find("status=410 result=token-expired"), std::string::npos) << Log().back();
}

TEST_F(ServerCheckService, ATokenIsUsedOnce)
{
    const std::string token = Token("203.0.113.5");
    const CCheckService::Handling first = Check("203.0.113.5", token);
    ASSERT_TRUE(first.check.has_value()) << first.answer.body;
    // Again while the first check is in flight, and again after it ended.
    for (int round = 0; round < 2; ++round) {
        const CCheckService::Handling again = Check("203.0.113.5", token);
        EXPECT_FALSE(again.check.has_value());
        EXPECT_EQ(again.answer.status, 409u);
        EXPECT_EQ(ErrorCode(again.answer), "token-used");
        if (round == 0)
            m_service->Complete(*first.check, {ConnectOutcome::Refused, ECONNREFUSED, {}});
    }
    EXPECT_EQ(m_service->ChecksInFlight(), 0u);
}

TEST_F(ServerCheckService, MalformedAndTamperedTokensAreBadRequests)
{
    const std::string token = Token("203.0.113.5");
    std::string flipped = token;
    // Position 40 is inside the token, and the replacement always differs from the character
    // there.
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    std::string lastChanged = token;
    lastChanged.back() = lastChanged.back() == 'A' ? 'B' : 'A';

    // A second service with another key and a copy of the clock issues a token of the same length.
    // Only the MAC can tell the two tokens apart.
    CFakeClock otherClock = m_clock;
    CCheckService otherService(TestSettings(), QByteArray("another key of at least 16 bytes"), otherClock, {});
    RequestInfo tokenRequest;
    tokenRequest.method = "POST";
    tokenRequest.path = "/v1/token";
    tokenRequest.peer = Ip("203.0.113.5");
    tokenRequest.body = R"({"port":8080,"protocol":"tcp"})";
    const std::string otherKeys =
        Json(otherService.Handle(tokenRequest).answer).value("token").toString().toStdString();
    ASSERT_EQ(otherKeys.size(), token.size());

    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    // Anything wrong with the token field is 400 bad-token. That covers a missing, non-string or
    // empty token, one character short or extra, any changed character, '=' padding, a '+' from
    // standard base64, or another key's MAC. Only a body that is not a JSON object is bad-json.
    const Case cases[] = {
        {"no body", "", "bad-json"},
        {"not an object", "\"" + token + "\"", "bad-json"},
        {"no token", "{}", "bad-token"},
        {"token a number", "{\"token\":12}", "bad-token"},
        {"empty token", "{\"token\":\"\"}", "bad-token"},
        {"truncated", "{\"token\":\"" + token.substr(0, token.size() - 1) + "\"}", "bad-token"},
        {"longer", "{\"token\":\"" + token + "A\"}", "bad-token"},
        {"one character changed", "{\"token\":\"" + flipped + "\"}", "bad-token"},
        {"last character changed", "{\"token\":\"" + lastChanged + "\"}", "bad-token"},
        {"padded", "{\"token\":\"" + token.substr(0, token.size() - 2) + "==\"}", "bad-token"},
        {"standard base64", "{\"token\":\"" + token.substr(0, token.size() - 1) + "+\"}", "bad-token"},
        {"another key's token", "{\"token\":\"" + otherKeys + "\"}", "bad-token"},
    };
    for (const Case& c : cases) {
        const CCheckService::Handling handling = Request("POST", "/v1/check", "203.0.113.5", c.body);
        EXPECT_FALSE(handling.check.has_value()) << c.name;
        EXPECT_EQ(handling.answer.status, 400u) << c.name;
        EXPECT_EQ(ErrorCode(handling.answer), c.error) << c.name;
    }
    // The genuine token is still good.
    EXPECT_TRUE(Check("203.0.113.5", token).check.has_value());
}

TEST_F(ServerCheckService, TenChecksPerFiveMinutesPerAddressThen429)
{
    // Ten completed checks fill the window. The eleventh is 429 with Retry-After 300, the full
    // five minutes, since all ten ran at one monotonic time.
    for (int i = 0; i < 10; ++i)
        CheckAndComplete("203.0.113.5");
    const std::string token = Token("203.0.113.5");
    CCheckService::Handling limited = Check("203.0.113.5", token);
    EXPECT_FALSE(limited.check.has_value());
    EXPECT_EQ(limited.answer.status, 429u);
    EXPECT_EQ(ErrorCode(limited.answer), "rate-limited");
    EXPECT_EQ(Header(limited.answer, "Retry-After"), "300");
    EXPECT_NE(Log().back().find("status=429 result=rate-limited"), std::string::npos) << Log().back();

    // The wait shrinks as the oldest check ages; other addresses are not held up.
    m_clock.monotonicMs += 100'000;
    limited = Check("203.0.113.5", token);
    EXPECT_EQ(limited.answer.status, 429u);
    EXPECT_EQ(Header(limited.answer, "Retry-After"), "200");
    CheckAndComplete("203.0.113.6");
    CheckAndComplete("2001:db8::5");

    // Once the window has passed, the same token still works: a refused check did not use it.
    m_clock.monotonicMs += 200'000;
    const CCheckService::Handling later = Check("203.0.113.5", token);
    EXPECT_TRUE(later.check.has_value()) << later.answer.body;
}

TEST_F(ServerCheckService, RatesAreKeyedPerIPv4AddressAndPerIPv6Slash64)
{
    struct Case {
        const char* name;
        // Ten checks from the first address, then one from the second.
        const char* first;
        const char* second;
        bool secondLimited;
    };
    // Ten checks come from the first address, then one from the second. The second is limited only
    // when both share an IPv4 address or an IPv6 /64, the same key ClientKey gives.
    const Case cases[] = {
        {"same IPv4 address", "203.0.113.5", "203.0.113.5", true},
        {"next IPv4 address", "203.0.113.5", "203.0.113.6", false},
        {"same /64, other host", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"next /64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"other /48", "2001:db8:1:2::1", "2001:db8:2:2::1", false},
    };
    for (const Case& c : cases) {
        // A fresh service per case, so no case inherits another's rate counts.
        Make();
        for (int i = 0; i < 10; ++i)
            CheckAndComplete(c.first);
        const CCheckService::Handling handling = Check(c.second, Token(c.second));
        EXPECT_EQ(handling.answer.status == 429u, c.secondLimited) << c.name << ": " << handling.answer.body;
        EXPECT_EQ(handling.check.has_value(), !c.secondLimited) << c.name;
    }
}

TEST_F(ServerCheckService, ChecksInFlightAreCappedWith503)
{
    CServiceSettings settings = TestSettings();
    settings.maxChecksInFlight = 2;
    Make(settings);
    // Neither check is completed, so together they fill both places.
    const CCheckService::Handling first = Check("203.0.113.5", Token("203.0.113.5"));
    const CCheckService::Handling second = Check("203.0.113.6", Token("203.0.113.6"));
    ASSERT_TRUE(first.check && second.check);

    const std::string token = Token("203.0.113.7");
    // The third check is 503 busy with Retry-After 5 and takes no place, leaving the count at 2.
    const CCheckService::Handling busy = Check("203.0.113.7", token);
    EXPECT_FALSE(busy.check.has_value());
    EXPECT_EQ(busy.answer.status, 503u);
    EXPECT_EQ(ErrorCode(busy.answer), "busy");
    EXPECT_EQ(Header(busy.answer, "Retry-After"), "5");
    EXPECT_EQ(m_service->ChecksInFlight(), 2u);

    // A place freed (by an answer or by the HTTP server giving up) takes the same token.
    m_service->Complete(*first.check, {ConnectOutcome::TimedOut, ETIMEDOUT, {}});
    // Completing the first check freed a place, and the busy refusal had not used the token, so it
    // now yields a check.
    const CCheckService::Handling third = Check("203.0.113.7", token);
    ASSERT_TRUE(third.check.has_value()) << third.answer.body;
    // Abandon also frees a place, answering 503 stopping; only the third check stays in flight.
    const HttpAnswer abandoned = m_service->Abandon(*second.check);
    EXPECT_EQ(abandoned.status, 503u);
    EXPECT_EQ(ErrorCode(abandoned), "stopping");
    EXPECT_EQ(m_service->ChecksInFlight(), 1u);
}

TEST_F(ServerCheckService, FullTablesRefuseRatherThanForget)
{
    // The rate table holds two clients.
    CServiceSettings settings = TestSettings();
    // With both rate entries taken, a new client is refused with 503 table-full and Retry-After
    // 60, and no entry is evicted. Clients already in the table still pass.
    settings.rateTableSize = 2;
    Make(settings);
    CheckAndComplete("203.0.113.5");
    CheckAndComplete("203.0.113.6");
    const std::string token = Token("203.0.113.7");
    CCheckService::Handling full = Check("203.0.113.7", token);
    EXPECT_FALSE(full.check.has_value());
    EXPECT_EQ(full.answer.status, 503u);
    EXPECT_EQ(ErrorCode(full.answer), "table-full");
    EXPECT_EQ(Header(full.answer, "Retry-After"), "60");
    // Known clients go on; once the window has passed, the table has room.
    CheckAndComplete("203.0.113.5");
    // Every check so far ran at one monotonic time, so 300,000 ms later all windows have passed
    // and the new client finds room.
    m_clock.monotonicMs += 300'000;
    EXPECT_TRUE(Check("203.0.113.7", token).check.has_value());

    // The used-token table holds two tokens.
    settings = TestSettings();
    // Two used tokens fill this table, so a third check is 503 table-full. Used tokens are held by
    // their wall-clock expiry. After 61 s both are past it, and the table has room, though the
    // held token has expired too, hence a fresh one.
    settings.nonceTableSize = 2;
    Make(settings);
    CheckAndComplete("203.0.113.5");
    CheckAndComplete("203.0.113.5");
    const std::string refused = Token("203.0.113.5");
    full = Check("203.0.113.5", refused);
    EXPECT_EQ(full.answer.status, 503u);
    EXPECT_EQ(ErrorCode(full.answer), "table-full");
    // Once the used tokens have expired, the table has room again.
    m_clock.unixSeconds += 61;
    const std::string fresh = Token("203.0.113.5");
    EXPECT_TRUE(Check("203.0.113.5", fresh).check.has_value());
}

TEST_F(ServerCheckService, ForwardedForCountsFromTrustedProxiesOnly)
{
    struct Case {
        const char* name;
        const char* peer;
        std::vector<std::string> headers;
        const char* client;  // nullptr: 400 bad-forwarded-for
    };
    // Headers count only when the peer is a trusted proxy. Entries are read from the right across
    // all instances, last instance first, and trusted proxies are skipped. The first other entry
    // is the client, and nothing to its left is parsed. With only proxies, the leftmost is taken.
    // Each entry read must be a bare address, with IPv6 optionally bracketed; a port, bracketed
    // IPv4, a name or an empty entry on the way gives 400.
    const Case cases[] = {
        {"untrusted peer: header ignored", "203.0.113.9", {"198.51.100.7"}, "203.0.113.9"},
        {"untrusted peer: malformed header ignored", "203.0.113.9", {"garbage"}, "203.0.113.9"},
        {"proxy without header", "192.0.2.10", {}, "192.0.2.10"},
        {"proxy, one entry", "192.0.2.10", {"198.51.100.7"}, "198.51.100.7"},
        {"rightmost entry", "192.0.2.10", {"203.0.113.1, 198.51.100.7"}, "198.51.100.7"},
        {"spaces and tabs", "192.0.2.10", {" 203.0.113.1 ,\t198.51.100.7\t"}, "198.51.100.7"},
        {"second proxy skipped", "192.0.2.10", {"198.51.100.7, 192.0.2.11"}, "198.51.100.7"},
        {"every instance, last first", "192.0.2.10", {"203.0.113.1", "198.51.100.7"}, "198.51.100.7"},
        {"proxy in the last instance", "192.0.2.10", {"198.51.100.7", "192.0.2.11"}, "198.51.100.7"},
        {"client's own words not read", "192.0.2.10", {"garbage, 198.51.100.7"}, "198.51.100.7"},
        {"earlier instance not read", "192.0.2.10", {"garbage", "198.51.100.7"}, "198.51.100.7"},
        {"only proxies: the leftmost", "192.0.2.10", {"192.0.2.11"}, "192.0.2.11"},
        {"IPv6 bare", "192.0.2.10", {"2001:db8::7"}, "2001:db8::7"},
        {"IPv6 in brackets", "192.0.2.10", {"[2001:db8::7]"}, "2001:db8::7"},
        {"mapped IPv4 is IPv4", "192.0.2.10", {"::ffff:198.51.100.7"}, "198.51.100.7"},
        {"mapped proxy peer", "::ffff:192.0.2.10", {"198.51.100.7"}, "198.51.100.7"},
        {"malformed rightmost", "192.0.2.10", {"198.51.100.7, garbage"}, nullptr},
        {"malformed after a proxy", "192.0.2.10", {"198.51.100.7, bad, 192.0.2.11"}, nullptr},
        {"malformed last instance", "192.0.2.10", {"198.51.100.7", "x"}, nullptr},
        {"empty header", "192.0.2.10", {""}, nullptr},
        {"empty entry", "192.0.2.10", {"198.51.100.7,"}, nullptr},
        {"with a port", "192.0.2.10", {"198.51.100.7:4000"}, nullptr},
        {"IPv4 in brackets", "192.0.2.10", {"[198.51.100.7]"}, nullptr},
        {"IPv6 with a port", "192.0.2.10", {"[2001:db8::7]:443"}, nullptr},
        {"a name", "192.0.2.10", {"unknown"}, nullptr},
    };
    for (const Case& c : cases) {
        // GET /ip answers with the client address as worked out, plus a line feed, so it shows the
        // forwarded-for result directly.
        const HttpAnswer answer = Request("GET", "/ip", c.peer, {}, c.headers).answer;
        if (c.client == nullptr) {
            EXPECT_EQ(answer.status, 400u) << c.name;
            EXPECT_EQ(ErrorCode(answer), "bad-forwarded-for") << c.name;
            continue;
        }
        EXPECT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.body, std::string(c.client) + '\n') << c.name;
    }
}

TEST_F(ServerCheckService, AMalformedForwardedForIsNeverACheckOfTheProxy)
{
    const std::string token = Token("198.51.100.7");
    // Right of a valid client sits a malformed entry with quotes, CR LF and 100 more bytes. It is
    // read first, so the request is refused rather than falling back to the proxy as client.
    const std::string junk = "198.51.100.7, \"<evil>\"\r\n" + std::string(100, 'x');
    const CCheckService::Handling handling = Check("192.0.2.10", token, {}, {junk});
    EXPECT_FALSE(handling.check.has_value());
    EXPECT_EQ(handling.answer.status, 400u);
    EXPECT_EQ(ErrorCode(handling.answer), "bad-forwarded-for");
    // The entry is shown in the message, shortened and without the client's quotes or line breaks.
    const std::string message = Json(handling.answer).value("message").toString().toStdString();
    EXPECT_EQ(message.find('"' + std::string("<evil>")), std::string::npos) << message;
    EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    EXPECT_LT(message.size(), 120u) << message;
    EXPECT_NE(Log().back().find("status=400 result=bad-forwarded-for"), std::string::npos) << Log().back();

    // A token asked for through the proxy belongs to the client, never to the proxy.
    const HttpAnswer forwarded = TokenAnswer("192.0.2.10", 8080, {"198.51.100.7"});
    ASSERT_EQ(forwarded.status, 200u) << forwarded.body;
    EXPECT_EQ(Json(forwarded).value("address").toString(), "198.51.100.7");
    const CCheckService::Handling proxied =
        Check("192.0.2.10", Json(forwarded).value("token").toString().toStdString(), {}, {"198.51.100.7"});
    ASSERT_TRUE(proxied.check.has_value()) << proxied.answer.body;
    EXPECT_EQ(proxied.check->request.address, Ip("198.51.100.7"));
    // The proxy itself with no header is refused as a target.
    EXPECT_EQ(TokenAnswer("192.0.2.10").status, 403u);
}

TEST_F(ServerCheckService, AMappedIPv4ClientIsThatIPv4Address)
{
    // A token asked for over a dual-stack socket checks the plain IPv4 address...
    const HttpAnswer mapped = TokenAnswer("::ffff:203.0.113.5");
    ASSERT_EQ(mapped.status, 200u) << mapped.body;
    EXPECT_EQ(Json(mapped).value("address").toString(), "203.0.113.5");
    // The check comes from the plain address, and the token made over the mapped one still
    // matches, since both unmap to 203.0.113.5.
    const CCheckService::Handling handling =
        Check("203.0.113.5", Json(mapped).value("token").toString().toStdString());
    ASSERT_TRUE(handling.check.has_value()) << handling.answer.body;
    EXPECT_TRUE(handling.check->request.address.IsV4());
    m_service->Complete(*handling.check, {ConnectOutcome::Refused, ECONNREFUSED, {}});
    // ...and shares that address's rate.
    for (int i = 0; i < 9; ++i)
        CheckAndComplete(i % 2 == 0 ? "::ffff:203.0.113.5" : "203.0.113.5");
    // One check before plus nine alternating between the two forms make ten for one key. The next
    // check is then 429, whichever form it comes from.
    EXPECT_EQ(Check("::ffff:203.0.113.5", Token("203.0.113.5")).answer.status, 429u);
    // Mapped loopback is loopback.
    EXPECT_EQ(TokenAnswer("::ffff:127.0.0.1").status, 403u);
}

TEST_F(ServerCheckService, RoutesMethodsAndBodyLimitAtTheHead)
{
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::uint64_t> length;
        unsigned status;  // 0: nothing to say yet
        const char* allow;
    };
    // AtHead decides from method, path and declared length before any body is read, and no value
    // means go on. Bodies up to 4096 bytes pass, while 4097 and even UINT64_MAX are 413. A known
    // path with another method is 405 with an Allow header. Paths match exactly, case included,
    // else 404.
    const Case cases[] = {
        {"GET", "/ip", std::nullopt, 0, nullptr},
        {"HEAD", "/health", std::nullopt, 0, nullptr},
        {"POST", "/v1/check", 4096, 0, nullptr},
        {"POST", "/v1/check", 4097, 413, nullptr},
        {"POST", "/v1/token", UINT64_MAX, 413, nullptr},
        {"GET", "/v1/token", std::nullopt, 405, "POST"},
        {"DELETE", "/v1/check", std::nullopt, 405, "POST"},
        {"POST", "/ip", std::nullopt, 405, "GET, HEAD"},
        {"GET", "/v1/tokens", std::nullopt, 404, nullptr},
        {"GET", "/IP", std::nullopt, 404, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<HttpAnswer> answer = m_service->AtHead(c.method, c.path, c.length);
        if (c.status == 0) {
            EXPECT_FALSE(answer.has_value()) << c.method << ' ' << c.path;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << c.method << ' ' << c.path;
        EXPECT_EQ(answer->status, c.status) << c.method << ' ' << c.path;
        EXPECT_EQ(Header(*answer, "Allow"), c.allow ? c.allow : "") << c.method << ' ' << c.path;
        EXPECT_FALSE(ErrorCode(*answer).empty()) << c.method << ' ' << c.path;
    }
    // A body the reader marked too large is also refused with 413 by Handle, with no body content
    // present.
    RequestInfo big;
    big.method = "POST";
    big.path = "/v1/token";
    big.peer = Ip("203.0.113.5");
    big.bodyTooLarge = true;
    EXPECT_EQ(m_service->Handle(big).answer.status, 413u);
}

// ---- The token itself ----

TokenFields SomeFields()
{
    // Fixed fields let the token tests run without a service. The nonce bytes follow i * 17 + 3, a
    // varied, nonzero pattern.
    TokenFields fields;
    fields.address = Ip("203.0.113.5");
    fields.port = 8080;
    fields.protocol = Protocol::Tcp;
    for (std::size_t i = 0; i < fields.nonce.size(); ++i)
        fields.nonce[i] = static_cast<std::uint8_t>(i * 17 + 3);
    fields.expires = 1'800'000'060;
    return fields;
}

QByteArray Decode(const std::string& token)
{
    // Base64url decoding, to reach the token's raw bytes.
    return QByteArray::fromBase64(QByteArray::fromStdString(token), QByteArray::Base64UrlEncoding);
}

std::string Encode(const QByteArray& bytes)
{
    // Re-encodes without '=' padding, the text form MakeToken produces.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

TEST(ServerCheckToken, RoundTripsItsFieldsForTheCallerOnly)
{
    const TokenFields fields = SomeFields();
    const std::string token = MakeToken(kKey, fields);
    EXPECT_EQ(token.size(), 102u);
    // Every character must come from the base64url alphabet: letters, digits, '-' and '_'.
    for (char c : token)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;

    // The token verifies at its expiry second and is bound to the address. The mapped form of that
    // address is valid. Another address gives OtherAddress with the fields still decoded, and one
    // second past expiry gives Expired.
    const TokenCheck valid = VerifyToken(kKey, token, Ip("203.0.113.5"), fields.expires);
    EXPECT_EQ(valid.status, TokenStatus::Valid);
    EXPECT_EQ(valid.fields, fields);
    EXPECT_EQ(VerifyToken(kKey, token, Ip("::ffff:203.0.113.5"), fields.expires).status, TokenStatus::Valid);
    const TokenCheck other = VerifyToken(kKey, token, Ip("203.0.113.6"), fields.expires);
    EXPECT_EQ(other.status, TokenStatus::OtherAddress);
    EXPECT_EQ(other.fields, fields);
    EXPECT_EQ(VerifyToken(kKey, token, Ip("203.0.113.5"), fields.expires + 1).status, TokenStatus::Expired);

    TokenFields v6 = fields;
    v6.address = Ip("2001:db8::5");
    const std::string v6Token = MakeToken(kKey, v6);
    // With now at 0 the token is far from expiry, so only the address decides.
    EXPECT_EQ(VerifyToken(kKey, v6Token, Ip("2001:db8::5"), 0).status, TokenStatus::Valid);
    EXPECT_EQ(VerifyToken(kKey, v6Token, Ip("2001:db8::6"), 0).status, TokenStatus::OtherAddress);
}

TEST(ServerCheckToken, EveryChangedBitIsMalformed)
{
    const TokenFields fields = SomeFields();
    const QByteArray bytes = Decode(MakeToken(kKey, fields));
    // 76 bytes: 44 bytes of fields, then the 32-byte HMAC-SHA-256 that the re-signing test below
    // appends.
    ASSERT_EQ(bytes.size(), 76);
    // Each bit of every byte, fields and MAC alike: the MAC no longer fits.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray changed = bytes;
            // Each single-bit flip, 608 in all, must be Malformed, since the MAC covers every
            // field byte and itself changes with any flipped MAC bit.
            changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
            EXPECT_EQ(VerifyToken(kKey, Encode(changed), fields.address, 0).status, TokenStatus::Malformed)
                << "byte " << i << " bit " << bit;
        }
    }
    // The same bytes under another key, or a key one byte shorter.
    EXPECT_EQ(VerifyToken(QByteArray("velmora test key, 32 bytes long?"), MakeToken(kKey, fields), fields.address, 0)
                  .status,
              TokenStatus::Malformed);
    // A key one byte shorter is a different HMAC key, so the MAC no longer fits.
    EXPECT_EQ(VerifyToken(kKey.left(31), MakeToken(kKey, fields), fields.address, 0).status, TokenStatus::Malformed);
}

TEST(ServerCheckToken, OnlyItsOwnTextForm)
{
    const TokenFields fields = SomeFields();
    const std::string token = MakeToken(kKey, fields);
    // The last character carries the last 2 bits of data and 4 spare bits that must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 76 bytes are 608 bits, and 101 characters carry 606 of them. The 102nd character holds the
    // last 2 bits in the high end of its 6-bit index, plus 4 spare bits. Keeping the high bits and
    // trying all 16 low values must be accepted exactly once.
    const std::size_t last = alphabet.find(token.back());
    ASSERT_NE(last, std::string::npos);
    int accepted = 0;
    for (std::size_t spare = 0; spare < 16; ++spare) {
        std::string variant = token;
        variant.back() = alphabet[(last & ~std::size_t{15}) | spare];
        if (VerifyToken(kKey, variant, fields.address, 0).status == TokenStatus::Valid)
            ++accepted;
    }
    EXPECT_EQ(accepted, 1) << "exactly one text per token";

    // None of these texts is accepted: a character missing or extra, '=' padding, standard-base64
    // '+' or '/', a space or NUL in the middle, or a run of 'A' of the right length.
    const std::string texts[] = {
        "",
        token.substr(1),
        token + "A",
        token + "=",
        token.substr(0, 50) + "+" + token.substr(51),
        token.substr(0, 50) + "/" + token.substr(51),
        token.substr(0, 50) + " " + token.substr(51),
        token.substr(0, 50) + std::string(1, '\0') + token.substr(51),
        std::string(token.size(), 'A'),
    };
    for (const std::string& text : texts)
        EXPECT_EQ(VerifyToken(kKey, text, fields.address, 0).status, TokenStatus::Malformed) << text;
}

// A token whose MAC fits but whose version or protocol this service does not
// know (a later format, a forged field under a leaked key) is not taken.
TEST(ServerCheckToken, UnknownVersionOrProtocolIsMalformedEvenWithAGoodMac)
{
    const TokenFields fields = SomeFields();
    const QByteArray bytes = Decode(MakeToken(kKey, fields));
    const auto resigned = [](QByteArray data) {
        // Rebuilds the MAC over the label and the first 44 bytes, then appends it, so a field can
        // be changed and still carry a fitting MAC.
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, kKey);
        mac.addData(QByteArray("velmora-check-token/1"));
        mac.addData(data.left(44));
        return Encode(data.left(44) + mac.result());
    };
    // The MAC as computed here is the service's: unchanged fields verify.
    ASSERT_EQ(VerifyToken(kKey, resigned(bytes), fields.address, 0).status, TokenStatus::Valid);
    // Byte 0 is set to 2 and to 0, and byte 1 to 0 and to 99. Each is Malformed although its MAC
    // fits.
    for (const auto& [index, value] : {std::pair{0, 2}, std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 99}}) {
        QByteArray changed = bytes;
        changed[index] = static_cast<char>(value);
        EXPECT_EQ(VerifyToken(kKey, resigned(changed), fields.address, 0).status, TokenStatus::Malformed)
            << "byte " << index << " = " << value;
    }
}

// ---- What the asker's listener sends ----

TEST(ServerGreeting, JudgesWhatTheListenerSent)
{
    // The token includes '-' and '_', which pass into the greeting unchanged.
    const std::string token = "abc-_123";
    EXPECT_EQ(GreetingLine(token), "VELMORA-CHECK/1 abc-_123\r\n");
    struct Case {
        std::string received;
        ReplyKind kind;
        const char* excerpt;
    };
    // Answered means the received bytes start with exactly the greeting, CR LF included; whatever
    // follows is ignored. No bytes at all is Silent. Anything else is OtherService with an excerpt
    // made by EscapeBytes, cut short for long replies.
    const Case cases[] = {
        {"", ReplyKind::Silent, ""},
        {"VELMORA-CHECK/1 abc-_123\r\n", ReplyKind::Answered, ""},
        {"VELMORA-CHECK/1 abc-_123\r\nanything after", ReplyKind::Answered, ""},
        // Not the line exactly: another token, a bare line feed, a prefix, other case.
        {"VELMORA-CHECK/1 abc-_124\r\n", ReplyKind::OtherService, "VELMORA-CHECK/1 abc-_124\\x0D\\x0A"},
        {"VELMORA-CHECK/1 abc-_123\n", ReplyKind::OtherService, "VELMORA-CHECK/1 abc-_123\\x0A"},
        {"VELMORA-CHECK/1 abc-_12", ReplyKind::OtherService, "VELMORA-CHECK/1 abc-_12"},
        {"VELMORA-CHECK/1 abc-_1234\r\n", ReplyKind::OtherService, "VELMORA-CHECK/1 abc-_1234\\x0D\\x0A"},
        {"velmora-check/1 abc-_123\r\n", ReplyKind::OtherService, "velmora-check/1 abc-_123\\x0D\\x0A"},
        {" VELMORA-CHECK/1 abc-_123\r\n", ReplyKind::OtherService, " VELMORA-CHECK/1 abc-_123\\x0D\\x0A"},
        {std::string("\0", 1), ReplyKind::OtherService, "\\x00"},
        {"220 mail ESMTP\r\n", ReplyKind::OtherService, "220 mail ESMTP\\x0D\\x0A"},
        {std::string(100, 'z'), ReplyKind::OtherService, "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
    };
    for (const Case& c : cases) {
        const ReplyJudgement judgement = JudgeReply(c.received, token);
        EXPECT_EQ(judgement.kind, c.kind) << EscapeBytes(c.received, 200);
        EXPECT_EQ(judgement.excerpt, c.excerpt) << EscapeBytes(c.received, 200);
    }
    // The greeting must come within the bytes a check reads.
    EXPECT_EQ(JudgeReply(std::string(kMaxReplyBytes, ' ') + GreetingLine(token), token).kind, ReplyKind::OtherService);
}

TEST(ServerGreeting, EscapesEverythingButPrintableAscii)
{
    struct Case {
        std::string bytes;
        std::size_t max;
        const char* escaped;
    };
    // Printable ASCII passes through except the backslash, which becomes \x5C so any backslash in
    // the output starts an escape. Other bytes become \x and two uppercase hex digits. max counts
    // input bytes, not output characters: "\r\nxyz" with max 2 gives both escapes, eight
    // characters.
    const Case cases[] = {
        {"plain text ~!", 64, "plain text ~!"},
        {"a\\b", 64, "a\\x5Cb"},
        {"tab\there", 64, "tab\\x09here"},
        {"\x7f\x80\xff", 64, "\\x7F\\x80\\xFF"},
        {"\xe4\xb8\xad", 64, "\\xE4\\xB8\\xAD"},
        {std::string("a\0b", 3), 64, "a\\x00b"},
        {"abcdef", 3, "abc"},
        {"\r\nxyz", 2, "\\x0D\\x0A"},
        {"", 64, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeBytes(c.bytes, c.max), c.escaped) << c.escaped;
}

TEST(ServerGreeting, AReplyIsCompleteAtALineFeedOrTheByteLimit)
{
    // A reply is complete once a line feed arrives, alone or after CR, or once it reaches
    // kMaxReplyBytes. A CR by itself is not enough.
    EXPECT_FALSE(ReplyComplete(""));
    EXPECT_FALSE(ReplyComplete("VELMORA-CHECK/1 abc\r"));
    EXPECT_TRUE(ReplyComplete("VELMORA-CHECK/1 abc\r\n"));
    EXPECT_TRUE(ReplyComplete("\n"));
    EXPECT_FALSE(ReplyComplete(std::string(kMaxReplyBytes - 1, 'x')));
    EXPECT_TRUE(ReplyComplete(std::string(kMaxReplyBytes, 'x')));
}

}  // namespace
