// SPDX-License-Identifier: MIT
#include "cli/CliRunner.h"

#include "engine/VelmoraEngine.h"
#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/HttpClient.h"
#include "platform/IcmpService.h"
#include "support/FakeCheckService.h"
#include "support/FakeRouterClient.h"
#include "support/Fakes.h"
#include "support/ForwardingSockets.h"
#include "support/IcmpFakes.h"
#include "support/RecordingEvents.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(CliRunnerVerdict, AnAddressIsNeitherEmptyNorTheFailedLookupsZeros)
{
    // HasAddress refuses only the empty string and the all-zero address. A private address still
    // counts as an address.
    EXPECT_TRUE(CCliRunner::HasAddress("203.0.113.5"));
    EXPECT_TRUE(CCliRunner::HasAddress("192.168.1.10"));
    EXPECT_FALSE(CCliRunner::HasAddress("0.0.0.0"));
    EXPECT_FALSE(CCliRunner::HasAddress(""));
}

TEST(CliRunnerSummary, ParsesBackWithEveryField)
{
    CCliRunner::Summary summary;
    summary.command = "test";
    summary.port = 8080;
    summary.localIP = "192.168.1.10";
    summary.publicIP = "203.0.113.5";
    summary.gatewayIP = "0.0.0.0";
    summary.verdict = "unreachable";
    summary.status = 1;

    // The summary must be a single line that ends in a newline and holds one object under the key
    // "summary".
    const std::string json = CCliRunner::SummaryJson(summary);
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    QJsonParseError error;
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object().value("summary").toObject();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(object.value("command").toString(), "test");
    EXPECT_EQ(object.value("port").toInt(), 8080);
    EXPECT_EQ(object.value("local_ip").toString(), "192.168.1.10");
    EXPECT_EQ(object.value("public_ip").toString(), "203.0.113.5");
    EXPECT_EQ(object.value("gateway_ip").toString(), "0.0.0.0");
    EXPECT_EQ(object.value("verdict").toString(), "unreachable");
    // status is written under the key exit_status, and the other fields are written in snake_case.
    EXPECT_EQ(object.value("exit_status").toInt(), 1);

    // A command without port, before any lookup filled the fields.
    CCliRunner::Summary bare;
    bare.command = "open";
    bare.verdict = "failed";
    // Only command and verdict are set here, so port and all three addresses must come out as JSON
    // null.
    const QJsonObject empty =
        QJsonDocument::fromJson(QByteArray::fromStdString(CCliRunner::SummaryJson(bare))).object().value("summary").toObject();
    EXPECT_TRUE(empty.value("port").isNull());
    EXPECT_TRUE(empty.value("local_ip").isNull());
    EXPECT_TRUE(empty.value("public_ip").isNull());
    EXPECT_TRUE(empty.value("gateway_ip").isNull());
}

// A network made of fakes: the echo page names 203.0.113.5, the trace finds no
// ICMP method, this computer has the address 127.0.0.1. Connections are real,
// on loopback: the public address leads there.
class FakeHttpConnection final : public platform::IHttpConnection {
public:
    // Stores a pointer to the client's page rather than the text, so a null pointer marks an
    // unreachable echo server.
    explicit FakeHttpConnection(const std::string* page) : m_page(page) {}
    std::string GetFirstBlock(const std::string&) override
    {
        // A null page stands for a failed connection: it throws CHttpError with code 7 instead of
        // returning text.
        if (m_page == nullptr)
            throw platform::CHttpError(7, "connection refused");
        return *m_page;
    }

private:
    const std::string* m_page;
};

class FakeHttpClient final : public platform::IHttpClient {
public:
    std::unique_ptr<platform::IHttpConnection> Connect(const std::string&) override
    {
        // Reads reachable on each Connect, so a test can switch between reachable and unreachable
        // between runs of the same fixture.
        return std::make_unique<FakeHttpConnection>(reachable ? &page : nullptr);
    }
    // The echo reply is the public address that the socket fake routes to loopback, followed by a
    // newline.
    std::string page = std::string(testing_support::kPublicOnLoopback) + "\n";
    bool reachable = true;
};

