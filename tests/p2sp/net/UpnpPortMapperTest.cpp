// The UPnP port mapper against a scripted gateway on loopback: an SSDP responder (UDP on
// 127.0.0.2, forged answers from 127.0.0.3) and a ScriptedHttpServer for the description and
// the SOAP actions. The search goes to the responder's address, never to a multicast group.
// The last test drives a real gateway (miniupnpd) and runs only inside the network namespaces
// that tools/upnp/igd-test.sh makes; elsewhere it is skipped.
#include "NetTestSupport.h"
#include "ScriptedHttpServer.h"

#include "p2sp/kernel/P2SPApi.h"
#include "p2sp/net/UpnpPortMapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace nettest;

namespace {

// Drives UPnPPortMapper through search, description, add and delete, judging it by its return
// codes, its list of owned mappings and the requests that the two fake gateway sides recorded. A
// test starts the HTTP server first, because its port goes into the scripted search answers, then
// the SsdpResponder with those answers, and calls Aim before MapPort. The mapper then searches the
// responder, fetches the description from the server and posts its SOAP actions there. Two kinds
// of failed add are kept apart: one whose answer came too late stays owned and is deleted later,
// while a refused one is not.
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The SSDP side of the gateway: tools/upnp/ssdp-responder.py, a native process, so that the
// answers come from the loopback addresses they name (under Wine a UDP bind to another
// loopback address than 127.0.0.1 is not kept). It answers the first search of every round
// (the WANPPPConnection one) with the scripted datagrams and records every search.
class SsdpResponder
{
public:
    // One datagram of the script: the loopback address it is sent from and its raw text. The
    // address is a borrowed pointer, so it must outlive the constructor call; the tests pass
    // literals.
    struct Reply
    {
        const char* from;
        std::string text;
    };

