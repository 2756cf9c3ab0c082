// SPDX-License-Identifier: MIT
// The detection run: public address, gateway, local address, advice.

#include "detect/VelmoraEngine.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"

#include <QString>

namespace {

// Whole texts, letter case ignored, read as code page 950.
bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return platform::FromCp950(a).compare(platform::FromCp950(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

void CVelmoraEngine::RunDetection()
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
    // The same advice where the window's buttons are velmora-cli's commands.
    static const std::string kCliAdvice[] = {
        kAdvice[0],
        platform::Cp950("完成 IP 對應或調整網路設定之後，您可以執行 velmora-cli test 通訊埠 進行測試。"),
        kAdvice[2],
        kAdvice[3],
        kAdvice[4],
        platform::Cp950("您也可以先執行 velmora-cli local-test 通訊埠 進行本機測試，確認網路服務之正確性。"),
    };
    static const std::string kNotFound = "0.0.0.0";

    AddTimedLine(LogKind::Step, kStart, kLogNavy);
    AddSeparatorLine();

    AddTimedLine(LogKind::Step, kPublicStep, kLogOrangeRed);
    if (!GetPublicAddress(m_strPublicIP))
        m_strPublicIP.clear();
    if (m_strPublicIP.empty()) {
        m_strPublicIP = kNotFound;
        AddTimedLine(LogKind::Error, kNoPublic, kLogMaroon);
    }
    StateChanged(Change::Addresses);
    AddSeparatorLine();
    if (platform::CancelRequested())
        return;

    AddTimedLine(LogKind::Step, kGatewayStep, kLogPurple);
    m_strGatewayIP = TraceGateway();
    if (m_strGatewayIP.empty()) {
        m_strGatewayIP = kNotFound;
        AddTimedLine(LogKind::Error, kNoGateway, kLogMaroon);
    }
    StateChanged(Change::Addresses);
    AddSeparatorLine();
    if (platform::CancelRequested())
        return;

    AddTimedLine(LogKind::Step, kLocalStep, kLogDarkGreen);
    if (!GetLocalAddress(m_strLocalIP))
        m_strLocalIP.clear();
    if (m_strLocalIP.empty()) {
        m_strLocalIP = kNotFound;
        AddTimedLine(LogKind::Error, kNoLocal, kLogMaroon);
    }
    StateChanged(Change::Addresses);
    if (platform::CancelRequested())
        return;

    if (!SameTextIgnoringCase(m_strPublicIP, m_strLocalIP)) {
        AddSeparatorLine();
        for (const std::string& line : EngineFace() == Face::Cli ? kCliAdvice : kAdvice)
            AddTealLine(LogKind::Advice, "%s", line.c_str());
    }
    AddSeparatorLine();
}
