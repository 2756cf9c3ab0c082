// SPDX-License-Identifier: MIT
#include "cli/CliOptions.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Command = CCliOptions::Command;

// One row of the parse table: the arguments after the program name, and the command, port, JSON
// flag and message that Parse must give back for them. For rows with an error, the test compares
// only the message.
struct ParseCase {
    std::vector<std::string_view> args;
    Command command;
    int port;
    bool json;
    std::string error;  // empty: valid
};

// Names each case by its arguments, so that test lists read and stay stable.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << '[';
    // Joins the arguments with single spaces inside brackets, so {"test", "8080"} prints as [test
    // 8080] and an empty list prints as [].
    for (size_t i = 0; i < c.args.size(); ++i)
        *os << (i ? " " : "") << c.args[i];
    *os << ']';
}

// A value-parameterised fixture: each ParseCase in the table below becomes one test instance, and
// gtest names it with PrintTo.
class CliOptionsParse : public ::testing::TestWithParam<ParseCase> {};

// Parse gets the arguments from the first option or subcommand on. The program name is never part
// of the vector.
TEST_P(CliOptionsParse, GivesCommandPortAndError)
{
    const ParseCase& c = GetParam();
    const CCliOptions options = CCliOptions::Parse(c.args);
    // The message is compared on every row, so a valid row also proves that Parse reported
    // nothing.
    EXPECT_EQ(options.error, c.error);
    // Command, port and json are checked only when the row expects success.
    if (c.error.empty()) {
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.json, c.json);
    }
}

// The rows set these rules. A port keeps its leading zeros ("080" gives 80). A sign, a space,
// trailing letters or an empty port are not numbers. "-1" and a digit string far past int are out
// of range, so an overflow never wraps into a valid port. --json may stand anywhere, and "--" ends
// the options. --help wins over an unknown subcommand, a bad port or an unknown option, but after
// --version a subcommand is extra. A bare "-5" is read as a subcommand, while "-xyz" is an option.
// Subcommands are case sensitive, and flag options take no "=value".
INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsParse,
    ::testing::Values(
        ParseCase{{"detect"}, Command::Detect, 0, false, ""},
        ParseCase{{"test", "8080"}, Command::Test, 8080, false, ""},
        ParseCase{{"local-test", "1"}, Command::LocalTest, 1, false, ""},
        ParseCase{{"open", "65535"}, Command::Open, 65535, false, ""},
        ParseCase{{"close", "080"}, Command::Close, 80, false, ""},
        ParseCase{{"check", "8080"}, Command::Check, 8080, false, ""},
        ParseCase{{"check"}, Command::Help, 0, false, "子指令「check」需要指定通訊埠（1 到 65535）"},
        ParseCase{{"--json", "test", "443"}, Command::Test, 443, true, ""},
        ParseCase{{"test", "443", "--json"}, Command::Test, 443, true, ""},
        ParseCase{{"--", "detect"}, Command::Detect, 0, false, ""},
        ParseCase{{"--help"}, Command::Help, 0, false, ""},
        ParseCase{{"-h"}, Command::Help, 0, false, ""},
        ParseCase{{"bogus", "--help"}, Command::Help, 0, false, ""},
        ParseCase{{"test", "0", "--help"}, Command::Help, 0, false, ""},
        ParseCase{{"--version"}, Command::Version, 0, false, ""},
        ParseCase{{"-V"}, Command::Version, 0, false, ""},
        ParseCase{{}, Command::Help, 0, false, "缺少子指令（detect、test、local-test、open、close 或 check）"},
        ParseCase{{"--json"}, Command::Help, 0, false, "缺少子指令（detect、test、local-test、open、close 或 check）"},
        ParseCase{{"test"}, Command::Help, 0, false, "子指令「test」需要指定通訊埠（1 到 65535）"},
        ParseCase{{"local-test"}, Command::Help, 0, false, "子指令「local-test」需要指定通訊埠（1 到 65535）"},
        ParseCase{{"open", "--json"}, Command::Help, 0, false, "子指令「open」需要指定通訊埠（1 到 65535）"},
        ParseCase{{"test", "0"}, Command::Help, 0, false, "通訊埠「0」不在 1 到 65535 的範圍內"},
        ParseCase{{"test", "65536"}, Command::Help, 0, false, "通訊埠「65536」不在 1 到 65535 的範圍內"},
        ParseCase{{"test", "70000"}, Command::Help, 0, false, "通訊埠「70000」不在 1 到 65535 的範圍內"},
        ParseCase{{"test", "-1"}, Command::Help, 0, false, "通訊埠「-1」不在 1 到 65535 的範圍內"},
        ParseCase{{"test", "99999999999999999999999"}, Command::Help, 0, false,
                  "通訊埠「99999999999999999999999」不在 1 到 65535 的範圍內"},
        ParseCase{{"test", "http"}, Command::Help, 0, false, "通訊埠「http」不是數字"},
        ParseCase{{"test", "80x"}, Command::Help, 0, false, "通訊埠「80x」不是數字"},
        ParseCase{{"test", "+80"}, Command::Help, 0, false, "通訊埠「+80」不是數字"},
        ParseCase{{"test", " 80"}, Command::Help, 0, false, "通訊埠「 80」不是數字"},
        ParseCase{{"test", ""}, Command::Help, 0, false, "通訊埠「」不是數字"},
        ParseCase{{"probe"}, Command::Help, 0, false, "無法辨識的子指令「probe」"},
        ParseCase{{"Detect"}, Command::Help, 0, false, "無法辨識的子指令「Detect」"},
        ParseCase{{"8080"}, Command::Help, 0, false, "無法辨識的子指令「8080」"},
        ParseCase{{"detect", "8080"}, Command::Help, 0, false, "多餘的參數「8080」"},
        ParseCase{{"test", "80", "81"}, Command::Help, 0, false, "多餘的參數「81」"},
        ParseCase{{"--version", "detect"}, Command::Help, 0, false, "多餘的參數「detect」"},
        ParseCase{{"--colour", "detect"}, Command::Help, 0, false, "無法辨識的選項「--colour」"},
        ParseCase{{"detect", "-x"}, Command::Help, 0, false, "無法辨識的選項「-x」"},
        ParseCase{{"--", "--json"}, Command::Help, 0, false, "無法辨識的子指令「--json」"},
        ParseCase{{"open", "-5"}, Command::Help, 0, false, "通訊埠「-5」不在 1 到 65535 的範圍內"},
        ParseCase{{"-5", "test"}, Command::Help, 0, false, "無法辨識的子指令「-5」"},
        ParseCase{{"test", "-"}, Command::Help, 0, false, "通訊埠「-」不是數字"},
        ParseCase{{"test", "--", "-1"}, Command::Help, 0, false, "通訊埠「-1」不在 1 到 65535 的範圍內"},
        ParseCase{{"-xyz", "detect"}, Command::Help, 0, false, "無法辨識的選項「-xyz」"},
        ParseCase{{"detect", "--colour=always"}, Command::Help, 0, false, "無法辨識的選項「--colour=always」"},
        ParseCase{{"--json=1", "detect"}, Command::Help, 0, false, "無法辨識的選項「--json=1」"},
        ParseCase{{"--color=never", "--banner=yes", "detect"}, Command::Help, 0, false,
                  "無法辨識的選項「--banner=yes」"},
        ParseCase{{"--bogus", "--help"}, Command::Help, 0, false, ""},
        ParseCase{{"--json", "--version"}, Command::Version, 0, true, ""},
        ParseCase{{"detect", "\xe9\x80\xa3"}, Command::Help, 0, false, "多餘的參數「\xe9\x80\xa3」"},
        ParseCase{{"probe\x9b"}, Command::Help, 0, false, "無法辨識的子指令「probe\x9b」"}));

