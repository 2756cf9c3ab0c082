// Hostile input in the window: port texts that no integer reader should accept
// (or should, despite their size), and a log that is written far beyond its cap.
#include "app/DataExchange.h"
#include "app/DialogBuilder.h"
#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "res/Resource.h"
#include "support/Fakes.h"
#include "support/LogView.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <climits>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

class WindowBadInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        bannerLines = LogLines(dlg).size();
    }
    QLineEdit* Port() { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT)); }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    FakeClock clock;
    platform::ScopedFake<platform::IClock> useClock{clock};
    CMainDlg dlg;
    size_t bannerLines = 0;
};

struct PortText {
    const char* name;
    QString text;
    bool accepted;
    int value;  // when accepted
};

QString Repeat(const QString& piece, int times)
{
    return piece.repeated(times);
}

TEST_F(WindowBadInputTest, PortFieldTakesOnlyAPlainDecimalIntegerWhateverItsSize)
{
    const std::vector<PortText> cases = {
        {"five thousand nines", Repeat(QStringLiteral("9"), 5000), false, 0},
        {"the edit's whole capacity of ones", Repeat(QStringLiteral("1"), 40000), false, 0},
        {"thousands of leading zeros", Repeat(QStringLiteral("0"), 5000) + QStringLiteral("8080"), true, 8080},
        {"thousands of blanks around", Repeat(QStringLiteral(" "), 3000) + QStringLiteral("81") + Repeat(QStringLiteral("\t"), 3000), true, 81},
        {"digit then thousands of blanks then a letter", QStringLiteral("8") + Repeat(QStringLiteral(" "), 4000) + QStringLiteral("x"), false, 0},
        {"one past the 32-bit range", QStringLiteral("2147483648"), false, 0},
        {"the lowest 32-bit value", QStringLiteral("-2147483648"), true, INT_MIN},
        {"full-width digits", QStringLiteral("８０８０"), false, 0},
        {"Arabic-Indic digits", QStringLiteral("٨٠"), false, 0},
        {"superscript digits", QStringLiteral("⁸⁰"), false, 0},
        {"no-break space after the number", QStringLiteral("80\u00A0"), false, 0},
        {"Chinese text", QStringLiteral("測試通訊埠"), false, 0},
        {"embedded zero character", QStringLiteral("80") + QChar(0) + QStringLiteral("80"), false, 0},
        {"a character outside the basic plane", QStringLiteral("80😀"), false, 0},
        {"a lone surrogate", QStringLiteral("80") + QChar(0xD800), false, 0},
        {"right-to-left mark", QStringLiteral("\u200F80"), false, 0},
        {"two signs", QStringLiteral("--80"), false, 0},
        {"sign alone", QStringLiteral("-"), false, 0},
    };
    const int before = 4321;
    for (const PortText& c : cases) {
        SCOPED_TRACE(c.name);
        dlg.m_nPort = before;
        ASSERT_TRUE(dlg.UpdateData(false));
        desktop.messages.clear();

        Port()->setText(c.text);  // as a paste would

        if (c.accepted) {
            EXPECT_TRUE(desktop.messages.isEmpty());
            EXPECT_EQ(dlg.m_nPort, c.value);
        } else {
            ASSERT_EQ(desktop.messages.size(), 1);
            EXPECT_EQ(desktop.messages[0], QString::fromUtf8(kPromptEnterInteger));
            EXPECT_EQ(dlg.m_nPort, before);
            EXPECT_EQ(Port()->selectedText(), Port()->text());
        }
        EXPECT_EQ(LogLines(dlg).size(), bannerLines);
    }
}

TEST_F(WindowBadInputTest, TypingNonAsciiTextPromptsForEveryKeyAndKeepsThePort)
{
    Port()->setFocus();
    Port()->selectAll();
    QTest::keyClick(Port(), Qt::Key_Delete);
    desktop.messages.clear();
    const int before = dlg.m_nPort;

    // Each character arrives from the input method and changes the field; the
    // field never holds an integer.
    const QString typed = QStringLiteral("測試ｘ８é");
    for (QChar c : typed.repeated(20)) {
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QApplication::sendEvent(Port(), &commit);
    }
    EXPECT_EQ(desktop.messages.size(), typed.size() * 20);
    EXPECT_EQ(dlg.m_nPort, before);
    EXPECT_EQ(LogLines(dlg).size(), bannerLines);
}

TEST_F(WindowBadInputTest, AMillionWritesKeepTheNewestLinesInOrderAndSelected)
{
    constexpr int kWrites = 1'000'000;
    constexpr int kCap = 251;
    for (int i = 0; i < kWrites; ++i) {
        if (i % 3 == 0)
            dlg.AddTimedLine(std::to_string(i), i, i >> 8, i >> 16);
        else if (i % 3 == 1)
            dlg.AddTealLine("%d", i);
        else
            dlg.AddSeparatorLine();
        if (i % 50'000 == 0)
            QApplication::processEvents();  // the view repaints now and then, as in a long run
    }
    QApplication::processEvents();

    const auto lines = LogLines(dlg);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCap));
    for (int k = 0; k < kCap; ++k) {
        const int i = kWrites - kCap + k;
        SCOPED_TRACE(i);
        if (i % 3 == 0)
            EXPECT_EQ(lines[k].bytes, "[09:05:03] " + std::to_string(i));
        else if (i % 3 == 1)
            EXPECT_EQ(lines[k].bytes, std::to_string(i));
        else
            EXPECT_EQ(lines[k].bytes, std::string(89, '_') + "\n");
    }
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), kCap - 1);
}

TEST_F(WindowBadInputTest, AMegabyteLineIsKeptWholeAndPainted)
{
    const std::string huge(1 << 20, 'A');
    dlg.AddTimedLine(huge + "\r\n" + huge, 255, 0, 0);
    QApplication::processEvents();
    dlg.m_lstLog->repaint();

    const auto lines = LogLinesFrom(dlg, bannerLines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].bytes.size(), 11 + 2 * huge.size());
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), static_cast<int>(bannerLines));
}

}  // namespace
