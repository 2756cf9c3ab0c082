// SPDX-License-Identifier: MIT
#include "check/OutsideCheck.h"

#include "log/LogWriter.h"
#include "net/CheckListener.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"
#include "platform/HttpPost.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUrl>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

namespace {

// The listener's greeting to the service must be exactly this prefix, the token and CRLF, which
// ParseTokenAnswer demands; the echo run has no token and greets with this prefix, a "-" and CRLF.
constexpr std::string_view kGreetingPrefix = "VELMORA-CHECK/1 ";
// The service's answers are a few hundred bytes; the excerpt of another
// service's greeting at most 64 bytes, escaped at most four times as long.
constexpr std::size_t kMaxAnswerBytes = 4096;
// Upper bound on a token, used both when reading the field and in IsTokenText; the greeting field
// may be 32 bytes longer so that the 16-byte prefix and the CRLF fit around a token of full
// length.
constexpr std::size_t kMaxTokenBytes = 512;
// Bound on another service's greeting as the check answer carries it, and on the escaped excerpt
// made from it.
constexpr std::size_t kMaxExcerptChars = 256;
// Bound on the escaped text that goes into log lines: the service URL, the public address,
// transport errors and the service's error message.
constexpr std::size_t kMaxShownBytes = 160;
// The service bounds a check to a few seconds; a longer figure is no answer of it.
constexpr double kMaxElapsedMs = 600000;

// TCP reason strings and their values; UDP answers are mapped separately in ParseCheckAnswer. A
// string not in the table leaves the reason at None, which the caller rejects.
constexpr std::array<std::pair<std::string_view, OutsideReason>, 7> kReasons{{
    {"answered", OutsideReason::Answered},
    {"other-service", OutsideReason::OtherService},
    {"connected-silent", OutsideReason::ConnectedSilent},
    {"refused", OutsideReason::Refused},
    {"timed-out", OutsideReason::TimedOut},
    {"unreachable", OutsideReason::Unreachable},
    {"error", OutsideReason::Error},
}};

// Reads a body that must be a JSON object; on failure `why` gets a short line for the log and
// nothing is returned. An empty body fails to parse and is reported as not a JSON object.
std::optional<QJsonObject> ParseObject(std::string_view body, std::string& why)
{
    // The size is checked before parsing, so an oversized body is never handed to the JSON parser.
    if (body.size() > kMaxAnswerBytes) {
        why = "回覆過大";
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    // A well-formed array or scalar is rejected as well: every caller reads named fields.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        why = "不是 JSON 物件";
        return std::nullopt;
    }
    return document.object();
}

// Copies a string field into `out`, counting its length in UTF-8 bytes after conversion. A missing
// field is not a string, so it fails with the same message as a field of another type. When the
// field is too long, `out` has already been overwritten by the time false is returned.
bool StringField(const QJsonObject& object, const char* name, std::size_t maxBytes, std::string& out,
                 std::string& why)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString()) {
        why = std::string("缺少「") + name + "」或不是字串";
        return false;
    }
    out = value.toString().toStdString();
    if (out.size() > maxBytes) {
        why = std::string("「") + name + "」過長";
        return false;
    }
    return true;
}

// JSON numbers are doubles, so the field must equal `expected` exactly: 80 and 80.0 match 80,
// while 80.5 or the string "80" do not.
bool SameIntegerField(const QJsonObject& object, const char* name, int expected, std::string& why)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isDouble() || value.toDouble() != static_cast<double>(expected)) {
        why = std::string("「") + name + "」與本次檢測不符";
        return false;
    }
    return true;
}

// An address field is capped at 64 bytes and must then pass the round-trip test of
// IsCanonicalAddress.
bool AddressField(const QJsonObject& object, std::string& address, std::string& why)
{
    if (!StringField(object, "address", 64, address, why))
        return false;
    if (!IsCanonicalAddress(address)) {
        why = "「address」不是單純的 IP 位址";
        return false;
    }
    return true;
}

// The answer must repeat the port and protocol that were asked about: a request for tcp 8080
// answered with "udp" or with port 8081 is refused.
bool PortAndProtocol(const QJsonObject& object, int port, CheckProtocol protocol, std::string& why)
{
    std::string name;
    if (!SameIntegerField(object, "port", port, why) || !StringField(object, "protocol", 8, name, why))
        return false;
    if (name != CheckProtocolName(protocol)) {
        why = "「protocol」與本次檢測不符";
        return false;
    }
    return true;
}

