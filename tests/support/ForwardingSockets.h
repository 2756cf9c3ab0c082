// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>

// Socket layers for tests that change one call of the real layer and pass every
// other call on. Listener threads outlive the tests and keep calling the layer,
// so instances that are installed while a listener may start are never destroyed.
namespace testing_support {

class ForwardingSocketLayer : public platform::ISocketLayer {
public:
    platform::ISocketLayer& real = platform::Service<platform::ISocketLayer>::Real();

    int Socket(int f, int t, int p) override { return real.Socket(f, t, p); }
    int Bind(int fd, const sockaddr* a, socklen_t l) override { return real.Bind(fd, a, l); }
    int Listen(int fd, int b) override { return real.Listen(fd, b); }
    int Accept(int fd, sockaddr* a, socklen_t* l) override { return real.Accept(fd, a, l); }
    int Connect(int fd, const sockaddr* a, socklen_t l, std::chrono::milliseconds g) override
    {
        return real.Connect(fd, a, l, g);
    }
    ssize_t Send(int fd, const void* d, size_t n, int f) override { return real.Send(fd, d, n, f); }
    ssize_t Recv(int fd, void* b, size_t n, int f) override { return real.Recv(fd, b, n, f); }
    int WaitReadable(int fd, const timeval& t) override { return real.WaitReadable(fd, t); }
    int Close(int fd) override { return real.Close(fd); }
    int Shutdown(int fd, int how) override { return real.Shutdown(fd, how); }
    int SetReuseAddress(int fd) override { return real.SetReuseAddress(fd); }
    in_addr_t InetAddr(const char* t) override { return real.InetAddr(t); }
    bool ResolveIPv4(const char* h, in_addr_t& a) override { return real.ResolveIPv4(h, a); }
    int LastError() override { return real.LastError(); }
    const char* ErrorText(int e) override { return real.ErrorText(e); }
};

// A public address whose forward reaches this computer, on loopback alone:
// connections to kPublicOnLoopback go to 127.0.0.1.
inline constexpr const char* kPublicOnLoopback = "203.0.113.5";

class PublicAddressOnLoopback final : public ForwardingSocketLayer {
public:
    int Connect(int fd, const sockaddr* a, socklen_t l, std::chrono::milliseconds g) override
    {
        if (a != nullptr && a->sa_family == AF_INET && l >= sizeof(sockaddr_in)) {
            sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(a);
            if (target.sin_addr.s_addr == inet_addr(kPublicOnLoopback)) {
                target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                return real.Connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target, g);
            }
        }
        return real.Connect(fd, a, l, g);
    }

    // The one instance, never destroyed.
    static PublicAddressOnLoopback& Instance()
    {
        static auto* const instance = new PublicAddressOnLoopback;
        return *instance;
    }
};

// The real socket layer, except that a bind fails with the error set here
// (0: binds succeed).
class BindFails final : public ForwardingSocketLayer {
public:
    std::atomic<int> error{0};

    int Bind(int fd, const sockaddr* a, socklen_t l) override
    {
        if (const int e = error.load(); e != 0) {
            errno = e;
            return -1;
        }
        return real.Bind(fd, a, l);
    }

    // The one instance, never destroyed.
    static BindFails& Instance()
    {
        static auto* const instance = new BindFails;
        return *instance;
    }
};

}  // namespace testing_support
