// SPDX-License-Identifier: MIT
#include "log/Advice.h"

#include "log/LogWriter.h"
#include "platform/Codepage.h"

void WriteAdvice(CLogWriter& log, const CAdvice& advice, const CAdviceWording& wording)
{
    // No default case: a value outside the three listed writes nothing.
    switch (advice.what) {
    case Advice::MapThenTest: {
        // The face's command names are spliced into the UTF-8 lines first, then each whole line is
        // converted to the log's code page.
        const std::string lines[] = {
            "您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。",
            "完成 IP 對應或調整網路設定之後，您可以" + wording.mappingTest + "進行測試。",
            "您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。",
            "通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。",
            "若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。",
            "您也可以先執行" + wording.localTest + "，確認網路服務之正確性。",
        };
        for (const std::string& line : lines)
            log.AddTealLine(LogKind::Advice, "%s", platform::Cp950(line.c_str()).c_str());
        return;
    }
    case Advice::NatLoopback: {
        // Static, built once, as it depends on no wording.
        static const std::string kLine = platform::Cp950(
            "若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。");
        log.AddTealLine(LogKind::Advice, "%s", kLine.c_str());
        return;
    }
    case Advice::RemovePermanentForward: {
        // The spliced and converted text becomes a format string, so the %d in removeForward
        // receives advice.port.
        const std::string format = platform::Cp950(("這項轉送是永久的，不會自動到期；請以" + wording.removeForward + "移除").c_str());
        log.AddTimedLine(LogKind::Warning, platform::Format(format.c_str(), advice.port), kLogRed);
        return;
    }
    }
}
