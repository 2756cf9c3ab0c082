// SPDX-License-Identifier: MIT
#include "cli/CliRunner.h"

#include "detect/PublicAddress.h"
#include "engine/EngineEvents.h"
#include "engine/VelmoraEngine.h"
#include "platform/Codepage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The engine's events in a terminal: lines and advice are printed as they come;
// the findings are read from the engine once a command has ended. The settings
// answer the permanent-lease question (--permanent), so it is never asked.
class CCliEvents final : public IEngineEvents {
public:
    // Holds the printer by reference: in Run the printer is declared before this object in the
    // same block, so the printer is destroyed after it and the reference stays valid for its whole
    // life.
    explicit CCliEvents(CLogPrinter& printer) : m_printer(printer) {}
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
    {
        // Each line goes straight to the printer, so the log appears while the command is still
        // running rather than after it.
        m_printer.AddLogLine(text, color, kind);
    }
    void AddAdvice(const CAdvice& advice) override { m_printer.AddAdvice(advice); }
    // Ignored because Run and RunCommand read the findings from the engine once each step returns.
    void FindingsChanged(const CEngineFindings&) override {}
    bool AskPermanentLease(std::uint16_t) override { return false; }

private:
    CLogPrinter& m_printer;
};

}  // namespace

// The streams are borrowed, not closed here. The style decides whether Run appends the JSON
// summary line after the log.
CCliRunner::CCliRunner(std::FILE* out, std::FILE* err, CLogPrinter::Style style)
    : m_out(out), m_err(err), m_style(style)
{
}

int CCliRunner::Run(const CCliOptions& options)
{
    // Resetting makes each Run start clean: without it a second call could keep an earlier
    // outsideRan or verdict. The default status is kExitFailed, so a path that sets no verdict
    // exits with 1.
    m_summary = Summary{};
    m_summary.command = std::string(CCliOptions::Name(options.command));
    m_summary.port = options.port;

    {
        // The block ends the printer, events and engine before the summary object is written
        // below, so in JSON style the summary is the last line on m_out.
        CLogPrinter printer(m_out, m_style);
        // Output that cannot be written ends the run at once: a reader that went
        // away (velmora-cli detect | head -1) wants no more, and a full disk
        // would lose the lines that give the verdict its reasons.
        printer.SetWriteFailureHandler([this](int error) {
            Note("無法寫出輸出：" + std::string(std::strerror(error)));
            // std::_Exit runs no destructors and flushes no stdio buffers; the flush inside Note
            // is what gets the message out before the process ends.
            std::_Exit(CCliOptions::kExitFailed);
        });
        // Declared after the printer and before the engine, so destruction runs engine, events,
        // printer, and no one is left holding a dangling reference.
        CCliEvents events(printer);
        CVelmoraEngine engine(events);
        // Starts from the engine's defaults; RunCommand overrides only what the options set.
        CEngineSettings settings;
        if (options.banner)
            engine.WriteBanner();

        RunCommand(options, engine, settings);

        // The addresses are copied because the engine and its findings are destroyed when this
        // block ends.
        const CEngineFindings& found = engine.Findings();
        m_summary.localIP = found.m_strLocalIP;
        m_summary.publicIP = found.m_strPublicIP;
        m_summary.gatewayIP = found.m_strGatewayIP;
    }

    if (m_style == CLogPrinter::Style::Json) {
        const std::string json = SummaryJson(m_summary);
        // A short write counts as failure even if fflush succeeds, and fflush runs either way so
        // that buffered bytes are tried too.
        const bool written = std::fwrite(json.data(), 1, json.size(), m_out) == json.size();
        if (std::fflush(m_out) != 0 || !written) {
            // fwrite or fflush may fail without setting errno; EIO then stands in, so the message
            // never reads as success.
            Note("無法寫出輸出：" + std::string(std::strerror(errno != 0 ? errno : EIO)));
            // Stored as well as returned, so LastSummary reports the failed write even if the
            // command itself succeeded.
            return m_summary.status = CCliOptions::kExitFailed;
        }
    }
    return m_summary.status;
}

