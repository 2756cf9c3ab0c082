// SPDX-License-Identifier: MIT
#include "net/StreamSocket.h"

#include "net/WSocketException.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <chrono>
#include <netinet/in.h>

namespace {

// The desktop platform's give-up time for a connection nobody answers: three
// SYNs, 3 + 6 + 12 seconds.
constexpr std::chrono::milliseconds kConnectGiveUp{21000};

// The port is converted to network byte order here, while the address must already be in network
// order. For example, port 70000 is cut to 16 bits and becomes 4464.
sockaddr_in MakeAddress(in_addr_t address, int port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    out.sin_addr.s_addr = address;
    return out;
}

// Only -1 counts as failure. Any other result passes, including 0 from a wait that timed out.
void ThrowIfFailed(long result)
{
    if (result == -1)
        ThrowWSocketException(0);
}

// A negative buffer length becomes 0, so -5 sends or reads nothing instead of turning into a huge
// size_t.
size_t Length(int n)
{
    return static_cast<size_t>(std::max(n, 0));
}

}  // namespace

CStreamSocket::~CStreamSocket()
{
    Close();
}

// Always IPv4; protocol 0 lets the layer pick the default protocol for the socket type.
void CStreamSocket::Create(bool bDatagram)
{
    Create(bDatagram ? SOCK_DGRAM : SOCK_STREAM, 0, AF_INET);
}

void CStreamSocket::Create(int nSocketType, int nProtocolType, int nAddressFormat)
{
    // The handle is stored before the check, so even a failed create leaves -1 in m_hSocket.
    m_hSocket = platform::Sockets().Socket(nAddressFormat, nSocketType, nProtocolType);
    ThrowIfFailed(m_hSocket);
}

void CStreamSocket::Bind(const sockaddr* lpSockAddr, int nSockAddrLen)
{
    ThrowIfFailed(platform::Sockets().Bind(m_hSocket, lpSockAddr, static_cast<socklen_t>(nSockAddrLen)));
}

void CStreamSocket::Bind(int nSocketPort, const char* lpszSocketAddress)
{
    platform::ISocketLayer& sockets = platform::Sockets();
    // Without a host, the socket binds every local IPv4 address.
    in_addr_t address = htonl(INADDR_ANY);
    if (lpszSocketAddress != nullptr) {
        address = sockets.InetAddr(lpszSocketAddress);
        if (address == INADDR_NONE && !sockets.ResolveIPv4(lpszSocketAddress, address))
            ThrowWSocketException(EINVAL);
    }
    const sockaddr_in local = MakeAddress(address, nSocketPort);
    Bind(reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

void CStreamSocket::Listen(int nConnectionBacklog)
{
    ThrowIfFailed(platform::Sockets().Listen(m_hSocket, nConnectionBacklog));
}

void CStreamSocket::Accept(CStreamSocket& rConnectedSocket, sockaddr* lpSockAddr)
{
    // The length is passed only when the caller asks for the peer. The caller's buffer must then
    // hold a sockaddr_in.
    socklen_t length = sizeof(sockaddr_in);
    const int accepted = platform::Sockets().Accept(m_hSocket, lpSockAddr, lpSockAddr ? &length : nullptr);
    ThrowIfFailed(accepted);
    // Attach closes whatever rConnectedSocket held before taking the new handle.
    rConnectedSocket.Attach(accepted);
}

void CStreamSocket::Attach(int hSocket)
{
    // Closing first keeps the previously held handle from leaking.
    Close();
    m_hSocket = hSocket;
}

void CStreamSocket::Connect(const sockaddr* lpSockAddr, int nSockAddrLen)
{
    // kConnectGiveUp caps how long an unanswered connect can block.
    ThrowIfFailed(platform::Sockets().Connect(m_hSocket, lpSockAddr, static_cast<socklen_t>(nSockAddrLen),
                                              kConnectGiveUp));
}

void CStreamSocket::Connect(const char* lpszHostAddress, int nHostPort)
{
    platform::ISocketLayer& sockets = platform::Sockets();
    in_addr_t address = sockets.InetAddr(lpszHostAddress);
    if (address == INADDR_NONE && !sockets.ResolveIPv4(lpszHostAddress, address))
        ThrowWSocketException(0);
    const sockaddr_in remote = MakeAddress(address, nHostPort);
    Connect(reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
}

int CStreamSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    // One send call: a short count is returned to the caller, not retried.
    const ssize_t sent = platform::Sockets().Send(m_hSocket, lpBuf, Length(nBufLen), nFlags);
    ThrowIfFailed(sent);
    return static_cast<int>(sent);
}

int CStreamSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    const ssize_t received = platform::Sockets().Recv(m_hSocket, lpBuf, Length(nBufLen), nFlags);
    ThrowIfFailed(received);
    return static_cast<int>(received);
}

bool CStreamSocket::IsReadable(unsigned int dwTimeout)
{
    // The milliseconds are split into a timeval. For example, 1500 ms becomes 1 second and 500000
    // microseconds.
    const timeval timeout{static_cast<time_t>(dwTimeout / 1000), static_cast<suseconds_t>(dwTimeout % 1000 * 1000)};
    const int ready = platform::Sockets().WaitReadable(m_hSocket, timeout);
    ThrowIfFailed(ready);
    // 0 means the wait timed out; -1 has already thrown.
    return ready > 0;
}

void CStreamSocket::SetReuseAddress()
{
    ThrowIfFailed(platform::Sockets().SetReuseAddress(m_hSocket));
}

void CStreamSocket::Close()
{
    // Close can be called any number of times; m_hSocket goes back to -1 after the first.
    if (m_hSocket == -1)
        return;
    platform::Sockets().Close(m_hSocket);
    m_hSocket = -1;
}
