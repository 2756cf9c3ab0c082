// SPDX-License-Identifier: MIT
#include "net/TimeReply.h"

std::array<unsigned char, kTimeReplySize> EncodeTimeReply(std::time_t now)
{
    // Keeps only the low 32 bits of the time.
    const auto seconds = static_cast<std::uint32_t>(now);
    // Least significant byte first. For example, 0x12345678 is sent as 78 56 34 12.
    return {static_cast<unsigned char>(seconds), static_cast<unsigned char>(seconds >> 8),
            static_cast<unsigned char>(seconds >> 16), static_cast<unsigned char>(seconds >> 24)};
}

std::optional<std::uint32_t> DecodeTimeReply(std::span<const unsigned char> bytes)
{
    // Exactly four bytes are needed; a partial reply of 3 bytes gives nothing.
    if (bytes.size() != kTimeReplySize)
        return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool IsPlausibleReplyTime(std::uint32_t seconds, std::time_t now)
{
    constexpr std::int64_t kDay = 24 * 60 * 60;
    // The difference is taken in 64 bits so it cannot wrap. The window is inclusive: up to 86400
    // seconds either way.
    const std::int64_t difference = static_cast<std::int64_t>(seconds) - static_cast<std::int64_t>(now);
    return difference >= -kDay && difference <= kDay;
}

std::string ReplyTimeText(std::uint32_t seconds)
{
    const std::time_t when = seconds;
    std::tm utc{};
    // Uses the reentrant forms. If either call fails, the result is an empty string.
    if (gmtime_r(&when, &utc) == nullptr)
        return {};
    char text[32];  // asctime_r needs at least 26
    if (asctime_r(&utc, text) == nullptr)
        return {};
    return text;
}
