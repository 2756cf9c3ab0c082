// SPDX-License-Identifier: MIT
#include "net/TimeServerPorts.h"

// Hold counts per port, so two listeners on one port keep the entry until both have ended.
CTimeServerPorts::CHold::CHold(CTimeServerPorts& ports, std::uint16_t port) : m_ports(ports), m_port(port)
{
    const std::lock_guard lock(m_ports.m_mutex);
    ++m_ports.m_listeners[m_port];
}

CTimeServerPorts::CHold::~CHold()
{
    const std::lock_guard lock(m_ports.m_mutex);
    // The entry is erased only when the port's last hold ends, and Holds() then answers false.
    if (--m_ports.m_listeners[m_port] <= 0)
        m_ports.m_listeners.erase(m_port);
}

bool CTimeServerPorts::Holds(std::uint16_t port) const
{
    const std::lock_guard lock(m_mutex);
    return m_listeners.contains(port);
}
