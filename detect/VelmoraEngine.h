// SPDX-License-Identifier: MIT
#pragma once

#include "detect/EngineState.h"
#include "log/LogWriter.h"
#include "platform/RouterClient.h"

#include <cstdint>
#include <string>

struct RouterAnswer;

// The tool's operations without any widget: the detection run and its steps,
// the connection tests with their time-reply listener, the router's mapping
// commands and the NAT diagnosis. Each writes its lines through the log writers
// to an ILogSink and leaves its results, typed, in the state it derives from.
// The operations block on the network: the window runs them on a thread of
// their own (app/EngineWorker.h); velmora-cli runs them directly.
class CVelmoraEngine : public CEngineState, public CLogWriter {
public:
    // The program the engine runs in: its advice names the window's buttons and
    // menu commands, or velmora-cli's commands.
    enum class Face { Window, Cli };

    explicit CVelmoraEngine(ILogSink& sink, Face face = Face::Window);
    virtual ~CVelmoraEngine() = default;
    CVelmoraEngine(const CVelmoraEngine&) = delete;
    CVelmoraEngine& operator=(const CVelmoraEngine&) = delete;

    using TimeServerState = ::TimeServerState;
    using ConnectionOutcome = ::ConnectionOutcome;
    using RouterPortOutcome = ::RouterPortOutcome;
    using PermanentLeases = ::PermanentLeases;

    // The banner and the usage text that the log starts with.
    void WriteBanner();

    // The trace host, the echo page and the trace's bounds that a new run starts with.
    void SetDefaults();
    // Takes over what `other` found: the addresses, the detection-done flag, the
    // trace's hops, the router's mappings and the outcomes of the last commands;
    // not what the user sets (the port, the lease choice, the bounds).
    void ApplyResults(const CEngineState& other);

    // --- the whole commands ---
    // A detection run with the router asked alongside, then the NAT diagnosis;
    // sets m_bDetectDone unless the run was cancelled.
    void Detect();
    // The mapping test (public address) and the local test (local address), each
    // with its own listener; false when no detection came first.
    bool MappingTest();
    bool LocalTest();

    // --- address detection (detect/) ---
    void RunDetection();
    bool GetLocalAddress(std::string& strAddress);
    bool GetPublicAddress(std::string& strAddress);
    std::string ParsePublicAddress(const std::string& strPage);
    std::string TraceGateway();

    // --- the router: diagnosis and the test port's mapping (detect/RouterMapping.cpp) ---
    // The block after a completed detection run: the router's answer and what it
    // and the trace tell about the NAT in front of this computer.
    void WriteNatDiagnosis(const RouterAnswer& router);
    // The advice after a failed mapping test.
    void AddNatLoopbackAdvice();
    // Asks the router to forward the TCP port m_nPort to this computer, or to
    // remove that forward; m_bRouterPortOk tells whether the router did.
    void OpenRouterPort();
    void CloseRouterPort();
    // Removes one mapping and says so; true when the router removed it.
    bool RemoveRouterMapping(platform::RouterProtocol protocol, std::uint16_t port);
    // Removes every mapping that was opened (when the window closes).
    void RemoveRouterMappings();
    // Renews the lease of every mapping that was opened, and forgets those that
    // have lapsed or that another program now holds.
    void RenewRouterMappings();

    // --- connection tests (net/) ---
    void StartTimeServer();
    void TestPublicConnection();
    // The local test's client steps, after its listener started.
    void TestLocalConnection();

protected:
    // What changed, for an owner that shows the state (the window's fields, its
    // renewal timer) or carries it to another thread.
    enum class Change {
        Addresses,      // the three addresses (at each step of the detection run)
        DetectDone,     // m_bDetectDone, after the run and its diagnosis
        RouterMappings, // the mappings opened or removed
        Outcome,        // the outcome fields of a command
    };
    virtual void StateChanged(Change) {}
    // A router that takes only permanent leases: whether to open one anyway. The
    // engine goes by m_ePermanentLeases, asking as "Ask" says no.
    virtual bool AskPermanentLease(std::uint16_t port);

    Face EngineFace() const { return m_eFace; }

private:
    const Face m_eFace;
};
