// SPDX-License-Identifier: MIT
// velmora-server's page for people, its form route, the Host and Origin rules
// and the older clients' GET /port/N, over real HTTP on loopback: CHttpServer
// with the real check service and a connect-back of the test's own. Loopback is
// never a target, so checks come through 127.0.0.1 as a trusted proxy whose
// X-Forwarded-For names a documentation address that the settings allow.

#include "server/CheckService.h"
#include "server/HttpServer.h"
#include "server/SystemClock.h"
#include "support/server/HttpProbe.h"

#include <QCryptographicHash>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

using namespace server;
using namespace server_testing;

namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kClient = "192.0.2.7";

// Connect-backs answered from the fake's own thread with the result set last;
// while held, they wait until the test lets them go.
class CScriptedConnectBack final : public IConnectBack {
public:
    // m_thread is the last member, so everything Run uses exists before the thread starts.
    CScriptedConnectBack() : m_thread([this] { Run(); }) {}
    // Stops the worker and joins it; callbacks still queued are destroyed without being called.
    ~CScriptedConnectBack() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

    // Records the request for Started and queues only its callback; the worker answers it later.
    void Start(const ConnectBackRequest& request, Done done) override
    {
        std::lock_guard lock(m_mutex);
        m_started.push_back(request);
        m_queue.push_back(std::move(done));
        m_changed.notify_all();
    }
    // The result is read when an item is answered, not when it is queued, so a later call also
    // decides items already waiting; hold = true keeps every item queued until a call with hold
    // false.
    void AnswerWith(ConnectBackResult result, bool hold = false)
    {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_hold = hold;
        m_changed.notify_all();
    }
    bool WaitStarted(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_started.size() >= count; });
    }
    std::vector<ConnectBackRequest> Started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    void Run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            // Wakes on stop, or when a callback is queued and answers are not held.
            m_changed.wait(lock, [&] { return m_stopping || (!m_queue.empty() && !m_hold); });
            // Left waiting at the end: the server ends those checks itself when it stops.
            if (m_stopping)
                return;
            Done done = std::move(m_queue.front());
            m_queue.pop_front();
            // Copied under the lock, so an AnswerWith made while done runs cannot change the
            // result being delivered.
            const ConnectBackResult result = m_result;
            // done runs server code, so it is called without m_mutex held.
            lock.unlock();
            done(result);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Done> m_queue;
    std::vector<ConnectBackRequest> m_started;
    // Refused by default, so a check finishes even in a test that never calls AnswerWith.
    ConnectBackResult m_result{ConnectOutcome::Refused, ECONNREFUSED, {}};
    bool m_hold = false;
    bool m_stopping = false;
    std::thread m_thread;
};

// One raw request, built field by field and sent whole by Send.
struct Request {
    std::string method = "GET";
    std::string path = "/";
    // Nothing: no Host line (HTTP/1.0).
    std::optional<std::string> host = "check.example.org";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string Text() const
    {
        // Without a host the request line says HTTP/1.0, so a request with no Host line is still
        // well formed.
        std::string text = method + ' ' + path + (host ? " HTTP/1.1\r\nHost: " + *host + "\r\n" : " HTTP/1.0\r\n");
        // Every request asks for the connection to close after one answer.
        text += "Connection: close\r\n";
        for (const auto& [name, value] : headers)
            text += name + ": " + value + "\r\n";
        // A POST always carries Content-Length, so an empty POST body is sent as "Content-Length:
        // 0".
        if (method == "POST" || !body.empty())
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }
    // Returns *this so calls chain, as in Post(...).Forwarded().Header("Accept-Language",
    // "zh-TW").
    Request& Header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // As the trusted proxy, for the documentation address that may be checked.
    Request& Forwarded() { return Header("X-Forwarded-For", kClient); }
};

// A POST with the default Host "check.example.org"; callers add headers by chaining.
Request Post(std::string path, std::string body)
{
    Request request;
    request.method = "POST";
    request.path = std::move(path);
    request.body = std::move(body);
    return request;
}

