// SPDX-License-Identifier: MIT
// The owner-drawn icon push button: placement of icon and text, the themed and
// classic looks, the pressed shift and the hover tracking.

#include "window/MainDlg.h"
#include "window/controls/IconButton.h"
#include "window/res/Artwork.h"
#include "window/res/ArtworkIconEngine.h"
#include "window/res/DialogTemplate.h"
#include "window/res/Resource.h"
#include "support/window/FakeDesktop.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>
#include <memory>

namespace {

using res::style::BS_BOTTOM;
using res::style::BS_CENTER;
using res::style::BS_LEFT;
using res::style::BS_MULTILINE;
using res::style::BS_RIGHT;
using res::style::BS_TOP;
using res::style::BS_VCENTER;

// One row of the icon placement table: the item rectangle the button draws into, its style bits,
// the icon's size and the rectangle IconPlacement must return for them.
struct IconCase {
    const char* name;
    QRect item;
    std::uint32_t style;
    QSize icon;
    QRect expected;
};

TEST(IconButtonLayout, IconPlacementFollowsTheAlignmentBits)
{
    // Worked numbers: centring 48 in 103 gives (103 - 48) / 2 = 27, and in 112 gives (112 - 48) /
    // 2 = 32. Left and right keep 5 pixels from the side (84 - 16 - 5 = 63), top and bottom 4 (112
    // - 16 - 4 = 92). The offset item adds its origin: 10 + 27 = 37, 20 + 32 = 52. Odd spares
    // round down: (113 - 48) / 2 = 32. A negative spare of 15 - 16 = -1 halves to 0.
    const IconCase cases[] = {
        {"centre, vertical centre: the 103 x 112 example", QRect(0, 0, 103, 112), BS_CENTER | BS_VCENTER,
         QSize(48, 48), QRect(27, 32, 48, 48)},
        {"left", QRect(0, 0, 103, 112), BS_LEFT | BS_VCENTER, QSize(48, 48), QRect(5, 32, 48, 48)},
        {"right, 16 x 16", QRect(0, 0, 84, 24), BS_RIGHT | BS_VCENTER, QSize(16, 16), QRect(63, 4, 16, 16)},
        {"top", QRect(0, 0, 103, 112), BS_CENTER | BS_TOP, QSize(48, 48), QRect(27, 4, 48, 48)},
        {"bottom", QRect(0, 0, 103, 112), BS_RIGHT | BS_BOTTOM, QSize(16, 16), QRect(82, 92, 16, 16)},
        {"no bits", QRect(0, 0, 103, 112), 0, QSize(48, 48), QRect(0, 0, 48, 48)},
        {"offset item", QRect(10, 20, 103, 112), BS_CENTER | BS_VCENTER, QSize(48, 48), QRect(37, 52, 48, 48)},
        {"odd spare width", QRect(0, 0, 104, 113), BS_CENTER | BS_VCENTER, QSize(48, 48), QRect(28, 32, 48, 48)},
        {"icon taller than the button: the half truncates toward zero", QRect(0, 0, 84, 15),
         BS_RIGHT | BS_VCENTER, QSize(16, 16), QRect(63, 0, 16, 16)},
    };
    // SCOPED_TRACE tags any failed expectation with the row's name, so one loop covers every row
    // and still shows which one broke.
    for (const IconCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CIconButton::IconPlacement(c.item, c.style, c.icon.width(), c.icon.height()), c.expected);
    }
}

// One row of the text placement table: the item, the icon rectangle already placed in it, the
// style bits, the measured text size and the rectangle TextPlacement must return.
struct TextCase {
    const char* name;
    QRect item;
    QRect icon;
    std::uint32_t style;
    QSize text;
    QRect expected;
};

