// SPDX-License-Identifier: MIT
#pragma once

#include "server/ServerConfig.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace server {

struct InheritedSockets {
    // False when systemd passed sockets that cannot be used; `error` says why.
    bool ok = true;
    // One listening address per socket, from descriptor 3 on; empty when none
    // were passed to this process.
    std::vector<ListenAddress> listen;
    std::string error;
};

// The listening sockets that systemd's socket activation passed: LISTEN_PID
// must name `self` and LISTEN_FDS their count. Each must be a listening TCP
// socket of IPv4 or IPv6; it is marked close-on-exec, and the variables are
// removed from the environment so that no child takes the sockets for its own.
InheritedSockets TakeInheritedSockets(pid_t self);

}  // namespace server
