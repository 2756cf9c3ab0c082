// SPDX-License-Identifier: MIT
#pragma once

#include "platform/RouterClient.h"

#include <string>
#include <vector>

class CLogWriter;

// What the router said about its external side, after asking both protocols.
struct RouterAnswer {
    bool answered = false;  // some router answered UPnP or NAT-PMP
    platform::RouterProtocol protocol = platform::RouterProtocol::Upnp;
    std::string externalAddress;  // empty when the router gave no usable address
};

// Why a forward from the Internet may not reach this computer, as far as the
// evidence goes.
enum class NatFinding {
    CarrierNat,          // the router's external address is in 100.64.0.0/10
    PossibleCarrierNat,  // only a hop of the trace is in 100.64.0.0/10
    DoubleNat,           // the router's external address is private and not the public one
    PossibleDoubleNat,   // only the hop after the router is private
    NoNat,               // the local address is the public address
};

// The answer to show: UPnP's when it gave an address, else NAT-PMP's, else
// whichever protocol answered at all. "0.0.0.0" counts as no address.
RouterAnswer CombineRouterReplies(const platform::RouterReply& upnp, const platform::RouterReply& natpmp);

// The findings, in the order their lines are written. `traceHops` holds the
// address that answered each time-to-live of the route trace, from 1, empty
// where no router answered.
std::vector<NatFinding> DiagnoseNat(const RouterAnswer& router, const std::string& publicAddress,
                                    const std::string& localAddress, const std::vector<std::string>& traceHops);

// The log texts, in code page 950: the router's answer (time-stamped) and the
// advice line of a finding.
std::string RouterAnswerText(const RouterAnswer& router);
std::string NatFindingText(NatFinding finding);

// Address ranges, for a dotted IPv4 text; false for anything that is not one.
bool IsCarrierNatAddress(const std::string& address);
bool IsPrivateNetworkAddress(const std::string& address);  // 10/8, 172.16/12, 192.168/16

// The block after a completed detection run: the router's answer and what it and
// the trace tell about the NAT in front of this computer, then the separator.
void WriteNatDiagnosis(CLogWriter& log, const RouterAnswer& router, const std::string& publicAddress,
                       const std::string& localAddress, const std::vector<std::string>& traceHops);
