// SPDX-License-Identifier: MIT
// The velmora program itself: what it answers before the window starts, and
// what it says when no installed font can draw the window's Chinese text.

#include "window/FontCoverage.h"
#include "window/WindowOptions.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// 120000 ms is two minutes, the upper bound for each wait on the child process.
constexpr int kPatienceMs = 120000;

// The cases show the rules: the first help or version flag decides, so "--version --help" gives
// Version and "-h -V" gives Help. Unknown flags, near spellings such as "--helpme" or lower-case
// "-v", and anything after "--" leave the action at Run.
TEST(WindowOptions, HelpAndVersionDecideAndEverythingElseIsIgnored)
{
    using Action = CWindowOptions::Action;
    struct Case {
        std::vector<std::string_view> args;
        Action action;
    } const cases[] = {
        {{}, Action::Run},
        {{"--help"}, Action::Help},
        {{"-h"}, Action::Help},
        {{"--version"}, Action::Version},
        {{"-V"}, Action::Version},
        {{"--bogus"}, Action::Run},
        {{"--helpme", "-v", "help"}, Action::Run},
        {{"-platform", "offscreen"}, Action::Run},
        {{"ignored", "--version"}, Action::Version},
        {{"--version", "--help"}, Action::Version},
        {{"-h", "-V"}, Action::Help},
        {{"--", "--help"}, Action::Run},
    };
    // Each case's arguments are joined with trailing spaces to name it in the trace.
    for (const Case& c : cases) {
        std::string name;
        for (std::string_view arg : c.args)
            name += std::string(arg) + " ";
        SCOPED_TRACE(name);
        EXPECT_EQ(CWindowOptions::Parse(c.args).action, c.action);
    }
}

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The child gets the system environment, but its home, config and runtime directories point into
// the temporary directory, so it writes nothing into the user's own.
QProcessEnvironment BaseEnvironment(const QTemporaryDir& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    return env;
}

