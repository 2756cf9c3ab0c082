// SPDX-License-Identifier: MIT
// velmora-cli in the simulated home network (tests/netns/simnet.sh): the computer
// 192.168.1.10 behind a home router whose public address is 203.0.113.5, the
// provider's router 203.0.113.1 and the Internet host with the echo page.

#include "CliProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cli_process::Options;
using cli_process::Result;

// Builds the path to simnet.sh from VELMORA_SOURCE_DIR, or from the current directory when that
// variable is unset, so the tests also run from the source root without it.
std::string Script()
{
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return (std::filesystem::path(source ? source : ".") / "tests/netns/simnet.sh").string();
}

// Runs a whole command line through /bin/sh with a 60 s bound, so redirections and the bash calls
// to the script can be passed as one string; it runs on the host side, outside the computer's
// namespace.
Result Shell(const std::string& command)
{
    return cli_process::Run({"/bin/sh", "-c", command}, Options{.timeoutMs = 60000});
}

// Drops only the one empty piece that a trailing newline leaves, so "a\nb\n" gives two lines while
// empty lines in the middle are kept; empty output gives an empty list.
QStringList Lines(const std::string& out)
{
    QStringList lines = QString::fromStdString(out).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.pop_back();
    return lines;
}

// Matches a substring, not a whole line, so a case can name just the telling part of a line and
// ignore the time stamp in front of it.
bool Contains(const QStringList& lines, const QString& text)
{
    for (const QString& line : lines)
        if (line.contains(text))
            return true;
    return false;
}

// The --json output: every object but the last is a log line, the last the summary.
struct JsonOutput {
    // Every log object in output order, the summary line excluded.
    std::vector<QJsonObject> lines;
    // The "summary" member of the last line; it stays empty when the output has no lines or that
    // member is missing.
    QJsonObject summary;

    // The lines' texts, in order.
    QStringList Texts() const
    {
        QStringList texts;
        for (const QJsonObject& line : lines)
            texts.push_back(line.value("text").toString());
        return texts;
    }
};

// Every line must parse as one JSON object. The checks are EXPECTs, not ASSERTs, so one bad line
// is reported and parsing goes on. The last line is taken as the summary without checking its
// keys. Every other line must have exactly the four keys and one of the known kinds.
JsonOutput ParseJson(const std::string& out)
{
    JsonOutput parsed;
    const QStringList lines = Lines(out);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(lines[i].toUtf8(), &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        // Only the last line is treated as the summary, so a run that prints no summary loses its
        // last log line here.
        if (i + 1 == lines.size()) {
            parsed.summary = object.value("summary").toObject();
        } else {
            // QJsonObject::keys() returns the keys sorted, so this alphabetical list checks the
            // exact key set whatever order the program wrote them in.
            EXPECT_EQ(object.keys(), QStringList({"color", "kind", "text", "time"})) << lines[i].toStdString();
            static const QStringList kinds{"banner", "step", "result", "warning", "error", "advice", "separator"};
            EXPECT_TRUE(kinds.contains(object.value("kind").toString())) << lines[i].toStdString();
            parsed.lines.push_back(object);
        }
    }
    return parsed;
}

