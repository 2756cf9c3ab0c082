// SPDX-License-Identifier: MIT
// The log's writers: what each hands its sink (text, colour, kind), the time
// stamp, typed advice and its wording, and the bound of the log model.

#include "log/Advice.h"
#include "log/LogModel.h"
#include "log/LogModelSink.h"
#include "log/LogWriter.h"
#include "support/Fakes.h"
#include "support/RecordingEvents.h"

#include <functional>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

class LogWriterTest : public ::testing::Test {
protected:
    // Declared before useClock so that the clock already exists when it is handed over, because
    // members are built in declaration order.
    FakeClock clock;  // 09:05:03 local time
    platform::ScopedFake<platform::IClock> useClock{clock};
    RecordingEvents sink;
    // Built from sink, which is declared earlier and so is constructed first; every writer call
    // below lands in sink.
    CLogWriter log{sink};
};

// One row per writer call: the call to make and the single line the sink must then hold.
struct WriterCase {
    const char* name;
    std::function<void(CLogWriter&)> write;
    std::string expected;  // bytes as handed to the sink
    LogColor color;
    LogKind kind;  // as the writer was told, whatever the colour
};

TEST_F(LogWriterTest, EachWriterHandsOnItsTextColourAndKind)
{
    using K = LogKind;
    // Timed colours pack as 0x00BBGGRR, with each component cut to its low 8 bits. For example
    // (0,0,128) gives 0x800000, (1,2,3) gives 0x030201, (256,511,0x1FF) gives 0x00,0xFF,0xFF,
    // which is 0xFFFF00, and -1 gives 0xFF. Timed text is not formatted, so "%" passes through
    // unchanged. The teal and olive writers format their text printf-style, and all writers except
    // the separator strip CR and LF.
    const std::vector<WriterCase> cases = {
        {"timed", [](CLogWriter& w) { w.AddTimedLine(K::Step, "hello", 0, 0, 128); }, "[09:05:03] hello", 0x800000,
         K::Step},
        {"timed empty text is the stamp alone", [](CLogWriter& w) { w.AddTimedLine(K::Result, "", 1, 2, 3); },
         "[09:05:03] ", 0x030201, K::Result},
        {"timed line breaks removed", [](CLogWriter& w) { w.AddTimedLine(K::Error, "a\r\nb", 0, 0, 0); },
         "[09:05:03] ab", 0, K::Error},
        {"timed only line breaks", [](CLogWriter& w) { w.AddTimedLine(K::Warning, "\r\n\n\r", 0, 0, 0); },
         "[09:05:03] ", 0, K::Warning},
        {"timed percent unchanged", [](CLogWriter& w) { w.AddTimedLine(K::Step, "100% %s %%", 0, 0, 0); },
         "[09:05:03] 100% %s %%", 0, K::Step},
        {"timed colour components count by their low 8 bits",
         [](CLogWriter& w) { w.AddTimedLine(K::Step, "x", 256, 511, 0x1FF); }, "[09:05:03] x", 0xFFFF00, K::Step},
        {"timed negative component", [](CLogWriter& w) { w.AddTimedLine(K::Step, "x", -1, 0, 0); }, "[09:05:03] x",
         0x0000FF, K::Step},
        {"timed with a named colour", [](CLogWriter& w) { w.AddTimedLine(K::Advice, "x", kLogTeal); },
         "[09:05:03] x", kLogTeal, K::Advice},
        {"teal", [](CLogWriter& w) { w.AddTealLine(K::Advice, "a\r\nb"); }, "ab", 0x808000, K::Advice},
        {"teal formats its text", [](CLogWriter& w) { w.AddTealLine(K::Banner, "100%% %d", 7); }, "100% 7",
         0x808000, K::Banner},
        {"blue", [](CLogWriter& w) { w.AddBlueLine(K::Result, "\n"); }, "", 0xFF0000, K::Result},
        {"olive", [](CLogWriter& w) { w.AddOliveLine(K::Banner, "%s", "x\ny"); }, "xy", 0x008080, K::Banner},
        {"separator keeps its line feed", [](CLogWriter& w) { w.AddSeparatorLine(); }, std::string(89, '_') + "\n",
         0x000080, K::Separator},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that each case sees only the line its own call produced.
        sink.Clear();
        c.write(log);
        const std::vector<LogLine> lines = sink.Lines();
        // ASSERT_EQ returns from the whole test, so a miscount stops the remaining cases too.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].bytes, c.expected);
        EXPECT_EQ(lines[0].color, c.color);
        EXPECT_EQ(lines[0].kind, c.kind);
        // None of these plain writers passes typed advice on, whatever kind it was told.
        EXPECT_TRUE(sink.Advice().empty());
    }
}

