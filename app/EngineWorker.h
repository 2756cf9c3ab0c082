// SPDX-License-Identifier: MIT
#pragma once

#include "detect/VelmoraEngine.h"
#include "log/LogSink.h"

#include <QByteArray>
#include <QMetaType>
#include <QThread>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

// The thread on which the window's commands run, as the blocking fortune client
// runs its connection: the engine's blocking calls happen here, and every log
// line, state change and question comes back to the window's thread as a queued
// signal, in the order it was sent. It holds its own copy of the engine's state,
// which Start() takes from the window.
class CEngineWorker : public QThread, private ILogSink, public CVelmoraEngine {
    Q_OBJECT
public:
    using Job = std::function<void(CVelmoraEngine&)>;
    using Answer = std::shared_ptr<std::promise<bool>>;

    explicit CEngineWorker(QObject* parent = nullptr);
    // Cancels a job still running and waits for its thread.
    ~CEngineWorker() override;

    // Runs `job` on the thread, on a copy of `state`. The thread must not be running.
    void Start(const CEngineState& state, Job job);
    // Asks the running job to end: the engine stops at its next step and the
    // platform's waits give up within a fraction of a second.
    void Cancel();

Q_SIGNALS:
    void LineWritten(const QByteArray& text, quint32 color, LogKind kind);
    // The whole state after a change; the last one comes when the job has ended.
    void StateReported(const CEngineState& state, int change);
    // The router takes only permanent leases: the receiver answers through `answer`.
    void PermanentLeaseQuestion(quint16 port, CEngineWorker::Answer answer);

protected:
    void run() override;
    void StateChanged(Change change) override;
    bool AskPermanentLease(std::uint16_t port) override;

private:
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;

    Job m_job;
    std::atomic<bool> m_bCancel{false};
};

Q_DECLARE_METATYPE(CEngineState)
Q_DECLARE_METATYPE(LogKind)
Q_DECLARE_METATYPE(CEngineWorker::Answer)
