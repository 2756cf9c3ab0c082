// SPDX-License-Identifier: MIT
#include "cli/CliOptions.h"

#include <QCommandLineParser>
#include <QStringList>
#include <array>
#include <charconv>
#include <utility>

namespace {

constexpr std::string_view kProgram = "velmora-cli";

constexpr std::array<std::pair<std::string_view, CCliOptions::Command>, 6> kSubcommands{{
    {"detect", CCliOptions::Command::Detect},
    {"test", CCliOptions::Command::Test},
    {"local-test", CCliOptions::Command::LocalTest},
    {"open", CCliOptions::Command::Open},
    {"close", CCliOptions::Command::Close},
    {"check", CCliOptions::Command::Check},
}};

std::string Quoted(std::string_view text)
{
    return "「" + std::string(text) + "」";
}

bool IsNegativeNumber(std::string_view arg)
{
    return arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Decimal digits only: no sign, no blanks, nothing after the number. Written by
// hand because the messages tell a word from a number out of range.
bool ParsePort(std::string_view text, int& port, std::string& error)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits && !IsNegativeNumber(text)) {
        error = "通訊埠" + Quoted(text) + "不是數字";
        return false;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        error = "通訊埠" + Quoted(text) + "不在 1 到 65535 的範圍內";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// QCommandLineParser reads "-5" as an option, but it is a port typed wrong and
// must reach the port's check as typed; behind this mark it is a positional
// argument. No argument holds the mark: Latin-1 text ends at U+00FF.
constexpr char16_t kNegativeNumberMark = u'\u0100';

// Latin-1 gives each byte of an argument one character and back, so that a
// message quotes the argument byte for byte, whatever its encoding.
QString ToParser(std::string_view arg)
{
    const QString text = QString::fromLatin1(arg.data(), static_cast<qsizetype>(arg.size()));
    return IsNegativeNumber(arg) ? QChar(kNegativeNumberMark) + text : text;
}

std::string FromParser(QString text)
{
    if (text.startsWith(QChar(kNegativeNumberMark)))
        text.remove(0, 1);
    return text.toLatin1().toStdString();
}

// The option part of an argument: "colour" of "--colour=1", "" for no option.
std::string_view OptionName(std::string_view arg)
{
    if (arg.size() < 2 || arg[0] != '-' || arg == "--" || IsNegativeNumber(arg))
        return {};
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    return arg.substr(0, arg.find('='));
}

// The argument that named the option `name`, as typed ("-x", "--colour=1").
std::string TypedOption(const std::vector<std::string_view>& args, std::string_view name)
{
    for (std::string_view arg : args) {
        if (arg == "--")
            break;
        if (OptionName(arg) == name)
            return std::string(arg);
    }
    return "--" + std::string(name);
}

// The parser's own messages are English and name options without the dashes
// typed: a failed parse is told in our words, naming the argument as typed.
std::string ParseError(const QCommandLineParser& parser, const std::vector<std::string_view>& args)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return "無法辨識的選項" + Quoted(TypedOption(args, FromParser(unknown.front())));
    // A value given to an option that takes none: "--json=1".
    for (std::string_view arg : args) {
        if (arg == "--")
            break;
        const std::string_view option = OptionName(arg);
        if (!option.empty() && option != "color" && option != "service" && arg.find('=') != std::string_view::npos)
            return "無法辨識的選項" + Quoted(arg);
    }
    // Else an option that takes a value came last, without it.
    std::string_view last;
    for (std::string_view arg : args) {
        if (arg == "--")
            break;
        if (!OptionName(arg).empty())
            last = OptionName(arg);
    }
    if (last == "service")
        return "選項「--service」需要指定檢測服務的網址";
    return "選項「--color」需要指定時機（auto、always 或 never）";
}

}  // namespace

