// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

class CLogWriter;

// What the user's detection run goes by.
struct CDetectionSettings {
    // The echo page that states the address it is asked from.
    std::string m_strEchoURL = "http://checkip.amazonaws.com/";
    // The route trace's destination, the highest time-to-live it tries and the
    // time-out of one echo request in milliseconds.
    std::string m_strTraceHost = "dns.google";
    int m_nMaxHops = 10;
    int m_nTimeout = 2500;
};

// What a detection run found: the three addresses ("0.0.0.0" where a lookup
// failed, "" before any run) and the route trace's hops.
struct CDetectionFindings {
    std::string m_strLocalIP;
    std::string m_strPublicIP;
    std::string m_strGatewayIP;
    // The address that answered each hop of the last route trace, "" for none.
    std::vector<std::string> m_vecTraceHops;
};

// The detection run: the public address, the gateway, the local address and the
// advice when public and local address differ. `found` is written step by step;
// `addressesChanged` is called after each of the three steps. A cancelled run
// stops after the step that was under way.
void RunDetection(CLogWriter& log, const CDetectionSettings& settings, CDetectionFindings& found,
                  const std::function<void()>& addressesChanged);