// Each test builds its own simulated network through simnet.sh and removes it in TearDown. m_up is
// what ties the two together.
class CliSimulatedNetwork : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs only once Up got past every skip check; a skipped test built nothing to remove.
        if (m_up)
            Shell("bash " + Script() + " down --prefix " + m_prefix);
    }

    // Builds the network; skips when this machine cannot.
    void Up(const std::string& options)
    {
        // Missing rights or tools skip the test instead of failing it, so the suite still passes
        // on machines that cannot build the network.
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "socat", "sysctl"})
            if (Shell(std::string("command -v ") + tool).status != 0)
                GTEST_SKIP() << tool << " is not installed";
        // The process id keeps the namespaces of test processes running side by side apart. Tests
        // in one process reuse the prefix, which works because each TearDown removes the network
        // first.
        m_prefix = "v8c" + std::to_string(::getpid());
        // Creating a namespace can fail even as root, so a throwaway namespace is tried and
        // deleted before the real build starts.
        if (Shell("ip netns add " + m_prefix + "-probe").status != 0)
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        Shell("ip netns del " + m_prefix + "-probe");
        // Set before the script runs, so a build that fails halfway is still torn down.
        m_up = true;
        const Result up = Shell("bash " + Script() + " up --prefix " + m_prefix + " " + options);
        // An ASSERT in a void helper returns only from Up, so every caller checks HasFatalFailure
        // itself.
        ASSERT_EQ(up.status, 0) << "simnet.sh up failed: " << up.out << up.err;
    }

    // Runs a program inside the computer's namespace, with its hosts file.
    Result InComputer(std::vector<std::string> argv, const Options& options = {})
    {
        // Prefixes "ip netns exec <prefix>-pc", so the program sees only the computer's interfaces
        // and routes.
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_prefix + "-pc"});
        return cli_process::Run(argv, options);
    }

    // Runs velmora-cli from cli_process::Program() with the given arguments inside the computer's
    // namespace.
    Result Cli(const std::vector<std::string>& args, const Options& options = {})
    {
        std::vector<std::string> argv{cli_process::Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        return InComputer(argv, options);
    }

    // Namespace names are this prefix plus a suffix such as "-pc"; the script's run directory
    // under /run is named after it too.
    std::string m_prefix;
    bool m_up = false;
};

TEST_F(CliSimulatedNetwork, DetectFindsTheThreeAddressesAndItsJsonParsesBack)
{
    Up("");
    // GTEST_SKIP and ASSERT inside Up leave only Up, so the test body must stop here by itself.
    if (HasFatalFailure() || IsSkipped())
        return;
    const Result result = Cli({"--json", "detect"});
    EXPECT_EQ(result.status, 0) << result.err;

    const JsonOutput json = ParseJson(result.out);
    // A full detect run prints more than 14 log lines before the summary.
    ASSERT_GT(json.lines.size(), 14u);
    // Local time to the second, with a numeric UTC offset and no fractional seconds.
    static const QRegularExpression isoTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
    // Six uppercase hex digits; lowercase output would fail.
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-F]{6}$"));
    QStringList texts;
    for (const QJsonObject& line : json.lines) {
        EXPECT_TRUE(isoTime.match(line.value("time").toString()).hasMatch()) << line.value("time").toString().toStdString();
        EXPECT_TRUE(colour.match(line.value("color").toString()).hasMatch());
        texts.push_back(line.value("text").toString());
    }
    // No banner: the run's first step comes first.
    EXPECT_TRUE(json.lines.front().value("text").toString().endsWith(QStringLiteral("] 開始偵測 IP 位址...")));
    // Scripts find a line by its kind, not by its Chinese text or colour.
    auto kindOf = [&json](const QString& text) {
        for (const QJsonObject& line : json.lines)
            if (line.value("text").toString().contains(text))
                return line.value("kind").toString().toStdString();
        return std::string("(no such line)");
    };
    EXPECT_EQ(kindOf(QStringLiteral("開始偵測 IP 位址...")), "step");
    EXPECT_EQ(kindOf(QStringLiteral("由遠端伺服器取得對外真實 IP 位址...")), "step");
    EXPECT_EQ(kindOf(QStringLiteral("取得IP 203.0.113.5")), "result");
    EXPECT_EQ(kindOf(QStringLiteral("取得 IP 資訊： 203.0.113.1")), "result");
    EXPECT_EQ(kindOf(QStringLiteral("取得本機IP位址： 192.168.1.10")), "result");
    EXPECT_EQ(kindOf(QStringLiteral("您的本機IP與實際連外之IP不同")), "advice");
    EXPECT_EQ(kindOf(QStringLiteral("您可以執行 velmora-cli test 通訊埠 進行測試")), "advice");
    // No line may mention the window's buttons; the CLI words its advice in commands instead.
    EXPECT_EQ(kindOf(QStringLiteral("按鈕")), "(no such line)");
    for (const QJsonObject& line : json.lines)
        EXPECT_NE(line.value("kind").toString(), "banner");
    // The run closes with a separator line in this colour, after all the advice.
    EXPECT_EQ(json.lines.back().value("color").toString(), "#800000");
    EXPECT_EQ(json.lines.back().value("kind").toString(), "separator");

    EXPECT_EQ(json.summary.value("command").toString(), "detect");
    // detect takes no port, so the summary carries an explicit null.
    EXPECT_TRUE(json.summary.value("port").isNull());
    EXPECT_EQ(json.summary.value("public_ip").toString(), "203.0.113.5");
    EXPECT_EQ(json.summary.value("gateway_ip").toString(), "203.0.113.1");
    EXPECT_EQ(json.summary.value("local_ip").toString(), "192.168.1.10");
    EXPECT_EQ(json.summary.value("verdict").toString(), "found");
    EXPECT_EQ(json.summary.value("exit_status").toInt(), 0);
}

