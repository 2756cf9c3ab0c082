// SPDX-License-Identifier: MIT
// The real detection run inside the simulated home network and Internet
// (tests/netns/simnet.sh): the detection driver runs in the computer's namespace,
// as root or as an ordinary user, and its log lines and fields are checked.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One log line as parsed from the driver's output; two lines are equal only when both text and
// colour match.
struct Line {
    QString text;  // without its time stamp
    QString colour;
    bool operator==(const Line&) const = default;
};

// Lets gtest print a mismatching Line as its text followed by its colour.
void PrintTo(const Line& line, std::ostream* os)
{
    *os << line.text.toStdString() << " #" << line.colour.toStdString();
}

// Everything one driver run produced: the pclose status, the METHOD, LOG, FIELD and DONE records,
// and whatever the driver wrote to stderr.
struct DetectionRun {
    int status = -1;
    QString method;
    std::vector<Line> lines;
    std::map<QString, QString> fields;
    QString done;
    std::string errors;

    // Trace lines are recognised only by their colour, C000C0 or 400040; lines of every other
    // colour are dropped.
    std::vector<QString> TraceLines() const
    {
        std::vector<QString> trace;
        for (const Line& line : lines) {
            if (line.colour == QLatin1String("C000C0") || line.colour == QLatin1String("400040"))
                trace.push_back(line.text);
        }
        return trace;
    }
    int Count(const Line& wanted) const { return static_cast<int>(std::count(lines.begin(), lines.end(), wanted)); }
};

// 89 underscores followed by a backslash and an n as two separate characters, because "\\n" in the
// literal is an escaped backslash, not a newline.
const QString kSeparator = QString(89, QLatin1Char('_')) + QStringLiteral("\\n");
const Line kSeparatorLine{kSeparator, QStringLiteral("000080")};
const Line kNoPublic{QStringLiteral("無法取得真實 IP 位址，請確定您可以連上網際網路！"), QStringLiteral("000080")};
const Line kNoGateway{QStringLiteral("無法透過路由追蹤取得 IP 位址！"), QStringLiteral("000080")};
const Line kAdviceFirst{QStringLiteral("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"),
                        QStringLiteral("808000")};

QString Reply(int hop, const char* from, int bytes = 0)
{
    return QString::asprintf(hop < 10 ? "  %d  Reply from %s: bytes=%d time=Nms TTL=%d"
                                      : "%d  Reply from %s: bytes=%d time=Nms TTL=%d",
                             hop, from, bytes, hop);
}

// Uses the same padding rule as Reply, so single-digit hops line up with hop 10.
QString TimeOut(int hop)
{
    return QString::asprintf(hop < 10 ? "  %d          *          *          *          Request time out"
                                      : "%d          *          *          *          Request time out",
                             hop);
}

QString Header()
{
    return QStringLiteral("路由追蹤至： dns.google [198.51.100.80]");
}

QString Found(const char* address)
{
    return QStringLiteral("取得 IP 資訊： ") + QString::fromUtf8(address);
}

// Runs the command through the shell and returns the raw pclose wait status, which is 0 only on a
// normal exit with code 0, or -1 if popen fails. The pipe is read to its end even when output is
// null, so the command never writes into a pipe that is already closed.
int Shell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output)
            output->append(buffer, n);
    }
    return pclose(pipe);
}

