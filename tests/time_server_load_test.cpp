// SPDX-License-Identifier: MIT
// Load and faults on the time-reply listener, driven through the engine's local
// test as a face drives it: thousands of clients one after another, hundreds at
// once, clients that reset before the answer and clients that never read. The
// process keeps running, its descriptors come back, a test adds at most one
// thread, and stopping the listeners gives back every thread and descriptor.

#include "engine/VelmoraEngine.h"
#include "net/TimeReply.h"
#include "support/FakePlatform.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingEvents.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr std::chrono::seconds kBound{60};

// The threads of this process that are not ending: a thread that has begun to
// exit (PF_EXITING in the flags of its stat line) wakes its joiner before the
// kernel removes its entry, so a joined thread would otherwise still count for
// a moment after the join.
int Threads()
{
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;  // gone meanwhile
        // After the name in parentheses: state ppid pgrp session tty tpgid flags.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state;
        long skipped = 0;
        unsigned long flags = 0;
        fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
        if (fields && !(flags & kExiting))
            ++count;
    }
    closedir(dir);
    return count;
}

int Descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the one opendir holds
}

// The size of this process's address space, in kB.
long VirtualSizeKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

// The stack of a thread as the listeners get it, in kB.
long ThreadStackKb()
{
    std::size_t size = 0;
    std::thread([&size] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
    }).join();
    return static_cast<long>(size / 1024);
}

// Waits, bounded, until `done` holds; threads and descriptors are released a
// moment after the event that ends them.
template <class Condition>
bool Eventually(Condition done)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The fake platform's clock stands at this time.
std::string Reply()
{
    const auto bytes = EncodeTimeReply(FakeClock().now);
    return std::string(bytes.begin(), bytes.end());
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Crowd {
    int answered = 0;  // the reply, then an orderly close
    int unanswered = 0;  // nothing at all within the wait
    int wrong = 0;  // anything else
};

// Opens `count` connections at once and reads each to its end, for at most
// `wait`. With a backlog of 5 the kernel drops what does not fit: a SYN is
// retried by the client, but a handshake completed by a SYN cookie while the
// queue is full leaves a client that believes it is connected and that the
// listener never sees. Such clients receive nothing; none may receive anything
// but the reply.
Crowd ManyAtOnce(std::uint16_t port, int count, std::chrono::seconds wait)
{
    const sockaddr_in address = Loopback(port);
    std::vector<Fd> clients;
    std::vector<pollfd> waits;
    std::vector<std::string> received(static_cast<size_t>(count));
    std::vector<bool> ended(static_cast<size_t>(count), false);
    Crowd crowd;
    for (int i = 0; i < count; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (fd.Get() < 0 || (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                             && errno != EINPROGRESS)) {
            ++crowd.wrong;
            continue;
        }
        waits.push_back({fd.Get(), POLLIN, 0});
        clients.push_back(std::move(fd));
    }
    size_t open = waits.size();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(waits.data(), waits.size(), 200) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].fd < 0 || !(waits[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[16];
            const ssize_t n = ::recv(waits[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received[i].append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                continue;
            ended[i] = n == 0;
            waits[i].fd = -1;
            --open;
        }
    }
    for (size_t i = 0; i < waits.size(); ++i) {
        if (ended[i] && received[i] == Reply())
            ++crowd.answered;
        else if (waits[i].fd >= 0 && received[i].empty())
            ++crowd.unanswered;
        else
            ++crowd.wrong;
    }
    return crowd;
}

class TimeServerLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As a detection run on this computer leaves them: the local test goes
        // to 127.0.0.1.
        fakes.http.page = "203.0.113.5\n";
        fakes.host.addresses = {Ip("127.0.0.1")};
        engine.Detect(settings);
        ASSERT_TRUE(engine.Findings().m_bDetectDone);
        ASSERT_EQ(engine.Findings().m_strLocalIP, "127.0.0.1");
        port = FreeLoopbackPort();
        settings.m_nPort = port;
        // A sanitizer may start a thread of its own with the first thread of the
        // process; let that happen before counting.
        std::thread([] {}).join();
        threadsBefore = Threads();
        descriptorsBefore = Descriptors();
    }

    // One local test, as a press of its button runs it; true when it ended in
    // the success line.
    bool PressLocalTest()
    {
        const std::size_t from = events.Count();
        EXPECT_TRUE(engine.LocalTest(settings));
        EXPECT_EQ(engine.Findings().m_listener.state, TimeServerState::Listening);
        for (const LogLine& line : events.LinesFrom(from))
            if (WithoutTimeStamp(line.text).startsWith(QStringLiteral("連線測試成功")))
                return engine.Findings().m_connection.outcome == ConnectionOutcome::Reachable;
        return false;
    }

    FakePlatform fakes;
    RecordingEvents events;
    CEngineSettings settings;
    std::uint16_t port = 0;
    int threadsBefore = 0;
    int descriptorsBefore = 0;
    // Last, so that its listeners stop before the fakes that they use go.
    CVelmoraEngine engine{events};
};

