// SPDX-License-Identifier: MIT
#pragma once

#include <string>

class CLogWriter;

// This computer's first address usable on the Internet, or else the last of its
// private ones, each logged as it is examined. False when the computer has no
// name or no address.
bool GetLocalAddress(CLogWriter& log, std::string& strAddress);

// The same choice made now and unlogged; "" when there is no address.
std::string CurrentLocalAddress();
