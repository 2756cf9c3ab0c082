// SPDX-License-Identifier: MIT
// The port field's reading on any text: the input's bytes are taken as UTF-16
// code units, so every character the field can hold is reached. An accepted text
// must be blanks, an optional sign, ASCII digits and blanks, with a value in the
// 32-bit range, and must give exactly that value; anything else must be refused
// and leave the value as it was.
#include "window/DataExchange.h"

#include <QString>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

std::optional<long long> Expected(const QString& text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    bool negative = false;
    if (begin < end && (text[begin] == QLatin1Char('+') || text[begin] == QLatin1Char('-'))) {
        negative = text[begin] == QLatin1Char('-');
        ++begin;
    }
    if (begin == end)
        return std::nullopt;
    long long magnitude = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > 1LL << 32)
            return std::nullopt;
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text[static_cast<qsizetype>(i / 2)] = QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8));

    int value = 0x5A5A5A5A;
    const bool accepted = ParseInt32(text, value);
    const std::optional<long long> expected = Expected(text);
    Require(accepted == expected.has_value());
    Require(accepted ? value == *expected : value == 0x5A5A5A5A);
    return 0;
}
