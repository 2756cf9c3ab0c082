// SPDX-License-Identifier: MIT
#pragma once

#include "engine/EngineFindings.h"
#include "engine/EngineSettings.h"
#include "log/LogWriter.h"
#include "net/TimeServer.h"

class IEngineEvents;

// The tool's commands without any widget: the detection run with the router's
// answer and the NAT diagnosis, the two connection tests with their time-reply
// listeners, and the router's forwards. Each command takes the user's choices as
// one value, runs the steps (detect/, router/, net/) and tells `events` its lines
// and its findings. The commands block on the network: the window runs them on
// a thread of its own (window/EngineThread.h), velmora-cli runs them directly.
// One engine belongs to one owner, which also owns its listeners and forwards.
class CVelmoraEngine final {
public:
    explicit CVelmoraEngine(IEngineEvents& events);
    // Stops the listeners; the forwards stay (the owner removes them first).
    ~CVelmoraEngine();
    CVelmoraEngine(const CVelmoraEngine&) = delete;
    CVelmoraEngine& operator=(const CVelmoraEngine&) = delete;

    // The banner and the usage text that the log starts with.
    void WriteBanner();

    // A detection run with the router asked alongside, then the NAT diagnosis;
    // the run counts as done unless it was cancelled.
    void Detect(const CEngineSettings& settings);
    // The mapping test (public address) and the local test (local address), each
    // with its listener; false when no detection came first.
    // With a check service set, the mapping test then asks it, and its verdict
    // comes from outside.
    bool MappingTest(const CEngineSettings& settings);
    bool LocalTest(const CEngineSettings& settings);
    // The outside check alone: the check service connects back to the public
    // address on the port while the check's own listener holds it. False when no
    // detection came first.
    bool CheckFromOutside(const CEngineSettings& settings);
    // Opens the test port on the router, or removes its forward.
    void OpenRouterPort(const CEngineSettings& settings);
    void CloseRouterPort(const CEngineSettings& settings);
    // Renews the leases of the forwards opened, or removes them all (at the end
    // of the owner's session).
    void RenewRouterMappings();
    void RemoveRouterMappings();
    // Stops the time-reply listeners.
    void StopListeners();

    const CEngineFindings& Findings() const { return m_findings; }

private:
    using ClientSteps = CConnectionResult (*)(CLogWriter&, const std::string&, int);
    // A connection test: its listener, then the client steps towards the address
    // that `target` names in the findings.
    bool ConnectionTest(const CEngineSettings& settings, ClientSteps clientSteps, std::string CEngineFindings::*target);
    // The outside check of the settings' service, port and protocol.
    void RunOutsideCheck(const CEngineSettings& settings, CheckProtocol protocol);
    void Publish();

    IEngineEvents& m_events;
    CLogWriter m_log;
    CEngineFindings m_findings;
    CTimeServer m_timeServer;
};
