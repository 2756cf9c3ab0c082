// SPDX-License-Identifier: MIT
// The reference for the start-up figures: a modal Qt dialog of the window's size
// that shows the window's Traditional Chinese texts (its captions and the banner
// that its log starts with) in the window's font, in plain labels and a button,
// and nothing else; it stops after its first paint. So the fonts, the glyphs and
// the backing store are those of the program, and what is left between the two
// is what the program does besides.
#include "FirstPaintProbe.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace {

// The window's captions (window/res/DialogTemplate.cpp) and its banner
// (CVelmoraEngine::WriteBanner), as the window shows them.
const char* const kCaptions[] = {
    "檢測 IP 位址", "測試內外 IP 對應", "IP 查詢結果", "本機 IP 位址：", "連外 IP 位址：", "閘道 IP 位址：",
    "本程式由 Quintaro 開發，歡迎自由使用與散布", "www.quintaro.com", "support@quintaro.com", "測試通訊埠：",
};
const char* const kBanner[] = {
    "*******************************************************************************",
    "                                                       Velmora Ver.1.0.1",
    "                                               程式開發：Quintaro 網路工具小組",
    "                                               Copyright (C) 2026 Quintaro",
    "                                               免費軟體，歡迎自由使用與散布",
    "*********************************************************************************",
    "  【Velmora使用說明】",
    "1.請先執行 IP 檢測工作，取得本機IP的設定值，以及相對的網際網路 IP 位址。",
    "2.連外 IP 是您真正與網際網路聯接的IP位址，也就是ㄧ般所謂的真實IP。",
    "3.閘道 IP 位址則是透過路由追蹤方式，取得閘道 IP 以及其他相關資訊。",
    "4.本機 IP 則是您電腦的 IP 設定，通常為虛擬的 IP ，這在網際網路環境是無效的。",
    "5.若希望透過寬頻分享器或防火牆連上網際網路架站，您必須完成內外 IP 對應工作。",
    "6.完成各項服務或站台之 IP 對應之後，您可進行【內外 IP 對應測試】。",
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    CFirstPaintProbe probe;
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Velmora"));

    // The window's font (window/DialogBuilder.cpp) and its size in pixels on this
    // machine (320 x 284 dialog units of that font); the bare dialog does not
    // measure the font for it.
    QFont font;
    font.setFamilies({"Noto Sans CJK TC", "Noto Sans CJK JP", "AR PL UMing TW", "Sans Serif"});
    font.setPixelSize(11);
    dialog.setFont(font);
    dialog.setFixedSize(480, 568);

    QStringList banner;
    for (const char* line : kBanner)
        banner.append(QString::fromUtf8(line));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(banner.join(QLatin1Char('\n')), &dialog));
    auto* captions = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    int index = 0;
    for (const char* caption : kCaptions)
        (index++ % 2 ? right : left)->addWidget(new QLabel(QString::fromUtf8(caption), &dialog));
    captions->addLayout(left);
    captions->addLayout(right);
    layout->addLayout(captions);
    layout->addWidget(new QPushButton(QStringLiteral("本機測試"), &dialog));
    dialog.exec();
    return 0;
}