// Only printable ASCII without space is allowed (0x21 to 0x7E), so a token can sit on the greeting
// line with no CR, LF or blank. Bytes of 0x80 and above fail on the first test when char is signed
// and on the second when it is unsigned.
bool IsTokenText(std::string_view token)
{
    if (token.empty() || token.size() > kMaxTokenBytes)
        return false;
    for (char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

// Escapes text that this program itself shows, such as the URL, the address or an error, to the
// log's length bound.
std::string EscapeOwn(std::string_view text)
{
    return EscapeServiceText(text, kMaxShownBytes);
}


// The lines of the check, in code page 950.
struct Lines {
    // Each member is a format for platform::Format, converted to code page 950 once; the order of
    // %s and %d in each must match the arguments at its use site, for example service, protocol
    // and port here.
    std::string asking = platform::Cp950("向檢測服務 %s 要求從網際網路檢測 %s 通訊埠 %d");
    std::string listening = platform::Cp950("正在開啟檢測用的Server通訊端，通訊埠 %d (%s)");
    std::string portHeld = platform::Cp950(
        "通訊埠 %d 已被本機其他程式使用，本程式無法在此通訊埠回應檢測服務，檢測仍繼續進行");
    std::string cannotListen = platform::Cp950("無法開啟通訊埠 %d 的檢測用Server通訊端，通訊端發生錯誤:%d");
    // Takes two %lld: the run's own milliseconds and the service's rounded elapsed_ms.
    std::string answered = platform::Cp950("檢測服務 %s 已回覆，耗時 %lld 毫秒 (服務端 %lld 毫秒)");
    std::string proven = platform::Cp950(
        "外部檢測成功：檢測服務從網際網路連上 %s 通訊埠 %d，並收到本程式的回應，IP 對應正確");
    std::string provenUdp = platform::Cp950(
        "外部檢測成功：本程式收到檢測服務從網際網路送到 %s 通訊埠 %d 的 UDP 資料，IP 對應正確");
    std::string otherService = platform::Cp950(
        "檢測服務連上 %s 通訊埠 %d，但回應的不是本程式，而是：「%s」");
    std::string maybeOwnService = platform::Cp950(
        "通訊埠 %d 由本機其他程式使用，回應的可能是您自己的服務；若是如此，IP 對應是正確的");
    std::string connectedSilent = platform::Cp950(
        "檢測服務連上 %s 通訊埠 %d，但沒有收到任何回應，接受連線的不是本程式");
    std::string refused = platform::Cp950(
        "外部檢測失敗：檢測服務連線到 %s 通訊埠 %d 被拒絕，請檢查路由器的通訊埠轉送設定");
    std::string timedOut = platform::Cp950(
        "外部檢測失敗：檢測服務連線到 %s 通訊埠 %d 逾時，請檢查路由器的通訊埠轉送與防火牆設定");
    std::string unreachable = platform::Cp950("外部檢測失敗：檢測服務無法到達 %s");
    std::string connectError = platform::Cp950("外部檢測失敗：檢測服務連線到 %s 通訊埠 %d 時發生錯誤");
    std::string noDatagram = platform::Cp950(
        "外部檢測失敗：檢測服務已送出 UDP 資料到 %s 通訊埠 %d，本程式沒有收到，請檢查路由器的通訊埠轉送設定");
    std::string noPublicAddress = platform::Cp950("尚未取得連外 IP 位址，無法進行外部檢測");
    std::string badURL = platform::Cp950("檢測服務的網址「%s」不是 http 或 https 網址，無法進行外部檢測");
    std::string serviceDown = platform::Cp950("無法連上檢測服務 %s (%s)，無法判定外部檢測結果");
    std::string serviceSlow = platform::Cp950("檢測服務 %s 未在時限內回覆，無法判定外部檢測結果");
    std::string badAnswer = platform::Cp950("檢測服務 %s 的回覆格式不正確 (%s)，無法判定外部檢測結果");
    std::string addressMismatch = platform::Cp950(
        "檢測服務看到的位址 %s 與連外 IP 位址 %s 不同 (可能經過代理伺服器)，無法判定外部檢測結果");
    std::string refusedTarget = platform::Cp950("檢測服務不檢測此位址 (%s)，無法判定外部檢測結果");
    // Its %d is never below 1: a missing or unreadable Retry-After header is shown as one second.
    std::string rateLimited = platform::Cp950("檢測服務的檢測次數已達上限，請於 %d 秒後再試");
    std::string busy = platform::Cp950("檢測服務忙碌中，請於 %d 秒後再試");
    std::string busyNoTime = platform::Cp950("檢測服務忙碌中，請稍後再試");
    // Only ever formatted into badAnswer's parenthesis, for a status that is neither 200 nor an
    // error status.
    std::string status = platform::Cp950("HTTP 狀態 %d");
    std::string serviceError = platform::Cp950("檢測服務回覆錯誤 %d (%s)，無法判定外部檢測結果");
    std::string udpPortHeld = platform::Cp950(
        "通訊埠 %d 已被本機其他程式使用，本程式收不到檢測服務的 UDP 資料，無法判定外部檢測結果");
    std::string inconsistent = platform::Cp950(
        "檢測服務表示收到本程式的回應，但本程式未曾被連線，無法判定外部檢測結果");
    std::string echoAnswered = platform::Cp950("檢測服務 %s 已回覆，耗時 %lld 毫秒");
    std::string echoReachable = platform::Cp950(
        "檢測服務表示從網際網路可以連上 %s 通訊埠 %d；未經證明：此服務無法證明回應來自這部電腦");
    std::string echoNotReachable = platform::Cp950(
        "外部檢測失敗：檢測服務表示從網際網路無法連上 %s 通訊埠 %d，請檢查路由器的通訊埠轉送設定；"
        "未經證明：此服務無法證明回應來自這部電腦");
    // The same failures when a NAT stands in front of the router (a carrier's or
    // a second router's): the router's own forward cannot be what is missing.
    std::string refusedNatInFront = platform::Cp950(
        "外部檢測失敗：檢測服務連線到 %s 通訊埠 %d 被拒絕；路由器之前還有一層 NAT (見上方的診斷)，"
        "只設定本機路由器的通訊埠轉送無法從網際網路連入");
    // The NatInFront variants replace the plain refused, timed-out, no-datagram and echo-failure
    // lines whenever the request says another NAT sits before the router.
    std::string timedOutNatInFront = platform::Cp950(
        "外部檢測失敗：檢測服務連線到 %s 通訊埠 %d 逾時；路由器之前還有一層 NAT (見上方的診斷)，"
        "只設定本機路由器的通訊埠轉送無法從網際網路連入");
    std::string noDatagramNatInFront = platform::Cp950(
        "外部檢測失敗：檢測服務已送出 UDP 資料到 %s 通訊埠 %d，本程式沒有收到；路由器之前還有一層 NAT "
        "(見上方的診斷)，只設定本機路由器的通訊埠轉送無法從網際網路連入");
    std::string echoNotReachableNatInFront = platform::Cp950(
        "外部檢測失敗：檢測服務表示從網際網路無法連上 %s 通訊埠 %d；路由器之前還有一層 NAT (見上方的診斷)；"
        "未經證明：此服務無法證明回應來自這部電腦");
    std::string echoTcpOnly = platform::Cp950(
        "檢測服務 %s 只能檢測 TCP 通訊埠，無法判定 UDP 通訊埠 %d 的外部檢測結果");
};

// Builds the lines on first use and keeps them for the life of the process; C++ makes that first
// initialisation thread-safe.
const Lines& Text()
{
    static const Lines kLines;
    return kLines;
}

// One check from start to finish: Run fills m_result step by step and returns it. Every path that
// gives no verdict goes through NoVerdict, which also writes one red error line. Cancellation is
// the only failure that writes nothing.
class CCheckRun {
public:
    // The escaped service URL is kept in the result, and every line that names the service uses
    // that copy.
    CCheckRun(CLogWriter& log, const COutsideCheckRequest& request) : m_log(log), m_request(request)
    {
        m_result.protocol = request.protocol;
        m_result.port = request.port;
        m_result.service = EscapeOwn(request.serviceURL);
    }

    COutsideCheckResult Run();

private:
    void Red(LogKind kind, const std::string& text) { m_log.AddTimedLine(kind, text, kLogRed); }
    // Sets the verdict and its reason together and logs the line in red as an error.
    void NoVerdict(NoVerdictWhy why, const std::string& line)
    {
        m_result.verdict = OutsideVerdict::NoVerdict;
        m_result.why = why;
        Red(LogKind::Error, line);
    }
    // `why` is converted from UTF-8 to code page 950 so that it matches the format line it is put
    // into.
    void BadAnswer(const std::string& why)
    {
        NoVerdict(NoVerdictWhy::BadAnswer,
                  platform::Format(Text().badAnswer.c_str(), m_result.service.c_str(), platform::Cp950(why).c_str()));
    }
    // The echo service's way: one GET, its bare answer.
    COutsideCheckResult RunEcho();
    // One POST; nothing when it failed, which is then written down.
    std::optional<platform::HttpPostAnswer> Post(const std::string& path, const QJsonObject& body,
                                                 std::chrono::milliseconds wait);
    // The answer of a request, or nothing when it failed, which is then written down.
    std::optional<platform::HttpPostAnswer> Answered(const platform::HttpPostResult& result);
    // A non-200 status: the verdict-less outcome it means.
    void ServiceRefused(const platform::HttpPostAnswer& answer);
    // Turns a validated check answer and what the listener saw into a verdict; called only after
    // the listener has stopped.
    void Judge(const CCheckAnswer& answer, const CCheckListener& listener);

    CLogWriter& m_log;
    // Held by reference: the request must outlive the run. RunOutsideCheck keeps it alive for the
    // whole call.
    const COutsideCheckRequest& m_request;
    COutsideCheckResult m_result;
};

std::optional<platform::HttpPostAnswer> CCheckRun::Post(const std::string& path, const QJsonObject& body,
                                                        std::chrono::milliseconds wait)
{
    std::string url = m_request.serviceURL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    platform::HttpPostLimits limits;
    limits.total = wait;
    limits.connect = std::min(wait, limits.connect);
    return Answered(platform::HttpPost().PostJson(
        url + path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), limits));
}

// The transport error is escaped into the result's detail on every failure, cancellation included.
// Each failure kind is mapped to a no-verdict reason with its own line; a cancelled request logs
// nothing.
std::optional<platform::HttpPostAnswer> CCheckRun::Answered(const platform::HttpPostResult& posted)
{
    if (posted.ok)
        return posted.answer;
    const Lines& text = Text();
    const std::string service = m_result.service;
    m_result.detail = EscapeOwn(posted.error);
    switch (posted.failure) {
    case platform::HttpPostFailure::Cancelled:
        m_result.verdict = OutsideVerdict::NoVerdict;
        m_result.why = NoVerdictWhy::Cancelled;
        break;
    case platform::HttpPostFailure::Refused:
        NoVerdict(NoVerdictWhy::BadServiceURL, platform::Format(text.badURL.c_str(), service.c_str()));
        break;
    case platform::HttpPostFailure::TimedOut:
        NoVerdict(NoVerdictWhy::ServiceSlow, platform::Format(text.serviceSlow.c_str(), service.c_str()));
        break;
    case platform::HttpPostFailure::TooLarge:
        NoVerdict(NoVerdictWhy::BadAnswer,
                  platform::Format(text.badAnswer.c_str(), service.c_str(), platform::Cp950("回覆過大").c_str()));
        break;
    case platform::HttpPostFailure::Connection:
    case platform::HttpPostFailure::Other:
        NoVerdict(NoVerdictWhy::ServiceDown,
                  platform::Format(text.serviceDown.c_str(), service.c_str(), m_result.detail.c_str()));
        break;
    }
    return std::nullopt;
}

// Reads "error" and "message" from a JSON body when there is one. If the body is not JSON, the
// error code stays empty and is shown as "-". For example, 429 with no Retry-After stores -1 yet
// shows one second. A 503 names its wait only when it is positive. A 403 with "refused-target"
// shows the service's message, and any other 4xx or 5xx shows status and code. Anything else, such
// as 204, counts as a bad answer.
void CCheckRun::ServiceRefused(const platform::HttpPostAnswer& answer)
{
    const Lines& text = Text();
    m_result.httpStatus = static_cast<int>(answer.status);
    std::string why;
    if (const std::optional<QJsonObject> object = ParseObject(answer.body, why)) {
        m_result.errorCode = EscapeServiceText(object->value(QLatin1String("error")).toString().toStdString(), 64);
        m_result.detail =
            EscapeServiceText(object->value(QLatin1String("message")).toString().toStdString(), kMaxShownBytes);
    }
    const std::string code = m_result.errorCode.empty() ? std::string("-") : m_result.errorCode;
    if (answer.status == 429) {
        m_result.retryAfterSeconds = ParseRetryAfter(answer.retryAfter);
        const int seconds = std::max(m_result.retryAfterSeconds, 1);
        NoVerdict(NoVerdictWhy::RateLimited, platform::Format(text.rateLimited.c_str(), seconds));
    } else if (answer.status == 503) {
        m_result.retryAfterSeconds = ParseRetryAfter(answer.retryAfter);
        NoVerdict(NoVerdictWhy::Busy, m_result.retryAfterSeconds > 0
                                          ? platform::Format(text.busy.c_str(), m_result.retryAfterSeconds)
                                          : text.busyNoTime);
    } else if (answer.status == 403 && m_result.errorCode == "refused-target") {
        NoVerdict(NoVerdictWhy::RefusedTarget, platform::Format(text.refusedTarget.c_str(), m_result.detail.c_str()));
    } else if (answer.status >= 400 && answer.status <= 599) {
        NoVerdict(NoVerdictWhy::ServiceError,
                  platform::Format(text.serviceError.c_str(), m_result.httpStatus, code.c_str()));
    } else {
        NoVerdict(NoVerdictWhy::BadAnswer,
                  platform::Format(text.badAnswer.c_str(), m_result.service.c_str(),
                                   platform::Format(text.status.c_str(), m_result.httpStatus).c_str()));
    }
}

// Order: check the public address, hand echo URLs to RunEcho, get a token, check the address the
// service sees, start the listener, ask for the check, check the answer again, wait for UDP
// datagrams, stop the listener, judge. The listener must already be running when /v1/check is
// sent, because the service connects during that request.
COutsideCheckResult CCheckRun::Run()
{
    const Lines& text = Text();
    const auto started = std::chrono::steady_clock::now();
    const int port = m_request.port;
    const bool udp = m_request.protocol == CheckProtocol::Udp;
    const char* protocol = udp ? "UDP" : "TCP";
    const std::string publicIP = EscapeOwn(m_request.publicIP);

    // The raw address is tested; the escaped copy is only for display.
    if (!IsCanonicalAddress(m_request.publicIP)) {
        NoVerdict(NoVerdictWhy::NoPublicAddress, text.noPublicAddress);
        return m_result;
    }
    // Echo services are recognised by a URL whose path ends in "/port/"; they get a single GET and
    // no token.
    if (IsEchoServiceURL(m_request.serviceURL))
        return RunEcho();
    m_log.AddTimedLine(LogKind::Step,
                       platform::Format(text.asking.c_str(), m_result.service.c_str(), protocol, port), kLogNavy);

    const QString protocolName = QString::fromLatin1(CheckProtocolName(m_request.protocol));
    // The token request is {"port": N, "protocol": "tcp"|"udp"}, the same pair every answer must
    // repeat.
    const QJsonObject tokenRequest{{QStringLiteral("port"), port}, {QStringLiteral("protocol"), protocolName}};
    const std::optional<platform::HttpPostAnswer> tokenAnswer = Post("/v1/token", tokenRequest, m_request.tokenWait);
    // Answered has already set the result and written the line.
    if (!tokenAnswer)
        return m_result;
    if (tokenAnswer->status != 200) {
        ServiceRefused(*tokenAnswer);
        return m_result;
    }
    std::string why;
    const std::optional<CTokenAnswer> token = ParseTokenAnswer(tokenAnswer->body, port, m_request.protocol, why);
    if (!token) {
        BadAnswer(why);
        return m_result;
    }
    // The address the service sees must be the public address found earlier; otherwise, through a
    // proxy for example, the service would test some other address.
    if (token->address != m_request.publicIP) {
        m_result.address = token->address;
        NoVerdict(NoVerdictWhy::AddressMismatch,
                  platform::Format(text.addressMismatch.c_str(), token->address.c_str(), publicIP.c_str()));
        return m_result;
    }

    // Our listener holds the port for the check; a port that another program
    // holds is checked all the same, and what answers there is not ours.
    CCheckListener listener;
    m_log.AddTimedLine(LogKind::Step, platform::Format(text.listening.c_str(), port, protocol), kLogBlue);
    // The return is an errno value, 0 on success; the listener greets with the greeting the
    // service sent, which carries the token.
    const int listenError = listener.Start(port, udp, token->greeting);
    m_result.ownListener = listenError == 0;
    // A held UDP port sends the datagrams to the other program, so no verdict is possible. A held
    // TCP port is checked anyway, since the service can still say that someone else answered.
    if (listenError == EADDRINUSE) {
        if (udp) {
            NoVerdict(NoVerdictWhy::PortHeld, platform::Format(text.udpPortHeld.c_str(), port));
            return m_result;
        }
        Red(LogKind::Warning, platform::Format(text.portHeld.c_str(), port));
    } else if (listenError != 0) {
        NoVerdict(NoVerdictWhy::ListenerFailed, platform::Format(text.cannotListen.c_str(), port, listenError));
        return m_result;
    }

    const QJsonObject checkRequest{{QStringLiteral("token"), QString::fromStdString(token->token)}};
    const std::optional<platform::HttpPostAnswer> checkAnswer = Post("/v1/check", checkRequest, m_request.checkWait);
    // The time runs from the start of Run, so it covers the token request and the listener's start
    // as well as the check.
    m_result.tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!checkAnswer)
        return m_result;
    if (checkAnswer->status != 200) {
        ServiceRefused(*checkAnswer);
        return m_result;
    }
    const std::optional<CCheckAnswer> answer = ParseCheckAnswer(checkAnswer->body, port, m_request.protocol, why);
    if (!answer) {
        BadAnswer(why);
        return m_result;
    }
    // Compared with the token's address, which already equals the public address, so a change
    // between the two requests is caught.
    if (answer->address != token->address) {
        m_result.address = answer->address;
        NoVerdict(NoVerdictWhy::AddressMismatch,
                  platform::Format(text.addressMismatch.c_str(), answer->address.c_str(), publicIP.c_str()));
        return m_result;
    }
    m_result.address = answer->address;
    m_result.serviceElapsedMs = answer->elapsedMs;
    m_log.AddTimedLine(LogKind::Step,
                       platform::Format(text.answered.c_str(), m_result.service.c_str(), m_result.tookMs,
                                        answer->elapsedMs),
                       kLogBlue);
    // Datagrams may arrive after the service has answered, so the program waits up to datagramWait
    // for one; it does so only when its own listener holds the port.
    if (udp && m_result.ownListener)
        listener.WaitForGreeting(static_cast<unsigned int>(m_request.datagramWait.count()));
    // Stopped before judging: Judge reads the listener's counts once nothing more can arrive.
    listener.Stop();
    Judge(*answer, listener);
    return m_result;
}

