// SPDX-License-Identifier: MIT
// The log's pop-up menu and its copy, save and clear commands.

#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "window/controls/LinkStatic.h"
#include "log/LogExport.h"
#include "platform/Codepage.h"
#include "window/res/Resource.h"
#include "log/LogWriter.h"
#include "support/Fakes.h"
#include "support/window/FakeDesktop.h"
#include "support/window/LogView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTemporaryDir>
#include <QWidget>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::Big5;
using testing_support::FakeClock;
using testing_support::FakeDesktop;
using testing_support::WindowLogSink;

namespace {

// Reads the whole file in binary mode, so CR LF pairs, lone line feeds and NUL bytes come back
// exactly as written. The path is converted with QFile::encodeName so that non-ASCII names open.
// If the file cannot be opened, the stream reads nothing and the result is an empty string.
std::string ReadFileBytes(const QString& path)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Members are built in declaration order, so both fakes and the temporary folder exist before dlg
// is constructed. The sink and writer are declared after dlg because they hold it. Members are
// destroyed in reverse order, so the writer and sink go before the dialog and the fakes outlive
// it.
class LogExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Emptying the list after Create lets every test start from zero lines, whatever Create
        // itself put there.
        dlg.Create();
        dlg.m_lstLog->ResetContent();
    }

    // Builds a path inside the temporary folder, reading the name as UTF-8, so every file a test
    // saves is removed along with the folder.
    QString PathIn(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> desktopFake{desktop};
    FakeClock clock;
    platform::ScopedFake<platform::IClock> clockFake{clock};
    QTemporaryDir dir;
    CMainDlg dlg;
    // Writes into the window's log as the lines of its commands reach it.
    WindowLogSink sink{dlg};
    CLogWriter log{sink};
};

// How a log is filled, and the exact bytes that copy and save must produce.
struct ExportCase {
    // Shown through SCOPED_TRACE, so a failure names the case it came from.
    const char* name;
    // Writes the case's lines through the fixture's writer; the writer also appends them to the
    // window's list.
    void (*fill)(CLogWriter&);
    // Returns the bytes in code page 950, as the saved file must hold them; the clipboard gets the
    // same text decoded to Unicode.
    std::string (*expected)();
};

// The separator keeps its own trailing line feed, and the export adds CR LF after it, which gives
// "\n\r\n". The fake clock makes every time stamp read 09:05:03. The 300-byte case checks that a
// long line is not cut.
const ExportCase kExportCases[] = {
    {"empty", [](CLogWriter&) {}, [] { return std::string(); }},
    {"separator", [](CLogWriter& log) { log.AddSeparatorLine(); },
     [] { return std::string(89, '_') + "\n\r\n"; }},
    {"time-stamped line", [](CLogWriter& log) { log.AddTimedLine(LogKind::Step, Big5("取得本機IP位址： 10.0.0.2"), 0, 128, 0); },
     [] { return "[09:05:03] " + Big5("取得本機IP位址： 10.0.0.2") + "\r\n"; }},
    {"300-byte line", [](CLogWriter& log) { log.AddTealLine(LogKind::Advice, "%s", std::string(300, 'x').c_str()); },
     [] { return std::string(300, 'x') + "\r\n"; }},
    {"mixed lines, oldest first",
     [](CLogWriter& log) {
         log.AddBlueLine(LogKind::Result, "%s", "first");
         log.AddSeparatorLine();
         log.AddOliveLine(LogKind::Banner, "%s", Big5("清除").c_str());
     },
     [] { return "first\r\n" + std::string(89, '_') + "\n\r\n" + Big5("清除") + "\r\n"; }},
    {"full log of 251 lines",
     [](CLogWriter& log) {
         for (int i = 0; i < 300; ++i)
             log.AddTealLine(LogKind::Advice, "line %d", i);
     },
     [] {
         std::string out;
         for (int i = 300 - 251; i < 300; ++i)
             out += "line " + std::to_string(i) + "\r\n";
         return out;
     }},
};

