// velmora-cli: the window's checks from a terminal, with the window never shown.

#include "app/CliOptions.h"
#include "app/CliRunner.h"
#include "app/LogPrinter.h"

#include <QApplication>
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

    // The window is built but never shown, so no display is needed, whatever
    // QT_QPA_PLATFORM says: another platform would need a display and end the
    // program when it finds none.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads no options of its own from this command line.
    int qtArgc = 1;
    // The toolkit's notes about the hidden window and its artwork are no concern of
    // a terminal user; QT_LOGGING_RULES can still bring them back.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    QApplication application(qtArgc, argv);

    CCliRunner runner(stdout, stderr, CLogPrinter::StyleFor(options.json, fileno(stdout)));
    return runner.Run(options);
}
