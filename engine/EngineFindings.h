// SPDX-License-Identifier: MIT
#pragma once

#include "check/OutsideCheck.h"
#include "detect/Detection.h"
#include "net/ConnectionTest.h"
#include "net/TimeServer.h"
#include "router/NatDiagnosis.h"
#include "router/RouterMappings.h"
#include "router/RouterPort.h"

#include <vector>

// Everything the engine has found, as one value: the detection's addresses and
// trace (CDetectionFindings), the router's answer and the NAT diagnosis, the
// forwards opened on the router, and the outcome of the last command of each
// kind. The engine owns it; its faces receive copies whole.
struct CEngineFindings : CDetectionFindings {
    // Set once a detection run has completed, whatever it found; never reset.
    bool m_bDetectDone = false;
    RouterAnswer m_routerAnswer;
    std::vector<NatFinding> m_natFindings;
    CRouterMappings m_routerMappings;
    // The last connection test: its listener and its connection.
    CListenerResult m_listener;
    CConnectionResult m_connection;
    // The last outside check, alone or after the mapping test's connection.
    COutsideCheckResult m_outsideCheck;
    // The last router command: what opening came to, and whether the last open
    // or close did what was asked.
    RouterPortOutcome m_eRouterPortOutcome = RouterPortOutcome::Failed;
    bool m_bRouterPortOk = false;
};
