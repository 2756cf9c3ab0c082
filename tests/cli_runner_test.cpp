#include "app/CliRunner.h"

#include "support/Fakes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using Line = CLogPrinter::Line;

constexpr LogColor kBlue = MakeLogColor(0, 0, 255);
constexpr LogColor kRed = MakeLogColor(255, 0, 0);

TEST(CliRunnerVerdict, OnlyTheSuccessLineMakesATestSucceed)
{
    struct Case {
        std::vector<Line> lines;
        bool expected;
    };
    const Line announce{"[09:05:03] 進行連線測試，IP: 203.0.113.5 ，通訊埠：8080", kBlue};
    const Line separator{std::string(89, '_'), MakeLogColor(128, 0, 0)};
    const Case cases[] = {
        {{announce, {"[09:05:03] 連線測試成功，系統回覆時間： Sat Dec 12 16:25:12 2026", kBlue}, separator}, true},
        {{{"[23:59:59] 連線測試成功，系統回覆時間： Thu Jan  1 00:00:00 1970", kBlue}}, true},
        {{announce, {"[09:05:03] 連線逾時，請檢查內外IP對應之設定", kRed}, separator}, false},
        {{announce, {"[09:05:03] 資料接收錯誤", kRed}, separator}, false},
        {{announce, {"[09:05:03] 通訊端發生錯誤:111", kRed}, separator}, false},
        {{{"[09:05:03] 請先完成 IP 檢測工作，以取得系統 IP 資訊...", kRed}, separator}, false},
        {{{"[09:05:03] 連線測試成功，系統回覆時間： Sat Dec 12 16:25:12 2026", kRed}}, false},
        {{{"連線測試成功，系統回覆時間： Sat Dec 12 16:25:12 2026", kBlue}}, false},
        {{{"[09:05:03] x 連線測試成功，系統回覆時間： Sat Dec 12 16:25:12 2026", kBlue}}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCliRunner::ConnectionTestSucceeded(c.lines), c.expected)
            << (c.lines.size() > 1 ? c.lines[1].text : c.lines.empty() ? "" : c.lines[0].text);
}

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

TEST(CliRunnerStartup, ASocketLayerThatWillNotStartFailsTheRunBeforeAnyLine)
{
    testing_support::FakeStartup startup;
    startup.socketInit = false;
    platform::ScopedFake<platform::IStartup> fake(startup);

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CCliRunner runner(out, err, CLogPrinter::Style::Json);
    CCliOptions options;
    options.command = CCliOptions::Command::Detect;
    EXPECT_EQ(runner.Run(options), CCliOptions::kExitFailed);
    EXPECT_EQ(startup.socketInitCalls, 1);
    EXPECT_EQ(std::ftell(out), 0);
    EXPECT_GT(std::ftell(err), 0);
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
