// SPDX-License-Identifier: MIT
#pragma once

#include "server/HttpAnswer.h"
#include "server/PageText.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// What the page shows under its form after a check (the form route's answer).
struct PageResult {
    // Empty when the check ran; else the service's error code and its English message.
    std::string error;
    std::string message;
    // Of a check that ran: its answer's "reachable", "reason" and "greeting".
    bool reachable = false;
    std::string reason;
    std::string greeting;
    std::int64_t elapsedMs = -1;
};

// Text for an HTML element or a quoted attribute: & < > " ' as entities.
std::string EscapeHtml(std::string_view text);

// The page for people: the caller's address, the form to check a port (with
// `port` filled in), and a check's result when there is one. Static HTML, its
// own style and a little script that asks the JSON API; without the script the
// form posts to /check. Every text that came from outside is escaped.
HttpAnswer PageAnswer(unsigned status, PageLanguage language, std::string_view address, std::string_view port,
                      const std::optional<PageResult>& result = std::nullopt);

// The page's Content-Security-Policy: only its own style and script (by their
// hashes), requests and forms to its own origin, never in a frame.
const std::string& PagePolicy();

}  // namespace server