void CCliRunner::RunCommand(const CCliOptions& options, CVelmoraEngine& engine, CEngineSettings& settings)
{
    using Command = CCliOptions::Command;
    // Sets verdict and status together: verdict(false, "found", "no-public-address") leaves
    // verdict "no-public-address" and status 1.
    auto verdict = [this](bool ok, const char* good, const char* bad) {
        m_summary.verdict = ok ? good : bad;
        m_summary.status = ok ? CCliOptions::kExitSuccess : CCliOptions::kExitFailed;
    };
    auto failed = [&verdict](const char* why) { verdict(false, "", why); };
    // A reference, so every read after an engine call sees the findings that call left.
    const CEngineFindings& found = engine.Findings();

    // Detect and Help keep the settings' default port; Parse has already checked the range for the
    // others.
    if (CCliOptions::TakesPort(options.command))
        settings.m_nPort = options.port;
    if (!options.service.empty())
        settings.m_strCheckServiceURL = options.service;
    // Always written: TCP unless --udp, which Parse accepts only with check.
    settings.m_eCheckProtocol = options.udp ? CheckProtocol::Udp : CheckProtocol::Tcp;

    switch (options.command) {
    case Command::Detect:
        engine.Detect(settings);
        // IsPublicAddressText is the test here, so an address that was found but fails it still
        // exits with 1.
        verdict(IsPublicAddressText(found.m_strPublicIP), "found", "no-public-address");
        return;
    case Command::Test:
        engine.Detect(settings);
        // Connecting to the "0.0.0.0" of a failed lookup would reach this very
        // computer on Linux and pass for a working forward.
        if (!IsPublicAddressText(found.m_strPublicIP)) {
            failed("no-public-address");
            Note("無法取得連外 IP 位址，因此未進行內外 IP 對應測試");
            return;
        }
        RunConnectionTest(engine, settings, &CVelmoraEngine::MappingTest);
        return;
    case Command::LocalTest:
        engine.Detect(settings);
        if (!HasAddress(found.m_strLocalIP)) {
            failed("no-local-address");
            Note("無法取得本機 IP 位址，因此未進行本機測試");
            return;
        }
        RunConnectionTest(engine, settings, &CVelmoraEngine::LocalTest);
        return;
    // The router forwards to the local address, which the detection finds.
    case Command::Open: {
        engine.Detect(settings);
        // Must be set before OpenRouterPort, which reads it; the question the router might raise
        // is answered from here.
        settings.m_ePermanentLeases = options.permanent ? PermanentLeases::Allow : PermanentLeases::Refuse;
        engine.OpenRouterPort(settings);
        using Outcome = RouterPortOutcome;
        // An outcome not listed leaves the summary's defaults: an empty verdict and status 1.
        switch (found.m_eRouterPortOutcome) {
        case Outcome::Opened:
            verdict(true, "opened", "");
            break;
        // The port asked for is not forwarded, so a script must not go on as if it were.
        case Outcome::OpenedOtherPort:
            failed("opened-other-port");
            break;
        case Outcome::AlreadyForwarded:
            failed("already-forwarded");
            break;
        case Outcome::PermanentDeclined:
            failed("needs-permanent");
            Note("路由器只接受永久的轉送；若要開啟永久的轉送，請加上 --permanent 選項");
            break;
        case Outcome::Failed:
            failed("failed");
            break;
        }
        return;
    }
    case Command::Check:
        // Checked after the option was applied, so empty means neither --service nor the settings'
        // default named a service. This exits with status 2 before any detection is done.
        if (settings.m_strCheckServiceURL.empty()) {
            m_summary.verdict = "no-service";
            m_summary.status = CCliOptions::kExitUsage;
            Note("未指定檢測服務：請以 --service=網址 指定");
            return;
        }
        engine.Detect(settings);
        if (!IsPublicAddressText(found.m_strPublicIP)) {
            failed("no-public-address");
            Note("無法取得連外 IP 位址，因此未進行外部檢測");
            return;
        }
        engine.CheckFromOutside(settings);
        // Marks the result for the "outside" object in the JSON summary.
        m_summary.outsideRan = true;
        m_summary.outside = found.m_outsideCheck;
        JudgeOutsideCheck(found.m_outsideCheck);
        return;
    case Command::Close:
        engine.Detect(settings);
        engine.CloseRouterPort(settings);
        // Only the engine's flag decides; no outcome enum is consulted for close.
        verdict(found.m_bRouterPortOk, "closed", "failed");
        return;
    case Command::Help:
    // Run is not meant for these; reaching here leaves status 1 and an empty verdict.
    case Command::Version:
        return;
    }
}