// SHA-256 of the text in Base64, the form of a Content-Security-Policy 'sha256-...' source.
std::string Base64Sha256(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toBase64()
        .toStdString();
}

// The text between `open` and the next `close` in `text`; empty when absent.
std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const std::size_t start = text.find(open);
    if (start == std::string::npos)
        return {};
    // The search for close starts after open, so open and close may share text; only the first
    // open counts, for example Between("<h2>a</h2><h2>b</h2>", "<h2>", "</h2>") gives "a".
    const std::size_t end = text.find(close, start + open.size());
    return end == std::string::npos ? std::string() : text.substr(start + open.size(), end - start - open.size());
}

class ServerPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A one-address network: only the loopback peer counts as a trusted proxy.
        m_service.trustedProxies = {CIpNetwork::Parse("127.0.0.1").value()};
        m_service.allowedNetworks = {CIpNetwork::Parse("192.0.2.0/24").value()};
        m_http.listen = {ListenAddress{CIpAddress::Parse("127.0.0.1").value(), 0}};
        m_http.maxConnectionsPerAddress = 0;
    }
    // The server goes first; the fixture's other members are destroyed after it, in reverse order
    // of declaration.
    void TearDown() override { m_server.reset(); }

    void Start()
    {
        // No log callback is given to the service here.
        m_checks = std::make_unique<CCheckService>(m_service, QByteArray(32, 'k'), m_clock, nullptr);
        m_server = std::make_unique<CHttpServer>(m_http, *m_checks, m_connectBack, nullptr);
        ASSERT_EQ(m_server->Bound().size(), 1u);
        m_port = m_server->Bound().front().port;
    }
    HttpReply Send(const Request& request) { return Exchange("127.0.0.1", m_port, request.Text(), kWait); }

    CServiceSettings m_service;
    CHttpSettings m_http;
    CSystemClock m_clock;
    // Declared before the server, so that it outlives it.
    CScriptedConnectBack m_connectBack;
    std::unique_ptr<CCheckService> m_checks;
    std::unique_ptr<CHttpServer> m_server;
    std::uint16_t m_port = 0;
};

// A page is HTML with the UTF-8 content type and a title; JSON error answers fail this.
bool IsPage(const HttpReply& reply)
{
    return reply.Header("content-type") == "text/html; charset=utf-8" &&
           reply.body.find("<title>") != std::string::npos;
}

TEST_F(ServerPage, OnlyConfiguredHostNamesAreServedWithAnyPort)
{
    // Host matching ignores case, a trailing dot and any numeric port, as the served cases show; a
    // name merely containing a configured one does not match.
    m_service.hosts = {"check.example.org", "[2001:db8::1]", "192.0.2.9"};
    Start();
    struct Case {
        std::optional<std::string> host;
        bool served;
    };
    const Case cases[] = {
        {"check.example.org", true},
        {"CHECK.Example.ORG:8080", true},
        {"check.example.org.", true},
        {"[2001:db8::1]:80", true},
        {"[2001:DB8::1]", true},
        {"192.0.2.9:8080", true},
        {"evil.example", false},
        {"check.example.org.evil.example", false},
        {"evil.check.example.org", false},
        {"127.0.0.1", false},
        {"check.example.org:http", false},
        {"check.example.org:8080:80", false},
        {"[2001:db8::1", false},
        {std::nullopt, false},
    };
    for (const Case& test : cases) {
        const std::string what = test.host.value_or("(no Host)");
        // Each host is tried on a known route, the API's /ip and an unknown path, so the 421 must
        // come before routing.
        for (const char* path : {"/", "/ip", "/no-such-path"}) {
            Request request;
            request.path = path;
            request.host = test.host;
            const HttpReply reply = Send(request);
            if (test.served) {
                EXPECT_NE(reply.status, 421) << what << ' ' << path;
                continue;
            }
            // Refused before anything else, the wrong path too: a rebound name learns nothing.
            EXPECT_EQ(reply.status, 421) << what << ' ' << path << '\n' << reply.raw;
            EXPECT_EQ(reply.Header("content-type"), "application/json") << what;
            EXPECT_EQ(reply.Json().value("error").toString(), "misdirected-request") << what;
            EXPECT_EQ(reply.Header("cache-control"), "no-store") << what;
            EXPECT_FALSE(reply.Header("content-security-policy").empty()) << what;
        }
    }
    // A POST to the API with a foreign Host goes nowhere near a check.
    Request token = Post("/v1/token", R"({"port":8080,"protocol":"tcp"})").Forwarded();
    token.host = "evil.example";
    EXPECT_EQ(Send(token).status, 421);
    EXPECT_TRUE(m_connectBack.Started().empty());
}

