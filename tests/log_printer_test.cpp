// SPDX-License-Identifier: MIT
#include "cli/LogPrinter.h"

#include "log/LogWriter.h"
#include "platform/Codepage.h"
#include "support/Fakes.h"
#include "support/RecordingEvents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <memory>
#include <pty.h>
#include <unistd.h>

namespace {

using Style = CLogPrinter::Style;

// What a printer wrote into its stream.
class CapturedStream {
public:
    // The file is anonymous and is removed when it is closed.
    CapturedStream() : m_file(std::tmpfile()) {}
    // Owns the file and closes it exactly once.
    ~CapturedStream() { std::fclose(m_file); }
    std::FILE* File() { return m_file; }
    // Flushes so that text still in the stdio buffer is read too. Reading up to end of file leaves
    // the position at the end, so later writes by the printer append after what was read.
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
    // Decodes the bytes as UTF-8 and splits at each line feed. The empty piece after the final
    // line feed is dropped, so "a\n" gives one line.
    QStringList Lines()
    {
        QStringList lines = QString::fromStdString(Text()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.pop_back();
        return lines;
    }

private:
    // Owned by this object; the printer only writes to it.
    std::FILE* m_file;
};

// JSON always wins. --color=always gives colour even into a pipe, and it outranks NO_COLOR.
// --color=never gives plain text. In auto mode, only a set and non-empty NO_COLOR turns colour off
// on a terminal.
TEST(LogPrinterStyle, ColourOnlyOnATerminalWithoutNoColorUnlessTheOptionSays)
{
    using When = CLogPrinter::ColorWhen;
    struct Case {
        bool json;
        When when;
        bool terminal;
        const char* noColor;
        Style expected;
    };
    const Case cases[] = {
        {false, When::Auto, true, nullptr, Style::Colour},
        {false, When::Auto, false, nullptr, Style::Plain},
        {false, When::Auto, true, "1", Style::Plain},
        {false, When::Auto, true, "", Style::Colour},  // an empty NO_COLOR asks for nothing
        {true, When::Auto, true, nullptr, Style::Json},
        {true, When::Auto, false, "1", Style::Json},
        // --color=always: into a pipe too, and the option outranks NO_COLOR.
        {false, When::Always, false, nullptr, Style::Colour},
        {false, When::Always, true, "1", Style::Colour},
        {false, When::Always, false, "1", Style::Colour},
        {true, When::Always, true, nullptr, Style::Json},
        // --color=never: not even on a terminal.
        {false, When::Never, true, nullptr, Style::Plain},
        {false, When::Never, true, "", Style::Plain},
        {true, When::Never, false, nullptr, Style::Json},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogPrinter::ChooseStyle(c.json, c.when, c.terminal, c.noColor), c.expected)
            << c.json << static_cast<int>(c.when) << c.terminal << (c.noColor ? c.noColor : "(unset)");
}

// Uses real descriptors. A pty's slave side counts as a terminal, while a pipe's write end does
// not. NO_COLOR is read from the environment, and the test puts the caller's value back at the
// end.
TEST(LogPrinterStyle, ATerminalIsToldFromAPipe)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const char* saved = std::getenv("NO_COLOR");
    // The value is copied because the pointer getenv returned may not survive the setenv and
    // unsetenv calls below.
    const std::string savedValue = saved ? saved : "";

    using When = CLogPrinter::ColorWhen;
    unsetenv("NO_COLOR");
    EXPECT_EQ(CLogPrinter::StyleFor(false, When::Auto, slave), Style::Colour);
    EXPECT_EQ(CLogPrinter::StyleFor(false, When::Auto, pipeFds[1]), Style::Plain);
    EXPECT_EQ(CLogPrinter::StyleFor(true, When::Auto, slave), Style::Json);
    EXPECT_EQ(CLogPrinter::StyleFor(false, When::Always, pipeFds[1]), Style::Colour);
    setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(CLogPrinter::StyleFor(false, When::Auto, slave), Style::Plain);
    EXPECT_EQ(CLogPrinter::StyleFor(false, When::Always, slave), Style::Colour);

