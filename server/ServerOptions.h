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
// With --config FILE, the file's "key = value" lines (the long options without
// their dashes, # for comments) come first and the command line after them: a
// value given on the command line wins, and a repeatable option given there
// replaces the file's list. An error in the file names its line (FILE:LINE: ...).
ServerOptions ParseServerOptions(const std::vector<std::string>& arguments);

// "ADDRESS:PORT" with an IPv6 address in brackets ("[::]:8080", "[2001:db8::1]:80",
// "192.0.2.1:8080"); port 0 takes a free port.
bool ParseListenAddress(const std::string& text, ListenAddress& out);

// The text of --help.
std::string ServerHelpText();

}  // namespace server
