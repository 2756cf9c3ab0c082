// SPDX-License-Identifier: MIT
#pragma once

#include "check/OutsideCheck.h"
#include "detect/Detection.h"
#include "router/RouterPort.h"

#include <string>

// The check service that the build names (VELMORA_DEFAULT_CHECK_SERVICE); empty
// when it names none.
const std::string& DefaultCheckServiceURL();

// What the user chose, handed to every command as one value: the detection's
// echo page and trace (CDetectionSettings), the port of the tests and the
// router commands, what to do when the router takes only permanent leases, and
// the check service that the outside check and the mapping test ask.
struct CEngineSettings : CDetectionSettings {
    int m_nPort = 80;
    PermanentLeases m_ePermanentLeases = PermanentLeases::Ask;
    // The check service's URL (http or https); empty: the mapping test asks none.
    std::string m_strCheckServiceURL = DefaultCheckServiceURL();
    // The protocol of the outside check.
    CheckProtocol m_eCheckProtocol = CheckProtocol::Tcp;
};
