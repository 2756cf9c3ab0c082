// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QWidget;

// Watches a start-up for the first paint of a top-level dialog. Once that paint
// pass has ended, it prints "first_paint_ns <CLOCK_MONOTONIC ns> cpu_ns <the
// process's CPU time in ns>" on standard output, and 300 ms later (BENCH_SETTLE_MS) it closes the dialog, so that what
// the program puts off until after its first paint counts in its peak memory and
// the program ends as a user would end it.
class CFirstPaintProbe : public QObject {
    Q_OBJECT
public:
    explicit CFirstPaintProbe(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Finish(QWidget* window);

    bool m_bSeen = false;
};
