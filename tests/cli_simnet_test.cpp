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
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cli_process::Options;
using cli_process::Result;

std::string Script()
{
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return (std::filesystem::path(source ? source : ".") / "tests/netns/simnet.sh").string();
}

Result Shell(const std::string& command)
{
    return cli_process::Run({"/bin/sh", "-c", command}, Options{.timeoutMs = 60000});
}

QStringList Lines(const std::string& out)
{
    QStringList lines = QString::fromStdString(out).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.pop_back();
    return lines;
}

bool Contains(const QStringList& lines, const QString& text)
{
    for (const QString& line : lines)
        if (line.contains(text))
            return true;
    return false;
}

// The --json output: every object but the last is a log line, the last the summary.
struct JsonOutput {
    std::vector<QJsonObject> lines;
    QJsonObject summary;
};

JsonOutput ParseJson(const std::string& out)
{
    JsonOutput parsed;
    const QStringList lines = Lines(out);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(lines[i].toUtf8(), &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        if (i + 1 == lines.size()) {
            parsed.summary = object.value("summary").toObject();
        } else {
            EXPECT_EQ(object.keys(), QStringList({"color", "text", "time"})) << lines[i].toStdString();
            parsed.lines.push_back(object);
        }
    }
    return parsed;
}

class CliSimulatedNetwork : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_up)
            Shell("bash " + Script() + " down --prefix " + m_prefix);
    }

    // Builds the network; skips when this machine cannot.
    void Up(const std::string& options)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "socat", "sysctl"})
            if (Shell(std::string("command -v ") + tool).status != 0)
                GTEST_SKIP() << tool << " is not installed";
        m_prefix = "v8c" + std::to_string(::getpid());
        if (Shell("ip netns add " + m_prefix + "-probe").status != 0)
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        Shell("ip netns del " + m_prefix + "-probe");
        m_up = true;
        const Result up = Shell("bash " + Script() + " up --prefix " + m_prefix + " " + options);
        ASSERT_EQ(up.status, 0) << "simnet.sh up failed: " << up.out << up.err;
    }

    // Runs a program inside the computer's namespace, with its hosts file.
    Result InComputer(std::vector<std::string> argv, const Options& options = {})
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_prefix + "-pc"});
        return cli_process::Run(argv, options);
    }

    Result Cli(const std::vector<std::string>& args, const Options& options = {})
    {
        std::vector<std::string> argv{cli_process::Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        return InComputer(argv, options);
    }

    std::string m_prefix;
    bool m_up = false;
};

TEST_F(CliSimulatedNetwork, DetectFindsTheThreeAddressesAndItsJsonParsesBack)
{
    Up("");
    if (HasFatalFailure() || IsSkipped())
        return;
    const Result result = Cli({"--json", "detect"});
    EXPECT_EQ(result.status, 0) << result.err;

    const JsonOutput json = ParseJson(result.out);
    ASSERT_GT(json.lines.size(), 14u);
    static const QRegularExpression isoTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-F]{6}$"));
    QStringList texts;
    for (const QJsonObject& line : json.lines) {
        EXPECT_TRUE(isoTime.match(line.value("time").toString()).hasMatch()) << line.value("time").toString().toStdString();
        EXPECT_TRUE(colour.match(line.value("color").toString()).hasMatch());
        texts.push_back(line.value("text").toString());
    }
    EXPECT_EQ(json.lines.front().value("text").toString(), QString(79, QLatin1Char('*')));
    EXPECT_TRUE(Contains(texts, QStringLiteral("開始偵測 IP 位址...")));
    EXPECT_TRUE(Contains(texts, QStringLiteral("取得IP 203.0.113.5")));
    EXPECT_TRUE(Contains(texts, QStringLiteral("取得 IP 資訊： 203.0.113.1")));
    EXPECT_TRUE(Contains(texts, QStringLiteral("您的本機IP與實際連外之IP不同")));
    EXPECT_EQ(json.lines.back().value("color").toString(), "#800000");

    EXPECT_EQ(json.summary.value("command").toString(), "detect");
    EXPECT_TRUE(json.summary.value("port").isNull());
    EXPECT_EQ(json.summary.value("public_ip").toString(), "203.0.113.5");
    EXPECT_EQ(json.summary.value("gateway_ip").toString(), "203.0.113.1");
    EXPECT_EQ(json.summary.value("local_ip").toString(), "192.168.1.10");
    EXPECT_EQ(json.summary.value("verdict").toString(), "found");
    EXPECT_EQ(json.summary.value("exit_status").toInt(), 0);
}

