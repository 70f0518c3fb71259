// The texts of the UPnP port mapper: search answers, URLs, descriptions, HTTP answers and the
// requests it writes. No sockets.
#include "p2sp/net/UpnpMessages.h"

#include <gtest/gtest.h>

namespace {

// Runs the text helpers of the port mapper on literal strings, following the order in which a
// mapping needs them: write the search, take an answer's location, split its URL, read the
// description for a control URL, judge when an HTTP answer is whole, write the SOAP request. Most
// tests are tables of cases walked by one loop, with a label or the input itself printed on
// failure. The two service types here are the search targets and also the types looked up in
// descriptions.
const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Builds a search answer from a status and header lines. Each header line must bring its own CRLF,
// because the one added at the end is the empty line that closes the header.
std::string Answer(const std::string& status, const std::string& lines)
{
    return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

} // namespace

TEST(UpnpMessages, SearchTextsAreTheFixedOnes)
{
    EXPECT_EQ(kIp, UpnpMessages::SearchTarget("WANIPConnection", 1));
    EXPECT_EQ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: " + kPpp +
                  "\r\n\r\n",
              UpnpMessages::SearchRequest(kPpp));
}

// An answer is taken when its status is 2xx, it names one of the wanted targets, and its location
// is an http URL whose host is the dotted address the datagram came from. A host name such as
// router.lan is refused, since it is not the sender's address as text.
TEST(UpnpMessages, SearchAnswersAreTakenOnlyFromTheRouterThatSentThem)
{
    struct Case
    {
        const char* label;
        std::string datagram;
        const char* source;
        // Position of the matched target in the list passed below: 0 for kPpp, 1 for kIp, -1 when
        // the answer is refused. In the second case both targets occur in the text, and the result
        // is 0.
        int index;
        const char* location;
    } cases[] = {
        {"any letter case", Answer("200 OK", "ST: " + kIp + "\r\nLocation: http://192.168.1.1:1900/igd.xml\r\n"),
         "192.168.1.1", 1, "http://192.168.1.1:1900/igd.xml"},
        {"upper case, PPP first",
         Answer("200 OK", "ST: " + kPpp + "\r\nLOCATION:http://10.0.0.1/d.xml\r\nX: " + kIp + "\r\n"), "10.0.0.1", 0,
         "http://10.0.0.1/d.xml"},
        {"location names another host",
         Answer("200 OK", "ST: " + kIp + "\r\nLOCATION: http://127.0.0.2:5000/d.xml\r\n"), "127.0.0.3", -1, ""},
        {"location by name", Answer("200 OK", "ST: " + kIp + "\r\nLOCATION: http://router.lan/d.xml\r\n"),
         "192.168.1.1", -1, ""},
        {"not 2xx", Answer("404 Not Found", "ST: " + kIp + "\r\nLOCATION: http://192.168.1.1/d.xml\r\n"),
         "192.168.1.1", -1, ""},
        {"neither target", Answer("200 OK", "ST: upnp:rootdevice\r\nLOCATION: http://192.168.1.1/d.xml\r\n"),
         "192.168.1.1", -1, ""},
        {"no location before the empty line",
         "HTTP/1.1 200 OK\r\nST: " + kIp + "\r\n\r\nLOCATION: http://192.168.1.1/d.xml\r\n", "192.168.1.1", -1, ""},
        {"location without scheme", Answer("200 OK", "ST: " + kIp + "\r\nLOCATION: 192.168.1.1/d.xml\r\n"),
         "192.168.1.1", -1, ""},
        {"empty", "", "192.168.1.1", -1, ""},
    };
    for (const Case& c : cases) {
        std::string location;
        EXPECT_EQ(c.index, UpnpMessages::TakeSearchAnswer(c.datagram, {kPpp, kIp}, c.source, &location)) << c.label;
        // The location is compared for accepted answers alone, so these cases set no rule for its
        // content after a refusal.
        if (c.index >= 0) {
            EXPECT_EQ(c.location, location) << c.label;
        }
    }
}

