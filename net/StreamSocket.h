// SPDX-License-Identifier: MIT
#pragma once

#include <sys/socket.h>

// A blocking TCP (or UDP) socket over one handle of the socket layer. Every
// failing operation throws CWSocketException; the handle is closed when the
// object goes, so an exception leaks nothing.
class CStreamSocket {
public:
    CStreamSocket() = default;
    virtual ~CStreamSocket();
    CStreamSocket(const CStreamSocket&) = delete;
    CStreamSocket& operator=(const CStreamSocket&) = delete;

    void Create(bool bDatagram = false);
    // Keeps the result in m_hSocket even when it is -1, then throws.
    void Create(int nSocketType, int nProtocolType, int nAddressFormat);

    void Bind(const sockaddr* lpSockAddr, int nSockAddrLen);
    // A null host binds every local address. A host that is neither dotted text
    // nor a name that resolves gives EINVAL.
    void Bind(int nSocketPort, const char* lpszSocketAddress = nullptr);
    void Listen(int nConnectionBacklog);
    // Hands the next connection to rConnectedSocket, which first closes what it held.
    void Accept(CStreamSocket& rConnectedSocket, sockaddr* lpSockAddr = nullptr);
    void Attach(int hSocket);

    void Connect(const sockaddr* lpSockAddr, int nSockAddrLen);
    // A host that does not resolve throws the resolver's error. Gives up after
    // about 21 seconds without an answer.
    void Connect(const char* lpszHostAddress, int nHostPort);

    // One send or receive call; a short count is returned as it is. Receive
    // gives 0 when the peer closed the connection.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
    int Receive(void* lpBuf, int nBufLen, int nFlags = 0);

    // True once data, the end of stream or an error waits; false after dwTimeout ms.
    bool IsReadable(unsigned int dwTimeout);

    // Lets the listener start while connections of an earlier one wait in TIME_WAIT.
    void SetReuseAddress();

    // Never throws; does nothing when no socket is held.
    void Close();

    int m_hSocket = -1;
};
