// SPDX-License-Identifier: MIT
#pragma once

#include <string>

class CLogWriter;

// What a connection test came to.
enum class ConnectionOutcome {
    NotRun,       // no test was made (no detection yet, or no listener)
    Reachable,    // the time reply came back and was plausible
    TimedOut,     // connected, but no reply came in time
    BadReply,     // a reply came that is not a plausible time
    SocketError,  // the socket failed: `error` says how
};

struct CConnectionResult {
    ConnectionOutcome outcome = ConnectionOutcome::NotRun;
    int error = 0;  // the socket error of ConnectionOutcome::SocketError
};

// The client steps of the two tests, once their listener runs: connect to the
// address on the port and read the four-byte time reply. The mapping test's
// target must be an address on the Internet, and its failure brings the advice
// about NAT loopback.
CConnectionResult TestPublicConnection(CLogWriter& log, const std::string& strPublicIP, int nPort);
CConnectionResult TestLocalConnection(CLogWriter& log, const std::string& strLocalIP, int nPort);
