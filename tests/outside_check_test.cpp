// SPDX-License-Identifier: MIT
// The outside check with a fake check service in place of the HTTP POST and
// this program's real check listener on loopback: the fake service connects
// back to 127.0.0.1 where the real one would connect to the public address.
// Then the service's errors and hostile answers, and the engine's two uses of
// the check.

#include "check/OutsideCheck.h"
#include "engine/VelmoraEngine.h"
#include "log/LogWriter.h"
#include "platform/HttpPost.h"
#include "support/FakeCheckService.h"
#include "support/FakePlatform.h"
#include "support/ForwardingSockets.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingEvents.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace testing_support;

// Declared outside the unnamed namespace, in QString's own global namespace, so gtest finds it by
// argument-dependent lookup and prints failing QString comparisons as quoted text.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Another program on the port: it answers each connection with its banner and
// closes, until it is destroyed.
class OtherProgram {
public:
    // Binds the port on loopback before the thread starts, so the listener is in place when the
    // constructor returns; Listening tells whether that bind worked.
    OtherProgram(std::uint16_t port, std::string banner) : m_listener(BoundLoopbackSocket(port, true, 5, true))
    {
        // The loop wakes at least every 50 ms to look at m_stop, so destruction waits about one
        // poll timeout at most; each accepted connection gets the banner and is closed when its Fd
        // leaves scope.
        m_thread = std::thread([this, banner = std::move(banner)] {
            while (!m_stop) {
                pollfd entry{m_listener.Get(), POLLIN, 0};
                // A timeout or an interrupted poll just goes round again to check m_stop.
                if (::poll(&entry, 1, 50) != 1)
                    continue;
                // MSG_NOSIGNAL on the send keeps a peer that has already hung up from raising
                // SIGPIPE and ending the test process.
                Fd connection(::accept(m_listener.Get(), nullptr, nullptr));
                ::send(connection.Get(), banner.data(), banner.size(), MSG_NOSIGNAL);
            }
        });
    }
    // Stops the loop before joining; without the flag the join would block forever.
    ~OtherProgram()
    {
        m_stop = true;
        m_thread.join();
    }
    bool Listening() const { return m_listener.Get() >= 0; }

private:
    // Declared before m_thread, so it is open before the thread reads it and is closed only after
    // the destructor has joined the thread.
    Fd m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One logged line as the tests compare it: text without its time stamp, with the colour and kind
// it was logged with.
struct Shown {
    QString text;
    LogColor color;
    LogKind kind;
};

class OutsideCheckTest : public ::testing::Test {
protected:
    // Each test gets a port that was free on loopback and a public address on loopback, so the
    // fake service's connection back reaches this process's own listener.
    OutsideCheckTest()
    {
        request.serviceURL = kService;
        request.port = FreeLoopbackPort();
        request.publicIP = kPublicOnLoopback;
    }

    // A fresh CLogWriter per run over the same RecordingEvents; events keeps the lines until a
    // test clears them.
    COutsideCheckResult Run()
    {
        CLogWriter log(events);
        return RunOutsideCheck(log, request);
    }
    std::vector<Shown> Lines() const
    {
        std::vector<Shown> shown;
        for (const LogLine& line : events.Lines())
            shown.push_back({WithoutTimeStamp(line.text), line.color, line.kind});
        return shown;
    }
    // The last line, which gives the verdict.
    Shown Last() const { return Lines().back(); }
    int Port() const { return request.port; }

    // Declared before useService, so the fake exists before it is installed and outlives the
    // install, which is undone first on destruction.
    FakeCheckService service;
    platform::ScopedFake<platform::IHttpPost> useService{service};
    RecordingEvents events;
    // Tests change request fields before calling Run; the constructor fills only the URL, port and
    // public address.
    COutsideCheckRequest request;
};

// The whole TCP path: a token request naming port and protocol, our listener greeting the
// service's connection with the token, then the check request returning the token. The 42 ms is
// the elapsed time the fake service reports for itself.
TEST_F(OutsideCheckTest, OurListenerGreetsTheServiceAndTheCheckIsProven)
{
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::Proven);
    EXPECT_EQ(result.reason, OutsideReason::Answered);
    EXPECT_TRUE(result.ownListener);
    EXPECT_EQ(result.address, kPublicOnLoopback);
    EXPECT_EQ(result.serviceElapsedMs, 42);
    // The greeting is the protocol tag, a space, the token and CRLF, exactly as the fake read it
    // from our listener.
    EXPECT_EQ(service.received, std::string("VELMORA-CHECK/1 ") + kToken + "\r\n");
    // The two requests, with our port and protocol, then our token.
    ASSERT_EQ(service.requests.size(), 2u);
    EXPECT_EQ(service.requests[0],
              std::string(kService) + "/v1/token {\"port\":" + std::to_string(Port()) + ",\"protocol\":\"tcp\"}");
    EXPECT_EQ(service.requests[1], std::string(kService) + "/v1/check {\"token\":\"" + kToken + "\"}");

    // The second line is not checked; the first announces the check and the third reports the
    // reply with both the round trip and the service's own time.
    const std::vector<Shown> lines = Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, QStringLiteral("向檢測服務 %1 要求從網際網路檢測 TCP 通訊埠 %2").arg(kService).arg(Port()));
    EXPECT_TRUE(lines[2].text.startsWith(QStringLiteral("檢測服務 %1 已回覆，耗時 ").arg(kService)));
    EXPECT_TRUE(lines[2].text.endsWith(QStringLiteral("(服務端 42 毫秒)")));
    EXPECT_EQ(Last().text, QStringLiteral("外部檢測成功：檢測服務從網際網路連上 %1 通訊埠 %2，並收到本程式的回應，IP 對應正確")
                               .arg(kPublicOnLoopback)
                               .arg(Port()));
    EXPECT_EQ(Last().color, kLogGreen);
    EXPECT_EQ(Last().kind, LogKind::Result);
    // The listener holds the port only for the check.
    EXPECT_EQ(ConnectLoopback(static_cast<std::uint16_t>(Port())).Get(), -1);
}

