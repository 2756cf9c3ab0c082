// SPDX-License-Identifier: MIT
// CStreamSocket and CWSocketException: errors as the socket layer reports them,
// against a scripted layer and against real sockets on loopback.

#include "net/StreamSocket.h"
#include "net/WSocketException.h"
#include "platform/Sockets.h"
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::ConnectLoopback;
using testing_support::Fd;
using testing_support::FreeLoopbackPort;
using testing_support::LocalPort;

namespace {

// A socket layer that answers from a script: a call named in `failures` fails
// with that error number, every other call succeeds.
class ScriptedSocketLayer final : public platform::ISocketLayer {
public:
    // The arguments are kept for CreateAsksForTheRequestedKind. Descriptors come from the counter
    // shared with Accept, so tests can predict each handle.
    int Socket(int family, int type, int protocol) override
    {
        socketArgs = {family, type, protocol};
        return Result("socket", nextFd++);
    }
    int Bind(int, const sockaddr* address, socklen_t length) override
    {
        // Only an IPv4-sized address is copied; any other length leaves `bound` as it was.
        if (length == sizeof(sockaddr_in))
            std::memcpy(&bound, address, sizeof bound);
        return Result("bind", 0);
    }
    int Listen(int, int) override { return Result("listen", 0); }
    // Accept takes the next descriptor from the same counter. In HandlesAreClosedExactlyOnce,
    // Socket gives 40 and 41 and then Accept gives 42.
    int Accept(int, sockaddr*, socklen_t*) override { return Result("accept", nextFd++); }
    int Connect(int, const sockaddr* address, socklen_t length, std::chrono::milliseconds giveUp) override
    {
        if (length == sizeof(sockaddr_in))
            std::memcpy(&connected, address, sizeof connected);
        connectGiveUp = giveUp;
        return Result("connect", 0);
    }
    // A successful send reports the whole length as sent.
    ssize_t Send(int, const void*, size_t length, int) override { return Result("send", static_cast<int>(length)); }
    // A successful receive reports `recvCount` bytes whatever the buffer size.
    ssize_t Recv(int, void*, size_t, int) override { return Result("recv", recvCount); }
    int WaitReadable(int, const timeval& timeout) override
    {
        // Every timeout is recorded, including calls scripted to fail, so the tests can check the
        // conversion from milliseconds.
        waited.push_back(timeout);
        return Result("select", readable ? 1 : 0);
    }
    // Shutdown is not in the script and always succeeds.
    int Shutdown(int, int) override { return 0; }
    // Close cannot fail. It records each descriptor in call order, which lets the tests check that
    // every handle is closed exactly once.
    int Close(int fd) override
    {
        closed.push_back(fd);
        return 0;
    }
    int SetReuseAddress(int) override { return Result("setsockopt", 0); }
    // Dotted text is parsed by the real C library, so literal addresses behave as they would with
    // the real layer.
    in_addr_t InetAddr(const char* text) override { return ::inet_addr(text); }
    bool ResolveIPv4(const char* host, in_addr_t& address) override
    {
        resolved.push_back(host);
        // Without `resolves`, every lookup fails with the resolver's EAI_NONAME, stored where
        // LastError reads it.
        if (!resolves) {
            lastError = EAI_NONAME;
            return false;
        }
        address = resolvedAddress;
        return true;
    }
    int LastError() override { return lastError; }
    const char* ErrorText(int) override { return nullptr; }

