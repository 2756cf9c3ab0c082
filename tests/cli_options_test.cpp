#include "app/CliOptions.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Command = CCliOptions::Command;

struct ParseCase {
    std::vector<std::string_view> args;
    Command command;
    int port;
    bool json;
    std::string error;  // empty: valid
};

class CliOptionsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliOptionsParse, GivesCommandPortAndError)
{
    const ParseCase& c = GetParam();
    const CCliOptions options = CCliOptions::Parse(c.args);
    EXPECT_EQ(options.error, c.error);
    if (c.error.empty()) {
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.json, c.json);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsParse,
    ::testing::Values(
        ParseCase{{"detect"}, Command::Detect, 0, false, ""},
        ParseCase{{"test", "8080"}, Command::Test, 8080, false, ""},
        ParseCase{{"local-test", "1"}, Command::LocalTest, 1, false, ""},
        ParseCase{{"open", "65535"}, Command::Open, 65535, false, ""},
        ParseCase{{"close", "080"}, Command::Close, 80, false, ""},
        ParseCase{{"--json", "test", "443"}, Command::Test, 443, true, ""},
        ParseCase{{"test", "443", "--json"}, Command::Test, 443, true, ""},
        ParseCase{{"--", "detect"}, Command::Detect, 0, false, ""},
        ParseCase{{"--help"}, Command::Help, 0, false, ""},
        ParseCase{{"-h"}, Command::Help, 0, false, ""},
        ParseCase{{"bogus", "--help"}, Command::Help, 0, false, ""},
        ParseCase{{"test", "0", "--help"}, Command::Help, 0, false, ""},
        ParseCase{{"--version"}, Command::Version, 0, false, ""},
        ParseCase{{"-V"}, Command::Version, 0, false, ""},
        ParseCase{{}, Command::Help, 0, false, "missing subcommand (detect, test, local-test, open or close)"},
        ParseCase{{"--json"}, Command::Help, 0, false, "missing subcommand (detect, test, local-test, open or close)"},
        ParseCase{{"test"}, Command::Help, 0, false, "'test' needs a PORT from 1 to 65535"},
        ParseCase{{"local-test"}, Command::Help, 0, false, "'local-test' needs a PORT from 1 to 65535"},
        ParseCase{{"open", "--json"}, Command::Help, 0, false, "'open' needs a PORT from 1 to 65535"},
        ParseCase{{"test", "0"}, Command::Help, 0, false, "port '0' is outside 1 to 65535"},
        ParseCase{{"test", "65536"}, Command::Help, 0, false, "port '65536' is outside 1 to 65535"},
        ParseCase{{"test", "70000"}, Command::Help, 0, false, "port '70000' is outside 1 to 65535"},
        ParseCase{{"test", "-1"}, Command::Help, 0, false, "port '-1' is outside 1 to 65535"},
        ParseCase{{"test", "99999999999999999999999"}, Command::Help, 0, false,
                  "port '99999999999999999999999' is outside 1 to 65535"},
        ParseCase{{"test", "http"}, Command::Help, 0, false, "port 'http' is not a number"},
        ParseCase{{"test", "80x"}, Command::Help, 0, false, "port '80x' is not a number"},
        ParseCase{{"test", "+80"}, Command::Help, 0, false, "port '+80' is not a number"},
        ParseCase{{"test", " 80"}, Command::Help, 0, false, "port ' 80' is not a number"},
        ParseCase{{"test", ""}, Command::Help, 0, false, "port '' is not a number"},
        ParseCase{{"probe"}, Command::Help, 0, false, "unknown subcommand 'probe'"},
        ParseCase{{"Detect"}, Command::Help, 0, false, "unknown subcommand 'Detect'"},
        ParseCase{{"8080"}, Command::Help, 0, false, "unknown subcommand '8080'"},
        ParseCase{{"detect", "8080"}, Command::Help, 0, false, "unexpected argument '8080'"},
        ParseCase{{"test", "80", "81"}, Command::Help, 0, false, "unexpected argument '81'"},
        ParseCase{{"--version", "detect"}, Command::Help, 0, false, "unexpected argument 'detect'"},
        ParseCase{{"--colour", "detect"}, Command::Help, 0, false, "unknown option '--colour'"},
        ParseCase{{"detect", "-x"}, Command::Help, 0, false, "unknown option '-x'"},
        ParseCase{{"--", "--json"}, Command::Help, 0, false, "unknown subcommand '--json'"}));

TEST(CliOptions, HelpNamesEveryCommandAndTheExitStatuses)
{
    const std::string help = CCliOptions::HelpText();
    for (const char* word : {"detect", "test PORT", "local-test PORT", "open PORT", "close PORT", "--json",
                             "--help", "--version", "NO_COLOR", "Exit status"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(CliOptions, VersionTextCarriesTheBuildVersion)
{
    EXPECT_EQ(CCliOptions::VersionText(), std::string("velmora-cli ") + VELMORA_VERSION_TEXT + "\n");
}

}  // namespace
