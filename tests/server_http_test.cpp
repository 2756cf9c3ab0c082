// SPDX-License-Identifier: MIT
// velmora-server over real HTTP on loopback: CHttpServer with the real check
// service and a connect-back of the test's own, asked with a raw-socket client
// (support/server/HttpProbe.h). Loopback is never a target, so the check flow
// comes through 127.0.0.1 as a trusted proxy whose X-Forwarded-For names a
// documentation address that the settings allow.

#include "server/CheckService.h"
#include "server/HttpServer.h"
#include "server/SystemClock.h"
#include "support/server/AddressLiterals.h"
#include "support/server/HttpProbe.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace server;
using server_testing::Net;
using namespace server_testing;

namespace {

// Upper bound for every wait in these tests (socket exchanges, WaitStarted, a server stop), so a
// hung server fails the test instead of blocking it.
constexpr auto kWait = std::chrono::seconds(30);

// Connect-backs that the test answers: at once with a chosen result, or held
// until the test releases them. `done` runs on the fake's own thread.
class CFakeConnectBack final : public IConnectBack {
public:
    // m_thread is the last member, so the mutex, queue and flags already exist when Run starts on
    // the new thread; declaring it earlier would let Run touch members that are not yet built.
    CFakeConnectBack() : m_thread([this] { Run(); }) {}
    // Shutdown joins the worker before the members go; any queued callbacks are destroyed with the
    // deque without being called.
    ~CFakeConnectBack() override { Shutdown(); }

    // Only records the request and queues its callback; done is called later from the worker
    // thread, so Start returns at once, as a real asynchronous connect-back would.
    void Start(const ConnectBackRequest& request, Done done) override
    {
        std::lock_guard lock(m_mutex);
        m_started.push_back(request);
        m_queue.push_back({request, std::move(done)});
        m_changed.notify_all();
    }

    // What every later connect-back finds; nothing: they wait for Release.
    void AnswerWith(std::optional<ConnectBackResult> result)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(result);
        m_changed.notify_all();
    }
    // Answers the connect-backs waiting now with `result`.
    void Release(const ConnectBackResult& result)
    {
        std::lock_guard lock(m_mutex);
        // Only the items queued right now are released: with two waiting, m_released grows by 2
        // and the worker answers the next two items with this result, while later ones fall back
        // to m_answer or keep waiting.
        m_released += m_queue.size();
        m_releaseResult = result;
        m_changed.notify_all();
    }
    // Returns false when fewer than count requests have reached Start within kWait, so tests can
    // ASSERT on it before acting on a check in flight.
    bool WaitStarted(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_started.size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can inspect it while the worker keeps
    // running.
    std::vector<ConnectBackRequest> Started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    // Stops answering; what still waits is dropped, never answered.
    void Shutdown()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
        }
        // joinable makes a second call harmless: the fixture's Stop and the destructor both call
        // Shutdown.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    struct Item {
        ConnectBackRequest request;
        Done done;
    };
    // Worker loop: takes queued items in order and answers each with a pending release or the
    // standing answer, calling done outside the lock.
    void Run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            // Wakes on stop, or when an item is queued and either a standing answer or a release
            // is there; stop is checked first, which is why Shutdown drops what still waits.
            m_changed.wait(lock, [&] { return m_stopping || (!m_queue.empty() && (m_answer || m_released > 0)); });
            if (m_stopping)
                return;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            ConnectBackResult result;
            // A pending release is spent before the standing answer, one count per item answered.
            if (m_released > 0) {
                --m_released;
                result = m_releaseResult;
            } else {
                result = *m_answer;
            }
            // done runs server code; calling it unlocked keeps Start and the test's methods usable
            // meanwhile and keeps m_mutex from being held while that code runs.
            lock.unlock();
            item.done(result);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    std::vector<ConnectBackRequest> m_started;
    std::optional<ConnectBackResult> m_answer;
    // Number of queued items still to be answered with m_releaseResult.
    std::size_t m_released = 0;
    ConnectBackResult m_releaseResult;
    bool m_stopping = false;
    std::thread m_thread;
};