// With another program bound first, our listener cannot take the port; the check still goes ahead,
// the service reaches the other program and brings back its banner without the line end. The
// result is advice rather than an error: the banner may be the user's own service.
TEST_F(OutsideCheckTest, AServiceOfTheUsersOwnOnThePortIsSomethingElseThatAnswered)
{
    OtherProgram own(static_cast<std::uint16_t>(Port()), "SSH-2.0-OpenSSH_9.2\r\n");
    ASSERT_TRUE(own.Listening());
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::OtherService);
    EXPECT_EQ(result.reason, OutsideReason::OtherService);
    EXPECT_FALSE(result.ownListener);
    EXPECT_EQ(result.excerpt, "SSH-2.0-OpenSSH_9.2");

    const std::vector<Shown> lines = Lines();
    // True when some line has exactly this text and this colour.
    const auto has = [&](const QString& text, LogColor color) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Shown& s) { return s.text == text && s.color == color; });
    };
    EXPECT_TRUE(has(QStringLiteral("通訊埠 %1 已被本機其他程式使用，本程式無法在此通訊埠回應檢測服務，檢測仍繼續進行")
                        .arg(Port()),
                    kLogRed));
    EXPECT_TRUE(has(QStringLiteral("檢測服務連上 %1 通訊埠 %2，但回應的不是本程式，而是：「SSH-2.0-OpenSSH_9.2」")
                        .arg(kPublicOnLoopback)
                        .arg(Port()),
                    kLogRed));
    EXPECT_EQ(Last().text, QStringLiteral("通訊埠 %1 由本機其他程式使用，回應的可能是您自己的服務；若是如此，IP 對應是正確的")
                               .arg(Port()));
    EXPECT_EQ(Last().kind, LogKind::Advice);
}

// What the service says it found, when it found it with our listener up.
TEST_F(OutsideCheckTest, TheServicesFindingsBecomeVerdicts)
{
    // For each reason the service may report after reaching our listener: the verdict and the
    // final line, with %1 the address and %2 the port.
    struct Case {
        const char* reason;
        OutsideVerdict verdict;
        const char* line;  // %1 address, %2 port
    };
    const Case cases[] = {
        {"refused", OutsideVerdict::NotReachable,
         "外部檢測失敗：檢測服務連線到 %1 通訊埠 %2 被拒絕，請檢查路由器的通訊埠轉送設定"},
        {"timed-out", OutsideVerdict::NotReachable,
         "外部檢測失敗：檢測服務連線到 %1 通訊埠 %2 逾時，請檢查路由器的通訊埠轉送與防火牆設定"},
        {"unreachable", OutsideVerdict::NotReachable, "外部檢測失敗：檢測服務無法到達 %1"},
        {"error", OutsideVerdict::NotReachable, "外部檢測失敗：檢測服務連線到 %1 通訊埠 %2 時發生錯誤"},
        {"connected-silent", OutsideVerdict::OtherService,
         "檢測服務連上 %1 通訊埠 %2，但沒有收到任何回應，接受連線的不是本程式"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The fixture lives across the loop, so each case starts from an empty log.
        events.Clear();
        // Captures c by reference; the lambda is only called inside Run in the same iteration.
        service.check = [&](int port) { return Answer(200, Json(CheckObject(port, c.reason))); };
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_TRUE(result.ownListener);
        QString expected = QString::fromUtf8(c.line).arg(QLatin1String(kPublicOnLoopback));
        // Only lines that name the port have %2; QString::arg with no placeholder left would leave
        // the text alone and print a warning.
        if (expected.contains(QLatin1String("%2")))
            expected = expected.arg(Port());
        EXPECT_EQ(Last().text, expected);
        EXPECT_EQ(Last().color, kLogRed);
    }
}

// Behind a carrier's NAT or a second router the router's own forward cannot be
// what keeps the port closed: a failure then names the NAT in front, never the
// forward settings.
TEST_F(OutsideCheckTest, ANatInFrontOfTheRouterIsNamedInsteadOfTheForward)
{
    // Marks a NAT in front of the router; the two port-level failures are the ones whose advice
    // would otherwise point at the router's forward.
    request.natInFront = true;
    for (const char* reason : {"refused", "timed-out"}) {
        SCOPED_TRACE(reason);
        events.Clear();
        service.check = [&](int port) { return Answer(200, Json(CheckObject(port, reason))); };
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, OutsideVerdict::NotReachable);
        EXPECT_TRUE(Last().text.contains(QStringLiteral("路由器之前還有一層 NAT (見上方的診斷)"))) << Last().text.toStdString();
        EXPECT_FALSE(Last().text.contains(QStringLiteral("請檢查路由器"))) << Last().text.toStdString();
        EXPECT_EQ(Last().color, kLogRed);
    }
}

