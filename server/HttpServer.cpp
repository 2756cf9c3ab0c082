// SPDX-License-Identifier: MIT
#include "server/HttpServer.h"

#include <microhttpd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace server {

// What libmicrohttpd knows of one TCP connection (its socket context).
struct CHttpServer::ConnectionState {
    // Key into m_connections and the connection watch, given under m_mutex when the connection
    // starts; the counter is pre-incremented, so ids start at 1.
    std::uint64_t id = 0;
};

// One request on a connection (its request context), from its head to its end.
struct CHttpServer::RequestState {
    // Upload gathered over the calls of OnRequest; cleared once it would pass maxBodyBytes, so an
    // oversized body is never held.
    std::string body;
    bool bodyTooLarge = false;
    // The request went to a check and its connection was suspended.
    bool check = false;
    // The check's answer, stored when it ended, queued once the connection resumes.
    std::optional<HttpAnswer> answer;
};

// Static entry points: libmicrohttpd hands back the CHttpServer pointer given at start as `self`,
// and friendship lets them call the private handlers.
struct HttpServerCallbacks {
    static MHD_Result Request(void* self, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload, size_t* uploadSize, void** context)
    {
        // MHD_NO makes libmicrohttpd close the connection, which happens when an answer cannot be
        // queued.
        return static_cast<CHttpServer*>(self)->OnRequest(connection, url, method, upload, uploadSize, context)
                   ? MHD_YES
                   : MHD_NO;
    }
    static void Completed(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        static_cast<CHttpServer*>(self)->OnCompleted(connection, context);
    }
    static void Connection(void* self, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code)
    {
        // Any code other than started is handled as the connection closing.
        static_cast<CHttpServer*>(self)->OnConnection(connection, socketContext, code == MHD_CONNECTION_NOTIFY_STARTED);
    }
    static void Log(void* self, const char* format, va_list arguments)
    {
        // Messages over 511 bytes are cut; trailing line ends are stripped so the log line carries
        // none.
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        static_cast<CHttpServer*>(self)->Log("http: " + line);
    }
    static MHD_Result CollectForwardedFor(void* out, MHD_ValueKind, const char* key, const char* value)
    {
        // Names are compared case-insensitively, and each instance of the header is kept as a
        // separate string in the order reported, as ResolveClient expects; MHD_YES keeps the
        // iteration going.
        if (key != nullptr && ::strcasecmp(key, "X-Forwarded-For") == 0)
            static_cast<std::vector<std::string>*>(out)->emplace_back(value != nullptr ? value : "");
        return MHD_YES;
    }
};

