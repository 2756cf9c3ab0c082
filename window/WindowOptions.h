// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The window's command line: --help and --version print and end the program;
// every other argument is ignored and the window starts.
class CWindowOptions {
public:
    enum class Action { Run, Help, Version };

    Action action = Action::Run;

    // `args` are the arguments after the program name. The first of --help/-h
    // and --version/-V decides; nothing after "--" is an option.
    static CWindowOptions Parse(const std::vector<std::string_view>& args);

    static std::string HelpText();
    static std::string VersionText();
};
