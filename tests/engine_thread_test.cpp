// SPDX-License-Identifier: MIT
// The window's engine thread: commands run there one after the other, and what
// the engine tells comes back on the window's thread, in order; a cancel ends
// the running command; the session's end removes the forwards and stops the
// listeners without an event loop. Built with the thread sanitizer too, so the
// hand-over between the two threads is checked.
#include "engine/VelmoraEngine.h"
#include "support/FakePlatform.h"
#include "support/FakeRouterClient.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingEvents.h"
#include "support/window/RunWait.h"
#include "window/EngineThread.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Everything the thread emitted, as the window's thread received it.
struct Received {
    std::vector<std::string> events;  // "line <text>", "advice", "findings", "finished"
    std::vector<std::string> lines;   // the lines' bytes
    std::vector<CEngineFindings> findings;
    int finished = 0;
    bool offThread = false;  // something arrived on another thread than the window's
};

class EngineThreadTest : public ::testing::Test, protected FakePlatform {
protected:
    void SetUp() override
    {
        TypicalHomeNetwork();
        Connect(thread, received);
    }

    static void Connect(CEngineThread& engine, Received& into)
    {
        QThread* const window = QThread::currentThread();
        auto note = [window, &into](std::string event) {
            into.offThread = into.offThread || QThread::currentThread() != window;
            into.events.push_back(std::move(event));
        };
        QObject::connect(&engine, &CEngineThread::LineWritten, &engine,
                         [note, &into](const QByteArray& text, quint32, LogKind) {
                             into.lines.push_back(text.toStdString());
                             note("line " + text.toStdString());
                         });
        QObject::connect(&engine, &CEngineThread::AdviceGiven, &engine, [note](const CAdvice&) { note("advice"); });
        QObject::connect(&engine, &CEngineThread::FindingsReported, &engine,
                         [note, &into](const CEngineFindings& findings) {
                             into.findings.push_back(findings);
                             note("findings");
                         });
        QObject::connect(&engine, &CEngineThread::CommandFinished, &engine, [note, &into] {
            ++into.finished;
            note("finished");
        });
    }

    bool WaitForFinished(int count)
    {
        return WaitUntil([&] { return received.finished >= count; }, std::chrono::minutes(2));
    }

    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    Received received;
    CEngineThread thread;
    CEngineSettings settings;
};

TEST_F(EngineThreadTest, TheWindowThreadReceivesWhatTheBareEngineWritesInOrder)
{
    thread.Post([this](CVelmoraEngine& engine) { engine.Detect(settings); });
    ASSERT_TRUE(WaitForFinished(1));

    // The same run on a bare engine on this thread, with the same answers.
    icmp.requests.clear();
    RecordingEvents events;
    CVelmoraEngine bare(events);
    bare.Detect(settings);
    std::vector<std::string> expected;
    for (const LogLine& line : events.Lines()) {
        // Advice comes as a signal of its own, not as a line.
        if (!line.text.startsWith(QStringLiteral("<advice")))
            expected.push_back(line.bytes);
    }
    EXPECT_EQ(received.lines, expected);
    EXPECT_EQ(std::count(received.events.begin(), received.events.end(), "advice"), 1);

    EXPECT_FALSE(received.offThread);
    ASSERT_FALSE(received.events.empty());
    EXPECT_EQ(received.events.back(), "finished");
    EXPECT_EQ(received.finished, 1);
    // A report after each of the three steps, and one at the end.
    ASSERT_EQ(received.findings.size(), 4u);
    EXPECT_FALSE(received.findings[0].m_bDetectDone);
    EXPECT_EQ(received.findings[0].m_strPublicIP, "203.0.113.5");
    EXPECT_TRUE(received.findings.back().m_bDetectDone);
    EXPECT_EQ(received.findings.back().m_strGatewayIP, "203.0.113.1");
    EXPECT_EQ(received.findings.back().m_strLocalIP, "192.168.1.10");
}