// One mapping scenario. network is the option string passed to "simnet.sh up", args follow --json,
// and status is both the exit code and the summary's exit_status.
struct MappingCase {
    const char* name;
    const char* network;
    std::vector<std::string> args;
    int status;
    const char* verdict;
    const char* expectedLine;   // a line the run must print
    const char* forbiddenLine;  // a line it must not print
};

// Adds GetParam to the shared fixture, so every case gets the same build-up and tear-down.
class CliMappingTest : public CliSimulatedNetwork, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(CliMappingTest, ExitStatusTellsWhetherThePortIsReachable)
{
    const MappingCase& c = GetParam();
    Up(c.network);
    if (HasFatalFailure() || IsSkipped())
        return;

    // --json goes first so that ParseJson can check every case's output the same way.
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Cli(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const JsonOutput json = ParseJson(result.out);
    const QStringList texts = json.Texts();
    EXPECT_TRUE(Contains(texts, QString::fromUtf8(c.expectedLine))) << texts.join('\n').toStdString();
    EXPECT_FALSE(Contains(texts, QString::fromUtf8(c.forbiddenLine))) << texts.join('\n').toStdString();
    EXPECT_EQ(json.summary.value("verdict").toString(), c.verdict);
    EXPECT_EQ(json.summary.value("exit_status").toInt(), c.status);
    // Every case uses port 8080, and the summary reports the port even when no test was started,
    // as in EchoServiceDown.
    EXPECT_EQ(json.summary.value("port").toInt(), 8080);
}

// The name member becomes the test name. ForwardOn and ForwardOff differ only in the router
// forward. EchoServiceDown keeps the forward but removes the echo page, so no public address is
// found. LocalTest needs no forward at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliMappingTest,
    ::testing::Values(
        MappingCase{"ForwardOn", "--forward 8080", {"test", "8080"}, 0, "reachable", "連線測試成功，系統回覆時間：",
                    "連線逾時"},
        MappingCase{"ForwardOff", "", {"test", "8080"}, 1, "unreachable", "進行連線測試，IP: 203.0.113.5 ，通訊埠：8080",
                    "連線測試成功"},
        MappingCase{"EchoServiceDown", "--no-echo --forward 8080", {"test", "8080"}, 1, "no-public-address",
                    "無法取得真實 IP 位址，請確定您可以連上網際網路！", "進行連線測試"},
        MappingCase{"LocalTest", "", {"local-test", "8080"}, 0, "reachable",
                    "進行本機連線測試，IP: 192.168.1.10 ，通訊埠：8080", "連線逾時"}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

// Colour codes appear only when stdout is a terminal, unless an option forces them.
TEST_F(CliSimulatedNetwork, ColourCodesOnlyOnATerminal)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;

    // NO_COLOR is removed so that the runner's environment cannot switch colour off for the
    // baseline run.
    const Result terminal = Cli({"test", "8080"}, Options{.terminal = true, .unsetEnv = {"NO_COLOR"}});
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    const QStringList coloured = Lines(terminal.out);
    ASSERT_GT(coloured.size(), 20);
    // One of the 16 standard colours a line, bold or not.
    static const QRegularExpression colourLine(QStringLiteral("^\\x1b\\[(1;)?(3[0-7]|9[0-7])m[^\\x1b]*\\x1b\\[0m$"));
    for (const QString& line : coloured)
        EXPECT_TRUE(colourLine.match(line).hasMatch()) << line.toStdString();
    // The separator is 89 underscores in code 90, with nothing else on its line.
    EXPECT_TRUE(coloured.contains(QStringLiteral("\x1b[90m") + QString(89, QLatin1Char('_')) + QStringLiteral("\x1b[0m")));
    // Exactly one line carries the success text, and it is in bold code 95.
    EXPECT_TRUE(coloured.filter(QRegularExpression(QStringLiteral("^\\x1b\\[1;95m.*連線測試成功"))).size() == 1)
        << terminal.out;

    const Result pipe = Cli({"test", "8080"}, Options{.unsetEnv = {"NO_COLOR"}});
    const Result noColor = Cli({"test", "8080"}, Options{.terminal = true, .env = {"NO_COLOR=1"}});
    const Result never = Cli({"--color=never", "test", "8080"}, Options{.terminal = true, .unsetEnv = {"NO_COLOR"}});
    // Plain output must hold no ESC byte at all and the same number of lines as the coloured run,
    // so colour never adds or drops lines.
    for (const Result* plain : {&pipe, &noColor, &never}) {
        EXPECT_EQ(plain->status, 0) << plain->err;
        EXPECT_EQ(plain->out.find('\x1b'), std::string::npos);
        EXPECT_EQ(Lines(plain->out).size(), coloured.size());
    }
    // --color=always: into a pipe, and an explicit option outranks NO_COLOR.
    const Result always = Cli({"--color=always", "test", "8080"}, Options{.env = {"NO_COLOR=1"}});
    EXPECT_EQ(always.status, 0) << always.err;
    const QStringList forced = Lines(always.out);
    EXPECT_EQ(forced.size(), coloured.size());
    for (const QString& line : forced)
        EXPECT_TRUE(colourLine.match(line).hasMatch()) << line.toStdString();
}

// Round-trip times, time stamps and the reply's time differ from run to run.
QStringList Comparable(const QStringList& lines)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    static const QRegularExpression roundTrip(QStringLiteral("time=\\d+ms"));
    static const QRegularExpression replyTime(QStringLiteral("(系統回覆時間： ).*$"));
    QStringList out;
    for (QString line : lines) {
        line.replace(stamp, QStringLiteral("[--:--:--] "));
        line.replace(roundTrip, QStringLiteral("time=-ms"));
        line.replace(replyTime, QStringLiteral("\\1-"));
        out.push_back(line);
    }
    return out;
}

