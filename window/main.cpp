// SPDX-License-Identifier: MIT
#include "window/MainApp.h"
#include "window/WindowOptions.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char* argv[])
{
    // Answered before the toolkit starts, so that they work without a display.
    const CWindowOptions options = CWindowOptions::Parse(std::vector<std::string_view>(argv + 1, argv + argc));
    if (options.action == CWindowOptions::Action::Help) {
        std::fputs(CWindowOptions::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.action == CWindowOptions::Action::Version) {
        std::fputs(CWindowOptions::VersionText().c_str(), stdout);
        return 0;
    }

    // A peer that closes early must not end the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    CMainApp app;
    app.InitInstance();
    return 0;
}
