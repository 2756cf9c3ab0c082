// SPDX-License-Identifier: MIT
#include "server/ServerKey.h"

#include "server/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <system_error>

namespace server {

namespace {

constexpr std::size_t kMinKeyBytes = 16;
constexpr std::size_t kMaxKeyBytes = 1024;

}  // namespace

void RandomBytes(void* buffer, std::size_t length)
{
    // getrandom may fill fewer bytes than asked, so the loop moves the pointer past what it got
    // and asks again for the rest. An interrupted call (EINTR) is simply retried; any other error
    // throws.
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
}

KeyLoad LoadKeyFile(const std::string& path)
{
    const CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid())
        return {false, {}, "cannot open the key file " + path + ": " + std::strerror(errno)};
    QByteArray key;
    // The buffer is one byte larger than the largest key, so a single read can already show that a
    // file is too long.
    char buffer[kMaxKeyBytes + 1];
    // Stops at end of file or once more than 1024 bytes are held. A large file is therefore never
    // read whole, and the size check below rejects it.
    while (key.size() <= static_cast<qsizetype>(kMaxKeyBytes)) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {false, {}, "cannot read the key file " + path + ": " + std::strerror(errno)};
        }
        if (got == 0)
            break;
        key.append(buffer, got);
    }
    if (key.size() < static_cast<qsizetype>(kMinKeyBytes))
        return {false, {}, "the key file " + path + " holds fewer than 16 bytes"};
    if (key.size() > static_cast<qsizetype>(kMaxKeyBytes))
        return {false, {}, "the key file " + path + " holds more than 1024 bytes"};
    return {true, key, {}};
}

QByteArray RandomKey()
{
    // Filled in place through data(). A failure in RandomBytes propagates as std::system_error.
    QByteArray key(32, '\0');
    RandomBytes(key.data(), static_cast<std::size_t>(key.size()));
    return key;
}

}  // namespace server