void CCliRunner::RunConnectionTest(CVelmoraEngine& engine, const CEngineSettings& settings,
                                   bool (CVelmoraEngine::*test)(const CEngineSettings&))
{
    (engine.*test)(settings);
    const CEngineFindings& found = engine.Findings();
    // Checked before the connection outcome, which means nothing when no listener ran.
    if (found.m_listener.state == TimeServerState::Failed) {
        // Nothing of ours listened, so the test says nothing about the router.
        m_summary.verdict = "listener-failed";
        m_summary.status = CCliOptions::kExitFailed;
        if (found.m_listener.error == EACCES)
            Note(platform::Format("無法開啟通訊埠 %d：1024 以下的通訊埠需要系統管理員權限，因此未進行連線測試",
                                  settings.m_nPort));
        else
            Note(platform::Format("無法開啟通訊埠 %d 的Server通訊端 (錯誤 %d)，因此未進行連線測試", settings.m_nPort,
                                  found.m_listener.error));
        return;
    }
    // The connection outcome is the starting verdict; only Reachable counts as success.
    bool ok = found.m_connection.outcome == ConnectionOutcome::Reachable;
    // With a check service, the verdict comes from outside wherever it gave one.
    const COutsideCheckResult& outside = found.m_outsideCheck;
    // Proven sets ok, OtherService or NotReachable clears it, and NoVerdict or ReachableUnproven
    // keep the connection outcome. Example: Reachable plus NotReachable gives "unreachable" and
    // status 1.
    if (outside.verdict != OutsideVerdict::NotRun) {
        m_summary.outsideRan = true;
        m_summary.outside = outside;
        // An echo service's unproven "reachable" leaves the test's own outcome standing.
        if (outside.verdict != OutsideVerdict::NoVerdict && outside.verdict != OutsideVerdict::ReachableUnproven)
            ok = outside.verdict == OutsideVerdict::Proven;
    }
    m_summary.verdict = ok ? "reachable" : "unreachable";
    m_summary.status = ok ? CCliOptions::kExitSuccess : CCliOptions::kExitFailed;
}

// Stricter than the test path: only Proven exits 0, so "reachable-unproven" exits 1 here.
void CCliRunner::JudgeOutsideCheck(const COutsideCheckResult& result)
{
    m_summary.verdict = std::string(VerdictName(result.verdict));
    m_summary.status = result.verdict == OutsideVerdict::Proven ? CCliOptions::kExitSuccess : CCliOptions::kExitFailed;
}

// These names form the JSON vocabulary, so changing one changes what scripts see. The final return
// covers a value outside the listed enumerators.
std::string_view CCliRunner::VerdictName(OutsideVerdict verdict)
{
    switch (verdict) {
    case OutsideVerdict::NotRun: return "not-run";
    case OutsideVerdict::Proven: return "proven";
    case OutsideVerdict::OtherService: return "other-service";
    case OutsideVerdict::NotReachable: return "not-reachable";
    case OutsideVerdict::NoVerdict: return "no-verdict";
    case OutsideVerdict::ReachableUnproven: return "reachable-unproven";
    }
    return "not-run";
}

// None maps to "", which the text lambda in SummaryJson turns into JSON null.
std::string_view CCliRunner::ReasonName(OutsideReason reason)
{
    switch (reason) {
    case OutsideReason::None: return "";
    case OutsideReason::Answered: return "answered";
    case OutsideReason::OtherService: return "other-service";
    case OutsideReason::ConnectedSilent: return "connected-silent";
    case OutsideReason::Refused: return "refused";
    case OutsideReason::TimedOut: return "timed-out";
    case OutsideReason::Unreachable: return "unreachable";
    case OutsideReason::Error: return "error";
    case OutsideReason::Sent: return "sent";
    case OutsideReason::NoDatagram: return "no-datagram";
    case OutsideReason::Unproven: return "unproven";
    }
    return "";
}

