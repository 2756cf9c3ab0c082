// SPDX-License-Identifier: MIT
// The program's own start-up (as window/main.cpp), stopping after the first paint.
#include "FirstPaintProbe.h"
#include "window/MainApp.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    CFirstPaintProbe probe;
    CMainApp app;
    app.InitInstance();
    return 0;
}