const std::vector<std::pair<std::string, std::string>> kForwarded = {{"X-Forwarded-For", "198.51.100.7"}};

class ServerHttp : public ::testing::Test {
protected:
    // Only settings are filled here; tests change them further before calling Start, because the
    // service and server are built from them there.
    void SetUp() override
    {
        m_service.trustedProxies = {Net("127.0.0.1")};
        m_service.allowedNetworks = {Net("198.51.100.0/24")};
        // Port 0 lets the kernel pick a free port, which Start reads back through Bound.
        m_http.listen = {ListenAddress{CIpAddress::Parse("127.0.0.1").value(), 0}};
        m_http.maxConnectionsPerAddress = 0;
    }
    void TearDown() override { Stop(); }

    void Start()
    {
        // The check service is built here rather than in SetUp so each test's changes to m_service
        // take effect; log lines are gathered under m_logMutex.
        m_checks = std::make_unique<CCheckService>(m_service, QByteArray(32, 'k'), m_clock, [this](const std::string& line) {
            std::lock_guard lock(m_logMutex);
            m_log.push_back(line);
        });
        // m_checks and m_connectBack are members declared before m_server, so they are destroyed
        // after it.
        m_server = std::make_unique<CHttpServer>(m_http, *m_checks, m_connectBack, nullptr);
        ASSERT_EQ(m_server->Bound().size(), 1u);
        m_port = m_server->Bound().front().port;
        // A zero port would mean Bound did not report the kernel's choice, and every Send would go
        // nowhere.
        ASSERT_NE(m_port, 0);
    }
    void Stop()
    {
        // The fake stops first so its worker no longer calls done into a server being destroyed; a
        // held connect-back is dropped unanswered.
        m_connectBack.Shutdown();
        m_server.reset();
    }

    HttpReply Send(const std::string& request) { return Exchange("127.0.0.1", m_port, request, kWait); }

    // Asks for a token through the trusted proxy for the given port over TCP; expects 200 and
    // returns the JSON "token" field, which is empty if the field is absent.
    std::string Token(int port = 8080)
    {
        const HttpReply reply = Send(RequestText("POST", "/v1/token", kForwarded,
                                                 R"({"port":)" + std::to_string(port) + R"(,"protocol":"tcp"})"));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.Json().value("token").toString().toStdString();
    }
    std::string CheckRequest(const std::string& token)
    {
        // The token is pasted into the JSON unescaped, so it must be a plain string without
        // quotes.
        return RequestText("POST", "/v1/check", kForwarded, R"({"token":")" + token + R"("})");
    }