    std::map<std::string, int> failures;
    int nextFd = 40;
    int recvCount = 4;
    bool readable = true;
    bool resolves = false;
    in_addr_t resolvedAddress = htonl(0x0A000001);
    int lastError = 0;
    std::vector<int> socketArgs;
    sockaddr_in bound{};
    sockaddr_in connected{};
    std::chrono::milliseconds connectGiveUp{0};
    std::vector<timeval> waited;
    std::vector<int> closed;
    std::vector<std::string> resolved;

private:
    // A call named in `failures` stores its error for LastError and returns -1, as the C calls do;
    // otherwise the success value passes through. An entry stays until the test replaces the map,
    // so repeated calls keep failing.
    int Result(const std::string& call, int success)
    {
        const auto failure = failures.find(call);
        if (failure == failures.end())
            return success;
        lastError = failure->second;
        return -1;
    }
};

class StreamSocketScripted : public ::testing::Test {
protected:
    ScriptedSocketLayer layer;
    // Declared after `layer`, so the scripted layer serves every call that the socket class makes
    // during a test.
    platform::ScopedFake<platform::ISocketLayer> fake{layer};
};

// Returns the error number carried by a thrown CWSocketException, or 0 when the operation returns
// normally. Any other exception propagates.
int ErrorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const CWSocketException& e) {
        return e.m_nError;
    }
    return 0;
}