TEST(IconButtonLayout, TextPlacementFollowsTheAlignmentBits)
{
    // Horizontal worked numbers: centre gives (103 - 60) / 2 = 21. Right centres in the 63 pixels
    // left of the icon: (63 - 48) / 2 = 7. Left centres in the 79 pixels right of the icon's edge
    // at 21: 21 + (79 - 40) / 2 = 40. With no icon that edge is 0: (100 - 40) / 2 = 30. In the
    // left and right rows the expected y is the vertical centre less one, for example (24 - 14) /
    // 2 - 1 = 4. In the last row (15 - 20) / 2 truncates to -2, less one gives -3.
    const TextCase cases[] = {
        // The band below the icon runs from y = 80 to 112; centred there it would
        // start at 89, one pixel higher is 88.
        {"centre: in the band below the icon, one pixel above centre", QRect(0, 0, 103, 112),
         QRect(27, 32, 48, 48), BS_CENTER | BS_VCENTER, QSize(60, 14), QRect(21, 88, 60, 14)},
        {"right: centred left of the icon", QRect(0, 0, 84, 24), QRect(63, 4, 16, 16), BS_RIGHT | BS_VCENTER,
         QSize(48, 14), QRect(7, 4, 48, 14)},
        {"left: centred right of the icon", QRect(0, 0, 100, 30), QRect(5, 7, 16, 16), BS_LEFT | BS_VCENTER,
         QSize(40, 14), QRect(40, 7, 40, 14)},
        {"top: level with the icon's middle, measured from the area", QRect(0, 0, 103, 112),
         QRect(27, 4, 48, 48), BS_CENTER | BS_TOP, QSize(60, 14), QRect(21, 73, 60, 14)},
        {"bottom: the same rule as top", QRect(0, 0, 84, 24), QRect(63, 4, 16, 16), BS_RIGHT | BS_BOTTOM,
         QSize(48, 14), QRect(7, 5, 48, 14)},
        {"no vertical bits: the area's top left", QRect(0, 0, 84, 24), QRect(63, 4, 16, 16), BS_RIGHT,
         QSize(48, 14), QRect(0, 0, 48, 14)},
        {"no icon, left: measured from an empty icon at the origin", QRect(0, 0, 100, 30), QRect(0, 0, 0, 0),
         BS_LEFT | BS_VCENTER, QSize(40, 14), QRect(30, 7, 40, 14)},
        {"text taller than its area: halves truncate toward zero", QRect(0, 0, 84, 15), QRect(63, 0, 16, 16),
         BS_RIGHT | BS_VCENTER, QSize(48, 20), QRect(7, -3, 48, 20)},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CIconButton::TextPlacement(c.item, c.icon, c.style, c.text), c.expected);
    }
}

TEST(IconButtonLayout, FocusRectangleIsInsetByTwiceTheEdge)
{
    // The expected inset is 4 pixels on every side: 103 x 112 becomes 95 x 104 at (4, 4), and 84 x
    // 24 becomes 76 x 16.
    EXPECT_EQ(CIconButton::FocusRect(QRect(0, 0, 103, 112)), QRect(4, 4, 95, 104));
    EXPECT_EQ(CIconButton::FocusRect(QRect(0, 0, 84, 24)), QRect(4, 4, 76, 16));
}

TEST(IconButtonLayout, ThemedLookTakesTheFirstRuleThatApplies)
{
    // The rows fix a precedence. Disabled beats pressed, pressed beats hot, hot beats the focused
    // (defaulted) look, and that beats normal. So focus with hover is hot, and focus alone is
    // defaulted.
    struct Case {
        unsigned state;
        bool hover;
        int look;
    } const cases[] = {
        {0, false, CThemeHelper::PBS_NORMAL},
        {0, true, CThemeHelper::PBS_HOT},
        {CIconButton::ODS_FOCUS, false, CThemeHelper::PBS_DEFAULTED},
        {CIconButton::ODS_FOCUS, true, CThemeHelper::PBS_HOT},
        {CIconButton::ODS_SELECTED | CIconButton::ODS_FOCUS, true, CThemeHelper::PBS_PRESSED},
        {CIconButton::ODS_DISABLED | CIconButton::ODS_SELECTED | CIconButton::ODS_FOCUS, true,
         CThemeHelper::PBS_DISABLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " hover " << c.hover);
        EXPECT_EQ(CIconButton::ThemeState(c.state, c.hover), c.look);
    }
}

