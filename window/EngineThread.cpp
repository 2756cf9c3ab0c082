// SPDX-License-Identifier: MIT
#include "window/EngineThread.h"

#include "platform/Cancellation.h"

#include <QSocketNotifier>
#include <QThread>

// The engine reports through this object's private IEngineEvents base, so its calls land in
// AddLogLine and the other overrides below.
CEngineThread::CEngineThread(QObject* parent) : QObject(parent), m_engine(static_cast<IEngineEvents&>(*this))
{
    // The notifier fires in the event loop of the thread that owns this object; clearing before
    // Deliver lets a report handed meanwhile set the wake-up again.
    m_pNotifier = new QSocketNotifier(m_wakeUp.Fd(), QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] {
        m_wakeUp.Clear();
        Deliver();
    });
    m_thread = std::thread(&CEngineThread::Run, this);
}

CEngineThread::~CEngineThread()
{
    EndSession();
}

bool CEngineThread::Post(Job job)
{
    {
        const std::lock_guard lock(m_mutex);
        // Once EndSession has begun, nothing more is queued.
        if (m_bStopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
    return true;
}

void CEngineThread::RunHere(const Job& job)
{
    // The lock keeps the thread from taking a command meanwhile.
    std::unique_lock lock(m_mutex);
    // Waits for the running command to end; Run's notify after clearing m_bBusy wakes this wait.
    m_wake.wait(lock, [this] { return !m_bBusy; });
    job(m_engine);
}

void CEngineThread::Cancel()
{
    const std::lock_guard lock(m_mutex);
    m_jobs.clear();
    // The flag is set only while a command runs; Run clears it before each command, so it never
    // cancels a later one.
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
        // Cancelling the running command keeps the join below from waiting for it to finish.
        if (m_bBusy)
            m_bCancel = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // The thread has ended, so the engine is this thread's now.
    m_bCancel = false;
    // These run on the calling thread; when that is the window's thread, Hand emits their reports
    // at once.
    m_engine.RemoveRouterMappings();
    m_engine.StopListeners();
}

void CEngineThread::Run()
{
    // One cancel flag for the thread's life; each command starts with it clear.
    const platform::CCancelScope scope(m_bCancel);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_bStopping || !m_jobs.empty(); });
            // Stopping wins over any queued commands.
            if (m_bStopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_bBusy = true;
            // Clearing the flag under the lock together with m_bBusy means a Cancel seen before
            // this point only empties the queue.
            m_bCancel = false;
        }
        job(m_engine);
        {
            const std::lock_guard lock(m_mutex);
            m_bBusy = false;
        }
        // Wakes RunHere, which waits for m_bBusy to clear.
        m_wake.notify_all();
        // Handed after the command's own reports, so CommandFinished follows its lines and
        // findings.
        Hand(Report(Report::Kind::Finished));
    }
}

void CEngineThread::Hand(Report report)
{
    bool wake = false;
    {
        const std::lock_guard lock(m_reportMutex);
        // Only a push onto an empty queue sets the wake-up; otherwise one is already pending or
        // Deliver is still draining and will take this report.
        wake = m_reports.empty();
        m_reports.push_back(std::move(report));
    }
    if (QThread::currentThread() == thread())
        Deliver();
    else if (wake)
        m_wakeUp.Set();
}

void CEngineThread::Deliver()
{
    for (;;) {
        Report report;
        {
            const std::lock_guard lock(m_reportMutex);
            // Drains until empty, including reports handed while a signal's receiver ran.
            if (m_reports.empty())
                return;
            report = std::move(m_reports.front());
            m_reports.pop_front();
        }
        switch (report.kind) {
        case Report::Kind::Line:
            Q_EMIT LineWritten(QByteArray(report.text.data(), static_cast<qsizetype>(report.text.size())),
                               report.color, report.lineKind);
            break;
        case Report::Kind::Advice:
            Q_EMIT AdviceGiven(report.advice);
            break;
        case Report::Kind::Findings:
            Q_EMIT FindingsReported(*report.findings);
            break;
        case Report::Kind::Question:
            Q_EMIT PermanentLeaseQuestion(report.port, report.answer);
            break;
        case Report::Kind::Finished:
            Q_EMIT CommandFinished();
            break;
        }
    }
}

void CEngineThread::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    Report report(Report::Kind::Line);
    report.text = text;
    report.color = color;
    report.lineKind = kind;
    Hand(std::move(report));
}

void CEngineThread::AddAdvice(const CAdvice& advice)
{
    Report report(Report::Kind::Advice);
    report.advice = advice;
    Hand(std::move(report));
}

void CEngineThread::FindingsChanged(const CEngineFindings& findings)
{
    Report report(Report::Kind::Findings);
    // Copied once into a shared pointer so the report can move between threads without copying the
    // findings again.
    report.findings = std::make_shared<const CEngineFindings>(findings);
    Hand(std::move(report));
}

bool CEngineThread::AskPermanentLease(std::uint16_t port)
{
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> reply = answer->get_future();
    Report report(Report::Kind::Question);
    report.port = port;
    report.answer = answer;
    Hand(std::move(report));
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
