// SPDX-License-Identifier: MIT
#include "cli/CliRunner.h"

#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/HttpClient.h"
#include "platform/IcmpService.h"
#include "window/res/Resource.h"
#include "support/Fakes.h"
#include "support/ForwardingSockets.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QStringList>
#include <arpa/inet.h>
#include <cstdio>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(CliRunnerVerdict, AnAddressIsNeitherEmptyNorTheFailedLookupsZeros)
{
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
    EXPECT_EQ(object.value("exit_status").toInt(), 1);

    // A command without port, before any lookup filled the fields.
    CCliRunner::Summary bare;
    bare.command = "open";
    bare.verdict = "failed";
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
    explicit FakeHttpConnection(const std::string* page) : m_page(page) {}
    std::string GetFirstBlock(const std::string&) override
    {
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
        return std::make_unique<FakeHttpConnection>(reachable ? &page : nullptr);
    }
    std::string page = std::string(testing_support::kPublicOnLoopback) + "\n";
    bool reachable = true;
};

class FakeHostAddresses final : public platform::IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        name = "pc";
        return named;
    }
    bool named = true;
    bool Addresses(const std::string&, std::vector<platform::Ipv4>& addresses) override
    {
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
    std::unique_ptr<platform::IIcmpEchoSession> Open() override { return nullptr; }
};

// A loopback port that nothing listens on, at the time of asking.
int FreePort()
{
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
    struct Output {
        int status;
        QStringList lines;
        std::string err;
    };

    Output Run(CCliOptions::Command command, int port = 0, CLogPrinter::Style style = CLogPrinter::Style::Plain,
               bool banner = false)
    {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        CCliRunner runner(out, err, style);
        CCliOptions options;
        options.command = command;
        options.port = port;
        options.banner = banner;
        Output output{runner.Run(options), Read(out), {}};
        output.err = Read(err).join('\n').toStdString();
        std::fclose(out);
        std::fclose(err);
        summary = runner.LastSummary();
        return output;
    }

    static QStringList Read(std::FILE* file)
    {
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
    platform::ScopedFake<platform::ISocketLayer> fakeSockets{testing_support::PublicAddressOnLoopback::Instance()};
    CCliRunner::Summary summary;
};

// What the window's log holds after a user typed the port and pressed the buttons.
std::vector<testing_support::LogLine> WindowLog(int port, bool mapping, bool local)
{
    CMainDlg dlg;
    dlg.Create();
    if (auto* edit = qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT)))
        edit->setText(QString::number(port));
    dlg.m_btnDetect->click();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    if (mapping) {
        dlg.m_btnMappingTest->click();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
    }
    if (local) {
        dlg.m_btnLocalTest->click();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
    }
    return testing_support::LogLines(dlg);
}

// The window's banner: 13 lines and the rule that ends them.
constexpr size_t kBannerLines = 14;

// The advice of the detection run that names the window's buttons, and what
// velmora-cli says instead.
const std::pair<const char*, const char*> kButtonAdvice[] = {
    {"完成 IP 對應或調整網路設定之後，您可以按下【測試內外IP對應】按鈕進行測試。",
     "完成 IP 對應或調整網路設定之後，您可以執行 velmora-cli test 通訊埠 進行測試。"},
    {"您也可以先執行本機測試，確認網路服務之正確性。",
     "您也可以先執行 velmora-cli local-test 通訊埠 進行本機測試，確認網路服務之正確性。"},
};