class FakeHostAddresses final : public platform::IHostAddresses {
public:
    // The name is always set to "pc", but success is reported only while named is true. Clearing
    // named makes the local address unavailable.
    bool HostName(std::string& name) override
    {
        name = "pc";
        return named;
    }
    bool named = true;
    bool Addresses(const std::string&, std::vector<platform::Ipv4>& addresses) override
    {
        // Every lookup gives the loopback address alone, in network byte order.
        addresses = {htonl(INADDR_LOOPBACK)};
        return true;
    }
};

class NoResolver final : public platform::IHostResolver {
public:
    std::vector<std::uint32_t> Resolve(const std::string&) override { return {}; }
};

class NoIcmpService final : public platform::IIcmpService {
public:
    // No ICMP session can be opened, so the route trace has no ICMP method and the gateway stays
    // the zero address.
    std::unique_ptr<platform::IIcmpEchoSession> Open() override { return nullptr; }
};

// A loopback port that nothing listens on, at the time of asking.
int FreePort()
{
    // Binds to port 0 so that the kernel chooses a free loopback port, reads the port back with
    // getsockname, and closes the socket. The port can be taken again before the caller uses it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

class CliRunnerOnFakeNetwork : public ::testing::Test {
protected:
    // The run's exit status, its standard output split into lines, and its standard error joined
    // with newlines.
    struct Output {
        int status;
        QStringList lines;
        std::string err;
    };

    // Builds options from a command and port only, for tests that need no other option.
    Output Run(CCliOptions::Command command, int port = 0, CLogPrinter::Style style = CLogPrinter::Style::Plain,
               bool banner = false)
    {
        CCliOptions options;
        options.command = command;
        options.port = port;
        options.banner = banner;
        return Run(options, style);
    }

    Output Run(const CCliOptions& options, CLogPrinter::Style style)
    {
        // Temporary files give the runner real FILE streams, which are read back after it returns.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        CCliRunner runner(out, err, style);
        // Braced initialisers run left to right, so runner.Run finishes before Read collects its
        // output.
        Output output{runner.Run(options), Read(out), {}};
        output.err = Read(err).join('\n').toStdString();
        std::fclose(out);
        std::fclose(err);
        // Keeps the summary of the most recent run for the tests to inspect after Run returns.
        summary = runner.LastSummary();
        return output;
    }

    static QStringList Read(std::FILE* file)
    {
        // Flushes and rewinds the stream so that what was written through it can be read back.
        // Splitting "a\nb\n" gives a, b and an empty string; the trailing empty string is dropped,
        // so an empty file gives no lines.
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.pop_back();
        return lines;
    }

    // Each fake is declared before the ScopedFake that installs it. Members are destroyed in
    // reverse order, so every fake outlives its installation.
    testing_support::FakeClock clock;
    FakeHttpClient http;
    FakeHostAddresses host;
    NoResolver resolver;
    NoIcmpService icmp;
    platform::ScopedFake<platform::IClock> fakeClock{clock};
    platform::ScopedFake<platform::IHttpClient> fakeHttp{http};
    platform::ScopedFake<platform::IHostAddresses> fakeHost{host};
    platform::ScopedFake<platform::IHostResolver> fakeResolver{resolver};
    platform::ScopedFake<platform::IIcmpService> fakeIcmp{icmp};
    // The route trace's pauses between hops are not waited out.
    testing_support::FakeSleeper sleeper;
    platform::ScopedFake<platform::ISleeper> fakeSleeper{sleeper};
    // The socket layer sends connections for the public address to loopback, so the mapping test
    // reaches a real listener.
    platform::ScopedFake<platform::ISocketLayer> fakeSockets{testing_support::PublicAddressOnLoopback::Instance()};
    CCliRunner::Summary summary;
};

// The detection's advice as velmora-cli words it: its commands where the window
// names its buttons.
const char* const kMapThenTestInCli[] = {
    "您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。",
    "完成 IP 對應或調整網路設定之後，您可以執行 velmora-cli test 通訊埠 進行測試。",
    "您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。",
    "通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。",
    "若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。",
    "您也可以先執行 velmora-cli local-test 通訊埠 進行本機測試，確認網路服務之正確性。",
};

// The lines of a log as velmora-cli prints them without colour, with the kind
// each was written with.
struct PrintedLog {
    // texts and kinds run in parallel: the kind at index i belongs to the text at index i.
    QStringList texts;
    std::vector<LogKind> kinds;
};

// What the engine writes for the same run, with its advice worded as above.
PrintedLog EngineLog(const std::function<void(CVelmoraEngine&)>& run)
{
    testing_support::RecordingEvents events;
    {
        // The engine is destroyed at the end of this block, before its recorded lines are read.
        CVelmoraEngine engine(events);
        run(engine);
    }
    // The engine records this advice as a single mark. It is replaced by the CLI's six lines, each
    // of kind Advice, in the order of kMapThenTestInCli.
    const QString mapThenTest = testing_support::AdviceMark({Advice::MapThenTest});
    PrintedLog log;
    for (const testing_support::LogLine& line : events.Lines()) {
        if (line.kind == LogKind::Advice && line.text == mapThenTest) {
            for (const char* text : kMapThenTestInCli) {
                log.texts << QString::fromUtf8(text);
                log.kinds.push_back(LogKind::Advice);
            }
            continue;
        }
        // Any other advice mark has no CLI wording in this table, so one reaching here fails the
        // test.
        EXPECT_FALSE(line.text.startsWith(QStringLiteral("<advice"))) << line.text.toStdString();
        // Newlines are removed from each text so that it matches the one line that the CLI prints
        // for it.
        log.texts << QString(line.text).remove(QLatin1Char('\n'));
        log.kinds.push_back(line.kind);
    }
    return log;
}

// The banner: 13 lines and the rule that ends them.
constexpr size_t kBannerLines = 14;

// velmora-cli prints the engine's lines for the same run, in the same order and
// of the same kinds, without the banner (but with --banner), and words the
// advice with its own commands.
TEST_F(CliRunnerOnFakeNetwork, PrintsTheEnginesLinesForTheSameRun)
{
    using Command = CCliOptions::Command;
    struct Case {
        Command command;
        // A pointer to the engine method that the command runs after Detect. It is null for
        // Detect, which runs nothing more.
        bool (CVelmoraEngine::*test)(const CEngineSettings&);
    };
    for (const Case& c : {Case{Command::Detect, nullptr}, Case{Command::Test, &CVelmoraEngine::MappingTest},
                          Case{Command::LocalTest, &CVelmoraEngine::LocalTest}}) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // Each run has a port of its own, so that no run meets another's listener.
        const int enginePort = FreePort();
        const PrintedLog engine = EngineLog([&c, enginePort](CVelmoraEngine& run) {
            CEngineSettings settings;
            settings.m_nPort = enginePort;
            run.Detect(settings);
            if (c.test != nullptr)
                EXPECT_TRUE((run.*c.test)(settings));
        });
        const int port = FreePort();
        // The engine listened on its own port. That number is replaced by the CLI's port so that
        // the texts can be compared line by line.
        const QStringList expected =
            QStringList(engine.texts).replaceInStrings(QString::number(enginePort), QString::number(port));
        for (const char* advice : kMapThenTestInCli)
            ASSERT_EQ(expected.count(QString::fromUtf8(advice)), 1) << advice;

        // Detect takes no port, so it runs with 0.
        const int cliPort = c.command == Command::Detect ? 0 : port;
        const Output cli = Run(c.command, cliPort);
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
        // Requires a real log, so that two empty outputs cannot pass as equal.
        EXPECT_GT(cli.lines.size(), 20);
        for (const QString& line : cli.lines)
            EXPECT_FALSE(line.contains(QStringLiteral("按鈕")) || line.contains(QStringLiteral("按下"))) << line.toStdString();

        // --banner brings back the lines that the window's log starts with, as they are.
        if (c.command == Command::Detect) {
            const PrintedLog banner = EngineLog([](CVelmoraEngine& run) { run.WriteBanner(); });
            // The banner is 13 lines of kind Banner and one Separator. With kBannerLines of 14,
            // only i equal to 13 fails the test i + 1 < 14.
            ASSERT_EQ(banner.texts.size(), static_cast<qsizetype>(kBannerLines));
            for (size_t i = 0; i < kBannerLines; ++i)
                EXPECT_EQ(banner.kinds[i], i + 1 < kBannerLines ? LogKind::Banner : LogKind::Separator) << i;
            const Output withBanner = Run(c.command, 0, CLogPrinter::Style::Plain, true);
            // With --banner, the banner lines come first, followed by the same lines as before.
            EXPECT_EQ(withBanner.lines, banner.texts + expected);
        }

        // Each JSON line names the kind that the engine's line was written with.
        const Output json = Run(c.command, cliPort == 0 ? 0 : FreePort(), CLogPrinter::Style::Json);
        // There is one JSON object per log line, plus the summary as the last line.
        ASSERT_EQ(json.lines.size(), expected.size() + 1);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QJsonObject object = QJsonDocument::fromJson(json.lines[i].toUtf8()).object();
            EXPECT_EQ(object.value("kind").toString().toStdString(),
                      LogKindName(engine.kinds[static_cast<size_t>(i)])) << i;
            // QJsonObject::keys is sorted, so each line must hold exactly these four keys.
            EXPECT_EQ(object.keys(), QStringList({"color", "kind", "text", "time"})) << i;
        }
    }
}

