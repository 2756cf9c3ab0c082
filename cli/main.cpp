// SPDX-License-Identifier: MIT
// velmora-cli: the window's checks from a terminal, on the engine alone: no
// widget, no display.

#include "cli/CliOptions.h"
#include "cli/CliRunner.h"
#include "cli/LogPrinter.h"

#include <QCoreApplication>
#include <csignal>
#include <QLoggingCategory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char* argv[])
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const CCliOptions options = CCliOptions::Parse(args);
    if (!options.error.empty()) {
        // The bad argument is shown as typed, but a control character in it could
        // break the message's single line or change the terminal's state.
        std::fprintf(stderr, "velmora-cli: %s（請執行 velmora-cli --help 查看用法）\n",
                     CLogPrinter::Printable(options.error).c_str());
        return CCliOptions::kExitUsage;
    }
    if (options.command == CCliOptions::Command::Help || options.command == CCliOptions::Command::Version) {
        const std::string text =
            options.command == CCliOptions::Command::Help ? CCliOptions::HelpText() : CCliOptions::VersionText();
        const bool written = std::fputs(text.c_str(), stdout) >= 0;
        if (std::fflush(stdout) != 0 || !written) {
            std::fprintf(stderr, "velmora-cli: 無法寫出輸出：%s\n", std::strerror(errno != 0 ? errno : EIO));
            return CCliOptions::kExitFailed;
        }
        return CCliOptions::kExitSuccess;
    }

    // A reader that goes away (velmora-cli detect | head -1) must show up as a
    // failed write (EPIPE), which ends the run with its message, not as SIGPIPE;
    // so must a peer of the connection test that closes early.
    std::signal(SIGPIPE, SIG_IGN);
    // Qt reads no options of its own from this command line.
    int qtArgc = 1;
    // The toolkit's notes are no concern of a terminal user; QT_LOGGING_RULES can
    // still bring them back.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    QCoreApplication application(qtArgc, argv);

    CCliRunner runner(stdout, stderr, CLogPrinter::StyleFor(options.json, options.color, fileno(stdout)));
    return runner.Run(options);
}