struct MappingCase {
    const char* name;
    const char* network;
    std::vector<std::string> args;
    int status;
    const char* verdict;
    const char* expectedLine;   // a line the run must print
    const char* forbiddenLine;  // a line it must not print
};

class CliMappingTest : public CliSimulatedNetwork, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(CliMappingTest, ExitStatusTellsWhetherThePortIsReachable)
{
    const MappingCase& c = GetParam();
    Up(c.network);
    if (HasFatalFailure() || IsSkipped())
        return;

    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Cli(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const JsonOutput json = ParseJson(result.out);
    QStringList texts;
    for (const QJsonObject& line : json.lines)
        texts.push_back(line.value("text").toString());
    EXPECT_TRUE(Contains(texts, QString::fromUtf8(c.expectedLine))) << texts.join('\n').toStdString();
    EXPECT_FALSE(Contains(texts, QString::fromUtf8(c.forbiddenLine))) << texts.join('\n').toStdString();
    EXPECT_EQ(json.summary.value("verdict").toString(), c.verdict);
    EXPECT_EQ(json.summary.value("exit_status").toInt(), c.status);
    EXPECT_EQ(json.summary.value("port").toInt(), 8080);
}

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

TEST_F(CliSimulatedNetwork, ColourCodesOnlyOnATerminal)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;

    const Result terminal = Cli({"test", "8080"}, Options{.terminal = true, .unsetEnv = {"NO_COLOR"}});
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    const QStringList coloured = Lines(terminal.out);
    ASSERT_GT(coloured.size(), 20);
    static const QRegularExpression colourLine(QStringLiteral("^\\x1b\\[38;2;\\d{1,3};\\d{1,3};\\d{1,3}m[^\\x1b]*\\x1b\\[0m$"));
    for (const QString& line : coloured)
        EXPECT_TRUE(colourLine.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(coloured.contains(QStringLiteral("\x1b[38;2;128;0;0m") + QString(89, QLatin1Char('_')) +
                                  QStringLiteral("\x1b[0m")));

    const Result pipe = Cli({"test", "8080"}, Options{.unsetEnv = {"NO_COLOR"}});
    const Result noColor = Cli({"test", "8080"}, Options{.terminal = true, .env = {"NO_COLOR=1"}});
    for (const Result* plain : {&pipe, &noColor}) {
        EXPECT_EQ(plain->status, 0) << plain->err;
        EXPECT_EQ(plain->out.find('\x1b'), std::string::npos);
        EXPECT_EQ(Lines(plain->out).size(), coloured.size());
    }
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

TEST_F(CliSimulatedNetwork, PrintsTheSameLinesAsTheWindowForTheSameRun)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;

    for (const char* command : {"test", "local-test"}) {
        SCOPED_TRACE(command);
        const Result window = InComputer({WINDOW_LOG_DRIVER, command, "8080"});
        const Result cli = Cli({command, "8080"});
        ASSERT_EQ(window.status, 0) << window.err;
        EXPECT_EQ(cli.status, 0) << cli.err;
        const QStringList windowLines = Comparable(Lines(window.out));
        ASSERT_GT(windowLines.size(), 30);
        EXPECT_EQ(Comparable(Lines(cli.out)), windowLines);
    }
}

}  // namespace
