// SPDX-License-Identifier: MIT
// Qt's own texts (message box buttons, the menus of text fields, the file
// dialog) in Traditional Chinese, and English again when the translations are
// missing or have been removed.

#include "window/QtTranslations.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

QString OkButtonText()
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Velmora"), QStringLiteral("text"), QMessageBox::Ok);
    return box.button(QMessageBox::Ok)->text();
}

QString FirstFieldMenuItem()
{
    QLineEdit field;
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    return menu->actions().value(0)->text();
}

// The texts of the file dialog's own labels, as the save command shows it.
QStringList FileDialogLabels()
{
    QFileDialog dialog(nullptr, QStringLiteral("title"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

bool HasHan(const QString& text)
{
    for (QChar ch : text)
        if (ch.script() == QChar::Script_Han)
            return true;
    return false;
}

class QtTranslationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        englishOk = OkButtonText();
        englishMenuItem = FirstFieldMenuItem();
        ASSERT_FALSE(HasHan(englishOk)) << "another test left a translator installed";
    }

    QString englishOk;
    QString englishMenuItem;
};

TEST_F(QtTranslationsTest, QtsOwnTextsReadChineseWhileInstalled)
{
    {
        CQtTranslations translations;
        if (!translations.Install())
            GTEST_SKIP() << "Qt's Traditional Chinese translations are missing from "
                         << CQtTranslations::DefaultDirectory().toStdString()
                         << " (Debian package qt6-translations-l10n)";
        const QString ok = OkButtonText();
        const QString menuItem = FirstFieldMenuItem();
        EXPECT_TRUE(HasHan(ok)) << ok.toStdString();
        EXPECT_TRUE(HasHan(menuItem)) << menuItem.toStdString();
        const QStringList labels = FileDialogLabels();
        ASSERT_FALSE(labels.isEmpty());
        for (const QString& label : labels)
            EXPECT_TRUE(HasHan(label)) << label.toStdString();
    }
    // Gone with the object.
    EXPECT_EQ(OkButtonText(), englishOk);
    EXPECT_EQ(FirstFieldMenuItem(), englishMenuItem);
}

TEST_F(QtTranslationsTest, MissingTranslationsChangeNothing)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    CQtTranslations translations;
    EXPECT_FALSE(translations.Install(empty.path()));
    EXPECT_EQ(OkButtonText(), englishOk);
    EXPECT_EQ(FirstFieldMenuItem(), englishMenuItem);
}

}  // namespace