TEST_F(EngineThreadTest, CommandsRunOneAfterTheOtherInTheOrderPosted)
{
    std::vector<int> order;  // written on the engine thread only, read after the last command
    for (int i = 0; i < 5; ++i)
        thread.Post([i, &order](CVelmoraEngine&) { order.push_back(i); });
    ASSERT_TRUE(WaitForFinished(5));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(EngineThreadTest, CancelEndsTheRunningCommandAndDropsTheQueuedOnes)
{
    http.gate.Shut();
    bool droppedRan = false;
    thread.Post([this](CVelmoraEngine& engine) { engine.Detect(settings); });
    ASSERT_TRUE(WaitUntil([&] { return http.gate.Held() == 1; }));
    thread.Post([&droppedRan](CVelmoraEngine&) { droppedRan = true; });
    thread.Cancel();
    ASSERT_TRUE(WaitForFinished(1));
    http.gate.Open();

    // A command posted after the cancel runs, and it runs after anything that
    // was still queued would have.
    bool markerRan = false;
    thread.Post([&markerRan](CVelmoraEngine&) { markerRan = true; });
    ASSERT_TRUE(WaitForFinished(2));
    EXPECT_TRUE(markerRan);
    EXPECT_FALSE(droppedRan);
    // The cancelled run did not count as a detection.
    ASSERT_FALSE(received.findings.empty());
    EXPECT_FALSE(received.findings.back().m_bDetectDone);
}

TEST_F(EngineThreadTest, RunHereWritesOnTheCallingThreadBeforeItReturns)
{
    thread.RunHere([](CVelmoraEngine& engine) { engine.WriteBanner(); });
    EXPECT_FALSE(received.lines.empty());
    EXPECT_FALSE(received.offThread);
}

TEST_F(EngineThreadTest, ThePermanentLeaseQuestionIsAnsweredOnTheWindowThread)
{
    router.add[FakeRouterClient::Protocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.onlyPermanent = true;
    QThread* const window = QThread::currentThread();
    bool askedOnWindowThread = false;
    QObject::connect(&thread, &CEngineThread::PermanentLeaseQuestion, &thread,
                     [&](quint16 port, const CEngineThread::Answer& answer) {
                         askedOnWindowThread = QThread::currentThread() == window && port == 8080;
                         answer->set_value(true);
                     });
    settings.m_nPort = 8080;
    thread.Post([this](CVelmoraEngine& engine) { engine.Detect(settings); });
    thread.Post([this](CVelmoraEngine& engine) { engine.OpenRouterPort(settings); });
    ASSERT_TRUE(WaitForFinished(2));
    EXPECT_TRUE(askedOnWindowThread);
    ASSERT_FALSE(received.findings.empty());
    EXPECT_EQ(received.findings.back().m_eRouterPortOutcome, RouterPortOutcome::Opened);
    ASSERT_EQ(received.findings.back().m_routerMappings.All().size(), 1u);
    EXPECT_EQ(received.findings.back().m_routerMappings.All()[0].leaseSeconds, 0u);
}

// The session ends under the window (the display lost, the application
// quitting): no event loop runs any more, yet the forwards go and the
// listeners stop, and the lines of the removal still arrive.
TEST(EngineThreadSessionTest, EndingTheSessionWithoutAnEventLoopRemovesForwardsAndStopsListeners)
{
    FakePlatform fakes;
    fakes.http.page = "203.0.113.5\n";
    fakes.host.addresses = {Ip("127.0.0.1")};
    FakeRouterClient router;
    router.add[FakeRouterClient::Protocol::Upnp] = FakeRouterClient::Answer({}, 0);
    router.remove[FakeRouterClient::Protocol::Upnp] = FakeRouterClient::Answer();
    platform::ScopedFake<platform::IRouterClient> useRouter(router);

    const std::uint16_t port = FreeLoopbackPort();
    router.add[FakeRouterClient::Protocol::Upnp].externalPort = port;
    CEngineSettings settings;
    settings.m_nPort = port;

    CEngineThread thread;
    Received received;
    QThread* const window = QThread::currentThread();
    QObject::connect(&thread, &CEngineThread::LineWritten, &thread, [&](const QByteArray& text, quint32, LogKind) {
        received.offThread = received.offThread || QThread::currentThread() != window;
        received.lines.push_back(text.toStdString());
    });
    QObject::connect(&thread, &CEngineThread::CommandFinished, &thread, [&] { ++received.finished; });
    thread.Post([&settings](CVelmoraEngine& engine) { engine.Detect(settings); });
    thread.Post([&settings](CVelmoraEngine& engine) { engine.OpenRouterPort(settings); });
    thread.Post([&settings](CVelmoraEngine& engine) { engine.LocalTest(settings); });
    ASSERT_TRUE(WaitUntil([&] { return received.finished == 3; }, std::chrono::minutes(2)));
    // The local test's listener holds the port.
    EXPECT_FALSE(BoundLoopbackSocket(port, true, 5, true).Get() >= 0);

    const std::size_t before = received.lines.size();
    thread.EndSession();

    const std::string removed = Big5("已移除路由器上通訊埠 ") + std::to_string(port);
    bool sawRemoval = false;
    for (std::size_t i = before; i < received.lines.size(); ++i)
        sawRemoval = sawRemoval || received.lines[i].find(removed) != std::string::npos;
    EXPECT_TRUE(sawRemoval);
    EXPECT_FALSE(received.offThread);
    EXPECT_TRUE(router.entries.empty());
    // The listener has stopped: the port can be listened on again.
    EXPECT_GE(BoundLoopbackSocket(port, true, 5, true).Get(), 0);

    // A second end and later commands do nothing.
    thread.EndSession();
    thread.Post([](CVelmoraEngine&) { ADD_FAILURE() << "a command ran after the session ended"; });
    QCoreApplication::processEvents();
}

}  // namespace
