// SPDX-License-Identifier: MIT
// velmora-server itself in the simulated home network and Internet
// (tests/netns/simnet.sh up --service): the service runs on the Internet host
// 198.51.100.80:8080 (reverse proxies on :8081, and on :8082 one that adds a
// malformed entry), the asker is the computer 192.168.1.10 behind the home
// router whose public address is 203.0.113.5. Requests and listeners run on
// this program's threads inside the namespaces; the service only ever sees
// what comes through the routers.

#include "server/Greeting.h"
#include "support/server/HttpProbe.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace server_testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Every request in this program connects to this address, and it is also the source address a
// computer listener expects to see when a check comes through the home router's forward.
constexpr const char* kService = "198.51.100.80";
constexpr std::uint16_t kServicePort = 8080;
constexpr std::uint16_t kProxyPort = 8081;
constexpr std::uint16_t kPortAddingProxyPort = 8082;
// The address every reply is expected to name as the client, whether the request came straight
// from the computer or through a reverse proxy.
constexpr const char* kPublic = "203.0.113.5";
// Generous bounds for what ends in well under a second on a quiet machine.
constexpr auto kWait = 30s;

// The script of the source tree: from VELMORA_SOURCE_DIR, else the first
// folder above this program that holds it.
std::string Script()
{
    // The same relative path is the fallback at the end. It is then resolved against the current
    // directory.
    const std::filesystem::path relative = "tests/netns/simnet.sh";
    // When the variable is set, it decides alone; whether the script exists there is not checked.
    if (const char* source = std::getenv("VELMORA_SOURCE_DIR"))
        return (std::filesystem::path(source) / relative).string();
    // The error_code overloads report failures instead of throwing. If the link cannot be read,
    // the path is empty, its parent is empty and the loop does not run.
    std::error_code error;
    // The search starts in the folder holding the executable and climbs one level at a time; the
    // filesystem root itself is never tested.
    for (std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
         !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / relative, error))
            return (folder / relative).string();
    }
    return relative.string();
}

// Runs `command` through /bin/sh with stdout and stderr sent to a fresh temporary file. Returns
// true only for exit status 0 and fills `output` with everything printed, when asked. If the file
// cannot be made, the command is not run at all.
bool Shell(const std::string& command, std::string* output = nullptr)
{
    char path[] = "/tmp/velmora-simnet-XXXXXX";
    // The descriptor is closed at once: the shell reopens the file by name with the redirection.
    const int fd = ::mkstemp(path);
    if (fd == -1)
        return false;
    ::close(fd);
    // The template path holds no spaces or shell characters, so it can be pasted into the command
    // unquoted.
    const bool ok = std::system((command + " >" + path + " 2>&1").c_str()) == 0;
    if (output != nullptr) {
        std::ifstream in(path);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path);
    return ok;
}

// Whole file as text; an empty string when it cannot be opened.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Moves the calling thread into a named network namespace and back. Sockets
// made meanwhile stay in that namespace whichever thread uses them later.
class ScopedNetworkNamespace {
public:
    // The current namespace is opened before switching, so the destructor can return to it.
    // /proc/thread-self is used because setns moves only the calling thread.
    explicit ScopedNetworkNamespace(const std::string& name)
        : m_original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // True only when both descriptors opened and setns succeeded. Otherwise the thread stays
        // where it was, and the destructor only closes what it opened.
        m_entered = target != -1 && m_original != -1 && ::setns(target, CLONE_NEWNET) == 0;
        if (target != -1)
            ::close(target);
    }
    // Returns only when it actually moved, so a failed entry never switches the thread anywhere.
    ~ScopedNetworkNamespace()
    {
        if (m_entered)
            ::setns(m_original, CLONE_NEWNET);
        if (m_original != -1)
            ::close(m_original);
    }
    bool Entered() const { return m_entered; }

private:
    int m_original;
    bool m_entered = false;
};

