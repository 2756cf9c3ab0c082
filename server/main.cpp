// SPDX-License-Identifier: MIT
// velmora-server: the check service that connects back to a Velmora user's
// address to prove that the router forwards a port (docs/SERVER.md).
//
// The listening sockets are opened here, or taken from systemd's socket
// activation (LISTEN_FDS) when it passed some.

#include "server/CheckService.h"
#include "server/EpollConnectBack.h"
#include "server/HttpServer.h"
#include "server/OwnAddresses.h"
#include "server/ServerKey.h"
#include "server/ServerOptions.h"
#include "server/SocketActivation.h"
#include "server/SystemClock.h"
#include "server/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace server;

namespace {

std::mutex g_logMutex;

// One line on standard error, with the time in UTC.
void LogLine(const std::string& line)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string text = std::string(stamp) + " velmora-server: " + line + '\n';
    std::lock_guard lock(g_logMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Each connection and each check holds a descriptor: take all the process may have.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// 0 when a UDP socket can be bound to `address` (an address of this host), else the error.
int UdpSourceError(const CIpAddress& address)
{
    sockaddr_storage local;
    const socklen_t length = address.ToSockaddr(0, local);
    const CUniqueFd socket(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.Valid())
        return errno;
    return ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), length) == 0 ? 0 : errno;
}

}  // namespace

int main(int argc, char** argv)
{
    const ServerOptions options = ParseServerOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.error.empty()) {
        std::fprintf(stderr, "velmora-server: %s\nTry 'velmora-server --help'.\n", options.error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(ServerHelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-server %s\n", VELMORA_SERVER_VERSION);
        return 0;
    }

    // Every thread starts with these signals blocked; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    CServerConfig config = options.config;
    // Sockets that systemd passed take the place of --listen.
    const InheritedSockets inherited = TakeInheritedSockets(::getpid());
    if (!inherited.ok) {
        LogLine(inherited.error);
        return 1;
    }
    if (!inherited.listen.empty())
        config.http.listen = inherited.listen;
    // Without --key-file, a key that systemd passed as a credential (LoadCredential=key:...).
    if (config.keyFile.empty()) {
        if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && *credentials) {
            const std::string path = std::string(credentials) + "/key";
            if (::access(path.c_str(), F_OK) == 0)
                config.keyFile = path;
        }
    }
    QByteArray key;
    if (config.keyFile.empty()) {
        key = RandomKey();
        LogLine("no --key-file: a random token key for this run (tokens do not outlive a restart)");
    } else {
        const KeyLoad load = LoadKeyFile(config.keyFile);
        if (!load.ok) {
            LogLine(load.error);
            return 1;
        }
        key = load.key;
    }
    config.service.ownAddresses = OwnAddresses(config.http.listen);
    if (config.service.udpSource) {
        config.service.ownAddresses.push_back(*config.service.udpSource);
        const int error = UdpSourceError(*config.service.udpSource);
        if (error != 0) {
            LogLine("cannot send UDP from --udp-source " + config.service.udpSource->ToString() + ": " +
                    std::strerror(error));
            return 1;
        }
    }

    try {
        CSystemClock clock;
        CCheckService service(config.service, key, clock, LogLine);
        CEpollConnectBack connectBack;
        CHttpServer http(config.http, service, connectBack, LogLine);
        for (const ListenAddress& bound : http.Bound())
            LogLine("listening on " + bound.ToString() +
                    (bound.socket >= 0 ? " (socket " + std::to_string(bound.socket) + " from systemd)" : ""));

        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        const auto wait = config.service.checkTotal + config.http.checkGrace;
        LogLine("stopping on signal " + std::to_string(signal) + ": " + std::to_string(service.ChecksInFlight()) +
                " checks in flight finish first (at most " + std::to_string(wait.count()) + " ms)");
        http.Stop(wait);
        LogLine("stopped");
    } catch (const std::exception& error) {
        LogLine(error.what());
        return 1;
    }
    return 0;
}
