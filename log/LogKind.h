// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// What a line of the log is, as the code that writes it knows. The window shows
// only a line's colour; velmora-cli colours its lines by kind and names the kind
// in its JSON output, so that scripts need not read the Chinese text.
enum class LogKind {
    Banner,     // the program's name, copyright and usage text at start
    Step,       // progress: a step begins, a question goes out, a hop of the trace answers
    Result,     // what a step found or did: an address, a connection that worked, a port opened
    Warning,    // a caution: the outcome may be wrong, or needs the user's attention
    Error,      // a step or a command failed
    Advice,     // what the user can do next
    Separator,  // the rule that ends a step
};

// The kind's name in velmora-cli's JSON output.
constexpr std::string_view LogKindName(LogKind kind)
{
    switch (kind) {
    case LogKind::Banner: return "banner";
    case LogKind::Step: return "step";
    case LogKind::Result: return "result";
    case LogKind::Warning: return "warning";
    case LogKind::Error: return "error";
    case LogKind::Advice: return "advice";
    case LogKind::Separator: return "separator";
    }
    return "step";
}
