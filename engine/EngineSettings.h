// SPDX-License-Identifier: MIT
#pragma once

#include "detect/Detection.h"
#include "router/RouterPort.h"

// What the user chose, handed to every command as one value: the detection's
// echo page and trace (CDetectionSettings), the port of the tests and the
// router commands, and what to do when the router takes only permanent leases.
struct CEngineSettings : CDetectionSettings {
    int m_nPort = 80;
    PermanentLeases m_ePermanentLeases = PermanentLeases::Ask;
};
