// The detect button: public address, gateway, local address, advice.

#include "app/MainDlg.h"
#include "controls/IconButton.h"
#include "detect/RouterQuery.h"
#include "platform/Codepage.h"

#include <QApplication>
#include <QPointer>
#include <QScopedValueRollback>
#include <array>

namespace {

// The three buttons are disabled while a run is under way, so that no command
// that the route trace's event processing dispatches runs inside the run.
class CButtonsDisabled {
public:
    explicit CButtonsDisabled(std::array<QWidget*, 3> buttons) : m_buttons(buttons)
    {
        QWidget* focus = QApplication::focusWidget();
        for (QWidget* button : m_buttons) {
            if (button == focus)
                m_focus = button;
            button->setEnabled(false);
        }
    }
    ~CButtonsDisabled()
    {
        for (QWidget* button : m_buttons)
            button->setEnabled(true);
        if (m_focus)
            m_focus->setFocus(Qt::OtherFocusReason);
    }
    CButtonsDisabled(const CButtonsDisabled&) = delete;
    CButtonsDisabled& operator=(const CButtonsDisabled&) = delete;

private:
    std::array<QWidget*, 3> m_buttons;
    QPointer<QWidget> m_focus;
};

// Whole texts, letter case ignored, read as code page 950.
bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return platform::FromCp950(a).compare(platform::FromCp950(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

void CMainDlg::OnDetect()
{
    if (m_bDetectRunning)
        return;
    {
        QScopedValueRollback<bool> running(m_bDetectRunning, true);
        CButtonsDisabled disabled({m_btnDetect, m_btnMappingTest, m_btnLocalTest});
        // The router is asked while the run goes on.
        CRouterQuery routerQuery;
        RunDetection();
        WriteNatDiagnosis(routerQuery.Answer());
    }
    m_bDetectDone = true;
    if (m_bCloseRequested) {
        m_bCloseRequested = false;
        OnClose();
    }
}

void CMainDlg::RunDetection()
{
    static const std::string kStart = platform::Cp950("開始偵測 IP 位址...");
    static const std::string kPublicStep = platform::Cp950("由遠端伺服器取得對外真實 IP 位址...");
    static const std::string kNoPublic = platform::Cp950("無法取得真實 IP 位址，請確定您可以連上網際網路！");
    static const std::string kGatewayStep = platform::Cp950("使用路由追蹤方式取得閘道 IP 位址...");
    static const std::string kNoGateway = platform::Cp950("無法透過路由追蹤取得 IP 位址！");
    static const std::string kLocalStep = platform::Cp950("取得本機 IP 位址...");
    static const std::string kNoLocal = platform::Cp950("無法取得本機 IP 位址！");
    static const std::string kAdvice[] = {
        platform::Cp950("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"),
        platform::Cp950("完成 IP 對應或調整網路設定之後，您可以按下【測試內外IP對應】按鈕進行測試。"),
        platform::Cp950("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"),
        platform::Cp950("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"),
        platform::Cp950("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"),
        platform::Cp950("您也可以先執行本機測試，確認網路服務之正確性。"),
    };
    static const std::string kNotFound = "0.0.0.0";

    AddTimedLine(kStart, 0, 0, 128);
    AddSeparatorLine();

    AddTimedLine(kPublicStep, 255, 64, 0);
    if (!GetPublicAddress(m_strPublicIP))
        m_strPublicIP.clear();
    if (m_strPublicIP.empty()) {
        m_strPublicIP = kNotFound;
        AddTimedLine(kNoPublic, 128, 0, 0);
    }
    UpdateData(false);
    AddSeparatorLine();

    AddTimedLine(kGatewayStep, 128, 0, 128);
    m_strGatewayIP = TraceGateway();
    if (m_strGatewayIP.empty()) {
        m_strGatewayIP = kNotFound;
        AddTimedLine(kNoGateway, 128, 0, 0);
    }
    UpdateData(false);
    AddSeparatorLine();

    AddTimedLine(kLocalStep, 0, 64, 0);
    if (!GetLocalAddress(m_strLocalIP))
        m_strLocalIP.clear();
    if (m_strLocalIP.empty()) {
        m_strLocalIP = kNotFound;
        AddTimedLine(kNoLocal, 128, 0, 0);
    }
    UpdateData(false);

    if (!SameTextIgnoringCase(m_strPublicIP, m_strLocalIP)) {
        AddSeparatorLine();
        for (const std::string& line : kAdvice)
            AddTealLine("%s", line.c_str());
    }
    AddSeparatorLine();
}