// The service's errors, and failures on the way to it: never a verdict.
TEST_F(OutsideCheckTest, ServiceErrorsGiveNoVerdict)
{
    using F = platform::HttpPostFailure;
    // atToken picks which of the two requests gives the answer; retryAfter is -1 when the service
    // gave no usable number of seconds.
    struct Case {
        const char* name;
        bool atToken;
        platform::HttpPostResult answer;
        NoVerdictWhy why;
        int retryAfter;
        const char* line;
    };
    // Body of a busy 503, shared by the two 503 cases.
    const std::string busy = R"({"error":"busy","message":"Too many checks are in flight."})";
    // The third value given to Answer becomes the retry time, 30 and 60 here, while text that is
    // not a plain number of seconds gives -1 and a line without a time. A 400 shows its error code
    // in parentheses, a non-JSON body shows '-', and a refused target shows the service's message.
    const Case cases[] = {
        {"429", false, Answer(429, R"({"error":"rate-limited","message":"At most 10 checks."})", "30"),
         NoVerdictWhy::RateLimited, 30, "檢測服務的檢測次數已達上限，請於 30 秒後再試"},
        {"503", false, Answer(503, busy, "60"), NoVerdictWhy::Busy, 60, "檢測服務忙碌中，請於 60 秒後再試"},
        {"503 without a time", false, Answer(503, busy, "Wed, 21 Oct 2015 07:28:00 GMT"), NoVerdictWhy::Busy, -1,
         "檢測服務忙碌中，請稍後再試"},
        {"400", false, Answer(400, R"({"error":"bad-token","message":"\"token\" is malformed."})"),
         NoVerdictWhy::ServiceError, -1, "檢測服務回覆錯誤 400 (bad-token)，無法判定外部檢測結果"},
        {"500 not JSON", true, Answer(500, "<html>oops</html>"), NoVerdictWhy::ServiceError, -1,
         "檢測服務回覆錯誤 500 (-)，無法判定外部檢測結果"},
        {"403 refused target", true,
         Answer(403, R"({"error":"refused-target","message":"This service does not connect to 10.0.0.1."})"),
         NoVerdictWhy::RefusedTarget, -1,
         "檢測服務不檢測此位址 (This service does not connect to 10.0.0.1.)，無法判定外部檢測結果"},
        {"down", true, Failure(F::Connection, "Couldn't connect to server"), NoVerdictWhy::ServiceDown, -1,
         "無法連上檢測服務 http://check.example.test (Couldn't connect to server)，無法判定外部檢測結果"},
        {"slow", false, Failure(F::TimedOut, "Operation timed out"), NoVerdictWhy::ServiceSlow, -1,
         "檢測服務 http://check.example.test 未在時限內回覆，無法判定外部檢測結果"},
        {"too large", false, Failure(F::TooLarge, "Exceeded the maximum allowed file size"), NoVerdictWhy::BadAnswer,
         -1, "檢測服務 http://check.example.test 的回覆格式不正確 (回覆過大)，無法判定外部檢測結果"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // Null lets the fake give its normal answer to a request, so only the chosen one of the
        // two is replaced.
        service.token = nullptr;
        // The conditional below yields the member itself, so the assignment replaces the token or
        // the check handler.
        service.check = nullptr;
        (c.atToken ? service.token : service.check) = [&](int) { return c.answer; };
        const COutsideCheckResult result = Run();
        // Every failure is a red error-kind line with no verdict, whichever request failed.
        EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
        EXPECT_EQ(result.why, c.why);
        EXPECT_EQ(result.retryAfterSeconds, c.retryAfter);
        EXPECT_EQ(Last().text, QString::fromUtf8(c.line));
        EXPECT_EQ(Last().color, kLogRed);
        EXPECT_EQ(Last().kind, LogKind::Error);
    }
}

