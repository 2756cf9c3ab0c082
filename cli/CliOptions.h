// SPDX-License-Identifier: MIT
#pragma once

#include "cli/LogPrinter.h"

#include <string>
#include <string_view>
#include <vector>

// The command line of velmora-cli: one subcommand, a port where it needs one,
// and the --json, --permanent, --udp, --service, --color, --banner, --help and
// --version options.
// Parsing looks at nothing but the arguments, so every rule can be checked from
// a table.
class CCliOptions {
public:
    enum class Command { Detect, Test, LocalTest, Open, Close, Check, Help, Version };

    // Exit statuses of velmora-cli.
    static constexpr int kExitSuccess = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;

    Command command = Command::Help;
    int port = 0;       // 1 to 65535 for the commands that take one, else 0
    bool json = false;
    // open: a router that takes only permanent forwards may be given one.
    bool permanent = false;
    // check: the outside check over UDP instead of TCP.
    bool udp = false;
    // check, test: the check service's URL; empty: the one the build names.
    std::string service;
    CLogPrinter::ColorWhen color = CLogPrinter::ColorWhen::Auto;
    // Print the banner and usage text that the window's log starts with.
    bool banner = false;
    // Empty when the arguments are valid; otherwise one line naming the bad
    // argument, without the program name.
    std::string error;

    // `args` are the arguments after the program name.
    static CCliOptions Parse(const std::vector<std::string_view>& args);

    static bool TakesPort(Command command);
    // The subcommand's name as typed ("local-test"), or "" for --help/--version.
    static std::string_view Name(Command command);
    static std::string HelpText();
    static std::string VersionText();
};
