// SPDX-License-Identifier: MIT
#pragma once

#include "server/ServerConfig.h"

#include <string>
#include <vector>

namespace server {

struct ServerOptions {
    CServerConfig config;
    bool help = false;
    bool version = false;
    // When not empty: what was wrong with the command line, in English.
    std::string error;
};

// Reads velmora-server's arguments (without the program's name). Options take
// their value as the next argument or after "=". Nothing but options is taken.
ServerOptions ParseServerOptions(const std::vector<std::string>& arguments);

// "ADDRESS:PORT" with an IPv6 address in brackets ("[::]:8080", "[2001:db8::1]:80",
// "192.0.2.1:8080"); port 0 takes a free port.
bool ParseListenAddress(const std::string& text, ListenAddress& out);

// The text of --help.
std::string ServerHelpText();

}  // namespace server
