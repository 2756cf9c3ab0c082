// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <cstddef>
#include <string>

namespace server {

// Fills `length` bytes with the kernel's random bytes (getrandom); throws
// std::system_error when it cannot.
void RandomBytes(void* buffer, std::size_t length);

// The HMAC key of the check tokens.
struct KeyLoad {
    bool ok = false;
    QByteArray key;
    // When !ok: why, in English.
    std::string error;
};

// The whole content of `path` is the key: at least 16 bytes, at most 1024.
KeyLoad LoadKeyFile(const std::string& path);
// 32 random bytes: tokens made before a restart no longer verify after it.
QByteArray RandomKey();

}  // namespace server
