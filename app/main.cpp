/*
 * Creates the Qt application, runs the app object, and always exits 0.
 */
#include "app/MainApp.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    CMainApp app;
    app.InitInstance();
    return 0;
}
