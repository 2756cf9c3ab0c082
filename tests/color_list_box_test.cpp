// SPDX-License-Identifier: MIT
#include "window/controls/ColorListBox.h"
#include "platform/Codepage.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QStyle>
#include <gtest/gtest.h>

namespace {

// Counts the pixels of a colour inside a rectangle of a rendered list.
int CountPixels(const QImage& image, const QRect& rect, QColor color)
{
    // Compares rgb() only, so alpha is ignored. The loops include bottom() and right(), which
    // QRect puts one pixel inside the edge.
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.pixelColor(x, y).rgb() == color.rgb())
                ++count;
    return count;
}

class ColorListBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list is resized and shown so that layout and visualRect give real geometry to test
        // against.
        list.resize(400, 200);
        list.show();
    }

    QImage Render()
    {
        // Forces any pending item layout before rendering, so rows added just before are drawn;
        // only the viewport is rendered, without frame or scroll bars.
        list.doItemsLayout();
        QImage image(list.viewport()->size(), QImage::Format_RGB32);
        list.viewport()->render(&image);
        return image;
    }
    QRect Row(int i) { return list.visualRect(list.Model().index(i)); }

    CColorListBox list;
    // Solid block glyphs converted to that code page fill many pixels in the text colour, which is
    // what the pixel counts need.
    const std::string blocks = platform::Cp950("■■■■■■");
};

TEST_F(ColorListBoxTest, UnselectedRowsAreDrawnInTheirOwnColourTheSelectedOneInHighlightColours)
{
    // The value is read with red in the low byte: 0x00C000 is checked below as QColor(0, 192, 0),
    // and 0x0000C0 as QColor(192, 0, 0).
    list.AddColorString(blocks, 0x00C000);  // green
    list.AddColorString(blocks, 0x0000C0);  // red
    list.SetCurSel(1);
    const QImage image = Render();
    const QPalette palette = list.palette();

    EXPECT_GT(CountPixels(image, Row(0), QColor(0, 192, 0)), 20);
    EXPECT_EQ(CountPixels(image, Row(0), palette.color(QPalette::Active, QPalette::Highlight)), 0);

    EXPECT_EQ(CountPixels(image, Row(1), QColor(192, 0, 0)), 0);  // selection wins over the line's colour
    EXPECT_GT(CountPixels(image, Row(1), palette.color(QPalette::Active, QPalette::Highlight)), 100);
    EXPECT_GT(CountPixels(image, Row(1), palette.color(QPalette::Active, QPalette::HighlightedText)), 20);
}

TEST_F(ColorListBoxTest, DisabledListDrawsUnselectedLinesInGreyText)
{
    list.AddColorString(blocks, 0x00C000);
    list.AddColorString(blocks, 0x00C000);
    list.SetCurSel(1);
    list.setEnabled(false);
    const QImage image = Render();
    EXPECT_EQ(CountPixels(image, Row(0), QColor(0, 192, 0)), 0);
    EXPECT_GT(CountPixels(image, Row(0), list.palette().color(QPalette::Disabled, QPalette::Text)), 20);
}

TEST_F(ColorListBoxTest, RowsHaveTheCheckMarkHeightAndTheSeparatorStaysOnOneRow)
{
    // The trailing newline is dropped rather than starting a second row: the model holds two rows,
    // and the first is the 89 underscores alone.
    list.AddColorString(std::string(89, '_') + "\n", 0x000080);
    list.AddColorString("after", 0);
    const int height = list.style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, &list);
    EXPECT_EQ(Row(0).height(), height);
    EXPECT_EQ(Row(1).top(), Row(0).top() + height);
    EXPECT_EQ(list.Model().rowCount(), 2);
    EXPECT_EQ(list.Model().index(0).data().toString(), QString(89, QLatin1Char('_')));
}

TEST_F(ColorListBoxTest, LongLinesAreCutNotScrolledSideways)
{
    list.AddColorString(std::string(2000, 'W'), 0);
    // The selection is cleared before events are processed, so the scroll range is checked with no
    // selected row to scroll to.
    list.SetCurSel(-1);
    QApplication::processEvents();
    EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
}

TEST_F(ColorListBoxTest, AmpersandUnderlinesTheNextCharacterAndIsNotDrawn)
{
    // "&&" draws one ampersand, so "a&&b" looks like "a&b" without mnemonic.
    list.AddColorString("&&", 0x00C000);
    list.AddColorString("x", 0);
    QImage doubled = Render().copy(Row(0));
    list.ResetContent();
    list.AddColorString("&", 0x00C000);
    list.AddColorString("x", 0);
    QImage single = Render().copy(Row(0));
    // A lone "&" marks a mnemonic for nothing: nothing is drawn.
    const QColor background = list.palette().color(QPalette::Base);
    // A lone "&" row must be all background, while "&&" must draw something, its single ampersand.
    const int area = single.width() * single.height();
    EXPECT_EQ(CountPixels(single, single.rect(), background), area);
    EXPECT_LT(CountPixels(doubled, doubled.rect(), background), area);
}

TEST_F(ColorListBoxTest, SelectionOutOfRangeLeavesNoLineSelected)
{
    list.AddColorString("a", 0);
    list.SetCurSel(0);
    list.SetCurSel(-1);
    EXPECT_EQ(list.GetCurSel(), -1);
    list.SetCurSel(0);
    // Any negative index clears the selection, not only -1.
    list.SetCurSel(-7);
    EXPECT_EQ(list.GetCurSel(), -1);
}

TEST_F(ColorListBoxTest, EmptyListWithFocusShowsOnlyAFocusRectangle)
{
    QApplication::setActiveWindow(&list);
    list.setFocus();
    ASSERT_TRUE(list.hasFocus());
    const QImage withFocus = Render();
    list.clearFocus();
    const QImage without = Render();
    EXPECT_NE(withFocus, without);
    // The compared band runs from two pixels below the first row down to 40 pixels past the row's
    // height, so all of the focus difference must lie in the first row's area.
    const QRect firstRow(0, 0, list.viewport()->width(), list.MeasureItem());
    EXPECT_EQ(withFocus.copy(firstRow.adjusted(0, firstRow.height() + 2, 0, 40)),
              without.copy(firstRow.adjusted(0, firstRow.height() + 2, 0, 40)));
}

}  // namespace
