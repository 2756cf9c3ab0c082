// SPDX-License-Identifier: MIT
#include "router/RouterQuery.h"

#include <system_error>

namespace {

std::future<platform::RouterReply> Ask(platform::RouterProtocol protocol)
{
    // The client is looked up here, on the caller's thread, so that the fake a
    // test installed is the one the worker uses.
    platform::IRouterClient& client = platform::RouterClient();
    const auto ask = [&client, protocol] { return client.ExternalAddress(protocol); };
    try {
        return std::async(std::launch::async, ask);
    } catch (const std::system_error&) {
        // No thread to be had: the question is asked when the answer is wanted.
        return std::async(std::launch::deferred, ask);
    }
}

}  // namespace

CRouterQuery::CRouterQuery()
    : m_upnp(Ask(platform::RouterProtocol::Upnp)), m_natpmp(Ask(platform::RouterProtocol::NatPmp))
{
}

CRouterQuery::~CRouterQuery()
{
    if (m_upnp.valid())
        m_upnp.wait();
    if (m_natpmp.valid())
        m_natpmp.wait();
}

RouterAnswer CRouterQuery::Answer()
{
    const platform::RouterReply upnp = m_upnp.get();
    const platform::RouterReply natpmp = m_natpmp.get();
    return CombineRouterReplies(upnp, natpmp);
}