// Each case empties the log and the clipboard, fills the log, and then checks all three outputs
// against one expected byte string: LogExportText over the list's lines, the clipboard, and the
// saved file.
TEST_F(LogExportTest, CopyAndSaveProduceTheSameExactBytes)
{
    for (const ExportCase& c : kExportCases) {
        SCOPED_TRACE(c.name);
        dlg.m_lstLog->ResetContent();
        desktop.clipboard.clear();
        c.fill(log);
        const std::string expected = c.expected();

        // Reads the lines back from the list in display order, so the export function is fed
        // exactly what the window shows.
        std::vector<std::string> lines;
        for (int i = 0; i < dlg.m_lstLog->GetCount(); ++i)
            lines.push_back(dlg.m_lstLog->GetText(i));
        EXPECT_EQ(LogExportText(lines), expected);

        dlg.OnCopyLog();
        // Exactly one clipboard entry per copy; this holds even for the empty case, which puts an
        // empty string.
        ASSERT_EQ(desktop.clipboard.size(), 1);
        EXPECT_EQ(desktop.clipboard.first(), platform::FromCp950(expected));

        // The fake save dialog returns this path. Every case writes to the same file, so each save
        // must replace the previous case's contents.
        desktop.chosenPath = PathIn("trace.txt");
        dlg.OnSaveLog();
        EXPECT_EQ(ReadFileBytes(desktop.chosenPath), expected);
        // No message box may appear for a successful save.
        EXPECT_TRUE(desktop.messages.isEmpty());
    }
}

// Copying and saving must not change any line's bytes or colour, and must not add or remove lines.
TEST_F(LogExportTest, ExportsLeaveTheLogAlone)
{
    log.AddTealLine(LogKind::Advice, "one");
    log.AddSeparatorLine();
    // Snapshots bytes and colour per line, so that a change to either after the exports is caught.
    const auto before = testing_support::LogLines(dlg);
    dlg.OnCopyLog();
    desktop.chosenPath = PathIn("trace.txt");
    dlg.OnSaveLog();
    const auto after = testing_support::LogLines(dlg);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].bytes, before[i].bytes);
        EXPECT_EQ(after[i].color, before[i].color);
    }
}

TEST_F(LogExportTest, ClipboardHoldsTheDecodedChineseText)
{
    // The numbers are the line's RGB colour. The clipboard must hold the Big5 text decoded to
    // Unicode, not the raw bytes.
    log.AddTimedLine(LogKind::Step, Big5("無法開啟檔案"), 255, 0, 0);
    dlg.OnCopyLog();
    ASSERT_EQ(desktop.clipboard.size(), 1);
    EXPECT_EQ(desktop.clipboard.first(), QString::fromUtf8("[09:05:03] 無法開啟檔案\r\n"));
}

// The fake clipboard keeps every text put into it. Seeding one entry therefore proves that the
// later copy adds a second, empty entry rather than leaving the old text.
TEST_F(LogExportTest, ClearEmptiesTheLogWithoutAQuestionAndCopyThenGivesEmptyText)
{
    log.AddTealLine(LogKind::Advice, "something");
    desktop.clipboard = {QStringLiteral("old content")};
    // Clear must ask no question; an empty message list shows that no box was shown.
    dlg.OnClearLog();
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 0);
    EXPECT_TRUE(desktop.messages.isEmpty());

    dlg.OnCopyLog();
    ASSERT_EQ(desktop.clipboard.size(), 2);
    EXPECT_EQ(desktop.clipboard.last(), QString());

    // After a clear, the next line lands at index 0, so nothing is left over from the cleared
    // lines.
    log.AddTealLine(LogKind::Advice, "next");
    EXPECT_EQ(dlg.m_lstLog->GetText(0), "next");
}

TEST_F(LogExportTest, SaveAsksForTheFileWithTheFixedSettings)
{
    // An empty chosen path makes the fake dialog act as if the user cancelled. Two saves check
    // that each save asks again rather than remembering an earlier choice.
    desktop.chosenPath.clear();  // cancelled
    dlg.OnSaveLog();
    dlg.OnSaveLog();
    ASSERT_EQ(desktop.requests.size(), 2u);
    for (const auto& request : desktop.requests) {
        EXPECT_EQ(request.title, QString::fromUtf8("選取輸出檔案路徑與檔案名稱"));
        EXPECT_EQ(request.initialName, QStringLiteral("trace.txt"));
        EXPECT_EQ(request.filters,
                  QStringList({QString::fromUtf8("文字檔 (*.txt)"), QString::fromUtf8("所有檔案 (*.*)")}));
        EXPECT_TRUE(request.confirmOverwrite);
    }
    EXPECT_TRUE(desktop.messages.isEmpty());
    // A cancelled save creates no file in the folder.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

// The existing 5000 bytes must be gone entirely after the save, not partly overwritten. A save
// after a clear must leave a file of zero bytes.
TEST_F(LogExportTest, SaveReplacesAnExistingFileThatTheDialogConfirmed)
{
    desktop.chosenPath = PathIn("trace.txt");
    {
        QFile file(desktop.chosenPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'z'));
    }
    log.AddTealLine(LogKind::Advice, "short");
    dlg.OnSaveLog();
    EXPECT_EQ(ReadFileBytes(desktop.chosenPath), "short\r\n");

    dlg.OnClearLog();
    dlg.OnSaveLog();
    EXPECT_EQ(QFileInfo(desktop.chosenPath).size(), 0);
    EXPECT_TRUE(desktop.messages.isEmpty());
}

