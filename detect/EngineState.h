// SPDX-License-Identifier: MIT
#pragma once

#include "detect/RouterMappings.h"

#include <memory>
#include <string>
#include <vector>

class CTimeServerPorts;

// What became of the listener that the last connection test started.
enum class TimeServerState {
    Listening,  // it listens, or an earlier listener of this run's owner holds the port
    PortTaken,  // another program listens on the port
    Failed,     // nothing of ours listens: m_nTimeServerError says why
};

// What the last connection test came to.
enum class ConnectionOutcome {
    NotRun,       // no test was made (no detection yet, or no listener)
    Reachable,    // the time reply came back and was plausible
    TimedOut,     // connected, but no reply came in time
    BadReply,     // a reply came that is not a plausible time
    SocketError,  // the socket failed: m_nConnectionError says how
};

// What the last OpenRouterPort came to.
enum class RouterPortOutcome { Failed, Opened, OpenedOtherPort, AlreadyForwarded, PermanentDeclined };

// A router that takes only permanent leases: the window asks the user,
// velmora-cli goes by its --permanent option.
enum class PermanentLeases { Ask, Allow, Refuse };

// The state of one user's runs of the tool: what the operations read (the port,
// the trace's parameters) and what they found. The window holds one copy and the
// thread that runs its commands another; see CVelmoraEngine::ApplyResults.
struct CEngineState {
    bool m_bDetectDone = false;
    std::string m_strLocalIP;
    std::string m_strPublicIP;
    std::string m_strGatewayIP;
    int m_nPort = 0;
    int m_nTimeout = 2500;
    int m_nMaxHops = 10;
    std::string m_strEchoURL;
    std::string m_strTraceHost;
    bool m_bRouterPortOk = false;
    TimeServerState m_timeServerState = TimeServerState::Listening;
    // The error number that kept the last listener from listening; -1 when its
    // thread could not be started or did not report in time.
    int m_nTimeServerError = 0;
    ConnectionOutcome m_eConnectionOutcome = ConnectionOutcome::NotRun;
    int m_nConnectionError = 0;  // the socket error of ConnectionOutcome::SocketError
    RouterPortOutcome m_eRouterPortOutcome = RouterPortOutcome::Failed;
    PermanentLeases m_ePermanentLeases = PermanentLeases::Ask;
    // The ports that the time-reply listeners of this state's owner hold; shared
    // by every copy, since the listeners outlive a run.
    std::shared_ptr<CTimeServerPorts> m_pTimeServers;
    // The address that answered each hop of the last route trace, "" for none.
    std::vector<std::string> m_vecTraceHops;
    CRouterMappings m_routerMappings;
};