// With the echo page answering, detect finds the public address. The gateway stays the zero
// address because the trace has no ICMP. test then reaches its own listener through the public
// address.
TEST_F(CliRunnerOnFakeNetwork, VerdictsFollowTheEnginesFindings)
{
    const int port = FreePort();
    Output detect = Run(CCliOptions::Command::Detect);
    EXPECT_EQ(detect.status, 0);
    EXPECT_EQ(summary.verdict, "found");
    EXPECT_EQ(summary.publicIP, testing_support::kPublicOnLoopback);
    EXPECT_EQ(summary.gatewayIP, "0.0.0.0");
    EXPECT_EQ(summary.localIP, "127.0.0.1");

    const Output test = Run(CCliOptions::Command::Test, port, CLogPrinter::Style::Json);
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(summary.verdict, "reachable");
    const QJsonObject last = QJsonDocument::fromJson(test.lines.back().toUtf8()).object().value("summary").toObject();
    // The summary has exactly these seven keys, listed in sorted order as keys() returns them.
    EXPECT_EQ(last.keys(), QStringList({"command", "exit_status", "gateway_ip", "local_ip", "port", "public_ip",
                                        "verdict"}));
    EXPECT_EQ(last.value("verdict").toString(), "reachable");
    EXPECT_EQ(last.value("port").toInt(), port);
    EXPECT_EQ(last.value("public_ip").toString(), testing_support::kPublicOnLoopback);
}

