// SPDX-License-Identifier: MIT
// A process whose application style is the classic one from the start: the
// visual style counts as unavailable for good, and every button is drawn with
// the classic frame, whatever its own style.

#include "window/controls/IconButton.h"
#include "window/res/DialogTemplate.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>
#include <memory>

namespace {

class ClassicStyleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { QApplication::setStyle(QStringLiteral("Windows")); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClassicStyleEnvironment);

TEST(ClassicProcess, ThemeIsUnavailableForTheWholeProcess)
{
    EXPECT_FALSE(CThemeHelper::IsThemeLibraryAvailable());
    QApplication::setStyle(QStringLiteral("Fusion"));
    EXPECT_FALSE(CThemeHelper::IsThemeLibraryAvailable());
    QApplication::setStyle(QStringLiteral("Windows"));
}

TEST(ClassicProcess, ThemedWidgetStyleStillGetsTheClassicFrame)
{
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    CIconButton button(QStringLiteral("x"), res::style::BS_CENTER);
    button.PreSubclassWindow();
    button.setStyle(fusion.get());
    button.resize(103, 112);
    CThemeHelper helper;
    EXPECT_EQ(helper.OpenThemeData(&button, "BUTTON"), nullptr);

    QImage image(button.size(), QImage::Format_RGB32);
    QPainter painter(&image);
    button.DrawItem(painter, button.rect(), CIconButton::ODS_SELECTED);
    EXPECT_EQ(image.pixel(0, 0), button.palette().color(QPalette::Shadow).rgb());
    EXPECT_EQ(image.pixel(102, 111), button.palette().color(QPalette::Light).rgb());
}

}  // namespace
