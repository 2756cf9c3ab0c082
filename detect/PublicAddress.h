#pragma once

#include <string>
#include <string_view>

// The longest leading run of `text` made of ASCII digits, ".", " ", "[" and "]".
std::string LeadingAddressChars(const std::string& text);

// The page as the address is read from it: the bytes up to the first zero byte,
// with every carriage return and line feed turned into a blank.
std::string PageText(std::string_view body);

// The first blank-separated token of `page` whose leading address characters,
// trimmed, the socket library reads as an IPv4 address; empty when none does.
std::string FindPublicAddress(std::string_view page);
