// The reference for the start-up figures: a modal Qt dialog with a label and a
// button and nothing else, stopping after its first paint. With the argument
// "cjk" the label is Traditional Chinese, so that the fonts for it are loaded
// as the program loads them.
#include "FirstPaintProbe.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    CFirstPaintProbe probe;
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Bare dialog"));
    auto* layout = new QVBoxLayout(&dialog);
    const bool cjk = argc > 1 && QByteArray(argv[1]) == "cjk";
    layout->addWidget(new QLabel(cjk ? QStringLiteral("測試通訊埠：") : QStringLiteral("Hello"), &dialog));
    layout->addWidget(new QPushButton(QStringLiteral("OK"), &dialog));
    dialog.exec();
    return 0;
}
