// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

// The time reply: four bytes, seconds since 1970-01-01 00:00:00 UTC as an
// unsigned 32-bit little-endian count, and nothing else.
constexpr std::size_t kTimeReplySize = 4;

std::array<unsigned char, kTimeReplySize> EncodeTimeReply(std::time_t now);

// The seconds that a complete reply holds; nothing for any other byte count.
std::optional<std::uint32_t> DecodeTimeReply(std::span<const unsigned char> bytes);

// True when the seconds lie within a day of `now`: anything else did not come
// from a time-reply server (a greeting of another service, say).
bool IsPlausibleReplyTime(std::uint32_t seconds, std::time_t now);

// asctime's text of the UTC calendar time, with its closing newline.
std::string ReplyTimeText(std::uint32_t seconds);