    if (saved)
        setenv("NO_COLOR", savedValue.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    for (int fd : {master, slave, pipeFds[0], pipeFds[1]})
        close(fd);
}

TEST(LogPrinterFormat, EachStyleShowsTheLineOnce)
{
    const CLogPrinter::Line line{"[09:05:03] 取得IP 203.0.113.5", kLogOrange, LogKind::Result};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2026-01-01 09:05:03. tm_gmtoff of
    // 28800 seconds gives +08:00.
    std::tm when{.tm_sec = 3, .tm_min = 5, .tm_hour = 9, .tm_mday = 1, .tm_mon = 0, .tm_year = 126};
    when.tm_gmtoff = 8 * 3600;

    EXPECT_EQ(CLogPrinter::Format(Style::Plain, line, when), line.text + "\n");
    // The Result kind's code 1;95 wraps the text and is reset before the line feed.
    EXPECT_EQ(CLogPrinter::Format(Style::Colour, line, when), "\x1b[1;95m" + line.text + "\x1b[0m\n");

    const std::string json = CLogPrinter::Format(Style::Json, line, when);
    ASSERT_EQ(json.back(), '\n');
    // The only line feed is the last byte, so every record is exactly one line.
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(object.value("time").toString(), "2026-01-01T09:05:03+08:00");
    EXPECT_EQ(object.value("color").toString(), "#FF8000");
    EXPECT_EQ(object.value("kind").toString(), "result");
    EXPECT_EQ(object.value("text").toString(), QString::fromStdString(line.text));
    // QJsonObject sorts its keys. This checks that exactly these four are present, not the order
    // they were written in.
    EXPECT_EQ(object.keys(), QStringList({"color", "kind", "text", "time"}));
}

// Each kind has its own colour among the 16 standard ones, by kind and not by
// the window's colour, and its name in the JSON form.
TEST(LogPrinterFormat, EveryKindHasItsColourAndName)
{
    const struct {
        LogKind kind;
        const char* sgr;
        const char* name;
    } cases[] = {
        {LogKind::Banner, "90", "banner"},   {LogKind::Step, "94", "step"},
        {LogKind::Result, "1;95", "result"}, {LogKind::Warning, "31", "warning"},
        {LogKind::Error, "1;91", "error"},   {LogKind::Advice, "35", "advice"},
        {LogKind::Separator, "90", "separator"},
    };
    // All fields are zero; the time does not affect the colour or kind being checked.
    const std::tm when{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same window colour for every kind: only the kind may choose.
        const CLogPrinter::Line line{"text", kLogRed, c.kind};
        EXPECT_EQ(CLogPrinter::Format(Style::Colour, line, when), std::string("\x1b[") + c.sgr + "mtext\x1b[0m\n");
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(CLogPrinter::Format(Style::Json, line, when))).object();
        EXPECT_EQ(object.value("kind").toString().toStdString(), c.name);
        // The JSON colour still comes from the window's colour, not from the kind.
        EXPECT_EQ(object.value("color").toString(), "#FF0000");
    }
}

// The 16 standard colours as xterm shows them by default; docs/CLI.md gives the
// same values and the contrast that this test computes.
constexpr std::uint32_t XtermRgb(int sgr)
{
    constexpr std::uint32_t kNormal[] = {0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5};
    constexpr std::uint32_t kBright[] = {0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    // Codes 30–37 index the normal row and 90–97 the bright row. For example, 94 gives kBright[4]
    // = 0x5C5CFF. Other codes would index out of range, so callers check the range first.
    return sgr >= 90 ? kBright[sgr - 90] : kNormal[sgr - 30];
}

// WCAG 2's relative luminance and contrast ratio.
double Luminance(std::uint32_t rgb)
{
    // Scales a channel to 0–1 and linearises it. Values at or below 0.03928 use the straight
    // division.
    auto channel = [](unsigned value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // Weights red, green and blue and sums them. White gives 1 and black gives 0.
    return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

double Contrast(std::uint32_t a, std::uint32_t b)
{
    // Order does not matter; white on black gives (1 + 0.05) / (0 + 0.05) = 21.
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(LogPrinterColours, EveryKindReadsOnBlackAndOnWhiteAsTheManualSays)
{
    // The manual is read from under VELMORA_SOURCE_DIR, which must be set in the environment.
    std::ifstream file(std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/docs/CLI.md");
    ASSERT_TRUE(file) << "docs/CLI.md";
    const std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const CLogPrinter::KindColour& colour : CLogPrinter::KindColours()) {
        const std::string name(LogKindName(colour.kind));
        SCOPED_TRACE(name);
        // Only the 16 standard codes are allowed, which also keeps XtermRgb within its tables.
        ASSERT_TRUE((colour.sgr >= 30 && colour.sgr <= 37) || (colour.sgr >= 90 && colour.sgr <= 97));
        const std::uint32_t rgb = XtermRgb(colour.sgr);
        const double onBlack = Contrast(rgb, 0x000000);
        const double onWhite = Contrast(rgb, 0xFFFFFF);
        EXPECT_GE(onBlack, 3.0);
        EXPECT_GE(onWhite, 3.0);
        // The manual's row: | `step` | `94` | ... | `#5C5CFF` | 4.43:1 | 4.74:1 |
        const size_t row = manual.find("| `" + name + "` | `");
        ASSERT_NE(row, std::string::npos) << "no row for the kind in docs/CLI.md";
        const std::string line = manual.substr(row, manual.find('\n', row) - row);
        // Cells hold the SGR code, the colour as six upper-case hex digits, and both ratios
        // rounded to two decimals.
        for (const std::string& cell :
             {"`" + CLogPrinter::KindSgr(colour.kind) + "`", platform::Format("`#%06X`", rgb),
              platform::Format("| %.2f:1 |", onBlack), platform::Format("| %.2f:1 |", onWhite)})
            EXPECT_NE(line.find(cell), std::string::npos) << cell << " not in: " << line;
    }
}

TEST(LogPrinterFormat, IsoTimeShowsTheOffsetFromUtc)
{
    // The date and time stay fixed; only tm_gmtoff changes. −19800 seconds gives −05:30, and 49500
    // gives +13:45.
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
    // Each C0 control including tab, DEL, and each C1 control (UTF-8 encoded or as a bare byte)
    // becomes one "?". Each byte of invalid UTF-8 also becomes "?": the cut pair gives two, the
    // overlong forms two and three, and the surrogate three. In "\xb3\x73", only the lead byte is
    // invalid, so "s" survives. Valid non-control text, such as NBSP and the emoji, passes through
    // unchanged.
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

    // No kind is given. The colour form below uses 94, the step code, and the escape inside the
    // text is still neutered within that colour.
    const CLogPrinter::Line hostile{"\x1b[31mred", 0};
    const std::tm when{};
    EXPECT_EQ(CLogPrinter::Format(Style::Plain, hostile, when), "?[31mred\n");
    EXPECT_EQ(CLogPrinter::Format(Style::Colour, hostile, when), "\x1b[94m?[31mred\x1b[0m\n");
}

TEST(LogPrinterFormat, JsonStringsParseBackToTheSameText)
{
    // The NUL case is built with an explicit length of 10 so the NUL stays in the string. Quotes,
    // backslashes and control bytes must all come back unchanged.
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
    const std::tm when{};
    for (const std::string& text : cases) {
        const std::string json = CLogPrinter::Format(Style::Json, CLogPrinter::Line{text, 0, LogKind::Step}, when);
        // Escaping must keep embedded line feeds and returns from splitting the record.
        EXPECT_EQ(json.find('\n'), json.size() - 1);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
        EXPECT_EQ(doc.object().value("text").toString().toStdString(), text);
    }
}

// The printer as a log sink: each line printed as it is written, with the
// colour and kind it was written with.
class LogPrinterAsSink : public ::testing::Test {
protected:
    // Hands every line and piece of advice to the printer and to a record.
    class Tee final : public ILogSink {
    public:
        // Holds both sinks by reference; they must outlive the Tee.
        Tee(ILogSink& first, ILogSink& second) : m_first(first), m_second(second) {}
        // Forwards to the first sink and then the second, with the same arguments, so the record
        // sees exactly what the printer was given.
        void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
        {
            m_first.AddLogLine(text, color, kind);
            m_second.AddLogLine(text, color, kind);
        }
        void AddAdvice(const CAdvice& advice) override
        {
            m_first.AddAdvice(advice);
            m_second.AddAdvice(advice);
        }

    private:
        ILogSink& m_first;
        ILogSink& m_second;
    };

    // The fake clock makes timed lines read 09:05:03 and JSON times start 2026-01-01T09:05:03.
    testing_support::FakeClock clock;
    platform::ScopedFake<platform::IClock> fakeClock{clock};
    CapturedStream out;
};

TEST_F(LogPrinterAsSink, PrintsEachLineAsItIsWritten)
{
    // Big5 input comes out as UTF-8 in the stream, since Lines decodes the bytes as UTF-8.
    CLogPrinter printer(out.File(), Style::Plain);
    CLogWriter log(printer);
    log.AddTimedLine(LogKind::Step, testing_support::Big5("取得本機 IP 位址..."), 0, 64, 0);
    // Printed at once, not when the run ends.
    EXPECT_EQ(out.Lines(), QStringList({"[09:05:03] 取得本機 IP 位址..."}));
    log.AddSeparatorLine();
    log.AddTealLine(LogKind::Advice, "%s", testing_support::Big5("您也可以先執行本機測試，確認網路服務之正確性。").c_str());
    // The separator's line feed starts no line of its own.
    EXPECT_EQ(out.Lines(), QStringList({"[09:05:03] 取得本機 IP 位址...", QString(89, QLatin1Char('_')),
                                        "您也可以先執行本機測試，確認網路服務之正確性。"}));
}

TEST_F(LogPrinterAsSink, JsonLinesCarryTheColourAndKindTheyWereWrittenWith)
{
    // Every line passes through the Tee, so the printed lines can be compared one by one with what
    // the writer sent.
    CLogPrinter printer(out.File(), Style::Json);
    testing_support::RecordingEvents record;
    Tee tee(printer, record);
    CLogWriter log(tee);
    log.AddBlueLine(LogKind::Banner, "%s", std::string(79, '*').c_str());
    log.AddTimedLine(LogKind::Step, testing_support::Big5("開始偵測 IP 位址..."), kLogNavy);
    log.AddTimedLine(LogKind::Result, "取得IP 203.0.113.5", kLogOrange);
    log.AddTimedLine(LogKind::Error, testing_support::Big5("無法取得本機 IP 位址！"), kLogMaroon);
    log.AddTimedLine(LogKind::Warning, testing_support::Big5("注意"), kLogRed);
    log.AddTealLine(LogKind::Advice, "%s", testing_support::Big5("建議").c_str());
    log.AddSeparatorLine();

    const QStringList printed = out.Lines();
    const std::vector<testing_support::LogLine> written = record.Lines();
    ASSERT_EQ(printed.size(), static_cast<qsizetype>(written.size()));
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject object = QJsonDocument::fromJson(printed[static_cast<qsizetype>(i)].toUtf8()).object();
        // The separator's text ends in a line feed that JSON must not carry, so it is removed
        // before comparing.
        EXPECT_EQ(object.value("text").toString(), QString(written[i].text).remove(QLatin1Char('\n')));
        EXPECT_EQ(object.value("kind").toString().toStdString(), LogKindName(written[i].kind));
        EXPECT_EQ(object.value("color").toString().toStdString(),
                  platform::Format("#%02X%02X%02X", LogColorRed(written[i].color), LogColorGreen(written[i].color),
                                   LogColorBlue(written[i].color)));
        EXPECT_TRUE(object.value("time").toString().startsWith("2026-01-01T09:05:03"))
            << object.value("time").toString().toStdString();
    }
    // Index 2 is the third line, written with kLogOrange.
    EXPECT_EQ(QJsonDocument::fromJson(printed[2].toUtf8()).object().value("color").toString(), "#FF8000");
    EXPECT_EQ(QJsonDocument::fromJson(printed.back().toUtf8()).object().value("text").toString(),
              QString(89, QLatin1Char('_')));
}

// Unlike the window's list, which keeps 251 lines, the printer drops none of the 300.
TEST_F(LogPrinterAsSink, PrintsEveryLineHoweverMany)
{
    CLogPrinter printer(out.File(), Style::Json);
    CLogWriter log(printer);
    for (int i = 0; i < 300; ++i)
        log.AddTimedLine(LogKind::Step, platform::Format("line %d", i), 255, 0, 0);

    const QStringList printed = out.Lines();
    ASSERT_EQ(printed.size(), 300);
    for (int i = 0; i < 300; ++i) {
        const QJsonObject object = QJsonDocument::fromJson(printed[i].toUtf8()).object();
        EXPECT_EQ(object.value("text").toString(), QStringLiteral("[09:05:03] line %1").arg(i));
        EXPECT_EQ(object.value("color").toString(), "#FF0000");
    }
}

// The engine's typed advice, worded with velmora-cli's commands where the
// window names its buttons and menu.
TEST_F(LogPrinterAsSink, WordsAdviceWithItsOwnCommands)
{
    struct Case {
        CAdvice advice;
        std::vector<std::pair<QString, QString>> lines;  // text and kind
        const char* colour;
    };
    // Pairs a line's text with the kind "advice".
    const auto advice = [](const char* text) { return std::pair{QString::fromUtf8(text), QStringLiteral("advice")}; };
    const Case cases[] = {
        {{Advice::MapThenTest},
         {advice("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"),
          advice("完成 IP 對應或調整網路設定之後，您可以執行 velmora-cli test 通訊埠 進行測試。"),
          advice("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"),
          advice("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"),
          advice("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"),
          advice("您也可以先執行 velmora-cli local-test 通訊埠 進行本機測試，確認網路服務之正確性。")},
         "#008080"},
        {{Advice::NatLoopback},
         {advice("若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。")},
         "#008080"},
        {{Advice::RemovePermanentForward, 8080},
         {{QString::fromUtf8("[09:05:03] 這項轉送是永久的，不會自動到期；請以 velmora-cli close 8080 移除"),
           QStringLiteral("warning")}},
         "#FF0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.advice.what));
        CapturedStream json;
        {
            // Printing one advice directly, with no writer involved. The printer is destroyed
            // before the stream is read.
            CLogPrinter printer(json.File(), Style::Json);
            printer.AddAdvice(c.advice);
        }
        const QStringList printed = json.Lines();
        ASSERT_EQ(printed.size(), static_cast<qsizetype>(c.lines.size()));
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const QJsonObject object = QJsonDocument::fromJson(printed[static_cast<qsizetype>(i)].toUtf8()).object();
            EXPECT_EQ(object.value("text").toString(), c.lines[i].first);
            EXPECT_EQ(object.value("kind").toString(), c.lines[i].second);
            EXPECT_EQ(object.value("color").toString(), c.colour);
        }
        // No line may use the window's button wording or its corner-bracket quotes.
        for (const QString& line : printed)
            EXPECT_FALSE(line.contains(QStringLiteral("按鈕")) || line.contains(QStringLiteral("「")))
                << line.toStdString();
    }
}

TEST_F(LogPrinterAsSink, ALineThatCannotBeWrittenIsReported)
{
    // /dev/full accepts the open and fails each write with ENOSPC.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "/dev/full is not writable here";
    std::vector<int> errors;
    {
        // The printer writes to the stream but does not close it; the test closes it after the
        // printer is destroyed.
        CLogPrinter printer(full, Style::Plain);
        printer.SetWriteFailureHandler([&errors](int error) { errors.push_back(error); });
        CLogWriter log(printer);
        log.AddTimedLine(LogKind::Step, "one", kLogNavy);
        log.AddSeparatorLine();
    }
    std::fclose(full);
    // One ENOSPC per line: a failed line is reported once, and the next line is still tried.
    EXPECT_EQ(errors, std::vector<int>({ENOSPC, ENOSPC}));
}

}  // namespace
