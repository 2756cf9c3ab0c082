// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// The dotted-decimal form of the host's first IPv4 address; the name itself,
// unchanged, when it does not resolve.
std::string ResolveHostAddress(const std::string& strHost);
