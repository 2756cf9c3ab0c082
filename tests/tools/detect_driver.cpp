// SPDX-License-Identifier: MIT
// Presses the detect button of an offscreen main window and prints what the run
// produced, one record per line, fields separated by tabs:
//   METHOD <datagram|raw|udp|none>   the echo method that this process may use
//   LOG <colour as 6 hex digits> <text as UTF-8, line feed written as \n>
//   FIELD <public|gateway|local> <text of the address field>
//   DONE <0|1>                        the detection-done flag
//   ELAPSED <milliseconds>            from the press to the end of the run
// Only the lines that the run wrote are printed, not the banner. `--trace-host NAME`
// traces towards NAME instead of the window's own trace host.
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "platform/Codepage.h"
#include "platform/IcmpSession.h"
#include "window/res/Resource.h"
#include "support/window/RunWait.h"

#include <QApplication>
#include <QLineEdit>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// What the address field shows.
QByteArray FieldText(CMainDlg& dlg, int id)
{
    auto* edit = qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, id));
    return edit ? edit->text().toUtf8() : QByteArray("?");
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);

    const auto session = platform::CIcmpSession::Open();
    std::printf("METHOD\t%s\n", session ? platform::MethodName(session->GetMethod()) : "none");

    CMainDlg dlg;
    dlg.Create();
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype hostOption = arguments.indexOf(QStringLiteral("--trace-host"));
    if (hostOption > 0 && hostOption + 1 < arguments.size())
        dlg.m_settings.m_strTraceHost = arguments[hostOption + 1].toStdString();
    dlg.show();
    const int before = dlg.m_lstLog->GetCount();
    const auto pressed = std::chrono::steady_clock::now();
    dlg.m_btnDetect->click();
    testing_support::WaitForRun(dlg);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - pressed;

    for (int i = before; i < dlg.m_lstLog->GetCount(); ++i) {
        QString text = platform::FromCp950(dlg.m_lstLog->GetText(i));
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        std::printf("LOG\t%06X\t%s\n", static_cast<unsigned>(dlg.m_lstLog->GetItemData(i)),
                    text.toUtf8().constData());
    }
    std::printf("FIELD\tpublic\t%s\n", FieldText(dlg, res::IDC_PUBLIC_IP).constData());
    std::printf("FIELD\tgateway\t%s\n", FieldText(dlg, res::IDC_GATEWAY_IP).constData());
    std::printf("FIELD\tlocal\t%s\n", FieldText(dlg, res::IDC_LOCAL_IP).constData());
    std::printf("DONE\t%d\n", dlg.Findings().m_bDetectDone ? 1 : 0);
    std::printf("ELAPSED\t%.3f\n", elapsed.count());
    return 0;
}