    // Writes the replies to a JSON file, starts the helper on it and waits until the helper has
    // written its port. Failure does not throw: port_ stays 0, and Aim turns that into a test
    // failure.
    explicit SsdpResponder(const std::vector<Reply>& replies)
    {
        StartWinsock();
        // Counts the responders of this process, so that tests which make one per case give each
        // its own folder, such as upnp-<pid>-1 and upnp-<pid>-2.
        static int serial = 0;
        const char* source = getenv("KYV_SOURCE_DIR");
        const char* binary = getenv("KYV_BINARY_DIR");
        if (!source || !binary)
            return;
        // The same folder is needed in two spellings: this one goes on the native helper's command
        // line, and dir_ is for the file calls made here.
        std::string unixDir = std::string(binary) + "/tests/p2sp/net/upnp-" + std::to_string(GetCurrentProcessId()) +
                              "-" + std::to_string(++serial);
        dir_ = WindowsPath(unixDir);
        CreateDirectoryA(dir_.c_str(), nullptr);
        // The text is just "[" before the first reply, so the size test puts a comma before the
        // second and later ones.
        std::string json = "[";
        for (const Reply& reply : replies)
            json += std::string(json.size() > 1 ? "," : "") + "{\"from\":\"" + reply.from + "\",\"text\":\"" +
                    Escape(reply.text) + "\"}";
        std::ofstream(dir_ + "\\replies.json", std::ios::binary) << json << "]";
        // A port file left in a folder of the same name would be read by the loop below as this
        // helper's answer.
        DeleteFileA((dir_ + "\\port").c_str());
        std::string command = "Z:\\usr\\bin\\python3 " + std::string(source) + "/tools/upnp/ssdp-responder.py " +
                              unixDir + "/port " + unixDir + "/searches 120 " + unixDir + "/replies.json";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return;
        // The process handle is kept for the destructor, which waits on it; the thread handle has
        // no further use.
        process_ = info.hProcess;
        CloseHandle(info.hThread);
        // Polls for up to 200 times 50 ms, about 10 seconds. A file that is missing or still empty
        // gives no number and is tried again.
        for (int i = 0; i < 200 && !port_; ++i) {
            std::ifstream in(dir_ + "\\port");
            int port = 0;
            if (in >> port)
                port_ = static_cast<uint16_t>(port);
            else
                Sleep(50);
        }
    }
    // Asks the helper to quit, gives it 5 seconds and then ends it by force. The files go after
    // that, when the helper no longer writes them, and the folder last, since RemoveDirectory
    // works on an empty folder alone. Each part is skipped when the constructor did not get that
    // far.
    ~SsdpResponder()
    {
        if (port_) {
            SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in to = Loopback(port_, "127.0.0.2");
            sendto(s, "QUIT", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            closesocket(s);
        }
        if (process_) {
            if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0)
                TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (!dir_.empty()) {
            for (const char* name : {"\\port", "\\searches", "\\replies.json"})
                DeleteFileA((dir_ + name).c_str());
            RemoveDirectoryA(dir_.c_str());
        }
    }
    uint16_t Port() const { return port_; }
    // Reads the helper's file afresh, so a call during a search gives what has been recorded up to
    // then. Each record ends with a NUL; a last record without one, still being written, is left
    // out until a later call.
    std::vector<std::string> Searches() const
    {
        std::ifstream in(dir_ + "\\searches", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> searches;
        size_t from = 0, nul;
        while ((nul = all.find('\0', from)) != std::string::npos) {
            searches.push_back(all.substr(from, nul - from));
            from = nul + 1;
        }
        return searches;
    }

private:
    // Wine maps drive Z: to the Unix root, so "/a/b" becomes "Z:\a\b". The path must be absolute.
    static std::string WindowsPath(std::string path)
    {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return "Z:" + path;
    }
    // Covers the characters that occur in the scripted answers: CR, LF, quote and backslash. Other
    // control characters pass through unchanged, which JSON does not allow inside a string, so a
    // reply using them needs more cases here.
    static std::string Escape(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else
                out += c;
        }
        return out;
    }

    std::string dir_;
    HANDLE process_ = nullptr;
    uint16_t port_ = 0;
};

// The gateway's HTTP side: the description at /desc.xml, SOAP actions answered after their
// scripted delays.
struct GatewayScript
{
    // Written into the description as it stands, so a test can put a full URL here in place of a
    // path.
    std::string controlUrl = "/ctl/IPConn";
    std::string urlBase;  // element written only when set
    // 0 sends an answer in one piece. Otherwise it is the piece size for every 200 answer, the
    // SOAP ones included; the fault and the 404 are sent whole.
    size_t descriptionChunk = 0;
    // The tests set 500 to outlast the mapper's wait for an add, which makes MapPort report
    // kAddFailed.
    DWORD addDelayMs = 0;
    DWORD deleteDelayMs = 0;
    // Takes precedence over addDelayMs: the fault is sent at once.
    bool addRefused = false;  // a complete SOAP fault (718, the port is another client's)
};

void StartGateway(ScriptedHttpServer& server, const GatewayScript& script)
{
    ASSERT_TRUE(server.Start("127.0.0.2", [script](ScriptedHttpServer::Conn& conn) {
        const std::string& request = conn.Request();
        std::string body;
        DWORD delay = 0;
        // The 14 characters include the space after the path, so a longer path starting with
        // /desc.xml does not match.
        if (request.compare(0, 14, "GET /desc.xml ") == 0) {
            body = "<?xml version=\"1.0\"?><root><device><friendlyName>Scripted Gateway</friendlyName>"
                   "<modelName>Script 1</modelName>" +
                   (script.urlBase.empty() ? std::string() : "<URLBase>" + script.urlBase + "</URLBase>") +
                   "<serviceList><service><serviceType>" + kIp + "</serviceType><controlURL>" + script.controlUrl +
                   "</controlURL></service></serviceList></device></root>";
        } else if (request.find("#AddPortMapping\"") != std::string::npos && script.addRefused) {
            std::string fault = "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>"
                                "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry"
                                "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
            conn.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(fault.size()) + "\r\n\r\n" + fault);
            // The connection stays open after the complete fault, so the mapper has to recognise
            // the refusal by its Content-Length.
            conn.Silence(3000);
            return;
        } else if (request.find("#AddPortMapping\"") != std::string::npos) {
            body = "<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>";
            delay = script.addDelayMs;
        } else if (request.find("#DeletePortMapping\"") != std::string::npos) {
            body = "<s:Envelope><s:Body><u:DeletePortMappingResponse/></s:Body></s:Envelope>";
            delay = script.deleteDelayMs;
        } else {
            // Answers such paths as /none.xml and /root.xml, which the tests expect not to be
            // asked for.
            conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (delay && !conn.Pause(delay))
            return;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
        if (script.descriptionChunk)
            conn.SendSplit(answer, script.descriptionChunk, 30);
        else
            conn.Send(answer);
        // Held open: the mapper must stop at the length, not wait for the close.
        conn.Silence(3000);
    }));
}

// An answer for the WANIPConnection target that the mapper should accept when sent from 127.0.0.2.
// The header parameter includes its colon and varies the letter case; a path or host of the
// caller's choosing turns it into a forged or mismatched answer.
std::string Good(uint16_t httpPort, const std::string& path = "/desc.xml", const std::string& header = "Location:",
                 const std::string& host = "127.0.0.2")
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + kIp + "\r\n" + header + " http://" + host +
           ":" + std::to_string(httpPort) + path + "\r\nSERVER: scripted\r\n\r\n";
}

// Counts requests, not occurrences: a request that holds the text twice adds one.
int CountRequests(ScriptedHttpServer& server, const char* needle)
{
    int n = 0;
    for (const std::string& request : server.Requests())
        if (request.find(needle) != std::string::npos)
            ++n;
    return n;
}

// Sets no external port and no protocol. In the mapping test below these come out as the internal
// port, 10023, and as TCP.
PortMappingRecord TcpPort(uint16_t port)
{
    PortMappingRecord record;
    record.internalPort = port;
    record.name = "TCP Port";
    return record;
}

// Points the mapper at the responder and gives it a private local address, without which it would
// decide that it is not behind a router and send nothing. It must run before the first MapPort,
// where discovery takes place.
void Aim(UPnPPortMapper& mapper, const SsdpResponder& ssdp, const char* local = "192.168.1.50")
{
    ASSERT_NE(0, ssdp.Port()) << "the SSDP responder did not start";
    mapper.SetSearchAddress("127.0.0.2", ssdp.Port());
    mapper.SetLocalAddress(local);
}

} // namespace

