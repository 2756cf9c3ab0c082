// SPDX-License-Identifier: MIT
#include "FirstPaintProbe.h"

#include "BenchStats.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

CFirstPaintProbe::CFirstPaintProbe(QObject* parent) : QObject(parent)
{
    qApp->installEventFilter(this);
}

bool CFirstPaintProbe::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_bSeen && event->type() == QEvent::Paint) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && qobject_cast<QDialog*>(widget->window())) {
            m_bSeen = true;
            // The children of the window paint in the same pass; the pass is over
            // when control returns to the event loop.
            QPointer<QWidget> window = widget->window();
            QTimer::singleShot(0, this, [this, window] {
                if (window)
                    Finish(window);
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

void CFirstPaintProbe::Finish(QWidget* window)
{
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    std::printf("first_paint_ns %lld cpu_ns %lld user_us %lld sys_us %lld minflt %ld nvcsw %ld nivcsw %ld\n",
                static_cast<long long>(bench::MonotonicNanoseconds()),
                static_cast<long long>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec, us(usage.ru_utime),
                us(usage.ru_stime), usage.ru_minflt, usage.ru_nvcsw, usage.ru_nivcsw);
    std::fflush(stdout);
    // What the program puts off until after its first paint still counts in its
    // peak memory: the window closes a while later, not at once.
    QTimer::singleShot(bench::EnvInt("BENCH_SETTLE_MS", 300), window, &QWidget::close);
}