TEST_F(ServerPage, WithoutConfiguredHostsAnyHostIsServedAndThePageWorks)
{
    Start();
    for (const std::optional<std::string> host :
         {std::optional<std::string>("anything.example:8080"), std::optional<std::string>("127.0.0.1"),
          std::optional<std::string>()}) {
        Request request;
        request.host = host;
        const HttpReply reply = Send(request);
        EXPECT_EQ(reply.status, 200) << host.value_or("(no Host)");
        EXPECT_TRUE(IsPage(reply)) << reply.raw;
    }
}

TEST_F(ServerPage, PostsFromAnotherOriginAreRefused)
{
    m_service.hosts = {"check.example.org", "other.example.org"};
    // A high rate allowance so that the many allowed form posts are not turned away as
    // rate-limited.
    m_service.rateCount = 100;
    Start();
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {"check.example.org:8080", std::nullopt, true},
        {"check.example.org:8080", "http://check.example.org:8080", true},
        {"check.example.org:8080", "https://CHECK.example.org:8080", true},
        // Behind a TLS proxy the Host has no port: the scheme's default on both sides.
        {"check.example.org", "https://check.example.org", true},
        {"check.example.org", "http://check.example.org", true},
        {"check.example.org", "https://check.example.org:443", true},
        {"check.example.org:80", "http://check.example.org", true},
        {"check.example.org:8080", "http://check.example.org", false},
        {"check.example.org", "http://check.example.org:8443", false},
        {"check.example.org", "https://check.example.org:80", false},
        {"check.example.org", "http://evil.example", false},
        // Another configured name is another origin all the same.
        {"check.example.org", "http://other.example.org", false},
        {"check.example.org", "null", false},
        {"check.example.org", "", false},
        {"check.example.org", "ftp://check.example.org", false},
        {"check.example.org", "http://check.example.org/", false},
        {"check.example.org", "http://check.example.org.evil.example", false},
        {"check.example.org", "http://user@check.example.org", false},
        {"check.example.org", "check.example.org", false},
    };
    // The form route starts a connect-back, so it needs an answer to finish.
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Refused, ECONNREFUSED, {}});
    std::size_t checks = 0;
    for (const Case& test : cases) {
        const std::string what = test.host + " from " + test.origin.value_or("(no Origin)");
        // Takes the Request by value, so the token and form posts each get their own copy with the
        // case's Host and Origin.
        const auto post = [&](Request request) {
            request.host = test.host;
            if (test.origin)
                request.Header("Origin", *test.origin);
            return Send(request.Forwarded());
        };
        const HttpReply token = post(Post("/v1/token", R"({"port":8080,"protocol":"tcp"})"));
        const HttpReply form = post(Post("/check", "port=8080&protocol=tcp"));
        if (test.allowed) {
            EXPECT_EQ(token.status, 200) << what << '\n' << token.raw;
            EXPECT_EQ(form.status, 200) << what << '\n' << form.raw;
            // Counts the form posts allowed through, each of which starts one connect-back.
            ++checks;
        } else {
            for (const HttpReply* reply : {&token, &form}) {
                EXPECT_EQ(reply->status, 403) << what << '\n' << reply->raw;
                EXPECT_EQ(reply->Json().value("error").toString(), "foreign-origin") << what;
            }
        }
        // A GET is never refused for its Origin (a page of another site may link here).
        Request get;
        get.host = test.host;
        if (test.origin)
            get.Header("Origin", *test.origin);
        EXPECT_EQ(Send(get).status, 200) << what;
    }
    // Only the allowed form posts reached a connect-back.
    EXPECT_EQ(m_connectBack.Started().size(), checks);
}

