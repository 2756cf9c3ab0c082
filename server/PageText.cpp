// SPDX-License-Identifier: MIT
#include "server/PageText.h"

#include <cctype>
#include <optional>
#include <string>

namespace server {

namespace {

// The cast to unsigned char keeps bytes above 127, such as UTF-8, out of tolower's undefined
// negative range.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Strips only spaces and tabs, the whitespace that can surround items and parameters in the
// header.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The tag is already lowercased. A prefix matches alone or followed by '-' and a subtag, so
// "zh-hant-tw" matches but "zh-twx" does not; "zh-cn" and "zh-hans" match nothing here.
bool IsTraditionalChinese(const std::string& tag)
{
    if (tag == "zh")
        return true;
    for (const char* prefix : {"zh-tw", "zh-hk", "zh-mo", "zh-hant"})
        if (tag == prefix || tag.starts_with(std::string(prefix) + '-'))
            return true;
    return false;
}

// A q-value: "1", "1.000", "0", "0.8" (at most three decimals); -1 when malformed.
int Quality(std::string_view text)
{
    // "1.000" is the longest accepted form, at five characters.
    if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1'))
        return -1;
    // Each decimal is weighted 100, 10, then 1, so "0.85" gives 800 + 50 = 850; "1.5" gives 1500
    // and is refused by the final check.
    int thousandths = (text[0] - '0') * 1000;
    if (text.size() == 1)
        return thousandths;
    if (text[1] != '.')
        return -1;
    int scale = 100;
    for (char c : text.substr(2)) {
        if (c < '0' || c > '9')
            return -1;
        thousandths += (c - '0') * scale;
        scale /= 10;
    }
    return thousandths <= 1000 ? thousandths : -1;
}

}  // namespace

// bestQuality starts at 0 and needs a strictly higher value to change. Entries with q=0 or a
// malformed q (-1) never win, and the first of equal entries keeps its place.
PageLanguage ChooseLanguage(std::string_view acceptLanguage)
{
    PageLanguage best = PageLanguage::English;
    int bestQuality = 0;
    while (!acceptLanguage.empty()) {
        const std::size_t comma = acceptLanguage.find(',');
        std::string_view entry = acceptLanguage.substr(0, comma);
        // The last entry has no comma, so the view is emptied to end the loop. An empty entry, as
        // in ",,", yields an empty tag that matches no language.
        acceptLanguage = comma == std::string_view::npos ? std::string_view() : acceptLanguage.substr(comma + 1);

        int quality = 1000;
        const std::size_t semicolon = entry.find(';');
        if (semicolon != std::string_view::npos) {
            std::string_view parameters = entry.substr(semicolon + 1);
            entry = entry.substr(0, semicolon);
            // Any parameter that is not a q makes the entry unusable. Only the first parameter is
            // read, so "en;x=1;q=1" gets -1.
            quality = -1;
            const std::string_view parameter = Trim(parameters.substr(0, parameters.find(';')));
            // A size over 2 requires at least one character after "q=".
            if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
                quality = Quality(parameter.substr(2));
        }
        // For "zh-TW;q=0.8, en;q=0.9", zh-TW takes 800 first, then "en" at 900 replaces it, and
        // English is returned.
        const std::string tag = Lower(Trim(entry));
        std::optional<PageLanguage> language;
        if (IsTraditionalChinese(tag))
            language = PageLanguage::TraditionalChinese;
        else if (tag == "en" || tag.starts_with("en-") || tag == "*")
            language = PageLanguage::English;
        if (language && quality > bestQuality) {
            best = *language;
            bestQuality = quality;
        }
    }
    return best;
}

namespace page_text {

const Phrase kLangTag = {"zh-Hant-TW", "en"};
const Phrase kTitle = {"Velmora 連接埠檢查", "Velmora port check"};
const Phrase kIntro = {"這項服務從網際網路連回您的位址，看看路由器是否把連接埠轉送到您的電腦。",
                       "This service connects back to your address from the Internet to see whether your router "
                       "forwards a port to your computer."};
const Phrase kYourAddress = {"您的位址", "Your address"};
const Phrase kPort = {"連接埠", "Port"};
const Phrase kCheck = {"檢查", "Check"};
const Phrase kHint = {"請先讓電腦上的程式在這個連接埠等候連線，例如 Velmora 的連線測試。",
                      "Have a program on your computer listen on this port first, Velmora's connection test for "
                      "example."};
const Phrase kChecking = {"檢查中…", "Checking…"};
const Phrase kReachable = {"可以連上", "Reachable"};
const Phrase kNotReachable = {"無法連上", "Not reachable"};
const Phrase kFailed = {"無法檢查", "The check could not run"};
const Phrase kAddress = {"位址", "Address"};
const Phrase kElapsedMs = {"耗時（毫秒）", "Time (ms)"};
const Phrase kGreeting = {"對方送來的開頭", "What it sent first"};
const Phrase kDetails = {"詳細說明", "Details"};
const Phrase kColon = {"：", ": "};

// The count must match the extern declaration in the header. "error" has no branch in Reason and
// gets its fallback text.
const std::string_view kReasonCodes[7] = {"answered", "other-service", "connected-silent", "refused",
                                          "timed-out", "unreachable", "error"};
// "busy", "table-full" and "stopping" share one text, as do "token-expired" and "token-used".
const std::string_view kErrorCodes[10] = {"refused-target", "rate-limited", "busy", "table-full", "stopping",
                                          "bad-port", "bad-protocol", "bad-forwarded-for", "token-expired",
                                          "token-used"};

// Codes are compared exactly and case-sensitively; any code not listed falls through to the
// general failure text.
Phrase Reason(std::string_view reason)
{
    if (reason == "answered")
        return {"Velmora 的連線測試回應了：連接埠已轉送到這部電腦。",
                "Velmora's listener answered: the port is forwarded to this computer."};
    if (reason == "other-service")
        return {"有連上，但回應的是別的服務，不一定是這部電腦。",
                "A connection was made, but another service answered; it may not be this computer."};
    if (reason == "connected-silent")
        return {"有連上，但對方沒有送出任何資料。", "A connection was made, but nothing was sent."};
    if (reason == "refused")
        return {"連線被拒絕：路由器沒有轉送這個連接埠，或沒有程式在等候連線。",
                "The connection was refused: the router does not forward this port, or nothing listens on it."};
    if (reason == "timed-out")
        return {"連線逾時：路由器或防火牆擋下了連線。", "The connection timed out: a router or firewall dropped it."};
    if (reason == "unreachable")
        return {"連不到您的位址。", "Your address could not be reached."};
    return {"檢查時發生錯誤。", "The check failed."};
}

// Any code without a branch of its own, including the empty one, gets the general text at the end.
Phrase Error(std::string_view code)
{
    if (code == "refused-target")
        return {"這項服務不連到這個位址（本機、私人或保留的位址）。",
                "This service does not connect to this address (a local, private or reserved one)."};
    if (code == "rate-limited")
        return {"這個位址的檢查次數太多，請稍後再試。", "Too many checks from this address; try again later."};
    if (code == "busy" || code == "table-full" || code == "stopping")
        return {"服務正忙，請稍後再試。", "The service is busy; try again in a moment."};
    if (code == "bad-port")
        return {"連接埠必須是 1 到 65535 的整數。", "The port must be a whole number from 1 to 65535."};
    if (code == "bad-protocol")
        return {"不支援這個協定。", "This protocol is not supported."};
    if (code == "bad-forwarded-for")
        return {"代理伺服器送來的位址有誤。", "The proxy sent a malformed address."};
    if (code == "token-expired" || code == "token-used")
        return {"這次檢查已過期，請再試一次。", "This check has expired; try again."};
    return {"無法進行檢查。", "The check could not run."};
}

}  // namespace page_text

}  // namespace server
