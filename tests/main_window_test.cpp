// SPDX-License-Identifier: MIT
#include "window/DataExchange.h"
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "window/res/Artwork.h"
#include "window/res/DialogTemplate.h"
#include "window/res/Resource.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <climits>
#include <gtest/gtest.h>

using namespace testing_support;
using namespace res;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    // qobject_cast yields nullptr when the control with that id is not a QLineEdit.
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, id)); }

    // Nothing that the window's commands ask leaves this process.
    FakeWindowPlatform fakes;
    FakeDesktop& desktop = fakes.desktop;
    // Declared after fakes, so the fakes exist before the window is built and outlive it.
    CMainDlg dlg;
};

TEST_F(MainWindowTest, ConstructionSetsTheInitialState)
{
    // Before Create the fields hold these empty values; Create is what sets the defaults checked
    // next.
    EXPECT_EQ(dlg.m_strLocalIP, "");
    EXPECT_EQ(dlg.m_strPublicIP, "");
    EXPECT_EQ(dlg.m_strGatewayIP, "");
    EXPECT_EQ(dlg.m_nPort, 0);
}

TEST_F(MainWindowTest, InitialisationFillsStateFieldsAndBanner)
{
    dlg.Create();
    EXPECT_EQ(dlg.m_nPort, 80);
    EXPECT_EQ(dlg.m_settings.m_nTimeout, 2500);
    EXPECT_EQ(dlg.m_settings.m_nMaxHops, 10);
    EXPECT_FALSE(dlg.Findings().m_bDetectDone);
    EXPECT_EQ(dlg.m_settings.m_strEchoURL, "http://checkip.amazonaws.com/");
    EXPECT_EQ(dlg.m_settings.m_strTraceHost, "dns.google");
    EXPECT_EQ(Edit(IDC_PORT)->text(), QStringLiteral("80"));
    for (int id : {IDC_LOCAL_IP, IDC_PUBLIC_IP, IDC_GATEWAY_IP})
        EXPECT_EQ(Edit(id)->text(), QString()) << id;
    // Create shows no message, so filling the port field raised no prompt.
    EXPECT_TRUE(desktop.messages.isEmpty());
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Velmora"));
}

TEST_F(MainWindowTest, BannerHasItsFourteenLinesInTheirColours)
{
    dlg.Create();
    const auto lines = LogLines(dlg);
    ASSERT_EQ(lines.size(), 14u);

    const std::vector<std::pair<std::string, LogColor>> expected = {
        {std::string(79, '*'), kLogBlue},
        {std::string(55, ' ') + "Velmora Ver.1.0.1", kLogOlive},
        {lines[2].bytes, kLogOlive},
        {lines[3].bytes, kLogOlive},
        {lines[4].bytes, kLogOlive},
        {std::string(81, '*'), kLogBlue},
        {Big5("  【Velmora使用說明】"), kLogTeal},
        {Big5("1.請先執行 IP 檢測工作，取得本機IP的設定值，以及相對的網際網路 IP 位址。"), kLogTeal},
        {Big5("2.連外 IP 是您真正與網際網路聯接的IP位址，也就是ㄧ般所謂的真實IP。"), kLogTeal},
        {Big5("3.閘道 IP 位址則是透過路由追蹤方式，取得閘道 IP 以及其他相關資訊。"), kLogTeal},
        {Big5("4.本機 IP 則是您電腦的 IP 設定，通常為虛擬的 IP ，這在網際網路環境是無效的。"), kLogTeal},
        {Big5("5.若希望透過寬頻分享器或防火牆連上網際網路架站，您必須完成內外 IP 對應工作。"), kLogTeal},
        {Big5("6.完成各項服務或站台之 IP 對應之後，您可進行【內外 IP 對應測試】。"), kLogTeal},
        {std::string(89, '_') + "\n", kLogMaroon},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i].bytes, expected[i].first);
        EXPECT_EQ(lines[i].color, expected[i].second);
    }
    // The maker's lines stand indented like the version line and name the maker.
    EXPECT_EQ(lines[2].bytes.substr(0, 48), std::string(47, ' ') + lines[2].bytes[47]);
    EXPECT_TRUE(lines[2].text.contains(QStringLiteral("Quintaro")));
    // The bopomofo "ㄧ" and the full-width punctuation survive the round trip.
    EXPECT_EQ(lines[8].text, QStringLiteral("2.連外 IP 是您真正與網際網路聯接的IP位址，也就是ㄧ般所謂的真實IP。"));
    // After the banner, the last line, index 13, is selected.
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), 13);
}