// Answers that a real service never gives, or that are not about us: each is
// turned down with its reason, and no verdict is made of it.
TEST_F(OutsideCheckTest, HostileAnswersGiveNoVerdict)
{
    // body builds the JSON text from our port; why is the reason the answer is turned down.
    struct Case {
        const char* name;
        bool atToken;
        std::function<std::string(int port)> body;
        NoVerdictWhy why;
    };
    // token and check start from a valid object for the port, then let change spoil one field, so
    // each case breaks exactly one rule.
    const auto token = [](std::function<void(QJsonObject&)> change) {
        return [change](int port) {
            QJsonObject object = TokenObject(port);
            change(object);
            return Json(object);
        };
    };
    const auto check = [](const char* reason, std::function<void(QJsonObject&)> change) {
        return [reason, change](int port) {
            QJsonObject object = CheckObject(port, reason);
            change(object);
            return Json(object);
        };
    };
    // set inserts or replaces one key with the given value.
    const auto set = [](const char* key, QJsonValue value) {
        return [key, value](QJsonObject& object) { object.insert(QLatin1String(key), value); };
    };
    // AddressMismatch is kept apart from BadAnswer: a well-formed answer about another address, as
    // against one that breaks the format, such as a zero-padded address, an address with escape
    // codes, a port as text or a negative elapsed time.
    const Case cases[] = {
        {"not JSON", false, [](int) { return std::string("reachable=true"); }, NoVerdictWhy::BadAnswer},
        {"an array", false, [](int) { return std::string("[1,2]"); }, NoVerdictWhy::BadAnswer},
        {"huge body", false, [](int) { return "{\"pad\":\"" + std::string(20000, 'x') + "\"}"; },
         NoVerdictWhy::BadAnswer},
        {"other address", false, check("answered", set("address", QStringLiteral("198.51.100.7"))),
         NoVerdictWhy::AddressMismatch},
        {"address not canonical", false, check("refused", set("address", QStringLiteral("203.0.113.05"))),
         NoVerdictWhy::BadAnswer},
        {"address with text", false, check("refused", set("address", QStringLiteral("203.0.113.5\x1b[2J"))),
         NoVerdictWhy::BadAnswer},
        {"other port", false, [](int port) { return Json(CheckObject(port + 1, "answered")); },
         NoVerdictWhy::BadAnswer},
        {"port as text", false, check("refused", set("port", QStringLiteral("80"))), NoVerdictWhy::BadAnswer},
        {"other protocol", false, check("refused", set("protocol", QStringLiteral("udp"))), NoVerdictWhy::BadAnswer},
        {"unknown reason", false, check("refused", set("reason", QStringLiteral("probably"))),
         NoVerdictWhy::BadAnswer},
        {"proven without the greeting", false, check("refused", set("proven", true)), NoVerdictWhy::BadAnswer},
        {"reachable as text", false, check("refused", set("reachable", QStringLiteral("no"))),
         NoVerdictWhy::BadAnswer},
        {"elapsed negative", false, check("refused", set("elapsed_ms", -5)), NoVerdictWhy::BadAnswer},
        {"other service without excerpt", false, check("other-service", [](QJsonObject&) {}),
         NoVerdictWhy::BadAnswer},
        {"excerpt too long", false, check("other-service", set("greeting", QString(300, QLatin1Char('A')))),
         NoVerdictWhy::BadAnswer},
        // The greeting carries our token, so only a connection to our listener can
        // bring it back: the service claims what our listener never saw.
        {"answered without a connection", false, check("answered", [](QJsonObject&) {}), NoVerdictWhy::Inconsistent},
        {"token for another address", true, [](int port) { return Json(TokenObject(port, "198.51.100.7")); },
         NoVerdictWhy::AddressMismatch},
        {"token for another port", true, [](int port) { return Json(TokenObject(port + 1)); },
         NoVerdictWhy::BadAnswer},
        {"greeting of another token", true, token(set("greeting", QStringLiteral("VELMORA-CHECK/1 other\r\n"))),
         NoVerdictWhy::BadAnswer},
        {"token with a line feed", true,
         token([](QJsonObject& o) {
             // The token and its greeting agree here, yet a line feed in the token still has it
             // turned down.
             o.insert(QStringLiteral("token"), QStringLiteral("a\nb"));
             o.insert(QStringLiteral("greeting"), QStringLiteral("VELMORA-CHECK/1 a\nb\r\n"));
         }),
         NoVerdictWhy::BadAnswer},
        {"no expiry", true, token([](QJsonObject& o) { o.remove(QStringLiteral("expires")); }),
         NoVerdictWhy::BadAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        service.token = nullptr;
        service.check = nullptr;
        (c.atToken ? service.token : service.check) = [&](int port) { return Answer(200, c.body(port)); };
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
        EXPECT_EQ(result.why, c.why);
        EXPECT_EQ(Last().color, kLogRed);
        // Every turn-down ends with the same no-verdict phrase.
        EXPECT_TRUE(Last().text.endsWith(QStringLiteral("無法判定外部檢測結果"))) << Last().text.toStdString();
        // No control character of the service reaches the log.
        for (const LogLine& line : events.Lines())
            EXPECT_EQ(line.bytes.find('\x1b'), std::string::npos);
    }
}

// The other program's greeting holds an OSC escape with a BEL, CR LF, the UTF-8 bytes of é and a
// literal backslash sequence. The excerpt writes each control byte and each byte from 0x80 up as
// \xHH in upper-case hex, while printable ASCII, the backslash included, passes unchanged.
TEST_F(OutsideCheckTest, AnotherServicesGreetingIsEscapedForTheLog)
{
    service.check = [](int port) {
        QJsonObject object = CheckObject(port, "other-service");
        object.insert(QStringLiteral("greeting"), QString::fromUtf8("\x1b]0;owned\x07\r\n\xc3\xa9\\x41"));
        return Answer(200, Json(object));
    };
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::OtherService);
    EXPECT_EQ(result.excerpt, "\\x1B]0;owned\\x07\\x0D\\x0A\\xC3\\xA9\\x41");
    for (const LogLine& line : events.Lines()) {
        // char may be signed, so bytes from 0x80 up are negative; the test looks only at 0 to
        // 0x1F.
        for (char c : line.bytes)
            EXPECT_FALSE(c >= 0 && c < 0x20) << "control byte " << int(c) << " in " << line.text.toStdString();
    }
    // The escaped form, not the raw sequence, reaches the final line.
    EXPECT_TRUE(Last().text.contains(QLatin1String("\\x1B]0;owned\\x07")));
}

TEST_F(OutsideCheckTest, WithoutAPublicAddressNothingIsAsked)
{
    // An unspecified address, here with a trailing space, counts as no public address, and the
    // check stops before any request.
    request.publicIP = "0.0.0.0 ";
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
    EXPECT_EQ(result.why, NoVerdictWhy::NoPublicAddress);
    EXPECT_TRUE(service.requests.empty());
}

// waits records the time limit of each request in order; the token and check requests must use the
// two limits set in the request.
TEST_F(OutsideCheckTest, TheRequestsAreBounded)
{
    service.check = [](int port) { return Answer(200, Json(CheckObject(port, "refused"))); };
    // With a slash at the end of the URL.
    request.serviceURL = std::string(kService) + "/";
    Run();
    ASSERT_EQ(service.waits.size(), 2u);
    EXPECT_EQ(service.waits[0], request.tokenWait);
    EXPECT_EQ(service.waits[1], request.checkWait);
    // A slash at the end of the service's URL does not double.
    EXPECT_TRUE(service.requests[0].starts_with(std::string(kService) + "/v1/token "));
}

