// SPDX-License-Identifier: MIT
// The local address: this computer's first address usable on the Internet, or
// else the last of its private ones, each logged as it is examined.

#include "detect/VelmoraEngine.h"
#include "detect/PrivateAddress.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"

#include <vector>

bool CVelmoraEngine::GetLocalAddress(std::string& strAddress)
{
    static const std::string kAddressLine = platform::Cp950("取得本機IP位址： %s");
    static const std::string kNotPublic = platform::Cp950(" - - 這不是有效的網際網路真實 IP！");

    platform::IHostAddresses& host = platform::HostAddresses();
    std::string name;
    if (!host.HostName(name))
        return false;
    std::vector<platform::Ipv4> addresses;
    if (!host.Addresses(name, addresses) || addresses.empty())
        return false;

    for (const platform::Ipv4 address : addresses) {
        strAddress = platform::AddressText(address);
        AddTimedLine(LogKind::Result, platform::Format(kAddressLine.c_str(), strAddress.c_str()), kLogGreen);
        if (!IsPrivateAddress(strAddress.c_str()))
            return true;
        AddBlueLine(LogKind::Result, "%s", kNotPublic.c_str());
    }
    return true;
}
