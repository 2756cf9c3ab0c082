// SPDX-License-Identifier: MIT
// `cmake --install` puts the program, its desktop entry, its AppStream metainfo,
// its icon and its manual pages where the desktop and man look for them (XDG:
// share/applications, share/metainfo, share/icons/hicolor; share/man/man1).

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The time limit, two minutes, applied to each child process these tests start.
constexpr int kPatienceMs = 120000;
// The name under which the desktop knows the program; the window sets the same.
const QString kAppId = QStringLiteral(VELMORA_APP_ID);

struct ToolRun {
    // Stays -1 when the tool timed out or did not exit normally.
    int exitCode = -1;
    QString output;  // standard output and error together
};

// Runs a tool with the system environment plus "KEY=VALUE" overrides. Each entry is split at its
// first '=', so "A=b=c" sets A to "b=c". A timeout returns the default ToolRun (-1, empty output);
// a crash gives -1 with the output.
ToolRun RunTool(const QString& program, const QStringList& args, const QStringList& env = {})
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : env)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    tool.setProcessEnvironment(environment);
    tool.start(program, args);
    if (!tool.waitForFinished(kPatienceMs))
        return {};
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, QString::fromUtf8(tool.readAll())};
}

class InstallTest : public ::testing::Test {
protected:
    // Each test installs the build tree into its own fresh temporary prefix. With no build
    // directory in the environment, the tests skip instead of failing.
    void SetUp() override
    {
        const QByteArray binaryDir = qgetenv("VELMORA_BINARY_DIR");
        if (binaryDir.isEmpty())
            GTEST_SKIP() << "VELMORA_BINARY_DIR is not set";
        ASSERT_TRUE(prefix.isValid());
        QProcess cmake;
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QString::fromLocal8Bit(binaryDir),
                                              QStringLiteral("--prefix"), prefix.path()});
        ASSERT_TRUE(cmake.waitForFinished(kPatienceMs)) << "cmake --install did not finish";
        // The install output is printed only when the exit code is not zero.
        ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAll().toStdString();
    }

    // Absolute path of a file inside the install prefix; the QString overload serves paths that
    // are built at run time.
    QString Installed(const char* relative) const { return prefix.filePath(QString::fromUtf8(relative)); }
    QString Installed(const QString& relative) const { return prefix.filePath(relative); }
    // The desktop entry and the metainfo file are both named after the application id.
    QString DesktopEntry() const { return Installed(QStringLiteral("share/applications/%1.desktop").arg(kAppId)); }
    QString Metainfo() const { return Installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId)); }

    // The value of `key` in the entry's [Desktop Entry] group.
    QString EntryValue(const QString& key) const
    {
        QFile file(DesktopEntry());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QString text = QString::fromUtf8(file.readAll());
        const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                      QRegularExpression::MultilineOption);
        return line.match(text).captured(1);
    }

    // Removed with its contents when the fixture is destroyed, so no installed files outlive a
    // test.
    QTemporaryDir prefix;
};

