// SPDX-License-Identifier: MIT
#include "BenchStats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {

std::int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are scaled to nanoseconds before the nanosecond part is added.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double Median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    // With {3,1,2,4}, the sorted middle pair 2 and 3 gives 2.5; an empty list gives 0. The samples
    // are taken by value, so the caller's order is left unchanged.
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

void Report(const std::string& name, double value, const std::string& unit)
{
    std::printf("%-44s %14.3f %s\n", name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

int EnvInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (!text)
        return fallback;
    // atoi gives 0 for text that is not a number, so that text, zero and negative values all fall
    // back.
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

}  // namespace bench