// A missing port becomes 80 and a missing path becomes "/", while the URL ends at a line break, so
// "/desc.xml\r\nmore" gives "/desc.xml". Port 0, port 65536, a port with a letter in it, an empty
// host and a bare path are refused.
TEST(UpnpMessages, UrlsSplitIntoHostPortAndPath)
{
    struct Case
    {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        // Host and port as the URL wrote them: the default port is not added, but an explicit
        // ":80" is kept. This is the text the requests put in their HOST line.
        const char* hostPort;
        const char* path;
    } cases[] = {
        {"http://192.168.1.1:5000/ctl/IPConn", true, "192.168.1.1", 5000, "192.168.1.1:5000", "/ctl/IPConn"},
        {"http://192.168.1.1/desc.xml\r\nmore", true, "192.168.1.1", 80, "192.168.1.1", "/desc.xml"},
        {"http://10.1.2.3:80", true, "10.1.2.3", 80, "10.1.2.3:80", "/"},
        {"http://:80/x", false, "", 0, "", ""},
        {"http://1.2.3.4:0/x", false, "", 0, "", ""},
        {"http://1.2.3.4:65536/x", false, "", 0, "", ""},
        {"http://1.2.3.4:8a/x", false, "", 0, "", ""},
        {"/ctl/IPConn", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        UpnpUrl url;
        ASSERT_EQ(c.ok, UpnpMessages::SplitUrl(c.url, &url)) << c.url;
        // The out parameter is not examined after a failed split.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.host, url.host) << c.url;
        EXPECT_EQ(c.port, url.port) << c.url;
        EXPECT_EQ(c.hostPort, url.hostPort) << c.url;
        EXPECT_EQ(c.path, url.path) << c.url;
    }
    uint32_t address = 0;
    EXPECT_TRUE(UpnpMessages::ParseDottedIPv4("192.168.77.1", &address));
    // The first octet lands in the lowest byte: 192 is C0, 168 is A8, 77 is 4D and 1 is 01, which
    // reads 0x014DA8C0. On a little-endian machine that is network byte order in memory.
    EXPECT_EQ(0x014DA8C0u, address);
    for (const char* bad : {"192.168.77", "192.168.77.1.", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", ""})
        EXPECT_FALSE(UpnpMessages::ParseDottedIPv4(bad, nullptr)) << bad;
}

// A control URL is accepted when it is a path inside the service element of the wanted type and
// the URL base is on the location's host. The port of the base may differ: 5001 is taken although
// the location uses 5000.
TEST(UpnpMessages, DescriptionGivesControlUrlsOnTheLocationHostOnly)
{
    UpnpUrl location;
    ASSERT_TRUE(UpnpMessages::SplitUrl("http://192.168.1.1:5000/desc.xml", &location));
    auto service = [](const std::string& type, const std::string& control) {
        return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
               "</controlURL></service>";
    };
    struct Case
    {
        const char* label;
        std::string body;
        // Checked for refused descriptions too: the base is filled in even when it names another
        // host or no control URL is found.
        const char* urlBase;
        const char* control;  // nullptr: none
    } cases[] = {
        {"base from the location", "<friendlyName>R</friendlyName>" + service(kIp, "/ctl/IPConn"),
         "http://192.168.1.1:5000/", "http://192.168.1.1:5000/ctl/IPConn"},
        {"URLBase gets its slash", "<URLBase>http://192.168.1.1:5001</URLBase>" + service(kIp, "/c"),
         "http://192.168.1.1:5001/", "http://192.168.1.1:5001/c"},
        {"full URL ignored", service(kIp, "http://192.168.1.1:5000/ctl/IPConn"), "http://192.168.1.1:5000/", nullptr},
        {"URLBase on another host", "<URLBase>http://192.168.1.9:5000/</URLBase>" + service(kIp, "/c"),
         "http://192.168.1.9:5000/", nullptr},
        {"other service's control URL not taken",
         service(kPpp, "/ppp") + "<service><serviceType>" + kIp + "</serviceType></service>" +
             "<controlURL>/late</controlURL>",
         "http://192.168.1.1:5000/", nullptr},
        {"no service", "<root/>", "http://192.168.1.1:5000/", nullptr},
    };
    for (const Case& c : cases) {
        UpnpDescription description;
        EXPECT_EQ(c.control != nullptr, UpnpMessages::ParseDescription(c.body, location, kIp, &description)) << c.label;
        EXPECT_EQ(c.urlBase, description.urlBase) << c.label;
        if (c.control) {
            ASSERT_EQ(1u, description.controlUrls.size()) << c.label;
            EXPECT_EQ(c.control, description.controlUrls[0]) << c.label;
        }
    }
    // The return value is ignored because this body has no service. The two names must be filled
    // in all the same.
    UpnpDescription named;
    UpnpMessages::ParseDescription("<friendlyName>Gate</friendlyName><modelName>M1</modelName>", location, kIp, &named);
    EXPECT_EQ("Gate", named.friendlyName);
    EXPECT_EQ("M1", named.modelName);
    // An element without its closing tag yields an empty text, not the rest of the input.
    EXPECT_EQ("", UpnpMessages::ElementText("<a>x", "a"));
}

// With a usable Content-Length the answer is complete once that many body bytes are there, and the
// body is cut to it: "abcdeXX" with length 5 gives "abcde". Without one, or with -1, it stays
// incomplete however much has come, and AnswerBody returns what is there so far, for use at the
// close.
TEST(UpnpMessages, AnswersEndAtTheirLengthOrTheirClose)
{
    struct Case
    {
        std::string received;
        UpnpMessages::AnswerState state;
        // nullptr leaves the body unchecked. The case that uses it holds kMaxAnswerSize body bytes
        // plus 19 header bytes, so the whole answer is over the limit.
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", UpnpMessages::kAnswerIncomplete, "abc"},
        {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nabcdeXX", UpnpMessages::kAnswerComplete, "abcde"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", UpnpMessages::kAnswerComplete, ""},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody to the close", UpnpMessages::kAnswerIncomplete, "body to the close"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab", UpnpMessages::kAnswerIncomplete, "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Len", UpnpMessages::kAnswerIncomplete, ""},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(UpnpMessages::kMaxAnswerSize, 'x'), UpnpMessages::kAnswerTooLarge,
         nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state, UpnpMessages::CheckAnswer(c.received)) << c.received.substr(0, 60);
        if (c.body) {
            EXPECT_EQ(c.body, UpnpMessages::AnswerBody(c.received)) << c.received.substr(0, 60);
        }
    }
    EXPECT_EQ("200", UpnpMessages::StatusCode("HTTP/1.1 200 OK\r\n"));
    // The code is found even when no reason phrase follows it.
    EXPECT_EQ("500", UpnpMessages::StatusCode("HTTP/1.1 500\r\n"));
    EXPECT_FALSE(UpnpMessages::IsSuccess("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_FALSE(UpnpMessages::IsSuccess("garbage"));
}

TEST(UpnpMessages, SoapRequestCarriesTheActionForTheTarget)
{
    UpnpUrl control;
    ASSERT_TRUE(UpnpMessages::SplitUrl("http://192.168.1.1:5000/ctl/IPConn", &control));
    // An empty value still writes both tags.
    std::string arguments =
        UpnpMessages::Argument("NewRemoteHost", "") + UpnpMessages::Argument("NewExternalPort", "10023");
    EXPECT_EQ("<NewRemoteHost></NewRemoteHost><NewExternalPort>10023</NewExternalPort>", arguments);
    // The expected length below is taken from this string, so Content-Length must count the blank
    // line after the envelope as well. The arguments are followed directly by the closing tag's
    // indentation, with no line break between them.
    std::string body = "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       "\r\n    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n"
                       "    <u:DeletePortMapping xmlns:u=\"" + kIp + "\">\r\n" + arguments +
                       "    </u:DeletePortMapping>\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
    EXPECT_EQ("POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.168.1.1:5000\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + kIp +
                  "#DeletePortMapping\"\r\n\r\n" + body,
              UpnpMessages::SoapRequest(control, kIp, "DeletePortMapping", arguments));
    UpnpUrl location;
    ASSERT_TRUE(UpnpMessages::SplitUrl("http://192.168.1.1:5000/desc.xml", &location));
    EXPECT_EQ("GET /desc.xml HTTP/1.1\r\nHOST: 192.168.1.1:5000\r\nACCEPT-LANGUAGE: en\r\n\r\n",
              UpnpMessages::DescriptionRequest(location));
}

// The rows fix the edges of the private ranges: 172.16 and 172.31 are inside while 172.15 and
// 172.32 are outside, and 192.168 is inside while 192.169 is outside. 0.0 counts as behind a
// router, but loopback does not.
TEST(UpnpMessages, PrivateFirstAddressMeansBehindARouter)
{
    struct Case
    {
        uint8_t first, second;
        bool behind;
    } cases[] = {{0, 0, true},     {10, 1, true},     {172, 16, true},  {172, 31, true}, {172, 15, false},
                 {172, 32, false}, {192, 168, true},  {192, 169, false}, {203, 0, false}, {127, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.behind, UpnpMessages::IsBehindRouter(c.first, c.second)) << int(c.first) << "." << int(c.second);
}
