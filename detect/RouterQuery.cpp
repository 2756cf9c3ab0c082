#include "detect/RouterQuery.h"

namespace {

std::future<platform::RouterReply> Ask(platform::RouterProtocol protocol)
{
    // The client is looked up here, on the caller's thread, so that the fake a
    // test installed is the one the worker uses.
    platform::IRouterClient& client = platform::RouterClient();
    return std::async(std::launch::async, [&client, protocol] { return client.ExternalAddress(protocol); });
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
