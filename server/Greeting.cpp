// SPDX-License-Identifier: MIT
#include "server/Greeting.h"

namespace server {

std::string GreetingLine(std::string_view token)
{
    // JudgeReply compares the listener's first bytes against exactly this prefix, token and CRLF.
    std::string line(kGreetingPrefix);
    line += token;
    line += "\r\n";
    return line;
}

bool ReplyComplete(std::string_view received)
{
    // A line feed anywhere ends the reply, as do 512 bytes without one.
    return received.size() >= kMaxReplyBytes || received.find('\n') != std::string_view::npos;
}

std::string EscapeBytes(std::string_view bytes, std::size_t maxBytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : bytes.substr(0, maxBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so the output reads one way: an input "\x41" shows as
        // "\x5Cx41".
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            escaped += c;
        } else {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        }
    }
    return escaped;
}

ReplyJudgement JudgeReply(std::string_view received, std::string_view token)
{
    if (received.empty())
        return {ReplyKind::Silent, {}};
    // Only the first kMaxReplyBytes are judged, the greeting must stand at the very start, and
    // bytes after its CRLF are ignored.
    if (received.substr(0, kMaxReplyBytes).starts_with(GreetingLine(token)))
        return {ReplyKind::Answered, {}};
    return {ReplyKind::OtherService, EscapeBytes(received)};
}

}  // namespace server
