// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <memory>

class QTranslator;

// Qt's own texts (the file dialog, the buttons of message boxes, the menus of
// text fields) in Traditional Chinese, like the rest of the window. They come
// from the system's Qt translations (Debian package qt6-translations-l10n);
// without them those texts stay English. Removed again on destruction.
class CQtTranslations {
public:
    CQtTranslations();
    ~CQtTranslations();
    CQtTranslations(const CQtTranslations&) = delete;
    CQtTranslations& operator=(const CQtTranslations&) = delete;

    // Installs the Traditional Chinese catalogue found in `directory`. Returns
    // false, and changes nothing, when there is none.
    bool Install(const QString& directory = DefaultDirectory());

    // Where this Qt keeps its translations.
    static QString DefaultDirectory();

private:
    std::unique_ptr<QTranslator> m_translator;
};
