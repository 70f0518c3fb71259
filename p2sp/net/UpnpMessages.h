// The texts the UPnP port mapper exchanges with an Internet gateway device: the SSDP search
// and its answers, the device description, the SOAP requests and the HTTP answers that carry
// them. Pure text work, no sockets: the mapper does the talking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A URL of the gateway split for a request: the host (a dotted IPv4 address for a usable one),
// the port (80 when none is given), "host[:port]" as written, and the path from the first '/'.
struct UpnpUrl
{
    std::string host;
    uint16_t port = 80;
    std::string hostPort;
    std::string path;
};

// What a device description gives.
struct UpnpDescription
{
    std::string friendlyName;
    std::string modelName;
    std::string urlBase;
    std::vector<std::string> controlUrls;
};

class UpnpMessages
{
public:
    static constexpr size_t kMaxAnswerSize = 65536;

    // "urn:schemas-upnp-org:service:<service>:<version>".
    static std::string SearchTarget(const char* service, int version);
    // The M-SEARCH datagram for one target.
    static std::string SearchRequest(const std::string& target);

    // The text between the first and the second blank of the first line.
    static std::string StatusCode(const std::string& answer);
    static bool IsSuccess(const std::string& answer);

    // Splits "scheme://host[:port]/path" (the path up to the end of the line); false without
    // "://", with an empty host or a port that is not 1-65535.
    static bool SplitUrl(const std::string& url, UpnpUrl* out);
    // Whether the text is a dotted IPv4 address; the address in network byte order.
    static bool ParseDottedIPv4(const std::string& text, uint32_t* networkOrder);

    // One SSDP answer received from sourceIp (dotted): the index of the first target (in the
    // order given) that it carries with a LOCATION line whose host is sourceIp, and that
    // location; -1 for an answer to skip (not 2xx, no target, no location, or a location on
    // another host than the sender).
    static int TakeSearchAnswer(const std::string& datagram, const std::vector<std::string>& targets,
                                const std::string& sourceIp, std::string* location);

    // What lies between the first "<name>" and the next "</name>" after it; empty without both.
    static std::string ElementText(const std::string& body, const char* name);

    // The description fetched from location (already split): names, URL base (from URLBase or
    // the location, ending with '/') and the control URL of the service of the target. Only
    // control URLs given as a path, joined to a URL base on the location's own host, count.
    // True when a control URL was found.
    static bool ParseDescription(const std::string& body, const UpnpUrl& location, const std::string& target,
                                 UpnpDescription* out);

    // How far an HTTP answer received so far has come: its head and, with a Content-Length, that
    // many body bytes. Without a length only the close ends it.
    enum AnswerState
    {
        kAnswerIncomplete = 0,
        kAnswerComplete = 1,
        kAnswerTooLarge = 2,
    };
    static AnswerState CheckAnswer(const std::string& received);
    // The body of an answer (after the head, cut to its Content-Length); empty without a head.
    static std::string AnswerBody(const std::string& answer);

    // "<name>value</name>".
    static std::string Argument(const char* name, const std::string& value);
    // The POST of one SOAP action to a control URL for the service of the target.
    static std::string SoapRequest(const UpnpUrl& control, const std::string& target, const char* action,
                                   const std::string& arguments);
    // The GET of a description.
    static std::string DescriptionRequest(const UpnpUrl& location);

    // A host whose first address lies in 0/8, 10/8, 172.16/12 or 192.168/16 sits behind a router.
    static bool IsBehindRouter(uint8_t first, uint8_t second);
};