// Over UDP the service sends its greeting in datagrams and can say no more;
// only our listener knows whether one arrived.
TEST_F(OutsideCheckTest, OverUdpOurListenerTellsWhetherTheGreetingCame)
{
    request.protocol = CheckProtocol::Udp;
    // Only for the cases in which nothing comes; a datagram that comes ends the wait.
    request.datagramWait = std::chrono::milliseconds(300);
    // why is None wherever a verdict is given; NoDatagram and Unreachable are the UDP reasons.
    struct Case {
        const char* name;
        std::function<platform::HttpPostResult(int)> check;  // null: the greeting three times
        OutsideVerdict verdict;
        OutsideReason reason;
        NoVerdictWhy why;
    };
    const Case cases[] = {
        {"greeting came", nullptr, OutsideVerdict::Proven, OutsideReason::Answered, NoVerdictWhy::None},
        {"nothing came", [](int port) { return Answer(200, Json(UdpCheckObject(port, "sent", 3))); },
         OutsideVerdict::NotReachable, OutsideReason::NoDatagram, NoVerdictWhy::None},
        {"another datagram came",
         [](int port) {
             // A greeting with another token arrives first; it is not ours, so it does not count
             // as the greeting.
             SendDatagram(port, GreetingOf("someone-else"));
             return Answer(200, Json(UdpCheckObject(port, "sent", 1)));
         },
         OutsideVerdict::NotReachable, OutsideReason::NoDatagram, NoVerdictWhy::None},
        {"none could be sent", [](int port) { return Answer(200, Json(UdpCheckObject(port, "unreachable", 0))); },
         OutsideVerdict::NotReachable, OutsideReason::Unreachable, NoVerdictWhy::None},
        {"reachable claimed",
         [](int port) {
             // Sent three datagrams yet claims reachable: over UDP the service cannot know that,
             // so the claim makes the whole answer bad.
             QJsonObject object = UdpCheckObject(port, "sent", 3);
             object.insert(QStringLiteral("reachable"), true);
             return Answer(200, Json(object));
         },
         OutsideVerdict::NoVerdict, OutsideReason::None, NoVerdictWhy::BadAnswer},
        {"a TCP reason", [](int port) { return Answer(200, Json(UdpCheckObject(port, "answered", 3))); },
         OutsideVerdict::NoVerdict, OutsideReason::None, NoVerdictWhy::BadAnswer},
    };
    // A null check lets the fake send the greeting itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        service.check = c.check;
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.why, c.why);
        EXPECT_EQ(result.protocol, CheckProtocol::Udp);
    }
    // After the loop the last request is the check with the token, and the first is a token
    // request naming udp.
    EXPECT_EQ(service.requests.back(), std::string(kService) + "/v1/check {\"token\":\"" + kToken + "\"}");
    EXPECT_NE(service.requests.front().find("\"protocol\":\"udp\""), std::string::npos);
}

// Another socket already holds the port on every address: our UDP listener cannot bind, so no
// datagram could be seen.
TEST_F(OutsideCheckTest, OverUdpAPortThatAnotherProgramHoldsGivesNoVerdict)
{
    request.protocol = CheckProtocol::Udp;
    Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Zero-initialised, so the address is INADDR_ANY and only the family and port are set.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port()));
    ASSERT_EQ(::bind(other.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
    EXPECT_EQ(result.why, NoVerdictWhy::PortHeld);
    EXPECT_FALSE(result.ownListener);
    // The check is not asked for: its datagrams could not be seen.
    EXPECT_EQ(service.requests.size(), 1u);
}

// An echo service (GET <url><port>, {"ip","port","reachable"}): its word is
// taken for what it is, reachable or not, and never as proof.
constexpr const char* kEchoService = "http://echo.example.test/api/port/";

// Builds an echo service answer; reachable is a QJsonValue so cases can pass a boolean, text or a
// number.
std::string EchoBody(const char* ip, int port, QJsonValue reachable)
{
    return Json({{QStringLiteral("ip"), QLatin1String(ip)},
                 {QStringLiteral("port"), port},
                 {QStringLiteral("reachable"), reachable}});
}

// An echo service is asked once, by GET with the port appended and the check's own time limit. Our
// listener holds the port throughout, yet the reason stays Unproven: true gives a blue
// ReachableUnproven line, false a red NotReachable line with the forward advice, both with the
// unproven note.
TEST_F(OutsideCheckTest, AnEchoServicesAnswerIsReportedButNeverProven)
{
    struct Case {
        bool reachable;
        OutsideVerdict verdict;
        const char* line;  // %1 address, %2 port
        LogColor color;
    };
    const Case cases[] = {
        {true, OutsideVerdict::ReachableUnproven,
         "檢測服務表示從網際網路可以連上 %1 通訊埠 %2；未經證明：此服務無法證明回應來自這部電腦", kLogBlue},
        {false, OutsideVerdict::NotReachable,
         "外部檢測失敗：檢測服務表示從網際網路無法連上 %1 通訊埠 %2，請檢查路由器的通訊埠轉送設定；"
         "未經證明：此服務無法證明回應來自這部電腦",
         kLogRed},
    };
    request.serviceURL = kEchoService;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reachable);
        events.Clear();
        // requests and waits are counted per case, so they start empty each time.
        service.requests.clear();
        service.waits.clear();
        bool heldDuringTheCheck = false;
        // The GET handler connects to our port first; that works only while the listener is up.
        service.get = [&](const std::string&) {
            // Our listener accepts the service's connection while it asks.
            heldDuringTheCheck = ConnectLoopback(static_cast<std::uint16_t>(Port())).Get() >= 0;
            return Answer(200, EchoBody(kPublicOnLoopback, Port(), c.reachable));
        };
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.reason, OutsideReason::Unproven);
        EXPECT_EQ(result.address, kPublicOnLoopback);
        EXPECT_TRUE(result.ownListener);
        EXPECT_TRUE(heldDuringTheCheck);
        ASSERT_EQ(service.requests.size(), 1u);
        EXPECT_EQ(service.requests[0], "GET " + std::string(kEchoService) + std::to_string(Port()));
        ASSERT_EQ(service.waits.size(), 1u);
        EXPECT_EQ(service.waits[0], request.checkWait);
        EXPECT_EQ(Last().text, QString::fromUtf8(c.line).arg(QLatin1String(kPublicOnLoopback)).arg(Port()));
        EXPECT_EQ(Last().color, c.color);
        // After the check the listener is gone again.
        EXPECT_EQ(ConnectLoopback(static_cast<std::uint16_t>(Port())).Get(), -1);
    }
}

