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
