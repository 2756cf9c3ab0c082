// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// One answer of the service, before the HTTP server adds the headers that
// every answer carries (CommonHeaders()).
struct HttpAnswer {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    // Headers of this answer alone (Allow, Retry-After); one named like a
    // common header takes its place (the page's Content-Security-Policy).
    std::vector<std::pair<std::string, std::string>> headers;
};

HttpAnswer TextAnswer(unsigned status, std::string body);
HttpAnswer JsonAnswer(unsigned status, const QJsonObject& object);
// {"error": code, "message": message}
HttpAnswer ErrorAnswer(unsigned status, std::string_view code, std::string_view message);

// On every answer: never cached, nothing to run or frame, no type sniffing,
// no referrer. No CORS header: browsers keep other sites' pages from reading
// the answers.
const std::vector<std::pair<std::string, std::string>>& CommonHeaders();

}  // namespace server