TEST(UpnpPortMapper, PublicAddressIsNotBehindARouterAndSendsNothing)
{
    SsdpResponder ssdp({});
    UPnPPortMapper mapper;
    Aim(mapper, ssdp, "203.0.113.5");
    EXPECT_EQ(UPnPPortMapper::kNotBehindRouter, mapper.MapPort(TcpPort(10023), false));
    EXPECT_EQ("You aren't behind a Hardware Firewall or Router", mapper.LastError());
    EXPECT_EQ(UPnPPortMapper::kNotBehindRouter, mapper.RemoveNatPortMapping(TcpPort(10023), true));
    // Gives a search sent by mistake time to arrive and be recorded before the list is checked.
    Sleep(200);
    EXPECT_TRUE(ssdp.Searches().empty());
}

TEST(UpnpPortMapper, SearchWithoutAUsableAnswerEndsWithoutARouter)
{
    // Shared by the three cases and a working gateway throughout, so the zero connections at the
    // end show that the mapper rejected the answers themselves and did not fail on the fetch.
    ScriptedHttpServer server;
    StartGateway(server, GatewayScript());
    uint16_t http = server.Port();
    struct Case
    {
        const char* label;
        std::vector<SsdpResponder::Reply> replies;
    } cases[] = {
        {"no answer", {}},
        {"forged answer from 127.0.0.3 naming 127.0.0.2", {{"127.0.0.3", Good(http, "/forged.xml")}}},
        {"answer on another host than its sender", {{"127.0.0.2", Good(http, "/desc.xml", "LOCATION:", "127.0.0.9")}}},
    };
    for (const Case& c : cases) {
        SsdpResponder ssdp(c.replies);
        UPnPPortMapper mapper;
        Aim(mapper, ssdp);
        // Timed because a rejected answer must not end the search early: these cases must last as
        // long as the one with no answer.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UPnPPortMapper::kNoRouter, mapper.MapPort(TcpPort(10023), false)) << c.label;
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ("Can not found a UPnP Router", mapper.LastError()) << c.label;
        // 200 waits of 10 ms, with Wine's timer granularity and a loaded machine.
        EXPECT_GE(ms, 1800) << c.label;
        EXPECT_LE(ms, 10000) << c.label;
        std::vector<std::string> searches = ssdp.Searches();
        // Two rounds of two searches, the PPP target before the IP one, with the second round
        // repeating the first word for word.
        ASSERT_EQ(4u, searches.size()) << c.label;
        EXPECT_NE(std::string::npos, searches[0].find("ST: " + kPpp + "\r\n")) << c.label;
        EXPECT_NE(std::string::npos, searches[1].find("ST: " + kIp + "\r\n")) << c.label;
        EXPECT_EQ(searches[0], searches[2]) << c.label;
        EXPECT_EQ(searches[1], searches[3]) << c.label;
        // Discovery runs once: a second call only reports.
        EXPECT_EQ(UPnPPortMapper::kNoRouter, mapper.MapPort(TcpPort(10023), false)) << c.label;
        EXPECT_EQ(4u, ssdp.Searches().size()) << c.label;
        printf("[ measured ] %s: search took %ld ms\n", c.label, ms);
    }
    // The forged answer names a URL on this very server, so a mapper that trusted it would have
    // connected.
    EXPECT_EQ(0, server.ConnectionCount());
}

