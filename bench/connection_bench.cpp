// SPDX-License-Identifier: MIT
// The local test on loopback: from the press of the local-test button to its
// success line, against the same connect-and-receive done by the minimal C client
// on the minimal C server.
#include "BenchStats.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "platform/Codepage.h"
#include "reference_time.h"

#include <QApplication>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

namespace {

// A port that nothing listens on now: bound once and let go.
std::uint16_t FreePort()
{
    const int fd = reference_listen(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    const int presses = bench::EnvInt("BENCH_CONNECTION_PRESSES", 200);

    CMainDlg dlg;
    dlg.Create();
    dlg.show();
    dlg.m_bDetectDone = true;
    dlg.m_strLocalIP = "127.0.0.1";
    dlg.m_nPort = FreePort();
    dlg.UpdateData(false);

    static const std::string kSuccess = platform::Cp950("連線測試成功");
    std::int64_t successAt = 0;
    QObject::connect(&dlg.m_lstLog->Model(), &CLogModel::LineColored, [&](int index) {
        if (dlg.m_lstLog->GetText(index).compare(11, kSuccess.size(), kSuccess) == 0)
            successAt = bench::MonotonicNanoseconds();
    });

    const int referenceListener = reference_listen(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(referenceListener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t referencePort = ntohs(address.sin_port);
    std::thread referenceServer(reference_serve, referenceListener);

    std::vector<double> ours, reference;
    double firstPress = 0;
    for (int i = 0; i <= presses; ++i) {
        successAt = 0;
        const std::int64_t start = bench::MonotonicNanoseconds();
        dlg.m_btnLocalTest->click();
        if (!successAt) {
            std::fprintf(stderr, "press %d did not end in the success line\n", i);
            return 1;
        }
        const double ms = static_cast<double>(successAt - start) / 1e6;
        if (i == 0)
            firstPress = ms;  // starts the listener thread; later presses find it
        else
            ours.push_back(ms);
        QCoreApplication::processEvents();

        std::uint32_t seconds = 0;
        const std::int64_t referenceStart = bench::MonotonicNanoseconds();
        if (reference_ask_time(referencePort, &seconds) != 4) {
            std::fprintf(stderr, "the reference server did not answer\n");
            return 1;
        }
        reference.push_back(static_cast<double>(bench::MonotonicNanoseconds() - referenceStart) / 1e6);
    }
    // Presses on a port of their own each start a listener thread.
    std::vector<double> fresh;
    for (int i = 0; i < bench::EnvInt("BENCH_CONNECTION_FRESH_PORTS", 20); ++i) {
        dlg.m_nPort = FreePort();
        dlg.UpdateData(false);
        successAt = 0;
        const std::int64_t start = bench::MonotonicNanoseconds();
        dlg.m_btnLocalTest->click();
        if (!successAt) {
            std::fprintf(stderr, "a press on a new port did not end in the success line\n");
            return 1;
        }
        fresh.push_back(static_cast<double>(successAt - start) / 1e6);
        QCoreApplication::processEvents();
    }
    shutdown(referenceListener, SHUT_RDWR);
    referenceServer.join();
    close(referenceListener);

    const double ourMedian = bench::Median(ours), referenceMedian = bench::Median(reference);
    bench::Report("connection.local_test.first_press", firstPress, "ms");
    bench::Report("connection.local_test.press_to_success", ourMedian, "ms");
    bench::Report("connection.c_client_c_server", referenceMedian, "ms");
    bench::Report("connection.difference (goal <= 2 ms)", ourMedian - referenceMedian, "ms");
    bench::Report("connection.local_test.new_port_press", bench::Median(fresh), "ms");
    bench::Report("connection.new_port_difference (goal <= 2 ms)", bench::Median(fresh) - referenceMedian, "ms");
    return 0;
}
