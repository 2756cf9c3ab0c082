#include "app/DialogBuilder.h"
#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "controls/IconButton.h"
#include "platform/HttpClient.h"
#include "res/Resource.h"
#include "support/Fakes.h"
#include "support/IcmpFakes.h"
#include "support/LogView.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {


const QString kSeparator = QString(89, QLatin1Char('_')) + QLatin1Char('\n');

// The echo page: a fixed body, or a failure of the HTTP client.
class FakeHttpClient final : public platform::IHttpClient {
public:
    std::unique_ptr<platform::IHttpConnection> Connect(const std::string&) override
    {
        if (!page)
            throw platform::CHttpError(7, "Couldn't connect to server");
        return std::make_unique<Connection>(*page);
    }
    std::optional<std::string> page;

private:
    struct Connection final : platform::IHttpConnection {
        explicit Connection(std::string body) : body(std::move(body)) {}
        std::string GetFirstBlock(const std::string&) override { return body; }
        std::string body;
    };
};

class FakeHostAddresses final : public platform::IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        name = "pc";
        return true;
    }
    bool Addresses(const std::string&, std::vector<platform::Ipv4>& out) override
    {
        out = addresses;
        return !addresses.empty();
    }
    std::vector<platform::Ipv4> addresses;
};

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

class DetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http.page = "203.0.113.5\n";
        resolver.hosts["dns.google"] = {Ip("198.51.100.80")};
        icmp.answers = {FakeIcmpLibrary::Router("192.168.1.1"), FakeIcmpLibrary::Router("203.0.113.1")};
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

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    FakeClock clock;
    platform::ScopedFake<platform::IClock> useClock{clock};
    FakeHttpClient http;
    platform::ScopedFake<platform::IHttpClient> useHttp{http};
    FakeHostAddresses host;
    platform::ScopedFake<platform::IHostAddresses> useHost{host};
    FakeIcmpLibrary icmp;
    platform::ScopedFake<platform::IIcmpLibrary> useIcmp{icmp};
    FakeHostResolver resolver;
    platform::ScopedFake<platform::IHostResolver> useResolver{resolver};
    FakeSleeper sleeper;
    platform::ScopedFake<platform::ISleeper> useSleeper{sleeper};
    CMainDlg dlg;

private:
    size_t m_before = 0;
};

TEST_F(DetectionTest, TypicalRouterSetupWritesTheWholeRunAndTheAdvice)
{
    dlg.OnDetect();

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
    ASSERT_EQ(dlg.m_strPublicIP, "203.0.113.5");

    http.page.reset();
    resolver.hosts.clear();  // the trace host no longer resolves
    icmp.answers.clear();
    icmp.requests.clear();
    host.addresses = {Ip("10.1.2.3")};
    MarkLog();
    dlg.OnDetect();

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

// The route trace processes events while it runs. The buttons are disabled
// meanwhile, so nothing that arrives then runs inside the run.
TEST_F(DetectionTest, ButtonsAreDisabledDuringTheRunAndNoCommandNestsInIt)
{
    dlg.show();
    std::vector<bool> enabledDuring;
    std::vector<bool> doneDuring;
    icmp.onSend = [&](const FakeIcmpLibrary::Request&) {
        for (QWidget* button : {static_cast<QWidget*>(dlg.m_btnDetect), static_cast<QWidget*>(dlg.m_btnMappingTest),
                                static_cast<QWidget*>(dlg.m_btnLocalTest)})
            enabledDuring.push_back(button->isEnabled());
        doneDuring.push_back(dlg.m_bDetectDone);
        // A second press of the detect button, dispatched by the trace's event processing.
        QMetaObject::invokeMethod(dlg.m_btnDetect, &QAbstractButton::click, Qt::QueuedConnection);
    };

    dlg.m_btnDetect->click();

    ASSERT_FALSE(enabledDuring.empty());
    EXPECT_EQ(std::count(enabledDuring.begin(), enabledDuring.end(), true), 0);
    EXPECT_EQ(std::count(doneDuring.begin(), doneDuring.end(), true), 0);
    EXPECT_EQ(Count(Written(), {QStringLiteral("開始偵測 IP 位址..."), kLogNavy}), 1);
    EXPECT_EQ(icmp.requests.size(), 2u);
    EXPECT_TRUE(dlg.m_btnDetect->isEnabled());
    EXPECT_TRUE(dlg.m_btnMappingTest->isEnabled());
    EXPECT_TRUE(dlg.m_btnLocalTest->isEnabled());
    EXPECT_TRUE(dlg.m_bDetectDone);

    // Pending presses that were refused are not replayed afterwards.
    QCoreApplication::processEvents();
    EXPECT_EQ(Count(Written(), {QStringLiteral("開始偵測 IP 位址..."), kLogNavy}), 1);
}

TEST_F(DetectionTest, ClosingDuringTheRunClosesOnceTheRunHasReturned)
{
    dlg.show();
    std::vector<bool> visibleDuring;
    icmp.answers = {FakeIcmpLibrary::Router("192.168.1.1"), FakeIcmpLibrary::TimeOut,
                    FakeIcmpLibrary::Router("203.0.113.1")};
    icmp.onSend = [&](const FakeIcmpLibrary::Request& request) {
        visibleDuring.push_back(dlg.isVisible());
        if (request.ttl == 1)
            QMetaObject::invokeMethod(&dlg, &QWidget::close, Qt::QueuedConnection);
    };

    dlg.m_btnDetect->click();

    // The close arrived during hop 1's event processing; hops 2 and 3 still ran
    // with the window open, and the run wrote its whole log.
    EXPECT_EQ(visibleDuring, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(dlg.m_strGatewayIP, "203.0.113.1");
    EXPECT_EQ(Written().back(), (Line{kSeparator, kLogMaroon}));
    EXPECT_TRUE(dlg.m_bDetectDone);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(DetectionTest, CloseWithoutARunClosesAtOnce)
{
    dlg.show();
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
