// SPDX-License-Identifier: MIT
#pragma once

// True when an IPv4 address text cannot serve as this computer's address on the
// Internet: the empty text, 127.0.0.1, or an address in a private, link-local or
// carrier-grade NAT range. Compares text, field by field; parses no numbers.
bool IsPrivateAddress(const char* address);