// MapPort blocks while it searches, so it runs on a thread of its own and Cancel is called from
// the test's thread, as another thread would in use.
TEST(UpnpPortMapper, CancelEndsASearchAtOnce)
{
    SsdpResponder ssdp({});
    UPnPPortMapper mapper;
    Aim(mapper, ssdp);
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    std::thread search([&] {
        result = mapper.MapPort(TcpPort(10023), false);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return !ssdp.Searches().empty(); }, 5000));
    // The wait above ends at the first recorded search. This pause lets the second one of the
    // round be sent and recorded too, which the count of 2 below relies on.
    Sleep(100);
    auto start = std::chrono::steady_clock::now();
    mapper.Cancel();
    search.join();
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(UPnPPortMapper::kNoRouter, result.load());
    EXPECT_LT(ms, 3000);
    // One round only: the cancel came before the second round was sent. An uncancelled search
    // without an answer records 4.
    EXPECT_EQ(2u, ssdp.Searches().size());
    printf("[ measured ] cancel ended the search after %ld ms\n", ms);
}

TEST(UpnpPortMapper, MapsThroughTheRouterThatAnsweredAndDeletesAtShutdown)
{
    ScriptedHttpServer server;
    GatewayScript script;
    script.descriptionChunk = 40;  // the description comes in many pieces
    StartGateway(server, script);
    uint16_t http = server.Port();
    std::string notFound = Good(http, "/none.xml");
    // Offset 9 is just past "HTTP/1.1 ", and both texts are 6 characters long, so "200 OK" becomes
    // "404 NF" and the rest of the answer is unchanged.
    notFound.replace(9, 6, "404 NF");
    // An answer for the PPP service, whose description then holds only the IP one.
    std::string ppp = Good(http);
    // Only the target changes; the location still leads to /desc.xml. The mapper therefore fetches
    // the description, finds no PPP service in it and has to go on to the next answer.
    ppp.replace(ppp.find(kIp), kIp.size(), kPpp);
    // The one answer that leads to a mapping is the last. The first fails on its sender, the
    // second on its status, the third on its target, and the fourth is dropped only after its
    // description has been read.
    SsdpResponder ssdp({{"127.0.0.3", Good(http, "/forged.xml")},
                        {"127.0.0.2", notFound},
                        {"127.0.0.2", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://127.0.0.2:" +
                                          std::to_string(http) + "/root.xml\r\n\r\n"},
                        {"127.0.0.2", ppp},
                        {"127.0.0.2", Good(http, "/desc.xml", "lOcAtIoN:")}});
    UPnPPortMapper mapper;
    Aim(mapper, ssdp);
    ASSERT_EQ(UPnPPortMapper::kDone, mapper.MapPort(TcpPort(10023), false)) << mapper.LastError();

    // The locations of the fourth and fifth answers. Their URLs are equal and both are kept; the
    // mapping comes from the second.
    ASSERT_EQ(2u, mapper.Locations().size());
    EXPECT_EQ("http://127.0.0.2:" + std::to_string(http) + "/desc.xml", mapper.Locations()[1]);
    EXPECT_EQ(kIp, mapper.SearchTarget());
    // The script sets no URLBase, so the base comes from the location.
    EXPECT_EQ("http://127.0.0.2:" + std::to_string(http) + "/", mapper.UrlBase());
    ASSERT_EQ(1u, mapper.ControlUrls().size());
    EXPECT_EQ("http://127.0.0.2:" + std::to_string(http) + "/ctl/IPConn", mapper.ControlUrls()[0]);
    EXPECT_EQ("Scripted Gateway", mapper.FriendlyName());
    EXPECT_EQ("Script 1", mapper.ModelName());
    EXPECT_EQ(0, CountRequests(server, "forged.xml"));
    EXPECT_EQ(0, CountRequests(server, "none.xml"));
    EXPECT_EQ(0, CountRequests(server, "root.xml"));

    std::vector<std::string> requests = server.Requests();
    // Two fetches of the description, one for each accepted answer, and then the add, which makes
    // index 2 the POST.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(2, CountRequests(server, "GET /desc.xml "));
    // Refers into requests, which is assigned again below; use it before that point.
    const std::string& add = requests[2];
    EXPECT_EQ(0u, add.find("POST /ctl/IPConn HTTP/1.1\r\nHOST: 127.0.0.2:" + std::to_string(http) + "\r\n"));
    EXPECT_NE(std::string::npos, add.find("SOAPAction: \"" + kIp + "#AddPortMapping\"\r\n"));
    // The client named is this host's end of the connection, not the configured address.
    EXPECT_NE(std::string::npos,
              add.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>10023</NewExternalPort><NewProtocol>TCP"
                       "</NewProtocol><NewInternalPort>10023</NewInternalPort><NewInternalClient>127.0.0.1"
                       "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>TidewellKyv TCP "
                       "Port:10023</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"))
        << add;
    ASSERT_EQ(1u, mapper.OwnedMappings().size());
    EXPECT_EQ(10023, mapper.OwnedMappings()[0].externalPort);

    // A port this mapper did not map: refused, nothing sent.
    EXPECT_EQ(UPnPPortMapper::kNotOwned, mapper.RemoveNatPortMapping(TcpPort(10024), true));
    EXPECT_EQ("Port mapping not owned by this class", mapper.LastError());
    // Same port number with another protocol: ownership depends on both, so the TCP mapping does
    // not cover this record.
    PortMappingRecord udp = TcpPort(10023);
    udp.protocol = 1;
    EXPECT_EQ(UPnPPortMapper::kNotOwned, mapper.RemoveNatPortMapping(udp, true));
    EXPECT_EQ(3u, server.Requests().size());

    // The cancel that ends the UPnP thread's work does not cut the deletion at shutdown short.
    mapper.Cancel();
    mapper.RemoveAllMappings();
    EXPECT_TRUE(mapper.OwnedMappings().empty());
    // A fresh copy, since the one taken above does not grow with the server's list. The deletion
    // is the fourth request.
    requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_NE(std::string::npos, requests[3].find("#DeletePortMapping\""));
    EXPECT_NE(std::string::npos,
              requests[3].find("<NewRemoteHost></NewRemoteHost><NewExternalPort>10023</NewExternalPort>"
                               "<NewProtocol>TCP</NewProtocol>"));
    // The search ended with the answer taken, in its first round.
    EXPECT_EQ(2u, ssdp.Searches().size());
}