TEST_F(StreamSocketScripted, EveryFailingCallThrowsTheLayersErrorNumber)
{
    struct Case {
        const char* call;
        int error;
        std::function<void(CStreamSocket&)> operation;
    };
    char buffer[4];
    const std::vector<Case> cases = {
        {"socket", EMFILE, [](CStreamSocket& s) { s.Create(); }},
        {"bind", EADDRINUSE, [](CStreamSocket& s) { s.Bind(80); }},
        {"listen", EOPNOTSUPP, [](CStreamSocket& s) { s.Listen(5); }},
        {"accept", ECONNABORTED, [](CStreamSocket& s) { CStreamSocket t; s.Accept(t); }},
        {"connect", ECONNREFUSED, [](CStreamSocket& s) { s.Connect("127.0.0.1", 80); }},
        {"send", EPIPE, [](CStreamSocket& s) { s.Send("x", 1); }},
        {"recv", ECONNRESET, [&](CStreamSocket& s) { s.Receive(buffer, 4); }},
        {"select", EBADF, [](CStreamSocket& s) { s.IsReadable(10); }},
        {"setsockopt", ENOPROTOOPT, [](CStreamSocket& s) { s.SetReuseAddress(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The map is replaced for each case, so only that case's call fails.
        layer.failures = {{c.call, c.error}};
        CStreamSocket socket;
        // Every case except "socket" needs a created handle first; in the "socket" case Create is
        // itself the call under test.
        if (std::string(c.call) != "socket")
            socket.Create();
        EXPECT_EQ(ErrorOf([&] { c.operation(socket); }), c.error);
    }
}

TEST_F(StreamSocketScripted, NamesThatDoNotResolve)
{
    CStreamSocket socket;
    socket.Create();
    // A connect host carries the resolver's own error, a bind host EINVAL.
    EXPECT_EQ(ErrorOf([&] { socket.Connect("no-such-host.test", 80); }), EAI_NONAME);
    EXPECT_EQ(ErrorOf([&] { socket.Bind(80, "no-such-host.test"); }), EINVAL);
    EXPECT_EQ(layer.resolved, (std::vector<std::string>{"no-such-host.test", "no-such-host.test"}));

    // Dotted text never reaches the resolver; a resolved name is used as given.
    layer.resolves = true;
    // The port is cut to its low 16 bits: 70000 becomes 70000 - 65536 = 4464. The dotted address
    // is not added to `resolved`.
    socket.Connect("192.0.2.7", 70000);
    EXPECT_EQ(layer.connected.sin_addr.s_addr, ::inet_addr("192.0.2.7"));
    EXPECT_EQ(ntohs(layer.connected.sin_port), 70000 - 65536);
    socket.Connect("printer.home", 80);
    EXPECT_EQ(layer.connected.sin_addr.s_addr, layer.resolvedAddress);
    EXPECT_EQ(layer.resolved.size(), 3u);
}

TEST_F(StreamSocketScripted, ConnectGivesUpAfterTwentyOneSeconds)
{
    CStreamSocket socket;
    socket.Create();
    socket.Connect("127.0.0.1", 80);
    // The socket class passes a fixed 21000 ms give-up time to the layer.
    EXPECT_EQ(layer.connectGiveUp, std::chrono::milliseconds(21000));
}

TEST_F(StreamSocketScripted, IsReadableSplitsMillisecondsIntoSecondsAndMicroseconds)
{
    CStreamSocket socket;
    socket.Create();
    // 3000 ms becomes 3 s and 0 µs, 2500 ms becomes 2 s and 500000 µs, and 0 ms becomes a zero
    // timeval.
    EXPECT_TRUE(socket.IsReadable(3000));
    layer.readable = false;
    EXPECT_FALSE(socket.IsReadable(2500));
    EXPECT_FALSE(socket.IsReadable(0));
    ASSERT_EQ(layer.waited.size(), 3u);
    EXPECT_EQ(layer.waited[0].tv_sec, 3);
    EXPECT_EQ(layer.waited[0].tv_usec, 0);
    EXPECT_EQ(layer.waited[1].tv_sec, 2);
    EXPECT_EQ(layer.waited[1].tv_usec, 500000);
    EXPECT_EQ(layer.waited[2].tv_sec, 0);
    EXPECT_EQ(layer.waited[2].tv_usec, 0);
}

TEST_F(StreamSocketScripted, HandlesAreClosedExactlyOnce)
{
    {
        CStreamSocket never;
        // A socket never created holds no handle, so Close, and the destructor after it, pass
        // nothing to the layer.
        never.Close();
    }
    EXPECT_TRUE(layer.closed.empty());

    // Accept into a target that holds a socket closes that one first.
    {
        CStreamSocket listener;
        listener.Create();          // 40
        CStreamSocket target;
        target.Create();            // 41
        // Accept closes the target's old handle 41 before the target takes 42.
        listener.Accept(target);    // 42
        EXPECT_EQ(layer.closed, std::vector<int>{41});
        EXPECT_EQ(target.m_hSocket, 42);
    }
    // The destructors run in reverse order of declaration: `target` closes 42, then `listener`
    // closes 40.
    EXPECT_EQ(layer.closed, (std::vector<int>{41, 42, 40}));

    // A failure keeps the handle; leaving the scope by the exception closes it.
    layer.closed.clear();
    layer.failures = {{"listen", EINVAL}};
    EXPECT_EQ(ErrorOf([] {
                  CStreamSocket socket;
                  socket.Create();  // 43
                  // Listen throws, and the unwinding destructor closes 43.
                  socket.Listen(5);
              }),
              EINVAL);
    EXPECT_EQ(layer.closed, std::vector<int>{43});

    // A failed create holds -1, and nothing is closed for it.
    layer.closed.clear();
    layer.failures = {{"socket", EMFILE}};
    CStreamSocket failed;
    EXPECT_EQ(ErrorOf([&] { failed.Create(); }), EMFILE);
    // A failed Create leaves the handle at -1, which Close and the destructor skip.
    EXPECT_EQ(failed.m_hSocket, -1);
    failed.Close();
    EXPECT_TRUE(layer.closed.empty());
}

TEST_F(StreamSocketScripted, CreateAsksForTheRequestedKind)
{
    CStreamSocket stream;
    stream.Create();
    EXPECT_EQ(layer.socketArgs, (std::vector<int>{AF_INET, SOCK_STREAM, 0}));
    CStreamSocket datagram;
    // Passing true asks for a datagram socket instead of a stream socket.
    datagram.Create(true);
    EXPECT_EQ(layer.socketArgs, (std::vector<int>{AF_INET, SOCK_DGRAM, 0}));
}

TEST_F(StreamSocketScripted, ZeroAsksForTheThreadsLastError)
{
    layer.lastError = ETIMEDOUT;
    // An error number of 0 makes the throw take its number from the layer's LastError.
    EXPECT_EQ(ErrorOf([] { ThrowWSocketException(0); }), ETIMEDOUT);
    EXPECT_EQ(ErrorOf([] { ThrowWSocketException(EINVAL); }), EINVAL);
}

// --- the real layer, on loopback ---

TEST(StreamSocketLoopback, ErrorsAndEndsOfStream)
{
    using testing_support::BoundLoopbackSocket;

    // Refused: nothing listens on the port.
    {
        CStreamSocket client;
        client.Create();
        // FreeLoopbackPort gives a port with no listener, so the connect is refused.
        EXPECT_EQ(ErrorOf([&] { client.Connect("127.0.0.1", FreeLoopbackPort()); }), ECONNREFUSED);
    }
    // The unspecified address cannot be reached even while this computer listens.
    {
        // This socket is bound to the zero address with port 0, so the system picks the port, and
        // it listens on every local address.
        Fd any(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(::bind(any.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(any.Get(), 1), 0);
        CStreamSocket client;
        client.Create();
        EXPECT_EQ(ErrorOf([&] { client.Connect("0.0.0.0", LocalPort(any.Get())); }), EADDRNOTAVAIL);
    }
    // A bound port is refused to a second socket.
    {
        const Fd held = BoundLoopbackSocket(0, true);
        CStreamSocket second;
        second.Create();
        // The held socket keeps its port bound, so a second bind to that port fails with
        // EADDRINUSE.
        EXPECT_EQ(ErrorOf([&] { second.Bind(LocalPort(held.Get()), "127.0.0.1"); }), EADDRINUSE);
    }
    // Connected: silence is a time-out, the peer's close is a readable 0.
    {
        CStreamSocket listener;
        listener.Create();
        // Port 0 lets the system pick one. The host "localhost" goes through name resolution,
        // unlike dotted text.
        listener.Bind(0, "localhost");
        listener.Listen(1);
        Fd client = ConnectLoopback(LocalPort(listener.m_hSocket));
        ASSERT_NE(client.Get(), -1);
        CStreamSocket server;
        listener.Accept(server);
        // 20 ms with no data is expected to report not readable.
        EXPECT_FALSE(server.IsReadable(20));
        ASSERT_EQ(::send(client.Get(), "ab", 2, 0), 2);
        ASSERT_TRUE(server.IsReadable(10000));
        char buffer[4];
        // Only the 2 bytes sent arrive, even though the buffer holds 4.
        EXPECT_EQ(server.Receive(buffer, 4), 2);
        // After the client closes, the server becomes readable, and Receive returns 0 for the end
        // of the stream.
        client.Reset();
        ASSERT_TRUE(server.IsReadable(10000));
        EXPECT_EQ(server.Receive(buffer, 4), 0);
    }
}

TEST(StreamSocketLoopback, PortsUseTheirLowSixteenBitsAndANullHostBindsEveryAddress)
{
    const std::uint16_t port = FreeLoopbackPort();
    CStreamSocket listener;
    listener.Create();
    // port + 65536 has the same low 16 bits as `port`. With no host given, the socket binds to
    // INADDR_ANY, as getsockname shows.
    listener.Bind(port + 65536);
    listener.Listen(1);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.m_hSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));

    CStreamSocket client;
    client.Create();
    // Connect truncates its port the same way, so the connection reaches the listener.
    client.Connect("127.0.0.1", port + 65536);
    CStreamSocket accepted;
    sockaddr_in peer{};
    // The optional address argument receives the peer's address, here the loopback address.
    listener.Accept(accepted, reinterpret_cast<sockaddr*>(&peer));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(StreamSocketLoopback, SendingToAPeerThatResetDoesNotRaiseSigpipe)
{
    // The default action of SIGPIPE ends the process: the test survives only
    // when no send raises it.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    CStreamSocket listener;
    listener.Create();
    listener.Bind(0, "127.0.0.1");
    listener.Listen(1);
    Fd client = ConnectLoopback(LocalPort(listener.m_hSocket));
    ASSERT_NE(client.Get(), -1);
    CStreamSocket server;
    listener.Accept(server);
    testing_support::CloseWithReset(client);

    int error = 0;
    // The reset may arrive only after the first sends are accepted locally, so up to 100 sends are
    // tried until one reports an error.
    for (int i = 0; i < 100 && error == 0; ++i)
        error = ErrorOf([&] { server.Send("time", 4); });
    // Either error number is accepted; what matters is that the process was not ended by SIGPIPE.
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
    std::signal(SIGPIPE, previous);
}

// The listeners' owner stops them so: a thread blocked in Accept, or one that
// comes to Accept after the shutdown, fails with EINVAL, and nothing connects
// to the port any more.
TEST(StreamSocketLoopback, ShuttingDownAListenerEndsItsAcceptWithEinval)
{
    CStreamSocket listener;
    listener.Create();
    listener.Bind(0, "127.0.0.1");
    listener.Listen(1);
    const std::uint16_t port = LocalPort(listener.m_hSocket);

    std::promise<int> accepted;
    std::future<int> error = accepted.get_future();
    // The thread may block in Accept before the shutdown or reach it only afterwards. The comment
    // above the test expects EINVAL in both cases.
    std::thread acceptor([&listener, &accepted] {
        CStreamSocket connection;
        accepted.set_value(ErrorOf([&] { listener.Accept(connection); }));
    });
    EXPECT_EQ(platform::Sockets().Shutdown(listener.m_hSocket, SHUT_RDWR), 0);
    // An Accept that the shutdown did not end would block the join for good,
    // and the test would fail by its time-out.
    acceptor.join();
    EXPECT_EQ(error.get(), EINVAL);
    // After the shutdown, a new connection to the same port is expected to fail, and the returned
    // Fd holds -1.
    EXPECT_EQ(ConnectLoopback(port).Get(), -1);
}

TEST(StreamSocketLoopback, ConnectGivesUpWhenNobodyAnswers)
{
    // A listener whose queue is full drops further SYNs without an answer. The
    // real layer is asked directly, with a short give-up time.
    const Fd listener = testing_support::BoundLoopbackSocket(0, true, 0);
    ASSERT_NE(listener.Get(), -1);
    const std::uint16_t port = LocalPort(listener.Get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Real() returns the real socket layer directly, so the short 300 ms give-up time can be
    // passed, which the socket class does not allow.
    platform::ISocketLayer& layer = platform::Service<platform::ISocketLayer>::Real();
    std::vector<Fd> queued;
    int error = 0;
    // Each connection that succeeds is kept open in `queued`, so the listener's queue stays full.
    // The loop stops at the first failure or after 16 attempts, and that failure must be a
    // time-out.
    for (int attempt = 0; attempt < 16 && error == 0; ++attempt) {
        Fd fd(layer.Socket(AF_INET, SOCK_STREAM, 0));
        if (layer.Connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                          std::chrono::milliseconds(300)) == -1)
            error = layer.LastError();
        else
            queued.push_back(std::move(fd));
    }
    EXPECT_EQ(error, ETIMEDOUT);
}

TEST(WSocketExceptionText, ComesFromTheCLibrary)
{
    struct Case {
        int error;
        bool known;
        const char* text;
    };
    // A resolver error number takes its text from gai_strerror. An unknown number reports false
    // with an empty text.
    const Case cases[] = {
        {ECONNREFUSED, true, "Connection refused"},
        {EAI_NONAME, true, ::gai_strerror(EAI_NONAME)},
        {987654, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The buffer is filled beforehand with "stale" and `help` with 7, so the checks show that
        // both are overwritten, even for an unknown error.
        char buffer[64] = "stale";
        unsigned int help = 7;
        EXPECT_EQ(CWSocketException(c.error).GetErrorMessage(buffer, sizeof buffer, &help), c.known);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(help, 0u);
    }

    char shortBuffer[5];
    // A 5-byte buffer holds four characters and the terminator, so the text is cut to "Conn", and
    // the call still reports success.
    EXPECT_TRUE(CWSocketException(ECONNREFUSED).GetErrorMessage(shortBuffer, sizeof shortBuffer));
    EXPECT_STREQ(shortBuffer, "Conn");
}

}  // namespace
