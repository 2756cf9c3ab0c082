// The velmora-cli program itself, for what it decides before any check runs.

#include "CliProcess.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using cli_process::Result;
using cli_process::RunCli;

TEST(CliProgram, UsageErrorsExitTwoWithOneLineNamingTheArgument)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{}, "missing subcommand"},
        {{"test"}, "'test' needs a PORT"},
        {{"local-test"}, "'local-test' needs a PORT"},
        {{"test", "0"}, "'0'"},
        {{"test", "70000"}, "'70000'"},
        {{"open", "-5"}, "'-5'"},
        {{"close", "ssh"}, "'ssh'"},
        {{"probe"}, "'probe'"},
        {{"detect", "--verbose"}, "'--verbose'"},
        {{"detect", "extra"}, "'extra'"},
    };
    for (const Case& c : cases) {
        const Result result = RunCli(c.args);
        SCOPED_TRACE(c.named);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(result.err.rfind("velmora-cli: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    }
}

TEST(CliProgram, HelpAndVersionGoToStandardOutput)
{
    for (const char* flag : {"--help", "-h"}) {
        const Result help = RunCli({flag});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: velmora-cli", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const Result version = RunCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velmora-cli ") + VELMORA_VERSION_TEXT + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
