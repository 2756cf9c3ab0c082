// SPDX-License-Identifier: MIT
#include "server/CheckToken.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <cstring>
#include <optional>

namespace server {

namespace {

// The version byte written first in every token; VerifyToken rejects any token whose first field
// byte differs.
constexpr std::uint8_t kVersion = 1;
// Binds the MAC to this use of the key.
constexpr char kTag[] = "velmora-check-token/1";
// Fields take 1 + 1 + 2 + 16 + 16 + 8 = 44 bytes; with the 32-byte MAC a token is 76 bytes, whose
// unpadded base64url text is (76 * 4 + 2) / 3 = 102 characters.
constexpr std::size_t kFieldsSize = 1 + 1 + 2 + 16 + 16 + 8;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kTokenSize = kFieldsSize + kMacSize;
// base64url of 76 bytes without padding.
constexpr std::size_t kTokenTextSize = (kTokenSize * 4 + 2) / 3;

// Lays the fields out in the fixed order that VerifyToken reads back by offset: version at 0,
// protocol at 1, port at 2, address at 4, nonce at 20, expiry at 36.
QByteArray Fields(const TokenFields& fields)
{
    QByteArray bytes;
    bytes.reserve(kFieldsSize);
    bytes.append(static_cast<char>(kVersion));
    bytes.append(static_cast<char>(fields.protocol));
    bytes.append(static_cast<char>(fields.port >> 8));
    bytes.append(static_cast<char>(fields.port & 0xff));
    // Unmapped() makes a new address: keep it while its bytes are read.
    const CIpAddress unmapped = fields.address.Unmapped();
    const CIpAddress::Bytes& address = unmapped.Raw();
    bytes.append(reinterpret_cast<const char*>(address.data()), static_cast<qsizetype>(address.size()));
    bytes.append(reinterpret_cast<const char*>(fields.nonce.data()), static_cast<qsizetype>(fields.nonce.size()));
    // Most significant byte first: the shift runs 56, 48, ... 0, so the expiry's top byte lands at
    // offset 36.
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>(static_cast<std::uint64_t>(fields.expires) >> shift));
    return bytes;
}

// The tag goes in without its terminating zero (sizeof minus one), ahead of the fields, so a MAC
// over the same fields under the same key for another tag differs.
QByteArray Mac(const QByteArray& key, const QByteArray& fields)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
    mac.addData(kTag, sizeof kTag - 1);
    mac.addData(fields);
    return mac.result();
}

// ORs the XOR of every byte pair with no early exit, so the time taken depends on the length only;
// unequal lengths return at once.
bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Accepts only the base64url alphabet, so a padded text (with '=') or standard base64 ('+', '/')
// counts as malformed before decoding.
bool Base64UrlText(std::string_view text)
{
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

std::string MakeToken(const QByteArray& key, const TokenFields& fields)
{
    const QByteArray bytes = Fields(fields);
    return (bytes + Mac(key, bytes))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// Each early return leaves the default status, Malformed. The checks run from cheapest to
// costliest, and the MAC is verified before any field byte is trusted.
TokenCheck VerifyToken(const QByteArray& key, std::string_view token, const CIpAddress& caller, std::int64_t now)
{
    TokenCheck check;
    if (token.size() != kTokenTextSize || !Base64UrlText(token))
        return check;
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(token.data(), static_cast<qsizetype>(token.size())),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(kTokenSize))
        return check;
    const QByteArray& bytes = decoded.decoded;
    // One text per token: the spare bits of the last character must be zero.
    if (bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) !=
        QByteArray(token.data(), static_cast<qsizetype>(token.size())))
        return check;
    const QByteArray fields = bytes.left(kFieldsSize);
    if (!SameBytes(Mac(key, fields), bytes.mid(kFieldsSize)))
        return check;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(fields.constData());
    const std::optional<Protocol> protocol = ProtocolFromByte(raw[1]);
    if (raw[0] != kVersion || !protocol)
        return check;

    TokenFields& out = check.fields;
    out.protocol = *protocol;
    out.port = static_cast<std::uint16_t>((raw[2] << 8) | raw[3]);
    CIpAddress::Bytes address;
    std::memcpy(address.data(), raw + 4, address.size());
    out.address = CIpAddress::FromV6(address).Unmapped();
    std::memcpy(out.nonce.data(), raw + 20, out.nonce.size());
    std::uint64_t expires = 0;
    for (int i = 0; i < 8; ++i)
        expires = (expires << 8) | raw[36 + i];
    out.expires = static_cast<std::int64_t>(expires);

    // The address is tested before the expiry, so a stale token from another address reports
    // OtherAddress; both sides are unmapped so a mapped IPv4 caller matches.
    if (out.address != caller.Unmapped())
        check.status = TokenStatus::OtherAddress;
    else if (now > out.expires)
        check.status = TokenStatus::Expired;
    else
        check.status = TokenStatus::Valid;
    return check;
}

}  // namespace server
