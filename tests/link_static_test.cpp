// The link labels: blue underlined text on no background, the hand pointer over
// the whole label, and the target opened when the left button goes down.

#include "app/MainDlg.h"
#include "controls/LinkStatic.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QPalette>
#include <gtest/gtest.h>

namespace {

using testing_support::FakeDesktop;

class LinkStaticTest : public ::testing::Test {
protected:
    void Press(CLinkStatic& label, QPointF at, Qt::MouseButton button = Qt::LeftButton)
    {
        QMouseEvent press(QEvent::MouseButtonPress, at, label.mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(&label, &press);
    }
    void Release(CLinkStatic& label, QPointF at)
    {
        QMouseEvent release(QEvent::MouseButtonRelease, at, label.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&label, &release);
    }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> fake{desktop};
};

TEST_F(LinkStaticTest, TargetRules)
{
    struct Case {
        const char* name;
        bool setTarget;
        const char* target;
        int presses;
        QStringList opened;
    } const cases[] = {
        {"the constructor's default target", false, "", 1, {QStringLiteral("http://www.quintaro.com/")}},
        {"a set web target", true, "http://example.invalid/", 1, {QStringLiteral("http://example.invalid/")}},
        {"a mail target, every press opens it again", true, "Mailto:someone@example.invalid", 2,
         {QStringLiteral("Mailto:someone@example.invalid"), QStringLiteral("Mailto:someone@example.invalid")}},
        {"an empty target becomes the label's text and stays", true, "", 2,
         {QStringLiteral("support@quintaro.com"), QStringLiteral("support@quintaro.com")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.openedUrls.clear();
        CLinkStatic label(QStringLiteral("support@quintaro.com"));
        label.resize(140, 16);
        label.PreSubclassWindow();
        if (c.setTarget)
            label.SetURL(QString::fromUtf8(c.target));
        for (int i = 0; i < c.presses; ++i) {
            Press(label, QPointF(3, 3));
            if (i == 0)
                label.setText(QStringLiteral("changed afterwards"));
        }
        EXPECT_EQ(desktop.openedUrls, c.opened);
    }
}

TEST_F(LinkStaticTest, ThePressOpensNotTheReleaseAndOnlyTheLeftButton)
{
    CLinkStatic label(QStringLiteral("www.quintaro.com"));
    label.resize(140, 16);
    label.PreSubclassWindow();

    Press(label, QPointF(3, 3), Qt::RightButton);
    Press(label, QPointF(3, 3), Qt::MiddleButton);
    EXPECT_TRUE(desktop.openedUrls.isEmpty());

    Press(label, QPointF(3, 3));
    EXPECT_EQ(desktop.openedUrls.size(), 1);
    Release(label, QPointF(3, 3));
    EXPECT_EQ(desktop.openedUrls.size(), 1);

    // Far to the right of the short text, still inside the label's rectangle.
    Press(label, QPointF(138, 14));
    EXPECT_EQ(desktop.openedUrls.size(), 2);
}

TEST_F(LinkStaticTest, HandCursorCoversTheWholeLabel)
{
    CLinkStatic label(QStringLiteral("www.quintaro.com"));
    ASSERT_TRUE(label.HasHandCursor());
    EXPECT_TRUE(label.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(label.cursor().shape(), Qt::BitmapCursor);
    EXPECT_FALSE(label.cursor().pixmap().isNull());
    EXPECT_EQ(label.cursor().hotSpot(), QPoint(10, 1));
    EXPECT_FALSE(label.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(LinkStaticTest, BlueUnderlinedTextOnNoBackground)
{
    QWidget parent;
    parent.resize(200, 40);
    QPalette red = parent.palette();
    red.setColor(QPalette::Window, QColor(255, 0, 0));
    parent.setPalette(red);
    parent.setAutoFillBackground(true);

    auto* label = new CLinkStatic(QStringLiteral("www.quintaro.com"), &parent);
    label->setGeometry(10, 10, 180, 20);
    label->PreSubclassWindow();
    EXPECT_TRUE(label->font().underline());
    EXPECT_EQ(label->TextColor(), MakeLogColor(0, 0, 255));
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(label->palette().color(group, QPalette::WindowText), QColor(0, 0, 255));

    // Every pixel of the label is the parent's red, the text's blue or a blend
    // of the two: the label paints no background of its own.
    const QImage image = parent.grab(QRect(10, 10, 180, 20)).toImage();
    int blue = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            ASSERT_EQ(c.green(), 0) << x << "," << y;
            blue += c.blue() == 255 && c.red() == 0;
        }
    }
    EXPECT_GT(blue, 20);

    // The underline: a row of blue below the text, across most of its width.
    int longestBlueRow = 0;
    for (int y = 0; y < image.height(); ++y) {
        int row = 0;
        for (int x = 0; x < image.width(); ++x)
            row += image.pixelColor(x, y).blue() > 200;
        longestBlueRow = std::max(longestBlueRow, row);
    }
    EXPECT_GE(longestBlueRow, label->fontMetrics().horizontalAdvance(label->text()) * 8 / 10);
}

TEST_F(LinkStaticTest, WindowSetsBothTargetsAndUnderlinesBothLabels)
{
    CMainDlg dlg;
    dlg.Create();
    EXPECT_EQ(dlg.m_lnkWeb->URL(), QStringLiteral("http://www.quintaro.com/"));
    EXPECT_EQ(dlg.m_lnkMail->URL(), QStringLiteral("Mailto:support@quintaro.com"));
    for (CLinkStatic* link : {dlg.m_lnkWeb, dlg.m_lnkMail}) {
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->font().pixelSize(), dlg.font().pixelSize());
    }
}

}  // namespace
