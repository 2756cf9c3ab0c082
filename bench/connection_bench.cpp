// SPDX-License-Identifier: MIT
// The local test on loopback, as the engine runs it for both faces: from the call
// of CVelmoraEngine::LocalTest to its success line, against the same
// connect-and-receive done by the minimal C client on the minimal C server, in
// the same run.
#include "BenchStats.h"
#include "ReferenceServer.h"
#include "engine/EngineEvents.h"
#include "engine/VelmoraEngine.h"
#include "platform/Codepage.h"
#include "platform/RouterClient.h"
#include "reference_time.h"
#include "support/FakePlatform.h"
#include "support/FakeRouterClient.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The engine's events: notes the moment the local test's success line arrives
// (the engine runs on this thread, so it arrives inside the call) and drops the
// rest.
class CSuccessWatch final : public IEngineEvents {
public:
    void AddLogLine(const std::string& text, LogColor, LogKind kind) override
    {
        static const std::string kSuccess = platform::Cp950("連線測試成功");
        if (kind == LogKind::Result && text.find(kSuccess) != std::string::npos)
            m_successAt = bench::MonotonicNanoseconds();
    }
    void AddAdvice(const CAdvice&) override {}
    void FindingsChanged(const CEngineFindings&) override {}
    bool AskPermanentLease(std::uint16_t) override { return false; }

    void Reset() { m_successAt = 0; }
    std::int64_t SuccessAt() const { return m_successAt; }

private:
    std::int64_t m_successAt = 0;
};

// A detection run on fakes of the platform and the router, in which this computer
// has the one address 127.0.0.1: the engine then counts the detection as done and
// tests locally on loopback. Nothing leaves the machine. The fakes end with the
// run, so the local tests run on the real clock and sockets.
bool DetectOnLoopback(CVelmoraEngine& engine)
{
    testing_support::FakePlatform fakes;
    fakes.http.page = "203.0.113.5\n";
    fakes.host.addresses = {platform::ParseAddressText("127.0.0.1").value_or(0)};
    testing_support::FakeRouterClient router;
    const platform::ScopedFake<platform::IRouterClient> useRouter{router};
    engine.Detect(CEngineSettings{});
    return engine.Findings().m_bDetectDone && engine.Findings().m_strLocalIP == "127.0.0.1";
}

// One local test: milliseconds from the call to the success line, or a negative
// value when the test did not succeed.
double TimedLocalTest(CVelmoraEngine& engine, CSuccessWatch& events, const CEngineSettings& settings)
{
    events.Reset();
    const std::int64_t start = bench::MonotonicNanoseconds();
    if (!engine.LocalTest(settings) || engine.Findings().m_connection.outcome != ConnectionOutcome::Reachable
        || events.SuccessAt() == 0)
        return -1;
    return static_cast<double>(events.SuccessAt() - start) / 1e6;
}

}  // namespace

int main()
{
    const int presses = bench::EnvInt("BENCH_CONNECTION_PRESSES", 200);
    const int freshPorts = bench::EnvInt("BENCH_CONNECTION_FRESH_PORTS", 20);

    CSuccessWatch events;
    CVelmoraEngine engine(events);
    if (!DetectOnLoopback(engine)) {
        std::fprintf(stderr, "the detection run on fakes did not end with the local address 127.0.0.1\n");
        return 1;
    }
    CEngineSettings settings;
    settings.m_nPort = bench::FreePort();

    const bench::CReferenceServer referenceServer;
    if (!referenceServer.Serving()) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 1;
    }

    std::vector<double> ours, reference;
    double firstTest = 0;
    for (int i = 0; i <= presses; ++i) {
        const double ms = TimedLocalTest(engine, events, settings);
        if (ms < 0) {
            std::fprintf(stderr, "local test %d did not end in the success line\n", i);
            return 1;
        }
        if (i == 0)
            firstTest = ms;  // starts the listener thread; later tests find it
        else
            ours.push_back(ms);

        std::uint32_t seconds = 0;
        const std::int64_t referenceStart = bench::MonotonicNanoseconds();
        if (reference_ask_time(referenceServer.Port(), &seconds) != 4) {
            std::fprintf(stderr, "the reference server did not answer\n");
            return 1;
        }
        reference.push_back(static_cast<double>(bench::MonotonicNanoseconds() - referenceStart) / 1e6);
    }
    // Tests on a port of their own each start a listener thread.
    std::vector<double> fresh;
    for (int i = 0; i < freshPorts; ++i) {
        settings.m_nPort = bench::FreePort();
        const double ms = TimedLocalTest(engine, events, settings);
        if (ms < 0) {
            std::fprintf(stderr, "a local test on a new port did not end in the success line\n");
            return 1;
        }
        fresh.push_back(ms);
    }

    const double ourMedian = bench::Median(ours), referenceMedian = bench::Median(reference);
    bench::Report("connection.local_test.first_press", firstTest, "ms");
    bench::Report("connection.local_test.press_to_success", ourMedian, "ms");
    bench::Report("connection.c_client_c_server", referenceMedian, "ms");
    bench::Report("connection.difference (goal <= 2 ms)", ourMedian - referenceMedian, "ms");
    bench::Report("connection.local_test.new_port_press", bench::Median(fresh), "ms");
    bench::Report("connection.new_port_difference (goal <= 2 ms)", bench::Median(fresh) - referenceMedian, "ms");
    return 0;
}
