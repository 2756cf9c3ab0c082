// SPDX-License-Identifier: MIT
#include "window/FontCoverage.h"

#include "window/res/DialogTemplate.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QList>
#include <QStringList>
#include <algorithm>

bool CFontCoverage::Covers(const QString& sample, const QStringList& preferred)
{
    // Only characters above 0x7f count, each once: "ab中中" leaves one character to look up, and an
    // ASCII-only or empty sample is covered without loading any font.
    QList<uint> wanted;
    for (uint ch : sample.toUcs4())
        if (ch > 0x7f && !wanted.contains(ch))
            wanted.append(ch);
    if (wanted.isEmpty())
        return true;

    const auto coveredBy = [&wanted](const QString& family) {
        QFont font(family);
        // Without this the metrics answer for the fallback fonts as well.
        font.setStyleStrategy(QFont::NoFontMerging);
        const QFontMetrics metrics(font);
        return std::all_of(wanted.begin(), wanted.end(), [&](uint ch) { return metrics.inFontUcs4(ch); });
    };
    // Families already measured are skipped, so a preferred family listed twice, or filed under
    // several writing systems, is tested once.
    QStringList tried;
    for (const QString& family : preferred) {
        // A family that is not installed is skipped, because a QFont naming it would be matched to
        // some other font.
        if (tried.contains(family) || !QFontDatabase::hasFamily(family))
            continue;
        if (coveredBy(family))
            return true;
        tried.append(family);
    }
    // Fontconfig files every font under the writing systems whose characters it
    // covers; a face that draws Han characters is under one of these.
    for (auto system : {QFontDatabase::TraditionalChinese, QFontDatabase::SimplifiedChinese,
                        QFontDatabase::Japanese, QFontDatabase::Korean}) {
        for (const QString& family : QFontDatabase::families(system)) {
            if (tried.contains(family))
                continue;
            if (coveredBy(family))
                return true;
            tried.append(family);
        }
    }
    // No preferred family and no family of the four writing systems has every wanted character.
    return false;
}

QString CFontCoverage::WindowSample()
{
    // The captions of every control of the main template are joined; Covers keeps only their
    // non-ASCII characters.
    QString sample;
    const res::DialogTemplate& tmpl = res::MainDialogTemplate();
    for (const res::DialogControl& control : tmpl.controls)
        sample += QString::fromUtf8(control.caption.data(), static_cast<int>(control.caption.size()));
    return sample;
}

std::string CFontCoverage::MissingFontMessage()
{
    return "velmora: no installed font can show the window's Traditional Chinese text; "
           "install the package fonts-noto-cjk (apt-get install fonts-noto-cjk).\n"
           "velmora：沒有已安裝的字型能顯示視窗中的繁體中文，請安裝套件 fonts-noto-cjk"
           "（apt-get install fonts-noto-cjk）。\n";
}

bool CFontCoverage::WarnIfUncovered(std::FILE* err, const QStringList& preferred)
{
    // Nothing is written when a font covers the captions.
    if (Covers(WindowSample(), preferred))
        return true;
    std::fputs(MissingFontMessage().c_str(), err);
    // Flushed so the message is out before the caller goes on.
    std::fflush(err);
    return false;
}