TEST_F(ServerPage, LanguageFollowsAcceptLanguageWithItsQValues)
{
    Start();
    struct Case {
        std::optional<std::string> acceptLanguage;
        bool chinese;
    };
    // Higher q wins and equal q goes to the one listed first: "zh-TW;q=0.5, en;q=0.6" gives
    // English, "zh-TW;q=0.5, en;q=0.5" Chinese; "*" with a higher weight than zh beats it; q=0, q
    // above 1, a non-numeric q and other parameters do not choose Chinese; zh-CN and zh-Hans stay
    // English.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"zh-TW", true},
        {"ZH-tw", true},
        {"zh", true},
        {"zh-Hant", true},
        {"zh-Hant-HK", true},
        {"zh-HK", true},
        {"zh-CN", false},
        {"zh-Hans-CN", false},
        {"en", false},
        {"fr", false},
        {"fr, zh-TW;q=0.8", true},
        {"fr;q=1.0, ja;q=0.9, zh;q=0.3", true},
        {"en-US,en;q=0.9,zh-TW;q=0.8", false},
        {"zh-TW,zh;q=0.9,en-US;q=0.8,en;q=0.7", true},
        {"en;q=0.5, zh;q=0.9", true},
        {"zh-TW;q=0.5, en;q=0.6", false},
        {"zh-TW;q=0.5, en;q=0.5", true},
        {"en;q=0.5, zh-TW;q=0.5", false},
        {"zh-TW;q=0, en;q=0.1", false},
        {"zh-TW;q=0", false},
        {"*;q=0.5, zh-TW;q=0.4", false},
        {"*;q=0.3, zh-TW;q=0.4", true},
        {"zh-TW;q=1.5, en;q=0.1", false},
        {"zh-TW;q=abc", false},
        {"zh-TW ; q=0.9 , en ; q=0.8", true},
        {"zh-TW;level=1", false},
    };
    for (const Case& test : cases) {
        Request request;
        if (test.acceptLanguage)
            request.Header("Accept-Language", *test.acceptLanguage);
        const HttpReply reply = Send(request);
        const std::string what = test.acceptLanguage.value_or("(none)");
        ASSERT_EQ(reply.status, 200) << what;
        // The header and the html lang attribute both name the chosen language, and the title must
        // be the text for it.
        EXPECT_EQ(reply.Header("content-language"), test.chinese ? "zh-Hant-TW" : "en") << what;
        EXPECT_NE(reply.body.find(test.chinese ? "<html lang=\"zh-Hant-TW\">" : "<html lang=\"en\">"),
                  std::string::npos)
            << what;
        EXPECT_EQ(Between(reply.body, "<title>", "</title>"),
                  test.chinese ? "Velmora 連接埠檢查" : "Velmora port check")
            << what;
        // The answer depends on Accept-Language, so Vary must name it.
        EXPECT_NE(reply.Header("vary").find("Accept-Language"), std::string::npos) << what;
    }
}

