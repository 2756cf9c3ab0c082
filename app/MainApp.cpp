#include "app/MainApp.h"

#include "app/FontCoverage.h"
#include "app/MainDlg.h"
#include "app/SessionEnd.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>
#include <cstdio>

bool CMainApp::InitInstance()
{
    SetRegistryKey(QStringLiteral("Quintaro"));

    // The desktop matches the window to its entry (name, icon, start-up
    // feedback) by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(VELMORA_APP_ID));
    // Without Qt's translations its dialogs and menus stay English; nothing else changes.
    m_qtTranslations.Install();
    CFontCoverage::WarnIfUncovered(stderr);

    {
        CMainDlg dlg;
        CSessionEnd sessionEnd(dlg);
        dlg.DoModal();
    }
    WriteProfileInt(QStringLiteral("Settings"), QStringLiteral("Version"), 1);
    return false;
}

void CMainApp::WriteProfileInt(const QString& section, const QString& entry, int value) const
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, m_strRegistryKey,
                       QCoreApplication::applicationName());
    settings.setValue(section + QLatin1Char('/') + entry, value);
    settings.sync();
}