// A button as the window makes one: bound, sized and with its icon.
std::unique_ptr<CIconButton> MakeButton(std::uint32_t templateStyle, QSize size, int icon, int iconSize)
{
    // A multibyte UTF-8 caption, so that text measurement is exercised with non-ASCII characters.
    auto button = std::make_unique<CIconButton>(QString::fromUtf8("檢測 IP 位址"), templateStyle);
    // Binding comes first, as in the window: it sets the style bits that the layout and drawing
    // read.
    button->PreSubclassWindow();
    button->resize(size);
    // EXPECT_TRUE inside a helper records the failure but still returns the button, so the calling
    // test goes on with an icon-less button.
    EXPECT_TRUE(button->SetIcon(icon, iconSize, iconSize));
    return button;
}

TEST(IconButton, BindingAddsTheOwnerDrawIconAndAlignmentBits)
{
    struct Case {
        std::uint32_t templateStyle;
        // Each row pairs a dialog template style with the alignment bits expected after binding. A
        // vertical bit alone, or a right bit alone, ends up as centre and vertical centre. No
        // horizontal bit ends up as left with vertical centre.
        std::uint32_t alignment;  // horizontal and vertical bits afterwards
    } const cases[] = {
        {BS_MULTILINE | BS_CENTER | BS_VCENTER, BS_CENTER | BS_VCENTER},
        {BS_BOTTOM | BS_CENTER, BS_CENTER | BS_VCENTER},
        {BS_RIGHT, BS_CENTER | BS_VCENTER},
        {BS_LEFT | BS_TOP, BS_LEFT | BS_VCENTER},
        {0, BS_LEFT | BS_VCENTER},
    };
    for (const Case& c : cases) {
        CIconButton button(QStringLiteral("x"), c.templateStyle);
        button.PreSubclassWindow();
        // 0xF00 is the mask the test treats as the alignment field. The style is printed in hex to
        // identify the row.
        EXPECT_EQ(button.GetStyle() & 0xF00, c.alignment) << std::hex << c.templateStyle;
        // The bits under 0x4F must be exactly those of kBoundStyle, whatever the template had.
        EXPECT_EQ(button.GetStyle() & 0x4F, 0x4Fu & CIconButton::kBoundStyle);
        // Binding only adds bits: every bit of the template style is still set afterwards.
        EXPECT_EQ(button.GetStyle() & c.templateStyle, c.templateStyle);
    }
}

TEST(IconButton, WindowGivesItsButtonsTheirIconsAndLayouts)
{
    testing_support::FakeDesktop desktop;
    // The fake desktop is installed for this scope, so the dialog's Create uses it rather than the
    // real platform.
    platform::ScopedFake<platform::IDesktop> fake(desktop);
    CMainDlg dlg;
    dlg.Create();
    for (CIconButton* button : {dlg.m_btnDetect, dlg.m_btnMappingTest, dlg.m_btnLocalTest}) {
        EXPECT_TRUE(button->HasIcon());
        // The alignment field is masked out of both sides because it differs between the three
        // buttons; the rest of kBoundStyle must be present on each.
        EXPECT_EQ(button->GetStyle() & CIconButton::kBoundStyle & ~0xF00u, CIconButton::kBoundStyle & ~0xF00u);
    }
    EXPECT_EQ(dlg.m_btnDetect->GetStyle() & 0xF00, BS_CENTER | BS_VCENTER);
    EXPECT_EQ(dlg.m_btnMappingTest->GetStyle() & 0xF00, BS_CENTER | BS_VCENTER);
    EXPECT_EQ(dlg.m_btnLocalTest->GetStyle() & 0xF00, BS_RIGHT | BS_VCENTER);

    // The local test's icon stands 5 pixels from the right edge, its text left of it.
    const QRect item = dlg.m_btnLocalTest->rect();
    const CIconButton::Layout layout = dlg.m_btnLocalTest->ComputeLayout(item, 0);
    EXPECT_EQ(layout.icon.size(), QSize(16, 16));
    // The icon's right edge stands at the button width less 5, the same margin as the
    // right-aligned rows of the placement table.
    EXPECT_EQ(layout.icon.x() + layout.icon.width(), item.width() - 5);
    // The text must end at or before the icon's left edge, so the two never overlap.
    EXPECT_LE(layout.text.x() + layout.text.width(), layout.icon.x());
}

