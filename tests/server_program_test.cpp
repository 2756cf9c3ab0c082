// SPDX-License-Identifier: MIT
// velmora-server as a program: its options and configuration file, and the
// program started the way its systemd units start it: a listening socket
// passed as descriptor 3 (LISTEN_FDS, LISTEN_PID), the token key as a
// credential ($CREDENTIALS_DIRECTORY/key), a descriptor limit, and, as root,
// an unprivileged user (setpriv). Only loopback is asked.

#include "server/ServerOptions.h"
#include "support/server/HttpProbe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace server;
using namespace server_testing;

namespace {

// Upper bound for every wait in the program tests: one HTTP exchange, the wait after SIGTERM and
// again after SIGKILL, and polling a log for a line.
constexpr auto kWait = std::chrono::seconds(30);

// A folder of the test's own, removed with what it holds.
class CScratch {
public:
    // mkdtemp replaces the six X's in place, so the template must be a writable local array; it
    // makes the folder with mode 0700. The chmod to 0755 lets a child running as another user,
    // such as uid 65534 through setpriv, enter it.
    CScratch()
    {
        char name[] = "/tmp/velmora-server-test.XXXXXX";
        m_path = ::mkdtemp(name) ? name : "";
        ::chmod(m_path.c_str(), 0755);
    }
    // Removes the folder recursively through the shell, so files left behind by child processes go
    // with it.
    ~CScratch() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    // Creates or truncates `name` inside the folder and writes the content byte for byte. The mode
    // is set afterwards, so it holds whatever the umask is. Returns the full path, ready to pass
    // to --config.
    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        const std::string path = m_path + '/' + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    // Absolute path of the folder made by mkdtemp.
    std::string m_path;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a log
// polled before the child wrote anything reads as empty.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Root of the source tree, from VELMORA_SOURCE_DIR. When it is unset the result is empty, and the
// packaging paths built from it start at "/packaging".
std::string SourceDir()
{
    const char* dir = std::getenv("VELMORA_SOURCE_DIR");
    return dir != nullptr ? dir : "";
}

// The value of `name=` in the packaged service unit.
std::string UnitSetting(const std::string& name)
{
    std::istringstream lines(ReadFile(SourceDir() + "/packaging/velmora-server.service"));
    std::string line;
    // rfind at position 0 is a prefix test, so only a line starting exactly with `name=` matches.
    // An indented line or one with spaces around '=' does not, and the first match wins.
    while (std::getline(lines, line))
        if (line.rfind(name + '=', 0) == 0)
            return line.substr(name.size() + 1);
    // Empty when the unit file or the setting is absent. Callers must cope with that: LimitNOFILE
    // below is parsed with a "0" prefix.
    return {};
}

// ---- Options and the configuration file ----

ServerOptions Parse(std::vector<std::string> arguments)
{
    return ParseServerOptions(arguments);
}

// Each key in the file fills the same field as its long option. The file may contain '#' comments,
// blank lines, leading spaces and spaces around '=' or none. Repeated list keys accumulate in
// order. Host names are lowercased ("Check.Example.NET" becomes "check.example.net"), while a
// bracketed IPv6 host is kept as written.
TEST(ServerOptions, AConfigurationFileSetsWhatTheLongOptionsSet)
{
    CScratch scratch;
    const std::string file = scratch.Write("velmora-server.conf", R"(# velmora-server settings
listen = 192.0.2.1:80
listen=[2001:db8::1]:8080

  trusted-proxy = 192.0.2.10
trusted-proxy = 2001:db8:ff::/64
allow-network = 198.51.100.0/24
host = Check.Example.NET
host = [2001:db8::1]
key-file = /etc/velmora-server/key
rate = 20/600
max-checks = 50
max-connections = 500
max-connections-per-address = 0
log-addresses = none
udp-source = 192.0.2.2
compat-port-route = yes
)");
    // --config takes its path as a separate word.
    const ServerOptions options = Parse({"--config", file});
    ASSERT_EQ(options.error, "");
    const CServerConfig& config = options.config;
    ASSERT_EQ(config.http.listen.size(), 2u);
    EXPECT_EQ(config.http.listen[0].ToString(), "192.0.2.1:80");
    EXPECT_EQ(config.http.listen[1].ToString(), "[2001:db8::1]:8080");
    ASSERT_EQ(config.service.trustedProxies.size(), 2u);
    EXPECT_EQ(config.service.trustedProxies[1].ToString(), "2001:db8:ff::/64");
    ASSERT_EQ(config.service.allowedNetworks.size(), 1u);
    EXPECT_EQ(config.service.hosts, (std::vector<std::string>{"check.example.net", "[2001:db8::1]"}));
    EXPECT_EQ(config.keyFile, "/etc/velmora-server/key");
    EXPECT_EQ(config.service.rateCount, 20);
    EXPECT_EQ(config.service.rateSeconds, 600);
    EXPECT_EQ(config.service.maxChecksInFlight, 50u);
    EXPECT_EQ(config.http.maxConnections, 500u);
    // Zero is accepted for max-connections-per-address and stored as given.
    EXPECT_EQ(config.http.maxConnectionsPerAddress, 0u);
    EXPECT_EQ(config.service.logAddresses, AddressLogging::None);
    ASSERT_TRUE(config.service.udpSource.has_value());
    EXPECT_EQ(config.service.udpSource->ToString(), "192.0.2.2");
    EXPECT_TRUE(config.service.compatPortRoute);
}

TEST(ServerOptions, TheCommandLineWinsOverTheFile)
{
    CScratch scratch;
    const std::string file = scratch.Write("a.conf", "listen = 192.0.2.1:80\nlisten = 192.0.2.1:81\n"
                                                     "rate = 20/600\ntrusted-proxy = 192.0.2.10\n"
                                                     "host = a.example\nlog-addresses = none\n");
    // Before or after --config, a value on the command line wins, and a list
    // given there replaces the file's.
    const ServerOptions options = Parse({"--rate=5/60", "--config", file, "--listen", "127.0.0.1:0", "--host",
                                         "b.example", "--host=c.example"});
    ASSERT_EQ(options.error, "");
    ASSERT_EQ(options.config.http.listen.size(), 1u);
    EXPECT_EQ(options.config.http.listen[0].ToString(), "127.0.0.1:0");
    EXPECT_EQ(options.config.service.rateCount, 5);
    EXPECT_EQ(options.config.service.rateSeconds, 60);
    EXPECT_EQ(options.config.service.hosts, (std::vector<std::string>{"b.example", "c.example"}));
    // What the command line does not name stays as the file says.
    ASSERT_EQ(options.config.service.trustedProxies.size(), 1u);
    EXPECT_EQ(options.config.service.logAddresses, AddressLogging::None);

    // Without a file, the defaults; a first --listen replaces the default one.
    const ServerOptions plain = Parse({"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"});
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.config.http.listen.size(), 2u);
    // With no arguments at all, the program listens on the dual-stack wildcard port 8080 and has
    // no host names.
    EXPECT_EQ(Parse({}).config.http.listen.at(0).ToString(), "[::]:8080");
    EXPECT_TRUE(Parse({}).config.service.hosts.empty());
}

TEST(ServerOptions, ABadLineIsNamedWithItsNumber)
{
    struct Case {
        const char* content;
        const char* error;  // the start of the error after "FILE:"
    };
    // A value error in the file reuses the wording of the matching command-line option ("--listen
    // wants …"), while compat-port-route names the bare key. A file may not set config. A key
    // written as "--listen", or an empty key, counts as having no key.
    const Case cases[] = {
        {"listen = 192.0.2.1:80\nlisten 192.0.2.1:81\n", "2: expected KEY = VALUE"},
        {"# comment\n\nlisen = 192.0.2.1:80\n", "3: unknown setting \"lisen\""},
        {"listen = 192.0.2.1\n", "1: --listen wants ADDRESS:PORT"},
        {"rate = 20\n", "1: --rate wants CHECKS/SECONDS"},
        {"\n\n\n\nhost = a b\n", "5: --host wants a host name"},
        {"compat-port-route = maybe\n", "1: compat-port-route wants true or false"},
        {"config = /etc/other.conf\n", "1: config cannot be set in a configuration file"},
        {"--listen = 192.0.2.1:80\n", "1: expected KEY = VALUE with a key"},
        {"= 192.0.2.1:80\n", "1: expected KEY = VALUE with a key"},
    };
    for (const Case& c : cases) {
        CScratch scratch;
        const std::string file = scratch.Write("bad.conf", c.content);
        const ServerOptions options = Parse({"--config", file});
        EXPECT_EQ(options.error.rfind(file + ':' + c.error, 0), 0u) << c.content << "\ngave: " << options.error;
    }
    // An unreadable file is reported with its path somewhere in the message, found with find
    // rather than as a prefix.
    const ServerOptions missing = Parse({"--config", "/nonexistent/velmora-server.conf"});
    EXPECT_NE(missing.error.find("cannot read the configuration file /nonexistent/velmora-server.conf"),
              std::string::npos)
        << missing.error;
}

// Accepted: names (lowercased), IPv4, and IPv6 bare or in brackets. Refused: an empty value, a
// port, a scheme, a space, a leading hyphen, and brackets around a name.
TEST(ServerOptions, HostNamesAreNamesOrAddresses)
{
    struct Case {
        const char* value;
        const char* stored;  // nullptr: refused
    };
    const Case cases[] = {
        {"check.example.net", "check.example.net"},
        {"CHECK.Example.net", "check.example.net"},
        {"localhost", "localhost"},
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]", "[2001:db8::1]"},
        {"", nullptr},
        {"check.example.net:80", nullptr},
        {"http://check.example.net", nullptr},
        {"a b", nullptr},
        {"-check.example.net", nullptr},
        {"[check.example.net]", nullptr},
    };
    for (const Case& c : cases) {
        const ServerOptions options = Parse({"--host", c.value});
        // For a refused value, only a non-empty error is required, not its wording.
        if (c.stored == nullptr) {
            EXPECT_NE(options.error, "") << c.value;
            continue;
        }
        ASSERT_EQ(options.error, "") << c.value;
        EXPECT_EQ(options.config.service.hosts, std::vector<std::string>{c.stored}) << c.value;
    }
}

