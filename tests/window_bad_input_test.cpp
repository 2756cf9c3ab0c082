// SPDX-License-Identifier: MIT
// Hostile input in the window: port texts that no integer reader should accept
// (or should, despite their size), a log that is written far beyond its cap, and
// saves where nothing can be written.
#include "window/DataExchange.h"
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "window/res/Resource.h"
#include "log/LogWriter.h"
#include "support/Fakes.h"
#include "support/window/FakeDesktop.h"
#include "support/window/LogView.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Shows the window and waits until it is exposed before a test runs. It then counts the lines
// already in the log, so each test measures only the lines it adds.
class WindowBadInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        bannerLines = LogLines(dlg).size();
    }
    // Looks the field up by its resource id. The cast yields null if that control is not a
    // QLineEdit.
    QLineEdit* Port() { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT)); }

    // Each ScopedFake installs its fake for the fixture's lifetime. Being declared before dlg,
    // they exist when the window is built and are destroyed after it.
    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    FakeClock clock;
    platform::ScopedFake<platform::IClock> useClock{clock};
    CMainDlg dlg;
    // Writes into the window's log as the lines of its commands reach it.
    WindowLogSink sink{dlg};
    // Lines written here pass through the sink into the window's log.
    CLogWriter log{sink};
    size_t bannerLines = 0;
};

struct PortText {
    const char* name;
    QString text;
    bool accepted;
    // Read only for accepted cases; rejected cases expect the previous value to stay.
    int value;  // when accepted
};

QString Repeat(const QString& piece, int times)
{
    return piece.repeated(times);
}

// The accepted cases show the parser ignores leading zeros and surrounding blanks and tabs. It
// accepts INT_MIN. It rejects 2147483648, non-ASCII digits, and any stray character, even after
// thousands of blanks.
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
        // Writes 4321 back into the field, so every case starts from the same text and the same
        // member value.
        ASSERT_TRUE(dlg.UpdateData(false));
        desktop.messages.clear();

        // Setting text fires the field's change handling at once, as a paste would, so the result
        // is checked straight after.
        Port()->setText(c.text);  // as a paste would

        if (c.accepted) {
            EXPECT_TRUE(desktop.messages.isEmpty());
            EXPECT_EQ(dlg.m_nPort, c.value);
        } else {
            // A rejected text prompts exactly once, keeps 4321 in m_nPort and selects the whole
            // field for retyping.
            ASSERT_EQ(desktop.messages.size(), 1);
            EXPECT_EQ(desktop.messages[0], QString::fromUtf8(kPromptEnterInteger));
            EXPECT_EQ(dlg.m_nPort, before);
            EXPECT_EQ(Port()->selectedText(), Port()->text());
        }
        // Neither outcome may write to the log.
        EXPECT_EQ(LogLines(dlg).size(), bannerLines);
    }
}

TEST_F(WindowBadInputTest, TypingNonAsciiTextPromptsForEveryKeyAndKeepsThePort)
{
    Port()->setFocus();
    Port()->selectAll();
    // Empties the field first, so every later commit is the only text in it.
    QTest::keyClick(Port(), Qt::Key_Delete);
    desktop.messages.clear();
    const int before = dlg.m_nPort;

    // Each character arrives from the input method and changes the field; the
    // field never holds an integer.
    const QString typed = QStringLiteral("測試ｘ８é");
    // Five characters repeated 20 times make 100 commits, each of them a QChar in the basic plane.
    // Each commit is expected to prompt, giving 100 messages.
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
    // The log is expected to keep only the newest 251 lines.
    constexpr int kCap = 251;
    // Hidden while it is written, as a window behind others; shown again at the end.
    dlg.hide();
    // The three kinds rotate, so i % 3 tells which kind any kept line must be.
    for (int i = 0; i < kWrites; ++i) {
        if (i % 3 == 0)
            log.AddTimedLine(LogKind::Step, std::to_string(i), i, i >> 8, i >> 16);
        else if (i % 3 == 1)
            log.AddTealLine(LogKind::Advice, "%d", i);
        else
            log.AddSeparatorLine();
        // Every 50000 writes the event loop runs, letting queued lines reach the hidden window.
        if (i % 50'000 == 0)
            QApplication::processEvents();
    }
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.m_lstLog->repaint();

    const auto lines = LogLines(dlg);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCap));
    for (int k = 0; k < kCap; ++k) {
        // The oldest kept line is write 1000000 - 251 = 999749. Its digit sum, 47, leaves 2 mod 3,
        // so the first expected line is a separator.
        const int i = kWrites - kCap + k;
        SCOPED_TRACE(i);
        if (i % 3 == 0)
            EXPECT_EQ(lines[k].bytes, "[09:05:03] " + std::to_string(i));
        else if (i % 3 == 1)
            EXPECT_EQ(lines[k].bytes, std::to_string(i));
        else
            EXPECT_EQ(lines[k].bytes, std::string(89, '_') + "\n");
    }
    // After all the writes, the newest line is the selected one.
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), kCap - 1);
}

TEST_F(WindowBadInputTest, AMegabyteLineIsKeptWholeAndPainted)
{
    const std::string huge(1 << 20, 'A');
    // Two one-mebibyte halves joined by CR LF are written as one timed line.
    log.AddTimedLine(LogKind::Step, huge + "\r\n" + huge, 255, 0, 0);
    QApplication::processEvents();
    dlg.m_lstLog->repaint();

    const auto lines = LogLinesFrom(dlg, bannerLines);
    ASSERT_EQ(lines.size(), 1u);
    // The expected size is the 11-byte "[hh:mm:ss] " prefix plus both halves. The CR LF is not
    // counted, so the text must stay one line.
    EXPECT_EQ(lines[0].bytes.size(), 11 + 2 * huge.size());
    // The new line sits right after the banner and is selected.
    EXPECT_EQ(dlg.m_lstLog->GetCurSel(), static_cast<int>(bannerLines));
}