TEST_F(CliRunnerOnFakeNetwork, WithoutAPublicAddressTheMappingTestIsNotTried)
{
    // With no echo page, the public address stays all zeros. Both commands must then exit with 1,
    // and test must not open a listener.
    http.reachable = false;
    const int port = FreePort();
    const Output test = Run(CCliOptions::Command::Test, port);
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(summary.verdict, "no-public-address");
    EXPECT_EQ(summary.publicIP, "0.0.0.0");
    EXPECT_EQ(test.err, "velmora-cli: 無法取得連外 IP 位址，因此未進行內外 IP 對應測試");
    EXPECT_TRUE(test.lines.filter(QStringLiteral("無法取得真實 IP 位址")).size() == 1);
    EXPECT_TRUE(test.lines.filter(QStringLiteral("進行連線測試")).isEmpty());
    EXPECT_TRUE(test.lines.filter(QStringLiteral("正在開啟Server通訊端")).isEmpty());

    const Output detect = Run(CCliOptions::Command::Detect);
    EXPECT_EQ(detect.status, 1);
    EXPECT_EQ(summary.verdict, "no-public-address");

    // The echo page answers, but names no address that can be this network's
    // on the Internet: a proxy or captive portal on the way may have written it.
    http.reachable = true;
    // The page answers, but none of these texts may be taken as a public address, so each gives
    // the same verdict as no page at all.
    for (const char* page : {"<html>no address here</html>", "404 Not Found", "0177.1", "127.0.0.1",
                             "You are 0.0.0.0", "2130706433"}) {
        SCOPED_TRACE(page);
        http.page = page;
        EXPECT_EQ(Run(CCliOptions::Command::Detect).status, 1);
        EXPECT_EQ(summary.verdict, "no-public-address");
        const Output mapping = Run(CCliOptions::Command::Test, port);
        EXPECT_EQ(mapping.status, 1);
        EXPECT_EQ(summary.verdict, "no-public-address");
        EXPECT_TRUE(mapping.lines.filter(QStringLiteral("正在開啟Server通訊端")).isEmpty());
    }
}