// Sets the largest file this process may write for the lifetime of the object;
// a longer write then fails with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    // Keeps the previous limits and the SIGXFSZ handler so the destructor can restore them.
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    // Only the soft limit is lowered; the hard limit stays as it was.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the signal handler, so SIGXFSZ is still ignored while the old
    // limit comes back.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    // Copying is deleted so the old limits are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // The limits in force before construction.
    rlimit m_previous{};
    // The handler std::signal returned, put back on destruction.
    void (*m_signal)(int);
};

// 251 lines of 100 bytes plus CR LF come to 25602 bytes, well past the 1000-byte limit, so the
// save must fail partway through.
TEST_F(LogExportTest, AFailedSaveLeavesTheOldFileAsItWas)
{
    desktop.chosenPath = PathIn("trace.txt");
    const std::string old = "the log saved yesterday\r\n";
    {
        std::ofstream(QFile::encodeName(desktop.chosenPath).toStdString(), std::ios::binary) << old;
    }
    for (int i = 0; i < 251; ++i)
        log.AddTealLine(LogKind::Advice, "%s", std::string(100, 'q').c_str());
    {
        // The limit lives only inside this block, so the second save below runs without it.
        const FileSizeLimit limit(1000);
        dlg.OnSaveLog();
    }
    EXPECT_EQ(desktop.messages, QStringList({QString::fromUtf8("無法寫入檔案")}));
    EXPECT_EQ(ReadFileBytes(desktop.chosenPath), old);
    // Hidden files are listed too, so a leftover partial file whose name starts with a dot would
    // also fail the test.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({QStringLiteral("trace.txt")}))
        << "the unfinished file was left behind";

    desktop.messages.clear();
    dlg.OnSaveLog();
    EXPECT_TRUE(desktop.messages.isEmpty());
    // Without the limit, the same log saves in full: 251 × 102 = 25602 bytes.
    EXPECT_EQ(ReadFileBytes(desktop.chosenPath).size(), 251u * 102u);
}

// Saving through a symbolic link must write to the target, keep the link a link, and keep the
// target's mode of 0640.
TEST_F(LogExportTest, SaveKeepsTheFilesPermissionsAndLinks)
{
    const QString target = PathIn("kept.txt");
    {
        std::ofstream(QFile::encodeName(target).toStdString()) << "old";
    }
    ASSERT_EQ(chmod(QFile::encodeName(target).constData(), 0640), 0);
    const QString link = PathIn("link.txt");
    ASSERT_TRUE(QFile::link(QStringLiteral("kept.txt"), link));

    log.AddTealLine(LogKind::Advice, "new");
    desktop.chosenPath = link;
    dlg.OnSaveLog();
    EXPECT_TRUE(desktop.messages.isEmpty());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadFileBytes(target), "new\r\n");
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A new file gets what the umask leaves of read and write for everyone.
    const mode_t mask = umask(027);
    desktop.chosenPath = PathIn("new.txt");
    // 0666 with 027 masked off gives 0640, which the check below expects.
    dlg.OnSaveLog();
    umask(mask);
    ASSERT_EQ(stat(QFile::encodeName(desktop.chosenPath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The first path has missing parent folders; the second is the folder itself. Each must give
// exactly one cannot-open message, create no folder, and leave the log unchanged.
TEST_F(LogExportTest, SaveToAPathThatCannotBeOpenedShowsOneMessageAndWritesNothing)
{
    const QString paths[] = {PathIn("missing/folder/trace.txt"), dir.path()};
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        desktop.messages.clear();
        log.AddTealLine(LogKind::Advice, "line");
        // Each pass adds a line, so the count is taken again in every iteration.
        const int lines = dlg.m_lstLog->GetCount();
        desktop.chosenPath = path;
        dlg.OnSaveLog();
        EXPECT_EQ(desktop.messages, QStringList({QString::fromUtf8("無法開啟檔案")}));
        EXPECT_FALSE(QFileInfo::exists(PathIn("missing")));
        EXPECT_EQ(dlg.m_lstLog->GetCount(), lines);
    }
}

// Mode 0500 gives read and search but no write on the folder. The mode is set back to 0700 before
// the check, so the temporary folder can still be removed afterwards.
TEST_F(LogExportTest, SaveIntoAReadOnlyFolderCannotOpen)
{
    // A process running as root ignores the folder's permission bits, so the save would succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write into a read-only folder";
    const QString folder = PathIn("locked");
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0500), 0);
    desktop.chosenPath = folder + QStringLiteral("/trace.txt");
    log.AddTealLine(LogKind::Advice, "line");
    dlg.OnSaveLog();
    chmod(QFile::encodeName(folder).constData(), 0700);
    EXPECT_EQ(desktop.messages, QStringList({QString::fromUtf8("無法開啟檔案")}));
}