    CServiceSettings m_service;
    CHttpSettings m_http;
    CSystemClock m_clock;
    CFakeConnectBack m_connectBack;
    std::unique_ptr<CCheckService> m_checks;
    std::unique_ptr<CHttpServer> m_server;
    std::uint16_t m_port = 0;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

// Headers every answer must carry; `what` names the case in failure messages.
void ExpectCommonHeaders(const HttpReply& reply, const std::string& what)
{
    EXPECT_EQ(reply.Header("cache-control"), "no-store") << what;
    EXPECT_NE(reply.Header("content-security-policy").find("default-src 'none'"), std::string::npos) << what;
    EXPECT_NE(reply.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos) << what;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << what;
}

TEST_F(ServerHttp, EveryAnswerHasItsStatusJsonErrorAndCommonHeaders)
{
    // One check per window: the check just below uses it, so the "second check in the window" case
    // gets 429.
    m_service.rateCount = 1;
    Start();
    // A standing Refused answer lets every check finish without the test releasing it.
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Refused, ECONNREFUSED, {}});
    const std::string used = Token();
    ASSERT_EQ(Send(CheckRequest(used)).status, 200);

    struct Case {
        std::string name;
        std::string request;
        int status;
        const char* error;  // nullptr: not an error answer
        const char* header = nullptr;
        const char* headerValue = nullptr;
    };
    // The array is built before the loop, so the Token() call in the rate-limited case runs now;
    // its check then finds the window already spent by the check above.
    const Case cases[] = {
        {"ip", RequestText("GET", "/ip"), 200, nullptr},
        {"ip through the proxy", RequestText("GET", "/ip", kForwarded), 200, nullptr},
        {"health", RequestText("GET", "/health"), 200, nullptr},
        {"token", RequestText("POST", "/v1/token", kForwarded, R"({"port":80,"protocol":"tcp"})"), 200, nullptr},
        {"bad json", RequestText("POST", "/v1/token", kForwarded, "{port:80}"), 400, "bad-json"},
        {"bad port", RequestText("POST", "/v1/token", kForwarded, R"({"port":0,"protocol":"tcp"})"), 400, "bad-port"},
        {"loopback target", RequestText("POST", "/v1/token", {}, R"({"port":80,"protocol":"tcp"})"), 403,
         "refused-target"},
        {"bad forwarded-for", RequestText("GET", "/ip", {{"X-Forwarded-For", "198.51.100.7, nonsense"}}), 400,
         "bad-forwarded-for"},
        {"bad token", RequestText("POST", "/v1/check", kForwarded, R"({"token":"x"})"), 400, "bad-token"},
        {"second check in the window", CheckRequest(Token()), 429, "rate-limited", "retry-after"},
        {"no such path", RequestText("GET", "/v2/check"), 404, "not-found"},
        {"wrong method", RequestText("PUT", "/v1/token", {}, "{}"), 405, "method-not-allowed", "allow", "POST"},
        {"wrong method on ip", RequestText("POST", "/ip", {}, ""), 405, "method-not-allowed", "allow", "GET, HEAD"},
        {"body too large", RequestText("POST", "/v1/token", kForwarded, std::string(4097, ' ')), 413,
         "body-too-large"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = Send(c.request);
        ASSERT_EQ(reply.status, c.status) << c.name << '\n' << reply.raw;
        ExpectCommonHeaders(reply, c.name);
        if (c.error != nullptr) {
            EXPECT_EQ(reply.Header("content-type"), "application/json") << c.name;
            EXPECT_EQ(reply.Json().value("error").toString(), c.error) << c.name;
            EXPECT_FALSE(reply.Json().value("message").toString().isEmpty()) << c.name;
        }
        if (c.header != nullptr) {
            EXPECT_TRUE(reply.Has(c.header)) << c.name;
            if (c.headerValue != nullptr)
                EXPECT_EQ(reply.Header(c.header), c.headerValue) << c.name;
        }
    }
    // /ip answers the peer when there is no X-Forwarded-For and the forwarded address through the
    // proxy, each followed by a newline.
    EXPECT_EQ(Send(RequestText("GET", "/ip")).body, "127.0.0.1\n");
    EXPECT_EQ(Send(RequestText("GET", "/ip", kForwarded)).body, "198.51.100.7\n");
    EXPECT_EQ(Send(RequestText("GET", "/health")).body, "ok\n");
    // HEAD must give the status and common headers of GET with no body.
    const HttpReply head = Exchange("127.0.0.1", m_port, RequestText("HEAD", "/health"), kWait);
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_TRUE(head.body.empty()) << head.raw;
    ExpectCommonHeaders(head, "HEAD");
}

