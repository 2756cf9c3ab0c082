#include "app/CliOptions.h"

#include <array>
#include <charconv>
#include <utility>

namespace {

constexpr std::string_view kProgram = "velmora-cli";

constexpr std::array<std::pair<std::string_view, CCliOptions::Command>, 5> kSubcommands{{
    {"detect", CCliOptions::Command::Detect},
    {"test", CCliOptions::Command::Test},
    {"local-test", CCliOptions::Command::LocalTest},
    {"open", CCliOptions::Command::Open},
    {"close", CCliOptions::Command::Close},
}};

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

bool IsNegativeNumber(std::string_view arg)
{
    return arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Decimal digits only: no sign, no blanks, nothing after the number.
bool ParsePort(std::string_view text, int& port, std::string& error)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits && !IsNegativeNumber(text)) {
        error = "port " + Quoted(text) + " is not a number";
        return false;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        error = "port " + Quoted(text) + " is outside 1 to 65535";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

}  // namespace

CCliOptions CCliOptions::Parse(const std::vector<std::string_view>& args)
{
    CCliOptions options;
    std::vector<std::string_view> positional;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::string_view arg : args) {
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-' || IsNegativeNumber(arg)) {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version" || arg == "-V") {
            version = true;
        } else if (options.error.empty()) {
            options.error = "unknown option " + Quoted(arg);
        }
    }
    // Asking for help always works, whatever else is on the line.
    if (help) {
        options = CCliOptions{};
        options.command = Command::Help;
        return options;
    }
    if (!options.error.empty())
        return options;
    if (version) {
        options.command = Command::Version;
        if (!positional.empty())
            options.error = "unexpected argument " + Quoted(positional.front());
        return options;
    }
    if (positional.empty()) {
        options.error = "missing subcommand (detect, test, local-test, open or close)";
        return options;
    }

    const std::string_view name = positional.front();
    bool known = false;
    for (const auto& [text, command] : kSubcommands) {
        if (text == name) {
            options.command = command;
            known = true;
        }
    }
    if (!known) {
        options.error = "unknown subcommand " + Quoted(name);
        return options;
    }

    size_t next = 1;
    if (TakesPort(options.command)) {
        if (positional.size() < 2) {
            options.error = Quoted(name) + " needs a PORT from 1 to 65535";
            return options;
        }
        if (!ParsePort(positional[1], options.port, options.error))
            return options;
        next = 2;
    }
    if (positional.size() > next)
        options.error = "unexpected argument " + Quoted(positional[next]);
    return options;
}

bool CCliOptions::TakesPort(Command command)
{
    return command == Command::Test || command == Command::LocalTest || command == Command::Open ||
           command == Command::Close;
}

std::string_view CCliOptions::Name(Command command)
{
    for (const auto& [text, known] : kSubcommands) {
        if (known == command)
            return text;
    }
    return {};
}

std::string CCliOptions::HelpText()
{
    return std::string("Usage: ") + std::string(kProgram) + " [--json] COMMAND [PORT]\n" +
           "\n"
           "Runs Velmora's checks without a window and prints every log line as it is written.\n"
           "\n"
           "Commands:\n"
           "  detect           find the public, gateway and local addresses\n"
           "  test PORT        detect, then test whether PORT on the public address reaches this computer\n"
           "  local-test PORT  detect, then test PORT on the local address\n"
           "  open PORT        detect, then ask the router to forward TCP PORT to this computer\n"
           "  close PORT       detect, then ask the router to remove that forward\n"
           "\n"
           "Options:\n"
           "  --json           one JSON object per log line, then a summary object\n"
           "  -h, --help       show this help and exit\n"
           "  -V, --version    show the version and exit\n"
           "\n"
           "Lines are coloured on a terminal, plain when NO_COLOR is set or output is not a terminal.\n"
           "Exit status: 0 when the check succeeded, 1 when it ran and failed, 2 for a usage error.\n";
}

std::string CCliOptions::VersionText()
{
    return std::string(kProgram) + " " + VELMORA_VERSION_TEXT + "\n";
}
