// SPDX-License-Identifier: MIT
#include "window/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

CQtTranslations::CQtTranslations() = default;

// The translator leaves the application's list when it is destroyed.
CQtTranslations::~CQtTranslations() = default;

bool CQtTranslations::Install(const QString& directory)
{
    // "qt_zh_TW" gathers the catalogues of all Qt modules and loads them along;
    // "qtbase_zh_TW" alone still covers the widgets that the window uses.
    auto translator = std::make_unique<QTranslator>();
    for (const char* name : {"qt_zh_TW", "qtbase_zh_TW"}) {
        if (translator->load(QString::fromLatin1(name), directory)) {
            if (!QCoreApplication::installTranslator(translator.get()))
                return false;
            m_translator = std::move(translator);
            return true;
        }
    }
    return false;
}

QString CQtTranslations::DefaultDirectory()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}
