// SPDX-License-Identifier: MIT
// Load and faults on the time-reply listener, driven through the window's local
// test as a user drives it: thousands of clients one after another, hundreds at
// once, clients that reset before the answer and clients that never read. The
// process keeps running, its descriptors come back, and a press adds at most one
// thread.

#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "net/TimeReply.h"
#include "support/Fakes.h"
#include "support/window/LogView.h"
#include "support/LoopbackSockets.h"
#include "support/window/RunWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr std::chrono::seconds kBound{60};

int CountEntries(const char* folder)
{
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}

int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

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

// Listener threads outlive the tests, so the clock they read lives as long.
FakeClock& StillClock()
{
    static FakeClock* clock = new FakeClock;
    return *clock;
}

std::string Reply()
{
    const auto bytes = EncodeTimeReply(StillClock().now);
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
        dlg.Create();
        dlg.m_bDetectDone = true;
        dlg.m_strLocalIP = "127.0.0.1";
        port = FreeLoopbackPort();
        dlg.m_nPort = port;
        // A sanitizer may start a thread of its own with the first thread of the
        // process; let that happen before counting. A joined thread keeps its
        // entry in /proc/self/task for a moment after pthread_join returns (the
        // kernel wakes the joiner before it releases the task), so the count is
        // taken only once that entry is gone.
        pid_t helper = 0;
        std::thread([&helper] { helper = ::gettid(); }).join();
        const std::string helperEntry = "/proc/self/task/" + std::to_string(helper);
        ASSERT_TRUE(Eventually([&] { return ::access(helperEntry.c_str(), F_OK) != 0; }));
        threadsBefore = Threads();
        descriptorsBefore = Descriptors();
    }

    // One press of the local-test button; true when it ended in the success line.
    bool PressLocalTest()
    {
        dlg.m_lstLog->ResetContent();
        dlg.OnLocalTest();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        for (const LogLine& line : LogLines(dlg))
            if (WithoutTimeStamp(line.text).startsWith(QStringLiteral("連線測試成功")))
                return true;
        return false;
    }

    platform::ScopedFake<platform::IClock> useClock{StillClock()};
    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    CMainDlg dlg;
    std::uint16_t port = 0;
    int threadsBefore = 0;
    int descriptorsBefore = 0;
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

}  // namespace