// The echo service is asked with GET serviceURL plus the port, for example ".../port/" and 8080
// make ".../port/8080". Its answer says only reachable or not. Since nothing ties that to this
// program, every verdict carries the reason Unproven.
COutsideCheckResult CCheckRun::RunEcho()
{
    const Lines& text = Text();
    const auto started = std::chrono::steady_clock::now();
    const int port = m_request.port;
    // The echo service checks only TCP, so UDP ends here without a verdict.
    if (m_request.protocol == CheckProtocol::Udp) {
        NoVerdict(NoVerdictWhy::EchoTcpOnly,
                  platform::Format(text.echoTcpOnly.c_str(), m_result.service.c_str(), port));
        return m_result;
    }
    m_log.AddTimedLine(LogKind::Step, platform::Format(text.asking.c_str(), m_result.service.c_str(), "TCP", port),
                       kLogNavy);

    // Something must accept the service's connection for it to find the port
    // open: our listener, or the program that already holds the port.
    CCheckListener listener;
    m_log.AddTimedLine(LogKind::Step, platform::Format(text.listening.c_str(), port, "TCP"), kLogBlue);
    // The listener only has to accept the connection; with no token, "-" takes the token's place
    // in the greeting.
    const int listenError = listener.Start(port, false, std::string(kGreetingPrefix) + "-\r\n");
    m_result.ownListener = listenError == 0;
    if (listenError == EADDRINUSE) {
        Red(LogKind::Warning, platform::Format(text.portHeld.c_str(), port));
    } else if (listenError != 0) {
        NoVerdict(NoVerdictWhy::ListenerFailed, platform::Format(text.cannotListen.c_str(), port, listenError));
        return m_result;
    }

    platform::HttpPostLimits limits;
    limits.total = m_request.checkWait;
    limits.connect = std::min(m_request.checkWait, limits.connect);
    const std::optional<platform::HttpPostAnswer> got =
        Answered(platform::HttpPost().GetJson(m_request.serviceURL + std::to_string(port), limits));
    listener.Stop();
    m_result.tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!got)
        return m_result;
    if (got->status != 200) {
        ServiceRefused(*got);
        return m_result;
    }
    std::string why;
    const std::optional<CEchoAnswer> answer = ParseEchoAnswer(got->body, port, why);
    if (!answer) {
        BadAnswer(why);
        return m_result;
    }
    // Set before the comparison, so that a mismatch still records the address the service saw.
    m_result.address = answer->address;
    if (answer->address != m_request.publicIP) {
        NoVerdict(NoVerdictWhy::AddressMismatch, platform::Format(text.addressMismatch.c_str(), answer->address.c_str(),
                                                                  EscapeOwn(m_request.publicIP).c_str()));
        return m_result;
    }
    m_log.AddTimedLine(LogKind::Step,
                       platform::Format(text.echoAnswered.c_str(), m_result.service.c_str(), m_result.tookMs),
                       kLogBlue);
    m_result.reason = OutsideReason::Unproven;
    const char* address = answer->address.c_str();
    if (answer->reachable) {
        m_result.verdict = OutsideVerdict::ReachableUnproven;
        m_log.AddTimedLine(LogKind::Result, platform::Format(text.echoReachable.c_str(), address, port), kLogBlue);
    } else {
        m_result.verdict = OutsideVerdict::NotReachable;
        Red(LogKind::Error, platform::Format((m_request.natInFront ? text.echoNotReachableNatInFront : text.echoNotReachable).c_str(), address, port));
    }
    return m_result;
}