// velmora-cli prints the window's lines for the same run, in the same order and
// of the same kinds, but for the banner (only with --banner) and the advice that
// names the window's buttons.
TEST_F(CliRunnerOnFakeNetwork, PrintsTheWindowsLinesForTheSameRun)
{
    using Command = CCliOptions::Command;
    struct Case {
        Command command;
        bool mapping;
        bool local;
    };
    for (const Case& c : {Case{Command::Detect, false, false}, Case{Command::Test, true, false},
                          Case{Command::LocalTest, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // A listener lives as long as its process, so each run needs a port of its own.
        const int windowPort = FreePort();
        const std::vector<testing_support::LogLine> log = WindowLog(windowPort, c.mapping, c.local);
        const int port = FreePort();
        QStringList window;
        for (const testing_support::LogLine& line : log)
            window.push_back(QString(line.text).remove(QLatin1Char('\n')).replace(QString::number(windowPort),
                                                                                   QString::number(port)));
        ASSERT_GT(log.size(), kBannerLines);
        for (size_t i = 0; i < kBannerLines; ++i)
            EXPECT_EQ(log[i].kind, i + 1 < kBannerLines ? LogKind::Banner : LogKind::Separator) << i;
        for (const auto& [button, command] : kButtonAdvice)
            ASSERT_EQ(window.count(QString::fromUtf8(button)), 1) << button;
        QStringList expected = window.mid(kBannerLines);
        for (const auto& [button, command] : kButtonAdvice)
            expected.replaceInStrings(QString::fromUtf8(button), QString::fromUtf8(command));

        const int cliPort = c.command == Command::Detect ? 0 : port;
        const Output cli = Run(c.command, cliPort);
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
        EXPECT_GT(cli.lines.size(), 20);
        for (const QString& line : cli.lines)
            EXPECT_FALSE(line.contains(QStringLiteral("按鈕")) || line.contains(QStringLiteral("按下"))) << line.toStdString();

        // --banner brings back the window's first lines, as they are.
        if (c.command == Command::Detect) {
            const Output withBanner = Run(c.command, 0, CLogPrinter::Style::Plain, true);
            ASSERT_GT(withBanner.lines.size(), static_cast<qsizetype>(kBannerLines));
            EXPECT_EQ(withBanner.lines.mid(0, kBannerLines), window.mid(0, kBannerLines));
        }

        // Each JSON line names the kind that the window's line was written with.
        const Output json = Run(c.command, cliPort == 0 ? 0 : FreePort(), CLogPrinter::Style::Json);
        ASSERT_EQ(json.lines.size(), expected.size() + 1);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QJsonObject object = QJsonDocument::fromJson(json.lines[i].toUtf8()).object();
            const testing_support::LogLine& line = log[kBannerLines + static_cast<size_t>(i)];
            EXPECT_EQ(object.value("kind").toString().toStdString(), LogKindName(line.kind)) << i;
            EXPECT_EQ(object.keys(), QStringList({"color", "kind", "text", "time"})) << i;
        }
    }
}

TEST_F(CliRunnerOnFakeNetwork, VerdictsFollowTheWindowsFieldsAndLog)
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
    EXPECT_EQ(last.keys(), QStringList({"command", "exit_status", "gateway_ip", "local_ip", "port", "public_ip",
                                        "verdict"}));
    EXPECT_EQ(last.value("verdict").toString(), "reachable");
    EXPECT_EQ(last.value("port").toInt(), port);
    EXPECT_EQ(last.value("public_ip").toString(), testing_support::kPublicOnLoopback);
}

TEST_F(CliRunnerOnFakeNetwork, WithoutAPublicAddressTheMappingTestIsNotTried)
{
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
    testing_support::BindFails& sockets = testing_support::BindFails::Instance();
    sockets.error = EACCES;
    platform::ScopedFake<platform::ISocketLayer> useSockets{sockets};
    for (const CCliOptions::Command command : {CCliOptions::Command::Test, CCliOptions::Command::LocalTest}) {
        SCOPED_TRACE(static_cast<int>(command));
        const Output test = Run(command, 80, CLogPrinter::Style::Json);
        EXPECT_EQ(test.status, 1);
        EXPECT_EQ(summary.verdict, "listener-failed");
        EXPECT_EQ(test.err, "velmora-cli: 無法開啟通訊埠 80：1024 以下的通訊埠需要系統管理員權限，因此未進行連線測試");
        const QString all = test.lines.join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(QStringLiteral("1024 以下的通訊埠需要系統管理員權限"))) << all.toStdString();
        for (const char* blame : {"連線逾時", "NAT 迴路", "內外IP對應之設定", "進行連線測試", "進行本機連線測試"})
            EXPECT_FALSE(all.contains(QString::fromUtf8(blame))) << blame;
    }
    sockets.error = 0;
}

TEST_F(CliRunnerOnFakeNetwork, WithoutALocalAddressTheLocalTestIsNotTried)
{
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
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(holder, 5), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);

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
        std::_Exit(3);
    }
};

TEST_F(CliRunnerOnFakeNetwork, OutputThatCannotBeWrittenEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](std::FILE* out) {
        EchoPageMustNotBeAsked echo;
        platform::ScopedFake<platform::IHttpClient> useEcho{echo};
        CCliRunner runner(out, stderr, CLogPrinter::Style::Json);
        CCliOptions options;
        options.command = CCliOptions::Command::Detect;
        runner.Run(options);
        std::_Exit(4);  // the run ended normally, as if its output had been written
    };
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
    if (::access("/dev/full", W_OK) == 0)
        EXPECT_EXIT(run(std::fopen("/dev/full", "w")), ::testing::ExitedWithCode(1),
                    "velmora-cli: 無法寫出輸出：");
}

}  // namespace
