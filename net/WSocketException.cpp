// SPDX-License-Identifier: MIT
#include "net/WSocketException.h"

#include "platform/Sockets.h"

#include <algorithm>
#include <cstring>

CWSocketException::CWSocketException(int nError)
    : m_nError(nError), m_strWhat("socket error " + std::to_string(nError))
{
}

const char* CWSocketException::what() const noexcept
{
    return m_strWhat.c_str();
}

bool CWSocketException::GetErrorMessage(char* lpszError, unsigned int nMaxError, unsigned int* pnHelpContext) const
{
    // The help context is set to 0 before any check, so the caller gets 0 even when no text is
    // copied.
    if (pnHelpContext != nullptr)
        *pnHelpContext = 0;
    const char* text = platform::Sockets().ErrorText(m_nError);
    if (lpszError == nullptr || nMaxError == 0)
        return false;
    if (text == nullptr) {
        lpszError[0] = '\0';
        return false;
    }
    // Leaves room for the NUL. With nMaxError 8 and a 20-byte text, 7 bytes are copied and byte 7
    // ends the string.
    const size_t length = std::min<size_t>(std::strlen(text), nMaxError - 1);
    std::memcpy(lpszError, text, length);
    lpszError[length] = '\0';
    return true;
}

void ThrowWSocketException(int nError)
{
    // 0 stands for the thread's last socket error, which is read here.
    if (nError == 0)
        nError = platform::Sockets().LastError();
    throw CWSocketException(nError);
}
