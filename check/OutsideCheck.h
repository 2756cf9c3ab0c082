// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class CLogWriter;

// The outside check: a check service on the Internet connects back to this
// network's public address on the test port while this program's own check
// listener holds it, and says what it found. Only a greeting that carries the
// service's token proves that the port reaches this program.

enum class CheckProtocol { Tcp, Udp };

// "tcp" or "udp", as the service names them.
std::string_view CheckProtocolName(CheckProtocol protocol);

// What the check came to, as far as it can be trusted.
enum class OutsideVerdict {
    NotRun,        // no check was made
    Proven,        // the service reached this program's own listener
    OtherService,  // the service reached something else on the port
    NotReachable,  // the service could not reach the port: `reason` says how
    NoVerdict,     // the service gave no answer to go by: `why` says why
    ReachableUnproven,  // an echo service says the port is reachable; nothing proves it reached this computer
};

// The service's reason, from its fixed list.
enum class OutsideReason {
    None,
    Answered,         // our greeting came back
    OtherService,     // another service answered
    ConnectedSilent,  // connected, nothing came
    Refused,          // the connection was refused
    TimedOut,         // no answer to the connection in time
    Unreachable,      // the address could not be reached
    Error,            // the service's connection failed otherwise
    Sent,             // UDP: the service sent its datagrams (its answer only)
    NoDatagram,       // UDP: the service sent, nothing came to our listener
    Unproven,         // an echo service's bare yes or no
};

// Why there is no verdict.
enum class NoVerdictWhy {
    None,
    NoPublicAddress,  // no public address was found to compare with
    BadServiceURL,    // the service's URL is not http or https
    ServiceDown,      // no connection to the service
    ServiceSlow,      // the service did not answer within the time allowed
    BadAnswer,        // the answer is not what the service's API gives
    AddressMismatch,  // the service saw another address than our public one
    RefusedTarget,    // the service does not check this address
    RateLimited,      // 429: too many checks; `retryAfterSeconds`
    Busy,             // 503: the service is busy or stopping; `retryAfterSeconds`
    ServiceError,     // another error status
    ListenerFailed,   // our listener could not start for another reason than a held port
    PortHeld,         // UDP: another program holds the port, so no datagram can be seen
    Inconsistent,     // the service says our greeting came, our listener saw no connection
    Cancelled,        // the run was cancelled
    EchoTcpOnly,      // UDP: an echo service checks TCP ports only
};

// What the check found. Every text that came from the service is escaped to
// printable ASCII (other bytes as \xNN) and bounded before it is kept here.
struct COutsideCheckResult {
    OutsideVerdict verdict = OutsideVerdict::NotRun;
    OutsideReason reason = OutsideReason::None;
    NoVerdictWhy why = NoVerdictWhy::None;
    CheckProtocol protocol = CheckProtocol::Tcp;
    int port = 0;
    std::string service;       // the service's URL, escaped
    bool ownListener = false;  // our check listener held the port during the check
    std::string excerpt;       // OtherService: the first bytes of what answered, escaped
    std::string address;       // the address that the service checked (valid answers only)
    int httpStatus = 0;        // the status of the failing request, where one came
    std::string errorCode;     // the service's error code, escaped
    std::string detail;        // the service's message or the client's failure, escaped
    int retryAfterSeconds = -1;
    long long serviceElapsedMs = -1;  // the service's own time for the check
    long long tookMs = 0;             // the whole check, ours
};

struct COutsideCheckRequest {
    std::string serviceURL;  // the service's base URL: http or https
    int port = 0;
    CheckProtocol protocol = CheckProtocol::Tcp;
    std::string publicIP;    // this network's public address as found
    // A NAT stands in front of the router (a carrier's or a second router's, as
    // the detection found): a failure is then not blamed on the router's forward.
    bool natInFront = false;
    // The bounds of the two requests; the service answers a check within about 5 s.
    std::chrono::milliseconds tokenWait{10000};
    std::chrono::milliseconds checkWait{20000};
    // UDP: how long to wait for the datagrams once the service has answered.
    std::chrono::milliseconds datagramWait{2000};
};

// An echo service instead of velmora-server: an URL whose path ends in "/port/"
// (http://host/port/) names one, asked GET <url><port> for
// {"ip": ..., "port": ..., "reachable": true|false}. Its answer is taken for
// what it says, TCP only, and never proves that the port reaches this program.
//
// Asks the service for a token, runs the check listener on the port, asks for
// the check and judges the answer; writes each step and the verdict to the log.
COutsideCheckResult RunOutsideCheck(CLogWriter& log, const COutsideCheckRequest& request);

// The pure parts, for tests and fuzzing.

// Printable ASCII (space to tilde) as it is, every other byte as \xNN, in at
// most `maxChars` characters; "..." follows when the text was cut there.
std::string EscapeServiceText(std::string_view bytes, std::size_t maxChars);
// A plain address in its one canonical text: a dotted quad or RFC 5952 IPv6.
bool IsCanonicalAddress(std::string_view text);

struct CTokenAnswer {
    std::string token;
    std::string address;
    std::string greeting;
};
// The token answer, strictly: nothing, with `why` (UTF-8) set, when anything is off.
std::optional<CTokenAnswer> ParseTokenAnswer(std::string_view body, int port, CheckProtocol protocol,
                                             std::string& why);

struct CCheckAnswer {
    std::string address;
    bool reachable = false;
    bool proven = false;
    OutsideReason reason = OutsideReason::None;
    long long elapsedMs = 0;
    std::string excerpt;  // escaped
};
std::optional<CCheckAnswer> ParseCheckAnswer(std::string_view body, int port, CheckProtocol protocol,
                                             std::string& why);

// Whether the URL names an echo service: http or https, no query or fragment,
// a path that ends in "/port/".
bool IsEchoServiceURL(std::string_view url);

struct CEchoAnswer {
    std::string address;
    bool reachable = false;
};
// An echo service's answer, strictly: a JSON object with "ip" a plain address
// in its canonical text, "port" ours and "reachable" true or false; nothing,
// with `why` (UTF-8) set, when anything is off.
std::optional<CEchoAnswer> ParseEchoAnswer(std::string_view body, int port, std::string& why);

// Retry-After in seconds (digits only, at most a day); -1 for anything else.
int ParseRetryAfter(std::string_view value);
