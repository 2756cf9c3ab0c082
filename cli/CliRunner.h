// SPDX-License-Identifier: MIT
#pragma once

#include "cli/CliOptions.h"
#include "cli/LogPrinter.h"
#include "check/OutsideCheck.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class CVelmoraEngine;
struct CEngineSettings;

// Runs one velmora-cli command on the engine, prints its log as it is written and
// judges the outcome from the engine's typed results.
class CCliRunner {
public:
    struct Summary {
        std::string command;
        int port = 0;  // 0: the command takes none
        std::string localIP;
        std::string publicIP;
        std::string gatewayIP;
        std::string verdict;
        int status = CCliOptions::kExitFailed;
        // The outside check, when one was made (check; test with a service).
        bool outsideRan = false;
        COutsideCheckResult outside;
    };

    CCliRunner(std::FILE* out, std::FILE* err, CLogPrinter::Style style);

    // Runs a command other than --help and --version; returns the exit status.
    int Run(const CCliOptions& options);

    const Summary& LastSummary() const { return m_summary; }

    // An address field that holds an address (not "" nor the "0.0.0.0" of a
    // failed lookup).
    static bool HasAddress(const std::string& address);
    // The final object of --json output, one line.
    static std::string SummaryJson(const Summary& summary);
    // The names of the outside check's verdict, reason and want of a verdict in
    // the JSON summary ("proven", "refused", "rate-limited").
    static std::string_view VerdictName(OutsideVerdict verdict);
    static std::string_view ReasonName(OutsideReason reason);
    static std::string_view NoVerdictName(NoVerdictWhy why);

private:
    void RunCommand(const CCliOptions& options, CVelmoraEngine& engine, CEngineSettings& settings);
    // Runs a connection test and sets the verdict from its outcome.
    void RunConnectionTest(CVelmoraEngine& engine, const CEngineSettings& settings,
                           bool (CVelmoraEngine::*test)(const CEngineSettings&));
    // Sets the verdict from the outside check's result.
    void JudgeOutsideCheck(const COutsideCheckResult& result);
    void Note(const std::string& text);

    std::FILE* m_out;
    std::FILE* m_err;
    CLogPrinter::Style m_style;
    Summary m_summary;
};
