// SPDX-License-Identifier: MIT
// The page's choice of language on any Accept-Language header, two ways.
// The raw input is read as a header: entries that no language of the page
// serves, and entries of weight 0, never change the choice. Then the input's
// bytes build a header from known tags, weights and spacing, whose choice is
// known: the highest weight that a language of the page serves, the first of
// equal ones, English when none.
#include "server/PageText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace server;

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

enum class Serves { English, Chinese, Neither };

struct Tag {
    std::string_view text;
    Serves serves;
};

const Tag kTags[] = {
    {"zh", Serves::Chinese},        {"zh-TW", Serves::Chinese},        {"ZH-hk", Serves::Chinese},
    {"zh-MO", Serves::Chinese},     {"zh-Hant", Serves::Chinese},      {"zh-Hant-TW", Serves::Chinese},
    {"en", Serves::English},        {"en-GB", Serves::English},        {"EN-us", Serves::English},
    {"*", Serves::English},         {"zh-CN", Serves::Neither},        {"zh-Hans", Serves::Neither},
    {"zh-SG", Serves::Neither},     {"zhx", Serves::Neither},          {"fr", Serves::Neither},
    {"eng", Serves::Neither},       {"zh-TWx", Serves::Neither},       {"", Serves::Neither},
};

struct Weight {
    std::string_view text;
    // In thousandths; -1: malformed, the entry does not count.
    int value;
};

const Weight kWeights[] = {
    {"", 1000},         {";q=1", 1000},    {";q=1.000", 1000}, {";Q=0.9", 900},   {"; q=0.500", 500},
    {";q=0.5", 500},    {";q=0.001", 1},   {";q=0", 0},        {";q=0.", 0},      {";q=1.001", -1},
    {";q=2", -1},       {";q=0.1234", -1}, {";q=", -1},        {";level=1", -1},  {";q=.5", -1},
    {";q=0.5x", -1},    {";q=0.7;x=y", 700},
};

const std::string_view kBlanks[] = {"", " ", "\t", "  "};

PageLanguage Choose(const std::string& header)
{
    return ChooseLanguage(header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const PageLanguage chosen = Choose(raw);
    Require(Choose(raw + ",fr") == chosen);
    Require(Choose(raw + ",zh-CN;q=1") == chosen);
    Require(Choose(raw + ", zh-TW;q=0") == chosen);
    Require(Choose(raw + ",en;q=0") == chosen);
    Require(Choose("fr-CA," + raw) == chosen);

    // Three bytes per entry: tag, weight, spacing.
    std::string header;
    PageLanguage expected = PageLanguage::English;
    int best = 0;
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        const Tag& tag = kTags[data[i] % std::size(kTags)];
        const Weight& weight = kWeights[data[i + 1] % std::size(kWeights)];
        const std::string_view before = kBlanks[data[i + 2] % std::size(kBlanks)];
        const std::string_view after = kBlanks[(data[i + 2] / 4) % std::size(kBlanks)];
        if (!header.empty())
            header += ',';
        header += std::string(before) + std::string(tag.text) + std::string(after) + std::string(weight.text);
        if (tag.serves != Serves::Neither && weight.value > best) {
            best = weight.value;
            expected = tag.serves == Serves::Chinese ? PageLanguage::TraditionalChinese : PageLanguage::English;
        }
    }
    Require(Choose(header) == expected);
    return 0;
}
