// SPDX-License-Identifier: MIT
// The public-address lookup against a real HTTP server on loopback, and the
// page parser's rules.

#include "detect/PublicAddress.h"
#include "log/LogWriter.h"
#include "platform/HttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/RecordingEvents.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::Big5;
using testing_support::LogLine;
using testing_support::LoopbackHttpServer;
using testing_support::RecordingEvents;

namespace {


// Sets or removes an environment variable for the lifetime of this object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A TCP port on loopback that is bound but not listening: connecting is refused.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

const std::string kConnecting = Big5("連線至遠端伺服器 http://checkip.amazonaws.com ...");
const std::string kDownloading = Big5("下載網站資料...");
const std::string kParsing = Big5("解析 HTML...");
const std::string kFailed = Big5("資料下載失敗");

struct Expected {
    std::string text;
    LogColor color;
};

// The lookup of an echo URL that points at the loopback server, through a client
// that talks to the server's port.
class PublicLookup : public ::testing::Test {
protected:
    platform::HttpClientOptions Options(int port) const
    {
        platform::HttpClientOptions options;
        options.port = port;
        options.connectTimeout = 10s;
        options.idleTimeout = 10s;
        return options;
    }

    bool Lookup(std::string& out, const platform::HttpClientOptions& options)
    {
        const std::unique_ptr<platform::IHttpClient> client = platform::MakeCurlHttpClient(options);
        const platform::ScopedFake<platform::IHttpClient> fake(*client);
        return GetPublicAddress(m_log, m_echoUrl, out);
    }

    bool Lookup(std::string& out) { return Lookup(out, Options(m_server.Port())); }

    void ExpectLines(const std::vector<Expected>& expected)
    {
        const std::vector<LogLine> lines = m_sink.LinesFrom(m_before);
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].bytes.substr(0, 1), "[") << "line " << i << " has no time stamp";
            EXPECT_EQ(lines[i].bytes.substr(lines[i].bytes.size() < 11 ? 0 : 11), expected[i].text)
                << "line " << i << ": " << lines[i].text.toStdString();
            EXPECT_EQ(lines[i].color, expected[i].color) << "line " << i;
        }
    }

    void ExpectFailedDownload()
    {
        ExpectLines({{kConnecting, kLogOrange}, {kDownloading, kLogOrange}, {kFailed, kLogRed}});
    }

    ScopedEnv m_noProxy{"http_proxy", nullptr};
    ScopedEnv m_noAllProxy{"all_proxy", nullptr};
    ScopedEnv m_noAllProxyUpper{"ALL_PROXY", nullptr};
    LoopbackHttpServer m_server;
    RecordingEvents m_sink;
    CLogWriter m_log{m_sink};
    std::string m_echoUrl = "http://127.0.0.1/ip";
    size_t m_before = 0;
};