void CCheckRun::Judge(const CCheckAnswer& answer, const CCheckListener& listener)
{
    const Lines& text = Text();
    const char* address = answer.address.c_str();
    const int port = m_request.port;
    m_result.reason = answer.reason;

    // Over UDP a greeting that arrived proves the mapping whatever the service's reason. Without
    // one, "error" and "unreachable" keep their own lines, and a "sent" that never arrived becomes
    // NoDatagram.
    if (m_request.protocol == CheckProtocol::Udp) {
        // The service can only say what it sent; whether it arrived, our listener knows.
        if (listener.GreetingReceived()) {
            m_result.verdict = OutsideVerdict::Proven;
            m_result.reason = OutsideReason::Answered;
            m_log.AddTimedLine(LogKind::Result, platform::Format(text.provenUdp.c_str(), address, port), kLogGreen);
            return;
        }
        if (answer.reason == OutsideReason::Error || answer.reason == OutsideReason::Unreachable) {
            m_result.verdict = OutsideVerdict::NotReachable;
            Red(LogKind::Error, platform::Format(answer.reason == OutsideReason::Error ? text.connectError.c_str()
                                                                                        : text.unreachable.c_str(),
                                                 address, port));
            return;
        }
        m_result.verdict = OutsideVerdict::NotReachable;
        m_result.reason = OutsideReason::NoDatagram;
        Red(LogKind::Error, platform::Format((m_request.natInFront ? text.noDatagramNatInFront : text.noDatagram).c_str(), address, port));
        return;
    }

    // Here the reason comes from kReasons, already checked against the reachable and proven flags.
    switch (answer.reason) {
    case OutsideReason::Answered:
        // The greeting carries the token, which only this run had; a service that
        // claims it without a connection to our listener is not believed.
        if (!m_result.ownListener || listener.Reached() == 0) {
            m_result.reason = OutsideReason::None;
            NoVerdict(NoVerdictWhy::Inconsistent, text.inconsistent);
            return;
        }
        m_result.verdict = OutsideVerdict::Proven;
        m_log.AddTimedLine(LogKind::Result, platform::Format(text.proven.c_str(), address, port), kLogGreen);
        return;
    case OutsideReason::OtherService:
    case OutsideReason::ConnectedSilent:
        // Our listener greets every connection with the token, so whatever
        // answered otherwise, or stayed silent, was not this program.
        m_result.verdict = OutsideVerdict::OtherService;
        m_result.excerpt = answer.excerpt;
        if (answer.reason == OutsideReason::OtherService)
            Red(LogKind::Warning, platform::Format(text.otherService.c_str(), address, port, answer.excerpt.c_str()));
        else
            Red(LogKind::Warning, platform::Format(text.connectedSilent.c_str(), address, port));
        // Another program held the port, so what answered may be the user's own service; an advice
        // line says so.
        if (!m_result.ownListener)
            m_log.AddTealLine(LogKind::Advice, "%s", platform::Format(text.maybeOwnService.c_str(), port).c_str());
        return;
    case OutsideReason::Refused:
        m_result.verdict = OutsideVerdict::NotReachable;
        Red(LogKind::Error, platform::Format((m_request.natInFront ? text.refusedNatInFront : text.refused).c_str(), address, port));
        return;
    case OutsideReason::TimedOut:
        m_result.verdict = OutsideVerdict::NotReachable;
        Red(LogKind::Error, platform::Format((m_request.natInFront ? text.timedOutNatInFront : text.timedOut).c_str(), address, port));
        return;
    case OutsideReason::Unreachable:
        m_result.verdict = OutsideVerdict::NotReachable;
        Red(LogKind::Error, platform::Format(text.unreachable.c_str(), address));
        return;
    // ParseCheckAnswer never gives None, Sent, NoDatagram or Unproven for TCP; those and Error all
    // end as a connection error with the reason set to Error.
    case OutsideReason::Error:
    case OutsideReason::None:
    case OutsideReason::Sent:
    case OutsideReason::NoDatagram:
    case OutsideReason::Unproven:
        m_result.verdict = OutsideVerdict::NotReachable;
        m_result.reason = OutsideReason::Error;
        Red(LogKind::Error, platform::Format(text.connectError.c_str(), address, port));
        return;
    }
}

}  // namespace

