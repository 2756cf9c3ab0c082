// SPDX-License-Identifier: MIT
// Log writers at the 251-line cap, with the window shown: lines per second of
// CLogWriter::AddTimedLine into the window's log list, against a plain QListView
// over a QStringListModel that keeps the same cap and selects and scrolls to
// each new row. Each is measured twice: the writes alone, and each write
// followed by the repaint it causes.
#include "BenchStats.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "log/LogModelSink.h"
#include "log/LogSink.h"
#include "log/LogWriter.h"
#include "platform/Codepage.h"

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <QTest>
#include <functional>

namespace {

constexpr int kCap = 251;

// The window's log sink, as the window writes each line that reaches it: into
// its shown log list under the cap (CLogModelSink::Append), then the new line
// selected and scrolled into view (CMainDlg::AddLogLine).
class CWindowLogSink final : public ILogSink {
public:
    explicit CWindowLogSink(CColorListBox& list) : m_list(list) {}
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
    {
        m_list.SetCurSel(CLogModelSink::Append(m_list.Model(), text, color, kind));
    }
    void AddAdvice(const CAdvice&) override {}

private:
    CColorListBox& m_list;
};

// The reference: what any list view needs to show a bounded, followed log.
class CPlainLog {
public:
    CPlainLog()
    {
        m_view.setModel(&m_model);
        m_view.setUniformItemSizes(true);
        m_view.resize(612, 310);
        m_view.show();
    }
    bool Exposed() { return QTest::qWaitForWindowExposed(&m_view); }
    void Add(const QString& text)
    {
        if (m_model.rowCount() > kCap - 1)
            m_model.removeRow(0);
        const int row = m_model.rowCount();
        m_model.insertRow(row);
        const QModelIndex index = m_model.index(row);
        m_model.setData(index, text);
        m_view.setCurrentIndex(index);
        m_view.scrollTo(index);
    }

private:
    QStringListModel m_model;
    QListView m_view;
};

double LinesPerSecond(int lines, bool repaint, const std::function<void(int)>& write)
{
    const auto start = bench::Clock::now();
    for (int i = 0; i < lines; ++i) {
        write(i);
        if (repaint)
            QCoreApplication::processEvents();
    }
    const std::chrono::duration<double> elapsed = bench::Clock::now() - start;
    return lines / elapsed.count();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);

    CMainDlg dlg;
    dlg.Create();
    dlg.show();
    CPlainLog plain;
    if (!QTest::qWaitForWindowExposed(&dlg) || !plain.Exposed()) {
        std::fprintf(stderr, "the windows were not shown\n");
        return 1;
    }

    CWindowLogSink windowSink(*dlg.m_lstLog);
    CLogWriter log(windowSink);
    const std::string line = platform::Cp950("進行本機連線測試，IP: 127.0.0.1 ，通訊埠：80");
    const QString plainLine = QStringLiteral("[12:00:00] ") + platform::FromCp950(line);
    for (int i = 0; i < kCap; ++i) {
        log.AddTimedLine(LogKind::Step, line, 0, 0, 255);
        plain.Add(plainLine);
    }

    const int rounds = bench::EnvInt("BENCH_LOG_ROUNDS", 5);
    const int writes = bench::EnvInt("BENCH_LOG_WRITES", 20000);
    const int paintedWrites = bench::EnvInt("BENCH_LOG_PAINTED_WRITES", 2000);
    for (const bool repaint : {false, true}) {
        const int lines = repaint ? paintedWrites : writes;
        std::vector<double> velmora, reference;
        for (int round = 0; round < rounds; ++round) {
            velmora.push_back(
                LinesPerSecond(lines, repaint, [&](int) { log.AddTimedLine(LogKind::Step, line, 0, 0, 255); }));
            reference.push_back(LinesPerSecond(lines, repaint, [&](int) { plain.Add(plainLine); }));
        }
        const std::string kind = repaint ? "log.write_and_paint" : "log.write";
        const double ours = bench::Median(velmora), theirs = bench::Median(reference);
        bench::Report(kind + ".velmora", ours, "lines/s");
        bench::Report(kind + ".plain_list_view", theirs, "lines/s");
        bench::Report(kind + ".ratio", ours / theirs, "x");
    }
    if (dlg.m_lstLog->GetCount() != kCap) {
        std::fprintf(stderr, "the log holds %d lines, not %d\n", dlg.m_lstLog->GetCount(), kCap);
        return 1;
    }
    return 0;
}
