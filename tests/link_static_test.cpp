// SPDX-License-Identifier: MIT
// The link labels: blue underlined text on no background, the hand pointer over
// the whole label, and the target opened when the left button goes down, or by
// Enter or Space from the keyboard; screen readers see links.

#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "window/controls/LinkStatic.h"
#include "support/window/FakeDesktop.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QPalette>
#include <gtest/gtest.h>

#include "window/res/Resource.h"

namespace {

using testing_support::FakeDesktop;

// Each test gets a fresh FakeDesktop installed as platform::IDesktop, so a label that opens its
// target only adds the URL to desktop.openedUrls, which the tests then compare. The Press and
// Release helpers hand mouse events straight to the label through QApplication::sendEvent, so no
// window has to be shown or focused.
class LinkStaticTest : public ::testing::Test {
protected:
    // Sends a press only, with the pressed button also given as the held-buttons mask, as a real
    // press reports it; the button defaults to the left one.
    void Press(CLinkStatic& label, QPointF at, Qt::MouseButton button = Qt::LeftButton)
    {
        // The global position is derived from the label, so a handler that reads either the local
        // or the global point sees the same spot.
        QMouseEvent press(QEvent::MouseButtonPress, at, label.mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(&label, &press);
    }
    // Always the left button, with an empty held-buttons mask: the state just after the button
    // came up.
    void Release(CLinkStatic& label, QPointF at)
    {
        QMouseEvent release(QEvent::MouseButtonRelease, at, label.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&label, &release);
    }

    FakeDesktop desktop;
    // Declared after desktop, so it is destroyed first and the fake desktop outlives the time it
    // is installed.
    platform::ScopedFake<platform::IDesktop> fake{desktop};
};

TEST_F(LinkStaticTest, TargetRules)
{
    // One row per target rule: whether SetURL is called and with what, how many left presses to
    // send, and the URLs the fake must have recorded, in order.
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
        // The fixture and its fake live across the whole loop, so each case starts by emptying
        // what the previous one recorded.
        desktop.openedUrls.clear();
        CLinkStatic label(QStringLiteral("support@quintaro.com"));
        label.resize(140, 16);
        label.PreSubclassWindow();
        if (c.setTarget)
            label.SetURL(QString::fromUtf8(c.target));
        // The text changes after the first press. In the last case both presses still expect the
        // original text, so an empty target is fixed to the text the label had at that first press
        // and is not read again later.
        for (int i = 0; i < c.presses; ++i) {
            Press(label, QPointF(3, 3));
            if (i == 0)
                label.setText(QStringLiteral("changed afterwards"));
        }
        EXPECT_EQ(desktop.openedUrls, c.opened);
    }
}

// Right and middle presses open nothing. A left press opens at once, and its release adds nothing.
// A press at (138, 14) in the 140×16 label, well past the short text, still opens, so the whole
// rectangle reacts.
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

// PreSubclassWindow is not called here, so the constructor alone sets a bitmap cursor with hot
// spot (10, 1). The label must not be transparent for mouse events, or presses would go to the
// widget behind it.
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

// The parent fills itself with pure red, so any background the label painted itself would show up
// in the grabbed pixels.
TEST_F(LinkStaticTest, BlueUnderlinedTextOnNoBackground)
{
    QWidget parent;
    parent.resize(200, 40);
    QPalette red = parent.palette();
    red.setColor(QPalette::Window, QColor(255, 0, 0));
    parent.setPalette(red);
    parent.setAutoFillBackground(true);

    // Owned by parent through Qt's parent-child ownership and deleted with it.
    auto* label = new CLinkStatic(QStringLiteral("www.quintaro.com"), &parent);
    label->setGeometry(10, 10, 180, 20);
    label->PreSubclassWindow();
    EXPECT_TRUE(label->font().underline());
    EXPECT_EQ(label->TextColor(), kLogBlue);
    // All three groups are checked, so the text stays blue while the window is inactive or the
    // label is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(label->palette().color(group, QPalette::WindowText), QColor(0, 0, 255));

    // Every pixel of the label is the parent's red, the text's blue or a blend
    // of the two: the label paints no background of its own.
    const QImage image = parent.grab(QRect(10, 10, 180, 20)).toImage();
    // Red, blue and any blend of the two have a green channel of 0, while white, grey or a system
    // fill would not. At least 21 pure-blue pixels show that the text was really drawn.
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
    // Only the text and its underline are strongly blue on the red background. A row of blue
    // reaching 80% of the text's advance (an advance of 100 needs 80 pixels, in integer
    // arithmetic) would be hard for glyph strokes to produce, so the underline is what passes.
    for (int y = 0; y < image.height(); ++y) {
        int row = 0;
        for (int x = 0; x < image.width(); ++x)
            row += image.pixelColor(x, y).blue() > 200;
        longestBlueRow = std::max(longestBlueRow, row);
    }
    EXPECT_GE(longestBlueRow, label->fontMetrics().horizontalAdvance(label->text()) * 8 / 10);
}

// The dialog gives its two labels a web target and a mail target. The underlined font keeps the
// dialog font's pixel size.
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

TEST_F(LinkStaticTest, EnterAndSpaceOpenTheTargetOtherKeysDoNot)
{
    CLinkStatic label(QStringLiteral("www.quintaro.com"));
    label.PreSubclassWindow();
    label.SetURL(QStringLiteral("http://example.invalid/"));
    // With StrongFocus the label can take focus by Tab or by click; this test still sends key
    // events to it directly, without giving it focus.
    EXPECT_EQ(label.focusPolicy(), Qt::StrongFocus);

    struct Case {
        const char* name;
        Qt::Key key;
        bool autoRepeat;
        int opened;
    } const cases[] = {
        {"Return", Qt::Key_Return, false, 1},
        {"keypad Enter", Qt::Key_Enter, false, 1},
        {"Space", Qt::Key_Space, false, 1},
        {"a held Space repeats nothing", Qt::Key_Space, true, 0},
        {"Tab", Qt::Key_Tab, false, 0},
        {"a letter", Qt::Key_A, false, 0},
        {"Escape", Qt::Key_Escape, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.openedUrls.clear();
        // The text is empty, so only the key code and the auto-repeat flag can decide what the
        // label does.
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, QString(), c.autoRepeat);
        QApplication::sendEvent(&label, &press);
        EXPECT_EQ(desktop.openedUrls.size(), c.opened);
    }
}

// Assistive tools see a focusable, linked Link named by the label's text. Its press action opens
// the same target that a mouse press would.
TEST_F(LinkStaticTest, ScreenReadersSeeAFocusableLinkThatOpensOnPress)
{
    CLinkStatic label(QStringLiteral("support@quintaro.com"));
    label.PreSubclassWindow();
    label.SetURL(QStringLiteral("Mailto:support@quintaro.com"));
    QAccessibleInterface* link = QAccessible::queryAccessibleInterface(&label);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("support@quintaro.com"));
    EXPECT_TRUE(link->state().focusable);
    EXPECT_TRUE(link->state().linked);

