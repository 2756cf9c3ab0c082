// SPDX-License-Identifier: MIT
#pragma once

#include "window/QtTranslations.h"

#include <QString>

// The application: introduces itself to the desktop, starts the socket and
// component-object layers, runs the main window until it is closed, then writes
// the one stored setting. The settings file may also name a check service
// (Settings/CheckService), which the window reads at start.
class CMainApp {
public:
    // Always false: the process ends when it returns.
    bool InitInstance();

    // Where the stored setting goes: organisation (the maker) and application
    // name, the executable's base name.
    void SetRegistryKey(const QString& key) { m_strRegistryKey = key; }
    void WriteProfileInt(const QString& section, const QString& entry, int value) const;
    QString GetProfileString(const QString& section, const QString& entry) const;

private:
    QString m_strRegistryKey;
    CQtTranslations m_qtTranslations;
};