// Lowercase names, sent in the token request and compared with the answers' "protocol".
std::string_view CheckProtocolName(CheckProtocol protocol)
{
    return protocol == CheckProtocol::Udp ? "udp" : "tcp";
}

// Printable ASCII is copied and any other byte becomes \xHH, four characters. Copying stops before
// a piece that would pass maxChars, so an escape is never cut in half, and "..." marks the cut;
// the result can therefore be three characters longer than maxChars. For example "ab\n" with
// maxChars 5 gives "ab...", since the escaped newline would make six.
std::string EscapeServiceText(std::string_view bytes, std::size_t maxChars)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    std::size_t taken = 0;
    for (; taken < bytes.size(); ++taken) {
        const auto c = static_cast<unsigned char>(bytes[taken]);
        const bool plain = c >= 0x20 && c <= 0x7E;
        if (escaped.size() + (plain ? 1 : 4) > maxChars)
            break;
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            escaped += "\\x";
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0x0F];
        }
    }
    if (taken < bytes.size())
        escaped += "...";
    return escaped;
}

// Only text that inet_ntop writes back unchanged passes: "2001:DB8::1" parses, but it comes back
// as "2001:db8::1" and is refused. Text of INET6_ADDRSTRLEN characters or more is refused before
// the copy, which adds the terminator that inet_pton needs.
bool IsCanonicalAddress(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string copy(text);
    unsigned char binary[sizeof(in6_addr)];
    char back[INET6_ADDRSTRLEN] = {};
    // IPv4 is tried first, and the first family that parses decides the result.
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, copy.c_str(), binary) == 1)
            return inet_ntop(family, binary, back, sizeof back) && copy == back;
    }
    return false;
}

