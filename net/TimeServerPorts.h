// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

// The ports that one window's time-reply listeners hold. The window and its
// listener threads share it; a listener holds its entry while it listens.
class CTimeServerPorts {
public:
    // Registers a port for the lifetime of this object.
    class CHold {
    public:
        CHold(CTimeServerPorts& ports, std::uint16_t port);
        ~CHold();
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        CTimeServerPorts& m_ports;
        std::uint16_t m_port;
    };

    bool Holds(std::uint16_t port) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint16_t, int> m_listeners;  // port -> listeners on it
};
