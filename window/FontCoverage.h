// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <string>

// Whether an installed font can draw the window's Chinese text. Without one the
// toolkit draws empty boxes and says nothing, so start-up tells the user which
// package brings a font.
class CFontCoverage {
public:
    // True when one installed font family has a glyph for every non-ASCII
    // character of `sample`. The installed ones of `preferred` are tried first:
    // the window's own font is already loaded, the others are loaded only when
    // it falls short.
    static bool Covers(const QString& sample, const QStringList& preferred = {});
    // The Chinese characters of the window's captions.
    static QString WindowSample();
    // One line in English and one in Chinese, naming the package to install.
    static std::string MissingFontMessage();
    // Checks the window's sample and, when no font covers it, writes the message
    // to `err`. Returns whether a font covers it.
    static bool WarnIfUncovered(std::FILE* err, const QStringList& preferred = {});
};
