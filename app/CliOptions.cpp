/*
 * Parses the terminal program's arguments into a CCliOptions: a subcommand from a fixed table, a
 * port for the subcommands that take one, and the flags, which may stand anywhere on the line.
 * Parse sorts every argument into a flag or a positional in one pass, then decides in a fixed
 * order: help overrides everything, then the first unrecognised option, then version, then the
 * subcommand and port checks. Every error is a message meant for the user, and only the first one
 * found is kept. The same table of names serves Parse, Name and the help text.
 */
#include "app/CliOptions.h"

#include <array>
#include <charconv>
#include <utility>

namespace {

constexpr std::string_view kProgram = "velmora-cli";

// Parse reads this table from name to command and Name reads it from command to name; Help and
// Version are not in it, so Name returns an empty view for them.
constexpr std::array<std::pair<std::string_view, CCliOptions::Command>, 5> kSubcommands{{
    {"detect", CCliOptions::Command::Detect},
    {"test", CCliOptions::Command::Test},
    {"local-test", CCliOptions::Command::LocalTest},
    {"open", CCliOptions::Command::Open},
    {"close", CCliOptions::Command::Close},
}};

std::string Quoted(std::string_view text)
{
    return "「" + std::string(text) + "」";
}

bool IsNegativeNumber(std::string_view arg)
{
    // "-5" counts, but "-" (too short) and "-x1" do not; this lets a negative port reach ParsePort
    // as a positional instead of being rejected as an unknown option.
    return arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Decimal digits only: no sign, no blanks, nothing after the number.
bool ParsePort(std::string_view text, int& port, std::string& error)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    // "-5" gets past this check through IsNegativeNumber, and from_chars then gives -5, so the
    // user sees the range message rather than "not a number"; "8a" fails here.
    if (!digits && !IsNegativeNumber(text)) {
        error = "通訊埠" + Quoted(text) + "不是數字";
        return false;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "99999999999" fits in long long and fails the range test; a number too big for long long
    // makes from_chars report an error, which gives the same range message.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        error = "通訊埠" + Quoted(text) + "不在 1 到 65535 的範圍內";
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
        // After "--", a lone "-", an empty argument and anything not starting with '-' are
        // positionals, so "--" lets a later argument that starts with '-' through as one.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-' || IsNegativeNumber(arg)) {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--permanent") {
            options.permanent = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version" || arg == "-V") {
            version = true;
        } else if (options.error.empty()) {
            options.error = "無法辨識的選項" + Quoted(arg);
        }
    }
    // Asking for help always works, whatever else is on the line.
    if (help) {
        // Resetting drops every flag and any error, so "--help --bogus" still yields a plain Help.
        options = CCliOptions{};
        options.command = Command::Help;
        return options;
    }
    if (!options.error.empty())
        return options;
    if (version) {
        options.command = Command::Version;
        if (!positional.empty())
            options.error = "多餘的參數" + Quoted(positional.front());
        return options;
    }
    if (positional.empty()) {
        options.error = "缺少子指令（detect、test、local-test、open 或 close）";
        return options;
    }

    const std::string_view name = positional.front();
    bool known = false;
    // The loop does not stop at a match; the names are unique, so at most one entry matches.
    for (const auto& [text, command] : kSubcommands) {
        if (text == name) {
            options.command = command;
            known = true;
        }
    }
    if (!known) {
        options.error = "無法辨識的子指令" + Quoted(name);
        return options;
    }

    // next is the index of the first positional not yet used: for "open 8080 x", next becomes 2
    // and "x" is reported as extra.
    size_t next = 1;
    if (TakesPort(options.command)) {
        if (positional.size() < 2) {
            options.error = "子指令" + Quoted(name) + "需要指定通訊埠（1 到 65535）";
            return options;
        }
        if (!ParsePort(positional[1], options.port, options.error))
            return options;
        next = 2;
    }
    // The --permanent check runs only when no extra positional was found, so each call reports at
    // most one error.
    if (positional.size() > next)
        options.error = "多餘的參數" + Quoted(positional[next]);
    else if (options.permanent && options.command != Command::Open)
        options.error = "選項「--permanent」只能用於子指令「open」";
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
    return std::string("用法：") + std::string(kProgram) + " [--json] [--permanent] 子指令 [通訊埠]\n" +
           "\n"
           "不開啟視窗，執行 Velmora 的各項檢測，並即時印出寫入訊息記錄的每一行。\n"
           "\n"
           "子指令：\n"
           "  detect             檢測 IP 位址：取得連外、閘道與本機 IP 位址\n"
           "  test 通訊埠        檢測後測試內外 IP 對應：連外 IP 位址上的此通訊埠能否連回本機\n"
           "  local-test 通訊埠  檢測後進行本機測試：對本機 IP 位址測試此通訊埠\n"
           "  open 通訊埠        檢測後要求路由器將此 TCP 通訊埠轉送至本機\n"
           "  close 通訊埠       檢測後要求路由器移除此通訊埠的轉送\n"
           "\n"
           "選項：\n"
           "  --json             每行訊息輸出為一個 JSON 物件，最後再輸出一個摘要物件\n"
           "  --permanent        open：路由器只接受永久的轉送時，仍開啟永久的轉送（不會自動到期，須以 close 移除）\n"
           "  -h, --help         顯示此說明後結束\n"
           "  -V, --version      顯示版本後結束\n"
           "\n"
           "在終端機上每行訊息以其記錄顏色顯示；設定了 NO_COLOR 或輸出不是終端機時則不加顏色。\n"
           "結束狀態：0 表示檢測成功，1 表示已執行但檢測失敗，2 表示用法錯誤。\n";
}

std::string CCliOptions::VersionText()
{
    return std::string(kProgram) + " " + VELMORA_VERSION_TEXT + "\n";
}
