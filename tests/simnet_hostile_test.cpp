// SPDX-License-Identifier: MIT
// The detection run against a hostile network, inside the simulated home network
// and Internet (tests/netns/simnet.sh): echo services that send 10 MB, that never
// end their response or that answer with binary, forged ICMP answers that do not
// match the request, and a router that answers every forwarded request with
// destination-unreachable. Each run must end by itself,
// within its bound, with the phases of the run in the log and the detection done.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Line {
    QString text;  // without its time stamp
    QString colour;
};

struct DetectionRun {
    int status = -1;
    std::vector<Line> lines;
    std::map<QString, QString> fields;
    QString done;
    std::string errors;
    double seconds = 0;

    int Count(const QString& text) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; }));
    }
    // Where the first line with this text stands, or -1.
    int IndexOf(const QString& text) const
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text == text)
                return static_cast<int>(i);
        return -1;
    }
};

int Shell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output)
            output->append(buffer, n);
    return pclose(pipe);
}

const QString kStart = QStringLiteral("開始偵測 IP 位址...");
const QString kPublicPhase = QStringLiteral("由遠端伺服器取得對外真實 IP 位址...");
const QString kTracePhase = QStringLiteral("使用路由追蹤方式取得閘道 IP 位址...");
const QString kLocalPhase = QStringLiteral("取得本機 IP 位址...");
const QString kParsing = QStringLiteral("解析 HTML...");
const QString kDownloadFailed = QStringLiteral("資料下載失敗");
const QString kNoPublic = QStringLiteral("無法取得真實 IP 位址，請確定您可以連上網際網路！");

class HostileNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the simulated network needs root (network namespaces)";
        for (const char* tool : {"ip", "nft", "socat", "sysctl", "timeout", "setsid"})
            if (Shell(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
                GTEST_SKIP() << tool << " is not installed";
        m_prefix = "vh" + std::to_string(getpid());
        const std::string probe = m_prefix + "-probe";
        if (Shell("ip netns add " + probe + " 2>/dev/null && ip netns del " + probe) != 0)
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        char directory[] = "/tmp/velmora-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        m_directory = directory;
        chmod(m_directory.c_str(), 0755);
    }

    void TearDown() override
    {
        if (m_up)
            Shell(std::string("bash ") + SIMNET_SCRIPT + " down --prefix " + m_prefix);
        if (!m_directory.empty())
            Shell("rm -rf " + m_directory);
    }

    void Up(const std::string& options)
    {
        std::string output;
        const int status =
            Shell(std::string("bash ") + SIMNET_SCRIPT + " up --prefix " + m_prefix + " " + options + " 2>&1", &output);
        m_up = true;
        ASSERT_EQ(status, 0) << output;
    }

    void In(const char* role, const std::string& command)
    {
        ASSERT_EQ(Shell("ip netns exec " + m_prefix + "-" + role + " " + command), 0) << command;
    }

    // Serves every connection to port 80 of the Internet host with the standard
    // output of `body` (a shell command), after reading the request's header.
    void ServeEchoPage(const std::string& body)
    {
        const std::string script = m_directory + "/serve.sh";
        std::ofstream(script) << "#!/bin/bash\n"
                                 "while IFS= read -r -t 5 line; do line=${line%$'\\r'}; [ -z \"$line\" ] && break; done\n"
                              << body << "\n";
        chmod(script.c_str(), 0755);
        In("inet", "setsid socat -T 600 TCP4-LISTEN:80,fork,reuseaddr EXEC:" + script + " </dev/null >/dev/null 2>&1 &");
        // Ready once the port accepts a connection.
        In("inet", "timeout 10 bash -c 'until socat -u OPEN:/dev/null TCP4:127.0.0.1:80 2>/dev/null; do sleep 0.1; done'");
    }

    DetectionRun Detect()
    {
        std::string environment = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp QT_QPA_PLATFORM=offscreen";
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment += std::string(" ") + name + "='" + value + "'";
        const std::string errors = m_directory + "/stderr";
        const std::string command = "ip netns exec " + m_prefix + "-pc timeout " + std::to_string(kBoundSeconds) + " "
                                    + environment + " " + DETECT_DRIVER + " 2>" + errors;
        std::string output;
        DetectionRun run;
        const auto start = std::chrono::steady_clock::now();
        run.status = Shell(command, &output);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream in(errors);
        run.errors.assign(std::istreambuf_iterator<char>(in), {});

        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        for (const QString& record : QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList parts = record.split(QLatin1Char('\t'));
            if (parts[0] == QLatin1String("DONE") && parts.size() == 2)
                run.done = parts[1];
            else if (parts[0] == QLatin1String("FIELD") && parts.size() == 3)
                run.fields[parts[1]] = parts[2];
            else if (parts[0] == QLatin1String("LOG") && parts.size() == 3)
                run.lines.push_back({QString(parts[2]).remove(stamp), parts[1]});
        }
        return run;
    }

    // The run ended by itself, marked detection as done, and wrote its phases in order.
    static void ExpectWholeRun(const DetectionRun& run)
    {
        ASSERT_EQ(run.status, 0) << "the run did not end by itself (124: killed at the bound)\n" << run.errors;
        EXPECT_EQ(run.done, QStringLiteral("1"));
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.front().text, kStart);
        const int publicPhase = run.IndexOf(kPublicPhase), tracePhase = run.IndexOf(kTracePhase),
                  localPhase = run.IndexOf(kLocalPhase);
        EXPECT_GT(publicPhase, 0);
        EXPECT_GT(tracePhase, publicPhase);
        EXPECT_GT(localPhase, tracePhase);
        EXPECT_EQ(run.fields.at(QStringLiteral("local")), QStringLiteral("192.168.1.10"));
    }

    std::string Scratch(const char* name) const { return m_directory + "/" + name; }

    static constexpr int kBoundSeconds = 150;