// The same "" for None becomes null in the "no_verdict" field.
std::string_view CCliRunner::NoVerdictName(NoVerdictWhy why)
{
    switch (why) {
    case NoVerdictWhy::None: return "";
    case NoVerdictWhy::NoPublicAddress: return "no-public-address";
    case NoVerdictWhy::BadServiceURL: return "bad-service-url";
    case NoVerdictWhy::ServiceDown: return "service-down";
    case NoVerdictWhy::ServiceSlow: return "service-slow";
    case NoVerdictWhy::BadAnswer: return "bad-answer";
    case NoVerdictWhy::AddressMismatch: return "address-mismatch";
    case NoVerdictWhy::RefusedTarget: return "refused-target";
    case NoVerdictWhy::RateLimited: return "rate-limited";
    case NoVerdictWhy::Busy: return "busy";
    case NoVerdictWhy::ServiceError: return "service-error";
    case NoVerdictWhy::ListenerFailed: return "listener-failed";
    case NoVerdictWhy::PortHeld: return "port-held";
    case NoVerdictWhy::Inconsistent: return "inconsistent";
    case NoVerdictWhy::Cancelled: return "cancelled";
    case NoVerdictWhy::EchoTcpOnly: return "echo-tcp-only";
    }
    return "";
}

// Each message is prefixed with the program name and flushed at once, so it shows up even when
// std::_Exit follows.
void CCliRunner::Note(const std::string& text)
{
    std::fprintf(m_err, "velmora-cli: %s\n", text.c_str());
    std::fflush(m_err);
}

bool CCliRunner::HasAddress(const std::string& address)
{
    return !address.empty() && address != "0.0.0.0";
}

std::string CCliRunner::SummaryJson(const Summary& summary)
{
    // An empty field becomes null instead of ""; the text is passed through platform::FromCp950
    // before it goes into JSON.
    auto address = [](const std::string& cp950) {
        return cp950.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(platform::FromCp950(cp950));
    };
    QJsonObject fields{
        {QStringLiteral("command"), QString::fromStdString(summary.command)},
        {QStringLiteral("port"), summary.port > 0 ? QJsonValue(summary.port) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("local_ip"), address(summary.localIP)},
        {QStringLiteral("public_ip"), address(summary.publicIP)},
        {QStringLiteral("gateway_ip"), address(summary.gatewayIP)},
        {QStringLiteral("verdict"), QString::fromStdString(summary.verdict)},
        {QStringLiteral("exit_status"), summary.status},
    };
    // The "outside" object is present only after a check ran (check, or test with a service);
    // otherwise the key is absent, not null.
    if (summary.outsideRan) {
        // Every text of the service in it is escaped to printable ASCII already.
        const COutsideCheckResult& outside = summary.outside;
        // Latin-1 maps each byte to one character, so the text reaches JSON byte for byte; an
        // empty value becomes null.
        auto text = [](std::string_view value) {
            return value.empty() ? QJsonValue(QJsonValue::Null)
                                 : QJsonValue(QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size())));
        };
        // A negative value marks "not given": retryAfterSeconds of -1 is written as null.
        auto number = [](long long value) { return value < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(value); };
        fields.insert(QStringLiteral("outside"), QJsonObject{
            {QStringLiteral("service"), text(outside.service)},
            {QStringLiteral("protocol"), QString::fromLatin1(CheckProtocolName(outside.protocol).data())},
            {QStringLiteral("verdict"), text(VerdictName(outside.verdict))},
            {QStringLiteral("reason"), text(ReasonName(outside.reason))},
            {QStringLiteral("no_verdict"), text(NoVerdictName(outside.why))},
            {QStringLiteral("own_listener"), outside.ownListener},
            {QStringLiteral("address"), text(outside.address)},
            {QStringLiteral("greeting"), text(outside.excerpt)},
            {QStringLiteral("http_status"), outside.httpStatus > 0 ? QJsonValue(outside.httpStatus)
                                                                   : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("error"), text(outside.errorCode)},
            {QStringLiteral("retry_after"), number(outside.retryAfterSeconds)},
            {QStringLiteral("elapsed_ms"), number(outside.serviceElapsedMs)},
            {QStringLiteral("took_ms"), outside.tookMs},
        });
    }
    const QJsonObject object{{QStringLiteral("summary"), fields}};
    // Compact output plus "\n" keeps the summary to one line: {"summary":{...}}.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}