TEST_F(LogExportTest, SaveThatCannotBeWrittenCompletelySaysSo)
{
    // /dev/full accepts the open and refuses every write with ENOSPC, as a full
    // disk does.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not writable here";
    // About 25 KB of text, so the failing writes reach the device, not just a buffer.
    for (int i = 0; i < 251; ++i)
        log.AddTealLine(LogKind::Advice, "%s", std::string(100, 'q').c_str());
    desktop.chosenPath = QStringLiteral("/dev/full");
    dlg.OnSaveLog();
    EXPECT_EQ(desktop.messages, QStringList({QString::fromUtf8("無法寫入檔案")}));
    // A failed write must not touch the log; all 251 lines stay.
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 251);
}

// Calls the writer directly. The bytes include a NUL and a lone LF, which must come back
// unchanged. A path below a regular file cannot be opened.
TEST(WriteLogFileTest, ReportsOpenWriteAndSuccess)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string good = QFile::encodeName(dir.filePath("log.txt")).toStdString();
    const std::string bytes = std::string("a\r\n") + '\0' + "b\n\r\n";
    EXPECT_EQ(WriteLogFile(good, bytes), SaveLogResult::Saved);
    EXPECT_EQ(ReadFileBytes(dir.filePath("log.txt")), bytes);
    EXPECT_EQ(WriteLogFile(good + "/below-a-file", bytes), SaveLogResult::CannotOpen);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(WriteLogFile("/dev/full", "x"), SaveLogResult::CannotWrite);
        // An empty string issues no failing write, so even /dev/full reports Saved.
        EXPECT_EQ(WriteLogFile("/dev/full", ""), SaveLogResult::Saved);
    }
}

// --- the pop-up menu ---

TEST_F(LogExportTest, MenuOffersItsItemsInOrderAllEnabled)
{
    // A mouse position and (−1, −1) for a keyboard request; each shown menu must record its point
    // unchanged.
    const QPoint points[] = {QPoint(200, 150), QPoint(-1, -1)};
    for (const QPoint& point : points) {
        dlg.OnContextMenu(nullptr, point);
        // The second menu appears after a clear, so the check below shows that an empty log
        // disables nothing.
        dlg.OnClearLog();  // an empty log changes nothing in the menu
    }
    ASSERT_EQ(desktop.shownMenus.size(), 2u);
    for (size_t m = 0; m < desktop.shownMenus.size(); ++m) {
        const auto& shown = desktop.shownMenus[m];
        EXPECT_EQ(shown.point, points[m]);
        // Ten entries: seven commands and three separators, each command tied to its resource ID.
        ASSERT_EQ(shown.items.size(), 10u);
        EXPECT_EQ(shown.items[0].text, QString::fromUtf8("複製到剪貼簿"));
        EXPECT_EQ(shown.items[0].command, res::ID_LOG_COPY);
        EXPECT_EQ(shown.items[1].text, QString::fromUtf8("另存新檔 ..."));
        EXPECT_EQ(shown.items[1].command, res::ID_LOG_SAVE);
        EXPECT_TRUE(shown.items[2].separator);
        EXPECT_EQ(shown.items[3].text, QString::fromUtf8("清除"));
        EXPECT_EQ(shown.items[3].command, res::ID_LOG_CLEAR);
        EXPECT_TRUE(shown.items[4].separator);
        EXPECT_EQ(shown.items[5].text, QString::fromUtf8("在路由器上開啟測試通訊埠"));
        EXPECT_EQ(shown.items[5].command, res::ID_ROUTER_OPEN_PORT);
        EXPECT_EQ(shown.items[6].text, QString::fromUtf8("移除路由器上的測試通訊埠"));
        EXPECT_EQ(shown.items[6].command, res::ID_ROUTER_CLOSE_PORT);
        EXPECT_TRUE(shown.items[7].separator);
        EXPECT_EQ(shown.items[8].text, QString::fromUtf8("從網際網路檢測測試通訊埠"));
        EXPECT_EQ(shown.items[8].command, res::ID_CHECK_FROM_OUTSIDE);
        EXPECT_EQ(shown.items[9].text, QString::fromUtf8("設定外部檢測服務…"));
        EXPECT_EQ(shown.items[9].command, res::ID_SET_CHECK_SERVICE);
        for (const auto& item : shown.items)
            EXPECT_TRUE(item.enabled);
    }
}

