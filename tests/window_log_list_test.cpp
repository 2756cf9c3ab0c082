// SPDX-License-Identifier: MIT
// The window's log list as commands write into it: the newest line is selected
// after every line and scrolled into view, and the list keeps at most 251 lines.

#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "log/LogModel.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QAbstractItemModel>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const QString kDetectFirst = QStringLiteral("請先完成 IP 檢測工作，以取得系統 IP 資訊...");

class WindowLogListTest : public ::testing::Test, protected FakeWindowPlatform {
protected:
    void SetUp() override { dlg.Create(); }

    // A local test before any detection: two lines, the error and the separator.
    void WriteTwoLines()
    {
        dlg.OnLocalTest();
        ASSERT_TRUE(WaitForRun(dlg));
    }

    CColorListBox& List() { return *dlg.m_lstLog; }

    CMainDlg dlg;
};

TEST_F(WindowLogListTest, TheNewestLineIsSelectedAfterEveryLineEvenAfterTheUserMovedTheSelection)
{
    // Between any two events the newest line is the selected one: checked after
    // each line as it arrives.
    int inserted = 0;
    int checks = 0;
    std::vector<std::pair<int, int>> lagging;  // (selection, newest) where they differed
    QObject::connect(List().model(), &QAbstractItemModel::rowsInserted, &dlg, [&] { ++inserted; });
    QObject::connect(
        List().model(), &QAbstractItemModel::rowsInserted, &dlg,
        [&] {
            ++checks;
            if (List().GetCurSel() != List().GetCount() - 1)
                lagging.emplace_back(List().GetCurSel(), List().GetCount() - 1);
        },
        Qt::QueuedConnection);

    // The banner's lines at start-up.
    ASSERT_GT(List().GetCount(), 3);
    EXPECT_EQ(List().GetCurSel(), List().GetCount() - 1);

    List().SetCurSel(3);  // as a click would
    EXPECT_EQ(List().GetCurSel(), 3);
    const int before = List().GetCount();
    WriteTwoLines();
    ASSERT_TRUE(WaitUntil([&] { return checks == inserted; }));
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(List().GetCount(), before + 2);
    EXPECT_EQ(List().GetCurSel(), before + 1);
    EXPECT_EQ(WithoutTimeStamp(LogLines(dlg)[static_cast<size_t>(before)].text), kDetectFirst);

    // At the bound the oldest lines go, and the selection stays on the newest.
    while (List().GetCount() < 251)
        WriteTwoLines();
    for (int i = 0; i < 20; ++i)
        WriteTwoLines();
    ASSERT_TRUE(WaitUntil([&] { return checks == inserted; }));
    EXPECT_EQ(List().GetCount(), 251);
    EXPECT_EQ(List().GetCurSel(), 250);
    ASSERT_TRUE(lagging.empty()) << lagging.size() << " lines arrived without being selected";
}

TEST_F(WindowLogListTest, TheNewestLineIsScrolledIntoView)
{
    dlg.resize(dlg.size());
    dlg.show();
    while (List().GetCount() < 200)
        WriteTwoLines();
    const int newest = List().GetCount() - 1;
    const QRect rect = List().visualRect(List().Model().index(newest));
    EXPECT_TRUE(List().viewport()->rect().contains(rect)) << rect.y();
}

}  // namespace