struct PageCase {
    const char* name;
    std::string body;
    std::string address;  // empty: no address on the page
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PublicPage : public PublicLookup, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PublicPage, ReadsFirstQualifyingToken)
{
    m_server.Answer(LoopbackHttpServer::Response(200, GetParam().body));
    std::string out = "previous";
    ASSERT_TRUE(Lookup(out));
    EXPECT_EQ(out, GetParam().address);

    std::vector<Expected> expected = {{kConnecting, kLogOrange}, {kDownloading, kLogOrange}, {kParsing, kLogOrange}};
    if (!GetParam().address.empty())
        expected.push_back({Big5("取得IP ") + GetParam().address, kLogOrange});
    ExpectLines(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PublicPage,
    ::testing::Values(
        PageCase{"LabelAndClosingTag", "<html><body>Current IP Address: 203.0.113.5</body></html>", "203.0.113.5"},
        PageCase{"AddressOnNextLine", "<html><body>Current IP Address:\r\n203.0.113.5\r\n</body></html>",
                 "203.0.113.5"},
        PageCase{"AddressAfterLineFeedOnly", "Address:\n198.51.100.7", "198.51.100.7"},
        PageCase{"PlainEchoLine", "203.0.113.5\n", "203.0.113.5"},
        PageCase{"TabHidesAddress", "Address:\t203.0.113.5", ""},
        PageCase{"BareYearSkipped", "Since 2006 your address is 203.0.113.5", "203.0.113.5"},
        PageCase{"NumberBeforeColonSkipped", "Step 1: 203.0.113.5", "203.0.113.5"},
        PageCase{"ShorthandLoopbackIsNoAddress", "0177.1", ""},
        PageCase{"ErrorPageIsNoAddress", "404 Not Found", ""},
        PageCase{"LoopbackIsNoAddress", "You are 127.0.0.1", ""},
        PageCase{"BracketsSkipped", "[203.0.113.5] 203.0.113.5] then 198.51.100.7", "198.51.100.7"},
        PageCase{"AllOnesSkipped", "255.255.255.255 198.51.100.7", "198.51.100.7"},
        PageCase{"LeadingZeroIsNoAddress", "at 010.0.0.1 now", ""},
        PageCase{"TwoBlanksInARow", "IP:  203.0.113.5", "203.0.113.5"},
        PageCase{"ZeroByteEndsPage", std::string("IP: \0 203.0.113.5", 17), ""},
        PageCase{"NoAddress", "<html><body>no address here</body></html>", ""},
        PageCase{"EmptyBody", "", ""}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(PublicLookup, ErrorStatusPageIsParsedLikeAnyOther)
{
    m_server.Answer(LoopbackHttpServer::Response(503, "<html>busy, you are 198.51.100.7</html>"));
    std::string out;
    ASSERT_TRUE(Lookup(out));
    EXPECT_EQ(out, "198.51.100.7");
}

TEST_F(PublicLookup, OnlyFirstBlockOfBodyIsRead)
{
    // The address follows only after the client has hung up, so it is never seen.
    const std::string first = "Your address is ";
    const std::string second = "203.0.113.5\r\n";
    std::string head = LoopbackHttpServer::Response(200, first + second);
    head.resize(head.size() - second.size());
    m_server.AnswerInParts({head, second});

    std::string out = "previous";
    ASSERT_TRUE(Lookup(out));
    EXPECT_EQ(out, "");
    ExpectLines({{kConnecting, kLogOrange}, {kDownloading, kLogOrange}, {kParsing, kLogOrange}});
    // The client has closed its connection instead of waiting for the rest.
    EXPECT_TRUE(m_server.WaitForHangUps(1, 10s));
}

TEST_F(PublicLookup, SendsPlainGetForUrlPathWithApplicationName)
{
    m_echoUrl = "https://user@127.0.0.1:8443/echo/ip?format=text";
    m_server.Answer(LoopbackHttpServer::Response(200, "203.0.113.5"));
    std::string out;
    ASSERT_TRUE(Lookup(out));
    EXPECT_EQ(out, "203.0.113.5");

    const std::vector<std::string> requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /echo/ip?format=text HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find(std::string("\r\nUser-Agent: ") + program_invocation_short_name + "\r\n"),
              std::string::npos)
        << requests[0];
}

TEST_F(PublicLookup, RefusedConnectionFails)
{
    RefusingPort refusing;
    std::string out = "previous";
    EXPECT_FALSE(Lookup(out, Options(refusing.Port())));
    EXPECT_EQ(out, "previous");
    ExpectFailedDownload();
}

TEST_F(PublicLookup, ServerThatHangsUpFails)
{
    m_server.HangUp();
    std::string out = "previous";
    EXPECT_FALSE(Lookup(out));
    EXPECT_EQ(out, "previous");
    ExpectFailedDownload();
}

TEST_F(PublicLookup, StalledServerIsGivenUp)
{
    m_server.Stall();
    platform::HttpClientOptions options = Options(m_server.Port());
    options.idleTimeout = 1s;
    std::string out = "previous";
    EXPECT_FALSE(Lookup(out, options));
    EXPECT_EQ(out, "previous");
    ExpectFailedDownload();
    EXPECT_TRUE(m_server.WaitForHangUps(1, 10s));
}

TEST_F(PublicLookup, UnparsableUrlStopsAfterFirstLine)
{
    for (const char* url : {"", "checkip.amazonaws.com/", "echo://127.0.0.1/ip", "http:///ip", "http://127.0.0.1:x/"}) {
        SCOPED_TRACE(url);
        m_before = m_sink.Count();
        m_echoUrl = url;
        std::string out = "previous";
        EXPECT_FALSE(Lookup(out));
        EXPECT_EQ(out, "previous");
        ExpectLines({{kConnecting, kLogOrange}});
    }
    EXPECT_TRUE(m_server.Requests().empty());
}

// The program's own client goes to port 80 of the echo host, through the proxy
// that the environment names; a proxy on loopback stands in for the echo host so
// that no name is resolved and nothing leaves the machine.
TEST_F(PublicLookup, ProgramClientUsesPort80ThroughEnvironmentProxy)
{
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_server.Port());
    ScopedEnv httpProxy("http_proxy", proxy.c_str());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    m_echoUrl = "http://echo.velmora.invalid:8080/ip";
    m_server.Answer(LoopbackHttpServer::Response(200, "203.0.113.5"));

    std::string out;
    ASSERT_TRUE(GetPublicAddress(m_log, m_echoUrl, out));
    EXPECT_EQ(out, "203.0.113.5");
    const std::vector<std::string> requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& line = requests[0];
    EXPECT_TRUE(line.rfind("GET http://echo.velmora.invalid/ip HTTP/1.1\r\n", 0) == 0 ||
                line.rfind("GET http://echo.velmora.invalid:80/ip HTTP/1.1\r\n", 0) == 0)
        << line;
}

struct UrlCase {
    const char* url;
    bool parses;
    const char* host;
    const char* path;
};

TEST(ParseUrl, SplitsHostAndPath)
{
    const UrlCase cases[] = {
        {"http://checkip.amazonaws.com/", true, "checkip.amazonaws.com", "/"},
        {"http://checkip.amazonaws.com", true, "checkip.amazonaws.com", "/"},
        {"HTTP://user:secret@example.test:8080/a/b?c=d", true, "example.test", "/a/b?c=d"},
        {"https://example.test:443/x", true, "example.test", "/x"},
        {"ftp://example.test/file", true, "example.test", "/file"},
        {"http://example.test?q=1", true, "example.test", "/?q=1"},
        {"http://[::1]:80/x", true, "[::1]", "/x"},
        {"", false, "", ""},
        {"example.test/path", false, "", ""},
        {"unknown://example.test/", false, "", ""},
        {"http:///path", false, "", ""},
        {"http://example.test:port/", false, "", ""},
        {"http://example.test:99999/", false, "", ""},
        {"http://Example.TEST/a#fragment", true, "example.test", "/a"},
        {"http://example.test/a b", true, "example.test", "/a%20b"},
        {"http://user@/path", false, "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host = "unchanged", path = "unchanged";
        ASSERT_EQ(platform::ParseUrl(c.url, host, path), c.parses);
        if (c.parses) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
        }
    }
}

TEST(PageParser, LeadingAddressChars)
{
    const std::pair<std::string, std::string> cases[] = {
        {"203.0.113.5</body>", "203.0.113.5"},
        {"[1.2.3.4]x", "[1.2.3.4]"},
        {" 1 2", " 1 2"},
        {"Address:1.2.3.4", ""},
        {"", ""},
        {"1:", "1"},
        {"12\t3", "12"},
        {"9\xA1\x49", "9"},
        {std::string("4\0" "5", 3), "4"},
    };
    for (const auto& [text, leading] : cases)
        EXPECT_EQ(LeadingAddressChars(text), leading) << text;
}

TEST(PageParser, PageTextEndsAtZeroAndTurnsLineBreaksIntoBlanks)
{
    EXPECT_EQ(PageText("a\r\nb\nc\rd"), "a  b c d");
    EXPECT_EQ(PageText(std::string_view("1.2.3.4\0tail", 12)), "1.2.3.4");
    EXPECT_EQ(PageText(""), "");
}

TEST(PageParser, ParsePublicAddressLogsOnlyAnAddressItFinds)
{
    RecordingEvents sink;
    CLogWriter log(sink);
    EXPECT_EQ(ParsePublicAddress(log, "Your address: 203.0.113.5 thanks"), "203.0.113.5");
    EXPECT_EQ(ParsePublicAddress(log, "no address here 127.0.0.1"), "");
    const std::vector<LogLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testing_support::WithoutTimeStamp(lines[0].text), QStringLiteral("取得IP 203.0.113.5"));
    EXPECT_NE(testing_support::WithoutTimeStamp(lines[0].text), lines[0].text);
    EXPECT_EQ(lines[0].color, kLogOrange);
    EXPECT_EQ(lines[0].kind, LogKind::Result);
}

