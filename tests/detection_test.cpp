// SPDX-License-Identifier: MIT
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "platform/HttpClient.h"
#include "window/res/Resource.h"
#include "support/FakePlatform.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"

#include <QCoreApplication>
#include <QTimer>
#include <QLineEdit>
#include <QMetaObject>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {


const QString kSeparator = QString(89, QLatin1Char('_')) + QLatin1Char('\n');

struct Line {
    QString text;
    LogColor colour;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* os)
{
    *os << line.text.toStdString() << " #" << std::hex << line.colour;
}

const std::vector<Line> kAdvice = {
    {QStringLiteral("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"), kLogTeal},
    {QStringLiteral("完成 IP 對應或調整網路設定之後，您可以按下【測試內外IP對應】按鈕進行測試。"), kLogTeal},
    {QStringLiteral("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"), kLogTeal},
    {QStringLiteral("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"), kLogTeal},
    {QStringLiteral("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"), kLogTeal},
    {QStringLiteral("您也可以先執行本機測試，確認網路服務之正確性。"), kLogTeal},
};

class DetectionTest : public ::testing::Test, protected FakePlatform {
protected:
    void SetUp() override
    {
        http.page = "203.0.113.5\n";
        resolver.hosts["dns.google"] = {Ip("198.51.100.80")};
        icmp.answers = {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::Router("203.0.113.1")};
        host.addresses = {Ip("192.168.1.10")};
        dlg.Create();
        MarkLog();
    }

    void MarkLog() { m_before = static_cast<size_t>(dlg.m_lstLog->GetCount()); }

    std::vector<Line> Written() const
    {
        std::vector<Line> lines;
        for (const LogLine& line : LogLinesFrom(dlg, m_before))
            lines.push_back({WithoutTimeStamp(line.text), line.color});
        return lines;
    }

    int Count(const std::vector<Line>& lines, const Line& wanted) const
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
    }

    QString Field(int id) { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, id))->text(); }

    CMainDlg dlg;

private:
    size_t m_before = 0;
};