TEST_F(TimeServerLoadTest, EachPressAddsAtMostOneThreadAndNoDescriptor)
{
    ASSERT_TRUE(PressLocalTest());
    // The first press leaves its listener: one thread and its socket (the
    // listener may still be closing the test's connection).
    EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore + 1; })) << Threads();
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsBefore + 1; })) << Descriptors();

    // Later presses on the same port start listeners that cannot bind and end
    // (the thread of one press may still be ending while the next one starts).
    for (int press = 0; press < 50; ++press) {
        ASSERT_TRUE(PressLocalTest()) << press;
        EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore + 1; })) << press << ": " << Threads();
    }
    EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore + 1; })) << Threads();
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsBefore + 1; })) << Descriptors();
}

TEST_F(TimeServerLoadTest, TestsOnAHeldPortLeaveNoEndedThreadBehind)
{
    // A thread that has ended keeps its stack until it is joined: listeners
    // that could not bind and ended, but whose threads were kept for the
    // owner's end, would grow the process by a stack each.
    const long stackKb = ThreadStackKb();
    ASSERT_GT(stackKb, 0);
    ASSERT_TRUE(PressLocalTest());
    ASSERT_TRUE(PressLocalTest());
    const long before = VirtualSizeKb();
    for (int press = 0; press < 100; ++press)
        ASSERT_TRUE(PressLocalTest()) << press;
    EXPECT_LT(VirtualSizeKb() - before, 10 * stackKb) << "a stack is " << stackKb << " kB";
}

TEST_F(TimeServerLoadTest, ThousandsOfClientsOneAfterAnother)
{
    ASSERT_TRUE(PressLocalTest());
    const int descriptorsServing = descriptorsBefore + 1;  // the listener's socket
    int good = 0;
    for (int i = 0; i < 5000; ++i) {
        Fd client = ConnectLoopback(port);
        bool closed = false;
        if (client.Get() != -1 && ReadUntilClosed(client.Get(), kBound, &closed) == Reply() && closed)
            ++good;
    }
    EXPECT_EQ(good, 5000);
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsServing; }))
        << Descriptors() << " descriptors, " << descriptorsServing << " while serving";
    EXPECT_EQ(Threads(), threadsBefore + 1);
    EXPECT_TRUE(PressLocalTest());
}

TEST_F(TimeServerLoadTest, HundredsAtOnceGetTheReplyOrNothingAndTheListenerGoesOn)
{
    ASSERT_TRUE(PressLocalTest());
    const int descriptorsServing = descriptorsBefore + 1;  // the listener's socket
    for (int round = 0; round < 3; ++round) {
        const Crowd crowd = ManyAtOnce(port, 300, std::chrono::seconds(15));
        EXPECT_GT(crowd.answered, 0) << round;
        EXPECT_EQ(crowd.wrong, 0) << round;
        EXPECT_EQ(crowd.answered + crowd.unanswered, 300) << round;
    }
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsServing; }))
        << Descriptors() << " descriptors, " << descriptorsServing << " while serving";
    EXPECT_EQ(Threads(), threadsBefore + 1);
    EXPECT_TRUE(PressLocalTest());
}

