// SPDX-License-Identifier: MIT
#include "server/IpNetwork.h"

#include <charconv>

namespace server {

CIpNetwork::CIpNetwork(const CIpAddress& address, int prefixLength) : m_prefixLength(prefixLength)
{
    CIpAddress::Bytes bytes = address.Raw();
    const int offset = address.IsV4() ? 96 : 0;
    for (int bit = offset + prefixLength; bit < 128; ++bit)
        bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    // FromV6 always yields an IPv6 address, so an IPv4 network is unmapped back to IPv4; otherwise
    // Contains would never match an IPv4 address.
    m_address = address.IsV4() ? CIpAddress::FromV6(bytes).Unmapped() : CIpAddress::FromV6(bytes);
}

std::optional<CIpNetwork> CIpNetwork::Parse(std::string_view text)
{
    // Without a slash, substr(0, npos) takes the whole text and the length stays at the full
    // width, so the network holds one address.
    const std::size_t slash = text.find('/');
    const std::optional<CIpAddress> parsed = CIpAddress::Parse(text.substr(0, slash));
    if (!parsed)
        return std::nullopt;
    int length = parsed->Width();
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // Three digits at most keeps from_chars far from int overflow and refuses padded lengths
        // such as "/0128".
        if (digits.empty() || digits.size() > 3)
            return std::nullopt;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (error != std::errc() || end != digits.data() + digits.size() || length < 0 || length > parsed->Width())
            return std::nullopt;
    }
    if (parsed->IsV4Mapped()) {
        if (length < 96)
            return std::nullopt;
        return CIpNetwork(parsed->Unmapped(), length - 96);
    }
    return CIpNetwork(*parsed, length);
}

bool CIpNetwork::Contains(const CIpAddress& address) const
{
    // Addresses of another family never match, so callers must pass Unmapped() addresses; prefix 0
    // matches every address of the same family.
    if (address.IsV4() != m_address.IsV4())
        return false;
    for (int bit = 0; bit < m_prefixLength; ++bit)
        if (address.Bit(bit) != m_address.Bit(bit))
            return false;
    return true;
}

std::string CIpNetwork::ToString() const
{
    return m_address.ToString() + '/' + std::to_string(m_prefixLength);
}

}  // namespace server
