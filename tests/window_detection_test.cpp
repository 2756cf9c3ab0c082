// SPDX-License-Identifier: MIT
// The detection run in the window: the lines in its log with the advice worded
// for its buttons, the fields that show the findings, the buttons and the cursor
// while the run waits on the network, and closing during a run.

#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "window/res/Resource.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QTimer>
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

class WindowDetectionTest : public ::testing::Test, protected FakeWindowPlatform {
protected:
    void SetUp() override
    {
        TypicalHomeNetwork();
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

    static int Count(const std::vector<Line>& lines, const Line& wanted)
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
    }

    QString Field(int id) { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, id))->text(); }

    CMainDlg dlg;

private:
    size_t m_before = 0;
};

// The window words the advice of the run for its own buttons, in its place
// among the run's lines, and shows what the run found in its fields.
TEST_F(WindowDetectionTest, TheRunsLinesWithTheAdviceWordedForTheWindowAndItsFindingsInTheFields)
{
    dlg.OnDetect();
    EXPECT_TRUE(WaitForRun(dlg));

    const std::vector<Line> expected = {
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
        {QStringLiteral("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"), kLogTeal},
        {QStringLiteral("完成 IP 對應或調整網路設定之後，您可以按下【測試內外IP對應】按鈕進行測試。"), kLogTeal},
        {QStringLiteral("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"), kLogTeal},
        {QStringLiteral("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"), kLogTeal},
        {QStringLiteral("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"), kLogTeal},
        {QStringLiteral("您也可以先執行本機測試，確認網路服務之正確性。"), kLogTeal},
        {kSeparator, kLogMaroon},
        {QStringLiteral("路由器未回應 UPnP 或 NAT-PMP 的查詢"), kLogMaroon},
        {kSeparator, kLogMaroon},
    };
    EXPECT_EQ(Written(), expected);
    // The advice lines are the advice's kind, without a time stamp.
    for (const LogLine& line : LogLinesFrom(dlg, 0)) {
        if (line.color == kLogTeal && line.text.startsWith(QStringLiteral("您"))) {
            EXPECT_EQ(line.kind, LogKind::Advice) << line.text.toStdString();
            EXPECT_EQ(WithoutTimeStamp(line.text), line.text) << line.text.toStdString();
        }
    }

    EXPECT_EQ(dlg.m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(dlg.m_strGatewayIP, "203.0.113.1");
    EXPECT_EQ(dlg.m_strLocalIP, "192.168.1.10");
    EXPECT_EQ(Field(res::IDC_PUBLIC_IP), QStringLiteral("203.0.113.5"));
    EXPECT_EQ(Field(res::IDC_GATEWAY_IP), QStringLiteral("203.0.113.1"));
    EXPECT_EQ(Field(res::IDC_LOCAL_IP), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(Field(res::IDC_PORT), QStringLiteral("80"));
    EXPECT_TRUE(dlg.Findings().m_bDetectDone);
    EXPECT_EQ(dlg.Findings().m_vecTraceHops, (std::vector<std::string>{"192.168.1.1", "203.0.113.1"}));
}

TEST_F(WindowDetectionTest, ASecondRunReplacesEveryField)
{
    dlg.OnDetect();
    EXPECT_TRUE(WaitForRun(dlg));
    ASSERT_EQ(Field(res::IDC_PUBLIC_IP), QStringLiteral("203.0.113.5"));

    http.page.reset();
    resolver.hosts.clear();  // the trace host no longer resolves
    icmp.answers.clear();
    host.addresses = {Ip("10.1.2.3")};
    dlg.OnDetect();
    EXPECT_TRUE(WaitForRun(dlg));

    EXPECT_EQ(dlg.m_strPublicIP, "0.0.0.0");
    EXPECT_EQ(dlg.m_strGatewayIP, "0.0.0.0");
    EXPECT_EQ(dlg.m_strLocalIP, "10.1.2.3");
    EXPECT_EQ(Field(res::IDC_PUBLIC_IP), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(Field(res::IDC_GATEWAY_IP), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(Field(res::IDC_LOCAL_IP), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(dlg.Findings().m_strGatewayIP, "0.0.0.0");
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
TEST_F(WindowDetectionTest, TheWindowServesItsEventsWhileANetworkCallIsHeld)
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
    EXPECT_FALSE(dlg.Findings().m_bDetectDone);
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
    EXPECT_TRUE(dlg.Findings().m_bDetectDone);
    EXPECT_TRUE(dlg.m_btnDetect->isEnabled());
    EXPECT_TRUE(dlg.m_btnMappingTest->isEnabled());
    EXPECT_TRUE(dlg.m_btnLocalTest->isEnabled());
    EXPECT_EQ(dlg.cursor().shape(), Qt::ArrowCursor);
}

// A close while a network call is held ends the run: the window goes without
// waiting for the network, and the run writes nothing more to it.
TEST_F(WindowDetectionTest, ACloseDuringAHeldCallEndsTheRunAndWritesNoMore)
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
    EXPECT_FALSE(dlg.Findings().m_bDetectDone);
    EXPECT_TRUE(icmp.requests.empty());
}

// Every step's lines and fields arrive on the window's thread in the order the
// run wrote them: the public address field is set before the trace begins.
TEST_F(WindowDetectionTest, FieldsChangeWhereTheirStepEnds)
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

TEST_F(WindowDetectionTest, CloseWithoutARunClosesAtOnce)
{
    dlg.show();
    dlg.close();
    EXPECT_TRUE(WaitForRun(dlg));
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