TEST_F(TimeServerLoadTest, ClientsThatResetOrNeverReadDoNotStopTheListener)
{
    ASSERT_TRUE(PressLocalTest());
    const int descriptorsServing = descriptorsBefore + 1;  // the listener's socket
    const sockaddr_in address = Loopback(port);

    std::vector<Fd> silent;
    for (int i = 0; i < 600; ++i) {
        if (i % 10 == 0) {
            // Connects and never reads: its answer waits in its own buffer.
            Fd client = ConnectLoopback(port);
            ASSERT_NE(client.Get(), -1) << i;
            silent.push_back(std::move(client));
            continue;
        }
        // Resets at once, often before the listener has sent its four bytes.
        Fd client(::socket(AF_INET, SOCK_STREAM | (i % 2 ? SOCK_NONBLOCK : 0), 0));
        ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        CloseWithReset(client);
    }

    Fd probe = ConnectLoopback(port);
    ASSERT_NE(probe.Get(), -1);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(probe.Get(), kBound, &closed), Reply());
    EXPECT_TRUE(closed);
    probe.Reset();
    EXPECT_TRUE(PressLocalTest());

    // The silent clients got their answer all the same.
    for (Fd& client : silent) {
        bool ended = false;
        EXPECT_EQ(ReadUntilClosed(client.Get(), kBound, &ended), Reply());
        EXPECT_TRUE(ended);
    }
    silent.clear();
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsServing; }))
        << Descriptors() << " descriptors, " << descriptorsServing << " while serving";
    EXPECT_EQ(Threads(), threadsBefore + 1);
}

// --- stopping the listeners ---

TEST_F(TimeServerLoadTest, StoppingTheListenersGivesBackEveryThreadAndDescriptor)
{
    ASSERT_TRUE(PressLocalTest());
    ASSERT_TRUE(PressLocalTest());  // its listener cannot bind and ends
    const std::uint16_t second = FreeLoopbackPort();
    settings.m_nPort = second;
    ASSERT_TRUE(PressLocalTest());
    EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore + 2; })) << Threads();
    EXPECT_TRUE(Eventually([&] { return Descriptors() == descriptorsBefore + 2; })) << Descriptors();

    engine.StopListeners();
    // Stopped means ended: the threads were joined and closed their sockets.
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_EQ(Descriptors(), descriptorsBefore);
    EXPECT_EQ(ConnectLoopback(port).Get(), -1);
    EXPECT_EQ(ConnectLoopback(second).Get(), -1);

    // The next test starts a listener of its own again.
    ASSERT_TRUE(PressLocalTest());
    EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore + 1; })) << Threads();
    EXPECT_EQ(ConnectLoopback(port).Get(), -1) << "the first port is served again";
}

TEST_F(TimeServerLoadTest, TestsAndStopsInARowLeaveNothingBehind)
{
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(PressLocalTest()) << round;
        ASSERT_TRUE(PressLocalTest()) << round;
        engine.StopListeners();
        EXPECT_EQ(Threads(), threadsBefore) << round;
        EXPECT_EQ(Descriptors(), descriptorsBefore) << round;
    }
}

TEST_F(TimeServerLoadTest, StoppingWhileClientsNeverReadEndsTheListenerAndTheyKeepTheirAnswer)
{
    ASSERT_TRUE(PressLocalTest());
    std::vector<Fd> silent;
    for (int i = 0; i < 50; ++i) {
        Fd client = ConnectLoopback(port);
        ASSERT_NE(client.Get(), -1) << i;
        silent.push_back(std::move(client));
    }
    // Served one after the other: once a client after them has its answer, so have they.
    Fd probe = ConnectLoopback(port);
    ASSERT_NE(probe.Get(), -1);
    ASSERT_EQ(ReadUntilClosed(probe.Get(), kBound), Reply());

    engine.StopListeners();
    EXPECT_EQ(Threads(), threadsBefore);
    for (Fd& client : silent) {
        bool ended = false;
        EXPECT_EQ(ReadUntilClosed(client.Get(), kBound, &ended), Reply());
        EXPECT_TRUE(ended);
    }
    silent.clear();
    probe.Reset();
    EXPECT_EQ(Descriptors(), descriptorsBefore);
}

}  // namespace