bool Have(const char* tool)
{
    return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

enum class User { Root, Nobody };

class SimulatedNetworkTest : public ::testing::Test {
protected:
    // Skips rather than fails when the test is not running as root, when a tool is missing, or
    // when namespaces cannot be created. The prefix includes the pid, so namespaces made by test
    // processes running at the same time have different names.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the simulated network needs root (network namespaces)";
        for (const char* tool : {"ip", "nft", "socat", "setpriv", "sysctl", "timeout"}) {
            if (!Have(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        m_prefix = "vd" + std::to_string(getpid());
        const std::string probe = m_prefix + "-probe";
        // A throwaway namespace shows whether creating one works here at all.
        if (Shell("ip netns add " + probe + " 2>/dev/null && ip netns del " + probe) != 0)
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        m_script = SIMNET_SCRIPT;

        // A copy of the driver that an ordinary user may run, wherever the build is.
        char directory[] = "/tmp/velmora-e2e-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and
        // not a string literal.
        ASSERT_NE(mkdtemp(directory), nullptr);
        m_directory = directory;
        m_driver = m_directory + "/detect_driver";
        ASSERT_EQ(Shell(std::string("cp ") + DETECT_DRIVER + " " + m_driver), 0);
        // mkdtemp creates the directory with mode 0700; 0755 on the directory and the copy lets
        // nobody reach and run the driver.
        chmod(m_directory.c_str(), 0755);
        chmod(m_driver.c_str(), 0755);
    }

    void TearDown() override
    {
        // m_up is set even when bringing the network up failed, so a half-built network is still
        // torn down.
        if (m_up)
            Shell("bash " + m_script + " down --prefix " + m_prefix);
        if (!m_directory.empty())
            Shell("rm -rf " + m_directory);
    }

    void Up(const std::string& options)
    {
        std::string output;
        const int status = Shell("bash " + m_script + " up --prefix " + m_prefix + " " + options + " 2>&1", &output);
        // Set before the assertion, because a failed ASSERT returns from here and TearDown must
        // still run down.
        m_up = true;
        ASSERT_EQ(status, 0) << output;
    }

    void Sysctl(const std::string& setting)
    {
        // Changes a kernel setting inside the computer's namespace only.
        ASSERT_EQ(Shell("ip netns exec " + m_prefix + "-pc sysctl -q -w '" + setting + "'"), 0);
    }

    DetectionRun Detect(User user, const std::string& traceHost = {})
    {
        // A clean environment: no proxy settings, the offscreen window.
        std::string environment = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp QT_QPA_PLATFORM=offscreen";
        // env -i clears the environment, so sanitizer options are passed through explicitly when
        // they are set.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                environment += std::string(" ") + name + "='" + value + "'";
        }
        // For an ordinary user, setpriv drops to nobody:nogroup and clears the supplementary
        // groups before the driver starts.
        const std::string asUser = user == User::Nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
        const std::string errors = m_directory + "/stderr";
        // timeout ends the run after 120 s, and the status then shows it was killed rather than
        // exiting by itself.
        std::string command = "ip netns exec " + m_prefix + "-pc timeout 120 " + asUser + environment + " " + m_driver;
        if (!traceHost.empty())
            command += " --trace-host " + traceHost;
        // stderr goes to a file in the scratch directory, so it is kept apart from the records
        // read from stdout.
        command += " 2>" + errors;

        std::string output;
        DetectionRun run;
        run.status = Shell(command, &output);
        std::ifstream in(errors);
        run.errors.assign(std::istreambuf_iterator<char>(in), {});

        // Removes the leading [hh:mm:ss] stamp and rewrites every measured time to time=Nms, so
        // lines can be compared exactly.
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        static const QRegularExpression time(QStringLiteral("time=\\d+ms"));
        // Records are tab-separated with the tag first; a LOG record carries the colour and then
        // the text. Records with an unknown tag or the wrong number of parts are ignored.
        for (const QString& record : QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList parts = record.split(QLatin1Char('\t'));
            if (parts[0] == QLatin1String("METHOD") && parts.size() == 2)
                run.method = parts[1];
            else if (parts[0] == QLatin1String("DONE") && parts.size() == 2)
                run.done = parts[1];
            else if (parts[0] == QLatin1String("FIELD") && parts.size() == 3)
                run.fields[parts[1]] = parts[2];
            else if (parts[0] == QLatin1String("LOG") && parts.size() == 3)
                run.lines.push_back({QString(parts[2]).remove(stamp).replace(time, QStringLiteral("time=Nms")),
                                     parts[1]});
        }
        return run;
    }

    // at() throws when a field is missing, and gtest reports that as a failure of the test.
    static void ExpectFields(const DetectionRun& run, const char* publicIP, const char* gatewayIP, const char* localIP)
    {
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.fields.at(QStringLiteral("public")), QString::fromUtf8(publicIP));
        EXPECT_EQ(run.fields.at(QStringLiteral("gateway")), QString::fromUtf8(gatewayIP));
        EXPECT_EQ(run.fields.at(QStringLiteral("local")), QString::fromUtf8(localIP));
        EXPECT_EQ(run.done, QStringLiteral("1"));
    }

private:
    std::string m_prefix;
    std::string m_script;
    std::string m_directory;
    std::string m_driver;
    bool m_up = false;
};

TEST_F(SimulatedNetworkTest, PlainHomeNetwork)
{
    Up("");
    const DetectionRun run = Detect(User::Root);

    ExpectFields(run, "203.0.113.5", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.method, QStringLiteral("raw"));
    const std::vector<Line> expected = {
        {QStringLiteral("開始偵測 IP 位址..."), QStringLiteral("800000")},
        kSeparatorLine,
        {QStringLiteral("由遠端伺服器取得對外真實 IP 位址..."), QStringLiteral("0040FF")},
        {QStringLiteral("連線至遠端伺服器 http://checkip.amazonaws.com ..."), QStringLiteral("0080FF")},
        {QStringLiteral("下載網站資料..."), QStringLiteral("0080FF")},
        {QStringLiteral("解析 HTML..."), QStringLiteral("0080FF")},
        {QStringLiteral("取得IP 203.0.113.5"), QStringLiteral("0080FF")},
        kSeparatorLine,
        {QStringLiteral("使用路由追蹤方式取得閘道 IP 位址..."), QStringLiteral("800080")},
        {Header(), QStringLiteral("C000C0")},
        {Reply(1, "192.168.1.1"), QStringLiteral("C000C0")},
        {Reply(2, "203.0.113.1"), QStringLiteral("C000C0")},
        {Found("203.0.113.1"), QStringLiteral("C000C0")},
        kSeparatorLine,
        {QStringLiteral("取得本機 IP 位址..."), QStringLiteral("004000")},
        {QStringLiteral("取得本機IP位址： 192.168.1.10"), QStringLiteral("008000")},
        {QStringLiteral(" - - 這不是有效的網際網路真實 IP！"), QStringLiteral("FF0000")},
        kSeparatorLine,
        kAdviceFirst,
        {QStringLiteral("完成 IP 對應或調整網路設定之後，您可以按下【測試內外IP對應】按鈕進行測試。"), QStringLiteral("808000")},
        {QStringLiteral("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"), QStringLiteral("808000")},
        {QStringLiteral("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"), QStringLiteral("808000")},
        {QStringLiteral("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"), QStringLiteral("808000")},
        {QStringLiteral("您也可以先執行本機測試，確認網路服務之正確性。"), QStringLiteral("808000")},
        kSeparatorLine,
        // The router's block: this router answers neither UPnP nor NAT-PMP.
        {QStringLiteral("路由器未回應 UPnP 或 NAT-PMP 的查詢"), QStringLiteral("000080")},
        kSeparatorLine,
    };
    // The whole log is compared line by line, in order and with colours.
    EXPECT_EQ(run.lines, expected);
}

TEST_F(SimulatedNetworkTest, EchoServiceDown)
{
    Up("--no-echo");
    const DetectionRun run = Detect(User::Root);

    ExpectFields(run, "0.0.0.0", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.Count({QStringLiteral("資料下載失敗"), QStringLiteral("0000FF")}), 1);
    EXPECT_EQ(run.Count(kNoPublic), 1);
    EXPECT_EQ(run.Count(kAdviceFirst), 1);
}

TEST_F(SimulatedNetworkTest, IcmpDroppedBeyondTheHomeRouter)
{
    Up("--no-icmp-beyond-router");
    const DetectionRun run = Detect(User::Root);

    // The trace ends at the hop limit; its result is the home router's private address.
    ExpectFields(run, "203.0.113.5", "192.168.1.1", "192.168.1.10");
    // Hop 1 answers and hops 2 to 10 time out, so the trace stops at a limit of ten hops.
    std::vector<QString> trace = {Header(), Reply(1, "192.168.1.1")};
    for (int hop = 2; hop <= 10; ++hop)
        trace.push_back(TimeOut(hop));
    EXPECT_EQ(run.TraceLines(), trace);
    // The private result counts as a gateway, so the no-gateway line does not appear.
    EXPECT_EQ(run.Count(kNoGateway), 0);
    EXPECT_EQ(run.Count(kAdviceFirst), 1);
}

TEST_F(SimulatedNetworkTest, NoIcmpAnswerAtAll)
{
    Up("--no-icmp");
    const DetectionRun run = Detect(User::Root);

    ExpectFields(run, "203.0.113.5", "0.0.0.0", "192.168.1.10");
    std::vector<QString> trace = {Header()};
    for (int hop = 1; hop <= 10; ++hop)
        trace.push_back(TimeOut(hop));
    EXPECT_EQ(run.TraceLines(), trace);
    EXPECT_EQ(run.Count(kNoGateway), 1);
}

TEST_F(SimulatedNetworkTest, DoubleNatBehindATenNetRouter)
{
    Up("--double-nat");
    const DetectionRun run = Detect(User::Root);

    ExpectFields(run, "203.0.113.5", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.TraceLines(), (std::vector<QString>{Header(), Reply(1, "192.168.1.1"), Reply(2, "10.0.0.1"),
                                                       Reply(3, "203.0.113.1"), Found("203.0.113.1")}));
}

TEST_F(SimulatedNetworkTest, CarrierGradeNatHopIsNotTheGateway)
{
    Up("--cgnat");
    const DetectionRun run = Detect(User::Root);

    ExpectFields(run, "203.0.113.5", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.TraceLines(), (std::vector<QString>{Header(), Reply(1, "192.168.1.1"), Reply(2, "100.64.0.1"),
                                                       Reply(3, "203.0.113.1"), Found("203.0.113.1")}));
}

// An ordinary user on a stock system: no ping sockets, no raw sockets; the
// trace runs on UDP probes and finds the same gateway.
TEST_F(SimulatedNetworkTest, OrdinaryUserWithPingSocketsClosed)
{
    Up("");
    const DetectionRun run = Detect(User::Nobody);

    // As an ordinary user with no ping or raw sockets, the driver falls back to the udp method.
    EXPECT_EQ(run.method, QStringLiteral("udp"));
    ExpectFields(run, "203.0.113.5", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.TraceLines(), (std::vector<QString>{Header(), Reply(1, "192.168.1.1"), Reply(2, "203.0.113.1"),
                                                       Found("203.0.113.1")}));
}

TEST_F(SimulatedNetworkTest, OrdinaryUserWithPingSocketsOpen)
{
    Up("--ping-sockets");
    const DetectionRun run = Detect(User::Nobody);

    EXPECT_EQ(run.method, QStringLiteral("datagram"));
    ExpectFields(run, "203.0.113.5", "203.0.113.1", "192.168.1.10");
    EXPECT_EQ(run.TraceLines(), (std::vector<QString>{Header(), Reply(1, "192.168.1.1"), Reply(2, "203.0.113.1"),
                                                       Found("203.0.113.1")}));
}

// Traced to the home router itself, every method sees the destination answer at
// hop 1; the echo methods get the whole 4096 bytes back through fragmentation.
TEST_F(SimulatedNetworkTest, EveryMethodRecognisesTheDestinationsOwnAnswer)
{
    Up("");
    struct Case {
        User user;
        bool pingSockets;
        const char* method;
        int bytes;
    };
    // Root is expected to use raw sockets, nobody to use udp when ping sockets are closed, and
    // nobody to use datagram sockets when they are open.
    for (const Case& c : {Case{User::Root, false, "raw", 4096}, Case{User::Nobody, false, "udp", 0},
                          Case{User::Nobody, true, "datagram", 4096}}) {
        SCOPED_TRACE(c.method);
        // A range of "1 0" is empty and closes ping sockets to every group; "0 2147483647" opens
        // them to all groups.
        Sysctl(c.pingSockets ? "net.ipv4.ping_group_range=0 2147483647" : "net.ipv4.ping_group_range=1 0");
        const DetectionRun run = Detect(c.user, "192.168.1.1");

        EXPECT_EQ(run.method, QString::fromUtf8(c.method));
        // When the trace target is the router itself, no gateway is reported, so the field is
        // 0.0.0.0.
        ExpectFields(run, "203.0.113.5", "0.0.0.0", "192.168.1.10");
        EXPECT_EQ(run.TraceLines(),
                  (std::vector<QString>{QStringLiteral("路由追蹤至： 192.168.1.1 [192.168.1.1]"),
                                        Reply(1, "192.168.1.1", c.bytes)}));
        EXPECT_EQ(run.Count({QStringLiteral("Destination is 1 hops away"), QStringLiteral("000080")}), 1);
        EXPECT_EQ(run.Count(kNoGateway), 1);
    }
}

}  // namespace