TEST_F(InstallTest, ProgramEntryAndIconLandWhereTheMenuFindsThem)
{
    const QFileInfo program(Installed("bin/velmora"));
    EXPECT_TRUE(program.isFile());
    EXPECT_TRUE(program.isExecutable());

    ASSERT_TRUE(QFileInfo(DesktopEntry()).isFile()) << DesktopEntry().toStdString();
    EXPECT_EQ(EntryValue(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(EntryValue(QStringLiteral("Name")), QStringLiteral("Velmora"));
    // Exec must be the bare program name, not a path, so the desktop finds it on PATH.
    EXPECT_EQ(EntryValue(QStringLiteral("Exec")), program.fileName());
    EXPECT_EQ(EntryValue(QStringLiteral("Terminal")), QStringLiteral("false"));
    EXPECT_EQ(EntryValue(QStringLiteral("StartupNotify")), QStringLiteral("true"));

    // The entry names its icon by theme name; the icon is in the hicolor theme
    // that every desktop falls back to.
    const QString icon = EntryValue(QStringLiteral("Icon"));
    ASSERT_FALSE(icon.isEmpty());
    // The icon path is built from the entry's Icon value plus ".svg" in the scalable apps
    // directory of hicolor.
    const QString iconPath = Installed("share/icons/hicolor/scalable/apps/") + icon + QStringLiteral(".svg");
    ASSERT_TRUE(QFileInfo(iconPath).isFile()) << iconPath.toStdString();
    EXPECT_TRUE(QSvgRenderer(iconPath).isValid());
}

TEST_F(InstallTest, DesktopEntryPassesTheValidator)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(validator, {DesktopEntry()});
    ASSERT_TRUE(check.waitForFinished(kPatienceMs));
    const QString output = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
    // Besides the exit code, any output that contains "error" or "warning" (lower case) fails the
    // test.
    EXPECT_FALSE(output.contains(QStringLiteral("error"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("warning"))) << output.toStdString();
}

TEST_F(InstallTest, MetainfoNamesTheEntryAndPassesTheValidator)
{
    QFile file(Metainfo());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << Metainfo().toStdString();
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(&file));
    const QDomElement component = doc.documentElement();
    EXPECT_EQ(component.attribute(QStringLiteral("type")), QStringLiteral("desktop-application"));
    EXPECT_EQ(component.firstChildElement(QStringLiteral("id")).text(), kAppId);
    EXPECT_EQ(component.firstChildElement(QStringLiteral("project_license")).text(), QStringLiteral("MIT"));
    const QDomElement launchable = component.firstChildElement(QStringLiteral("launchable"));
    EXPECT_EQ(launchable.attribute(QStringLiteral("type")), QStringLiteral("desktop-id"));
    // The launchable names the desktop file by its file name, not its path.
    EXPECT_EQ(launchable.text(), QFileInfo(DesktopEntry()).fileName());
    // Only the first element under releases is checked, and its version must be the build's
    // version text.
    const QDomElement release = component.firstChildElement(QStringLiteral("releases")).firstChildElement();
    EXPECT_EQ(release.attribute(QStringLiteral("version")), QStringLiteral(VELMORA_VERSION_TEXT));

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    // The structural checks above run first, so a missing validator skips only the validation.
    if (validator.isEmpty())
        GTEST_SKIP() << "appstreamcli is not installed (Debian package appstream)";
    // --no-net: the validator would otherwise fetch the URLs that the file names.
    const ToolRun check = RunTool(validator, {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                              QStringLiteral("--strict"), Metainfo()});
    // RunTool turns a timeout into exit code -1, which fails here along with the tool's output.
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
}

TEST_F(InstallTest, ManualPagesRenderWithoutWarnings)
{
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty())
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    for (const char* page : {"velmora", "velmora-cli"}) {
        SCOPED_TRACE(page);
        const QString path = Installed(QStringLiteral("share/man/man1/%1.1").arg(QString::fromUtf8(page)));
        ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        // --warnings makes groff report what it could not lay out; the output
        // goes to standard output, the warnings to standard error.
        QProcess render;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // A fixed locale and an 80-column width make the rendered text and the warnings
        // independent of the machine.
        environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        render.setProcessEnvironment(environment);
        // -l renders the file at that path rather than a page looked up by name; -E sets the
        // output encoding to UTF-8.
        render.start(man, {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                           QStringLiteral("-l"), path});
        ASSERT_TRUE(render.waitForFinished(kPatienceMs));
        const QString text = QString::fromUtf8(render.readAllStandardOutput());
        // The default channel mode keeps standard output and standard error apart, so the page
        // text and the warnings are read separately.
        const QString warnings = QString::fromUtf8(render.readAllStandardError());
        EXPECT_EQ(render.exitCode(), 0) << warnings.toStdString();
        EXPECT_TRUE(warnings.isEmpty()) << warnings.toStdString();
        // The Chinese page, then the English summary; and the options it documents.
        EXPECT_TRUE(text.contains(QStringLiteral("名稱"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("SUMMARY IN ENGLISH")));
        EXPECT_TRUE(text.contains(QStringLiteral("--help")));
        EXPECT_TRUE(text.contains(QStringLiteral("--version")));
    }
}

// velmora-cli's page names every option of its help text and every kind of line
// that its JSON output can carry.
TEST_F(InstallTest, TheCliManualPageNamesEveryOptionAndLineKind)
{
    QFile page(Installed(QStringLiteral("share/man/man1/velmora-cli.1")));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << page.fileName().toStdString();
    // Troff writes a hyphen in an option as "\-".
    const QString text = QString::fromUtf8(page.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    // Each word is a plain substring search over the whole page, so a short word like "auto"
    // passes wherever it appears.
    for (const char* word : {"--json", "--permanent", "--color=", "auto", "always", "never", "--banner", "NO_COLOR",
                             "banner", "step", "result", "warning", "error", "advice", "separator"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(word))) << word;
}

}  // namespace
