// SPDX-License-Identifier: MIT
// The velmora-cli program itself, for what it decides before any check runs.

#include "CliProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>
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
    // Each row names a fragment of the message. For quoted input, the fragment checks that the
    // argument is echoed back, and the last two rows check that control characters come back as
    // '?'.
    const Case cases[] = {
        {{}, "缺少子指令"},
        {{"test"}, "子指令「test」需要指定通訊埠"},
        {{"local-test"}, "子指令「local-test」需要指定通訊埠"},
        {{"test", "0"}, "通訊埠「0」不在 1 到 65535 的範圍內"},
        {{"test", "70000"}, "通訊埠「70000」不在 1 到 65535 的範圍內"},
        {{"open", "-5"}, "「-5」"},
        {{"close", "ssh"}, "通訊埠「ssh」不是數字"},
        {{"probe"}, "「probe」"},
        {{"detect", "--verbose"}, "「--verbose」"},
        {{"detect", "extra"}, "「extra」"},
        {{"--color=sometimes", "detect"}, "選項「--color」的值「sometimes」無法辨識"},
        {{"detect", "--color"}, "選項「--color」需要指定時機"},
        {{"check"}, "子指令「check」需要指定通訊埠"},
        {{"--udp", "test", "8080"}, "選項「--udp」只能用於子指令「check」"},
        {{"check", "8080", "--service=ftp://x"}, "選項「--service」的值「ftp://x」不是 http 或 https 網址"},
        {{"check", "8080", "--service"}, "選項「--service」需要指定檢測服務的網址"},
        // Control characters in what was typed must neither break the line
        // nor reach the terminal.
        {{"test", "80\n"}, "通訊埠「80?」不是數字"},
        {{"probe\x1b[2J"}, "「probe?[2J」"},
    };
    for (const Case& c : cases) {
        // RunCli starts the built program with these arguments and collects its exit status and
        // both output streams.
        const Result result = RunCli(c.args);
        SCOPED_TRACE(c.named);
        // The usage error exits with status 2, writes nothing to standard output and writes
        // exactly one line to standard error.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        // The first newline must be the last character, so the message is one line that ends in a
        // newline.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        // rfind at position 0 is a starts-with test: the line must begin with the program's
        // prefix.
        EXPECT_EQ(result.err.rfind("velmora-cli: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("（請執行 velmora-cli --help 查看用法）\n"), std::string::npos) << result.err;
    }
}

TEST(CliProgram, HelpAndVersionGoToStandardOutput)
{
    for (const char* flag : {"--help", "-h"}) {
        const Result help = RunCli({flag});
        EXPECT_EQ(help.status, 0);
        // rfind at position 0 requires the help text to begin with this usage synopsis.
        EXPECT_EQ(help.out.rfind("用法：velmora-cli [--json] [--permanent] [--udp] [--service=網址] [--color=時機] [--banner] "
                                 "子指令 [通訊埠]\n",
                                 0),
                  0u)
            << help.out;
        EXPECT_EQ(help.err, "");
    }
    const Result version = RunCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velmora-cli ") + VELMORA_VERSION_TEXT + "\n");
    EXPECT_EQ(version.err, "");
}

TEST(CliProgram, HelpOrVersionThatCannotBeWrittenFails)
{
    // Writes to /dev/full fail with ENOSPC, so the test is skipped where the device cannot be
    // opened for writing.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not writable here";
    for (const char* flag : {"--help", "--version"}) {
        // The shell points only standard output at /dev/full and then execs the program with $0 as
        // the program path and $1 as the flag. Because of exec, the status seen is the program's
        // own.
        const Result result = cli_process::Run(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", cli_process::Program(), flag});
        EXPECT_EQ(result.status, 1) << flag;
        EXPECT_NE(result.err.find("velmora-cli: 無法寫出輸出："), std::string::npos) << result.err;
    }
}

TEST(CliProgram, RawEightBitControlBytesInAnArgumentAreShownAsQuestionMarks)
{
    // The two literals join into one argument. Each byte escaped here must be shown as '?', and
    // the plain letters between them must be kept.
    const Result result = RunCli({"probe\x9b" "2J\x85"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("「probe?2J?」"), std::string::npos) << result.err;
}

// A server without a desktop runs velmora-cli: it needs none of the desktop's libraries.
TEST(CliProgram, NeedsNoDesktopLibrary)
{
    // ldd lists the shared libraries that the binary loads, and the test requires it to succeed so
    // that an empty listing cannot pass.
    const Result ldd = cli_process::Run({"/usr/bin/ldd", VELMORA_CLI});
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    // The names are matched as substrings, so any soname version of these libraries counts.
    for (const char* library : {"libQt6Widgets", "libQt6Gui", "libX11", "libxcb", "libEGL", "libGLX", "libOpenGL"})
        EXPECT_EQ(ldd.out.find(library), std::string::npos) << library << " in\n" << ldd.out;
}

}  // namespace
