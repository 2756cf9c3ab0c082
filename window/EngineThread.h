// SPDX-License-Identifier: MIT
#pragma once

#include "engine/EngineEvents.h"
#include "engine/EngineFindings.h"
#include "engine/VelmoraEngine.h"
#include "log/LogKind.h"

#include <QByteArray>
#include <QMetaType>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

// The thread that owns the window's engine, with its listeners and the router's
// forwards, for the window's whole life, as the blocking fortune client's thread
// owns its connection: the window posts commands to it and they run here, one
// after the other; every log line, piece of advice, change of the findings and
// question comes back as a queued signal, in the order it was sent.
class CEngineThread : public QThread, private IEngineEvents {
    Q_OBJECT
public:
    using Job = std::function<void(CVelmoraEngine&)>;
    using Answer = std::shared_ptr<std::promise<bool>>;

    // Starts the thread, which waits for commands.
    explicit CEngineThread(QObject* parent = nullptr);
    // Ends the session (EndSession) if that has not been done.
    ~CEngineThread() override;

    // Queues a command; it runs once those before it have ended. Ignored once the
    // session has ended.
    void Post(Job job);
    // Runs `job` on the calling thread while no command runs (the banner at
    // start-up, whose lines then arrive before this returns).
    void RunHere(const Job& job);
    // Asks the running command to end and drops the queued ones: the engine
    // stops at its next step and the platform's waits give up within a fraction
    // of a second.
    void Cancel();
    // Ends the session on the calling thread, synchronously, without needing an
    // event loop: cancels what runs, ends the thread, removes the router's
    // forwards that the engine opened (each removal bounded by the router
    // client) and stops the listeners. Only the first call does anything.
    void EndSession();

Q_SIGNALS:
    void LineWritten(const QByteArray& text, quint32 color, LogKind kind);
    void AdviceGiven(const CAdvice& advice);
    void FindingsReported(const CEngineFindings& findings);
    // The router takes only permanent leases: the receiver answers through `answer`.
    void PermanentLeaseQuestion(quint16 port, CEngineThread::Answer answer);
    // A posted command has ended; its lines and findings came before this.
    void CommandFinished();

protected:
    void run() override;

private:
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    void AddAdvice(const CAdvice& advice) override;
    void FindingsChanged(const CEngineFindings& findings) override;
    bool AskPermanentLease(std::uint16_t port) override;

    CVelmoraEngine m_engine;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_bBusy = false;      // a command runs on the thread
    bool m_bStopping = false;  // the thread is to end
    bool m_bEnded = false;     // EndSession has run
    std::atomic<bool> m_bCancel{false};
};

Q_DECLARE_METATYPE(CEngineFindings)
Q_DECLARE_METATYPE(CAdvice)
Q_DECLARE_METATYPE(LogKind)
Q_DECLARE_METATYPE(CEngineThread::Answer)