// In both cases the search answer is accepted and the description is read, yet it yields no
// control URL, so the result is the same as if no router had answered.
TEST(UpnpPortMapper, DescriptionWithoutAUsableControlUrlIsNoRouter)
{
    struct Case
    {
        const char* label;
        const char* controlUrl;
        // An empty text leaves the URLBase element out of the description.
        const char* urlBase;
    } cases[] = {
        {"control URL written as a full URL", "http://127.0.0.2:1/ctl/IPConn", ""},
        {"URL base on another host", "/ctl/IPConn", "http://127.0.0.9:80/"},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        GatewayScript script;
        script.controlUrl = c.controlUrl;
        script.urlBase = c.urlBase;
        StartGateway(server, script);
        SsdpResponder ssdp({{"127.0.0.2", Good(server.Port())}});
        UPnPPortMapper mapper;
        Aim(mapper, ssdp);
        EXPECT_EQ(UPnPPortMapper::kNoRouter, mapper.MapPort(TcpPort(10023), false)) << c.label;
        EXPECT_TRUE(mapper.ControlUrls().empty()) << c.label;
        // The single connection is the fetch of the description; no add followed it.
        EXPECT_EQ(1, server.ConnectionCount()) << c.label;
    }
}

// A late answer does not tell whether the gateway made the mapping. The mapper reports the add as
// failed but keeps the port as owned, so that a mapping which does exist is removed at shutdown.
TEST(UpnpPortMapper, AddWhoseAnswerComesLateIsStillDeletedAtShutdown)
{
    ScriptedHttpServer server;
    GatewayScript script;
    script.addDelayMs = 500;
    script.deleteDelayMs = 1000;  // within the deletion's longer wait
    StartGateway(server, script);
    SsdpResponder ssdp({{"127.0.0.2", Good(server.Port())}});
    UPnPPortMapper mapper;
    Aim(mapper, ssdp);
    EXPECT_EQ(UPnPPortMapper::kAddFailed, mapper.MapPort(TcpPort(10023), false));
    EXPECT_EQ("External NAT port in use", mapper.LastError());
    // Filled although MapPort failed, which is what lets RemoveAllMappings send the deletion.
    ASSERT_EQ(1u, mapper.OwnedMappings().size());
    EXPECT_EQ(1, CountRequests(server, "#AddPortMapping\""));

    // The script holds this answer back for 1000 ms, twice the delay that made the add fail.
    mapper.RemoveAllMappings();
    EXPECT_TRUE(mapper.OwnedMappings().empty());
    EXPECT_TRUE(WaitUntil([&] { return CountRequests(server, "#DeletePortMapping\"") == 1; }, 3000));

    // With retries every port asked for is owned, each deleted once.
    UPnPPortMapper retrying;
    Aim(retrying, ssdp);
    EXPECT_EQ(UPnPPortMapper::kAddFailed, retrying.MapPort(TcpPort(10023), true));
    EXPECT_EQ("External NAT port in use: Too many retries", retrying.LastError());
    // Each of the three tries timed out in the same way, so each left a port that may be mapped.
    ASSERT_EQ(3u, retrying.OwnedMappings().size());
    for (const PortMappingRecord& owned : retrying.OwnedMappings()) {
        // The bounds hold for the port asked for first as well, 10023, so the loop needs no
        // special case for it.
        EXPECT_GE(owned.externalPort, 2049);
        EXPECT_LE(owned.externalPort, 65534);
    }
    // A copy, so that the record stays valid while its removal shrinks the mapper's list.
    PortMappingRecord first = retrying.OwnedMappings()[0];
    EXPECT_EQ(UPnPPortMapper::kDone, retrying.RemoveNatPortMapping(first, true));
    EXPECT_EQ(2u, retrying.OwnedMappings().size());
}

