// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds on CLOCK_MONOTONIC, comparable between processes of one machine.
std::int64_t MonotonicNanoseconds();

double Median(std::vector<double> samples);

// One result line: "name value unit", so that a script can pick figures out.
void Report(const std::string& name, double value, const std::string& unit);

// A positive integer from the environment, or `fallback`.
int EnvInt(const char* name, int fallback);

}  // namespace bench
