// SPDX-License-Identifier: MIT
#include "window/SessionEnd.h"

#include "window/MainDlg.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The signal handler and the exit handler can reach no object: these are the
// process's signal dispositions and exit handlers, of which there is one set.
std::atomic<int> s_nSignalPipe{-1};
// Set by the constructor and cleared by the destructor; AtExit takes it with an exchange, so the
// exit handler calls EndSession at most once.
std::atomic<CMainDlg*> s_pWindow{nullptr};

}  // namespace

// Compilation fails if the plain numbers in kSignals stop matching this platform's SIGTERM, SIGHUP
// and SIGINT.
static_assert(CSessionEnd::kSignals[0] == SIGTERM && CSessionEnd::kSignals[1] == SIGHUP &&
              CSessionEnd::kSignals[2] == SIGINT);

CSessionEnd::CSessionEnd(CMainDlg& dlg) : m_dlg(dlg)
{
    // Self-pipe: Handler writes a byte to m_pipe[1], and the notifier on m_pipe[0] wakes the event
    // loop. O_NONBLOCK keeps a full pipe from blocking the handler and lets OnSignal's drain loop
    // end. If pipe2 fails, no handler is installed and the three signals keep their default
    // action.
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        s_nSignalPipe = m_pipe[1];
        m_pNotifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
        connect(m_pNotifier, &QSocketNotifier::activated, this, &CSessionEnd::OnSignal);
        struct sigaction action {};
        action.sa_handler = &CSessionEnd::Handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : kSignals)
            sigaction(signal, &action, nullptr);
    }
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // A save request before log-out closes the window; quitting calls EndSession directly.
        connect(application, &QGuiApplication::commitDataRequest, this, [this] { m_dlg.close(); });
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { m_dlg.EndSession(); });
    }
    s_pWindow = &dlg;
    // The function-local static runs std::atexit only once per process, however many CSessionEnd
    // objects are built.
    static const bool registered = std::atexit(&CSessionEnd::AtExit) == 0;
    (void)registered;
}

CSessionEnd::~CSessionEnd()
{
    // Cleared first, so that an exit after this point no longer reaches the window.
    s_pWindow = nullptr;
    for (int signal : kSignals)
        std::signal(signal, SIG_DFL);
    s_nSignalPipe = -1;
    for (int fd : m_pipe)
        if (fd >= 0)
            close(fd);
}

void CSessionEnd::Handler(int signal)
{
    // write may change errno, and the interrupted code may be reading it, so errno is restored
    // afterwards.
    const int saved = errno;
    const int fd = s_nSignalPipe.load();
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (fd >= 0)
        (void)!write(fd, &byte, 1);
    errno = saved;
}

void CSessionEnd::OnSignal()
{
    unsigned char bytes[16];
    // Drains every pending byte so the notifier stops firing; several queued signals cause a
    // single close.
    while (read(m_pipe[0], bytes, sizeof bytes) > 0) {
    }
    // Default actions come back before closing, so a second signal during the close ends the
    // process at once.
    for (int signal : kSignals)
        std::signal(signal, SIG_DFL);
    m_dlg.close();
}

void CSessionEnd::AtExit()
{
    if (CMainDlg* dlg = s_pWindow.exchange(nullptr))
        dlg->EndSession();
}