namespace {

// Counted per one-minute window in Log; the rest are dropped.
constexpr std::size_t kMhdLogLinesPerMinute = 20;

bool Queue(MHD_Connection* connection, const HttpAnswer& answer)
{
    // MUST_COPY makes libmicrohttpd copy the body, so the answer need not outlive this call; the
    // const_cast only satisfies the signature.
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return false;
    // An answer's own header takes the place of a common one of the same name
    // (the page's Content-Security-Policy).
    for (const auto& [name, value] : CommonHeaders()) {
        bool replaced = false;
        // A common header is skipped when the answer has its own of the same name, compared
        // without case.
        for (const auto& own : answer.headers)
            replaced = replaced || ::strcasecmp(own.first.c_str(), name.c_str()) == 0;
        if (!replaced)
            MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (!answer.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // Drops only this function's reference; the queued response is kept by the connection until
    // sent.
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

std::optional<std::string> HeaderValue(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::uint64_t> ContentLength(MHD_Connection* connection)
{
    const char* text = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (text == nullptr)
        return std::nullopt;
    const std::string_view digits(text);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // A length too big for 64 bits is passed on as UINT64_MAX, so it reads as too large rather
    // than as absent.
    if (error == std::errc::result_out_of_range)
        return UINT64_MAX;
    // A non-digit start or trailing text, as in "-1" or "12x", yields nullopt, the same as no
    // header.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return length;
}

CIpAddress Peer(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return CIpAddress();
    const sockaddr* address = info->client_addr;
    // libmicrohttpd gives no length, so it is taken from the family; any other family fails in
    // FromSockaddr and the default address is used.
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Unmapped, so an IPv4 client that reached an IPv6 socket is seen in IPv4 form.
    return CIpAddress::FromSockaddr(address, length).value_or(CIpAddress()).Unmapped();
}

int Socket(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // -1 when unknown; OnConnectionOverdue then leaves the connection alone.
    return info != nullptr ? info->connect_fd : -1;
}

template <class State>
State* SocketContext(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // The ConnectionState that OnConnection stored, or null if there is none.
    return info != nullptr ? static_cast<State*>(info->socket_context) : nullptr;
}

}  // namespace

void CHttpServer::DaemonStop::operator()(MHD_Daemon* daemon) const
{
    MHD_stop_daemon(daemon);
}

CHttpServer::CHttpServer(const CHttpSettings& settings, CCheckService& service, IConnectBack& connectBack, LogSink log)
    : m_settings(settings), m_service(service), m_connectBack(connectBack), m_log(std::move(log))
{
    // The connection watch fires when a request misses its deadline; the check watch ends a check
    // as a timeout.
    m_connectionWatch = std::make_unique<CDeadlineWatch>([this](std::uint64_t id) { OnConnectionOverdue(id); });
    m_checkWatch = std::make_unique<CDeadlineWatch>(
        [this](std::uint64_t id) { EndCheck(id, ConnectBackResult{ConnectOutcome::Error, ETIMEDOUT, {}}); });

    for (const ListenAddress& listen : m_settings.listen) {
        sockaddr_storage address;
        listen.address.ToSockaddr(listen.port, address);
        // One epoll thread per daemon; suspend and resume carry checks, and ITC lets a resume from
        // another thread wake the daemon's thread.
        unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_ERROR_LOG;
        if (!listen.address.IsV4())
            flags |= listen.address == CIpAddress::FromV6({}) ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
        // Bind the address, or take the socket that systemd passed (bound and listening already).
        MHD_OptionItem where[] = {
            listen.socket >= 0 ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, listen.socket, nullptr}
                               : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &address},
            MHD_OptionItem{MHD_OPTION_END, 0, nullptr}};
        MHD_Daemon* daemon = MHD_start_daemon(
            flags, listen.port, nullptr, nullptr, &HttpServerCallbacks::Request, this,
            MHD_OPTION_EXTERNAL_LOGGER, &HttpServerCallbacks::Log, this,
            MHD_OPTION_ARRAY, where,
            MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(m_settings.maxConnections),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(m_settings.maxConnectionsPerAddress),
            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(m_settings.idleTimeoutSeconds),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(m_settings.connectionMemory),
            MHD_OPTION_NOTIFY_COMPLETED, &HttpServerCallbacks::Completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &HttpServerCallbacks::Connection, this,
            MHD_OPTION_END);
        if (daemon == nullptr) {
            // A constructor that throws runs no destructor, so the daemons already started are
            // stopped here.
            Stop(std::chrono::milliseconds(0));
            throw std::runtime_error("cannot listen on " + listen.ToString());
        }
        m_daemons.emplace_back(daemon);
        ListenAddress bound = listen;
        // With port 0 the system chooses; reading the port back lets Bound report it.
        if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT))
            bound.port = info->port;
        m_bound.push_back(bound);
    }
}

CHttpServer::~CHttpServer()
{
    Stop(std::chrono::milliseconds(0));
}