// ---- The program ----

struct ListeningSocket {
    // -1 means Listen failed at socket, bind or listen.
    int fd = -1;
    // The port the kernel chose for the port-0 bind, in host byte order.
    std::uint16_t port = 0;
};

// A listening TCP socket on loopback (or dual stack on [::]), as systemd makes for a .socket unit.
ListeningSocket Listen(bool dualStack = false)
{
    // Binds port 0, so the kernel picks a free port. On any failure the result keeps fd -1, which
    // the tests assert against.
    ListeningSocket result;
    sockaddr_storage storage{};
    socklen_t length;
    if (dualStack) {
        // sockaddr_storage is large enough for either family, so one buffer serves both branches
        // and the later getsockname.
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    // SOCK_CLOEXEC keeps the socket out of every exec. The program receives it only through the
    // explicit move onto descriptor 3 in CServerProcess.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return result;
    if (dualStack) {
        const int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return result;
    }
    // getsockname treats the length as in/out, so it is reset to the full buffer size first.
    length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    result.fd = fd;
    result.port = ntohs(dualStack ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return result;
}

// How to start the program.
struct Launch {
    // Arguments placed after the program path (and after setpriv's "--" when asNobody is set).
    std::vector<std::string> arguments;
    // Passed as descriptor 3 (-1: none).
    int inherited = -1;
    // LISTEN_PID: the program's own pid, or another.
    bool listenPidIsOwn = true;
    // Exported as CREDENTIALS_DIRECTORY when not empty.
    std::string credentialsDirectory;
    // RLIMIT_NOFILE as the unit's LimitNOFILE= sets it (0: unchanged).
    rlim_t softFiles = 0;
    rlim_t hardFiles = 0;
    // Prepends setpriv, which sets the real and effective uid and gid to 65534 and clears
    // supplementary groups, then execs the program.
    bool asNobody = false;
};

// Writes `number` in decimal with a final NUL (safe between fork and exec).
void WriteNumber(char* out, long number)
{
    // 24 characters is more than the 19 digits of the largest 64-bit long. Digits are gathered
    // least significant first and then copied out in reverse: 4821 is collected as "1284" and
    // written as "4821". The do-while makes 0 give "0".
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
}

// A running velmora-server; stopped with SIGTERM (then SIGKILL) when it goes.
class CServerProcess {
public:
    // Starts the program immediately. The parent returns with m_pid set, while the child rewires
    // its descriptors and execs. The environment is replaced entirely: only PATH, LC_ALL and the
    // systemd variables that were asked for reach the program.
    CServerProcess(const Launch& launch, const std::string& logPath) : m_logPath(logPath)
    {
        std::vector<std::string> argv;
        if (launch.asNobody)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        // VELMORA_SERVER names the program to run; with setpriv it follows the "--".
        argv.push_back(VELMORA_SERVER);
        argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        if (!launch.credentialsDirectory.empty())
            environment.push_back("CREDENTIALS_DIRECTORY=" + launch.credentialsDirectory);
        if (launch.inherited >= 0)
            environment.push_back("LISTEN_FDS=1");
        // Everything the child needs is made before fork: after it, only calls that are safe there.
        std::vector<char*> args;
        // The pointers refer into the strings of argv, so argv must stay alive until execve. It
        // does, because the child execs inside this scope.
        for (std::string& argument : argv)
            args.push_back(argument.data());
        args.push_back(nullptr);
        // LISTEN_PID=<the child's pid>, written in the child.
        char pidText[32] = "LISTEN_PID=";
        std::vector<char*> env;
        for (std::string& variable : environment)
            env.push_back(variable.data());
        if (launch.inherited >= 0)
            env.push_back(pidText);
        env.push_back(nullptr);
        // Opened with O_CLOEXEC. In the child, dup2 onto stderr makes a copy without that flag, so
        // only stderr carries the log across exec. O_TRUNC starts each run's log empty.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Taken before fork, so the child can put the test's own pid into LISTEN_PID when the case
        // needs a pid that is not the program's.
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        // The parent closes its copy of the log. A failed fork (-1) also takes this branch.
        if (m_pid != 0) {
            ::close(log);
            return;
        }
        // execve, and setpriv's own exec, keep the pid, so the child's pid written here is the
        // program's pid when it reads LISTEN_PID.
        WriteNumber(pidText + 11, launch.listenPidIsOwn ? ::getpid() : parent);
        ::dup2(log, STDERR_FILENO);
        if (launch.inherited >= 0) {
            // dup2(3, 3) would leave close-on-exec set, so a socket already on 3 has the flag
            // cleared directly. Otherwise dup2 makes a copy on 3 without the flag, and the
            // original descriptor still closes at exec.
            if (launch.inherited == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(launch.inherited, 3);
        }
        // Applied only when hardFiles is set. A soft limit below the hard one lets the test see
        // whether the program raises its own soft limit. Set before exec, the limit carries
        // through setpriv to the program.
        if (launch.hardFiles != 0) {
            const rlimit files{launch.softFiles, launch.hardFiles};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    // Stopping in the destructor ends the child even when a failed ASSERT leaves the test early.
    ~CServerProcess() { Stop(); }

    pid_t Pid() const { return m_pid; }
    // Rereads the whole log file on each call.
    std::string Log() const { return ReadFile(m_logPath); }

    // The exit status once the program has ended, waiting at most `wait`.
    std::optional<int> Wait(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // Polls waitpid with WNOHANG every 20 ms. Once the child is reaped, m_pid becomes -1, and
        // later calls return the stored status at once.
        while (m_pid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                // A normal exit gives its code; death by a signal gives 128 plus the signal, as a
                // shell reports it. SIGKILL (9), for example, gives 137.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // On timeout m_pid is kept, so Stop can still send SIGKILL to it.
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }
    // Sends SIGTERM and waits up to kWait, then sends SIGKILL and waits again. The tests expect 0,
    // so the program must end cleanly on SIGTERM. If the program has already ended, only the
    // stored status is returned.
    std::optional<int> Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!Wait(kWait)) {
                ::kill(m_pid, SIGKILL);
                Wait(kWait);
            }
        }
        return m_status;
    }

private:
    std::string m_logPath;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The number in the "Max open files" line of /proc/PID/limits: soft, hard.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid)
{
    // A line looks like "Max open files  1024  4096  files". After the 14-character label, the
    // next two whitespace-separated fields are the soft and hard limits. The pair is empty when
    // the line is not found.
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

// Polls the log every 20 ms until `text` appears or kWait passes.
bool WaitForLog(const CServerProcess& process, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process.Log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ServerProgram, TakesTheSocketThatSystemdPassed)
{
    // Runs once with an IPv4 loopback socket and once with a dual-stack [::] socket.
    for (const bool dualStack : {false, true}) {
        CScratch scratch;
        const ListeningSocket socket = Listen(dualStack);
        ASSERT_GE(socket.fd, 0);
        // --listen names a port that is not used: the inherited socket takes its place.
        CServerProcess server({{"--listen", "127.0.0.1:1"}, socket.fd}, scratch.Path() + "/log");
        ::close(socket.fd);
        // The parent has already closed its copy, so only the child's descriptor 3 keeps the port
        // listening; a reply therefore proves the program serves the inherited socket.
        const HttpReply health = Exchange("127.0.0.1", socket.port, RequestText("GET", "/health"), kWait);
        EXPECT_EQ(health.status, 200) << server.Log();
        EXPECT_EQ(health.body, "ok\n");
        const HttpReply ip = Exchange("127.0.0.1", socket.port, RequestText("GET", "/ip"), kWait);
        EXPECT_EQ(ip.body, "127.0.0.1\n") << "dual stack: " << dualStack;
        EXPECT_EQ(server.Stop(), 0) << server.Log();
        // The log must show that descriptor 3 was taken from systemd.
        EXPECT_NE(server.Log().find("(socket 3 from systemd)"), std::string::npos) << server.Log();
    }
}

TEST(ServerProgram, LeavesSocketsPassedToAnotherProcessAlone)
{
    CScratch scratch;
    const ListeningSocket socket = Listen();
    ASSERT_GE(socket.fd, 0);
    Launch launch{{"--listen", "127.0.0.1:0"}, socket.fd};
    launch.listenPidIsOwn = false;
    CServerProcess server(launch, scratch.Path() + "/log");
    ::close(socket.fd);
    ASSERT_TRUE(WaitForLog(server, "listening on 127.0.0.1:")) << server.Log();
    EXPECT_EQ(server.Log().find("from systemd"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST(ServerProgram, RefusesAPassedDescriptorThatIsNoListeningSocket)
{
    CScratch scratch;
    const std::string file = scratch.Write("not-a-socket", "x");
    struct Case {
        const char* name;
        int fd;
        const char* error;
    };
    // A datagram socket: a socket, but not a stream socket.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A stream socket that is never bound or listening.
    const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Case cases[] = {
        {"file", ::open(file.c_str(), O_RDONLY | O_CLOEXEC), "is not a socket"},
        {"udp", udp, "is not a stream socket"},
        {"not listening", unbound, "is not listening"},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.fd, 0) << c.name;
        CServerProcess server({{"--listen", "127.0.0.1:0"}, c.fd}, scratch.Path() + "/log");
        // A bad passed descriptor ends the program with status 1, apart from the status 2 of a bad
        // configuration line.
        EXPECT_EQ(server.Wait(kWait), 1) << c.name;
        EXPECT_NE(server.Log().find(c.error), std::string::npos) << c.name << ": " << server.Log();
        ::close(c.fd);
    }
}

TEST(ServerProgram, ABadConfigurationLineStopsItWithTheLineNumber)
{
    CScratch scratch;
    const std::string file = scratch.Write("bad.conf", "listen = 127.0.0.1:0\nrate = often\n");
    CServerProcess server({{"--config", file}}, scratch.Path() + "/log");
    EXPECT_EQ(server.Wait(kWait), 2);
    // Exit status 2, with the error on the file's second line.
    EXPECT_NE(server.Log().find(file + ":2: --rate wants"), std::string::npos) << server.Log();
}

// Started as velmora-server.service starts it: the socket from
// velmora-server.socket, the key from LoadCredential=, LimitNOFILE=, and (as
// root) DynamicUser= played by setpriv as nobody. Two instances with the same
// key accept each other's tokens, as behind one load balancer.
TEST(ServerProgram, RunsAsItsUnitStartsIt)
{
    // As root, setpriv drops to uid and gid 65534 in place of DynamicUser=. Otherwise the program
    // runs as the current user.
    const bool asNobody = ::geteuid() == 0;
    if (asNobody && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing (util-linux)";
    CScratch scratch;
    const std::string credentials = scratch.Path() + "/credentials";
    ::mkdir(credentials.c_str(), 0755);
    const std::string key = credentials + "/key";
    // Both instances read this same file, so tokens from one must verify at the other.
    std::ofstream(key, std::ios::binary) << "a key shared by every instance, 48 bytes long!!!";
    ::chmod(key.c_str(), 0400);
    // Mode 0400 leaves the key readable only by its owner, so as root it is handed to 65534 for
    // the dropped process to read.
    if (asNobody)
        ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);

    // The unit's command line, with the packaged configuration file in place of
    // the installed one, and its descriptor limit (as the hard limit, with a
    // lower soft one that the program must raise).
    std::istringstream command(UnitSetting("ExecStart"));
    // ExecStart is split on whitespace. The installed configuration path is swapped for the
    // packaged file in the source tree.
    std::vector<std::string> unitArguments;
    for (std::string word; command >> word;)
        unitArguments.push_back(word == "/etc/velmora-server/velmora-server.conf"
                                    ? SourceDir() + "/packaging/velmora-server.conf"
                                    : word);
    ASSERT_GE(unitArguments.size(), 1u);
    // The first word must be the installed program path. It is dropped, because CServerProcess
    // puts the program to run in front.
    EXPECT_EQ(unitArguments.front(), "/usr/sbin/velmora-server");
    unitArguments.erase(unitArguments.begin());
    // The credential must be named key, the name the program looks for under
    // CREDENTIALS_DIRECTORY.
    EXPECT_EQ(UnitSetting("LoadCredential"), "key:/etc/velmora-server/key");
    // The "0" prefix turns a missing setting into 0 rather than an exception from stoul. "65536",
    // for example, becomes "065536", which parses as 65536.
    rlim_t hard = std::stoul("0" + UnitSetting("LimitNOFILE"));
    // The unit's limit must exceed the soft 1024 given below, or raising the soft limit could not
    // be observed.
    ASSERT_GT(hard, 1024u);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // Even root may not raise its hard limit here (a container without CAP_SYS_RESOURCE).
    hard = std::min(hard, own.rlim_max);
    if (hard <= 1024)
        GTEST_SKIP() << "the descriptor limit here is 1024 or less";

    // Each process object is held by pointer, so it stays in one place and is stopped once, by its
    // own destructor.
    std::vector<std::unique_ptr<CServerProcess>> servers;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        const ListeningSocket socket = Listen();
        ASSERT_GE(socket.fd, 0);
        Launch launch{unitArguments, socket.fd};
        launch.arguments.insert(launch.arguments.end(),
                                {"--trusted-proxy", "127.0.0.1", "--allow-network", "198.51.100.0/24"});
        launch.credentialsDirectory = credentials;
        launch.softFiles = 1024;
        launch.hardFiles = hard;
        launch.asNobody = asNobody;
        servers.push_back(
            std::make_unique<CServerProcess>(launch, scratch.Path() + "/log" + std::to_string(i)));
        ::close(socket.fd);
        ports.push_back(socket.port);
    }
    for (int i = 0; i < 2; ++i) {
        const HttpReply health = Exchange("127.0.0.1", ports[i], RequestText("GET", "/health"), kWait);
        ASSERT_EQ(health.status, 200) << servers[i]->Log();
        const HttpReply ip = Exchange("127.0.0.1", ports[i], RequestText("GET", "/ip"), kWait);
        EXPECT_EQ(ip.body, "127.0.0.1\n");
        EXPECT_EQ(servers[i]->Log().find("random token key"), std::string::npos) << servers[i]->Log();
        // The program raised its own soft limit to the unit's hard one.
        EXPECT_EQ(OpenFilesLimit(servers[i]->Pid()), std::make_pair(std::to_string(hard), std::to_string(hard)));
        if (asNobody) {
            // The owner of /proc/PID follows the process's user, here 65534.
            struct stat status{};
            ASSERT_EQ(::stat(("/proc/" + std::to_string(servers[i]->Pid())).c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 65534u);
        }
    }

    // A token from the first instance is genuine at the second: asking with
    // another port gives token-mismatch (a token under another key would be
    // bad-token), and no connection back is started.
    const std::vector<std::pair<std::string, std::string>> forwarded = {{"X-Forwarded-For", "198.51.100.7"}};
    const HttpReply token = Exchange(
        "127.0.0.1", ports[0], RequestText("POST", "/v1/token", forwarded, R"({"port":8080,"protocol":"tcp"})"), kWait);
    ASSERT_EQ(token.status, 200) << token.raw;
    // The token from the first instance is spliced into a check body that asks for port 8081
    // rather than the 8080 it was issued for.
    const std::string body =
        R"({"token":")" + token.Json().value("token").toString().toStdString() + R"(","port":8081})";
    const HttpReply check =
        Exchange("127.0.0.1", ports[1], RequestText("POST", "/v1/check", forwarded, body), kWait);
    // 403 with token-mismatch, rather than bad-token, shows that the second instance accepted the
    // token's key.
    EXPECT_EQ(check.status, 403) << check.raw;
    EXPECT_EQ(check.Json().value("error").toString(), "token-mismatch");

    for (auto& server : servers)
        EXPECT_EQ(server->Stop(), 0) << server->Log();
}

// ---- The manual page and the systemd units ----

struct CommandRun {
    // -1 when the shell did not exit normally.
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs a shell command with its standard output and error kept apart.
CommandRun RunCommand(const std::string& command)
{
    CScratch scratch;
    const std::string out = scratch.Path() + "/out";
    const std::string err = scratch.Path() + "/err";
    CommandRun run;
    // The shell redirects stdout and stderr into two files in a scratch folder, which is removed
    // once both have been read on return.
    const int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = ReadFile(out);
    run.errors = ReadFile(err);
    return run;
}

bool Found(const char* tool)
{
    // command -v exits with 0 only when the tool is found on PATH.
    return RunCommand(std::string("command -v ") + tool).status == 0;
}

TEST(ServerPackaging, TheManualPageRendersAndNamesEveryOption)
{
    if (!Found("man"))
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    const std::string page = SourceDir() + "/packaging/velmora-server.8";
    // man runs with warnings on a local file (-l), with UTF-8 input at 80 columns. Any warning
    // goes to stderr, which must stay empty.
    const CommandRun render = RunCommand("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l '" + page + "'");
    EXPECT_EQ(render.status, 0) << render.errors;
    EXPECT_EQ(render.errors, "");
    if (Found("groff")) {
        // -ww turns on all warnings; -z discards the output, leaving only the diagnostics.
        const CommandRun lint = RunCommand("groff -ww -z -man '" + page + "'");
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.errors, "");
    }
    // Every option of --help, and the page's own sections.
    std::string source = ReadFile(page);
    // roff writes a hyphen as "\-". Each one becomes a plain '-', so option names taken from
    // --help match the page. The search resumes at the same place, because the replacement is
    // shorter.
    for (std::size_t at = source.find("\\-"); at != std::string::npos; at = source.find("\\-", at))
        source.replace(at, 2, "-");
    const std::string help = ServerHelpText();
    std::size_t options = 0;
    // Options are lines beginning with a newline and two spaces before "--". start skips those
    // three characters, and the name runs to the next space or newline: "\n  --rate
    // CHECKS/SECONDS" gives "--rate".
    for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
        const std::size_t start = at + 3;
        const std::string option = help.substr(start, help.find_first_of(" \n", start) - start);
        EXPECT_NE(source.find(option), std::string::npos) << option;
        ++options;
    }
    // At least ten options must be found, so a change in the help layout that matches none still
    // fails.
    EXPECT_GE(options, 10u);
    // These words are looked for in the rendered text, not in the roff source.
    for (const char* word : {"NAME", "SYNOPSIS", "CONFIGURATION FILE", "SOCKET ACTIVATION", "CREDENTIALS_DIRECTORY",
                             "LISTEN_FDS", "VELMORA-CHECK/1", "EXIT STATUS"})
        EXPECT_NE(render.output.find(word), std::string::npos) << word;
}

// systemd's own judgement of the service's sandbox: OK or better.
TEST(ServerPackaging, TheServiceUnitIsRatedOkBySystemd)
{
    if (!Found("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    const std::string unit = SourceDir() + "/packaging/velmora-server.service";
    // --offline=true judges the unit file alone, without a running system manager.
    const CommandRun rating = RunCommand("systemd-analyze security --offline=true --no-pager '" + unit + "'");
    const std::size_t at = rating.output.find("Overall exposure level for velmora-server.service: ");
    ASSERT_NE(at, std::string::npos) << rating.output << rating.errors;
    // Reads the exposure number and then the level word that follow the label.
    std::istringstream words(rating.output.substr(at + 52));
    double exposure = 0;
    std::string level;
    words >> exposure >> level;
    EXPECT_TRUE(level == "OK" || level == "SAFE" || level == "PERFECT") << exposure << ' ' << level;
    // Nothing in it that systemd cannot read.
    EXPECT_EQ(rating.errors.find("Unknown"), std::string::npos) << rating.errors;
}

}  // namespace
