// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A failure of the HTTP client: no network, name not found, connection refused,
// send or read failure, or a wait that ran out.
class CHttpError : public std::runtime_error {
public:
    CHttpError(int code, const std::string& what) : std::runtime_error(what), m_nCode(code) {}
    int m_nCode;  // the client library's error number
};

// A connection to one host, on which one GET is made.
class IHttpConnection {
public:
    virtual ~IHttpConnection() = default;
    // Sends a plain GET for `path` and returns the first block of body data that
    // arrives (empty when the body is empty); the rest of the body is not read.
    // The response status is not examined. Throws CHttpError.
    virtual std::string GetFirstBlock(const std::string& path) = 0;
};

// A blocking HTTP client: plain HTTP on port 80, the application's name as user
// agent, proxies as the environment sets them.
class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    // Prepares a connection to `host`. Throws CHttpError.
    virtual std::unique_ptr<IHttpConnection> Connect(const std::string& host) = 0;
};

inline IHttpClient& HttpClient() { return Service<IHttpClient>::Get(); }

struct HttpClientOptions {
    int port = 80;
    // The waits of the platform's own client, so that a stalled service cannot
    // hang the window for good.
    std::chrono::seconds connectTimeout{60};
    std::chrono::seconds idleTimeout{30};  // without any data arriving
};

// The libcurl client; the program's own instance uses the default options, a
// test may make one that talks to another port.
std::unique_ptr<IHttpClient> MakeCurlHttpClient(const HttpClientOptions& options);

// Starts libcurl for the whole program, once; both of the program's HTTP
// clients (this one and the router client's) call it before their first
// transfer. Thread-safe.
void StartCurl();

// Splits an URL into host and path, as QUrl reads it: false when the text is
// empty, names no known scheme or no host, or has a port that is no number.
// Scheme, user, port and fragment are dropped; the path (with its query) is "/"
// when the URL has none.
bool ParseUrl(const std::string& url, std::string& host, std::string& path);

}  // namespace platform
