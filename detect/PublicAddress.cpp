// SPDX-License-Identifier: MIT
// The public address: fetched from an echo service's page over HTTP, then read
// from the page's first blank-separated token that holds an address.

#include "detect/PublicAddress.h"

#include "log/LogWriter.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"
#include "platform/HttpClient.h"

#include <algorithm>
#include <memory>

namespace {

bool IsAddressChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ' ' || c == '[' || c == ']';
}

// Cuts blanks, tabs and line breaks from both ends, and text that is empty or all blank gives an
// empty view. Once find_first_not_of has found a byte, find_last_not_of cannot fail.
std::string_view Trimmed(std::string_view text)
{
    static constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The display address of the echo service in the connecting line.
constexpr const char* kEchoDisplayAddress = "http://checkip.amazonaws.com";

}  // namespace

// std::find_if_not stops at the first byte outside IsAddressChar, so a text that starts with such
// a byte gives an empty string.
std::string LeadingAddressChars(const std::string& text)
{
    const auto end = std::find_if_not(text.begin(), text.end(),
                                      [](char c) { return IsAddressChar(static_cast<unsigned char>(c)); });
    return std::string(text.begin(), end);
}

// A zero byte ends the page even when the body goes on past it. Line breaks become blanks so that
// FindPublicAddress can split on blanks alone; a body ending in a line feed then ends in a blank.
std::string PageText(std::string_view body)
{
    std::string page(body.substr(0, body.find('\0')));
    std::replace(page.begin(), page.end(), '\r', ' ');
    std::replace(page.begin(), page.end(), '\n', ' ');
    return page;
}

// Parsing and the special-purpose test are both left to the platform functions. Text they cannot
// read as a dotted quad is never public.
bool IsPublicAddressText(std::string_view text)
{
    const std::optional<platform::Ipv4> address = platform::ParseDottedQuad(text);
    return address && !platform::IsSpecialPurposeAddress(*address);
}

// Tokens are tried from left to right. Two blanks in a row give an empty token, which fails the
// test and is passed over. The last token runs to the end of the page, and if it also fails the
// result is empty.
std::string FindPublicAddress(std::string_view page)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = page.find(' ', start);
        const std::string_view token =
            page.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
        const std::string candidate(Trimmed(LeadingAddressChars(std::string(token))));
        if (IsPublicAddressText(candidate))
            return candidate;
        if (blank == std::string_view::npos)
            return {};
        start = blank + 1;
    }
}

std::string ParsePublicAddress(CLogWriter& log, const std::string& strPage)
{
    static const std::string kFound = platform::Cp950("取得IP %s");
    std::string address = FindPublicAddress(strPage);
    // Only a found address is logged; an empty result adds no line.
    if (!address.empty())
        log.AddTimedLine(LogKind::Result, platform::Format(kFound.c_str(), address.c_str()), kLogOrange);
    return address;
}

bool GetPublicAddress(CLogWriter& log, const std::string& strEchoURL, std::string& strAddress)
{
    static const std::string kConnecting =
        platform::Cp950("連線至遠端伺服器 ") + kEchoDisplayAddress + " ...";
    static const std::string kDownloading = platform::Cp950("下載網站資料...");
    static const std::string kParsing = platform::Cp950("解析 HTML...");
    static const std::string kFailed = platform::Cp950("資料下載失敗");

    // The connecting line always names the fixed display address, whatever strEchoURL says.
    log.AddTimedLine(LogKind::Step, kConnecting, kLogOrange);

    std::string host;
    std::string path;
    // If ParseUrl rejects the URL, this returns false with no further line logged and strAddress
    // untouched.
    if (!platform::ParseUrl(strEchoURL, host, path))
        return false;

    std::string body;
    // Only CHttpError is caught. It logs the failure line and returns false with strAddress
    // unchanged. The connection is released when the try block ends.
    try {
        const std::unique_ptr<platform::IHttpConnection> connection = platform::HttpClient().Connect(host);
        log.AddTimedLine(LogKind::Step, kDownloading, kLogOrange);
        body = connection->GetFirstBlock(path);
    } catch (const platform::CHttpError&) {
        log.AddTimedLine(LogKind::Error, kFailed, kLogRed);
        return false;
    }

    const std::string page = PageText(body);
    log.AddTimedLine(LogKind::Step, kParsing, kLogOrange);
    // True means the page arrived; strAddress can still be empty when no token held a public
    // address.
    strAddress = ParsePublicAddress(log, page);
    return true;
}