// IPv4 socket address from dotted text, with the port converted to network byte order.
sockaddr_in V4(const std::string& address, std::uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

// Dotted-quad text of the address, ignoring the port.
std::string AddressOf(const sockaddr_in& in)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// One request from the current namespace, from `source` when given.
HttpReply Exchange(std::uint16_t port, const std::string& request, const std::string& source = {})
{
    // Any failure before the request is sent returns a default HttpReply, which the tests see as a
    // missing status.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    if (!source.empty()) {
        const sockaddr_in local = V4(source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return {};
        }
    }
    const sockaddr_in remote = V4(kService, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return {};
    }
    // The loop handles partial sends. MSG_NOSIGNAL turns a peer reset into an error instead of a
    // SIGPIPE that would end the test program. On error, sending stops and whatever reply came is
    // still read.
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    // Reading ends when the peer closes (recv returns 0), on an error, or after kWait. The 100 ms
    // poll timeout keeps re-checking the deadline. A reply counts as complete only once the
    // service closes the connection.
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Only EINTR is retried; an orderly close and every other error end the read.
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    // Parsed even when partial or empty, so a cut-off reply shows up as a failed status check.
    return ParseReply(received);
}

// A TCP listener on the computer: it answers each connection with `reply`
// (maybe nothing) and holds it open until the peer closes, one at a time, and
// notes where each came from. Made inside the computer's namespace.
class CComputerListener {
public:
    // SO_REUSEADDR lets consecutive tests bind the same port again while earlier connections
    // linger in TIME_WAIT. The thread starts even when bind or listen failed; callers test
    // Listening().
    CComputerListener(std::uint16_t port, std::string reply) : m_reply(std::move(reply))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in address = V4("0.0.0.0", port);
        // Listening all addresses of the computer's namespace, so connections forwarded by the
        // home router arrive here.
        m_listening = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(m_fd, 16) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    // Run sees m_stop within one 50 ms poll, both while waiting for a connection and while holding
    // one. Joining before closing m_fd keeps the thread from polling a closed descriptor.
    ~CComputerListener()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool Listening() const { return m_listening; }
    // Returns a copy under the lock, because Run appends from its own thread.
    std::vector<std::string> Peers()
    {
        std::lock_guard lock(m_mutex);
        return m_peers;
    }

private:
    // Connections are served strictly one after another. A second check waits in the backlog until
    // the first peer closes.
    void Run()
    {
        while (!m_stop.load()) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int connection = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            {
                std::lock_guard lock(m_mutex);
                // The peer is recorded before anything is sent, so a connection that gets no reply
                // still counts.
                m_peers.push_back(AddressOf(peer));
            }
            // An empty reply sends nothing, which the connected-silent case needs.
            if (!m_reply.empty())
                ::send(connection, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            char buffer[256];
            pollfd open{connection, POLLIN, 0};
            // Incoming bytes are read and thrown away. The connection closes only when the peer
            // closes or errors (recv returns 0 or less) or the listener stops, so the checking
            // side decides when the exchange ends.
            while (!m_stop.load())
                if (::poll(&open, 1, 50) > 0 && ::recv(connection, buffer, sizeof buffer, 0) <= 0)
                    break;
            ::close(connection);
        }
    }

    const std::string m_reply;
    int m_fd = -1;
    bool m_listening = false;
    // Atomic because the destructor writes it on the test's thread while Run reads it.
    std::atomic<bool> m_stop{false};
    // Guards m_peers only.
    std::mutex m_mutex;
    std::vector<std::string> m_peers;
    std::thread m_thread;
};

// One received datagram: its payload, the sender's dotted address and the sender's port in host
// byte order.
struct Datagram {
    std::string bytes;
    std::string from;
    std::uint16_t port = 0;
};

