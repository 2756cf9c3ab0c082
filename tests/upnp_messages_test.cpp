// SPDX-License-Identifier: MIT
// The bytes of a UPnP conversation, read by pure functions: what a device on the
// LAN sends decides where this computer sends its requests next.

#include "platform/UpnpMessages.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::upnp;

TEST(UpnpMessages, ADeviceMustAnswerForItself)
{
    const struct {
        const char* url;
        bool pointsAtDevice;  // the device answered the search from 192.168.1.1
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true},
        {"HTTP://192.168.1.1/ctl/IPConn", true},
        {"http://192.168.1.1", true},
        {"http://127.0.0.1:5000/rootDesc.xml", false},
        {"http://192.168.1.2:5000/rootDesc.xml", false},
        {"http://192.168.1.1@127.0.0.1/", false},         // the host is after the '@'
        {"http://192.168.1.1:80@127.0.0.1/", false},
        {"http://192.168.1.10/", false},
        {"http://192.168.1.1.evil.example/", false},
        {"http://router.local/", false},                  // a name resolves anywhere
        {"http://0xc0.168.1.1/", false},
        {"http://192.168.1.1:0/", false},
        {"http://192.168.1.1 /", false},
        {"http://192.168.1.1\t/", false},
        {"http://192.168.1.1:65536/", false},
        {"http://192.168.1.1:/", false},
        {"https://192.168.1.1/", false},
        {"file:///etc/passwd", false},
        {"//192.168.1.1/", false},
        {"", false},
        // Forms that a lenient URL reader turns into 192.168.1.1.
        {"http://3232235777/", false},
        {"http://0300.0250.1.1/", false},
        {"http://192.168.001.001/", false},
        {"http://192.168.257/", false},
        {"http://@192.168.1.1/", false},
        {"http://:@192.168.1.1/", false},
        {"http://192.168.1.1%2e/", false},
        {"http://%31%39%32.168.1.1/", false},
        {"http://192.168.1.1:+80/", false},
        {"http://192.168.1.1:00080/ctl", true},
        {"http://192.168.1.1#x", true},
        {"http://192.168.1.1/a\"b", false},  // no URL character, and no device needs it
    };
    // Streaming the URL names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(PointsAt(c.url, "192.168.1.1"), c.pointsAtDevice) << c.url;
    // A zero byte ends the host for whoever reads the text as a C string.
    EXPECT_FALSE(ParseHttpUrl(std::string_view("http://192.168.1.1\0@10.0.0.1/", 30)));
    EXPECT_FALSE(ParseHttpUrl(std::string_view("http://192.168.1.1\0HTTP/1.1", 27)));

    // With no path after the authority, the expected path gains a leading "/" in front of the
    // query, and the port comes from ":5000".
    const std::optional<HttpUrl> url = ParseHttpUrl("http://192.168.1.1:5000?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "192.168.1.1");
    EXPECT_EQ(url->port, 5000);
    EXPECT_EQ(url->path, "/?x=1");
    // A fragment is never sent to the device.
    const std::optional<HttpUrl> control = ParseHttpUrl("http://192.168.1.1/ctl/IPConn#part");
    ASSERT_TRUE(control);
    // No port in the URL, so the default 80 is expected.
    EXPECT_EQ(control->port, 80);
    EXPECT_EQ(control->path, "/ctl/IPConn");
    // A byte that is no URL character goes out percent-encoded, not raw.
    const std::optional<HttpUrl> raw = ParseHttpUrl("http://192.168.1.1/a\x9b");
    ASSERT_TRUE(raw);
    // The raw 0x9b byte must leave as a "%" escape, so the path may hold only letters, digits, '/'
    // and '%'.
    EXPECT_EQ(raw->path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/%"),
              std::string::npos)
        << raw->path;
}

// An answer needs a "200" status line, so a NOTIFY or a 404 yields nothing. The header name
// matches in any case, bare LF line ends are accepted, and blanks and tabs around the value are
// trimmed. A blank value, a missing header or an empty datagram gives nullopt.
TEST(UpnpMessages, TheLocationOfAnSsdpAnswer)
{
    const struct {
        std::string datagram;
        std::optional<std::string> location;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
         "http://192.168.1.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\nlocation:\thttp://192.168.1.1/d.xml  \n", "http://192.168.1.1/d.xml"},
        {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/d.xml\r\n", std::nullopt},  // no answer
        {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/d.xml\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION:   \r\n", std::nullopt},
        {"HTTP/1.1 200 OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SsdpLocation(c.datagram), c.location) << c.datagram;
}

TEST(UpnpMessages, SoapRepliesAndFaults)
{
    const std::string address =
        "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
        "<NewExternalIPAddress>203.0.113.5</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
        "</s:Envelope>";
    // Asking for a name the reply lacks ("Missing") leaves it out of the map instead of mapping it
    // to an empty string. A reply without a fault has errorCode 0.
    SoapReply reply = ParseSoapReply(address, {"NewExternalIPAddress", "Missing"});
    EXPECT_EQ(reply.errorCode, 0);
    EXPECT_EQ(reply.values, (std::map<std::string, std::string>{{"NewExternalIPAddress", "203.0.113.5"}}));

    const auto fault = [](const std::string& code) {
        return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + code +
               "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    };
    // A numeric UPnP error code comes back as that number. A text code or "0" turns into -1, so a
    // fault never reads as success.
    EXPECT_EQ(ParseSoapReply(fault("725"), {}).errorCode, 725);
    EXPECT_EQ(ParseSoapReply(fault("OnlyPermanentLeasesSupported"), {}).errorCode, -1);
    EXPECT_EQ(ParseSoapReply(fault("0"), {}).errorCode, -1);
    // An empty reply yields no values, even for a requested name.
    EXPECT_EQ(ParseSoapReply("", {"NewExternalIPAddress"}).values.size(), 0u);
}

TEST(UpnpMessages, OurOwnValuesCannotChangeTheRequestsShape)
{
    const std::string body =
        SoapEnvelope("AddPortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                     {{"NewPortMappingDescription", "</NewPortMappingDescription><x>&"}});
    // '<', '>' and '&' in a value become entities, so a description cannot close its own element
    // or open a new one.
    EXPECT_NE(body.find("<NewPortMappingDescription>&lt;/NewPortMappingDescription&gt;&lt;x&gt;&amp;"
                        "</NewPortMappingDescription>"),
              std::string::npos)
        << body;
}

}  // namespace