void CHttpServer::Stop(std::chrono::milliseconds wait)
{
    {
        std::lock_guard lock(m_mutex);
        // Only the first call proceeds; m_stopped also makes OnRequest abandon new checks rather
        // than start them.
        if (m_stopped)
            return;
        m_stopped = true;
    }
    // Quiescing stops accepting; the listening sockets handed back are kept and closed only after
    // the daemons stop.
    for (const auto& daemon : m_daemons)
        m_quiescedSockets.emplace_back(MHD_quiesce_daemon(daemon.get()));

    // Drained: no suspended check left, and libmicrohttpd has completed every check request.
    const auto drained = [this] { return m_pending.empty() && m_unfinishedChecks == 0; };
    std::vector<std::uint64_t> overdue;
    {
        std::unique_lock lock(m_mutex);
        // Waits at most `wait`; EndCheck and OnCompleted notify m_drained.
        m_drained.wait_for(lock, wait, drained);
        // The ids are collected under the lock and ended outside it, since EndCheck takes the lock
        // itself.
        for (const auto& [id, pending] : m_pending)
            overdue.push_back(id);
    }
    // libmicrohttpd must not stop with a suspended connection: end what is
    // left, and let every check that is being ended finish resuming.
    for (const std::uint64_t id : overdue)
        EndCheck(id, ConnectBackResult{ConnectOutcome::Error, ECANCELED, {}});
    {
        std::unique_lock lock(m_mutex);
        // An EndCheck running on another thread may have taken its check out of m_pending but not
        // resumed it yet; wait until every such resume is done.
        m_drained.wait(lock, [this] { return m_ending == 0; });
        // After forced ends, up to one more second for libmicrohttpd to complete the resumed
        // requests.
        if (!overdue.empty())
            m_drained.wait_for(lock, std::chrono::seconds(1), drained);
    }

    // Daemons stop before the watches are reset, and the watches go last.
    m_daemons.clear();
    m_quiescedSockets.clear();
    m_checkWatch.reset();
    m_connectionWatch.reset();
}

bool CHttpServer::OnRequest(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                            std::size_t* uploadSize, void** context)
{
    auto* request = static_cast<RequestState*>(*context);
    // Null on the first call for a request, made when its head has arrived; later calls bring body
    // chunks, then one with uploadSize 0.
    if (request == nullptr) {
        // The head has come: answer what can be answered without the body.
        request = new RequestState;
        *context = request;
        if (const std::optional<HttpAnswer> answer = m_service.AtHost(
                method, HeaderValue(connection, MHD_HTTP_HEADER_HOST), HeaderValue(connection, "Origin")))
            return Queue(connection, *answer);
        if (const std::optional<HttpAnswer> answer = m_service.AtHead(method, url, ContentLength(connection)))
            return Queue(connection, *answer);
        // Nothing queued yet: the body is still to come.
        return true;
    }
    if (*uploadSize != 0) {
        if (!request->bodyTooLarge) {
            // Past the limit the body is dropped and later chunks are only consumed; Handle sees
            // bodyTooLarge.
            if (request->body.size() + *uploadSize > m_service.Settings().maxBodyBytes) {
                request->bodyTooLarge = true;
                request->body.clear();
            } else {
                request->body.append(upload, *uploadSize);
            }
        }
        *uploadSize = 0;
        return true;
    }
    // After a resume libmicrohttpd calls again; the answer EndCheck stored is queued now.
    if (request->answer)
        return Queue(connection, *request->answer);
    if (request->check)
        return true;

    // The whole request is here: its deadline is met.
    if (const auto* state = SocketContext<ConnectionState>(connection))
        m_connectionWatch->Disarm(state->id);
    RequestInfo info;
    info.method = method;
    info.path = url;
    info.peer = Peer(connection);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &HttpServerCallbacks::CollectForwardedFor,
                              &info.forwardedFor);
    info.host = HeaderValue(connection, MHD_HTTP_HEADER_HOST);
    info.origin = HeaderValue(connection, "Origin");
    info.acceptLanguage = HeaderValue(connection, MHD_HTTP_HEADER_ACCEPT_LANGUAGE).value_or(std::string());
    info.body = std::move(request->body);
    info.bodyTooLarge = request->bodyTooLarge;
    CCheckService::Handling handling = m_service.Handle(info);
    if (!handling.check)
        return Queue(connection, handling.answer);

    // Copied because handling.check is moved into m_pending below.
    const ConnectBackRequest connectBack = handling.check->request;
    std::uint64_t id;
    {
        // Registered and suspended under the lock: Stop never resumes a
        // connection that is not suspended yet.
        std::lock_guard lock(m_mutex);
        // After Stop no connect-back is started; the check's Abandon answer goes out at once.
        if (m_stopped)
            return Queue(connection, m_service.Abandon(*handling.check));
        request->check = true;
        id = ++m_nextCheck;
        m_pending.emplace(id, Pending{connection, request, std::move(*handling.check)});
        ++m_unfinishedChecks;
        MHD_suspend_connection(connection);
    }
    // Start and Arm run outside the lock because EndCheck takes it. If the connect-back ends
    // before Arm, the watch later fires for an id no longer pending and EndCheck returns at once.
    m_connectBack.Start(connectBack, [this, id](ConnectBackResult result) { EndCheck(id, result); });
    m_checkWatch->Arm(id, connectBack.deadline + m_settings.checkGrace);
    return true;
}