TEST(WindowProgram, HelpAndVersionPrintAndExitWithoutADisplay)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    struct Case {
        QStringList args;
        QString outStart;
    } const cases[] = {
        {{QStringLiteral("--help")}, QStringLiteral("用法：velmora [--help | --version]\n")},
        {{QStringLiteral("-h")}, QStringLiteral("用法：velmora [--help | --version]\n")},
        {{QStringLiteral("--version")}, QStringLiteral("velmora " VELMORA_VERSION_TEXT "\n")},
        {{QStringLiteral("--ignored"), QStringLiteral("-V")}, QStringLiteral("velmora " VELMORA_VERSION_TEXT "\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QProcess program;
        // With the X11 platform and no display, starting the toolkit would abort
        // the program: these answers must come before it.
        QProcessEnvironment env = BaseEnvironment(home);
        // No display and the xcb platform together would make toolkit start-up fail, so a clean
        // exit with output proves the options are answered before it.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VELMORA_PROGRAM), c.args);
        // waitForFinished returns false if the child is still running after kPatienceMs.
        ASSERT_TRUE(program.waitForFinished(kPatienceMs));
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(out.startsWith(c.outStart)) << out.toStdString();
        // Help and version must write nothing to standard error.
        EXPECT_EQ(QString::fromUtf8(program.readAllStandardError()), QString());
    }
    // The help names both options and, in English too, what the program does.
    QProcess help;
    // This run uses the test's own environment, not BaseEnvironment.
    help.start(QStringLiteral(VELMORA_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(kPatienceMs));
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    EXPECT_TRUE(text.contains(QStringLiteral("-V, --version")));
    EXPECT_TRUE(text.contains(QStringLiteral("Usage: velmora")));
}

// A fontconfig set-up whose only fonts are those of `fontDir`.
bool WriteFontConfig(const QTemporaryDir& dir, const QString& fontDir, QString& path)
{
    // The path is set before the open, so the caller gets it even when false is returned.
    path = dir.filePath(QStringLiteral("fonts.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // %1 is the only font directory fontconfig will scan, and %2 keeps its cache inside the
    // temporary directory.
    file.write(QStringLiteral("<?xml version=\"1.0\"?>\n"
                              "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                              "<fontconfig>\n  <dir>%1</dir>\n  <cachedir>%2</cachedir>\n</fontconfig>\n")
                   .arg(fontDir, dir.filePath(QStringLiteral("cache")))
                   .toUtf8());
    return true;
}

TEST(WindowProgram, NamesTheFontPackageOnceWhenNoFontDrawsChinese)
{
    const QString latinFont = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (!QFileInfo::exists(latinFont))
        GTEST_SKIP() << latinFont.toStdString() << " is missing (Debian package fonts-dejavu-core)";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("fonts")));
    // A symbolic link puts the Latin font in the private font directory without copying it.
    ASSERT_TRUE(QFile::link(latinFont, home.filePath(QStringLiteral("fonts/DejaVuSans.ttf"))));
    QString config;
    ASSERT_TRUE(WriteFontConfig(home, home.filePath(QStringLiteral("fonts")), config));

    QProcess program;
    QProcessEnvironment env = BaseEnvironment(home);
    // FONTCONFIG_FILE makes fontconfig in the child load only this configuration, so only the
    // Latin font is available.
    env.insert(QStringLiteral("FONTCONFIG_FILE"), config);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    // With standard error as the read channel, waitForReadyRead below wakes on error output.
    program.setReadChannel(QProcess::StandardError);
    program.start(QStringLiteral(VELMORA_PROGRAM), QStringList());
    ASSERT_TRUE(program.waitForStarted(kPatienceMs));

    // The check runs once the window has painted; the window then stays open
    // until the test ends the program.
    const QString chinese = QStringLiteral("請安裝套件 fonts-noto-cjk");
    QString err;
    QDeadlineTimer deadline(kPatienceMs);
    // Standard error is collected in one-second slices until the Chinese text shows up, the
    // deadline passes, or the child exits on its own.
    while (!err.contains(chinese) && !deadline.hasExpired() && program.state() == QProcess::Running) {
        program.waitForReadyRead(1000);
        err += QString::fromUtf8(program.readAllStandardError());
    }
    // After the kill, the rest of standard error is read, so a second copy of the message printed
    // before the end would still be counted.
    program.kill();
    program.waitForFinished(kPatienceMs);
    err += QString::fromUtf8(program.readAllStandardError());

    const QString message = QString::fromStdString(CFontCoverage::MissingFontMessage());
    // Exactly one copy of the whole message, not just its Chinese part, must appear.
    EXPECT_EQ(err.count(message), 1) << err.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("install the package fonts-noto-cjk")));
    EXPECT_TRUE(message.contains(chinese));
}

TEST(FontCoverage, TheInstalledChineseFontCoversTheWindowAndNothingIsSaid)
{
    if (QFontDatabase::families(QFontDatabase::TraditionalChinese).isEmpty())
        GTEST_SKIP() << "no Traditional Chinese font is installed (Debian package fonts-noto-cjk)";
    const QString sample = CFontCoverage::WindowSample();
    EXPECT_TRUE(sample.contains(QStringLiteral("檢測 IP 位址")));
    EXPECT_TRUE(CFontCoverage::Covers(sample));

    QTemporaryFile errFile;
    ASSERT_TRUE(errFile.open());
    // A second, C-stdio handle is opened on the temporary file's name, because WarnIfUncovered
    // writes to a FILE*.
    std::FILE* err = std::fopen(QFile::encodeName(errFile.fileName()).constData(), "w");
    ASSERT_NE(err, nullptr);
    // true means the sample is covered, and in that case nothing may be written.
    EXPECT_TRUE(CFontCoverage::WarnIfUncovered(err));
    std::fclose(err);
    // The QTemporaryFile handle still sits at the start, so readAll returns everything that was
    // written after fclose flushed it.
    EXPECT_EQ(errFile.readAll(), QByteArray());
}

TEST(FontCoverage, PreferredFamiliesAreTriedFirstAndTheOthersStillCount)
{
    if (QFontDatabase::families(QFontDatabase::TraditionalChinese).isEmpty())
        GTEST_SKIP() << "no Traditional Chinese font is installed (Debian package fonts-noto-cjk)";
    const QString sample = CFontCoverage::WindowSample();
    // Using an installed Traditional Chinese family makes the first case independent of which
    // fonts the machine has.
    const QString chineseFamily = QFontDatabase::families(QFontDatabase::TraditionalChinese).first();
    // The cases show that preferred families only change the order of trying: a missing or Latin
    // family still leaves the other installed fonts to cover the text, and no order covers a
    // character that no font has.
    struct Case {
        const char* name;
        QStringList preferred;
        QString sample;
        bool covered;
    } const cases[] = {
        {"a Chinese family first", {chineseFamily}, sample, true},
        {"a family that is not installed", {QStringLiteral("No Such Family Velmora")}, sample, true},
        {"a Latin family falls short; the Chinese ones still count",
         {QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")}, sample, true},
        {"nothing draws the character, whichever comes first",
         {chineseFamily}, QStringLiteral("檢測") + QString::fromUcs4(U"\U0010FFFD"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFontCoverage::Covers(c.sample, c.preferred), c.covered);
    }
}

TEST(FontCoverage, ACharacterThatNoFontHasIsNotCovered)
{
    struct Case {
        const char* name;
        QString sample;
        bool covered;
    } const cases[] = {
        {"ASCII needs no Chinese font", QStringLiteral("Velmora 1.0"), true},
        // A private-use character of the last plane: no font draws it.
        {"one undrawable character", QStringLiteral("檢測") + QString::fromUcs4(U"\U0010FFFD"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFontCoverage::Covers(c.sample), c.covered);
    }
}

}  // namespace