    QAccessibleActionInterface* actions = link->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(desktop.openedUrls, QStringList{QStringLiteral("Mailto:support@quintaro.com")});
}

TEST_F(LinkStaticTest, WindowReachesBothLinksLastByTabAndNamesTheLogAndTheLogo)
{
    CMainDlg dlg;
    dlg.Create();
    dlg.show();
    QApplication::setActiveWindow(&dlg);

    QWidget* w = dlg.m_btnLocalTest;
    std::vector<QWidget*> after;
    // Starting at m_btnLocalTest, each pass skips widgets that take no focus, so the three widgets
    // collected are the next three that Tab reaches.
    for (int i = 0; i < 3; ++i) {
        w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        after.push_back(w);
    }
    EXPECT_EQ(after[0], static_cast<QWidget*>(dlg.m_lnkWeb));
    EXPECT_EQ(after[1], static_cast<QWidget*>(dlg.m_lnkMail));
    EXPECT_EQ(after[2], static_cast<QWidget*>(dlg.m_btnDetect));

    // Enter on the focused link opens it and does not reach the window.
    dlg.m_lnkWeb->setFocus();
    desktop.openedUrls.clear();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &enter);
    EXPECT_EQ(desktop.openedUrls, QStringList{QStringLiteral("http://www.quintaro.com/")});
    EXPECT_TRUE(dlg.isVisible());

    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(dlg.m_lstLog);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->text(QAccessible::Name), QStringLiteral("訊息記錄"));
    // The logo label is found by its object name, "icon" followed by the resource id.
    auto* logo = dlg.findChild<QLabel*>(QStringLiteral("icon%1").arg(res::IDI_LOGO));
    ASSERT_NE(logo, nullptr);
    ASSERT_FALSE(logo->pixmap().isNull());
    QAccessibleInterface* logoInterface = QAccessible::queryAccessibleInterface(logo);
    ASSERT_NE(logoInterface, nullptr);
    EXPECT_EQ(logoInterface->text(QAccessible::Name), QStringLiteral("Quintaro 標誌"));
    dlg.hide();
}

}  // namespace