TEST_F(CliRunnerOnFakeNetwork, AListenerThatCannotOpenItsPortIsNamedAndBlamesNoRouter)
{
    // BindFails makes bind fail with EACCES. The scoped fake replaces the fixture's socket layer
    // for this test only.
    testing_support::BindFails& sockets = testing_support::BindFails::Instance();
    sockets.error = EACCES;
    platform::ScopedFake<platform::ISocketLayer> useSockets{sockets};
    for (const CCliOptions::Command command : {CCliOptions::Command::Test, CCliOptions::Command::LocalTest}) {
        SCOPED_TRACE(static_cast<int>(command));
        // Port 80 is below 1024. The message must blame permissions and print none of the lines
        // that blame the router or the mapping.
        const Output test = Run(command, 80, CLogPrinter::Style::Json);
        EXPECT_EQ(test.status, 1);
        EXPECT_EQ(summary.verdict, "listener-failed");
        EXPECT_EQ(test.err, "velmora-cli: 無法開啟通訊埠 80：1024 以下的通訊埠需要系統管理員權限，因此未進行連線測試");
        const QString all = test.lines.join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(QStringLiteral("1024 以下的通訊埠需要系統管理員權限"))) << all.toStdString();
        for (const char* blame : {"連線逾時", "NAT 迴路", "內外IP對應之設定", "進行連線測試", "進行本機連線測試"})
            EXPECT_FALSE(all.contains(QString::fromUtf8(blame))) << blame;
    }
    // BindFails is a shared instance, so its error is reset for later tests.
    sockets.error = 0;
}

TEST_F(CliRunnerOnFakeNetwork, WithoutALocalAddressTheLocalTestIsNotTried)
{
    // HostName now fails, so no local address is found and the local test is never started.
    host.named = false;
    const Output test = Run(CCliOptions::Command::LocalTest, FreePort());
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(summary.verdict, "no-local-address");
    EXPECT_EQ(test.err, "velmora-cli: 無法取得本機 IP 位址，因此未進行本機測試");
    EXPECT_TRUE(test.lines.filter(QStringLiteral("進行本機連線測試")).isEmpty());
}

TEST_F(CliRunnerOnFakeNetwork, APortThatAnswersNothingIsUnreachable)
{
    // Another program holds the port and never answers, so the test's own
    // listener cannot start and the client waits out its 3 s.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binds to a kernel-chosen loopback port and listens without ever accepting, so a connection
    // to it gets no answer.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(holder, 5), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);

    // The holder is closed only after the run, so the port stays held for the whole test.
    const Output test = Run(CCliOptions::Command::Test, ntohs(address.sin_port));
    ::close(holder);
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(summary.verdict, "unreachable");
    EXPECT_EQ(test.lines.filter(QStringLiteral("連線逾時，請檢查內外IP對應之設定")).size(), 1);
}

