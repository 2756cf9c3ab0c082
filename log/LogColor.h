// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// A 24-bit colour in one 32-bit word as 0x00BBGGRR: red in the low byte.
using LogColor = std::uint32_t;

// Builds a LogColor from its components; of each only the low 8 bits count.
constexpr LogColor MakeLogColor(unsigned red, unsigned green, unsigned blue)
{
    return (red & 0xFFu) | ((green & 0xFFu) << 8) | ((blue & 0xFFu) << 16);
}

constexpr unsigned LogColorRed(LogColor c) { return c & 0xFFu; }
constexpr unsigned LogColorGreen(LogColor c) { return (c >> 8) & 0xFFu; }
constexpr unsigned LogColorBlue(LogColor c) { return (c >> 16) & 0xFFu; }

// The colours of the log's lines, by name. The window, velmora-cli and the tests
// use these, so that one colour has one name.
inline constexpr LogColor kLogNavy = MakeLogColor(0, 0, 128);         // step headings, router progress
inline constexpr LogColor kLogBlue = MakeLogColor(0, 0, 255);         // results, the banner's frame
inline constexpr LogColor kLogRed = MakeLogColor(255, 0, 0);          // errors
inline constexpr LogColor kLogMaroon = MakeLogColor(128, 0, 0);       // a step that found nothing, separators
inline constexpr LogColor kLogTeal = MakeLogColor(0, 128, 128);       // advice
inline constexpr LogColor kLogOlive = MakeLogColor(128, 128, 0);      // the banner
inline constexpr LogColor kLogOrange = MakeLogColor(255, 128, 0);     // the echo page's steps
inline constexpr LogColor kLogOrangeRed = MakeLogColor(255, 64, 0);   // the public address step
inline constexpr LogColor kLogPurple = MakeLogColor(128, 0, 128);     // the gateway step
inline constexpr LogColor kLogMagenta = MakeLogColor(192, 0, 192);    // the route trace's answers
inline constexpr LogColor kLogDarkPurple = MakeLogColor(64, 0, 64);   // the route trace's time-outs
inline constexpr LogColor kLogDarkGreen = MakeLogColor(0, 64, 0);     // the local address step
inline constexpr LogColor kLogGreen = MakeLogColor(0, 128, 0);        // the local addresses found
