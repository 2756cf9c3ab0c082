// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <array>

class CMainDlg;
class QSocketNotifier;

// Closes the main window through its close command, which removes the router
// forwards that it opened, whenever the session or the process ends under it:
// - SIGTERM (log-out, systemd, kill), SIGHUP (the terminal closed) and SIGINT
//   (Ctrl+C in that terminal), which would otherwise end the process at once;
// - the session manager's request to save data before log-out
//   (QGuiApplication::commitDataRequest);
// - the application quitting under the window (aboutToQuit);
// - the display connection lost: Qt's xcb and wayland plugins then call exit(1)
//   from inside the event loop, so only an exit handler still runs; it removes
//   the forwards (the window object is still alive on main()'s stack).
// Each removal is bounded by the router client's own bound. After the first
// signal the default action is back, so a second one ends the process at once.
class CSessionEnd : public QObject {
    Q_OBJECT
public:
    explicit CSessionEnd(CMainDlg& dlg);
    ~CSessionEnd() override;
    CSessionEnd(const CSessionEnd&) = delete;
    CSessionEnd& operator=(const CSessionEnd&) = delete;

    static constexpr std::array<int, 3> kSignals{15, 1, 2};  // SIGTERM, SIGHUP, SIGINT

private:
    void OnSignal();
    static void Handler(int signal);
    static void AtExit();

    CMainDlg& m_dlg;
    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_pNotifier = nullptr;
};
