// SPDX-License-Identifier: MIT
// The longest time the window's thread goes without serving its events while a
// command runs: a 10 ms timer on that thread ticks throughout, and the widest gap
// between two ticks is the stall.
//   window_stall_bench detect          a detection run
//   window_stall_bench mapping PORT    a detection run, then the mapping test on PORT
//                                      against the public address that the run found
// Run inside the simulated network (bench/window_stall.sh), which makes the public
// address silent on PORT.
#include "window/MainDlg.h"
#include "window/controls/IconButton.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Runs the command that `press` starts and returns the widest gap in ms.
double WidestGap(CMainDlg& dlg, const std::function<void()>& press)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 widest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        widest = std::max(widest, now - last);
        last = now;
    });
    clock.start();
    ticker.start(10);
    press();
    // The press itself runs on the window's thread: its time counts as well.
    widest = std::max(widest, clock.nsecsElapsed() - last);
    while (dlg.IsRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return static_cast<double>(widest) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const bool mapping = argc >= 3 && std::strcmp(argv[1], "mapping") == 0;

    CMainDlg dlg;
    dlg.Create();
    dlg.show();
    QElapsedTimer run;
    run.start();
    const double detect = WidestGap(dlg, [&] { dlg.m_btnDetect->click(); });
    std::printf("%-44s %14.3f ms (run %.0f ms, gateway %s)\n", "window.stall.detect (goal <= 100 ms)", detect,
                static_cast<double>(run.elapsed()), dlg.m_strGatewayIP.c_str());
    if (mapping) {
        dlg.m_nPort = std::atoi(argv[2]);
        run.restart();
        const double test = WidestGap(dlg, [&] { dlg.OnMappingTest(); });
        std::printf("%-44s %14.3f ms (run %.0f ms, to %s port %d)\n", "window.stall.mapping_test (goal <= 100 ms)",
                    test, static_cast<double>(run.elapsed()), dlg.Findings().m_strPublicIP.c_str(), dlg.m_nPort);
    }
    return 0;
}