// Echo answers are held to the same strictness as the check service: ip a canonical address
// string, port the same integer, reachable a JSON boolean. Wrong types, missing fields and a
// 20000-byte body are BadAnswer; HTTP errors and transport failures map as for the check service.
TEST_F(OutsideCheckTest, AnEchoServicesAnswerIsCheckedStrictly)
{
    struct Case {
        const char* name;
        std::function<platform::HttpPostResult(int port)> answer;
        NoVerdictWhy why;
    };
    const auto body = [](std::function<std::string(int port)> make) {
        return [make](int port) { return Answer(200, make(port)); };
    };
    // An ip given as a JSON number is turned down whatever its value, as is each other wrongly
    // typed field.
    const Case cases[] = {
        {"not JSON", body([](int) { return std::string("open"); }), NoVerdictWhy::BadAnswer},
        {"an array", body([](int) { return std::string("[true]"); }), NoVerdictWhy::BadAnswer},
        {"huge body", body([](int) { return "{\"ip\":\"" + std::string(20000, '1') + "\"}"; }),
         NoVerdictWhy::BadAnswer},
        {"no ip", body([](int port) { return Json({{"port", port}, {"reachable", true}}); }), NoVerdictWhy::BadAnswer},
        {"ip not canonical", body([](int port) { return EchoBody("203.0.113.05", port, true); }),
         NoVerdictWhy::BadAnswer},
        {"ip with text", body([](int port) { return EchoBody("203.0.113.5 via proxy", port, true); }),
         NoVerdictWhy::BadAnswer},
        {"ip as a number",
         body([](int port) { return Json({{"ip", 3405803781.0}, {"port", port}, {"reachable", true}}); }),
         NoVerdictWhy::BadAnswer},
        {"another address", body([](int port) { return EchoBody("198.51.100.7", port, true); }),
         NoVerdictWhy::AddressMismatch},
        {"another port", body([](int port) { return EchoBody(kPublicOnLoopback, port + 1, true); }),
         NoVerdictWhy::BadAnswer},
        {"port as text", body([](int port) {
             return Json({{"ip", kPublicOnLoopback}, {"port", QString::number(port)}, {"reachable", true}});
         }),
         NoVerdictWhy::BadAnswer},
        {"reachable as text", body([](int port) { return EchoBody(kPublicOnLoopback, port, QStringLiteral("true")); }),
         NoVerdictWhy::BadAnswer},
        {"reachable as a number", body([](int port) { return EchoBody(kPublicOnLoopback, port, 1); }),
         NoVerdictWhy::BadAnswer},
        {"no reachable", body([](int port) { return Json({{"ip", kPublicOnLoopback}, {"port", port}}); }),
         NoVerdictWhy::BadAnswer},
        {"rate limited", [](int) { return Answer(429, "{}", "30"); }, NoVerdictWhy::RateLimited},
        {"not found", [](int) { return Answer(404, "not found"); }, NoVerdictWhy::ServiceError},
        {"too large", [](int) { return Failure(platform::HttpPostFailure::TooLarge, "too large"); },
         NoVerdictWhy::BadAnswer},
        {"down", [](int) { return Failure(platform::HttpPostFailure::Connection, "refused"); },
         NoVerdictWhy::ServiceDown},
        {"slow", [](int) { return Failure(platform::HttpPostFailure::TimedOut, "timed out"); },
         NoVerdictWhy::ServiceSlow},
    };
    request.serviceURL = kEchoService;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // Port() is read when the GET runs, so the answer names the current port.
        service.get = [&](const std::string&) { return c.answer(Port()); };
        const COutsideCheckResult result = Run();
        EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
        EXPECT_EQ(result.why, c.why);
        EXPECT_EQ(Last().color, kLogRed);
    }
}

// An echo service can test only TCP, so a UDP check ends before any request, with its own reason
// and line.
TEST_F(OutsideCheckTest, AnEchoServiceChecksNoUdpPort)
{
    request.serviceURL = kEchoService;
    request.protocol = CheckProtocol::Udp;
    const COutsideCheckResult result = Run();
    EXPECT_EQ(result.verdict, OutsideVerdict::NoVerdict);
    EXPECT_EQ(result.why, NoVerdictWhy::EchoTcpOnly);
    EXPECT_TRUE(service.requests.empty());
    EXPECT_EQ(Last().text, QStringLiteral("檢測服務 %1 只能檢測 TCP 通訊埠，無法判定 UDP 通訊埠 %2 的外部檢測結果")
                               .arg(QLatin1String(kEchoService))
                               .arg(Port()));
}