// The counterpart of the late answer: a complete fault says for certain that the mapping was not
// made for this client. Owning it would make shutdown delete a port that belongs to someone else.
TEST(UpnpPortMapper, AddTheGatewayRefusedIsNotOursToDelete)
{
    ScriptedHttpServer server;
    GatewayScript script;
    script.addRefused = true;
    StartGateway(server, script);
    SsdpResponder ssdp({{"127.0.0.2", Good(server.Port())}});
    UPnPPortMapper mapper;
    Aim(mapper, ssdp);
    EXPECT_EQ(UPnPPortMapper::kAddFailed, mapper.MapPort(TcpPort(10023), false));
    EXPECT_EQ(1, CountRequests(server, "#AddPortMapping\""));
    EXPECT_TRUE(mapper.OwnedMappings().empty());
    // With nothing owned this sends no request, which the count below confirms.
    mapper.RemoveAllMappings();
    EXPECT_EQ(0, CountRequests(server, "#DeletePortMapping\""));
}

// Uses the engine's global mapper to show that Uninit itself removes what was asked for. The add
// times out, so this also covers a mapping that is owned without having been confirmed.
TEST(UpnpPortMapper, UninitDeletesWhatTheEnginesMapperAskedFor)
{
    ScriptedHttpServer server;
    GatewayScript script;
    script.addDelayMs = 500;
    StartGateway(server, script);
    SsdpResponder ssdp({{"127.0.0.2", Good(server.Port())}});
    ASSERT_EQ(0, Init());
    // Runs after Init and before the first MapPort, so the engine's mapper searches the responder
    // and not the real network.
    Aim(g_UPnPPortMapper, ssdp);
    EXPECT_EQ(UPnPPortMapper::kAddFailed, g_UPnPPortMapper.MapPort(TcpPort(10023), false));
    // The listeners' stop cancels the mapper before Uninit deletes.
    g_UPnPPortMapper.Cancel();
    // Cancel sends no deletion of its own, so the one counted after Uninit comes from Uninit.
    EXPECT_EQ(0, CountRequests(server, "#DeletePortMapping\""));
    EXPECT_EQ(0, Uninit());
    EXPECT_EQ(1, CountRequests(server, "#DeletePortMapping\""));
    EXPECT_TRUE(g_UPnPPortMapper.OwnedMappings().empty());
    // Nothing left to delete: a second Uninit sends nothing.
    EXPECT_EQ(0, Uninit());
    // Description, add and one deletion; the second Uninit opened no connection.
    EXPECT_EQ(3, server.ConnectionCount());
}