TEST_F(ServerPage, PageShowsTheClientAfterTheTrustedProxy)
{
    Start();
    Request request;
    request.Forwarded();
    const HttpReply reply = Send(request);
    ASSERT_EQ(reply.status, 200);
    // Through the proxy the page shows the forwarded client, not the loopback peer.
    EXPECT_EQ(Between(reply.body, "<strong id=\"address\">", "</strong>"), kClient);
    // Without the proxy's header the peer itself is the client.
    EXPECT_EQ(Between(Send(Request()).body, "<strong id=\"address\">", "</strong>"), "127.0.0.1");
    // The form works without the script: it posts to the form route.
    EXPECT_NE(reply.body.find("<form id=\"check\" method=\"post\" action=\"/check\">"), std::string::npos);
}

TEST_F(ServerPage, TextFromTheClientAndTheCheckedServiceIsEscaped)
{
    Start();
    // Another service answers with markup; its excerpt is printable ASCII already.
    m_connectBack.AnswerWith(
        ConnectBackResult{ConnectOutcome::Connected, 0, "<script>alert(\"x&y\")</script><b onclick='z'>\r\n"});
    const HttpReply result = Send(Post("/check", "port=8080&protocol=tcp").Forwarded());
    ASSERT_EQ(result.status, 200) << result.raw;
    ASSERT_TRUE(IsPage(result));
    EXPECT_NE(result.body.find("data-code=\"other-service\""), std::string::npos);
    // < > " & and ' become entities, and the CR LF the service sent are shown as the text
    // \x0D\x0A, so no markup from the checked service reaches the page.
    EXPECT_NE(result.body.find("&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;&lt;b onclick=&#39;z&#39;&gt;"
                               "\\x0D\\x0A"),
              std::string::npos)
        << result.body;
    EXPECT_EQ(result.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(result.body.find("<b onclick"), std::string::npos);
    ASSERT_EQ(m_connectBack.Started().size(), 1u);
    // The form check went to the forwarded client on the posted port.
    EXPECT_EQ(m_connectBack.Started()[0].address.ToString(), kClient);
    EXPECT_EQ(m_connectBack.Started()[0].port, 8080);

    // A port that is no port comes back in the form, escaped, with nothing checked.
    const HttpReply badPort = Send(Post("/check", "port=%22%3E%3Cscript%3Ex%3C/script%3E&protocol=tcp").Forwarded());
    EXPECT_EQ(badPort.status, 400);
    EXPECT_NE(badPort.body.find("data-code=\"bad-port\""), std::string::npos);
    EXPECT_NE(badPort.body.find("value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos)
        << badPort.body;
    EXPECT_EQ(badPort.body.find("<script>x"), std::string::npos);

    // A proxy's malformed header: the page says so, escaped.
    Request hostileProxy;
    hostileProxy.Header("X-Forwarded-For", "<img src=x onerror=alert(1)>");
    const HttpReply proxied = Send(hostileProxy);
    EXPECT_EQ(proxied.status, 400);
    EXPECT_TRUE(IsPage(proxied));
    EXPECT_EQ(proxied.body.find("<img"), std::string::npos) << proxied.body;
    // Still one: neither the bad port nor the malformed proxy header started a connect-back.
    EXPECT_EQ(m_connectBack.Started().size(), 1u);
}

TEST_F(ServerPage, FormRouteShowsEachResultInThePageLanguage)
{
    m_service.rateCount = 100;
    Start();
    struct Case {
        ConnectBackResult result;
        const char* code;
        const char* heading;
    };
    // Each outcome maps to its own data-code, and the zh-TW heading tells reachable from
    // unreachable.
    const Case cases[] = {
        {{ConnectOutcome::Refused, ECONNREFUSED, {}}, "refused", "無法連上"},
        {{ConnectOutcome::TimedOut, ETIMEDOUT, {}}, "timed-out", "無法連上"},
        {{ConnectOutcome::Connected, 0, {}}, "connected-silent", "可以連上"},
        {{ConnectOutcome::Connected, 0, "SSH-2.0-OpenSSH_9.2\r\n"}, "other-service", "可以連上"},
    };
    for (const Case& test : cases) {
        m_connectBack.AnswerWith(test.result);
        // Asking for zh-TW selects the Chinese headings checked below.
        const HttpReply reply =
            Send(Post("/check", "port=51413&protocol=tcp").Forwarded().Header("Accept-Language", "zh-TW"));
        ASSERT_EQ(reply.status, 200) << test.code << '\n' << reply.raw;
        // Only the result section is searched, so the code, heading and address must appear inside
        // it.
        const std::string box = Between(reply.body, "<section id=\"result\"", "</section>");
        EXPECT_NE(box.find(std::string("data-code=\"") + test.code + '"'), std::string::npos) << box;
        EXPECT_EQ(Between(box, "<h2>", "</h2>"), test.heading) << box;
        EXPECT_NE(box.find("192.0.2.7"), std::string::npos) << box;
        // The form keeps the port for another try.
        EXPECT_NE(reply.body.find("value=\"51413\""), std::string::npos);
    }
    // The form route checks TCP only; the caller's own loopback is refused as a target.
    const HttpReply udp = Send(Post("/check", "port=51413&protocol=udp").Forwarded());
    EXPECT_EQ(udp.status, 400);
    EXPECT_NE(udp.body.find("data-code=\"bad-protocol\""), std::string::npos);
    // No X-Forwarded-For, so the client is the loopback peer itself.
    const HttpReply loopback = Send(Post("/check", "port=51413"));
    EXPECT_EQ(loopback.status, 403);
    EXPECT_NE(loopback.body.find("data-code=\"refused-target\""), std::string::npos);
    // Only the four cases reached a connect-back; the UDP and loopback posts did not.
    EXPECT_EQ(m_connectBack.Started().size(), std::size(cases));
}

TEST_F(ServerPage, EveryAnswerIsUncachedWithAPolicyAndWithoutCorsHeaders)
{
    // The /port route is switched on so that it is covered by this test too.
    m_service.compatPortRoute = true;
    m_service.hosts = {"check.example.org"};
    Start();
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Refused, ECONNREFUSED, {}});
    Request wrongHost;
    wrongHost.host = "evil.example";
    Request preflight;
    preflight.method = "OPTIONS";
    preflight.path = "/v1/token";
    preflight.Header("Origin", "http://evil.example").Header("Access-Control-Request-Method", "POST");
    Request head;
    head.method = "HEAD";
    // Pages, the form, the API, errors, a wrong Host, a foreign Origin and a CORS preflight all
    // pass through the same header checks.
    const std::vector<std::pair<std::string, Request>> requests = {
        {"page", Request().Header("Origin", "http://evil.example")},
        {"page head", head},
        {"form", Post("/check", "port=8080").Forwarded().Header("Origin", "http://check.example.org")},
        {"form refused", Post("/check", "port=8080")},
        {"ip", [] { Request r; r.path = "/ip"; return r; }()},
        {"token", Post("/v1/token", R"({"port":8080,"protocol":"tcp"})").Forwarded()},
        {"port route", [] { Request r; r.path = "/port/8080"; return r.Forwarded(); }()},
        {"not found", [] { Request r; r.path = "/nothing"; return r; }()},
        {"wrong host", wrongHost},
        {"foreign origin", Post("/v1/token", "{}").Header("Origin", "http://evil.example")},
        {"preflight", preflight},
    };
    for (const auto& [name, request] : requests) {
        const HttpReply reply = Exchange("127.0.0.1", m_port, request.Text(), kWait);
        ASSERT_NE(reply.status, 0) << name;
        EXPECT_EQ(reply.Header("cache-control"), "no-store") << name;
        const std::string policy = reply.Header("content-security-policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << name;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << name;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << name;
        // No answer may carry any access-control- header, the refused preflight included.
        for (const auto& [header, value] : reply.headers)
            EXPECT_FALSE(header.starts_with("access-control-")) << name << ": " << header << ": " << value;
    }
    // A preflight is not honoured: OPTIONS on the token route gets 405.
    EXPECT_EQ(Exchange("127.0.0.1", m_port, preflight.Text(), kWait).status, 405);
}

TEST_F(ServerPage, PagePolicyAllowsExactlyItsOwnStyleAndScript)
{
    Start();
    // Both the plain page and a form result page, since each carries the script and style.
    for (const Request& request : {Request(), Post("/check", "port=8080").Forwarded()}) {
        const HttpReply reply = Send(request);
        ASSERT_TRUE(IsPage(reply)) << reply.raw;
        const std::string policy = reply.Header("content-security-policy");
        // One policy: the common one for the API must not be sent beside it.
        EXPECT_EQ(policy.find("form-action 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("form-action 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("base-uri 'none'"), std::string::npos) << policy;
        const std::string script = Between(reply.body, "<script>", "</script>");
        const std::string style = Between(reply.body, "<style>", "</style>");
        ASSERT_FALSE(script.empty());
        ASSERT_FALSE(style.empty());
        // The policy allows the inline script and style by their hashes, so any change to either
        // text must change the hash the server sends.
        EXPECT_NE(policy.find("script-src 'sha256-" + Base64Sha256(script) + "'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'sha256-" + Base64Sha256(style) + "'"), std::string::npos) << policy;
        // No other executable script, no outside resource, no inline handler.
        std::size_t scripts = 0;
        // Counts every opening <script tag, including the one holding the JSON texts.
        for (std::size_t at = reply.body.find("<script"); at != std::string::npos;
             at = reply.body.find("<script", at + 1))
            ++scripts;
        EXPECT_EQ(scripts, 2u);  // the texts (application/json) and the script
        EXPECT_EQ(reply.body.find("src="), std::string::npos);
        EXPECT_EQ(reply.body.find("http://"), std::string::npos);
        EXPECT_EQ(reply.body.find("https://"), std::string::npos);
        // No tag may carry an on... attribute, such as onclick=.
        EXPECT_FALSE(std::regex_search(reply.body, std::regex(R"(<[^>]*\son[a-z]+\s*=)")));
        // The page names its own origin to its form route (never "Origin: null").
        EXPECT_EQ(reply.Header("referrer-policy"), "same-origin");
    }
}

// Unless compatPortRoute is set, /port/N is unknown and starts no check.
TEST_F(ServerPage, PortRouteIsOffByDefault)
{
    Start();
    Request request;
    request.path = "/port/8080";
    EXPECT_EQ(Send(request.Forwarded()).status, 404);
    EXPECT_TRUE(m_connectBack.Started().empty());
}

TEST_F(ServerPage, PortRouteAnswersIpPortAndReachable)
{
    m_service.compatPortRoute = true;
    // A high rate allowance so the four cases below are not rate-limited.
    m_service.rateCount = 100;
    Start();
    struct Case {
        ConnectBackResult result;
        bool reachable;
    };
    const Case cases[] = {
        {{ConnectOutcome::Connected, 0, "anything\n"}, true},
        {{ConnectOutcome::Connected, 0, {}}, true},
        {{ConnectOutcome::Refused, ECONNREFUSED, {}}, false},
        {{ConnectOutcome::TimedOut, ETIMEDOUT, {}}, false},
    };
    for (const Case& test : cases) {
        m_connectBack.AnswerWith(test.result);
        Request request;
        request.path = "/port/3389";
        const HttpReply reply = Send(request.Forwarded());
        ASSERT_EQ(reply.status, 200) << reply.raw;
        const QJsonObject answer = reply.Json();
        // QJsonObject lists its keys in sorted order, so the answer must have exactly these three
        // keys.
        EXPECT_EQ(answer.keys(), QStringList({"ip", "port", "reachable"}));
        EXPECT_EQ(answer.value("ip").toString(), kClient);
        EXPECT_EQ(answer.value("port").toInt(), 3389);
        EXPECT_EQ(answer.value("reachable").toBool(), test.reachable);
    }
    const std::vector<ConnectBackRequest> started = m_connectBack.Started();
    ASSERT_EQ(started.size(), std::size(cases));
    EXPECT_EQ(started[0].address.ToString(), kClient);
    EXPECT_EQ(started[0].port, 3389);
    EXPECT_EQ(started[0].protocol, Protocol::Tcp);

    // Only plain decimal numbers from 1 to 65535 with nothing after them are ports; signs,
    // exponents, percent-encoding and extra path parts all get bad-port.
    for (const char* path : {"/port/", "/port/0", "/port/65536", "/port/99999999999", "/port/abc", "/port/+80",
                             "/port/-1", "/port/80/x", "/port/1e3", "/port/%2B80"}) {
        Request request;
        request.path = path;
        const HttpReply reply = Send(request.Forwarded());
        EXPECT_EQ(reply.status, 400) << path << '\n' << reply.raw;
        EXPECT_EQ(reply.Json().value("error").toString(), "bad-port") << path;
    }
    // The /port route answers GET only.
    Request post = Post("/port/80", {});
    EXPECT_EQ(Send(post.Forwarded()).status, 405);
    // The caller itself on loopback: refused as any check would be.
    Request loopback;
    loopback.path = "/port/80";
    const HttpReply refused = Send(loopback);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.Json().value("error").toString(), "refused-target");
    EXPECT_EQ(m_connectBack.Started().size(), std::size(cases));
}

TEST_F(ServerPage, PortRouteAndFormShareTheRatesOfTheApi)
{
    m_service.compatPortRoute = true;
    // Two checks per window, shared by the /port route and the form: one of each uses them up.
    m_service.rateCount = 2;
    Start();
    Request port;
    port.path = "/port/80";
    port.Forwarded();
    EXPECT_EQ(Send(port).status, 200);
    EXPECT_EQ(Send(Post("/check", "port=80").Forwarded()).status, 200);
    // The third check is refused on either route: with JSON on the /port route and with a page on
    // the form route, both with Retry-After.
    const HttpReply limited = Send(port);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.Json().value("error").toString(), "rate-limited");
    EXPECT_FALSE(limited.Header("retry-after").empty());
    const HttpReply form = Send(Post("/check", "port=80").Forwarded().Header("Accept-Language", "zh-TW"));
    EXPECT_EQ(form.status, 429);
    EXPECT_TRUE(IsPage(form));
    EXPECT_NE(form.body.find("data-code=\"rate-limited\""), std::string::npos);
    EXPECT_FALSE(form.Header("retry-after").empty());
    EXPECT_EQ(m_connectBack.Started().size(), 2u);
}

TEST_F(ServerPage, PortRouteHoldsAPlaceInFlight)
{
    m_service.compatPortRoute = true;
    // One check in flight at most; the held answer keeps the first /port check in that place.
    m_service.maxChecksInFlight = 1;
    Start();
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Connected, 0, {}}, /*hold=*/true);
    Request first;
    first.path = "/port/1000";
    // Run on another thread, since Send blocks while the connect-back is held.
    auto held = std::async(std::launch::async, [&] { return Send(first.Forwarded()); });
    ASSERT_TRUE(m_connectBack.WaitStarted(1));

    Request second;
    second.path = "/port/2000";
    const HttpReply busy = Send(second.Forwarded());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Json().value("error").toString(), "busy");
    const HttpReply form = Send(Post("/check", "port=2000").Forwarded());
    EXPECT_EQ(form.status, 503);
    EXPECT_NE(form.body.find("data-code=\"busy\""), std::string::npos);

    // Lifts the hold; the queued callback gets this result, as the fake reads the result only when
    // answering.
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Connected, 0, {}});
    const HttpReply answered = held.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_TRUE(answered.Json().value("reachable").toBool());
    // Still one: the busy /port request and the busy form post never reached a connect-back.
    EXPECT_EQ(m_connectBack.Started().size(), 1u);
}

}  // namespace