// An echo URL is http or https with a host, ending with exactly /port/ and nothing after it, since
// the port number is appended to it. Without the slash, with a query or fragment, another last
// segment, another scheme, no host, or the check service's URL, it is not one.
TEST(OutsideCheckText, EchoServiceURLs)
{
    const std::pair<const char*, bool> cases[] = {
        {"http://echo.example/port/", true},
        {"https://echo.example:8443/api/v2/port/", true},
        {"http://echo.example/port", false},          // the port would run into the path
        {"http://echo.example/port/?key=1", false},   // nor into a query
        {"http://echo.example/port/#x", false},
        {"http://echo.example/ports/", false},
        {"http://echo.example/", false},
        {"http://echo.example/v1/port/x", false},
        {"ftp://echo.example/port/", false},
        {"http:///port/", false},
        {"", false},
        {kService, false},
    };
    for (const auto& [url, echo] : cases)
        EXPECT_EQ(IsEchoServiceURL(url), echo) << url;

    // ParseEchoAnswer checks against the port asked about and ignores extra fields; on failure it
    // returns nothing and why says what was wrong.
    std::string why;
    const std::optional<CEchoAnswer> answer =
        ParseEchoAnswer(R"({"ip":"2001:db8::1","port":8080,"reachable":false,"extra":1})", 8080, why);
    ASSERT_TRUE(answer.has_value()) << why;
    EXPECT_EQ(answer->address, "2001:db8::1");
    EXPECT_FALSE(answer->reachable);
    // IPv6 must be lower case, and the port an integer: 8080.5 fails.
    EXPECT_FALSE(ParseEchoAnswer(R"({"ip":"2001:DB8::1","port":8080,"reachable":false})", 8080, why));
    EXPECT_FALSE(ParseEchoAnswer(R"({"ip":"2001:db8::1","port":8080.5,"reachable":false})", 8080, why));
}

TEST(OutsideCheckText, EscapingAndAddresses)
{
    // The limit bounds the escaped text; over it the text is cut and "..." added. "ab\x01" with
    // limit 5: "ab" is 2 characters and \x01 another 4, making 6, so the escape is dropped whole.
    // 300 NULs with limit 256: 64 escapes of 4 characters fill 256, plus "..." gives 259.
    EXPECT_EQ(EscapeServiceText("plain text ~", 64), "plain text ~");
    EXPECT_EQ(EscapeServiceText(std::string("a\0b\x7f\xff", 5), 64), "a\\x00b\\x7F\\xFF");
    EXPECT_EQ(EscapeServiceText("abcdef", 3), "abc...");
    // An escape is never cut in two: the bound is on what is shown.
    EXPECT_EQ(EscapeServiceText("ab\x01", 5), "ab...");
    EXPECT_EQ(EscapeServiceText(std::string(300, '\0'), 256).size(), 256u + 3u);

    // Canonical means the one printed form: no leading zeros, lower-case hex, :: for the zero run,
    // no spaces, line ends or host names; 2001:db8:0::1 fails because 2001:db8::1 is its form.
    const struct {
        const char* text;
        bool canonical;
    } addresses[] = {
        {"203.0.113.5", true},   {"2001:db8::1", true},  {"203.0.113.05", false}, {"2001:DB8::1", false},
        {"2001:db8:0::1", false}, {" 203.0.113.5", false}, {"203.0.113.5\n", false}, {"", false},
        {"example.com", false},  {"1.2.3", false},
    };
    for (const auto& a : addresses)
        EXPECT_EQ(IsCanonicalAddress(a.text), a.canonical) << a.text;

    // Only a plain number of seconds within a bound counts; 86401 is above it, and a negative or
    // empty value gives -1.
    EXPECT_EQ(ParseRetryAfter("30"), 30);
    EXPECT_EQ(ParseRetryAfter("86401"), -1);
    EXPECT_EQ(ParseRetryAfter("-1"), -1);
    EXPECT_EQ(ParseRetryAfter(""), -1);
}

// A socket layer on which the public address refuses every connection from
// inside, as on a router without NAT loopback.
class NoNatLoopback final : public ForwardingSocketLayer {
public:
    // inet_addr gives network byte order, as s_addr holds, so the comparison needs no conversion;
    // any other address goes on to the real layer.
    int Connect(int fd, const sockaddr* a, socklen_t l, std::chrono::milliseconds g) override
    {
        if (a != nullptr && a->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == inet_addr(kPublicOnLoopback)) {
            // -1 with ECONNREFUSED in errno is what a refused connect reports.
            errno = ECONNREFUSED;
            return -1;
        }
        return real.Connect(fd, a, l, g);
    }
    // Allocated once and never deleted, so it stays valid for every test that installs it, until
    // the program ends.
    static NoNatLoopback& Instance()
    {
        static NoNatLoopback* const instance = new NoNatLoopback;
        return *instance;
    }
};

}  // namespace

// Detect reads the public address from the fake HTTP page; PublicAddressOnLoopback lets a
// connection to that address reach loopback, so MappingTest's own connection succeeds. With a
// service URL, MappingTest then runs the outside check, sends one report holding both results, and
// ends with a line of 89 underscores.
TEST(EngineOutsideCheck, TheMappingTestAsksTheServiceAfterItsOwnConnection)
{
    FakePlatform fakes;
    FakeCheckService service;
    platform::ScopedFake<platform::IHttpPost> useService{service};
    platform::ScopedFake<platform::ISocketLayer> useSockets{PublicAddressOnLoopback::Instance()};
    RecordingEvents events;
    CVelmoraEngine engine(events);
    CEngineSettings settings;
    fakes.http.page = std::string(kPublicOnLoopback) + "\n";
    fakes.host.addresses = {Ip("127.0.0.1")};
    engine.Detect(settings);
    ASSERT_EQ(engine.Findings().m_strPublicIP, kPublicOnLoopback);
    settings.m_nPort = FreeLoopbackPort();
    settings.m_strCheckServiceURL = kService;

    const std::size_t reports = events.Reports().size();
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(engine.Findings().m_connection.outcome, ConnectionOutcome::Reachable);
    EXPECT_EQ(engine.Findings().m_outsideCheck.verdict, OutsideVerdict::Proven);
    EXPECT_TRUE(engine.Findings().m_outsideCheck.ownListener);
    // The owner hears of the outside verdict with the rest.
    ASSERT_EQ(events.Reports().size(), reports + 1);
    EXPECT_EQ(events.Reports().back().m_outsideCheck.verdict, OutsideVerdict::Proven);
    EXPECT_EQ(WithoutTimeStamp(events.Lines().back().text), QString(89, QLatin1Char('_')) + QLatin1Char('\n'));

    // Without a service the mapping test is as it was, and the old verdict goes.
    settings.m_strCheckServiceURL.clear();
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(engine.Findings().m_outsideCheck.verdict, OutsideVerdict::NotRun);
    // Still two requests: the second MappingTest asked the service nothing.
    EXPECT_EQ(service.requests.size(), 2u);
}