TEST_F(MainWindowTest, TemplateBecomesEighteenControlsAtTheirDialogUnitRectangles)
{
    dlg.Create();
    const DialogTemplate& tmpl = MainDialogTemplate();
    ASSERT_EQ(tmpl.controls.size(), 18u);
    CDialogBuilder builder(tmpl);

    const QList<QWidget*> children = dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    int matched = 0;
    for (const DialogControl& control : tmpl.controls) {
        // Template positions are in dialog units; a child counts only when both its id and its
        // pixel rectangle match.
        const QRect expected = builder.MapDialogRect(control.x, control.y, control.cx, control.cy);
        for (QWidget* child : children) {
            if (CDialogBuilder::ControlId(*child) == control.id && child->geometry() == expected) {
                ++matched;
                break;
            }
        }
    }
    // Each control breaks after its first match, so 18 means every template control found a child.
    EXPECT_EQ(matched, 18);
    EXPECT_EQ(dlg.size(), builder.MapDialogRect(0, 0, 320, 284).size());
    // Equal minimum and maximum sizes keep the window from being resized.
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());  // not resizable
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowCloseButtonHint);
}

TEST_F(MainWindowTest, DialogUnitsFollowTheFontsBaseUnits)
{
    CDialogBuilder builder(MainDialogTemplate());
    QFontMetrics metrics(builder.Font());
    const int baseX =
        (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const int baseY = metrics.height();
    // Four horizontal dialog units are one baseX, and eight vertical units are one baseY.
    EXPECT_EQ(builder.MapDialogRect(4, 8, 0, 0).topLeft(), QPoint(baseX, baseY));
    // Integer arithmetic multiplies before dividing, so 320 units give 320*baseX/4 truncated.
    EXPECT_EQ(builder.MapDialogRect(0, 0, 320, 284).size(), QSize(320 * baseX / 4, 284 * baseY / 8));
}

TEST_F(MainWindowTest, TabOrderFollowsTheTemplateAndTheDetectButtonHasTheFocus)
{
    dlg.Create();
    dlg.show();
    // The window must be active for focusWidget to report the button that holds focus.
    QApplication::setActiveWindow(&dlg);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(dlg.m_btnDetect));

    const std::vector<int> expectedOrder = {IDC_DETECT,   IDC_LOG,     IDC_MAPPING_TEST, IDC_LOCAL_IP,
                                            IDC_PUBLIC_IP, IDC_GATEWAY_IP, IDC_PORT,      IDC_LOCAL_TEST};
    QWidget* w = dlg.m_btnDetect;
    for (size_t i = 1; i < expectedOrder.size(); ++i) {
        w = w->nextInFocusChain();
        // Labels and group boxes take no focus, so they are skipped so that only tab stops are
        // compared.
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        EXPECT_EQ(CDialogBuilder::ControlId(*w), expectedOrder[i]) << i;
    }
}