// Each needle is searched for in the whole help text. The two leading spaces mean that the
// commands and options must appear as indented entries. Each command that needs a port must be
// followed by its placeholder, and the text must name the colour values, NO_COLOR and the exit
// statuses 0, 1 and 2.
TEST(CliOptions, HelpNamesEveryCommandAndTheExitStatuses)
{
    const std::string help = CCliOptions::HelpText();
    for (const char* word : {"  detect ", "  test 通訊埠 ", "  local-test 通訊埠 ", "  open 通訊埠 ", "  close 通訊埠 ",
                             "  check 通訊埠 ", "  --udp ", "  --service=網址 ",
                             "  --json ", "  --color=時機 ", "auto", "always", "never", "  --banner ", "--help",
                             "--version", "NO_COLOR", "結束狀態：0", "1 表示", "2 表示"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(CliOptions, VersionTextCarriesTheBuildVersion)
{
    // The version text is exactly the program name, one space, the build's VELMORA_VERSION_TEXT
    // and one newline.
    EXPECT_EQ(CCliOptions::VersionText(), std::string("velmora-cli ") + VELMORA_VERSION_TEXT + "\n");
}

}  // namespace

// --permanent lets open make a forward that never expires; it means nothing to
// the other commands, so it is refused there rather than ignored.
TEST(CliOptionsPermanent, OnlyWithOpen)
{
    struct Case {
        std::vector<std::string_view> args;
        bool permanent;
        std::string error;
    };
    // The flag is accepted before the command or after the port. An error is given rather than the
    // flag being dropped whenever the command is not open.
    const Case cases[] = {
        {{"open", "8080"}, false, ""},
        {{"--permanent", "open", "8080"}, true, ""},
        {{"open", "8080", "--permanent"}, true, ""},
        {{"--permanent", "close", "8080"}, false, "選項「--permanent」只能用於子指令「open」"},
        {{"--permanent", "detect"}, false, "選項「--permanent」只能用於子指令「open」"},
    };
    for (const Case& c : cases) {
        const CCliOptions options = CCliOptions::Parse(c.args);
        EXPECT_EQ(options.error, c.error) << c.args[0];
        if (c.error.empty()) {
            // Every valid row here uses open, so the command is checked as a constant.
            EXPECT_EQ(options.command, CCliOptions::Command::Open);
            EXPECT_EQ(options.permanent, c.permanent);
        }
    }
}

// --color chooses when lines are coloured, --banner brings back the window's
// banner; both go with any command and are checked like the other options.
TEST(CliOptionsOutput, ColorAndBanner)
{
    using When = CLogPrinter::ColorWhen;
    struct Case {
        std::vector<std::string_view> args;
        When color;
        bool banner;
        std::string error;
    };
    // --color takes its value after '=' or as the next argument, and the values are case
    // sensitive. When --color is given twice, the second value counts. A bare --color consumes the
    // next word even when that word is a subcommand, so "--color detect" fails on the value
    // "detect". Only a trailing --color gets the message about a missing value. An empty
    // "--color=" counts as an unknown value, not a missing one.
    const Case cases[] = {
        {{"detect"}, When::Auto, false, ""},
        {{"--color=auto", "detect"}, When::Auto, false, ""},
        {{"--color=always", "detect"}, When::Always, false, ""},
        {{"detect", "--color=never"}, When::Never, false, ""},
        {{"--color", "always", "test", "80"}, When::Always, false, ""},
        {{"--color=never", "--color=always", "detect"}, When::Always, false, ""},  // the last one counts
        {{"--banner", "detect"}, When::Auto, true, ""},
        {{"test", "80", "--banner", "--color=never"}, When::Never, true, ""},
        {{"--color=blue", "detect"}, When::Auto, false, "選項「--color」的值「blue」無法辨識（應為 auto、always 或 never）"},
        {{"--color=", "detect"}, When::Auto, false, "選項「--color」的值「」無法辨識（應為 auto、always 或 never）"},
        {{"--color=Always", "detect"}, When::Auto, false,
         "選項「--color」的值「Always」無法辨識（應為 auto、always 或 never）"},
        {{"--color", "detect"}, When::Auto, false, "選項「--color」的值「detect」無法辨識（應為 auto、always 或 never）"},
        {{"detect", "--color"}, When::Auto, false, "選項「--color」需要指定時機（auto、always 或 never）"},
    };
    for (const Case& c : cases) {
        const CCliOptions options = CCliOptions::Parse(c.args);
        // Labels each row by its first and last argument, because an EXPECT inside a loop does not
        // say on its own which row failed.
        SCOPED_TRACE(std::string(c.args[0]) + " " + std::string(c.args.back()));
        EXPECT_EQ(options.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(options.color, c.color);
            EXPECT_EQ(options.banner, c.banner);
        }
    }
}

// check asks a check service from outside; --udp chooses its protocol and
// --service the service, which test also takes. Elsewhere both are refused
// rather than ignored, and the service must be an http or https URL.
TEST(CliOptionsCheck, UdpAndService)
{
    struct Case {
        std::vector<std::string_view> args;
        bool udp;
        std::string service;
        std::string error;
    };
    // --service takes its value after '=' or as the next argument, and test accepts it while open
    // does not. An empty value fails the http or https check rather than the missing-value check.
    // "--udp=1" is an unknown option, like "--json=1". Rows with an error expect udp false and
    // service empty, but only the message is compared for them.
    const Case cases[] = {
        {{"check", "8080"}, false, "", ""},
        {{"check", "8080", "--udp"}, true, "", ""},
        {{"--service=https://check.example/", "check", "8080"}, false, "https://check.example/", ""},
        {{"--service", "http://127.0.0.1:8088", "test", "80"}, false, "http://127.0.0.1:8088", ""},
        {{"--udp", "test", "80"}, false, "", "選項「--udp」只能用於子指令「check」"},
        {{"--service=http://a.example", "open", "80"}, false, "", "選項「--service」只能用於子指令「check」與「test」"},
        {{"--service=ftp://a.example", "check", "80"}, false, "", "選項「--service」的值「ftp://a.example」不是 http 或 https 網址"},
        {{"--service=", "check", "80"}, false, "", "選項「--service」的值「」不是 http 或 https 網址"},
        {{"check", "80", "--service"}, false, "", "選項「--service」需要指定檢測服務的網址"},
        {{"--udp=1", "check", "80"}, false, "", "無法辨識的選項「--udp=1」"},
    };
    for (const Case& c : cases) {
        const CCliOptions options = CCliOptions::Parse(c.args);
        SCOPED_TRACE(std::string(c.args[0]) + " " + std::string(c.args.back()));
        EXPECT_EQ(options.error, c.error);
        // udp and service are checked only on rows where Parse succeeded.
        if (c.error.empty()) {
            EXPECT_EQ(options.udp, c.udp);
            EXPECT_EQ(options.service, c.service);
        }
    }
}
