// SPDX-License-Identifier: MIT
#pragma once

#include "cli/CliOptions.h"
#include "cli/LogPrinter.h"

#include <cstdio>
#include <string>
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

private:
    void RunCommand(const CCliOptions& options, CVelmoraEngine& engine, CEngineSettings& settings);
    // Runs a connection test and sets the verdict from its outcome.
    void RunConnectionTest(CVelmoraEngine& engine, const CEngineSettings& settings,
                           bool (CVelmoraEngine::*test)(const CEngineSettings&));
    void Note(const std::string& text);

    std::FILE* m_out;
    std::FILE* m_err;
    CLogPrinter::Style m_style;
    Summary m_summary;
};
