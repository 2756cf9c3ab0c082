// SPDX-License-Identifier: MIT
// The time reply's four bytes, both ways, and the client's reading of them.

#include "net/TimeReply.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Lowest byte first: 0x01020304 gives 04 03 02 01. The last case shows a count beyond the signed
// 32-bit range still fits the unsigned field.
TEST(TimeReply, EncodesSecondsLittleEndian)
{
    EXPECT_EQ(EncodeTimeReply(1700000000), (std::array<unsigned char, 4>{0x00, 0xF1, 0x53, 0x65}));
    EXPECT_EQ(EncodeTimeReply(0x01020304), (std::array<unsigned char, 4>{0x04, 0x03, 0x02, 0x01}));
    // Past 2038 the unsigned field still holds the count.
    EXPECT_EQ(EncodeTimeReply(0xFFFFFFFEll), (std::array<unsigned char, 4>{0xFE, 0xFF, 0xFF, 0xFF}));
}

// Only exactly four bytes decode; empty, three or five bytes give nullopt, so a short read or
// trailing data is never a reply.
TEST(TimeReply, DecodesOnlyACompleteReply)
{
    struct Case {
        std::vector<unsigned char> bytes;
        std::optional<std::uint32_t> seconds;
    };
    const Case cases[] = {
        {{0x00, 0xF1, 0x53, 0x65}, 1700000000u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
        {{}, std::nullopt},
        {{0x00, 0xF1, 0x53}, std::nullopt},
        {{0x00, 0xF1, 0x53, 0x65, 0x00}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(DecodeTimeReply(c.bytes), c.seconds);
    }
}

// A time passes only within 86400 seconds of now, both ends included: now minus 86400 passes, now
// minus 86401 fails. Four bytes of another service's greeting, read as a number, fall far outside
// this window.
TEST(TimeReply, OnlyATimeWithinADayOfTheClockIsAReply)
{
    const std::time_t now = 1700000000;
    struct Case {
        std::uint32_t seconds;
        bool plausible;
    };
    const Case cases[] = {
        {1700000000u, true},
        {1700000000u - 86400, true},
        {1700000000u + 86400, true},
        {1700000000u - 86401, false},
        {1700000000u + 86401, false},
        {0x2D485353u, false},  // "SSH-" of a forwarded SSH server's greeting
        {0x20303232u, false},  // "220 " of a mail server's
        {0u, false},
        {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(IsPlausibleReplyTime(c.seconds, now), c.plausible);
    }
}

TEST(TimeReply, TextIsAsctimeOfTheUtcTime)
{
    // The texts follow the asctime layout: the day of month padded with a space ("Jan  1") and a
    // closing newline.
    EXPECT_EQ(ReplyTimeText(1700000000u), "Tue Nov 14 22:13:20 2023\n");
    EXPECT_EQ(ReplyTimeText(0u), "Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(ReplyTimeText(0xFFFFFFFFu), "Sun Feb  7 06:28:15 2106\n");
}

}  // namespace
