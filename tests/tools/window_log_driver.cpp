// SPDX-License-Identifier: MIT
// Does in an offscreen main window what a user does for one velmora-cli command,
// and prints the whole log afterwards the way velmora-cli prints it without
// colour: one line each, decoded to UTF-8, the separator's line feed dropped.
//   window_log_driver detect
//   window_log_driver test PORT        type PORT, press detect, then the mapping test
//   window_log_driver local-test PORT  type PORT, press detect, then the local test
//   window_log_driver open PORT        type PORT, press detect, open the port on the router from
//                                      the menu, print the log and "READY", then run the window
//                                      as the program does until it is closed (by a signal) and
//                                      print the lines written meanwhile
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/SessionEnd.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "platform/Codepage.h"
#include "window/res/Resource.h"
#include "support/window/RunWait.h"

#include <QApplication>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s detect | test PORT | local-test PORT\n", argv[0]);
        return 2;
    }
    const bool mapping = std::strcmp(argv[1], "test") == 0;
    const bool local = std::strcmp(argv[1], "local-test") == 0;
    const bool open = std::strcmp(argv[1], "open") == 0;

    CMainDlg dlg;
    dlg.Create();
    dlg.show();
    if ((mapping || local || open) && argc > 2) {
        auto* port = qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT));
        if (port != nullptr)
            port->setText(QString::fromLocal8Bit(argv[2]));
    }
    dlg.m_btnDetect->click();
    testing_support::WaitForRun(dlg);
    if (mapping) {
        dlg.m_btnMappingTest->click();
        testing_support::WaitForRun(dlg);
    }
    if (local) {
        dlg.m_btnLocalTest->click();
        testing_support::WaitForRun(dlg);
    }

    if (open) {
        dlg.OnCommand(res::ID_ROUTER_OPEN_PORT);
        testing_support::WaitForRun(dlg);

    }

    auto print = [&dlg](int from) {
        for (int i = from; i < dlg.m_lstLog->GetCount(); ++i) {
            QString text = platform::FromCp950(dlg.m_lstLog->GetText(i));
            text.remove(QLatin1Char('\n'));
            std::printf("%s\n", text.toUtf8().constData());
        }
        std::fflush(stdout);
    };
    print(0);
    if (open) {
        const int before = dlg.m_lstLog->GetCount();
        CSessionEnd sessionEnd(dlg);
        std::printf("READY\n");
        std::fflush(stdout);
        dlg.exec();
        print(before);
    }
    return 0;
}