TEST_F(LogWriterTest, TimeStampIsReadForEveryLine)
{
    log.AddTimedLine(LogKind::Step, "first", 0, 0, 0);
    // Moving the fake clock between calls shows the stamp is read for each line and not kept from
    // the first.
    clock.local.tm_hour = 23;
    clock.local.tm_min = 59;
    clock.local.tm_sec = 58;
    log.AddTimedLine(LogKind::Step, "second", 0, 0, 0);
    const std::vector<LogLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].bytes, "[09:05:03] first");
    EXPECT_EQ(lines[1].bytes, "[23:59:58] second");
}

TEST_F(LogWriterTest, ChineseTextKeepsItsBig5Bytes)
{
    // Big5 gives the Big5-encoded bytes of the text, so the check below covers multi-byte
    // characters passing through line-break stripping.
    const std::string text = Big5("取得本機IP位址： 192.168.1.10");
    log.AddTimedLine(LogKind::Step, text, 0, 128, 0);
    const std::vector<LogLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].bytes, "[09:05:03] " + text);
    // The sink also keeps a decoded form, which must read back as the original Chinese.
    EXPECT_EQ(lines[0].text, QStringLiteral("[09:05:03] 取得本機IP位址： 192.168.1.10"));
}

// Advice reaches the sink typed, with its port, in its place among the lines.
TEST_F(LogWriterTest, AdviceReachesTheSinkTypedAndInItsPlace)
{
    log.AddSeparatorLine();
    // Called without a port, so the advice is recorded with port 0.
    log.AddAdvice(Advice::MapThenTest);
    log.AddAdvice(Advice::RemovePermanentForward, 8080);
    log.AddSeparatorLine();

    const std::vector<CAdvice> advice = sink.Advice();
    ASSERT_EQ(advice.size(), 2u);
    EXPECT_EQ(advice[0].what, Advice::MapThenTest);
    EXPECT_EQ(advice[0].port, 0);
    EXPECT_EQ(advice[1].what, Advice::RemovePermanentForward);
    EXPECT_EQ(advice[1].port, 8080);
    const std::vector<LogLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // Each typed advice also takes a line, marked by AdviceMark, between the separators in the
    // order it was given.
    EXPECT_EQ(lines[1].text, AdviceMark(advice[0]));
    EXPECT_EQ(lines[2].text, AdviceMark(advice[1]));
    EXPECT_EQ(lines[3].kind, LogKind::Separator);
}

