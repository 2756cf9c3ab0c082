// SPDX-License-Identifier: MIT
// The outside check end to end in the simulated network (tests/netns/simnet.sh):
// velmora-cli on the computer 192.168.1.10 behind the home router 203.0.113.5
// asks velmora-server on the Internet host (198.51.100.80:8080), which connects
// back to the public address. With the forward and our listener the check is
// proven; with the user's own service on the port something else answers; with
// no forward nothing is reached. Also a router without NAT loopback, a carrier's
// or a second NAT in front of the forward, UDP, and a service that is down or
// answers what no velmora-server would: no verdict then, never a verdict. As
// root and as an ordinary user.

#include "CliProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cli_process::Options;
using cli_process::Result;

constexpr const char* kServiceURL = "http://198.51.100.80:8080";
// Nothing listens on this port of the Internet host.
constexpr const char* kNoServiceURL = "http://198.51.100.80:8089";

// A service that answers what velmora-server never would, on the Internet host's
// port argv[2], as argv[1] says: not-json (every answer), token-elsewhere (the
// token names another address), check-elsewhere (the check names another
// address), claims-proven (a good token, and "answered" without connecting back).
constexpr const char* kWrongService = R"(# SPDX-License-Identifier: MIT
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
mode, checked = sys.argv[1], {}
class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
        address = self.client_address[0]
        if mode == "not-json":
            body = "<html><body>Welcome</body></html>"
        elif self.path == "/v1/token":
            checked.update(port=request.get("port"), protocol=request.get("protocol"))
            body = json.dumps({"address": "198.51.100.7" if mode == "token-elsewhere" else address,
                               "expires": int(time.time()) + 60, "greeting": "VELMORA-CHECK/1 AAAA\r\n",
                               "token": "AAAA", **checked})
        else:
            body = json.dumps({"address": "198.51.100.7" if mode == "check-elsewhere" else address,
                               "elapsed_ms": 1, "proven": True, "reachable": True, "reason": "answered", **checked})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("198.51.100.80", int(sys.argv[2])), Handler).serve_forever()
)";

std::string Script()
{
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return (std::filesystem::path(source ? source : ".") / "tests/netns/simnet.sh").string();
}

Result Shell(const std::string& command)
{
    return cli_process::Run({"/bin/sh", "-c", command}, Options{.timeoutMs = 120000});
}

struct Output {
    int status = -1;
    QStringList texts;  // the log lines' texts
    QJsonObject summary;
    std::string raw;
};

Output ParseJson(const Result& result)
{
    Output output;
    output.status = result.status;
    output.raw = result.out + result.err;
    QStringList lines = QString::fromStdString(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject object = QJsonDocument::fromJson(lines[i].toUtf8()).object();
        if (i + 1 == lines.size())
            output.summary = object.value("summary").toObject();
        else
            output.texts.push_back(object.value("text").toString());
    }
    return output;
}

bool Contains(const QStringList& lines, const char* text)
{
    for (const QString& line : lines)
        if (line.contains(QString::fromUtf8(text)))
            return true;
    return false;
}