CCliOptions CCliOptions::Parse(const std::vector<std::string_view>& args)
{
    CCliOptions options;
    QCommandLineParser parser;
    // A word after one dash is one option's name ("-h"), not a bundle of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption permanent(QStringLiteral("permanent"));
    const QCommandLineOption color(QStringLiteral("color"), QString(), QStringLiteral("when"));
    const QCommandLineOption banner(QStringLiteral("banner"));
    const QCommandLineOption udp(QStringLiteral("udp"));
    const QCommandLineOption service(QStringLiteral("service"), QString(), QStringLiteral("url"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("version")});
    parser.addOptions({json, permanent, color, banner, udp, service, help, version});

    QStringList arguments{QString::fromLatin1(kProgram.data(), static_cast<qsizetype>(kProgram.size()))};
    for (std::string_view arg : args)
        arguments.push_back(ToParser(arg));
    const bool parsed = parser.parse(arguments);

    // Asking for help always works, whatever else is on the line.
    if (parser.isSet(help)) {
        options.command = Command::Help;
        return options;
    }
    if (!parsed) {
        options.error = ParseError(parser, args);
        return options;
    }
    if (parser.isSet(color)) {
        const std::string when = FromParser(parser.value(color));
        if (when == "auto") {
            options.color = CLogPrinter::ColorWhen::Auto;
        } else if (when == "always") {
            options.color = CLogPrinter::ColorWhen::Always;
        } else if (when == "never") {
            options.color = CLogPrinter::ColorWhen::Never;
        } else {
            options.error = "選項「--color」的值" + Quoted(when) + "無法辨識（應為 auto、always 或 never）";
            return options;
        }
    }
    options.json = parser.isSet(json);
    options.permanent = parser.isSet(permanent);
    options.banner = parser.isSet(banner);
    options.udp = parser.isSet(udp);
    if (parser.isSet(service)) {
        options.service = FromParser(parser.value(service));
        const std::string_view url = options.service;
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            options.error = "選項「--service」的值" + Quoted(url) + "不是 http 或 https 網址";
            return options;
        }
    }

    std::vector<std::string> positional;
    for (const QString& arg : parser.positionalArguments())
        positional.push_back(FromParser(arg));
    if (parser.isSet(version)) {
        options.command = Command::Version;
        if (!positional.empty())
            options.error = "多餘的參數" + Quoted(positional.front());
        return options;
    }
    if (positional.empty()) {
        options.error = "缺少子指令（detect、test、local-test、open、close 或 check）";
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
        options.error = "無法辨識的子指令" + Quoted(name);
        return options;
    }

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
    if (positional.size() > next)
        options.error = "多餘的參數" + Quoted(positional[next]);
    else if (options.permanent && options.command != Command::Open)
        options.error = "選項「--permanent」只能用於子指令「open」";
    else if (options.udp && options.command != Command::Check)
        options.error = "選項「--udp」只能用於子指令「check」";
    else if (!options.service.empty() && options.command != Command::Check && options.command != Command::Test)
        options.error = "選項「--service」只能用於子指令「check」與「test」";
    return options;
}

bool CCliOptions::TakesPort(Command command)
{
    return command == Command::Test || command == Command::LocalTest || command == Command::Open ||
           command == Command::Close || command == Command::Check;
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
    return std::string("用法：") + std::string(kProgram) +
           " [--json] [--permanent] [--udp] [--service=網址] [--color=時機] [--banner] 子指令 [通訊埠]\n" +
           "\n"
           "不開啟視窗，執行 Velmora 的各項檢測，並即時印出寫入訊息記錄的每一行。\n"
           "\n"
           "子指令：\n"
           "  detect             檢測 IP 位址：取得連外、閘道與本機 IP 位址\n"
           "  test 通訊埠        檢測後測試內外 IP 對應：連外 IP 位址上的此通訊埠能否連回本機\n"
           "  local-test 通訊埠  檢測後進行本機測試：對本機 IP 位址測試此通訊埠\n"
           "  open 通訊埠        檢測後要求路由器將此 TCP 通訊埠轉送至本機\n"
           "  close 通訊埠       檢測後要求路由器移除此通訊埠的轉送\n"
           "  check 通訊埠       檢測後請檢測服務從網際網路連回連外 IP 位址上的此通訊埠（外部檢測）\n"
           "\n"
           "選項：\n"
           "  --json             每行訊息輸出為一個 JSON 物件，最後再輸出一個摘要物件\n"
           "  --permanent        open：路由器只接受永久的轉送時，仍開啟永久的轉送（不會自動到期，須以 close 移除）\n"
           "  --udp              check：以 UDP 進行外部檢測（預設為 TCP）\n"
           "  --service=網址     check、test：檢測服務的網址（http 或 https）；test 設定後由外部檢測判定結果\n"
           "  --color=時機       何時以顏色顯示各類訊息：auto（預設，僅在終端機上且未設定 NO_COLOR 時）、\n"
           "                     always（一律加上顏色，不論 NO_COLOR）或 never（一律不加）\n"
           "  --banner           先印出視窗訊息記錄開頭的程式名稱與使用說明（預設不印出）\n"
           "  -h, --help         顯示此說明後結束\n"
           "  -V, --version      顯示版本後結束\n"
           "\n"
           "每行訊息依其種類（步驟、結果、警告、錯誤、建議）以終端機的標準顏色顯示；\n"
           "設定了 NO_COLOR 或輸出不是終端機時則不加顏色，--color 可改變這項選擇。\n"
           "結束狀態：0 表示檢測成功，1 表示已執行但檢測失敗，2 表示用法錯誤。\n";
}

std::string CCliOptions::VersionText()
{
    return std::string(kProgram) + " " + VELMORA_VERSION_TEXT + "\n";
}
