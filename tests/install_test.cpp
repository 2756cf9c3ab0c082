// `cmake --install` puts the program, its desktop entry and its icon where the
// desktop menu looks for them (XDG: share/applications, share/icons/hicolor).

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int kPatienceMs = 120000;

class InstallTest : public ::testing::Test {
protected:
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
        ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAll().toStdString();
    }

    QString Installed(const char* relative) const { return prefix.filePath(QString::fromUtf8(relative)); }

    // The value of `key` in the entry's [Desktop Entry] group.
    QString EntryValue(const QString& key) const
    {
        QFile file(Installed("share/applications/velmora.desktop"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QString text = QString::fromUtf8(file.readAll());
        const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                      QRegularExpression::MultilineOption);
        return line.match(text).captured(1);
    }

    QTemporaryDir prefix;
};

TEST_F(InstallTest, ProgramEntryAndIconLandWhereTheMenuFindsThem)
{
    const QFileInfo program(Installed("bin/velmora"));
    EXPECT_TRUE(program.isFile());
    EXPECT_TRUE(program.isExecutable());

    ASSERT_TRUE(QFileInfo(Installed("share/applications/velmora.desktop")).isFile());
    EXPECT_EQ(EntryValue(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(EntryValue(QStringLiteral("Name")), QStringLiteral("Velmora"));
    EXPECT_EQ(EntryValue(QStringLiteral("Exec")), program.fileName());
    EXPECT_EQ(EntryValue(QStringLiteral("Terminal")), QStringLiteral("false"));

    // The entry names its icon by theme name; the icon is in the hicolor theme
    // that every desktop falls back to.
    const QString icon = EntryValue(QStringLiteral("Icon"));
    ASSERT_FALSE(icon.isEmpty());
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
    check.start(validator, {Installed("share/applications/velmora.desktop")});
    ASSERT_TRUE(check.waitForFinished(kPatienceMs));
    const QString output = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("error"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("warning"))) << output.toStdString();
}

}  // namespace
