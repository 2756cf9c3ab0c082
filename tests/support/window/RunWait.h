// SPDX-License-Identifier: MIT
#pragma once

#include "window/MainDlg.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace testing_support {

// Lets the window's event loop run until the command on its engine thread has
// ended and its lines are in the log. False when it had not ended after a
// deadline far beyond any run of the tests.
inline bool WaitForRun(CMainDlg& dlg, std::chrono::milliseconds limit = std::chrono::minutes(5))
{
    QDeadlineTimer deadline(limit);
    while (dlg.IsRunning() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return !dlg.IsRunning();
}

// Lets the event loop run until `condition` holds; false when it still did not
// after the deadline.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    QDeadlineTimer deadline(limit);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

}  // namespace testing_support