// Checks run in order and the first to fail sets `why`: token, address, port and protocol, then
// greeting, then the token's characters. The greeting must match exactly; for token "abc" it is
// "VELMORA-CHECK/1 abc\r\n". "expires" must be a positive number but is not kept.
std::optional<CTokenAnswer> ParseTokenAnswer(std::string_view body, int port, CheckProtocol protocol, std::string& why)
{
    const std::optional<QJsonObject> object = ParseObject(body, why);
    if (!object)
        return std::nullopt;
    CTokenAnswer answer;
    if (!StringField(*object, "token", kMaxTokenBytes, answer.token, why) ||
        !AddressField(*object, answer.address, why) ||
        !PortAndProtocol(*object, port, protocol, why) ||
        !StringField(*object, "greeting", kMaxTokenBytes + 32, answer.greeting, why))
        return std::nullopt;
    if (!IsTokenText(answer.token)) {
        why = "「token」不是檢測代碼";
        return std::nullopt;
    }
    if (answer.greeting != std::string(kGreetingPrefix) + answer.token + "\r\n") {
        why = "「greeting」與檢測代碼不符";
        return std::nullopt;
    }
    const QJsonValue expires = object->value(QLatin1String("expires"));
    if (!expires.isDouble() || !(expires.toDouble() > 0)) {
        why = "缺少「expires」或不是時間";
        return std::nullopt;
    }
    return answer;
}

