#include "FirstPaintProbe.h"

#include "BenchStats.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <ctime>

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
    std::printf("first_paint_ns %lld cpu_ns %lld\n", static_cast<long long>(bench::MonotonicNanoseconds()),
                static_cast<long long>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec);
    std::fflush(stdout);
    // What the program puts off until after its first paint still counts in its
    // peak memory: the window closes a while later, not at once.
    QTimer::singleShot(bench::EnvInt("BENCH_SETTLE_MS", 300), window, &QWidget::close);
}