class CheckSimulatedNetwork : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_up)
            Shell("bash " + Script() + " down --prefix " + m_prefix);
    }

    void Up(const std::string& options)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "socat", "sysctl", "python3", "setpriv"})
            if (Shell(std::string("command -v ") + tool).status != 0)
                GTEST_SKIP() << tool << " is not installed";
        m_prefix = "v8k" + std::to_string(::getpid());
        if (Shell("ip netns add " + m_prefix + "-probe").status != 0)
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        Shell("ip netns del " + m_prefix + "-probe");
        m_up = true;
        const Result up =
            Shell("bash " + Script() + " up --prefix " + m_prefix + " --service " + VELMORA_SERVER + " " + options);
        ASSERT_EQ(up.status, 0) << "simnet.sh up failed: " << up.out << up.err;
    }

    // velmora-cli --json ARGS --service URL in the computer's namespace, as root
    // or as nobody.
    Output Cli(std::vector<std::string> args, bool ordinaryUser, const std::string& service = kServiceURL)
    {
        std::vector<std::string> argv{"ip", "netns", "exec", m_prefix + "-pc"};
        if (ordinaryUser)
            argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        argv.insert(argv.end(), {cli_process::Program(), "--json", "--service=" + service});
        argv.insert(argv.end(), args.begin(), args.end());
        // A hang would run into this bound; the check's own bounds are a few seconds.
        const Result result = cli_process::Run(argv, Options{.timeoutMs = 90000});
        EXPECT_NE(result.status, -1) << "velmora-cli did not end: " << result.out << result.err;
        return ParseJson(result);
    }

    // Runs COMMAND (a shell's words) in the namespace ROLE in the background and
    // waits until something listens on PORT there (ss's option: -t or -u).
    ::testing::AssertionResult StartListening(const std::string& role, const std::string& command,
                                              const char* ssOption, int port)
    {
        const std::string ns = "ip netns exec " + m_prefix + "-" + role;
        const std::string ss = ns + " ss -Hln" + ssOption + " 'sport = :" + std::to_string(port) + "'";
        // Up to 30 seconds for a program to start on a busy machine.
        const std::string start = ns + " setsid " + command + " </dev/null >/dev/null 2>&1 & ";
        const Result result =
            Shell(start + "for i in $(seq 1 300); do " + ss + " | grep -q . && exit 0; sleep 0.1; done; exit 1");
        if (result.status != 0)
            return ::testing::AssertionFailure() << "nothing listens on " << port << " after " << command;
        return ::testing::AssertionSuccess();
    }

    // A router without NAT loopback: connections from the lan to the public
    // address are no longer forwarded, the router itself refuses them.
    ::testing::AssertionResult WithoutNatLoopback()
    {
        const Result result = Shell("ip netns exec " + m_prefix +
                                    "-router nft insert rule ip simnet prerouting iifname lan accept");
        if (result.status != 0)
            return ::testing::AssertionFailure() << result.out << result.err;
        return ::testing::AssertionSuccess();
    }

    std::string m_prefix;
    bool m_up = false;
};

// The outside check's part of a summary and what a case expects of it.
void ExpectOutside(const Output& output, const char* verdict, const char* reason, const char* noVerdict)
{
    const QJsonObject outside = output.summary.value("outside").toObject();
    EXPECT_EQ(outside.value("verdict").toString(), verdict) << output.raw;
    if (reason)
        EXPECT_EQ(outside.value("reason").toString(), reason) << output.raw;
    if (noVerdict)
        EXPECT_EQ(outside.value("no_verdict").toString(), noVerdict) << output.raw;
}

TEST_F(CheckSimulatedNetwork, WithTheForwardOurListenerIsProvenFromOutside)
{
    Up("--forward 8080 --forward-udp 5300");
    if (HasFatalFailure() || IsSkipped())
        return;
    for (bool ordinaryUser : {false, true}) {
        SCOPED_TRACE(ordinaryUser ? "as nobody" : "as root");
        const Output check = Cli({"check", "8080"}, ordinaryUser);
        EXPECT_EQ(check.status, 0) << check.raw;
        EXPECT_EQ(check.summary.value("verdict").toString(), "proven");
        const QJsonObject outside = check.summary.value("outside").toObject();
        EXPECT_EQ(outside.value("verdict").toString(), "proven");
        EXPECT_EQ(outside.value("reason").toString(), "answered");
        EXPECT_EQ(outside.value("address").toString(), "203.0.113.5");
        EXPECT_TRUE(outside.value("own_listener").toBool());
        EXPECT_TRUE(Contains(check.texts, "外部檢測成功：檢測服務從網際網路連上 203.0.113.5 通訊埠 8080")) << check.raw;
        EXPECT_TRUE(Contains(check.texts, "檢測服務 http://198.51.100.80:8080 已回覆，耗時")) << check.raw;

        // The mapping test asks the service after its own connection.
        const Output test = Cli({"test", "8080"}, ordinaryUser);
        EXPECT_EQ(test.status, 0) << test.raw;
        EXPECT_EQ(test.summary.value("verdict").toString(), "reachable");
        EXPECT_EQ(test.summary.value("outside").toObject().value("verdict").toString(), "proven");
        EXPECT_TRUE(Contains(test.texts, "連線測試成功")) << test.raw;

        const Output udp = Cli({"check", "5300", "--udp"}, ordinaryUser);
        EXPECT_EQ(udp.status, 0) << udp.raw;
        EXPECT_EQ(udp.summary.value("outside").toObject().value("protocol").toString(), "udp");
        EXPECT_EQ(udp.summary.value("verdict").toString(), "proven");
    }
}

