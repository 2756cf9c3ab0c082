// SPDX-License-Identifier: MIT
// Runs the local-address lookup of a fresh window and prints what it saw, so that a
// test can run it inside a network namespace of its own:
//   list <address> ...      the computer's address list, in order
//   result <0|1> <address>  the lookup's result and output
//   line <rgb hex> <text>   each log line that the lookup wrote (UTF-8)
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);

    std::string name;
    std::vector<platform::Ipv4> list;
    std::printf("list");
    if (platform::HostAddresses().HostName(name) && platform::HostAddresses().Addresses(name, list)) {
        for (const platform::Ipv4 address : list)
            std::printf(" %s", platform::AddressText(address).c_str());
    }
    std::printf("\n");

    CMainDlg dlg;
    dlg.Create();
    const int before = dlg.m_lstLog->GetCount();
    std::string out;
    const bool found = dlg.GetLocalAddress(out);
    std::printf("result %d %s\n", found ? 1 : 0, out.c_str());
    for (int i = before; i < dlg.m_lstLog->GetCount(); ++i) {
        std::printf("line %06x %s\n", static_cast<unsigned>(dlg.m_lstLog->GetItemData(i)),
                    platform::FromCp950(dlg.m_lstLog->GetText(i)).toUtf8().constData());
    }
    return 0;
}