// Output that cannot be written ends the run at the first line, with exit
// status 1 and a note on standard error: a reader that went away wants no more
// (velmora-cli --json detect | head -1), and a full disk would lose the lines.
// Reaching the echo page would mean that the run went on.
class EchoPageMustNotBeAsked final : public platform::IHttpClient {
public:
    std::unique_ptr<platform::IHttpConnection> Connect(const std::string&) override
    {
        std::fputs("the run went on\n", stderr);
        // _Exit(3) ends the process at once with a status that differs from the expected 1, so
        // reaching the echo page fails the death test.
        std::_Exit(3);
    }
};

TEST_F(CliRunnerOnFakeNetwork, OutputThatCannotBeWrittenEndsTheRun)
{
    // The threadsafe style runs the death test in a freshly started process, not a bare fork of
    // this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](std::FILE* out) {
        EchoPageMustNotBeAsked echo;
        platform::ScopedFake<platform::IHttpClient> useEcho{echo};
        CCliRunner runner(out, stderr, CLogPrinter::Style::Json);
        CCliOptions options;
        options.command = CCliOptions::Command::Detect;
        runner.Run(options);
        // Status 4 marks a run that ended normally without noticing the failed writes.
        std::_Exit(4);  // the run ended normally, as if its output had been written
    };
    // The pipe's read end is closed before anything is written. With SIGPIPE ignored, a write
    // fails with EPIPE instead of killing the process, so the runner must see the error and exit
    // with 1.
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0)
                std::_Exit(5);
            ::close(fds[0]);  // the reader has gone
            std::signal(SIGPIPE, SIG_IGN);
            run(::fdopen(fds[1], "w"));
        },
        ::testing::ExitedWithCode(1), "velmora-cli: 無法寫出輸出：");
    // The disk-full case runs only where /dev/full can be opened for writing.
    if (::access("/dev/full", W_OK) == 0)
        EXPECT_EXIT(run(std::fopen("/dev/full", "w")), ::testing::ExitedWithCode(1),
                    "velmora-cli: 無法寫出輸出：");
}

