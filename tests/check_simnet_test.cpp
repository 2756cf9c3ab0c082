// SPDX-License-Identifier: MIT
// The outside check end to end in the simulated network (tests/netns/simnet.sh):
// velmora-cli on the computer 192.168.1.10 behind the home router 203.0.113.5
// asks velmora-server on the Internet host (198.51.100.80:8080), which connects
// back to the public address. With the forward and our listener the check is
// proven; with the user's own service on the port something else answers; with
// no forward nothing is reached. As root and as an ordinary user.

#include "CliProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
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

constexpr const char* kServiceURL = "http://198.51.100.80:8080";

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
    Output Cli(std::vector<std::string> args, bool ordinaryUser)
    {
        std::vector<std::string> argv{"ip", "netns", "exec", m_prefix + "-pc"};
        if (ordinaryUser)
            argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        argv.insert(argv.end(), {cli_process::Program(), "--json", std::string("--service=") + kServiceURL});
        argv.insert(argv.end(), args.begin(), args.end());
        // A hang would run into this bound; the check's own bounds are a few seconds.
        const Result result = cli_process::Run(argv, Options{.timeoutMs = 90000});
        EXPECT_NE(result.status, -1) << "velmora-cli did not end: " << result.out << result.err;
        return ParseJson(result);
    }

    std::string m_prefix;
    bool m_up = false;
};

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

}  // namespace
