// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

// The bounds of one POST: the whole transfer, connecting included, ends after
// `total`; an answer whose body grows past `maxBody` bytes is not read on.
struct HttpPostLimits {
    std::chrono::milliseconds total{10000};
    std::chrono::milliseconds connect{5000};
    std::size_t maxBody = 16 * 1024;
    // Over IPv4 only, so that a service that reads the caller's address sees
    // the same address as the echo page.
    bool ipv4Only = true;
};

// What came back: the status line's code, the body and the Retry-After header
// as sent (empty when there was none).
struct HttpPostAnswer {
    long status = 0;
    std::string body;
    std::string retryAfter;
};

// Why a POST gave no answer.
enum class HttpPostFailure {
    Refused,     // the URL is not http or https, or names no host
    Connection,  // no connection: name not found, refused, unreachable, TLS failure
    TimedOut,    // the total time ran out
    TooLarge,    // the body grew past the limit
    Cancelled,   // the run was cancelled
    Other,       // the transfer failed otherwise
};

struct HttpPostResult {
    bool ok = false;
    HttpPostAnswer answer;
    HttpPostFailure failure = HttpPostFailure::Other;
    // The client library's text for a failure.
    std::string error;
};

// A small JSON body POSTed to an URL over http or https, bounded in time and
// size, with the application's name as user agent and proxies as the
// environment sets them. Redirects are not followed.
class IHttpPost {
public:
    virtual ~IHttpPost() = default;
    virtual HttpPostResult PostJson(const std::string& url, const std::string& body, const HttpPostLimits& limits) = 0;
    // A GET of a JSON answer, with the same bounds and outcomes as a POST.
    virtual HttpPostResult GetJson(const std::string& url, const HttpPostLimits& limits) = 0;
};

inline IHttpPost& HttpPost() { return Service<IHttpPost>::Get(); }

}  // namespace platform