// NoNatLoopback makes the inner connection fail as on a router without NAT loopback. A verdict
// from the service, proven or not reachable, takes the place of the NAT loopback caveat; with the
// service down there is no verdict, and the caveat is given as before.
TEST(EngineOutsideCheck, TheServicesAnswerTakesThePlaceOfTheLoopbackCaveat)
{
    struct Case {
        const char* name;
        std::function<platform::HttpPostResult(int)> check;  // null: connect back
        OutsideVerdict verdict;
        bool caveat;
    };
    const Case cases[] = {
        {"proven", nullptr, OutsideVerdict::Proven, false},
        {"refused", [](int port) { return Answer(200, Json(CheckObject(port, "refused"))); },
         OutsideVerdict::NotReachable, false},
        {"service down", [](int) { return Failure(platform::HttpPostFailure::Connection, "refused"); },
         OutsideVerdict::NoVerdict, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is built afresh per case, so findings, advice and lines start empty.
        FakePlatform fakes;
        FakeCheckService service;
        service.check = c.check;
        platform::ScopedFake<platform::IHttpPost> useService{service};
        platform::ScopedFake<platform::ISocketLayer> useSockets{NoNatLoopback::Instance()};
        RecordingEvents events;
        CVelmoraEngine engine(events);
        CEngineSettings settings;
        fakes.http.page = std::string(kPublicOnLoopback) + "\n";
        fakes.host.addresses = {Ip("127.0.0.1")};
        engine.Detect(settings);
        settings.m_nPort = FreeLoopbackPort();
        settings.m_strCheckServiceURL = kService;
        // Only advice from this MappingTest is searched for the caveat.
        const std::size_t adviceBefore = events.Advice().size();

        EXPECT_TRUE(engine.MappingTest(settings));
        EXPECT_EQ(engine.Findings().m_connection.outcome, ConnectionOutcome::SocketError);
        EXPECT_EQ(engine.Findings().m_outsideCheck.verdict, c.verdict);
        const std::vector<CAdvice> advice = events.Advice();
        const bool caveat = std::any_of(advice.begin() + static_cast<std::ptrdiff_t>(adviceBefore), advice.end(),
                                        [](const CAdvice& a) { return a.what == Advice::NatLoopback; });
        EXPECT_EQ(caveat, c.caveat);
        // When proven, the line before the separator says the inner failure comes from the router
        // lacking NAT loopback and the mapping itself is right.
        if (c.verdict == OutsideVerdict::Proven) {
            const std::vector<LogLine> lines = events.Lines();
            EXPECT_EQ(WithoutTimeStamp(lines[lines.size() - 2].text),
                      QStringLiteral("從網際網路可以連回本機，內部的連線測試失敗是因為路由器不支援 NAT 迴路 (NAT loopback)，"
                                     "IP 對應本身是正確的。"));
        }
    }
}

// CheckFromOutside returns false before any detection and asks for one. After detection but
// without a URL it returns true, logs that no service is set and sends nothing. After a
// MappingTest, the check's listener takes the port and the check is proven.
TEST(EngineOutsideCheck, CheckFromOutsideNeedsADetectionAndAService)
{
    FakePlatform fakes;
    FakeCheckService service;
    platform::ScopedFake<platform::IHttpPost> useService{service};
    RecordingEvents events;
    CVelmoraEngine engine(events);
    CEngineSettings settings;
    settings.m_nPort = FreeLoopbackPort();
    settings.m_strCheckServiceURL = kService;
    EXPECT_FALSE(engine.CheckFromOutside(settings));
    EXPECT_EQ(WithoutTimeStamp(events.Lines().front().text), QStringLiteral("請先完成 IP 檢測工作，以取得系統 IP 資訊..."));

    fakes.http.page = std::string(kPublicOnLoopback) + "\n";
    fakes.host.addresses = {Ip("127.0.0.1")};
    engine.Detect(settings);
    settings.m_strCheckServiceURL.clear();
    const std::size_t before = events.Count();
    EXPECT_TRUE(engine.CheckFromOutside(settings));
    EXPECT_EQ(WithoutTimeStamp(events.LinesFrom(before).front().text),
              QStringLiteral("尚未設定檢測服務的網址，無法進行外部檢測"));
    EXPECT_TRUE(service.requests.empty());

    // A time-reply listener of an earlier test on the port gives it up to the
    // check's listener, which alone can greet the service.
    platform::ScopedFake<platform::ISocketLayer> useSockets{PublicAddressOnLoopback::Instance()};
    // Run without a service URL, so only the mapping test's own connection is made and the service
    // is not asked.
    EXPECT_TRUE(engine.MappingTest(settings));
    ASSERT_EQ(engine.Findings().m_connection.outcome, ConnectionOutcome::Reachable);
    settings.m_strCheckServiceURL = kService;
    EXPECT_TRUE(engine.CheckFromOutside(settings));
    EXPECT_EQ(engine.Findings().m_outsideCheck.verdict, OutsideVerdict::Proven);
    EXPECT_TRUE(engine.Findings().m_outsideCheck.ownListener);
}