TEST(IconButton, PressedMovesIconAndTextByOnePixel)
{
    auto button = MakeButton(BS_CENTER | BS_VCENTER, QSize(103, 112), res::IDR_MAINFRAME, 48);
    const QRect item(0, 0, 103, 112);
    const CIconButton::Layout up = button->ComputeLayout(item, 0);
    const CIconButton::Layout down = button->ComputeLayout(item, CIconButton::ODS_SELECTED);
    // This matches the centred row of the placement table: (103 - 48) / 2 = 27, (112 - 48) / 2 =
    // 32.
    EXPECT_EQ(up.icon, QRect(27, 32, 48, 48));
    EXPECT_EQ(down.icon, up.icon.translated(1, 1));
    EXPECT_EQ(down.text, up.text.translated(1, 1));
    // The text sits in the band below the icon, which starts at 32 + 48 = 80.
    EXPECT_GE(up.text.y(), 80);
    const QSize text = button->fontMetrics().size(Qt::TextSingleLine, button->text());
    // The text is centred horizontally and in the 112 - 80 = 32 pixel band, then raised one pixel.
    // The size comes from the button's own font metrics, so the check holds for any font.
    EXPECT_EQ(up.text, QRect(QPoint((103 - text.width()) / 2, 80 + (32 - text.height()) / 2 - 1), text));
}

TEST(IconButton, AmpersandIsAMnemonicNotACharacter)
{
    CIconButton plain(QStringLiteral("Test"), BS_CENTER | BS_VCENTER);
    CIconButton marked(QStringLiteral("&Test"), BS_CENTER | BS_VCENTER);
    for (CIconButton* b : {&plain, &marked}) {
        b->PreSubclassWindow();
        b->resize(103, 112);
    }
    // Equal text rectangles show that the ampersand is left out when the text is measured.
    EXPECT_EQ(marked.ComputeLayout(marked.rect(), 0).text, plain.ComputeLayout(plain.rect(), 0).text);
}

TEST(IconButton, SetIconUsesTheLow16BitsAndFailsForMissingArtwork)
{
    CIconButton button(QStringLiteral("x"), 0);
    // Only the low 16 bits are used as the artwork id, so the set 0x10000 bit still yields
    // IDI_LOCAL_TEST.
    EXPECT_TRUE(button.SetIcon(0x10000 | res::IDI_LOCAL_TEST, 16, 16));
    EXPECT_TRUE(button.HasIcon());
    // 4242 has no artwork. The failed call also drops the icon set before it, so HasIcon turns
    // false.
    EXPECT_FALSE(button.SetIcon(4242, 16, 16));
    EXPECT_FALSE(button.HasIcon());
    button.PreSubclassWindow();
    button.resize(60, 20);
    // Without an icon, the layout's icon rectangle is null.
    EXPECT_TRUE(button.ComputeLayout(button.rect(), 0).icon.isNull());
}

