// SPDX-License-Identifier: MIT
#pragma once

#include "router/RouterMappings.h"

#include <cstdint>
#include <functional>

class CLogWriter;

// What opening the test port on the router came to.
enum class RouterPortOutcome { Failed, Opened, OpenedOtherPort, AlreadyForwarded, PermanentDeclined };

// A router that takes only permanent leases: the window asks the user,
// velmora-cli goes by its --permanent option.
enum class PermanentLeases { Ask, Allow, Refuse };

// Whether to open a permanent forward of the port after all.
using PermanentLeaseQuestion = std::function<bool(std::uint16_t port)>;

// The router commands on the TCP test port. Each needs a completed detection
// (`detectDone`) and a port of 1 to 65535, else it says so and does nothing;
// each ends its lines with the separator. `mappings` holds the forwards that
// this owner opened: only those are ever renewed or removed.

// Asks the router (UPnP, else NAT-PMP) to forward `port` to this computer's
// local address as it is now.
RouterPortOutcome OpenRouterPort(CLogWriter& log, CRouterMappings& mappings, bool detectDone, int port,
                                 const PermanentLeaseQuestion& askPermanentLease);
// Removes the forward of `port` that this owner, or an earlier run of Velmora
// for this computer, opened; true when the router removed it.
bool CloseRouterPort(CLogWriter& log, CRouterMappings& mappings, bool detectDone, int port);

// Removes one recorded mapping and says so; true when the router removed it.
bool RemoveRouterMapping(CLogWriter& log, CRouterMappings& mappings, platform::RouterProtocol protocol,
                         std::uint16_t port);
// Removes every recorded mapping and forgets them, answered or not (what the
// router did not answer for expires with its lease).
void RemoveRouterMappings(CLogWriter& log, CRouterMappings& mappings);
// Renews the lease of every recorded mapping, and forgets those that have
// lapsed or that another program now holds.
void RenewRouterMappings(CLogWriter& log, CRouterMappings& mappings);
