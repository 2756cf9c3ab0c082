// SPDX-License-Identifier: MIT
#include "window/EngineThread.h"

#include "platform/Cancellation.h"

CEngineThread::CEngineThread(QObject* parent) : QThread(parent), m_engine(static_cast<IEngineEvents&>(*this))
{
    qRegisterMetaType<CEngineFindings>();
    qRegisterMetaType<CAdvice>();
    qRegisterMetaType<CEngineThread::Answer>();
    qRegisterMetaType<LogKind>();
    start();
}

CEngineThread::~CEngineThread()
{
    EndSession();
}

void CEngineThread::Post(Job job)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_bStopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void CEngineThread::RunHere(const Job& job)
{
    // The lock keeps the thread from taking a command meanwhile.
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return !m_bBusy; });
    job(m_engine);
}

void CEngineThread::Cancel()
{
    const std::lock_guard lock(m_mutex);
    m_jobs.clear();
    if (m_bBusy)
        m_bCancel = true;
}

void CEngineThread::EndSession()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_bEnded)
            return;
        m_bEnded = true;
        m_bStopping = true;
        m_jobs.clear();
        if (m_bBusy)
            m_bCancel = true;
    }
    m_wake.notify_all();
    wait();
    // The thread has ended, so the engine is this thread's now.
    m_bCancel = false;
    m_engine.RemoveRouterMappings();
    m_engine.StopListeners();
}

void CEngineThread::run()
{
    // One cancel flag for the thread's life; each command starts with it clear.
    const platform::CCancelScope scope(m_bCancel);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_bStopping || !m_jobs.empty(); });
            if (m_bStopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_bBusy = true;
            m_bCancel = false;
        }
        job(m_engine);
        {
            const std::lock_guard lock(m_mutex);
            m_bBusy = false;
        }
        m_wake.notify_all();
        Q_EMIT CommandFinished();
    }
}

void CEngineThread::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    Q_EMIT LineWritten(QByteArray(text.data(), static_cast<qsizetype>(text.size())), color, kind);
}

void CEngineThread::AddAdvice(const CAdvice& advice)
{
    Q_EMIT AdviceGiven(advice);
}

void CEngineThread::FindingsChanged(const CEngineFindings& findings)
{
    Q_EMIT FindingsReported(findings);
}

bool CEngineThread::AskPermanentLease(std::uint16_t port)
{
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