// Driven by tools/upnp/igd-test.sh inside its namespaces: KYV_UPNP_IGD names a folder for
// the hand-over with the script, KYV_UPNP_LOCAL this host's address on the gateway's LAN.
TEST(UpnpIgd, MapsAndDeletesThroughARealGateway)
{
    const char* folder = getenv("KYV_UPNP_IGD");
    const char* local = getenv("KYV_UPNP_LOCAL");
    if (!folder || !local)
        GTEST_SKIP() << "runs only inside the namespaces of tools/upnp/igd-test.sh";
    std::string dir = folder;
    // Leaves a file with one line of text in the shared folder as a signal to the script; exists
    // looks for the script's signal in the same way.
    auto mark = [&](const char* name, const std::string& text) { std::ofstream(dir + "\\" + name) << text << "\n"; };
    auto exists = [&](const char* name) { return GetFileAttributesA((dir + "\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES; };

    // No search address is set, unlike in the other tests, so the mapper uses its own default for
    // the search.
    UPnPPortMapper mapper;
    mapper.SetLocalAddress(local);
    auto start = std::chrono::steady_clock::now();
    int result = mapper.MapPort(TcpPort(10023), false);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    printf("[ measured ] MapPort against miniupnpd: %d after %ld ms, control URL %s\n", result, ms,
           mapper.ControlUrls().empty() ? "none" : mapper.ControlUrls()[0].c_str());
    // Written before the ASSERT, which leaves the test on failure, so that the script learns the
    // result either way.
    mark("mapped", std::to_string(result));
    ASSERT_EQ(UPnPPortMapper::kDone, result) << mapper.LastError();
    EXPECT_EQ(kIp, mapper.SearchTarget());
    // The script looks at the gateway while the mapping stands.
    for (int i = 0; i < 600 && !exists("checked"); ++i)
        Sleep(50);
    EXPECT_TRUE(exists("checked"));
    // Same order as at engine shutdown: the cancel comes first and must not keep the deletion from
    // reaching the gateway.
    mapper.Cancel();
    mapper.RemoveAllMappings();
    EXPECT_TRUE(mapper.OwnedMappings().empty());
    // Tells the script that the deletion has been attempted, so that it can look at the gateway
    // again. The text is a fixed "0", not a result.
    mark("removed", "0");
}