TEST_F(ServerHttp, ACheckConnectsBackToTheForwardedClientAndAnswersWhatItFound)
{
    Start();
    const std::string token = Token(51234);
    // The connect-back reports a service that sent the protocol line with this token, which the
    // service answers as "answered" and "proven".
    m_connectBack.AnswerWith(ConnectBackResult{ConnectOutcome::Connected, 0, "VELMORA-CHECK/1 " + token + "\r\n"});
    const HttpReply reply = Send(CheckRequest(token));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    ExpectCommonHeaders(reply, "check");
    const QJsonObject answer = reply.Json();
    EXPECT_EQ(answer.value("reason").toString(), "answered");
    EXPECT_TRUE(answer.value("reachable").toBool());
    EXPECT_TRUE(answer.value("proven").toBool());
    EXPECT_EQ(answer.value("address").toString(), "198.51.100.7");
    EXPECT_EQ(answer.value("port").toInt(), 51234);
    EXPECT_EQ(answer.value("protocol").toString(), "tcp");

    const std::vector<ConnectBackRequest> started = m_connectBack.Started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].address.ToString(), "198.51.100.7");
    EXPECT_EQ(started[0].port, 51234);

    // The same token again is refused without a connect-back.
    EXPECT_EQ(Send(CheckRequest(token)).status, 409);
    EXPECT_EQ(m_connectBack.Started().size(), 1u);
}

TEST_F(ServerHttp, ABodyOverTheLimitIs413WhateverItsFraming)
{
    Start();
    // Declared too large: answered from the head, before the body is sent.
    CProbeConnection declared("127.0.0.1", m_port);
    // Only the head is sent, with no body bytes, so a 413 here can only come from Content-Length.
    ASSERT_TRUE(declared.Send("POST /v1/token HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Length: 100000000\r\n\r\n"));
    const HttpReply early = declared.Read(kWait);
    EXPECT_EQ(early.status, 413) << early.raw;
    EXPECT_EQ(early.Json().value("error").toString(), "body-too-large");

    // Chunked, so that only its bytes tell.
    std::string chunked = "POST /v1/check HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "400" is hex for 1024, so five chunks carry 5120 bytes, more than the 4097-byte body that
    // already draws 413 in the first test.
    for (int i = 0; i < 5; ++i)
        chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    // Send writes everything at once; the limit must be enforced on the chunk bytes read, since
    // there is no Content-Length to refuse early.
    const HttpReply late = Send(chunked);
    EXPECT_EQ(late.status, 413) << late.raw;
    EXPECT_EQ(late.Json().value("error").toString(), "body-too-large");
    ExpectCommonHeaders(late, "chunked");

    // A chunked body within the limit is read whole.
    const std::string body = R"({"port":80,"protocol":"tcp"})";
    // The chunk size is written in hex: the 28-byte body gives the size line "1c".
    const HttpReply fits = Send("POST /v1/token HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: "
                                "198.51.100.7\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                QByteArray::number(static_cast<int>(body.size()), 16).toStdString() + "\r\n" + body +
                                "\r\n0\r\n\r\n");
    EXPECT_EQ(fits.status, 200) << fits.raw;
}

TEST_F(ServerHttp, AClientThatSendsOneByteAtATimeIsCutOffByTheRequestDeadline)
{
    // A 500 ms deadline for the whole request, far shorter than the minute the byte-by-byte
    // sending below would take.
    m_http.requestDeadline = std::chrono::milliseconds(500);
    Start();
    // A request that would take a minute at this pace; every byte keeps the
    // connection from being idle, so only the request deadline ends it.
    const std::string request = RequestText("GET", "/health", {{"X-Padding", std::string(600, 'p')}});
    CProbeConnection slow("127.0.0.1", m_port);
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    bool cut = false;
    // Each byte is followed by up to 100 ms of watching for a close; more than 600 bytes at that
    // pace outlast the deadline many times over.
    for (std::size_t i = 0; i < request.size() && std::chrono::steady_clock::now() < giveUp; ++i) {
        // A failed write and a closed connection both count as being cut off.
        if (!slow.Send(request.substr(i, 1)) || slow.WaitClosed(std::chrono::milliseconds(100))) {
            cut = true;
            break;
        }
    }
    // If every byte went out without a close, the server still has until kWait to close the
    // connection.
    if (!cut)
        cut = slow.WaitClosed(kWait);
    EXPECT_TRUE(cut) << "the server kept a connection that sent " << request.size() << " bytes one at a time";
    // The cut must come without an answer: parsing what the client received yields status 0.
    EXPECT_EQ(ParseReply(slow.Received()).status, 0) << slow.Received();

    // A request sent at once on a new connection is answered as usual.
    EXPECT_EQ(Send(RequestText("GET", "/health")).status, 200);
}