bool SameImage(const QImage& a, const QImage& b)
{
    // Both images are converted to one format first, so a format difference alone does not make
    // them unequal.
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

class IconButtonLook : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Whether the theme is available is fixed once per process. Under a classic application
        // style these look tests cannot run, so they skip rather than fail.
        if (!CThemeHelper::IsThemeLibraryAvailable())
            GTEST_SKIP() << "the application style is the classic one (QT_STYLE_OVERRIDE?)";
        classic.reset(QStyleFactory::create(QStringLiteral("Windows")));
        themed.reset(QStyleFactory::create(QStringLiteral("Fusion")));
        // The two styles are owned by the fixture; ASSERT stops SetUp before the button is made if
        // either style is missing.
        ASSERT_TRUE(classic && themed);
        button = MakeButton(BS_CENTER | BS_VCENTER, QSize(103, 112), res::IDR_MAINFRAME, 48);
        button->setFocusPolicy(Qt::StrongFocus);
    }

    QImage Paint(unsigned itemState)
    {
        // The image is flooded with magenta first, so any pixel that DrawItem leaves untouched
        // shows up in comparisons.
        QImage image(button->size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        // DrawItem is called directly with the given state bits, so the pressed or focused look
        // can be drawn without real input or focus.
        button->DrawItem(painter, button->rect(), itemState);
        return image;
    }

    void Hover(bool on)
    {
        if (on) {
            // A synchronous move to (20, 20), inside the button, is what makes the button count as
            // hovered.
            QMouseEvent move(QEvent::MouseMove, QPointF(20, 20), button->mapToGlobal(QPointF(20, 20)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(button.get(), &move);
        } else {
            // A plain Leave event ends the hover.
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(button.get(), &leave);
        }
    }

    std::unique_ptr<QStyle> classic;
    std::unique_ptr<QStyle> themed;
    // Members are destroyed in reverse order, so the button, which may hold a pointer to one of
    // the styles, goes before the styles do.
    std::unique_ptr<CIconButton> button;
};

TEST_F(IconButtonLook, ClassicFrameIsRaisedOrSunken)
{
    button->setStyle(classic.get());
    const QPalette pal = button->palette();
    const QImage up = Paint(0);
    const QImage down = Paint(CIconButton::ODS_SELECTED);
    // Up, the top-left corner is Light and the bottom-right is Shadow; pressed swaps them, giving
    // a sunken frame.
    EXPECT_EQ(up.pixel(0, 0), pal.color(QPalette::Light).rgb());
    EXPECT_EQ(down.pixel(0, 0), pal.color(QPalette::Shadow).rgb());
    EXPECT_EQ(up.pixel(102, 111), pal.color(QPalette::Shadow).rgb());
    EXPECT_EQ(down.pixel(102, 111), pal.color(QPalette::Light).rgb());
    // (51, 20) lies above the icon, which starts at y = 32, so the face there is plain Button
    // colour.
    EXPECT_EQ(up.pixel(51, 20), pal.color(QPalette::Button).rgb());
}

TEST_F(IconButtonLook, FocusRectangleStandsTwiceTheEdgeInside)
{
    for (QStyle* style : {classic.get(), themed.get()}) {
        SCOPED_TRACE(style->name().toStdString());
        button->setStyle(style);
        // Pressed, so that the themed look does not change with the focus.
        const QImage plain = Paint(CIconButton::ODS_SELECTED);
        const QImage focused = Paint(CIconButton::ODS_SELECTED | CIconButton::ODS_FOCUS);
        const QRect ring = CIconButton::FocusRect(button->rect());
        int changedOnRing = 0;
        for (int y = 0; y < plain.height(); ++y) {
            for (int x = 0; x < plain.width(); ++x) {
                if (plain.pixel(x, y) == focused.pixel(x, y))
                    continue;
                // The allowed band reaches from one pixel outside the focus rectangle to two
                // pixels inside it; any changed pixel outside this band fails.
                const bool onRing = ring.adjusted(-1, -1, 1, 1).contains(x, y) &&
                                    !ring.adjusted(2, 2, -2, -2).contains(x, y);
                EXPECT_TRUE(onRing) << "changed off the focus rectangle at " << x << "," << y;
                changedOnRing += onRing;
            }
        }
        // More changed pixels than the ring's width (95 here) shows that the ring was actually
        // drawn, not just a few stray pixels.
        EXPECT_GT(changedOnRing, ring.width());
    }
}

TEST_F(IconButtonLook, ClassicHoverRepaintsUnchanged)
{
    button->setStyle(classic.get());
    const QImage before = Paint(0);
    Hover(true);
    ASSERT_TRUE(button->IsHovering());
    // The button counts as hovered, yet with the classic style the repaint is pixel for pixel the
    // same.
    EXPECT_TRUE(SameImage(Paint(0), before));
}

TEST_F(IconButtonLook, ThemedBackgroundFollowsTheStateNotTheClassicFrame)
{
    button->setStyle(themed.get());
    const QImage normal = Paint(0);
    const QImage pressed = Paint(CIconButton::ODS_SELECTED);
    const QImage defaulted = Paint(CIconButton::ODS_FOCUS);
    EXPECT_FALSE(SameImage(normal, pressed));
    EXPECT_FALSE(SameImage(normal, defaulted));
    button->setStyle(classic.get());
    // The themed images differ from the classic ones in the same states, so the themed path does
    // not draw the classic frame.
    EXPECT_FALSE(SameImage(normal, Paint(0)));
    EXPECT_FALSE(SameImage(pressed, Paint(CIconButton::ODS_SELECTED)));
}

TEST_F(IconButtonLook, PressedContentMovesOnePixelOnScreen)
{
    button->setStyle(classic.get());
    const QImage up = Paint(0);
    const QImage down = Paint(CIconButton::ODS_SELECTED);
    // The icon's pixels move by (1, 1).
    const QRect icon(27, 32, 48, 48);
    int compared = 0;
    // Each side of the 48 x 48 icon is shrunk by 2 pixels so that the frame and the edge pixels
    // are left out. ASSERT_EQ stops at the first mismatch instead of flooding the log.
    for (int y = icon.top() + 2; y < icon.bottom() - 2; ++y)
        for (int x = icon.left() + 2; x < icon.right() - 2; ++x, ++compared)
            ASSERT_EQ(up.pixel(x, y), down.pixel(x + 1, y + 1)) << x << "," << y;
    EXPECT_GT(compared, 0);
}

TEST_F(IconButtonLook, HoverRepaintsOnceOnEntryAndOnceOnLeaving)
{
    // An event filter that counts Paint events reaching the button; it returns false so the button
    // still paints.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;

    for (QStyle* style : {themed.get(), classic.get()}) {
        SCOPED_TRACE(style->name().toStdString());
        button->setStyle(style);
        button->show();
        // The paint caused by showing is handled before the filter is installed, so it is not
        // counted.
        QApplication::processEvents();
        button->installEventFilter(&counter);
        // The count restarts for each style, because the same counter is reused.
        counter.paints = 0;

        Hover(true);
        QApplication::processEvents();
        EXPECT_EQ(counter.paints, 1);
        EXPECT_TRUE(button->IsHovering());
        Hover(true);
        Hover(true);
        QApplication::processEvents();
        // Further moves while already hovered must not schedule any paint.
        EXPECT_EQ(counter.paints, 1) << "moving inside the button repaints nothing";

        Hover(false);
        QApplication::processEvents();
        EXPECT_EQ(counter.paints, 2);
        EXPECT_FALSE(button->IsHovering());
        Hover(false);
        QApplication::processEvents();
        // A second Leave while not hovered must not paint either.
        EXPECT_EQ(counter.paints, 2);

        Hover(true);  // each entry arms the tracking again
        Hover(false);
        QApplication::processEvents();
        // An entry and a leave in one batch must give two paints, taking the count from 2 to 4.
        EXPECT_EQ(counter.paints, 4);

        button->removeEventFilter(&counter);
        // The filter is removed and the button hidden, so the next style starts from a hidden,
        // unfiltered button.
        button->hide();
    }
}

TEST_F(IconButtonLook, HoverGivesTheHotLookOnlyWhenThemed)
{
    button->setStyle(themed.get());
    const QImage cold = Paint(CIconButton::ODS_FOCUS);
    Hover(true);
    const QImage hot = Paint(CIconButton::ODS_FOCUS);
    // Hot replaces the defaulted look of the focused button.
    EXPECT_FALSE(SameImage(cold, hot));
    Hover(false);
    // Leaving restores exactly the defaulted image drawn before the hover.
    EXPECT_TRUE(SameImage(cold, Paint(CIconButton::ODS_FOCUS)));
}

TEST(ThemeHelper, AvailabilityIsDecidedOncePerProcess)
{
    if (!CThemeHelper::IsThemeLibraryAvailable())
        GTEST_SKIP() << "the application style is the classic one (QT_STYLE_OVERRIDE?)";
    const QString before = QApplication::style()->name();
    // Switching the application style to the classic one after startup must not change the answer
    // already given.
    QApplication::setStyle(QStringLiteral("Windows"));
    EXPECT_TRUE(CThemeHelper::IsThemeLibraryAvailable());
    // The previous style is put back by name, so later tests in the process see the style they
    // started with.
    QApplication::setStyle(before);
}

TEST(Artwork, EveryIconRendersAtItsRequestedSize)
{
    struct Case {
        int id;
        int size;
    } const cases[] = {{res::IDR_MAINFRAME, 48}, {res::IDR_MAINFRAME, 16}, {res::IDI_MAPPING_TEST, 48},
                       {res::IDI_LOCAL_TEST, 16}, {res::IDI_LOGO, 32},       {res::IDC_HAND, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QPixmap pixmap = res::LoadArtwork(c.id, c.size, c.size);
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_EQ(pixmap.size(), QSize(c.size, c.size));
        const QImage image = pixmap.toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) == 255;
        // More than a fifth of the pixels must be fully opaque; at 48 that is more than 2304 / 5 =
        // 460 pixels.
        EXPECT_GT(opaque, c.size * c.size / 5);
    }
    // An unknown id, or a zero width, gives a null pixmap.
    EXPECT_TRUE(res::LoadArtwork(4242, 16, 16).isNull());
    EXPECT_TRUE(res::LoadArtwork(res::IDI_LOCAL_TEST, 0, 16).isNull());
    // A device pixel ratio of 2.0 doubles the pixel size: 16 x 16 logical gives a 32 x 32 image.
    EXPECT_EQ(res::LoadArtwork(res::IDI_LOCAL_TEST, 16, 16, 2.0).toImage().size(), QSize(32, 32));
}

TEST(Artwork, AnArtworkIconDrawsTheArtworkAtEverySizeAskedFor)
{
    const QIcon icon = CArtworkIconEngine::Icon(res::IDR_MAINFRAME);
    ASSERT_FALSE(icon.isNull());
    // The sizes that the X11 platform sends the window manager for a window icon.
    for (int size : {16, 32, 64, 128}) {
        SCOPED_TRACE(size);
        const QImage expected = res::LoadArtwork(res::IDR_MAINFRAME, size, size).toImage();
        // At scale 1.0 the icon's pixmap must equal the artwork loaded directly, pixel for pixel.
        EXPECT_EQ(icon.pixmap(QSize(size, size), 1.0).toImage(), expected);

        QImage painted(size, size, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        {
            // The painter sits in its own block, so it has finished on the image before the
            // comparison.
            QPainter painter(&painted);
            icon.paint(&painter, painted.rect());
        }
        EXPECT_EQ(painted, expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    // The disabled look is the style's, at the same size.
    const QImage normal = icon.pixmap(QSize(48, 48), 1.0).toImage();
    const QImage disabled = icon.pixmap(QSize(48, 48), 1.0, QIcon::Disabled).toImage();
    EXPECT_EQ(disabled.size(), QSize(48, 48));
    EXPECT_NE(disabled.convertToFormat(normal.format()), normal);

    const QIcon copy = icon;
    // A copy of the icon must still produce the same pixmap.
    EXPECT_EQ(copy.pixmap(QSize(16, 16), 1.0).toImage(), icon.pixmap(QSize(16, 16), 1.0).toImage());
    // An icon made from an id with no artwork is null.
    EXPECT_TRUE(CArtworkIconEngine::Icon(4242).isNull());
}

}  // namespace