// Runs the window's log driver and velmora-cli with the same command and port in the same
// namespace, then compares their lines after normalising.
TEST_F(CliSimulatedNetwork, PrintsTheSameLinesAsTheWindowForTheSameRun)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;

    // The advice that names the window's buttons names velmora-cli's commands instead.
    const std::pair<QString, QString> buttonAdvice[] = {
        {QStringLiteral("您可以按下【測試內外IP對應】按鈕進行測試。"), QStringLiteral("您可以執行 velmora-cli test 通訊埠 進行測試。")},
        {QStringLiteral("您也可以先執行本機測試，"), QStringLiteral("您也可以先執行 velmora-cli local-test 通訊埠 進行本機測試，")},
    };
    for (const char* command : {"test", "local-test"}) {
        SCOPED_TRACE(command);
        const Result window = InComputer({WINDOW_LOG_DRIVER, command, "8080"});
        // --banner makes the CLI print the banner, which is absent by default as the detect test
        // shows, so both outputs start alike.
        const Result cli = Cli({"--banner", command, "8080"});
        ASSERT_EQ(window.status, 0) << window.err;
        EXPECT_EQ(cli.status, 0) << cli.err;
        QStringList windowLines = Comparable(Lines(window.out));
        ASSERT_GT(windowLines.size(), 30);
        for (const auto& [button, cliCommand] : buttonAdvice) {
            // Each piece of button advice must appear exactly once before it is rewritten, so a
            // replacement that matches nothing cannot pass unnoticed.
            EXPECT_EQ(windowLines.filter(button).size(), 1) << button.toStdString();
            windowLines.replaceInStrings(button, cliCommand);
        }
        // After the rewrite, both outputs must match line for line and in order.
        EXPECT_EQ(Comparable(Lines(cli.out)), windowLines);
    }
}