// Checks the fields shared by both protocols, then splits: UDP answers report what was sent, while
// TCP answers report what happened on connecting.
std::optional<CCheckAnswer> ParseCheckAnswer(std::string_view body, int port, CheckProtocol protocol, std::string& why)
{
    const std::optional<QJsonObject> object = ParseObject(body, why);
    if (!object)
        return std::nullopt;
    CCheckAnswer answer;
    std::string reason;
    if (!AddressField(*object, answer.address, why) || !PortAndProtocol(*object, port, protocol, why) ||
        !StringField(*object, "reason", 32, reason, why))
        return std::nullopt;
    const QJsonValue reachable = object->value(QLatin1String("reachable"));
    const QJsonValue proven = object->value(QLatin1String("proven"));
    const QJsonValue elapsed = object->value(QLatin1String("elapsed_ms"));
    // elapsed_ms must lie between 0 and kMaxElapsedMs; it is rounded to the nearest integer, so
    // 12.6 becomes 13.
    if (!elapsed.isDouble() || !(elapsed.toDouble() >= 0) || elapsed.toDouble() > kMaxElapsedMs) {
        why = "缺少「elapsed_ms」或超出範圍";
        return std::nullopt;
    }
    answer.elapsedMs = std::llround(elapsed.toDouble());
    if (!proven.isBool()) {
        why = "缺少「proven」或不是 true/false";
        return std::nullopt;
    }
    answer.proven = proven.toBool();

    if (protocol == CheckProtocol::Udp) {
        // Over UDP the service can only say what it sent: "sent" with a count, or
        // why nothing went out; whether anything arrived, our listener tells.
        const QJsonValue sent = object->value(QLatin1String("sent"));
        if (reason == "sent")
            answer.reason = OutsideReason::Sent;
        else if (reason == "unreachable")
            answer.reason = OutsideReason::Unreachable;
        else if (reason == "error")
            answer.reason = OutsideReason::Error;
        if (answer.reason == OutsideReason::None) {
            why = "無法辨識的「reason」";
            return std::nullopt;
        }
        // "reachable" must be present as JSON null, since an absent value is not null; "proven"
        // must be false.
        if (!reachable.isNull() || answer.proven) {
            why = "UDP 的「reachable」與「proven」只能由本程式判定";
            return std::nullopt;
        }
        const double count = sent.toDouble(-1);
        if (!sent.isDouble() || count < 0 || count > 16 || count != std::floor(count) ||
            (answer.reason == OutsideReason::Sent) != (count > 0)) {
            why = "缺少「sent」或超出範圍";
            return std::nullopt;
        }
        if (!object->value(QLatin1String("greeting")).isUndefined()) {
            why = "UDP 的回覆不應有「greeting」";
            return std::nullopt;
        }
        return answer;
    }

    for (const auto& [name, known] : kReasons) {
        if (name == reason)
            answer.reason = known;
    }
    if (answer.reason == OutsideReason::None) {
        why = "無法辨識的「reason」";
        return std::nullopt;
    }
    if (!reachable.isBool()) {
        why = "缺少「reachable」或不是 true/false";
        return std::nullopt;
    }
    answer.reachable = reachable.toBool();
    // The flags must agree with the reason: a TCP answer is proven exactly when
    // our greeting came, and reachable exactly when something connected.
    const bool connected = answer.reason == OutsideReason::Answered || answer.reason == OutsideReason::OtherService ||
                           answer.reason == OutsideReason::ConnectedSilent;
    // For example, "refused" with reachable true is refused, and "other-service" needs reachable
    // true and proven false.
    if (answer.proven != (answer.reason == OutsideReason::Answered) || answer.reachable != connected) {
        why = "「reachable」、「proven」與「reason」不一致";
        return std::nullopt;
    }
    const QJsonValue greeting = object->value(QLatin1String("greeting"));
    // Only "other-service" carries the other program's greeting; it is read raw up to
    // kMaxExcerptChars bytes and then escaped to the same bound.
    if (answer.reason == OutsideReason::OtherService) {
        std::string raw;
        if (!StringField(*object, "greeting", kMaxExcerptChars, raw, why))
            return std::nullopt;
        answer.excerpt = EscapeServiceText(raw, kMaxExcerptChars);
    } else if (!greeting.isUndefined()) {
        why = "只有其他服務回應時才有「greeting」";
        return std::nullopt;
    }
    return answer;
}

