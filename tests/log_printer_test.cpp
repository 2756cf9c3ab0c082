#include "app/LogPrinter.h"

#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "support/Fakes.h"
#include "support/LogView.h"
#include "platform/Codepage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <pty.h>
#include <unistd.h>

namespace {

using Style = CLogPrinter::Style;

// What a printer wrote into its stream.
class CapturedStream {
public:
    CapturedStream() : m_file(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(m_file); }
    std::FILE* File() { return m_file; }
    std::string Text()
    {
        std::fflush(m_file);
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            text.append(buffer, n);
        return text;
    }
    QStringList Lines()
    {
        QStringList lines = QString::fromStdString(Text()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.pop_back();
        return lines;
    }

private:
    std::FILE* m_file;
};

TEST(LogPrinterStyle, ColourOnlyOnATerminalWithoutNoColor)
{
    struct Case {
        bool json;
        bool terminal;
        const char* noColor;
        Style expected;
    };
    const Case cases[] = {
        {false, true, nullptr, Style::Colour},
        {false, false, nullptr, Style::Plain},
        {false, true, "1", Style::Plain},
        {false, true, "", Style::Colour},  // an empty NO_COLOR asks for nothing
        {true, true, nullptr, Style::Json},
        {true, false, "1", Style::Json},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogPrinter::ChooseStyle(c.json, c.terminal, c.noColor), c.expected)
            << c.json << c.terminal << (c.noColor ? c.noColor : "(unset)");
}

TEST(LogPrinterStyle, ATerminalIsToldFromAPipe)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const char* saved = std::getenv("NO_COLOR");
    const std::string savedValue = saved ? saved : "";

    unsetenv("NO_COLOR");
    EXPECT_EQ(CLogPrinter::StyleFor(false, slave), Style::Colour);
    EXPECT_EQ(CLogPrinter::StyleFor(false, pipeFds[1]), Style::Plain);
    EXPECT_EQ(CLogPrinter::StyleFor(true, slave), Style::Json);
    setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(CLogPrinter::StyleFor(false, slave), Style::Plain);

    if (saved)
        setenv("NO_COLOR", savedValue.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    for (int fd : {master, slave, pipeFds[0], pipeFds[1]})
        close(fd);
}

TEST(LogPrinterFormat, EachStyleShowsTheLineOnce)
{
    const CLogPrinter::Line line{"[09:05:03] 取得IP 203.0.113.5", kLogOrange};
    std::tm when{.tm_sec = 3, .tm_min = 5, .tm_hour = 9, .tm_mday = 1, .tm_mon = 0, .tm_year = 126};
    when.tm_gmtoff = 8 * 3600;

    EXPECT_EQ(CLogPrinter::Format(Style::Plain, line, when), line.text + "\n");
    EXPECT_EQ(CLogPrinter::Format(Style::Colour, line, when), "\x1b[38;2;255;128;0m" + line.text + "\x1b[0m\n");

    const std::string json = CLogPrinter::Format(Style::Json, line, when);
    ASSERT_EQ(json.back(), '\n');
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(object.value("time").toString(), "2026-01-01T09:05:03+08:00");
    EXPECT_EQ(object.value("color").toString(), "#FF8000");
    EXPECT_EQ(object.value("text").toString(), QString::fromStdString(line.text));
    EXPECT_EQ(object.size(), 3);
}

TEST(LogPrinterFormat, IsoTimeShowsTheOffsetFromUtc)
{
    std::tm when{.tm_sec = 59, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 125};
    const std::pair<long, const char*> cases[] = {
        {0, "2025-12-31T23:59:59+00:00"},
        {8 * 3600, "2025-12-31T23:59:59+08:00"},
        {-(5 * 3600 + 30 * 60), "2025-12-31T23:59:59-05:30"},
        {13 * 3600 + 45 * 60, "2025-12-31T23:59:59+13:45"},
    };
    for (const auto& [offset, expected] : cases) {
        when.tm_gmtoff = offset;
        EXPECT_EQ(CLogPrinter::IsoTime(when), expected);
    }
}

TEST(LogPrinterFormat, ControlCharactersNeverReachTheTerminal)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain 203.0.113.5", "plain 203.0.113.5"},
        {"\x1b]0;title\x07rest", "?]0;title?rest"},
        {"a\x1b[2Jb", "a?[2Jb"},
        {"bell\x07", "bell?"},
        {"del\x7f", "del?"},
        {"csi \xc2\x9b" "31m", "csi ?31m"},           // C1 control in UTF-8
        {"\xc2\xa0nbsp \xe9\x80\xa3", "\xc2\xa0nbsp \xe9\x80\xa3"},  // not controls
        {"tab\there", "tab?here"},
        {"raw csi \x9b" "31m and \x85", "raw csi ?31m and ?"},  // 8-bit C1 bytes alone
        {"cut \xe9\x80", "cut ??"},
        {"overlong \xc0\xaf \xe0\x80\x9b", "overlong ?? ???"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"big5 \xb3\x73", "big5 ?s"},  // code page 950 bytes that were never decoded
        {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(CLogPrinter::Printable(in), expected);

    const CLogPrinter::Line hostile{"\x1b[31mred", 0};
    const std::tm when{};
    EXPECT_EQ(CLogPrinter::Format(Style::Plain, hostile, when), "?[31mred\n");
    EXPECT_EQ(CLogPrinter::Format(Style::Colour, hostile, when), "\x1b[38;2;0;0;0m?[31mred\x1b[0m\n");
}

TEST(LogPrinterFormat, JsonStringsParseBackToTheSameText)
{
    const std::string cases[] = {
        "",
        "quote \" and backslash \\",
        "line\nfeed\rreturn\ttab",
        std::string("nul \0 byte", 10),
        "\x01\x1f\x7f controls",
        "連線測試成功，系統回覆時間： Sat Dec 12 16:25:12 2026",
        "\xef\xbf\xbd replacement",
        "</script>",
    };
    for (const std::string& text : cases) {
        const std::string json = "[" + CLogPrinter::JsonString(text) + "]";
        EXPECT_EQ(json.find('\n'), std::string::npos);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
        EXPECT_EQ(doc.array().at(0).toString().toStdString(), text);
    }
}

// The printer on a real window's log.
class LogPrinterOnWindow : public ::testing::Test {
protected:
    void SetUp() override { dlg.Create(); }