void CHttpServer::EndCheck(std::uint64_t id, const ConnectBackResult& result)
{
    Pending pending;
    {
        std::lock_guard lock(m_mutex);
        // Extracting makes each check end once: whichever of the connect-back, the check watch or
        // Stop comes first wins, and later calls find nothing.
        auto node = m_pending.extract(id);
        if (node.empty())
            return;
        pending = std::move(node.mapped());
        // Counted until its connection is resumed, so Stop can wait for it.
        ++m_ending;
    }
    m_checkWatch->Disarm(id);
    // Complete runs outside the lock; the answer is stored before the resume, so OnRequest finds
    // it when libmicrohttpd calls again.
    pending.request->answer = m_service.Complete(pending.check, result);
    MHD_resume_connection(pending.connection);
    std::lock_guard lock(m_mutex);
    --m_ending;
    m_drained.notify_all();
}

void CHttpServer::OnCompleted(MHD_Connection* connection, void** context)
{
    auto* request = static_cast<RequestState*>(*context);
    // Null when OnRequest was never called for this request.
    if (request == nullptr)
        return;
    // Matches the count taken in OnRequest; checks abandoned after Stop never set `check` and are
    // not counted.
    if (request->check) {
        std::lock_guard lock(m_mutex);
        --m_unfinishedChecks;
        m_drained.notify_all();
    }
    delete request;
    *context = nullptr;
    // The next request on this connection has its own deadline.
    if (const auto* state = SocketContext<ConnectionState>(connection))
        m_connectionWatch->Arm(state->id, CDeadlineWatch::Clock::now() + m_settings.requestDeadline);
}

void CHttpServer::OnConnection(MHD_Connection* connection, void** socketContext, bool started)
{
    if (started) {
        auto* state = new ConnectionState;
        *socketContext = state;
        {
            std::lock_guard lock(m_mutex);
            // Ids are given under the lock, as m_connections is shared with the watch's thread.
            state->id = ++m_nextConnection;
            m_connections.emplace(state->id, Socket(connection));
        }
        // The first request's deadline runs from the connect; OnRequest disarms it once the
        // request is whole, and OnCompleted arms it again for the next.
        m_connectionWatch->Arm(state->id, CDeadlineWatch::Clock::now() + m_settings.requestDeadline);
        return;
    }
    auto* state = static_cast<ConnectionState*>(*socketContext);
    if (state == nullptr)
        return;
    {
        // libmicrohttpd closes the socket after this call; from here on it is not touched.
        std::lock_guard lock(m_mutex);
        m_connections.erase(state->id);
    }
    // Disarmed so the watch does not call for a closed connection; the watch may already be reset.
    if (m_connectionWatch)
        m_connectionWatch->Disarm(state->id);
    delete state;
    *socketContext = nullptr;
}

void CHttpServer::OnConnectionOverdue(std::uint64_t id)
{
    // The socket stays libmicrohttpd's: shut down, it reads the end of the
    // stream and closes the connection itself.
    std::lock_guard lock(m_mutex);
    const auto found = m_connections.find(id);
    // Only a connection still in the map is shut down, so a socket number that the system has
    // reused after a close is never touched.
    if (found != m_connections.end() && found->second >= 0)
        ::shutdown(found->second, SHUT_RDWR);
}

void CHttpServer::Log(const std::string& line)
{
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Fixed windows: the first message a minute or more after the window began starts a new
        // one. In a burst of 25 messages, 20 are logged and 5 dropped.
        if (now - m_logWindow >= std::chrono::minutes(1)) {
            m_logWindow = now;
            m_logLines = 0;
        }
        if (++m_logLines > static_cast<int>(kMhdLogLinesPerMinute))
            return;
    }
    // The sink is called outside the lock, so a slow sink holds up no other thread.
    if (m_log)
        m_log(line);
}

}  // namespace server
