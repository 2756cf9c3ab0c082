// SPDX-License-Identifier: MIT
#pragma once

#include "engine/EngineEvents.h"
#include "engine/EngineFindings.h"
#include "engine/VelmoraEngine.h"
#include "log/LogKind.h"
#include "platform/WakeUp.h"

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

// The thread that owns the window's engine, with its listeners and the router's
// forwards, for the window's whole life, as the blocking fortune client's thread
// owns its connection: the window posts commands to it and they run here, one
// after the other. Every log line, piece of advice, change of the findings and
// question comes back to the window's thread, in the order it was sent, and is
// emitted there as a signal.
//
// The reports go through a queue of this object's under its own mutex, and an
// eventfd that the window's event loop watches wakes the window's thread: no Qt
// object crosses between the threads. So every hand-over is made by a lock that
// the thread sanitizer sees (Qt's own event queue is locked by futexes of its
// own, which it cannot see).
class CEngineThread : public QObject, private IEngineEvents {
    Q_OBJECT
public:
    using Job = std::function<void(CVelmoraEngine&)>;
    using Answer = std::shared_ptr<std::promise<bool>>;

    // Starts the thread, which waits for commands. The object belongs to the
    // calling thread (the window's), where its signals are emitted.
    explicit CEngineThread(QObject* parent = nullptr);
    // Ends the session (EndSession) if that has not been done.
    ~CEngineThread() override;
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;

    // Queues a command; it runs once those before it have ended. False (nothing
    // queued) once the session has ended.
    bool Post(Job job);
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
    // Each is emitted on the thread this object belongs to (the window's).
    void LineWritten(const QByteArray& text, quint32 color, LogKind kind);
    void AdviceGiven(const CAdvice& advice);
    void FindingsReported(const CEngineFindings& findings);
    // The router takes only permanent leases: the receiver answers through `answer`.
    void PermanentLeaseQuestion(quint16 port, CEngineThread::Answer answer);
    // A posted command has ended; its lines and findings came before this.
    void CommandFinished();

private:
    // The thread's loop: takes the posted commands one after the other.
    void Run();
    // What the engine tells, waiting for the window's thread.
    struct Report {
        enum class Kind { Line, Advice, Findings, Question, Finished };
        Report() = default;
        explicit Report(Kind what) : kind(what) {}
        Kind kind = Kind::Finished;
        std::string text;
        LogColor color = 0;
        LogKind lineKind = LogKind::Step;
        CAdvice advice;
        std::shared_ptr<const CEngineFindings> findings;
        quint16 port = 0;
        Answer answer;
    };
    // Queues a report and wakes the window's thread; on that thread itself (the
    // banner, the end of the session) the report is emitted at once.
    void Hand(Report report);
    // Emits the queued reports in order, on the window's thread.
    void Deliver();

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
    std::mutex m_reportMutex;
    std::deque<Report> m_reports;
    platform::CWakeUp m_wakeUp;
    QSocketNotifier* m_pNotifier = nullptr;
    std::thread m_thread;
};