private:
    std::string m_prefix;
    std::string m_directory;
    bool m_up = false;
};

TEST_F(HostileNetworkTest, AnEchoServiceThatSendsTenMegabytesIsReadOnlyToItsFirstBlock)
{
    Up("--no-echo");
    ServeEchoPage("printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n203.0.113.77 '\n"
                  "head -c 10485760 /dev/zero | tr '\\0' 'x'");
    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("203.0.113.77"));
    EXPECT_EQ(run.Count(QStringLiteral("取得IP 203.0.113.77")), 1);
}

TEST_F(HostileNetworkTest, AnEchoServiceThatNeverEndsItsResponseDoesNotHoldTheRun)
{
    Up("--no-echo");
    ServeEchoPage("printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n203.0.113.78 '\n"
                  "while sleep 0.2; do printf 'x'; done");
    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("203.0.113.78"));
}

TEST_F(HostileNetworkTest, AnEchoServiceThatSendsOnlyItsHeaderFailsWithinTheReadBound)
{
    Up("--no-echo");
    ServeEchoPage("printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\nsleep 600");
    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(run.Count(kDownloadFailed), 1);
    EXPECT_EQ(run.Count(kNoPublic), 1);
}

TEST_F(HostileNetworkTest, AnEchoServiceThatAnswersWithBinaryGivesNoAddress)
{
    Up("--no-echo");
    // Random bytes without digits, so that no token can read as an address.
    ServeEchoPage("printf 'HTTP/1.0 200 OK\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n'\n"
                  "head -c 262144 /dev/urandom | tr -d '0-9'");
    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(run.Count(kParsing), 1);
    EXPECT_EQ(run.Count(kNoPublic), 1);
}

TEST_F(HostileNetworkTest, ForgedIcmpAnswersThatDoNotMatchTheRequestAreIgnored)
{
    // Only the home router answers, so every later hop waits its whole time-out
    // while the forgeries arrive.
    Up("--no-icmp-beyond-router");
    // On the home router, every echo request from the computer is answered at once
    // with three forgeries: the destination's reply with another sequence number,
    // a reply to this very request from another address, and a time-exceeded from
    // a public address that quotes another request.
    In("router", std::string("setsid ") + FORGE_ICMP + " lan 300 </dev/null >" + Scratch("forge.out") + " 2>&1 &");
    In("router", "timeout 10 bash -c 'until grep -q ready " + Scratch("forge.out") + "; do sleep 0.1; done'");

    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("203.0.113.5"));
    EXPECT_EQ(run.fields.at(QStringLiteral("gateway")), QStringLiteral("192.168.1.1"));
    int replies = 0, timeOuts = 0;
    for (const Line& line : run.lines) {
        replies += line.text.startsWith(QStringLiteral("  1  Reply from 192.168.1.1:"));
        timeOuts += line.text.endsWith(QStringLiteral("Request time out"));
        EXPECT_FALSE(line.text.contains(QStringLiteral("198.51.100.99"))) << line.text.toStdString();
        EXPECT_FALSE(line.text.contains(QStringLiteral("10.99.99.99"))) << line.text.toStdString();
        EXPECT_FALSE(line.text.startsWith(QStringLiteral("Destination is"))) << line.text.toStdString();
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(timeOuts, 9);

    // The forgeries were sent: three for each of the ten requests.
    std::ifstream forger(Scratch("forge.out"));
    int answered = 0;
    for (std::string line; std::getline(forger, line);)
        answered += line.rfind("forged 3 answers", 0) == 0;
    EXPECT_EQ(answered, 10);
}

TEST_F(HostileNetworkTest, ARouterThatAnswersEveryHopWithUnreachableEndsAtTheHopLimit)
{
    Up("");
    // The home router refuses to forward any echo request, answering host-unreachable.
    In("router", "nft add table ip hostile");
    In("router", "nft 'add chain ip hostile forward { type filter hook forward priority -10 ; }'");
    In("router", "nft add rule ip hostile forward icmp type echo-request reject with icmp type host-unreachable");
    const DetectionRun run = Detect();
    ExpectWholeRun(run);
    EXPECT_EQ(run.fields.at(QStringLiteral("public")), QStringLiteral("203.0.113.5"));
    // Only private answers: the result is the last of them.
    EXPECT_EQ(run.fields.at(QStringLiteral("gateway")), QStringLiteral("192.168.1.1"));
    int replies = 0;
    for (const Line& line : run.lines)
        if (line.text.contains(QStringLiteral("Reply from 192.168.1.1")))
            ++replies;
    EXPECT_EQ(replies, 10);
    EXPECT_EQ(run.Count(QStringLiteral("取得 IP 資訊： 192.168.1.1")), 0);
}

}  // namespace
