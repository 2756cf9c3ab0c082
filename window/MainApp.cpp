// SPDX-License-Identifier: MIT
#include "window/MainApp.h"

#include "window/CheckServiceSetting.h"
#include "window/FontCoverage.h"
#include "window/MainDlg.h"
#include "window/SessionEnd.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>
#include <cstdio>

bool CMainApp::InitInstance()
{
    SetRegistryKey(QLatin1String(kSettingsOrganization));

    // The desktop matches the window to its entry (name, icon, start-up
    // feedback) by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(VELMORA_APP_ID));
    // Without Qt's translations its dialogs and menus stay English; nothing else changes.
    m_qtTranslations.Install();

    {
        // The window reads the check service's URL from the settings file itself.
        CMainDlg dlg;
        CSessionEnd sessionEnd(dlg);
        // The font check loads no font that the window does not load itself when
        // the window's font covers its text, and it waits until the window has
        // painted: the window shows sooner and the message comes a moment later.
        bool fontChecked = false;
        const auto checkFont = [&] {
            if (fontChecked)
                return;
            fontChecked = true;
            CFontCoverage::WarnIfUncovered(stderr, dlg.font().families());
        };
        QObject::connect(&dlg, &CMainDlg::FirstPainted, &dlg, checkFont);
        dlg.DoModal();
        // A window closed before it ever painted is still checked for.
        checkFont();
    }
    WriteProfileInt(QStringLiteral("Settings"), QStringLiteral("Version"), 1);
    return false;
}

QString CMainApp::GetProfileString(const QString& section, const QString& entry) const
{
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, m_strRegistryKey,
                             QCoreApplication::applicationName());
    return settings.value(section + QLatin1Char('/') + entry).toString();
}

void CMainApp::WriteProfileInt(const QString& section, const QString& entry, int value) const
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, m_strRegistryKey,
                       QCoreApplication::applicationName());
    settings.setValue(section + QLatin1Char('/') + entry, value);
    settings.sync();
}
