// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// The line that the asker's check listener sends as soon as it accepts the
// service's connection: "VELMORA-CHECK/1 <token>\r\n". It proves that the
// connection reached the asker's own program and not a stranger's service
// behind the same address.
constexpr std::string_view kGreetingPrefix = "VELMORA-CHECK/1 ";
std::string GreetingLine(std::string_view token);

// A check reads at most this much of what the listener sends, and stops at
// the first line feed.
constexpr std::size_t kMaxReplyBytes = 512;
// Of another service's answer, at most this many bytes are shown.
constexpr std::size_t kMaxExcerptBytes = 64;

// True once `received` holds a whole line or as many bytes as a check reads.
bool ReplyComplete(std::string_view received);

// Printable ASCII (space to tilde, except the backslash) as it is, every other
// byte as \xNN (upper-case hex), of the first `maxBytes` bytes of `bytes`.
std::string EscapeBytes(std::string_view bytes, std::size_t maxBytes = kMaxExcerptBytes);

enum class ReplyKind {
    // The greeting with this check's token: the asker's own listener answered.
    Answered,
    // Something else answered (behind a carrier NAT maybe a stranger's service).
    OtherService,
    // Connected, but nothing came.
    Silent,
};

struct ReplyJudgement {
    ReplyKind kind = ReplyKind::Silent;
    // For OtherService: EscapeBytes of its first bytes.
    std::string excerpt;
};

// Judges what the listener sent after the connection was made.
ReplyJudgement JudgeReply(std::string_view received, std::string_view token);

}  // namespace server