TEST_F(ServerHttp, ConnectionsPerAddressAreCapped)
{
    m_http.maxConnectionsPerAddress = 3;
    Start();
    std::vector<CProbeConnection> held;
    for (int i = 0; i < 3; ++i) {
        // Each connection is built in place in the vector and then connected, so the open socket
        // stays owned by its element.
        held.emplace_back();
        ASSERT_TRUE(held.back().Connect("127.0.0.1", m_port));
    }
    // The fourth is accepted by the kernel and closed by the server unanswered.
    CProbeConnection fourth("127.0.0.1", m_port);
    fourth.Send(RequestText("GET", "/health"));
    EXPECT_TRUE(fourth.WaitClosed(kWait));
    EXPECT_EQ(ParseReply(fourth.Received()).status, 0) << fourth.Received();
    // The three held are served.
    for (CProbeConnection& connection : held) {
        ASSERT_TRUE(connection.Send(RequestText("GET", "/health")));
        EXPECT_EQ(connection.Read(kWait).status, 200);
    }
    // Once they are gone, another connection is taken (as soon as the server has seen them close).
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    // Retries until the first 200 or kWait, since a connection made before the server has seen the
    // others close is turned away and reads status 0.
    while (status != 200 && std::chrono::steady_clock::now() < giveUp)
        status = Send(RequestText("GET", "/health")).status;
    EXPECT_EQ(status, 200);
}

TEST_F(ServerHttp, ChecksInFlightAreAnsweredWhenTheServerStops)
{
    Start();
    const std::string token = Token();
    // The check runs on another thread because Send blocks until the connect-back is answered;
    // with no AnswerWith, the fake keeps it queued.
    auto answer = std::async(std::launch::async, [&] { return Send(CheckRequest(token)); });
    ASSERT_TRUE(m_connectBack.WaitStarted(1));

    // Stopping waits for the check; the connect-back then ends it.
    auto stopped = std::async(std::launch::async, [&] { m_server->Stop(kWait); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Releasing the one waiting connect-back lets the check finish, which lets Stop return.
    m_connectBack.Release({ConnectOutcome::Connected, 0, "VELMORA-CHECK/1 " + token + "\r\n"});
    const HttpReply reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.Json().value("reason").toString(), "answered");
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(m_checks->ChecksInFlight(), 0u);
}

TEST_F(ServerHttp, ChecksStillInFlightAtTheEndOfTheWaitAreAnsweredAsErrors)
{
    Start();
    const std::string token = Token();
    auto answer = std::async(std::launch::async, [&] { return Send(CheckRequest(token)); });
    ASSERT_TRUE(m_connectBack.WaitStarted(1));
    // A zero wait ends the check in flight at once; its client still gets a 200 whose reason is
    // "error".
    m_server->Stop(std::chrono::milliseconds(0));
    const HttpReply reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.Json().value("reason").toString(), "error");
    EXPECT_FALSE(reply.Json().value("reachable").toBool());
    EXPECT_EQ(m_checks->ChecksInFlight(), 0u);
    // The connect-back's late answer changes nothing.
    m_connectBack.Release({ConnectOutcome::Refused, ECONNREFUSED, {}});
}

TEST_F(ServerHttp, AConnectBackThatNeverEndsIsEndedAfterItsTotalTimeAndGrace)
{
    // The connect-back is never answered, so only checkTotal plus checkGrace, 500 ms in all, ends
    // the check.
    m_service.checkTotal = std::chrono::milliseconds(300);
    m_http.checkGrace = std::chrono::milliseconds(200);
    Start();
    const HttpReply reply = Send(CheckRequest(Token()));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.Json().value("reason").toString(), "error");
    EXPECT_EQ(m_checks->ChecksInFlight(), 0u);
}

}  // namespace
