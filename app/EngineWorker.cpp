// SPDX-License-Identifier: MIT
#include "app/EngineWorker.h"

#include "platform/Cancellation.h"

// The worker passes itself as the engine's log sink, and the metatype registrations let these
// types travel in queued signals between threads.
CEngineWorker::CEngineWorker(QObject* parent) : QThread(parent), CVelmoraEngine(static_cast<ILogSink&>(*this))
{
    qRegisterMetaType<CEngineState>();
    qRegisterMetaType<CEngineWorker::Answer>();
    qRegisterMetaType<LogKind>();
}

CEngineWorker::~CEngineWorker()
{
    Cancel();
    // The destructor waits for run() to return before the members it uses go away.
    wait();
}

void CEngineWorker::Start(const CEngineState& state, Job job)
{
    static_cast<CEngineState&>(*this) = state;
    m_job = std::move(job);
    // The flag is cleared before start(), so a Cancel from an earlier job does not end the new
    // one.
    m_bCancel = false;
    start();
}

void CEngineWorker::Cancel()
{
    m_bCancel = true;
}

void CEngineWorker::run()
{
    const platform::CCancelScope scope(m_bCancel);
    if (m_job)
        m_job(*this);
    m_job = nullptr;
    // The final report with Change::Outcome is always sent, even when there was no job, so the
    // receiver always learns that the run ended.
    Q_EMIT StateReported(*this, static_cast<int>(Change::Outcome));
}

void CEngineWorker::StateChanged(Change change)
{
    Q_EMIT StateReported(*this, static_cast<int>(change));
}

bool CEngineWorker::AskPermanentLease(std::uint16_t port)
{
    if (m_ePermanentLeases != PermanentLeases::Ask)
        return CVelmoraEngine::AskPermanentLease(port);
    // The promise is shared so that the receiver on the window's thread can still set it after
    // this call has returned.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> reply = answer->get_future();
    Q_EMIT PermanentLeaseQuestion(port, answer);
    // The user takes their time; a close of the window cancels the question.
    while (reply.wait_for(platform::kCancelSlice) != std::future_status::ready) {
        if (platform::CancelRequested())
            return false;
    }
    try {
        return reply.get();
    } catch (const std::future_error&) {
        return false;  // the window went away without answering
    }
}

void CEngineWorker::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    Q_EMIT LineWritten(QByteArray(text.data(), static_cast<qsizetype>(text.size())), color, kind);
}