    testing_support::FakeClock clock;
    platform::ScopedFake<platform::IClock> fakeClock{clock};
    CMainDlg dlg;
    CapturedStream out;
};

TEST_F(LogPrinterOnWindow, PrintsTheLinesAlreadyThereThenEachLineAsItIsWritten)
{
    CLogPrinter printer(out.File(), Style::Plain);
    printer.Attach(dlg.m_lstLog->Model());
    const auto banner = testing_support::LogLines(dlg);
    ASSERT_EQ(out.Lines().size(), banner.size());

    dlg.AddTimedLine(LogKind::Step, testing_support::Big5("取得本機 IP 位址..."), 0, 64, 0);
    // Printed at once, not when the run ends.
    EXPECT_EQ(out.Lines().back(), "[09:05:03] 取得本機 IP 位址...");
    dlg.AddSeparatorLine();
    dlg.AddTealLine(LogKind::Advice, "%s", testing_support::Big5("您也可以先執行本機測試，確認網路服務之正確性。").c_str());

    const QStringList printed = out.Lines();
    const auto log = testing_support::LogLines(dlg);
    ASSERT_EQ(printed.size(), static_cast<qsizetype>(log.size()));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(printed[static_cast<qsizetype>(i)], QString(log[i].text).remove(QLatin1Char('\n'))) << i;
        EXPECT_EQ(printer.Lines()[i].color, log[i].color) << i;
    }
    EXPECT_EQ(printed[printed.size() - 2], QString(89, QLatin1Char('_')));
}

TEST_F(LogPrinterOnWindow, KeepsPrintingOnceTheLogDropsItsOldestLines)
{
    CLogPrinter printer(out.File(), Style::Json);
    printer.Attach(dlg.m_lstLog->Model());
    const int before = dlg.m_lstLog->GetCount();
    for (int i = 0; i < 300; ++i)
        dlg.AddTimedLine(LogKind::Step, platform::Format("line %d", i), 255, 0, 0);
    ASSERT_EQ(dlg.m_lstLog->GetCount(), 251);

    const QStringList printed = out.Lines();
    ASSERT_EQ(printed.size(), before + 300);
    for (int i = 0; i < 300; ++i) {
        const QJsonObject object = QJsonDocument::fromJson(printed[before + i].toUtf8()).object();
        EXPECT_EQ(object.value("text").toString(), QStringLiteral("[09:05:03] line %1").arg(i));
        EXPECT_EQ(object.value("color").toString(), "#FF0000");
    }
}

TEST_F(LogPrinterOnWindow, StopsPrintingWhenDestroyed)
{
    {
        CLogPrinter printer(out.File(), Style::Plain);
        printer.Attach(dlg.m_lstLog->Model());
    }
    const qsizetype printed = out.Lines().size();
    dlg.AddTimedLine(LogKind::Step, "after", 0, 0, 0);
    EXPECT_EQ(out.Lines().size(), printed);
}

}  // namespace