TEST_F(MainWindowTest, AddressFieldsAreReadOnlyAndCentredThePortFieldTakesAnyText)
{
    dlg.Create();
    for (int id : {IDC_LOCAL_IP, IDC_PUBLIC_IP, IDC_GATEWAY_IP}) {
        EXPECT_TRUE(Edit(id)->isReadOnly()) << id;
        EXPECT_EQ(Edit(id)->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
    EXPECT_FALSE(Edit(IDC_PORT)->isReadOnly());
    // With no validator, any text reaches the port field, and the window itself judges it.
    EXPECT_EQ(Edit(IDC_PORT)->validator(), nullptr);
}

TEST_F(MainWindowTest, UpdateDataShowsAndReadsBackTheState)
{
    dlg.Create();
    dlg.m_strPublicIP = "203.0.113.5";
    dlg.m_strLocalIP = "192.168.1.10";
    dlg.m_strGatewayIP = "0.0.0.0";
    dlg.m_nPort = -5;
    // false pushes the fields into the controls; a negative port is shown as it stands.
    EXPECT_TRUE(dlg.UpdateData(false));
    EXPECT_EQ(Edit(IDC_PUBLIC_IP)->text(), QStringLiteral("203.0.113.5"));
    EXPECT_EQ(Edit(IDC_LOCAL_IP)->text(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(Edit(IDC_GATEWAY_IP)->text(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(Edit(IDC_PORT)->text(), QStringLiteral("-5"));
    // The exchange's own change of the port field raised no command.
    EXPECT_TRUE(desktop.messages.isEmpty());

    dlg.m_strPublicIP.clear();
    dlg.m_nPort = 0;
    // true reads the controls back, restoring the cleared address and the port.
    EXPECT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(dlg.m_nPort, -5);
}

TEST_F(MainWindowTest, TypingThePortDigitByDigitStoresEachValue)
{
    dlg.Create();
    dlg.show();
    QLineEdit* port = Edit(IDC_PORT);
    port->setFocus();
    port->selectAll();
    // Select-all then Backspace empties the field; empty text is rejected, so one prompt appears
    // and the port stays 80.
    QTest::keyClick(port, Qt::Key_Backspace);  // the empty field raises the prompt at once
    ASSERT_EQ(desktop.messages.size(), 1);
    EXPECT_EQ(desktop.messages[0], QString::fromUtf8(kPromptEnterInteger));
    EXPECT_EQ(dlg.m_nPort, 80);

    std::vector<int> stored;
    // Each keystroke is parsed at once, so the port takes 8, 80, 808 and 8080 in turn.
    for (QChar digit : QStringLiteral("8080")) {
        QTest::keyClicks(port, QString(digit));
        stored.push_back(dlg.m_nPort);
    }
    EXPECT_EQ(stored, (std::vector<int>{8, 80, 808, 8080}));
    EXPECT_EQ(desktop.messages.size(), 1);
}

TEST_F(MainWindowTest, BadPortTextRaisesThePromptSelectsTheFieldAndKeepsTheValue)
{
    dlg.Create();
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    QLineEdit* port = Edit(IDC_PORT);
    QString selectedWhenPrompted = QStringLiteral("<none>");
    bool focusAfter = false;
    // Rejected forms include trailing letters, inner blanks, doubled or lone signs, values one
    // past either 32-bit end, hex, and full-width digits.
    for (const char* text : {"12a", "abc", "8 0", "--5", "+", "2147483648", "-2147483649", "0x50", "８０"}) {
        SCOPED_TRACE(text);
        dlg.m_nPort = 1234;
        desktop.messages.clear();
        port->setText(QString::fromUtf8(text));
        EXPECT_EQ(desktop.messages.size(), 1);
        EXPECT_EQ(dlg.m_nPort, 1234);
        focusAfter = port->hasFocus();
        EXPECT_TRUE(focusAfter);
        selectedWhenPrompted = port->selectedText();
        // When setText returns, the field holds focus with its whole text selected.
        EXPECT_EQ(selectedWhenPrompted, QString::fromUtf8(text));
    }
}

TEST_F(MainWindowTest, PortAcceptsBlanksSignsAndAnyThirtyTwoBitValue)
{
    dlg.Create();
    QLineEdit* port = Edit(IDC_PORT);
    // Blanks and tabs around the number, a leading + or -, leading zeros and the full int range
    // are accepted; 70000 is stored although it is above 65535.
    const std::vector<std::pair<const char*, int>> cases = {
        {"8080", 8080},   {"  8080 ", 8080},        {"\t21\t", 21},         {"-5", -5},
        {"+443", 443},    {"70000", 70000},         {"0", 0},               {" -0 ", 0},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"0080", 80},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        port->setText(QString::fromUtf8(text));
        EXPECT_EQ(dlg.m_nPort, value);
    }
    EXPECT_TRUE(desktop.messages.isEmpty());
}

TEST_F(MainWindowTest, EnterAndEscapeLeaveTheWindowOpenTheCloseBoxClosesIt)
{
    dlg.Create();
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    for (QWidget* target : {static_cast<QWidget*>(&dlg), static_cast<QWidget*>(dlg.m_btnDetect),
                            static_cast<QWidget*>(Edit(IDC_PORT))}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        QTest::keyClick(target, Qt::Key_Escape);
        // Neither Return, Enter nor Escape closes the window, whichever of the three widgets has
        // focus.
        EXPECT_TRUE(dlg.isVisible());
    }
    // Enter on the focused detect button pressed nothing.
    EXPECT_FALSE(dlg.IsRunning());
    EXPECT_FALSE(dlg.Findings().m_bDetectDone);

    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_FALSE(dlg.isVisible());
    // Only the close box ends the window, with the Rejected result.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(MainWindowTest, DoModalRunsUntilTheCloseCommand)
{
    int escapes = 0;
    // DoModal runs its own event loop, and zero-delay timers fire inside it. The first timer sends
    // Escape, and the second checks the window is still open and then closes it.
    QTimer::singleShot(0, &dlg, [&] {
        QTest::keyClick(&dlg, Qt::Key_Escape);
        ++escapes;
        QTimer::singleShot(0, &dlg, [&] {
            EXPECT_TRUE(dlg.isVisible());
            dlg.close();
        });
    });
    EXPECT_EQ(dlg.DoModal(), QDialog::Rejected);
    EXPECT_EQ(escapes, 1);
}

// Notes whether the watched widget has had a paint event.
class PaintWatch : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // Returning false lets the paint event still reach the window.
        return false;
    }
    bool painted = false;
};

TEST_F(MainWindowTest, TellsOnceThatItsFirstPaintHasEndedAndTakesItsIconThen)
{
    PaintWatch watch;
    dlg.installEventFilter(&watch);
    int firstPainted = 0;
    bool paintedBefore = false;
    QImage icon;
    QObject::connect(&dlg, &CMainDlg::FirstPainted, &dlg, [&] {
        // Counts every emission but acts only on the first.
        if (++firstPainted > 1)
            return;
        paintedBefore = watch.painted;
        // Later paints do not send it again.
        dlg.repaint();
        QTimer::singleShot(0, &dlg, [&] {
            // Taken on the next turn of the loop at 32x32 and a device pixel ratio of 1.0, so it
            // can be compared pixel for pixel with the artwork.
            icon = dlg.windowIcon().pixmap(QSize(32, 32), 1.0).toImage();
            dlg.close();
        });
    });
    EXPECT_EQ(dlg.DoModal(), QDialog::Rejected);
    EXPECT_EQ(firstPainted, 1);
    EXPECT_TRUE(paintedBefore);
    // The program's icon, which the desktop shows for the window.
    EXPECT_EQ(icon, LoadArtwork(IDR_MAINFRAME, 32, 32).toImage());
}

TEST_F(MainWindowTest, ButtonsDispatchTheirCommands)
{
    // The fake page ends in a line feed, which must not reach the field.
    fakes.http.page = "203.0.113.5\n";
    dlg.Create();
    EXPECT_FALSE(dlg.Findings().m_bDetectDone);
    dlg.m_btnDetect->click();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_TRUE(dlg.Findings().m_bDetectDone);  // the detection run always marks detection done
    // The findings reach the fields.
    EXPECT_EQ(dlg.m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(Edit(IDC_PUBLIC_IP)->text(), QStringLiteral("203.0.113.5"));

    ASSERT_GT(dlg.m_lstLog->GetCount(), 0);
    // ID_LOG_CLEAR is handled, reports true and empties the log; an unknown id reports false.
    EXPECT_TRUE(dlg.OnCommand(ID_LOG_CLEAR));
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 0);
    EXPECT_FALSE(dlg.OnCommand(12345));
}

TEST_F(MainWindowTest, FieldsAndLogLinesReachScreenReaders)
{
    dlg.Create();
    dlg.show();
    const std::vector<std::pair<int, QString>> names = {
        {IDC_LOCAL_IP, QStringLiteral("本機 IP 位址：")},
        {IDC_PUBLIC_IP, QStringLiteral("連外 IP 位址：")},
        {IDC_GATEWAY_IP, QStringLiteral("閘道 IP 位址：")},
        {IDC_PORT, QStringLiteral("測試通訊埠：")},
    };
    for (const auto& [id, name] : names) {
        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(Edit(id));
        ASSERT_NE(field, nullptr);
        // Each field's accessible name is the text of its label.
        EXPECT_EQ(field->text(QAccessible::Name), name);
    }

    QAccessibleInterface* detect = QAccessible::queryAccessibleInterface(dlg.m_btnDetect);
    EXPECT_EQ(detect->text(QAccessible::Name), QStringLiteral("檢測 IP 位址"));
    EXPECT_TRUE(detect->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(dlg.m_lstLog);
    ASSERT_NE(log, nullptr);
    QStringList texts;
    for (int i = 0; i < log->childCount(); ++i)
        texts << log->child(i)->text(QAccessible::Name);
    EXPECT_TRUE(texts.contains(QStringLiteral("6.完成各項服務或站台之 IP 對應之後，您可進行【內外 IP 對應測試】。")))
        << texts.join('\n').toStdString();
    // contains matches whole strings, so the separator's accessible name is 89 underscores without
    // the line feed its bytes carry.
    EXPECT_TRUE(texts.contains(QString(89, QLatin1Char('_'))));
}

}  // namespace
