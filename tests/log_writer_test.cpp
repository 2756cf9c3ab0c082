// SPDX-License-Identifier: MIT
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "support/Fakes.h"
#include "support/window/LogView.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.m_lstLog->ResetContent();
    }

    FakeClock clock;  // 09:05:03 local time
    platform::ScopedFake<platform::IClock> useClock{clock};
    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    CMainDlg dlg;
};

struct WriterCase {
    const char* name;
    std::function<void(CMainDlg&)> write;
    std::string expected;  // bytes as stored
    LogColor color;
    LogKind kind;  // as the writer was told, whatever the colour
};

TEST_F(LogWriterTest, EachWriterStoresItsTextColourAndKind)
{
    using K = LogKind;
    const std::vector<WriterCase> cases = {
        {"timed", [](CMainDlg& d) { d.AddTimedLine(K::Step, "hello", 0, 0, 128); }, "[09:05:03] hello", 0x800000,
         K::Step},
        {"timed empty text is the stamp alone", [](CMainDlg& d) { d.AddTimedLine(K::Result, "", 1, 2, 3); },
         "[09:05:03] ", 0x030201, K::Result},
        {"timed line breaks removed", [](CMainDlg& d) { d.AddTimedLine(K::Error, "a\r\nb", 0, 0, 0); },
         "[09:05:03] ab", 0, K::Error},
        {"timed only line breaks", [](CMainDlg& d) { d.AddTimedLine(K::Warning, "\r\n\n\r", 0, 0, 0); },
         "[09:05:03] ", 0, K::Warning},
        {"timed percent unchanged", [](CMainDlg& d) { d.AddTimedLine(K::Step, "100% %s %%", 0, 0, 0); },
         "[09:05:03] 100% %s %%", 0, K::Step},
        {"timed colour components count by their low 8 bits",
         [](CMainDlg& d) { d.AddTimedLine(K::Step, "x", 256, 511, 0x1FF); }, "[09:05:03] x", 0xFFFF00, K::Step},
        {"timed negative component", [](CMainDlg& d) { d.AddTimedLine(K::Step, "x", -1, 0, 0); }, "[09:05:03] x",
         0x0000FF, K::Step},
        {"timed with a named colour", [](CMainDlg& d) { d.AddTimedLine(K::Advice, "x", kLogTeal); }, "[09:05:03] x",
         kLogTeal, K::Advice},
        {"teal", [](CMainDlg& d) { d.AddTealLine(K::Advice, "a\r\nb"); }, "ab", 0x808000, K::Advice},
        {"teal formats its text", [](CMainDlg& d) { d.AddTealLine(K::Banner, "100%% %d", 7); }, "100% 7", 0x808000,
         K::Banner},
        {"blue", [](CMainDlg& d) { d.AddBlueLine(K::Result, "\n"); }, "", 0xFF0000, K::Result},
        {"olive", [](CMainDlg& d) { d.AddOliveLine(K::Banner, "%s", "x\ny"); }, "xy", 0x008080, K::Banner},
        {"separator keeps its line feed", [](CMainDlg& d) { d.AddSeparatorLine(); }, std::string(89, '_') + "\n",
         0x000080, K::Separator},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        dlg.m_lstLog->ResetContent();
        c.write(dlg);
        const auto lines = LogLines(dlg);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].bytes, c.expected);
        EXPECT_EQ(lines[0].color, c.color);
        EXPECT_EQ(lines[0].kind, c.kind);
        EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 0);
    }
}

TEST_F(LogWriterTest, TimeStampIsReadForEveryLine)
{
    dlg.AddTimedLine(LogKind::Step, "first", 0, 0, 0);
    clock.local.tm_hour = 23;
    clock.local.tm_min = 59;
    clock.local.tm_sec = 58;
    dlg.AddTimedLine(LogKind::Step, "second", 0, 0, 0);
    const auto lines = LogLines(dlg);
    EXPECT_EQ(lines[0].bytes, "[09:05:03] first");
    EXPECT_EQ(lines[1].bytes, "[23:59:58] second");
}

TEST_F(LogWriterTest, ChineseTextKeepsItsBig5Bytes)
{
    const std::string text = Big5("取得本機IP位址： 192.168.1.10");
    dlg.AddTimedLine(LogKind::Step, text, 0, 128, 0);
    const auto lines = LogLines(dlg);
    EXPECT_EQ(lines[0].bytes, "[09:05:03] " + text);
    EXPECT_EQ(lines[0].text, QStringLiteral("[09:05:03] 取得本機IP位址： 192.168.1.10"));
}

TEST_F(LogWriterTest, LogKeepsAtMost251LinesDroppingTheOldest)
{
    for (int i = 0; i < 250; ++i)
        dlg.AddTealLine(LogKind::Advice, "line %d", i);
    ASSERT_EQ(dlg.m_lstLog->GetCount(), 250);

    dlg.AddSeparatorLine();  // with 250 lines nothing is dropped
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 251);
    EXPECT_EQ(dlg.m_lstLog->GetText(0), "line 0");

    dlg.AddTimedLine(LogKind::Step, "next", 0, 0, 0);  // with 251 the oldest goes
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 251);
    EXPECT_EQ(dlg.m_lstLog->GetText(0), "line 1");
    EXPECT_EQ(dlg.m_lstLog->GetItemData(0), 0x808000u);
    EXPECT_EQ(dlg.m_lstLog->GetText(250), "[09:05:03] next");
    EXPECT_EQ(dlg.m_lstLog->GetItemData(249), 0x000080u);  // colours move with their lines

    for (int i = 0; i < 1000; ++i)
        dlg.AddBlueLine(LogKind::Result, "more");
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 251);
}

TEST_F(LogWriterTest, NewestLineIsSelectedAfterEveryWriteEvenAfterTheUserMovedTheSelection)
{
    for (int i = 0; i < 20; ++i)
        dlg.AddTealLine(LogKind::Advice, "line %d", i);
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 19);

    dlg.m_lstLog->SetCurSel(3);  // as a click would
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 3);

    dlg.AddSeparatorLine();
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 20);

    // At the cap the selection stays on the newest line as lines scroll away.
    for (int i = 0; i < 300; ++i)
        dlg.AddTimedLine(LogKind::Step, "x", 0, 0, 0);
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 250);
}

TEST_F(LogWriterTest, NewestLineIsScrolledIntoView)
{
    dlg.resize(dlg.size());
    dlg.show();
    for (int i = 0; i < 200; ++i)
        dlg.AddTealLine(LogKind::Advice, "line %d", i);
    CColorListBox& list = *dlg.m_lstLog;
    const QRect newest = list.visualRect(list.Model().index(199));
    EXPECT_TRUE(list.viewport()->rect().contains(newest)) << newest.y();
}

}  // namespace