bool IsEchoServiceURL(std::string_view url)
{
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty() &&
           (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https")) &&
           !parsed.hasQuery() && !parsed.hasFragment() && parsed.path().endsWith(QLatin1String("/port/"));
}

// The echo answer needs "ip" in canonical form, "port" equal to the port asked, and a boolean
// "reachable".
std::optional<CEchoAnswer> ParseEchoAnswer(std::string_view body, int port, std::string& why)
{
    const std::optional<QJsonObject> object = ParseObject(body, why);
    if (!object)
        return std::nullopt;
    CEchoAnswer answer;
    if (!StringField(*object, "ip", 64, answer.address, why) || !SameIntegerField(*object, "port", port, why))
        return std::nullopt;
    if (!IsCanonicalAddress(answer.address)) {
        why = "「ip」不是單純的 IP 位址";
        return std::nullopt;
    }
    const QJsonValue reachable = object->value(QLatin1String("reachable"));
    if (!reachable.isBool()) {
        why = "缺少「reachable」或不是 true/false";
        return std::nullopt;
    }
    answer.reachable = reachable.toBool();
    return answer;
}

// Only the seconds form of Retry-After is read; a date, a sign or a blank gives -1. At most six
// digits are allowed, so stoi cannot overflow, and anything above one day is refused. "120" gives
// 120 and "999999" gives -1.
int ParseRetryAfter(std::string_view value)
{
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    const int seconds = std::stoi(std::string(value));
    return seconds <= 86400 ? seconds : -1;
}

// One fresh run per call; the run keeps a reference to `request` only for the length of this call.
COutsideCheckResult RunOutsideCheck(CLogWriter& log, const COutsideCheckRequest& request)
{
    CCheckRun run(log, request);
    return run.Run();
}