// A UDP socket of the computer on `port`. Made inside the computer's namespace.
class CComputerUdp {
public:
    // No SO_REUSEADDR here; Bound() reports whether the port could be taken.
    explicit CComputerUdp(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = V4("0.0.0.0", port);
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~CComputerUdp() { ::close(m_fd); }
    bool Bound() const { return m_bound; }

    // What arrives until `count` datagrams have come or `wait` has passed.
    std::vector<Datagram> Receive(std::size_t count, Clock::duration wait)
    {
        std::vector<Datagram> got;
        const auto until = Clock::now() + wait;
        // Polls in 50 ms steps so the deadline is re-checked. recvfrom errors are skipped and the
        // loop goes on until the count or the deadline is reached.
        while (got.size() < count && Clock::now() < until) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            // A datagram larger than this buffer is cut to 2048 bytes.
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Zero-length datagrams are kept as empty payloads.
            if (n >= 0)
                got.push_back({std::string(buffer, static_cast<std::size_t>(n)), AddressOf(from), ntohs(from.sin_port)});
        }
        return got;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Compact JSON text of `object`, used as a request body.
std::string Body(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

class ServiceInSimulatedNetwork : public ::testing::Test {
protected:
    // Runs even after a fatal assertion, so a built network is always torn down.
    void TearDown() override { Down(); }

    // Builds the network with the service; after GTEST_SKIP when this machine cannot.
    void Up(const std::string& options)
    {
        // GTEST_SKIP and ASSERT here return only from Up. Test bodies call it through UP_OR_RETURN
        // so they stop as well.
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "socat", "sysctl", "python3", "setpriv"})
            if (!Shell(std::string("command -v ") + tool))
                GTEST_SKIP() << tool << " is not installed";
        // The prefix is chosen once per fixture object, from the process id, so tests that rebuild
        // the network keep the same names. A throwaway namespace shows whether this machine allows
        // creating them at all.
        if (m_prefix.empty()) {
            m_prefix = "v5s" + std::to_string(::getpid());
            if (!Shell("ip netns add " + m_prefix + "-probe"))
                GTEST_SKIP() << "this machine refuses to create network namespaces";
            Shell("ip netns del " + m_prefix + "-probe");
        }
        // Set before the script runs, so a partly built network is still taken down after a failed
        // "up".
        m_up = true;
        std::string output;
        // VELMORA_SERVER must expand to a string literal: it is joined to its neighbours at
        // compile time. The script's combined output is shown only when it fails.
        ASSERT_TRUE(Shell("bash " + Script() + " up --prefix " + m_prefix + " --service " VELMORA_SERVER " " +
                              options,
                          &output))
            << "simnet.sh up failed: " << output;
    }

    // Safe to call twice: it acts only while m_up is set and clears it.
    void Down()
    {
        if (m_up)
            Shell("bash " + Script() + " down --prefix " + m_prefix);
        m_up = false;
    }

    // For example, with prefix v5s1234 the role "pc" names the namespace v5s1234-pc.
    std::string Namespace(const std::string& role) const { return m_prefix + "-" + role; }
    // The log written under the script's run directory; an empty string while none exists.
    std::string ServiceLog() const { return ReadFile("/run/simnet-" + m_prefix + "/velmora-server.log"); }

    // Runs `what` on this thread inside the namespace of `role`.
    template <class What>
    auto In(const std::string& role, What what)
    {
        // The guard lives until `what` returns. If entering fails, the failure is recorded and
        // `what` still runs, in the thread's original namespace.
        ScopedNetworkNamespace inside(Namespace(role));
        EXPECT_TRUE(inside.Entered()) << role;
        return what();
    }

    // One request from the namespace of `role` (from `source` when given).
    HttpReply Request(const std::string& role, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::uint16_t port = kServicePort, const std::string& source = {})
    {
        const std::string text = RequestText(method, path, headers, body);
        return In(role, [&] { return Exchange(port, text, source); });
    }

    // POST /v1/token asking for `port` and `protocol`. `via` picks the service itself or one of
    // the proxy ports.
    HttpReply Token(std::uint16_t port, const char* protocol = "tcp", const std::string& role = "pc",
                    std::uint16_t via = kServicePort, const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        return Request(role, "POST", "/v1/token",
                       Body({{"port", port}, {"protocol", protocol}}), headers, via);
    }

    // A token for the computer; empty (after a failure) when none came.
    std::string TokenText(std::uint16_t port, const char* protocol = "tcp")
    {
        // Only EXPECT here, so the caller goes on. A failed request gives an empty token, because
        // a missing "token" member converts to an empty string; callers guard with
        // ASSERT_FALSE(token.empty()).
        const HttpReply reply = Token(port, protocol);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.Json().value("token").toString().toStdString();
    }

    HttpReply Check(const QJsonObject& body, const std::string& role = "pc", std::uint16_t via = kServicePort,
                    const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        return Request(role, "POST", "/v1/check", Body(body), headers, via);
    }

    // The plain case: only the token, from the computer, straight to the service.
    HttpReply Check(const std::string& token) { return Check(QJsonObject{{"token", QString::fromStdString(token)}}); }

    // The process of velmora-server in the Internet host's namespace.
    std::optional<int> ServerPid() const
    {
        std::string pids;
        // Every process in the Internet host's namespace is examined, and the first whose name
        // matches is returned.
        Shell("ip netns pids " + Namespace("inet"), &pids);
        std::istringstream in(pids);
        for (int pid; in >> pid;)
            if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "velmora-server\n")
                return pid;
        return std::nullopt;
    }