// velmora-cli needs no display, whatever QT_QPA_PLATFORM names.
TEST_F(CliSimulatedNetwork, RunsWithoutADisplayWhateverQtPlatformIsSet)
{
    Up("");
    if (HasFatalFailure() || IsSkipped())
        return;
    // An unknown platform name is included, so a name Qt cannot load must not stop the run either.
    for (const char* platform : {"xcb", "wayland", "eglfs", "no-such-platform"}) {
        SCOPED_TRACE(platform);
        // The display variables are unset, so no display server can be reached whatever the
        // platform name says.
        const Result result = Cli({"--json", "detect"}, Options{.env = {std::string("QT_QPA_PLATFORM=") + platform},
                                                            .unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"}});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ParseJson(result.out).summary.value("verdict").toString(), "found");
    }
}

// Ports below 1024 need administrator rights on Linux. An ordinary user who
// keeps the window's default port 80 is told so, and neither the window nor
// velmora-cli blames the router, the forward or NAT loopback, although the
// router forwards that port; as root the same forward is reachable.
TEST_F(CliSimulatedNetwork, AnOrdinaryUserOnTheDefaultPortIsToldWhyAndNoRouterIsBlamed)
{
    // The router forwards port 80 to the computer, so any failure comes from opening the local
    // port.
    Up("--forward 80");
    if (HasFatalFailure() || IsSkipped())
        return;
    // setpriv switches to uid and gid 65534 and clears the supplementary groups, so the program
    // runs without root rights inside the namespace.
    const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const QString cause = QStringLiteral("無法開啟通訊埠 80：在 Linux 上，1024 以下的通訊埠需要系統管理員權限");
    // Lines that would blame the router, the socket or NAT loopback, or that show a connection
    // test was started; none of them may appear.
    const char* const blames[] = {"連線逾時", "NAT 迴路", "通訊端發生錯誤", "內外IP對應之設定", "進行連線測試"};

    // The window, as the user leaves it: detect, then the mapping test on port 80.
    std::vector<std::string> window = asNobody;
    // The driver gets "test" without a port, so the window's default port is used.
    window.insert(window.end(), {WINDOW_LOG_DRIVER, "test"});
    const Result shown = InComputer(window);
    // The window driver exits 0 even when the port cannot be opened; only its lines show the
    // failure.
    ASSERT_EQ(shown.status, 0) << shown.err;
    const QStringList windowLines = Lines(shown.out);
    EXPECT_TRUE(Contains(windowLines, cause)) << shown.out;
    for (const char* blame : blames)
        EXPECT_FALSE(Contains(windowLines, QString::fromUtf8(blame))) << blame << "\n" << shown.out;

    std::vector<std::string> cli = asNobody;
    cli.insert(cli.end(), {cli_process::Program(), "--json", "test", "80"});
    const Result user = InComputer(cli);
    EXPECT_EQ(user.status, 1) << user.err;
    const JsonOutput json = ParseJson(user.out);
    EXPECT_EQ(json.summary.value("verdict").toString(), "listener-failed");
    // The cause is also written to stderr, so a script that ignores stdout still sees it.
    EXPECT_NE(user.err.find("1024 以下的通訊埠需要系統管理員權限"), std::string::npos) << user.err;
    const QStringList texts = json.Texts();
    EXPECT_TRUE(Contains(texts, cause)) << user.out;
    for (const char* blame : blames)
        EXPECT_FALSE(Contains(texts, QString::fromUtf8(blame))) << blame << "\n" << user.out;

    // As root, the same forward on port 80 is reachable, which shows that the user's failure came
    // only from missing rights.
    const Result root = Cli({"test", "80"});
    EXPECT_EQ(root.status, 0) << root.out << root.err;
}

}  // namespace

namespace {

// A router that misbehaves or already forwards the port; velmora-cli must end
// within a bound, never take over a forward nor go where a device points it.
struct HostileRouterCase {
    const char* name;
    const char* network;
    const char* setup;  // shell command run first, "%P" standing for the prefix; may be empty
    std::vector<std::string> args;
    int status;
    const char* verdict;
    const char* expectedLine;
    const char* igdLogMustNotHave;  // a request the hostile gateway must never see
};

// Lets gtest print a case by its name instead of the raw bytes of the struct.
void PrintTo(const HostileRouterCase& c, std::ostream* os) { *os << c.name; }

// Combined with Bool, every case runs twice, once as root and once as uid 65534.
class CliHostileRouterTest : public CliSimulatedNetwork,
                             public ::testing::WithParamInterface<std::tuple<HostileRouterCase, bool>> {};

// Replaces every "%P" with the prefix: "ip netns exec %P-pc" with prefix v8c42 becomes "ip netns
// exec v8c42-pc". Searching restarts from the start after each replacement.
std::string WithPrefix(std::string text, const std::string& prefix)
{
    for (size_t at = text.find("%P"); at != std::string::npos; at = text.find("%P"))
        text.replace(at, 2, prefix);
    return text;
}

// stderr is discarded and only stdout is returned, so a missing file reads as empty. The loopback
// check below relies on this.
std::string ReadFile(const std::string& path)
{
    const Result cat = Shell("cat " + path + " 2>/dev/null");
    return cat.out;
}

// Another program on this computer (a game, a torrent client) forwards the port
// through the router's UPnP service.
const char* const kOtherProgramForwards =
    "ip netns exec %P-pc python3 -c '"
    "import http.client;"
    "b=\"<?xml version=\\\"1.0\\\"?><s:Envelope xmlns:s=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><s:Body>"
    "<u:AddPortMapping xmlns:u=\\\"urn:schemas-upnp-org:service:WANIPConnection:1\\\"><NewRemoteHost></NewRemoteHost>"
    "<NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8080</NewInternalPort>"
    "<NewInternalClient>192.168.1.10</NewInternalClient><NewEnabled>1</NewEnabled>"
    "<NewPortMappingDescription>Torrent</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
    "</u:AddPortMapping></s:Body></s:Envelope>\";"
    "c=http.client.HTTPConnection(\"192.168.1.1\",5000,timeout=10);"
    "c.request(\"POST\",\"/ctl/IPConn\",b,{\"SOAPAction\":\"\\\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\\\"\",\"Content-Type\":\"text/xml\"});"
    "r=c.getresponse();exit(0 if r.status==200 else 1)'";

}  // namespace

TEST_P(CliHostileRouterTest, EndsInTimeAndDoesNoHarm)
{
    const auto& [c, ordinaryUser] = GetParam();
    Up(c.network);
    if (HasFatalFailure() || IsSkipped())
        return;
    // Runs the case's setup only when it is not empty, and stops the test if the setup fails,
    // because the case then checks nothing.
    if (*c.setup)
        ASSERT_EQ(Shell(WithPrefix(c.setup, m_prefix)).status, 0) << c.setup;

    std::vector<std::string> argv;
    // Runs velmora-cli as uid and gid 65534, through the same setpriv call the port-80 test uses.
    if (ordinaryUser)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(cli_process::Program());
    argv.push_back("--json");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A hang would run into this bound; the command's own bounds are a few seconds per question.
    const Result result = InComputer(argv, Options{.timeoutMs = 90000});
    // A status of -1 is taken as the run not having ended within the bound; the ASSERT stops
    // before half-written output is parsed.
    ASSERT_NE(result.status, -1) << "velmora-cli did not end: " << result.out << result.err;
    EXPECT_EQ(result.status, c.status) << result.err;
    const JsonOutput json = ParseJson(result.out);
    const QStringList texts = json.Texts();
    EXPECT_TRUE(Contains(texts, QString::fromUtf8(c.expectedLine))) << texts.join('\n').toStdString();
    EXPECT_EQ(json.summary.value("verdict").toString(), c.verdict);

    // The script keeps this prefix's logs here: what the hostile gateway received and what reached
    // the computer's own loopback.
    const std::string dir = "/run/simnet-" + m_prefix;
    // Checked only when the case names a request; the log is printed on failure to show what did
    // reach the gateway.
    if (*c.igdLogMustNotHave)
        EXPECT_EQ(ReadFile(dir + "/igd.log").find(c.igdLogMustNotHave), std::string::npos) << ReadFile(dir + "/igd.log");
    EXPECT_EQ(ReadFile(dir + "/pc-loopback.log"), "") << "a request went to this computer's own loopback";
}

INSTANTIATE_TEST_SUITE_P(
    Routers, CliHostileRouterTest,
    ::testing::Combine(
        ::testing::Values(
            // The description comes one byte every 2 s: the question gives up.
            HostileRouterCase{"DripDetect", "--hostile-igd drip", "", {"detect"}, 0, "found",
                              "路由器未回應 UPnP 或 NAT-PMP 的查詢", "POST"},
            HostileRouterCase{"DripOpen", "--hostile-igd drip", "", {"open", "8080"}, 1, "failed",
                              "路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080", "POST"},
            // Control URL on 127.0.0.1, search answer naming 127.0.0.1: no such router.
            HostileRouterCase{"ControlElsewhere", "--hostile-igd control-elsewhere", "", {"open", "8080"}, 1, "failed",
                              "路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080", "POST"},
            HostileRouterCase{"LocationElsewhere", "--hostile-igd location-elsewhere", "", {"open", "8080"}, 1,
                              "failed", "路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080", "GET"},
            // Only permanent leases: nothing without --permanent.
            HostileRouterCase{"PermanentOnly", "--hostile-igd permanent-only", "", {"open", "8080"}, 1,
                              "needs-permanent", "路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)", "lease=0"},
            HostileRouterCase{"PermanentOnlyAllowed", "--hostile-igd permanent-only", "", {"--permanent", "open", "8080"},
                              0, "opened",
                              "這項轉送是永久的，不會自動到期；請以 velmora-cli close 8080 移除",
                              ""},
            // Real miniupnpd, the port already forwarded to this computer by another program.
            HostileRouterCase{"AlreadyForwarded", "--upnp", kOtherProgramForwards, {"open", "8080"}, 1,
                              "already-forwarded",
                              "路由器上的通訊埠 8080 已轉送至 192.168.1.10:8080 (Torrent)，Velmora 不會新增或變更這項轉送", ""},
            HostileRouterCase{"OtherProgramsForwardIsNotClosed", "--upnp", kOtherProgramForwards, {"close", "8080"}, 1,
                              "failed", "路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應", ""}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HostileRouterCase, bool>>& info) {
        // Builds the test name from the case's name plus a suffix that tells which user ran it.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_AsOrdinaryUser" : "_AsRoot");
    });