TEST_F(CheckSimulatedNetwork, TheUsersOwnServiceOnThePortIsSomethingElseThatAnswered)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;
    // The user's own service holds the port and greets as it does.
    const std::string own = "ip netns exec " + m_prefix +
                            "-pc setsid socat TCP4-LISTEN:8080,fork,reuseaddr SYSTEM:'printf \"SSH-2.0-Own\\r\\n\"' "
                            "</dev/null >/dev/null 2>&1 & "
                            "for i in $(seq 1 100); do ip netns exec " + m_prefix +
                            "-pc ss -Hltn 'sport = :8080' | grep -q . && exit 0; sleep 0.1; done; exit 1";
    ASSERT_EQ(Shell(own).status, 0);
    const Output check = Cli({"check", "8080"}, false);
    EXPECT_EQ(check.status, 1) << check.raw;
    EXPECT_EQ(check.summary.value("verdict").toString(), "other-service");
    const QJsonObject outside = check.summary.value("outside").toObject();
    EXPECT_EQ(outside.value("reason").toString(), "other-service");
    // The service's excerpt, escaped once more: the line as sent, up to its line feed.
    EXPECT_EQ(outside.value("greeting").toString(), "SSH-2.0-Own\\x0D");
    EXPECT_FALSE(outside.value("own_listener").toBool());
    EXPECT_TRUE(Contains(check.texts, "回應的可能是您自己的服務")) << check.raw;
    EXPECT_TRUE(Contains(check.texts, "「SSH-2.0-Own\\x0D」")) << check.raw;
}

TEST_F(CheckSimulatedNetwork, WithoutAForwardNothingIsReachedFromOutside)
{
    Up("");
    if (HasFatalFailure() || IsSkipped())
        return;
    for (bool ordinaryUser : {false, true}) {
        SCOPED_TRACE(ordinaryUser ? "as nobody" : "as root");
        const Output check = Cli({"check", "8080"}, ordinaryUser);
        EXPECT_EQ(check.status, 1) << check.raw;
        EXPECT_EQ(check.summary.value("verdict").toString(), "not-reachable");
        const QString reason = check.summary.value("outside").toObject().value("reason").toString();
        EXPECT_TRUE(reason == "refused" || reason == "timed-out") << reason.toStdString();
        EXPECT_TRUE(Contains(check.texts, "外部檢測失敗")) << check.raw;

        // The mapping test's own connection fails as well; the service's word
        // takes the place of the caveat about NAT loopback.
        const Output test = Cli({"test", "8080"}, ordinaryUser);
        EXPECT_EQ(test.status, 1) << test.raw;
        EXPECT_EQ(test.summary.value("verdict").toString(), "unreachable");
        EXPECT_FALSE(Contains(test.texts, "NAT 迴路")) << test.raw;

        const Output udp = Cli({"check", "5300", "--udp"}, ordinaryUser);
        EXPECT_EQ(udp.status, 1) << udp.raw;
        EXPECT_EQ(udp.summary.value("outside").toObject().value("reason").toString(), "no-datagram");
    }
}

// The mapping test on a router without NAT loopback: the connection from inside
// fails whether or not the port is forwarded; the service tells which it is.
TEST_F(CheckSimulatedNetwork, WithoutNatLoopbackTheServiceTellsAForwardFromNone)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(WithoutNatLoopback());
    struct Case {
        const char* name;
        const char* port;
        const char* service;
        int status;
        const char* verdict;
        const char* outside;
        bool loopbackLine;  // the forward works, the router lacks NAT loopback
        bool caveat;        // the caveat that a router without NAT loopback fails from inside
    };
    const Case cases[] = {
        {"forwarded", "8080", kServiceURL, 0, "reachable", "proven", true, false},
        {"not forwarded", "8081", kServiceURL, 1, "unreachable", "not-reachable", false, false},
        // Without the service's word the caveat stands.
        {"forwarded, service down", "8080", kNoServiceURL, 1, "unreachable", "no-verdict", false, true},
    };
    for (bool ordinaryUser : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ordinaryUser ? ", as nobody" : ", as root"));
            const Output test = Cli({"test", c.port}, ordinaryUser, c.service);
            EXPECT_EQ(test.status, c.status) << test.raw;
            EXPECT_EQ(test.summary.value("verdict").toString(), c.verdict) << test.raw;
            ExpectOutside(test, c.outside, nullptr, nullptr);
            // The connection from inside was refused by the router itself.
            EXPECT_TRUE(Contains(test.texts, "通訊端發生錯誤:111")) << test.raw;
            EXPECT_FALSE(Contains(test.texts, "連線測試成功")) << test.raw;
            EXPECT_EQ(Contains(test.texts, "從網際網路可以連回本機，內部的連線測試失敗是因為路由器不支援 NAT 迴路"),
                      c.loopbackLine)
                << test.raw;
            EXPECT_EQ(Contains(test.texts, "若路由器不支援 NAT 迴路"), c.caveat) << test.raw;
            if (!c.loopbackLine && !c.caveat)
                EXPECT_FALSE(Contains(test.texts, "NAT 迴路")) << test.raw;
        }
    }
}