TEST_F(LogExportTest, EachMenuItemRunsItsCommand)
{
    log.AddTealLine(LogKind::Advice, "kept");
    desktop.chosenPath = PathIn("trace.txt");

    // Choice 0 means the menu closed without a pick. Nothing may be copied, saved or cleared.
    desktop.menuChoice = 0;  // closed without a choice
    dlg.OnContextMenu(nullptr, QPoint(5, 5));
    EXPECT_TRUE(desktop.clipboard.isEmpty());
    EXPECT_TRUE(desktop.requests.empty());
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 1);

    desktop.menuChoice = res::ID_LOG_COPY;
    dlg.OnContextMenu(nullptr, QPoint(5, 5));
    EXPECT_EQ(desktop.clipboard, QStringList({QStringLiteral("kept\r\n")}));

    desktop.menuChoice = res::ID_LOG_SAVE;
    dlg.OnContextMenu(nullptr, QPoint(5, 5));
    EXPECT_EQ(desktop.requests.size(), 1u);
    EXPECT_EQ(ReadFileBytes(desktop.chosenPath), "kept\r\n");

    desktop.menuChoice = res::ID_LOG_CLEAR;
    dlg.OnContextMenu(nullptr, QPoint(5, 5));
    EXPECT_EQ(dlg.m_lstLog->GetCount(), 0);

    // After the clear the menu still offers copy, which now puts an empty text.
    desktop.menuChoice = res::ID_LOG_COPY;
    dlg.OnContextMenu(nullptr, QPoint(5, 5));
    // The menu shown after the clear still has all ten entries, and copy runs and puts an empty
    // text.
    EXPECT_EQ(desktop.shownMenus.back().items.size(), 10u);
    EXPECT_EQ(desktop.clipboard.back(), QString());
}

// Each target gets a mouse event whose global point differs by i. The menu must open at that
// global point, not at the local (2, 2).
TEST_F(LogExportTest, ContextRequestAnywhereInTheWindowOpensTheMenuAtThePointer)
{
    dlg.show();
    std::vector<QWidget*> targets = {&dlg, dlg.m_lstLog->viewport(), dlg.m_btnDetect, dlg.m_btnLocalTest,
                                     dlg.m_lnkWeb, dlg.m_lnkMail};
    // The group box is found by type. The assertion of eight targets below requires that it
    // exists.
    if (auto* group = dlg.findChild<QGroupBox*>())
        targets.push_back(group);
    for (QLabel* label : dlg.findChildren<QLabel*>()) {
        // inherits matches by class name through the meta-object. This skips link labels, which
        // are already in the list, and takes the first other label.
        if (!label->inherits("CLinkStatic")) {
            targets.push_back(label);  // a plain static text
            break;
        }
    }
    ASSERT_EQ(targets.size(), 8u);
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]->metaObject()->className());
        const QPoint global(300 + static_cast<int>(i), 400);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), global);
        QApplication::sendEvent(targets[i], &event);
        ASSERT_EQ(desktop.shownMenus.size(), i + 1);
        EXPECT_EQ(desktop.shownMenus.back().point, global);
    }
}

// A keyboard request maps to (−1, −1) whatever positions the event carries.
TEST_F(LogExportTest, ContextRequestFromTheKeyboardUsesMinusOneMinusOne)
{
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(40, 40), QPoint(540, 340));
    QApplication::sendEvent(&dlg, &event);
    ASSERT_EQ(desktop.shownMenus.size(), 1u);
    EXPECT_EQ(desktop.shownMenus[0].point, QPoint(-1, -1));
}

// Line edits open their own menu, which becomes Qt's active popup. It is closed before the next
// event, and none of these events may reach the log's menu.
TEST_F(LogExportTest, EditFieldsKeepTheirOwnMenu)
{
    dlg.show();
    const auto edits = dlg.findChildren<QLineEdit*>();
    ASSERT_EQ(edits.size(), 4);
    for (QLineEdit* edit : edits) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), edit->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(edit, &event);
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    }
    EXPECT_TRUE(desktop.shownMenus.empty());
}

}  // namespace
