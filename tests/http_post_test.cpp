// SPDX-License-Identifier: MIT
// The platform's bounded JSON POST (libcurl) against a small HTTP server on
// loopback: the answer with its status and Retry-After, and each bound.

#include "platform/HttpPost.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSockets.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

std::string Url(const LoopbackHttpServer& server, const char* path = "/v1/token")
{
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// Every test calls the implementation that Real() returns, so each request goes over an actual
// loopback socket to the server.
platform::IHttpPost& RealPost()
{
    return platform::Service<platform::IHttpPost>::Real();
}

}  // namespace

TEST(HttpPost, SendsTheJsonBodyAndReturnsStatusBodyAndRetryAfter)
{
    LoopbackHttpServer server;
    const std::string body = R"({"error":"rate-limited"})";
    // The header name is in mixed case and its value has spaces around it, so the expected "17"
    // shows that the reader matches the name without regard to case and trims the value.
    server.Answer("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nretry-AFTER:  17 \r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const platform::HttpPostResult result = RealPost().PostJson(Url(server), R"({"port":8080})", {});
    // A 429 still counts as ok: ok means an answer arrived, whatever its status, and the failure
    // cases are for no answer or an answer refused by a bound.
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.answer.status, 429);
    EXPECT_EQ(result.answer.body, body);
    EXPECT_EQ(result.answer.retryAfter, "17");

    // Reads the recorded request only after the server has seen one, waiting at most ten seconds.
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
    const std::string request = server.Requests().front();
    EXPECT_TRUE(request.starts_with("POST /v1/token HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
    // 13 is the byte length of the body {"port":8080}.
    EXPECT_NE(request.find("Content-Length: 13\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("User-Agent: http_post_test\r\n"), std::string::npos) << request;
}

TEST(HttpPost, AnAnswerPastTheSizeLimitIsNotRead)
{
    LoopbackHttpServer server;
    // 40000 bytes against a 16 KiB bound (16384): the call fails as TooLarge and returns no
    // shortened body.
    server.Answer(LoopbackHttpServer::Response(200, std::string(40000, 'x'), "application/json"));
    platform::HttpPostLimits limits;
    limits.maxBody = 16 * 1024;
    const platform::HttpPostResult result = RealPost().PostJson(Url(server), "{}", limits);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, platform::HttpPostFailure::TooLarge);
}

TEST(HttpPost, AStalledServiceEndsAtTheTotalTime)
{
    LoopbackHttpServer server;
    // With a stalled server, only the 500 ms total time can end the call, and it must report
    // TimedOut, not Connection.
    server.Stall();
    platform::HttpPostLimits limits;
    limits.total = std::chrono::milliseconds(500);
    const platform::HttpPostResult result = RealPost().PostJson(Url(server), "{}", limits);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, platform::HttpPostFailure::TimedOut);
}

TEST(HttpPost, FailuresBeforeAnyAnswer)
{
    // A port with no listener makes the first case fail as Connection. The other three are refused
    // before any connection: an ftp scheme, a file URL and text that is not a URL.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/v1/check";
    const struct {
        std::string url;
        platform::HttpPostFailure failure;
    } cases[] = {
        {closed, platform::HttpPostFailure::Connection},
        {"ftp://127.0.0.1/v1/check", platform::HttpPostFailure::Refused},
        {"file:///etc/passwd", platform::HttpPostFailure::Refused},
        {"not a url", platform::HttpPostFailure::Refused},
    };
    for (const auto& c : cases) {
        const platform::HttpPostResult result = RealPost().PostJson(c.url, "{}", {});
        EXPECT_FALSE(result.ok) << c.url;
        EXPECT_EQ(result.failure, c.failure) << c.url << ": " << result.error;
    }
}

TEST(HttpPost, RedirectsAreNotFollowed)
{
    LoopbackHttpServer server;
    // The Location header points at port 1. The server must see exactly one request, and the 307
    // is returned as the answer itself.
    server.Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/v1/token\r\n"
                  "Content-Length: 0\r\n\r\n");
    const platform::HttpPostResult result = RealPost().PostJson(Url(server), "{}", {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.answer.status, 307);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The echo service's GET: no body, the same bounds as a POST.
TEST(HttpPost, GetAsksWithoutABodyWithinTheSameBounds)
{
    LoopbackHttpServer server;
    const std::string body = R"({"ip":"203.0.113.5","port":8080,"reachable":true})";
    server.Answer(LoopbackHttpServer::Response(200, body, "application/json"));
    const platform::HttpPostResult result = RealPost().GetJson(Url(server, "/api/port/8080"), {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.answer.status, 200);
    EXPECT_EQ(result.answer.body, body);
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
    const std::string request = server.Requests().front();
    EXPECT_TRUE(request.starts_with("GET /api/port/8080 HTTP/1.1\r\n")) << request;
    // A GET sends neither Content-Length nor Content-Type.
    EXPECT_EQ(request.find("Content-Length:"), std::string::npos) << request;
    EXPECT_EQ(request.find("Content-Type:"), std::string::npos) << request;

    LoopbackHttpServer large;
    large.Answer(LoopbackHttpServer::Response(200, std::string(40000, 'x'), "application/json"));
    // The limits argument is empty here, yet the call must fail as TooLarge, so the default body
    // bound is below 40000 bytes.
    const platform::HttpPostResult tooLarge = RealPost().GetJson(Url(large, "/port/1"), {});
    EXPECT_FALSE(tooLarge.ok);
    EXPECT_EQ(tooLarge.failure, platform::HttpPostFailure::TooLarge);

    // The scheme check applies to GET as it does to POST.
    const platform::HttpPostResult refused = RealPost().GetJson("ftp://127.0.0.1/port/1", {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.failure, platform::HttpPostFailure::Refused);
}