    std::string m_prefix;
    bool m_up = false;
};

// Runs Up and leaves the calling test body when Up skipped or failed fatally.
#define UP_OR_RETURN(options)             \
    Up(options);                          \
    if (IsSkipped() || HasFatalFailure()) \
        return

}  // namespace

// What the computer's listener sends decides the answer; the service runs as
// root and as an ordinary user.
class CheckOutcomes : public ServiceInSimulatedNetwork, public ::testing::WithParamInterface<const char*> {};

TEST_P(CheckOutcomes, WhatTheComputersListenerSendsDecidesTheAnswer)
{
    // An empty parameter runs the service as root; "65534" is passed as the user to run it as.
    const std::string user = GetParam();
    // 7070 is the one port without a forward.
    UP_OR_RETURN("--forward 8080 --forward 2222 --forward 9090 --forward 9191" +
                 (user.empty() ? std::string() : " --service-user " + user));
    if (!user.empty()) {
        const std::optional<int> pid = ServerPid();
        ASSERT_TRUE(pid);
        const std::string status = ReadFile("/proc/" + std::to_string(*pid) + "/status");
        // The status line reads "Uid:" followed by the real, effective, saved and filesystem ids,
        // separated by tabs. Matching "\nUid:\t65534\t" therefore checks the real id; the same
        // holds for the group.
        EXPECT_NE(status.find("\nUid:\t" + user + '\t'), std::string::npos) << status;
        EXPECT_NE(status.find("\nGid:\t" + user + '\t'), std::string::npos) << status;
    }

    struct Case {
        std::uint16_t port;
        // What the listener sends; "@greeting" for the greeting of this check's token.
        std::string reply;
        const char* reason;
        bool reachable;
        bool proven;
        // The excerpt of another service, if any.
        const char* greeting;
    };
    // Issued but never checked. Its greeting is later sent on 9191 in answer to a check made with
    // a different token.
    const std::string staleToken = TokenText(8080);
    // In the expected SSH excerpt, the CR and LF the listener sends appear as the escaped text
    // \x0D\x0A.
    const Case cases[] = {
        {8080, "@greeting", "answered", true, true, nullptr},
        {2222, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", "other-service", true, false,
         "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\\x0D\\x0A"},
        {9090, "", "connected-silent", true, false, nullptr},
        // The greeting of an earlier check proves nothing about this one.
        {9191, server::GreetingLine(staleToken), "other-service", true, false, nullptr},
        // A listener alone does not make a forward: the router refuses.
        {7070, "@greeting", "refused", false, false, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("port " + std::to_string(test.port));
        // Each case gets a fresh token for its own port, since a token serves only one check.
        const std::string token = TokenText(test.port);
        ASSERT_FALSE(token.empty());
        const std::string reply = test.reply == "@greeting" ? server::GreetingLine(token) : test.reply;
        // Held in an optional so it can be built inside the computer's namespace and used after In
        // returns; it is destroyed, and its thread joined, at the end of each iteration.
        std::optional<CComputerListener> listener;
        In("pc", [&] { listener.emplace(test.port, reply); });
        ASSERT_TRUE(listener->Listening());

        const HttpReply answer = Check(token);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        const QJsonObject json = answer.Json();
        EXPECT_EQ(json.value("reason").toString().toStdString(), test.reason);
        // The default is the opposite of the expected value, so a missing or non-boolean member
        // fails instead of passing by accident. The same holds for "proven" below.
        EXPECT_EQ(json.value("reachable").toBool(!test.reachable), test.reachable);
        EXPECT_EQ(json.value("proven").toBool(!test.proven), test.proven);
        EXPECT_EQ(json.value("address").toString().toStdString(), kPublic);
        EXPECT_EQ(json.value("port").toInt(), test.port);
        EXPECT_EQ(json.value("protocol").toString(), "tcp");
        EXPECT_TRUE(json.value("elapsed_ms").isDouble());
        if (test.greeting)
            EXPECT_EQ(json.value("greeting").toString().toStdString(), test.greeting);
        // The connection came from the service's host through the forward, or not at all.
        const std::vector<std::string> peers = listener->Peers();
        // A reachable port must have had exactly one connection, and its source must be the
        // service's own address, as delivered through the forward.
        if (test.reachable)
            EXPECT_EQ(peers, std::vector<std::string>{kService});
        else
            EXPECT_TRUE(peers.empty());
    }
    // The log line expected for the first case, port 8080.
    EXPECT_NE(ServiceLog().find("port=8080/tcp status=200 result=answered reachable=true proven=true"),
              std::string::npos)
        << ServiceLog();
}

// Instance names: an empty parameter becomes Root, any other becomes Nobody.
INSTANTIATE_TEST_SUITE_P(AsRootAndAsNobody, CheckOutcomes, ::testing::Values("", "65534"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? std::string("Root") : std::string("Nobody");
                         });

TEST_F(ServiceInSimulatedNetwork, ASecondNatInFrontOfTheHomeRouterKeepsTheForwardFromWorking)
{
    struct Case {
        const char* options;
        const char* reason;
    };
    // Each case builds the whole network with its own options and takes it down again before the
    // next.
    const Case cases[] = {
        // The provider's (or a second) router has no forward of its own: it refuses.
        {"--cgnat --forward 8080", "refused"},
        {"--double-nat --forward 8080", "refused"},
        // With a forward on both routers the check goes through.
        {"--double-nat --forward 8080 --outer-forward 8080", "answered"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.options);
        // Returns from the whole test if a later case cannot be built, skipping the remaining
        // cases.
        UP_OR_RETURN(test.options);
        const std::string token = TokenText(8080);
        ASSERT_FALSE(token.empty());
        std::optional<CComputerListener> listener;
        In("pc", [&] { listener.emplace(8080, server::GreetingLine(token)); });
        const HttpReply answer = Check(token);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        // The outer router's address is what the service sees and checks.
        EXPECT_EQ(answer.Json().value("address").toString().toStdString(), kPublic);
        EXPECT_EQ(answer.Json().value("reason").toString().toStdString(), test.reason);
        // Proven only when the listener's greeting came back, that is, for "answered".
        EXPECT_EQ(answer.Json().value("proven").toBool(), std::string(test.reason) == "answered");
        // Reset before Down, so the listener's thread and sockets end before its namespace is
        // deleted.
        listener.reset();
        Down();
    }
}

class UdpChecks : public ServiceInSimulatedNetwork, public ::testing::WithParamInterface<const char*> {};

TEST_P(UdpChecks, TheDatagramsCarryTheTokenFromBothSourcesAndNotFromTheServicePort)
{
    const std::string user = GetParam();
    UP_OR_RETURN("--forward-udp 5300" + (user.empty() ? std::string() : " --service-user " + user));
    // Port 5300 has a forward on the home router; 5301 has none and serves as the control.
    std::optional<CComputerUdp> forwarded;
    std::optional<CComputerUdp> notForwarded;
    In("pc", [&] {
        forwarded.emplace(5300);
        notForwarded.emplace(5301);
    });
    ASSERT_TRUE(forwarded->Bound());
    ASSERT_TRUE(notForwarded->Bound());

    const std::string token = TokenText(5300, "udp");
    ASSERT_FALSE(token.empty());
    const HttpReply answer = Check(token);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const QJsonObject json = answer.Json();
    EXPECT_EQ(json.value("reason").toString(), "sent");
    EXPECT_TRUE(json.value("reachable").isNull());
    // Defaulting to true makes a missing member fail. For UDP, the answer is "sent", with
    // reachable null and never proven.
    EXPECT_EQ(json.value("proven").toBool(true), false);
    EXPECT_EQ(json.value("sent").toInt(), 3);
    EXPECT_EQ(json.value("protocol").toString(), "udp");
    EXPECT_EQ(json.value("address").toString().toStdString(), kPublic);

    // Waits for all three datagrams, or for kWait.
    const std::vector<Datagram> got = forwarded->Receive(3, kWait);
    ASSERT_EQ(got.size(), 3U);
    std::vector<std::string> sources;
    for (const Datagram& datagram : got) {
        EXPECT_EQ(datagram.bytes, server::GreetingLine(token));
        // Every datagram must come from a port other than the service's HTTP port 8080 and port
        // 80.
        EXPECT_NE(datagram.port, kServicePort);
        EXPECT_NE(datagram.port, 80);
        sources.push_back(datagram.from);
    }
    // The host's own address and its second one (--udp-source 198.51.100.82), in turn.
    EXPECT_EQ(sources, (std::vector<std::string>{kService, "198.51.100.82", kService}));

    // Without a forward the service says the same (it cannot know), and nothing arrives.
    const std::string other = TokenText(5301, "udp");
    // The same answer as for the forwarded port, three datagrams "sent".
    const HttpReply unforwarded = Check(other);
    ASSERT_EQ(unforwarded.status, 200) << unforwarded.raw;
    EXPECT_EQ(unforwarded.Json().value("reason").toString(), "sent");
    EXPECT_EQ(unforwarded.Json().value("sent").toInt(), 3);
    // Two seconds of silence on the port without a forward.
    EXPECT_TRUE(notForwarded->Receive(1, 2s).empty());
    // For UDP, the log records reachable as null.
    EXPECT_NE(ServiceLog().find("port=5300/udp status=200 result=sent reachable=null"), std::string::npos)
        << ServiceLog();
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsNobody, UdpChecks, ::testing::Values("", "65534"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? std::string("Root") : std::string("Nobody");
                         });

TEST_F(ServiceInSimulatedNetwork, ATokenServesOneCheckOfItsOwnPortProtocolAndAddress)
{
    UP_OR_RETURN("--forward 8080");
    const std::string token = TokenText(8080);
    ASSERT_FALSE(token.empty());
    std::optional<CComputerListener> listener;
    // Listening before the refused checks, so any connection they caused would show in Peers.
    In("pc", [&] { listener.emplace(8080, server::GreetingLine(token)); });

    struct Case {
        const char* what;
        QJsonObject body;
        std::string role;
        std::string source;
        int status;
        const char* error;
    };
    const QString text = QString::fromStdString(token);
    // Each body keeps the valid token but changes one property it was issued for: the port, the
    // protocol, or the asking address.
    const Case refused[] = {
        {"another port", {{"token", text}, {"port", 9090}}, "pc", "", 403, "token-mismatch"},
        {"another protocol", {{"token", text}, {"protocol", "udp"}}, "pc", "", 403, "token-mismatch"},
        // The provider's router, an allowed target itself, presents the computer's token.
        {"another address", {{"token", text}}, "isp", "203.0.113.1", 403, "token-mismatch"},
    };
    for (const Case& test : refused) {
        SCOPED_TRACE(test.what);
        const HttpReply reply = Request(test.role, "POST", "/v1/check", Body(test.body), {}, kServicePort, test.source);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        EXPECT_EQ(reply.Json().value("error").toString().toStdString(), test.error);
    }
    // No refused check may have connected to the computer.
    EXPECT_TRUE(listener->Peers().empty());

    // Refusals do not use the token up; the first check does.
    const HttpReply first = Check(token);
    // The first valid check uses the token up, even after three refusals with it.
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(first.Json().value("reason").toString(), "answered");
    const HttpReply replayed = Check(token);
    // A replay is refused with 409 and makes no new connection: the count stays at one.
    EXPECT_EQ(replayed.status, 409) << replayed.raw;
    EXPECT_EQ(replayed.Json().value("error").toString(), "token-used");
    EXPECT_EQ(listener->Peers().size(), 1U);
}

TEST_F(ServiceInSimulatedNetwork, OnlyTheTrustedProxysForwardedForNamesTheClient)
{
    UP_OR_RETURN("--forward 8080");
    // A forged client address that must never be believed.
    const std::vector<std::pair<std::string, std::string>> spoofed = {{"X-Forwarded-For", "203.0.113.77"}};

    // Straight from the computer, the header is the client's own word and is ignored.
    EXPECT_EQ(Request("pc", "GET", "/ip", {}, spoofed).body, std::string(kPublic) + '\n');
    const HttpReply direct = Token(8080, "tcp", "pc", kServicePort, spoofed);
    ASSERT_EQ(direct.status, 200) << direct.raw;
    EXPECT_EQ(direct.Json().value("address").toString().toStdString(), kPublic);
    {
        const std::string token = direct.Json().value("token").toString().toStdString();
        std::optional<CComputerListener> listener;
        In("pc", [&] { listener.emplace(8080, server::GreetingLine(token)); });
        // The forged header also rides on the check; the address checked stays the computer's
        // public one.
        const HttpReply answer = Check(QJsonObject{{"token", QString::fromStdString(token)}}, "pc", kServicePort, spoofed);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.Json().value("address").toString().toStdString(), kPublic);
        EXPECT_EQ(answer.Json().value("reason").toString(), "answered");
        EXPECT_EQ(listener->Peers().size(), 1U);
    }

    // Through the proxy, the address it adds (the computer's public one) is
    // the client, not the proxy that the service sees, nor what the client wrote.
    EXPECT_EQ(Request("pc", "GET", "/ip", {}, spoofed, kProxyPort).body, std::string(kPublic) + '\n');
    // Through the proxy on 8081 the forged header is still in the request, yet the issued token
    // names the computer's public address.
    const HttpReply proxied = Token(8080, "tcp", "pc", kProxyPort, spoofed);
    ASSERT_EQ(proxied.status, 200) << proxied.raw;
    EXPECT_EQ(proxied.Json().value("address").toString().toStdString(), kPublic);
    {
        const std::string token = proxied.Json().value("token").toString().toStdString();
        std::optional<CComputerListener> listener;
        In("pc", [&] { listener.emplace(8080, server::GreetingLine(token)); });
        const HttpReply answer = Check(QJsonObject{{"token", QString::fromStdString(token)}}, "pc", kProxyPort, spoofed);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.Json().value("reason").toString(), "answered");
        // Through the proxy as well, the connection to the computer must come from the service's
        // host.
        EXPECT_EQ(listener->Peers(), std::vector<std::string>{kService});
    }

    // A proxy that adds ADDRESS:PORT: the service refuses rather than guess.
    const HttpReply malformedToken = Token(8080, "tcp", "pc", kPortAddingProxyPort);
    EXPECT_EQ(malformedToken.status, 400) << malformedToken.raw;
    EXPECT_EQ(malformedToken.Json().value("error").toString(), "bad-forwarded-for");
    // Even the bogus token "x" is expected to get bad-forwarded-for, so the header is judged
    // before the token.
    const HttpReply malformedCheck = Check(QJsonObject{{"token", "x"}}, "pc", kPortAddingProxyPort);
    EXPECT_EQ(malformedCheck.status, 400) << malformedCheck.raw;
    EXPECT_EQ(malformedCheck.Json().value("error").toString(), "bad-forwarded-for");
}

