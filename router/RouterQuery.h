// SPDX-License-Identifier: MIT
#pragma once

#include "router/NatDiagnosis.h"

#include <future>

// Asks the router for its external address by UPnP and NAT-PMP at once, on two
// worker threads, from construction on; the caller goes on with its own work
// and collects the answer later. Waits for both threads when destroyed.
class CRouterQuery {
public:
    CRouterQuery();
    ~CRouterQuery();
    CRouterQuery(const CRouterQuery&) = delete;
    CRouterQuery& operator=(const CRouterQuery&) = delete;

    // Waits for both protocols (each bounded by the router client) and combines
    // their replies. Call once.
    RouterAnswer Answer();

private:
    std::future<platform::RouterReply> m_upnp;
    std::future<platform::RouterReply> m_natpmp;
};
