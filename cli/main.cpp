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
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns off the toolkit's debug, information and warning notes. The rules go
// ahead of the user's own in QT_LOGGING_RULES, which take precedence over them
// as over rules set in code, rather than to QLoggingCategory::setFilterRules:
// Qt reads the variable when it first logs, while setFilterRules starts Qt's
// logging at once, with its search for qtlogging.ini files (QStandardPaths,
// QLibraryInfo, QFile): about 0.45 MiB of velmora-cli's peak memory in a
// detection run, which logs nothing. A QT_LOGGING_CONF file overrides rules set
// in code but would not override the variable, and QT_LOGGING_DEBUG reports the
// start of Qt's logging: with either, the rules are set in code as before.
void QuietToolkit()
{
    static constexpr char kRules[] = "*.debug=false;*.info=false;*.warning=false";
    const char* conf = std::getenv("QT_LOGGING_CONF");
    if ((conf && conf[0] != '\0') || std::getenv("QT_LOGGING_DEBUG")) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
        return;
    }
    const char* user = std::getenv("QT_LOGGING_RULES");
    const std::string rules = user && user[0] != '\0' ? std::string(kRules) + ";" + user : std::string(kRules);
    setenv("QT_LOGGING_RULES", rules.c_str(), 1);
}

}  // namespace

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
    QuietToolkit();
    QCoreApplication application(qtArgc, argv);

    CCliRunner runner(stdout, stderr, CLogPrinter::StyleFor(options.json, options.color, fileno(stdout)));
    return runner.Run(options);
}