// A small tmpfs in a mount namespace of this process's own, so that the mount
// is gone with the process even if the test does not get to unmount it.
class CScratchMount {
public:
    explicit CScratchMount(const char* options)
    {
        // Only the first instance in the process leaves the shared mount namespace. It then marks
        // "/" private recursively, so the tmpfs mounts never propagate outside. s_bPrivate keeps
        // this from running twice.
        if (!s_bPrivate) {
            if (unshare(CLONE_NEWNS) != 0) {
                m_strError = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
                return;
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                m_strError = std::string("mount --make-rprivate /: ") + std::strerror(errno);
                return;
            }
            s_bPrivate = true;
        }
        // mkdtemp rewrites the X's in place, so the template must be a writable array, not a
        // literal.
        char dir[] = "/tmp/velmora-mount-XXXXXX";
        if (!mkdtemp(dir)) {
            m_strError = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        m_path = dir;
        // On any failure the error text is kept and Ok() stays false, so callers can skip with the
        // reason.
        if (mount("tmpfs", dir, "tmpfs", 0, options) != 0) {
            m_strError = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        m_bMounted = true;
    }
    ~CScratchMount()
    {
        // A lazy detach goes through even if something still holds the mount. After it, the folder
        // is no longer a mount point and rmdir can remove it.
        if (m_bMounted)
            umount2(m_path.c_str(), MNT_DETACH);
        if (!m_path.empty())
            rmdir(m_path.c_str());
    }
    CScratchMount(const CScratchMount&) = delete;
    CScratchMount& operator=(const CScratchMount&) = delete;

    bool Ok() const { return m_bMounted; }
    const std::string& Error() const { return m_strError; }
    const std::string& Path() const { return m_path; }
    // Mounts it again without write access.
    bool MakeReadOnly()
    {
        // Remounts the same tmpfs with MS_RDONLY. Returns false on failure with errno set, which
        // the caller prints.
        return mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    static inline bool s_bPrivate = false;
    std::string m_path;
    std::string m_strError;
    bool m_bMounted = false;
};

class SaveWhereNothingCanBeWrittenTest : public WindowBadInputTest {
protected:
    void SetUp() override
    {
        WindowBadInputTest::SetUp();
        // A full log: 251 lines of about a hundred bytes.
        for (int i = 0; i < 300; ++i)
            log.AddTimedLine(LogKind::Step, std::string(80, 'x') + std::to_string(i), 0, 0, 255);
        // The snapshot taken here lets each failing save prove the log kept every line's bytes and
        // colour.
        before = LogLines(dlg);
    }

    // Saves to `path` and expects exactly the message `text` and an unchanged log.
    void ExpectSaveFails(const QString& path, const char* text)
    {
        // The fake desktop offers this path as the one chosen for the save.
        desktop.chosenPath = path;
        desktop.messages.clear();
        dlg.OnSaveLog();
        // A failed save must show exactly one message.
        ASSERT_EQ(desktop.messages.size(), 1);
        EXPECT_EQ(desktop.messages[0], QString::fromUtf8(text));
        const auto after = LogLines(dlg);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].bytes, before[i].bytes) << i;
            EXPECT_EQ(after[i].color, before[i].color) << i;
        }
    }

    std::vector<LogLine> before;
};

TEST_F(SaveWhereNothingCanBeWrittenTest, AMissingFolderCannotBeOpened)
{
    // The folder does not exist, so the file cannot be created and the open message is expected.
    ExpectSaveFails(QStringLiteral("/nonexistent-velmora-folder/trace.txt"), "無法開啟檔案");
}

TEST_F(SaveWhereNothingCanBeWrittenTest, ADeviceWithNoRoomLeftCannotBeWritten)
{
    // Opening /dev/full succeeds but every write fails for lack of space, so the write message is
    // expected.
    ExpectSaveFails(QStringLiteral("/dev/full"), "無法寫入檔案");
}

TEST_F(SaveWhereNothingCanBeWrittenTest, AFullFileSystemCannotBeWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // 251 lines of about a hundred bytes need roughly 25 KB. An 8 KB tmpfs lets the file open,
    // then runs out of room while writing.
    CScratchMount scratch("size=8k,mode=0777");
    if (!scratch.Ok())
        GTEST_SKIP() << scratch.Error();
    ExpectSaveFails(QString::fromStdString(scratch.Path() + "/trace.txt"), "無法寫入檔案");
}

TEST_F(SaveWhereNothingCanBeWrittenTest, AReadOnlyFolderCannotBeOpened)
{
    if (geteuid() != 0) {
        // Without root, the folder's mode is enough.
        char dir[] = "/tmp/velmora-readonly-XXXXXX";
        // A failed ASSERT inside ExpectSaveFails returns only from the helper. The mode reset and
        // rmdir below still run.
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chmod(dir, 0555), 0);
        ExpectSaveFails(QString::fromUtf8(dir) + QStringLiteral("/trace.txt"), "無法開啟檔案");
        chmod(dir, 0755);
        rmdir(dir);
        return;
    }
    // Root writes whatever the mode says; only a read-only file system stops it.
    CScratchMount scratch("size=64k,mode=0777");
    if (!scratch.Ok())
        GTEST_SKIP() << scratch.Error();
    ASSERT_TRUE(scratch.MakeReadOnly()) << std::strerror(errno);
    ExpectSaveFails(QString::fromStdString(scratch.Path() + "/trace.txt"), "無法開啟檔案");
}

}  // namespace