// The router commands' verdicts, from the engine's typed outcome. velmora-cli
// leaves what it opened on the router: removing it is the close command's work.
TEST_F(CliRunnerOnFakeNetwork, RouterCommandsGiveTheVerdictOfTheirOutcome)
{
    using Command = CCliOptions::Command;
    using testing_support::FakeRouterClient;
    using platform::RouterProtocol;
    struct Case {
        const char* name;
        Command command;
        bool permanent;
        std::function<void(FakeRouterClient&)> router;
        int status;
        const char* verdict;
        const char* line;  // printed among the lines
        const char* note;  // on standard error; "" for none
    };
    const auto velmoras = [](FakeRouterClient& router) {
        // Puts an existing entry on port 8080 that points at this computer with the description
        // "Velmora", and lets UPnP removal succeed, so that close has something to remove.
        router.entries[8080] = {true, true, "127.0.0.1", 8080, "Velmora", 3600};
        router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    };
    const Case cases[] = {
        {"opened", Command::Open, false,
         [](FakeRouterClient& router) { router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080); }, 0,
         "opened", "路由器已開啟外部通訊埠 8080，對應至 127.0.0.1:8080 (UPnP)", ""},
        {"other port", Command::Open, false,
         [](FakeRouterClient& router) { router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40123); }, 1,
         "opened-other-port", "注意：路由器開啟的外部通訊埠 40123 與要求的通訊埠 8080 不同，從外部必須連到通訊埠 40123", ""},
        {"already forwarded", Command::Open, false,
         [](FakeRouterClient& router) {
             // The port already forwards to another host, so open must report it and change
             // nothing, even though an add would succeed.
             router.entries[8080] = {true, true, "192.168.1.20", 8080, "Game console", 0};
             router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
         },
         1, "already-forwarded",
         "路由器上的通訊埠 8080 已轉送至 192.168.1.20:8080 (Game console)，Velmora 不會新增或變更這項轉送", ""},
        {"permanent refused", Command::Open, false,
         [](FakeRouterClient& router) {
             // The router takes only permanent forwards. Without --permanent, open refuses and
             // explains on standard error. With it, open succeeds and prints how to remove the
             // forward.
             router.onlyPermanent = true;
             router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
         },
         1, "needs-permanent", "路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)",
         "velmora-cli: 路由器只接受永久的轉送；若要開啟永久的轉送，請加上 --permanent 選項"},
        {"permanent allowed", Command::Open, true,
         [](FakeRouterClient& router) {
             router.onlyPermanent = true;
             router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
         },
         0, "opened", "這項轉送是永久的，不會自動到期；請以 velmora-cli close 8080 移除", ""},
        {"no router", Command::Open, false, [](FakeRouterClient&) {}, 1, "failed",
         "路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080", ""},
        {"closed", Command::Close, false, velmoras, 0, "closed", "已移除路由器上通訊埠 8080 的對應 (UPnP)", ""},
        {"nothing to close", Command::Close, false, [](FakeRouterClient&) {}, 1, "failed",
         "路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh router fake, installed only for that case.
        FakeRouterClient router;
        platform::ScopedFake<platform::IRouterClient> useRouter{router};
        c.router(router);
        CCliOptions options;
        options.command = c.command;
        options.port = 8080;
        options.permanent = c.permanent;
        const Output output = Run(options, CLogPrinter::Style::Plain);
        EXPECT_EQ(output.status, c.status) << output.err;
        EXPECT_EQ(summary.verdict, c.verdict);
        EXPECT_EQ(output.lines.filter(QString::fromUtf8(c.line)).size(), 1)
            << output.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(output.err, c.note);
        // The permanent forward's advice names velmora-cli's command only.
        EXPECT_TRUE(output.lines.filter(QStringLiteral("「")).isEmpty());
        if (c.command == Command::Open) {
            // open must never send a delete, and it asks for lease 0 exactly when --permanent was
            // given.
            for (const FakeRouterClient::Call& call : router.calls)
                EXPECT_NE(call.what, "delete");
            const bool askedForPermanent = std::any_of(router.calls.begin(), router.calls.end(),
                                                       [](const FakeRouterClient::Call& call) {
                                                           return call.what == "add" && call.lease == 0;
                                                       });
            EXPECT_EQ(askedForPermanent, c.permanent);
        }
    }
}