TEST(PageParser, FindPublicAddressTakesOnlyACanonicalUnicastQuad)
{
    const std::pair<const char*, const char*> cases[] = {
        {"IP 0x7f.0.0.1 9.9.9.9", "9.9.9.9"},  // cut at the x: "0" alone is no address
        {"IP 1.2.3.4.5 9.9.9.9", "9.9.9.9"},
        {"IP 256.1.1.1 1.2.256.4 1.256 1.2.3.0400", ""},
        {"IP 1..2 3 1.2.3. .1.2.3", ""},
        {"IP 4294967295 7", ""},
        {"IP 08.1.1.1 0.1.1.1 8.1.1.1", "8.1.1.1"},
        {"IP 127.0.0.1 127.255.255.254 0.0.0.0 169.254.1.1 198.51.100.7", "198.51.100.7"},
        {"IP 224.0.0.1 239.255.255.250 240.0.0.1 255.255.255.255 100.64.0.1", "100.64.0.1"},
        {"IP 169.253.255.255 223.255.255.255", "169.253.255.255"},
        {"IP 10.0.0.1", "10.0.0.1"},  // private, but this network's own address as the page saw it
        {"IP 1.2.3.4 9.9.9.9", "1.2.3.4"},
        {"IP 255.255.255.254", ""},
        {"", ""},
        {"    ", ""},
    };
    for (const auto& [page, address] : cases)
        EXPECT_EQ(FindPublicAddress(page), address) << page;
}

}  // namespace
