// SPDX-License-Identifier: MIT
// The echo page's reading on any body: the page text, the leading address
// characters of the body, and the address found on the page.
#include "detect/PublicAddress.h"
#include "platform/HostAddresses.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsAddressChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ' ' || c == '[' || c == ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);

    const std::string leading = LeadingAddressChars(body);
    // The leading characters must be a prefix of the body.
    Require(body.compare(0, leading.size(), leading) == 0);
    for (const char c : leading)
        Require(IsAddressChar(c));
    Require(leading.size() == body.size() || !IsAddressChar(body[leading.size()]));

    const std::string page = PageText(body);
    Require(page.size() <= body.size());
    // The string_view is given length 3 so that NUL is searched for too; a plain C string would
    // end before it.
    Require(page.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);

    const std::string address = FindPublicAddress(page);
    if (!address.empty()) {
        Require(page.find(address) != std::string::npos);
        Require(address.find_first_not_of("0123456789.") == std::string::npos);
        Require(IsPublicAddressText(address));
        // The round trip requires the found address to be written exactly as AddressText prints
        // the parsed value.
        const std::optional<platform::Ipv4> value = platform::ParseDottedQuad(address);
        Require(value.has_value() && platform::AddressText(*value) == address);
    }
    return 0;
}