// Each face words the advice with its own names for its commands; the rest of
// the text is the same for every face.
TEST_F(LogWriterTest, AdviceIsWordedWithTheFacesNames)
{
    // Fields in order: the test command's name, the local command's name, and a remove format
    // whose %d takes the advice's port.
    const CAdviceWording wording{"按下〔測試〕", "〔本機〕", "〔移除 %d〕"};
    struct Expected {
        QString text;
        LogColor color;
        LogKind kind;
    };
    struct AdviceCase {
        const char* name;
        CAdvice advice;
        std::vector<Expected> lines;
    };
    // MapThenTest yields six teal Advice lines that use the first two names. NatLoopback yields
    // one line. RemovePermanentForward yields one stamped red Warning line with 8080 put in place
    // of %d.
    const AdviceCase cases[] = {
        {"map then test",
         {Advice::MapThenTest, 0},
         {
             {QStringLiteral("您的本機IP與實際連外之IP不同，請先完成 IP 對應或調整網路設定。"), kLogTeal, LogKind::Advice},
             {QStringLiteral("完成 IP 對應或調整網路設定之後，您可以按下〔測試〕進行測試。"), kLogTeal, LogKind::Advice},
             {QStringLiteral("您可以自行選擇想要進行測試的通訊埠，開啟通訊端服務。"), kLogTeal, LogKind::Advice},
             {QStringLiteral("通訊端服務建立後，應用程式將嘗試與真實的IP位址進行溝通。"), kLogTeal, LogKind::Advice},
             {QStringLiteral("若您已完成 IP 對應工作，將可以成功的將測試的訊息傳遞回本機。"), kLogTeal, LogKind::Advice},
             {QStringLiteral("您也可以先執行〔本機〕，確認網路服務之正確性。"), kLogTeal, LogKind::Advice},
         }},
        {"NAT loopback",
         {Advice::NatLoopback, 0},
         {{QStringLiteral("若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，"
                          "請改由網路外部進行測試。"),
           kLogTeal, LogKind::Advice}}},
        {"permanent forward names its port",
         {Advice::RemovePermanentForward, 8080},
         {{QStringLiteral("[09:05:03] 這項轉送是永久的，不會自動到期；請以〔移除 8080〕移除"), kLogRed,
           LogKind::Warning}}},
    };
    for (const AdviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        // WriteAdvice renders the typed advice through the writer, so only plain lines reach the
        // sink.
        WriteAdvice(log, c.advice, wording);
        const std::vector<LogLine> lines = sink.Lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].text) << "line " << i;
            EXPECT_EQ(lines[i].color, c.lines[i].color) << "line " << i;
            EXPECT_EQ(lines[i].kind, c.lines[i].kind) << "line " << i;
        }
        // Worded advice is lines; nothing typed is passed on.
        EXPECT_TRUE(sink.Advice().empty());
    }
}

TEST_F(LogWriterTest, LogModelKeepsAtMost251LinesDroppingTheOldest)
{
    CLogModel model;
    const CAdviceWording wording;
    // The sink appends into model, using the empty default wording.
    CLogModelSink modelSink(model, wording);
    CLogWriter writer(modelSink);
    for (int i = 0; i < 250; ++i)
        writer.AddTealLine(LogKind::Advice, "line %d", i);
    ASSERT_EQ(model.GetCount(), 250);

    // The model holds 250, so this append is the 251st and drops nothing.
    writer.AddSeparatorLine();  // with 250 lines nothing is dropped
    EXPECT_EQ(model.GetCount(), 251);
    EXPECT_EQ(model.GetText(0), "line 0");

    writer.AddTimedLine(LogKind::Step, "next", 0, 0, 0);  // with 251 the oldest goes
    EXPECT_EQ(model.GetCount(), 251);
    EXPECT_EQ(model.GetText(0), "line 1");
    // GetItemData returns the line's colour, here teal from AddTealLine.
    EXPECT_EQ(model.GetItemData(0), 0x808000u);
    EXPECT_EQ(model.GetItemKind(0), LogKind::Advice);
    EXPECT_EQ(model.GetText(250), "[09:05:03] next");
    // The separator, appended at index 250, now sits at 249 with its maroon colour and Separator
    // kind.
    EXPECT_EQ(model.GetItemData(249), 0x000080u);  // colours and kinds move with their lines
    EXPECT_EQ(model.GetItemKind(249), LogKind::Separator);

    // A thousand more appends still leave exactly 251 lines.
    for (int i = 0; i < 1000; ++i)
        writer.AddBlueLine(LogKind::Result, "more");
    EXPECT_EQ(model.GetCount(), 251);
    // The index of a line appended at the bound is the last one: the window
    // selects it.
    EXPECT_EQ(CLogModelSink::Append(model, "last", kLogRed, LogKind::Error), 250);
    EXPECT_EQ(model.GetText(250), "last");
}

}  // namespace
