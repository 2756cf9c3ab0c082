// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

class CLogWriter;

// The public address from the echo page at `strEchoURL`: fetched over HTTP, then
// read from the first blank-separated token that holds an address. False when
// the page could not be had; an empty address when it held none.
bool GetPublicAddress(CLogWriter& log, const std::string& strEchoURL, std::string& strAddress);

// The address on the page (FindPublicAddress), logged when there is one.
std::string ParsePublicAddress(CLogWriter& log, const std::string& strPage);

// The longest leading run of `text` made of ASCII digits, ".", " ", "[" and "]".
std::string LeadingAddressChars(const std::string& text);

// The page as the address is read from it: the bytes up to the first zero byte,
// with every carriage return and line feed turned into a blank.
std::string PageText(std::string_view body);

// Whether `text` can be this network's address on the Internet: a canonical
// dotted quad of a unicast address, not one of the special-purpose blocks.
bool IsPublicAddressText(std::string_view text);

// The first blank-separated token of `page` whose leading address characters,
// trimmed, are such an address; empty when none is. Shorthand forms ("0177.1"),
// bare numbers ("404") and loopback addresses never count: the page comes over
// plain HTTP, so a proxy or a captive portal on the way may have written it.
std::string FindPublicAddress(std::string_view page);
