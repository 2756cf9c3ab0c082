// SPDX-License-Identifier: MIT
#include "detect/PrivateAddress.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Tested in this order. "*" stands for any one field; a pattern without "*" must
// equal the whole text.
std::vector<std::string> MakePatterns()
{
    std::vector<std::string> patterns = {"", "127.0.0.1", "10.*.*.*"};
    for (int second = 16; second <= 31; ++second)
        patterns.push_back("172." + std::to_string(second) + ".*.*");
    // The shared address space of carrier-grade NAT never faces the Internet either.
    for (int second = 64; second <= 127; ++second)
        patterns.push_back("100." + std::to_string(second) + ".*.*");
    patterns.push_back("192.168.*.*");
    patterns.push_back("169.254.*.*");
    return patterns;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::vector<std::string_view> Fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The walk runs over the address's fields: a pattern field past the pattern's
// end counts as empty, so a shorter address matches on its leading fields.
bool FieldsMatch(const std::vector<std::string_view>& address, const std::vector<std::string_view>& pattern)
{
    for (std::size_t k = 0; k < address.size(); ++k) {
        const std::string_view want = k < pattern.size() ? pattern[k] : std::string_view();
        if (want != "*" && want != address[k])
            return false;
    }
    return true;
}

}  // namespace

bool IsPrivateAddress(const char* address)
{
    struct Pattern {
        std::string text;
        std::vector<std::string_view> fields;  // empty for a whole-text pattern
    };
    static const std::vector<Pattern> kPatterns = [] {
        std::vector<Pattern> out;
        for (std::string& text : MakePatterns())
            out.push_back({std::move(text), {}});
        for (Pattern& pattern : out) {
            if (pattern.text.find('*') != std::string::npos)
                pattern.fields = Fields(pattern.text);
        }
        return out;
    }();

    const std::string_view text = address ? std::string_view(address) : std::string_view();
    const std::vector<std::string_view> fields = Fields(text);
    for (const Pattern& pattern : kPatterns) {
        if (EqualIgnoringCase(text, pattern.text))
            return true;
        if (!pattern.fields.empty() && FieldsMatch(fields, pattern.fields))
            return true;
    }
    return false;
}