// A forward on the home router alone does not reach it when another NAT stands
// in front: the carrier's or a second router of the user's.
TEST_F(CheckSimulatedNetwork, AForwardBehindAnotherNatIsNotReachedFromOutside)
{
    struct Case {
        const char* options;
        const char* diagnosis;  // the detection's word on the NAT in front
        bool proven;
    };
    const Case cases[] = {
        {"--cgnat --forward 8080", "線路可能位於電信業者的 NAT 之後", false},
        {"--double-nat --forward 8080", "路由器前方可能還有另一台 NAT 裝置", false},
        // Forwarded on the carrier's NAT too: the same run proves it.
        {"--cgnat --forward 8080 --outer-forward 8080", "線路可能位於電信業者的 NAT 之後", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Up(c.options);
        if (HasFatalFailure() || IsSkipped())
            return;
        for (bool ordinaryUser : {false, true}) {
            SCOPED_TRACE(ordinaryUser ? "as nobody" : "as root");
            const Output check = Cli({"check", "8080"}, ordinaryUser);
            EXPECT_TRUE(Contains(check.texts, c.diagnosis)) << check.raw;
            if (c.proven) {
                EXPECT_EQ(check.status, 0) << check.raw;
                EXPECT_EQ(check.summary.value("verdict").toString(), "proven") << check.raw;
                continue;
            }
            EXPECT_EQ(check.status, 1) << check.raw;
            EXPECT_EQ(check.summary.value("verdict").toString(), "not-reachable") << check.raw;
            // The NAT in front holds the public address and refuses the port itself.
            ExpectOutside(check, "not-reachable", "refused", nullptr);
            EXPECT_EQ(check.summary.value("outside").toObject().value("address").toString(), "203.0.113.5");
            EXPECT_TRUE(Contains(check.texts, "外部檢測失敗：檢測服務連線到 203.0.113.5 通訊埠 8080 被拒絕")) << check.raw;

            const Output test = Cli({"test", "8080"}, ordinaryUser);
            EXPECT_EQ(test.status, 1) << test.raw;
            EXPECT_EQ(test.summary.value("verdict").toString(), "unreachable") << test.raw;
            ExpectOutside(test, "not-reachable", "refused", nullptr);
            EXPECT_FALSE(Contains(test.texts, "NAT 迴路")) << test.raw;
        }
    }
}

// UDP: only a datagram that reaches our listener proves the forward; with the
// port held by another program we cannot see one, so there is no verdict.
TEST_F(CheckSimulatedNetwork, OverUdpOnlyADatagramThatArrivesProvesTheForward)
{
    Up("--forward-udp 5300");
    if (HasFatalFailure() || IsSkipped())
        return;
    struct Case {
        const char* name;
        const char* port;
        bool held;  // another program holds the port over UDP
        int status;
        const char* verdict;
        const char* reason;
        const char* noVerdict;
        const char* line;
    };
    const Case cases[] = {
        {"forwarded", "5300", false, 0, "proven", "answered", nullptr,
         "外部檢測成功：本程式收到檢測服務從網際網路送到 203.0.113.5 通訊埠 5300 的 UDP 資料"},
        {"not forwarded", "5301", false, 1, "not-reachable", "no-datagram", nullptr,
         "外部檢測失敗：檢測服務已送出 UDP 資料到 203.0.113.5 通訊埠 5301，本程式沒有收到"},
        // Held last: the holder stays until the network goes down.
        {"held by another program", "5300", true, 1, "no-verdict", nullptr, "port-held",
         "通訊埠 5300 已被本機其他程式使用，本程式收不到檢測服務的 UDP 資料，無法判定外部檢測結果"},
    };
    for (const Case& c : cases) {
        if (c.held)
            ASSERT_TRUE(StartListening("pc", "socat -u UDP4-RECV:5300 OPEN:/dev/null", "u", 5300));
        for (bool ordinaryUser : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ordinaryUser ? ", as nobody" : ", as root"));
            const Output udp = Cli({"check", c.port, "--udp"}, ordinaryUser);
            EXPECT_EQ(udp.status, c.status) << udp.raw;
            EXPECT_EQ(udp.summary.value("verdict").toString(), c.verdict) << udp.raw;
            ExpectOutside(udp, c.verdict, c.reason, c.noVerdict);
            EXPECT_EQ(udp.summary.value("outside").toObject().value("protocol").toString(), "udp");
            EXPECT_TRUE(Contains(udp.texts, c.line)) << udp.raw;
        }
    }
}