TEST_F(ServiceInSimulatedNetwork, TheRateLimitCountsChecksPerClient)
{
    // Without any forward, every check here ends as "refused". Only the counting is under test.
    UP_OR_RETURN("--service-arg --rate=2/300");
    for (int i = 0; i < 2; ++i) {
        const HttpReply answer = Check(TokenText(8080));
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.Json().value("reason").toString(), "refused");
    }
    // The third check from the same client is over the limit of two.
    const HttpReply limited = Check(TokenText(8080));
    EXPECT_EQ(limited.status, 429) << limited.raw;
    EXPECT_EQ(limited.Json().value("error").toString(), "rate-limited");
    ASSERT_TRUE(limited.Has("retry-after")) << limited.raw;
    // atoi gives 0 for a missing or non-numeric value, which fails the lower bound of 1 second.
    const int retry = std::atoi(limited.Header("retry-after").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 300);
    // Tokens are not checks, and another client has its own count.
    EXPECT_EQ(Token(8080).status, 200);
    const HttpReply otherToken = Request("isp", "POST", "/v1/token", Body({{"port", 8080}, {"protocol", "tcp"}}), {},
                                         kServicePort, "203.0.113.1");
    ASSERT_EQ(otherToken.status, 200) << otherToken.raw;
    const HttpReply other =
        Request("isp", "POST", "/v1/check", Body({{"token", otherToken.Json().value("token")}}), {}, kServicePort,
                "203.0.113.1");
    EXPECT_EQ(other.status, 200) << other.raw;
}

