// SPDX-License-Identifier: MIT
// velmora-server: the check service that connects back to a Velmora user's
// address to prove that the router forwards a port (docs/SERVER.md).
//
// The listening sockets are opened here; taking them from systemd's socket
// activation (LISTEN_FDS, MHD_OPTION_LISTEN_SOCKET) is left for later.

#include "server/CheckService.h"
#include "server/EpollConnectBack.h"
#include "server/HttpServer.h"
#include "server/OwnAddresses.h"
#include "server/ServerKey.h"
#include "server/ServerOptions.h"
#include "server/SystemClock.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <sys/resource.h>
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

    try {
        CSystemClock clock;
        CCheckService service(config.service, key, clock, LogLine);
        CEpollConnectBack connectBack;
        CHttpServer http(config.http, service, connectBack, LogLine);
        for (const ListenAddress& bound : http.Bound())
            LogLine("listening on " + bound.ToString());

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