// A service that is down or answers what velmora-server never would gives no
// verdict, said in a line of its own; never "proven" nor "not reachable".
TEST_F(CheckSimulatedNetwork, AServiceThatIsDownOrAnswersWronglyGivesNoVerdict)
{
    Up("--forward 8080");
    if (HasFatalFailure() || IsSkipped())
        return;
    const std::string script = "/run/simnet-" + m_prefix + "/wrong_service.py";
    {
        std::ofstream file(script);
        file << kWrongService;
        ASSERT_TRUE(file.good());
    }
    struct Case {
        const char* mode;  // of the wrong service, or nullptr for the URL as given
        const char* service;
        int servicePort;
        const char* noVerdict;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, kNoServiceURL, 0, "service-down", "無法連上檢測服務 http://198.51.100.80:8089 ("},
        {"not-json", "http://198.51.100.80:8091", 8091, "bad-answer",
         "檢測服務 http://198.51.100.80:8091 的回覆格式不正確 (不是 JSON 物件)，無法判定外部檢測結果"},
        {"token-elsewhere", "http://198.51.100.80:8092", 8092, "address-mismatch",
         "檢測服務看到的位址 198.51.100.7 與連外 IP 位址 203.0.113.5 不同"},
        {"check-elsewhere", "http://198.51.100.80:8093", 8093, "address-mismatch",
         "檢測服務看到的位址 198.51.100.7 與連外 IP 位址 203.0.113.5 不同"},
        {"claims-proven", "http://198.51.100.80:8094", 8094, "inconsistent",
         "檢測服務表示收到本程式的回應，但本程式未曾被連線，無法判定外部檢測結果"},
    };
    for (const Case& c : cases)
        if (c.mode)
            ASSERT_TRUE(StartListening("inet", "python3 " + script + " " + c.mode + " " + std::to_string(c.servicePort),
                                       "t", c.servicePort));
    const auto expectNoVerdict = [](const Output& check, const char* noVerdict, const char* line) {
        EXPECT_EQ(check.status, 1) << check.raw;
        EXPECT_EQ(check.summary.value("verdict").toString(), "no-verdict") << check.raw;
        ExpectOutside(check, "no-verdict", nullptr, noVerdict);
        EXPECT_TRUE(Contains(check.texts, line)) << check.raw;
        EXPECT_FALSE(Contains(check.texts, "外部檢測成功")) << check.raw;
        EXPECT_FALSE(Contains(check.texts, "外部檢測失敗")) << check.raw;
    };
    for (bool ordinaryUser : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.service) + (ordinaryUser ? ", as nobody" : ", as root"));
            expectNoVerdict(Cli({"check", "8080"}, ordinaryUser, c.service), c.noVerdict, c.line);
        }
    }

    // The real service stopped: nothing answers where it was.
    const Result stopped = Shell("pid=$(ip netns exec " + m_prefix +
                                 "-inet ss -Hltnp 'sport = :8080' | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2); "
                                 "[ -n \"$pid\" ] && kill \"$pid\" && "
                                 "for i in $(seq 1 300); do ip netns exec " + m_prefix +
                                 "-inet ss -Hltn 'sport = :8080' | grep -q . || exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    for (bool ordinaryUser : {false, true}) {
        SCOPED_TRACE(ordinaryUser ? "stopped, as nobody" : "stopped, as root");
        expectNoVerdict(Cli({"check", "8080"}, ordinaryUser), "service-down",
                        "無法連上檢測服務 http://198.51.100.80:8080 (");
    }
}

}  // namespace