// check asks the service from outside; its verdict gives the exit status, and
// the JSON summary keeps its keys and adds "outside". test with a service takes
// its verdict from outside too.
TEST_F(CliRunnerOnFakeNetwork, CheckGivesTheOutsideVerdict)
{
    using Command = CCliOptions::Command;
    using testing_support::Answer;
    using testing_support::CheckObject;
    using testing_support::Json;
    struct Case {
        const char* name;
        Command command;
        // A null check leaves the fake service to connect back to the run's own listener, which
        // gives the proven case.
        std::function<platform::HttpPostResult(int)> check;  // null: connect back to our listener
        int status;
        const char* verdict;
        const char* outside;
        const char* reason;  // "" for null
        const char* noVerdict;
        int retryAfter;  // -1 for null
    };
    // For test, the outside verdict decides when the service gives one. When the service is down,
    // the inside connection decides, so test still exits 0 with the verdict reachable.
    const Case cases[] = {
        {"proven", Command::Check, nullptr, 0, "proven", "proven", "answered", "", -1},
        {"refused", Command::Check, [](int port) { return Answer(200, Json(CheckObject(port, "refused"))); }, 1,
         "not-reachable", "not-reachable", "refused", "", -1},
        {"other service", Command::Check,
         [](int port) {
             QJsonObject object = CheckObject(port, "other-service");
             object.insert(QStringLiteral("greeting"), QStringLiteral("HTTP/1.1 400 Bad Request"));
             return Answer(200, Json(object));
         },
         1, "other-service", "other-service", "other-service", "", -1},
        {"rate-limited", Command::Check,
         [](int) { return Answer(429, R"({"error":"rate-limited","message":"later"})", "30"); }, 1, "no-verdict",
         "no-verdict", "", "rate-limited", 30},
        {"test proven", Command::Test, nullptr, 0, "reachable", "proven", "answered", "", -1},
        {"test refused outside", Command::Test,
         [](int port) { return Answer(200, Json(CheckObject(port, "refused"))); }, 1, "unreachable", "not-reachable",
         "refused", "", -1},
        // Without the service's word, the connection from inside decides as before.
        {"test service down", Command::Test,
         [](int) { return testing_support::Failure(platform::HttpPostFailure::Connection, "refused"); }, 0,
         "reachable", "no-verdict", "", "service-down", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::FakeCheckService service;
        service.check = c.check;
        platform::ScopedFake<platform::IHttpPost> useService{service};
        CCliOptions options;
        options.command = c.command;
        options.port = FreePort();
        options.service = testing_support::kService;
        const Output output = Run(options, CLogPrinter::Style::Json);
        EXPECT_EQ(output.status, c.status) << output.err;
        EXPECT_EQ(summary.verdict, c.verdict);
        const QJsonObject last =
            QJsonDocument::fromJson(output.lines.back().toUtf8()).object().value("summary").toObject();
        // Check summaries add the key "outside" to the seven keys of the test summary.
        EXPECT_EQ(last.keys(), QStringList({"command", "exit_status", "gateway_ip", "local_ip", "outside", "port",
                                            "public_ip", "verdict"}));
        EXPECT_EQ(last.value("verdict").toString(), c.verdict);
        EXPECT_EQ(last.value("exit_status").toInt(), c.status);
        const QJsonObject outside = last.value("outside").toObject();
        EXPECT_EQ(outside.value("service").toString(), testing_support::kService);
        EXPECT_EQ(outside.value("protocol").toString(), "tcp");
        EXPECT_EQ(outside.value("verdict").toString(), c.outside);
        EXPECT_EQ(outside.value("reason").toString(), c.reason);
        EXPECT_EQ(outside.value("no_verdict").toString(), c.noVerdict);
        // retry_after is null unless the service named a delay.
        if (c.retryAfter < 0)
            EXPECT_TRUE(outside.value("retry_after").isNull());
        else
            EXPECT_EQ(outside.value("retry_after").toInt(), c.retryAfter);
        // Only an other-service verdict carries the greeting that the service saw.
        if (std::string(c.outside) == "other-service")
            EXPECT_EQ(outside.value("greeting").toString(), "HTTP/1.1 400 Bad Request");
    }
}

TEST_F(CliRunnerOnFakeNetwork, CheckWithoutAServiceIsAUsageError)
{
    // The test is skipped when the build has a default check service URL, since check then has a
    // service without --service.
    if (!DefaultCheckServiceURL().empty())
        GTEST_SKIP() << "this build names a check service";
    testing_support::FakeCheckService service;
    platform::ScopedFake<platform::IHttpPost> useService{service};
    CCliOptions options;
    options.command = CCliOptions::Command::Check;
    options.port = FreePort();
    const Output output = Run(options, CLogPrinter::Style::Plain);
    // Without a service, check is a usage error. Nothing is printed to standard output and no
    // request reaches the service.
    EXPECT_EQ(output.status, CCliOptions::kExitUsage);
    EXPECT_EQ(output.err, "velmora-cli: 未指定檢測服務：請以 --service=網址 指定");
    EXPECT_TRUE(output.lines.isEmpty());
    EXPECT_TRUE(service.requests.empty());
}

}  // namespace
