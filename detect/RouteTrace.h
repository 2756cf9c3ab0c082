// SPDX-License-Identifier: MIT
#pragma once

#include "detect/Detection.h"

#include <string>
#include <vector>

class CLogWriter;

// The route trace to the gateway: echo requests with a rising time-to-live
// towards the settings' trace host, until the first router with an address that
// is not private answers. Returns that address, "" when none did; `hops` gets the
// address that answered each time-to-live, "" where none did.
std::string TraceGateway(CLogWriter& log, const CDetectionSettings& settings, std::vector<std::string>& hops);

// The dotted-decimal form of the host's first IPv4 address; the name itself,
// unchanged, when it does not resolve.
std::string ResolveHostAddress(const std::string& strHost);
