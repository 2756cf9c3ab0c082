// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <string>

// The failure of a socket operation. Thrown by value, caught by reference.
class CWSocketException : public std::exception {
public:
    explicit CWSocketException(int nError);

    const char* what() const noexcept override;

    // The C library's text for m_nError, cut to nMaxError - 1 characters. False,
    // with an empty text, when there is none. The help context is always 0.
    bool GetErrorMessage(char* lpszError, unsigned int nMaxError, unsigned int* pnHelpContext = nullptr) const;

    // The socket error number (errno, or the resolver's negative code).
    int m_nError;

private:
    std::string m_strWhat;
};

// Throws nError, or the calling thread's last socket error when nError is 0.
[[noreturn]] void ThrowWSocketException(int nError = 0);
