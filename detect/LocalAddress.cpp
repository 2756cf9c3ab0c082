// SPDX-License-Identifier: MIT
// The local address: this computer's first address usable on the Internet, or
// else the last of its private ones, each logged as it is examined.

#include "detect/LocalAddress.h"

#include "log/LogWriter.h"
#include "detect/PrivateAddress.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"

#include <vector>

// Each candidate is written into strAddress before it is checked. On true, strAddress holds the
// first non-private address or, when all are private, the last one listed. On false, strAddress is
// left as the caller passed it.
bool GetLocalAddress(CLogWriter& log, std::string& strAddress)
{
    static const std::string kAddressLine = platform::Cp950("取得本機IP位址： %s");
    static const std::string kNotPublic = platform::Cp950(" - - 這不是有效的網際網路真實 IP！");

    // The host name is needed to list the addresses. A failure at either step, or an empty list,
    // returns false before strAddress is touched.
    platform::IHostAddresses& host = platform::HostAddresses();
    std::string name;
    if (!host.HostName(name))
        return false;
    std::vector<platform::Ipv4> addresses;
    if (!host.Addresses(name, addresses) || addresses.empty())
        return false;

    for (const platform::Ipv4 address : addresses) {
        strAddress = platform::AddressText(address);
        log.AddTimedLine(LogKind::Result, platform::Format(kAddressLine.c_str(), strAddress.c_str()), kLogGreen);
        if (!IsPrivateAddress(strAddress.c_str()))
            return true;
        // A private address gets two lines before the next one is tried: its own address line,
        // then this warning.
        log.AddBlueLine(LogKind::Result, "%s", kNotPublic.c_str());
    }
    return true;
}

std::string CurrentLocalAddress()
{
    platform::IHostAddresses& host = platform::HostAddresses();
    std::string name;
    std::vector<platform::Ipv4> addresses;
    if (!host.HostName(name) || !host.Addresses(name, addresses) || addresses.empty())
        return {};
    for (const platform::Ipv4 address : addresses) {
        const std::string text = platform::AddressText(address);
        if (!IsPrivateAddress(text.c_str()))
            return text;
    }
    return platform::AddressText(addresses.back());
}
