// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Cancellation.h"
#include "platform/HostAddresses.h"
#include "platform/HttpClient.h"
#include "platform/Ipv6Addresses.h"
#include "support/Fakes.h"
#include "support/IcmpFakes.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Holds every call that passes it while it is shut, until the test opens it or
// the calling run is cancelled (as the real network calls give up).
class CallGate {
public:
    void Shut()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // How many calls are being held now.
    int Held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    // Blocks while the gate is shut; false when the run was cancelled meanwhile.
    bool Pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_held;
        while (!m_open && !platform::CancelRequested())
            m_changed.wait_for(lock, platform::kCancelSlice);
        --m_held;
        return m_open;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_held = 0;
};

// The echo page: a fixed body, or a failure of the HTTP client. A shut gate
// holds the download until it opens.
class FakeHttpClient final : public platform::IHttpClient {
public:
    std::unique_ptr<platform::IHttpConnection> Connect(const std::string&) override
    {
        if (!page)
            throw platform::CHttpError(7, "Couldn't connect to server");
        return std::make_unique<Connection>(*page, gate);
    }
    std::optional<std::string> page;
    CallGate gate;

private:
    struct Connection final : platform::IHttpConnection {
        Connection(std::string body, CallGate& gate) : body(std::move(body)), gate(gate) {}
        std::string GetFirstBlock(const std::string&) override
        {
            if (!gate.Pass())
                throw platform::CHttpError(42, "Callback aborted");
            return body;
        }
        std::string body;
        CallGate& gate;
    };
};

// This computer's name ("pc") and addresses.
class FakeHostAddresses final : public platform::IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        name = "pc";
        return named;
    }
    bool Addresses(const std::string&, std::vector<platform::Ipv4>& out) override
    {
        out = addresses;
        return !addresses.empty();
    }
    bool named = true;
    std::vector<platform::Ipv4> addresses;
};

// This computer's IPv6 addresses and routes: the list and the one route that the
// test sets, or the failures it sets. Not part of FakePlatform: no detection run
// reads IPv6 yet.
class FakeIpv6Addresses final : public platform::IIpv6Addresses {
public:
    bool Addresses(std::vector<platform::Ipv6AddressEntry>& out, std::string& error) override
    {
        if (!addressError.empty()) {
            error = addressError;
            return false;
        }
        out = addresses;
        return true;
    }
    bool Route(const platform::Ipv6& destination, platform::Ipv6Route& out, std::string& error) override
    {
        routedTo.push_back(destination);
        if (!route) {
            error = routeError;
            return false;
        }
        out = *route;
        return true;
    }
    std::vector<platform::Ipv6AddressEntry> addresses;
    std::string addressError;                 // set: Addresses() fails with it
    std::optional<platform::Ipv6Route> route;  // absent: Route() fails with routeError
    std::string routeError = "the kernel refused the request: Network is unreachable (101)";
    std::vector<platform::Ipv6> routedTo;
};

// Every platform service that a detection run touches, faked for the lifetime
// of the object: the clock, the echo page, this computer's addresses, the ICMP
// service, the resolver and the pauses.
struct FakePlatform {
    // A computer behind a home router (192.168.1.1) whose provider's router is
    // 203.0.113.1; the echo page says 203.0.113.5, the trace host resolves.
    void TypicalHomeNetwork()
    {
        http.page = "203.0.113.5\n";
        resolver.hosts["dns.google"] = {Ip("198.51.100.80")};
        icmp.answers = {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::Router("203.0.113.1")};
        host.addresses = {Ip("192.168.1.10")};
    }

    FakeClock clock;
    platform::ScopedFake<platform::IClock> useClock{clock};
    FakeHttpClient http;
    platform::ScopedFake<platform::IHttpClient> useHttp{http};
    FakeHostAddresses host;
    platform::ScopedFake<platform::IHostAddresses> useHost{host};
    FakeIcmpService icmp;
    platform::ScopedFake<platform::IIcmpService> useIcmp{icmp};
    FakeHostResolver resolver;
    platform::ScopedFake<platform::IHostResolver> useResolver{resolver};
    FakeSleeper sleeper;
    platform::ScopedFake<platform::ISleeper> useSleeper{sleeper};
};

}  // namespace testing_support