TEST_F(ServiceInSimulatedNetwork, AddressesOutsideTheAllowedNetworksAreNoTargets)
{
    // No options: no forwards are needed, since every token request here must be refused outright.
    UP_OR_RETURN("");
    struct Case {
        const char* what;
        const char* role;
        const char* source;
    };
    const Case cases[] = {
        // 198.51.100.0/24 is a documentation range that the service does not allow.
        {"special-purpose range", "isp", "198.51.100.1"},
        // The Internet host itself: the service's own address and its trusted proxy.
        {"the service's own address", "inet", "198.51.100.80"},
        {"the second UDP source", "inet", "198.51.100.82"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Each source address is bound inside its role's namespace, so the service sees exactly
        // that address as the client.
        const HttpReply reply = Request(test.role, "POST", "/v1/token", Body({{"port", 8080}, {"protocol", "tcp"}}),
                                        {}, kServicePort, test.source);
        // Refused at token time, with 403 and refused-target.
        EXPECT_EQ(reply.status, 403) << reply.raw;
        EXPECT_EQ(reply.Json().value("error").toString(), "refused-target");
    }
}

TEST_F(ServiceInSimulatedNetwork, AClientThatSendsOneByteAtATimeIsCutOff)
{
    UP_OR_RETURN("");
    // Far longer to send at this pace than the service's whole-request time.
    const std::string request = RequestText("POST", "/v1/token", {{"X-Padding", std::string(400, 'p')}},
                                            Body({{"port", 8080}, {"protocol", "tcp"}}));
    std::size_t sent = 0;
    std::string received;
    bool closed = false;
    In("pc", [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in remote = V4(kService, kServicePort);
        // An ASSERT inside the lambda returns only from the lambda, so the checks after In still
        // run.
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
        while (sent < request.size() && !closed) {
            // A failed send, such as after a reset, also counts as the service having closed.
            if (::send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) {
                closed = true;
                break;
            }
            ++sent;
            // Between bytes, watch for the service closing the connection.
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 150) > 0) {
                char buffer[1024];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Bytes that arrive are kept for the check below. A return of zero or less means
                // the service closed the connection.
                if (n > 0)
                    received.append(buffer, static_cast<std::size_t>(n));
                else
                    closed = true;
            }
        }
        ::close(fd);
    });
    EXPECT_TRUE(closed);
    // The service must close before the whole request has been sent.
    EXPECT_LT(sent, request.size());
    // Whatever arrived before the close must not be a successful reply.
    EXPECT_EQ(received.find("HTTP/1.1 200"), std::string::npos) << received;
    // The service still serves others.
    EXPECT_EQ(Request("pc", "GET", "/ip").body, std::string(kPublic) + '\n');
}