TEST_F(DetectionTest, TypicalRouterSetupWritesTheWholeRunAndTheAdvice)
{
    dlg.OnDetect();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));

    std::vector<Line> expected = {
        {QStringLiteral("開始偵測 IP 位址..."), kLogNavy},
        {kSeparator, kLogMaroon},
        {QStringLiteral("由遠端伺服器取得對外真實 IP 位址..."), kLogOrangeRed},
        {QStringLiteral("連線至遠端伺服器 http://checkip.amazonaws.com ..."), kLogOrange},
        {QStringLiteral("下載網站資料..."), kLogOrange},
        {QStringLiteral("解析 HTML..."), kLogOrange},
        {QStringLiteral("取得IP 203.0.113.5"), kLogOrange},
        {kSeparator, kLogMaroon},
        {QStringLiteral("使用路由追蹤方式取得閘道 IP 位址..."), kLogPurple},
        {QStringLiteral("路由追蹤至： dns.google [198.51.100.80]"), kLogMagenta},
        {QStringLiteral("  1  Reply from 192.168.1.1: bytes=0 time=3ms TTL=1"), kLogMagenta},
        {QStringLiteral("  2  Reply from 203.0.113.1: bytes=0 time=3ms TTL=2"), kLogMagenta},
        {QStringLiteral("取得 IP 資訊： 203.0.113.1"), kLogMagenta},
        {kSeparator, kLogMaroon},
        {QStringLiteral("取得本機 IP 位址..."), kLogDarkGreen},
        {QStringLiteral("取得本機IP位址： 192.168.1.10"), kLogGreen},
        {QStringLiteral(" - - 這不是有效的網際網路真實 IP！"), kLogBlue},
        {kSeparator, kLogMaroon},
    };
    expected.insert(expected.end(), kAdvice.begin(), kAdvice.end());
    expected.push_back({kSeparator, kLogMaroon});
    // The router's block after the run; no router answers in this test.
    expected.push_back({QStringLiteral("路由器未回應 UPnP 或 NAT-PMP 的查詢"), kLogMaroon});
    expected.push_back({kSeparator, kLogMaroon});
    EXPECT_EQ(Written(), expected);

    EXPECT_EQ(dlg.m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(dlg.m_strGatewayIP, "203.0.113.1");
    EXPECT_EQ(dlg.m_strLocalIP, "192.168.1.10");
    EXPECT_EQ(Field(res::IDC_PUBLIC_IP), QStringLiteral("203.0.113.5"));
    EXPECT_EQ(Field(res::IDC_GATEWAY_IP), QStringLiteral("203.0.113.1"));
    EXPECT_EQ(Field(res::IDC_LOCAL_IP), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(Field(res::IDC_PORT), QStringLiteral("80"));
    EXPECT_TRUE(dlg.m_bDetectDone);
}

// How the run ends when lookups fail or agree.
struct OutcomeCase {
    const char* name;
    std::optional<std::string> page;  // nullopt: the download fails
    bool traceAnswers;
    std::vector<const char*> localAddresses;
    std::string publicIP, gatewayIP, localIP;
    std::vector<QString> failureLines;  // the maroon lines, in order
    bool advice;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DetectionOutcomeTest : public DetectionTest, public ::testing::WithParamInterface<OutcomeCase> {};

const QString kNoPublic = QStringLiteral("無法取得真實 IP 位址，請確定您可以連上網際網路！");
const QString kNoGateway = QStringLiteral("無法透過路由追蹤取得 IP 位址！");
const QString kNoLocal = QStringLiteral("無法取得本機 IP 位址！");

TEST_P(DetectionOutcomeTest, FieldsFailureLinesAndAdvice)
{
    const OutcomeCase& c = GetParam();
    http.page = c.page;
    if (!c.traceAnswers)
        icmp.answers.clear();
    host.addresses.clear();
    for (const char* address : c.localAddresses)
        host.addresses.push_back(Ip(address));

    dlg.OnDetect();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));

    EXPECT_EQ(dlg.m_strPublicIP, c.publicIP);
    EXPECT_EQ(dlg.m_strGatewayIP, c.gatewayIP);
    EXPECT_EQ(dlg.m_strLocalIP, c.localIP);
    EXPECT_EQ(Field(res::IDC_PUBLIC_IP).toStdString(), c.publicIP);
    EXPECT_EQ(Field(res::IDC_GATEWAY_IP).toStdString(), c.gatewayIP);
    EXPECT_EQ(Field(res::IDC_LOCAL_IP).toStdString(), c.localIP);
    EXPECT_TRUE(dlg.m_bDetectDone);

    std::vector<Line> written = Written();
    // The run's own lines end where the router's block begins.
    const auto block = std::find_if(written.begin(), written.end(), [](const Line& line) {
        return line.text.startsWith(QStringLiteral("路由器"));
    });
    ASSERT_NE(block, written.end());
    written.erase(block, written.end());
    std::vector<QString> failures;
    for (const Line& line : written) {
        if (line.colour == kLogMaroon && line.text != kSeparator && !line.text.startsWith(QStringLiteral("Destination")))
            failures.push_back(line.text);
    }
    EXPECT_EQ(failures, c.failureLines);
    EXPECT_EQ(Count(written, kAdvice[0]), c.advice ? 1 : 0);
    EXPECT_EQ(Count(written, {kSeparator, kLogMaroon}), c.advice ? 5 : 4);
    EXPECT_EQ(written.back(), (Line{kSeparator, kLogMaroon}));
    if (c.advice) {
        // The advice stands between the last two separators.
        ASSERT_GE(written.size(), 8u);
        EXPECT_EQ(std::vector<Line>(written.end() - 8, written.end()).front(), (Line{kSeparator, kLogMaroon}));
        EXPECT_EQ(std::vector<Line>(written.end() - 7, written.end() - 1), kAdvice);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DetectionOutcomeTest,
    ::testing::Values(
        OutcomeCase{"OwnPublicAddressNeedsNoAdvice", "203.0.113.5", true, {"203.0.113.5"}, "203.0.113.5",
                    "203.0.113.1", "203.0.113.5", {}, false},
        OutcomeCase{"NoNetwork", std::nullopt, false, {"192.168.1.10"}, "0.0.0.0", "0.0.0.0", "192.168.1.10",
                    {kNoPublic, kNoGateway}, true},
        OutcomeCase{"PublicAndLocalBothFail", std::nullopt, true, {}, "0.0.0.0", "203.0.113.1", "0.0.0.0",
                    {kNoPublic, kNoLocal}, false},
        OutcomeCase{"PageWithoutAnAddress", "<html>no address here</html>", true, {"192.168.1.10"}, "0.0.0.0",
                    "203.0.113.1", "192.168.1.10", {kNoPublic}, true},
        OutcomeCase{"OnlyTheLocalLookupFails", "203.0.113.5", true, {}, "203.0.113.5", "203.0.113.1", "0.0.0.0",
                    {kNoLocal}, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(DetectionTest, ASecondRunReplacesEveryField)
{
    dlg.OnDetect();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    ASSERT_EQ(dlg.m_strPublicIP, "203.0.113.5");

    http.page.reset();
    resolver.hosts.clear();  // the trace host no longer resolves
    icmp.answers.clear();
    icmp.requests.clear();
    host.addresses = {Ip("10.1.2.3")};
    MarkLog();
    dlg.OnDetect();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));

    EXPECT_EQ(dlg.m_strPublicIP, "0.0.0.0");
    EXPECT_EQ(dlg.m_strGatewayIP, "0.0.0.0");
    EXPECT_EQ(dlg.m_strLocalIP, "10.1.2.3");
    EXPECT_EQ(Field(res::IDC_GATEWAY_IP), QStringLiteral("0.0.0.0"));
    const std::vector<Line> written = Written();
    EXPECT_EQ(Count(written, {QStringLiteral("資料下載失敗"), kLogRed}), 1);
    EXPECT_EQ(Count(written, {kNoPublic, kLogMaroon}), 1);
    EXPECT_EQ(Count(written, {kNoGateway, kLogMaroon}), 1);
    EXPECT_EQ(Count(written, {QStringLiteral("路由追蹤至： dns.google [dns.google]"), kLogMagenta}), 1);
    EXPECT_EQ(Count(written, {QStringLiteral("10          *          *          *          Request time out"), kLogDarkPurple}),
              1);
}

// Counts the paint events that a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// While the echo page's download is held, the window goes on serving its events:
// timers fire, it paints, the buttons stay disabled with the busy cursor over
// the window, and a second press starts nothing.
TEST_F(DetectionTest, TheWindowServesItsEventsWhileANetworkCallIsHeld)
{
    dlg.show();
    PaintCounter counter;
    dlg.installEventFilter(&counter);
    http.gate.Shut();

    dlg.m_btnDetect->click();
    ASSERT_TRUE(WaitUntil([&] { return http.gate.Held() == 1; }));

    EXPECT_TRUE(dlg.IsRunning());
    EXPECT_FALSE(dlg.m_btnDetect->isEnabled());
    EXPECT_FALSE(dlg.m_btnMappingTest->isEnabled());
    EXPECT_FALSE(dlg.m_btnLocalTest->isEnabled());
    EXPECT_TRUE(dlg.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(dlg.cursor().shape(), Qt::BusyCursor);
    EXPECT_FALSE(dlg.m_bDetectDone);
    // The lines of the steps so far reach the log while the call is held.
    EXPECT_TRUE(WaitUntil([&] { return Count(Written(), {QStringLiteral("開始偵測 IP 位址..."), kLogNavy}) == 1; }));

    bool timerFired = false;
    QTimer::singleShot(0, &dlg, [&] { timerFired = true; });
    EXPECT_TRUE(WaitUntil([&] { return timerFired; }));
    const int paintsBefore = counter.paints;
    dlg.update();
    EXPECT_TRUE(WaitUntil([&] { return counter.paints > paintsBefore; }));

    // Neither a press nor the handler itself starts a second run inside this one.
    dlg.OnDetect();
    dlg.OnMappingTest();
    QCoreApplication::processEvents();
    EXPECT_EQ(http.gate.Held(), 1);

    http.gate.Open();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(Count(Written(), {QStringLiteral("開始偵測 IP 位址..."), kLogNavy}), 1);
    EXPECT_EQ(dlg.m_strPublicIP, "203.0.113.5");
    EXPECT_TRUE(dlg.m_bDetectDone);
    EXPECT_TRUE(dlg.m_btnDetect->isEnabled());
    EXPECT_TRUE(dlg.m_btnMappingTest->isEnabled());
    EXPECT_TRUE(dlg.m_btnLocalTest->isEnabled());
    EXPECT_EQ(dlg.cursor().shape(), Qt::ArrowCursor);
}

// A close while a network call is held ends the run: the window goes without
// waiting for the network, and the run writes nothing more to it.
TEST_F(DetectionTest, ACloseDuringAHeldCallEndsTheRunAndWritesNoMore)
{
    dlg.show();
    http.gate.Shut();
    dlg.m_btnDetect->click();
    ASSERT_TRUE(WaitUntil([&] { return http.gate.Held() == 1; }));
    const size_t before = Written().size();

    dlg.close();
    ASSERT_TRUE(WaitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.IsRunning());

    http.gate.Open();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(Written().size(), before);
    EXPECT_FALSE(dlg.m_bDetectDone);
    EXPECT_TRUE(icmp.requests.empty());
}

// Every step's lines and fields arrive on the window's thread in the order the
// run wrote them: the public address field is set before the trace begins.
TEST_F(DetectionTest, FieldsChangeWhereTheirStepEnds)
{
    std::vector<QString> publicFieldAtTrace;
    QObject::connect(dlg.m_lstLog->model(), &QAbstractItemModel::rowsInserted, &dlg, [&] {
        const QString last = WithoutTimeStamp(LogLines(dlg).back().text);
        if (last.startsWith(QStringLiteral("路由追蹤至")))
            publicFieldAtTrace.push_back(Field(res::IDC_PUBLIC_IP));
    });

    dlg.OnDetect();
    ASSERT_TRUE(WaitForRun(dlg));

    EXPECT_EQ(publicFieldAtTrace, std::vector<QString>{QStringLiteral("203.0.113.5")});
}

TEST_F(DetectionTest, CloseWithoutARunClosesAtOnce)
{
    dlg.show();
    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
