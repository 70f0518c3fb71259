/*
 * Keeps no state: each method works on its arguments alone, so calls need no fixed order here. For
 * a mapping, the data runs from SearchTarget and SearchRequest to TakeSearchAnswer, which picks a
 * location, then through DescriptionRequest to ParseDescription, which gives the control URL that
 * SoapRequest posts to. CheckAnswer and AnswerBody both rely on HeadEnd and ContentLength, so they
 * agree on where a body starts and how long it is. Numbers from the network are checked for digits
 * and length as they are converted, and bad input comes back as false, -1 or an empty string.
 */
#include "p2sp/net/UpnpMessages.h"

#include <cstring>

namespace {

const char kSoapEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";

// Changes ASCII letters only, whatever the locale, which is enough for header names.
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// at must not lie past the end of text: the subtraction is unsigned and would wrap to a huge count
// that passes the length test. The callers here pass 0.
bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix)
{
    size_t n = strlen(prefix);
    if (text.size() - at < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Upper(text[at + i]) != Upper(prefix[i]))
            return false;
    return true;
}

std::string Trim(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
        --last;
    return text.substr(first, last - first);
}

// The line that begins at pos without its CR LF (or LF); pos moves past it. False at the end.
bool NextLine(const std::string& text, size_t* pos, std::string* line)
{
    if (*pos >= text.size())
        return false;
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos)
        end = text.size();
    // For a bare LF at pos, stop equals pos, and the test keeps the CR check from looking at the
    // character before this line.
    size_t stop = end;
    if (stop > *pos && text[stop - 1] == '\r')
        --stop;
    line->assign(text, *pos, stop - *pos);
    *pos = end < text.size() ? end + 1 : end;
    return true;
}

// Where the head of an answer ends (after its empty line), or npos.
size_t HeadEnd(const std::string& answer)
{
    // For "HTTP/1.1 200 OK\r\n\r\n" the search gives 15 and the result is 19, the index of the
    // first body byte.
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? end : end + 4;
}

// The Content-Length of a head; false without a valid one.
bool ContentLength(const std::string& answer, size_t headEnd, size_t* length)
{
    size_t pos = 0;
    std::string line;
    NextLine(answer, &pos, &line);  // status line
    // Stops at the empty line of the head, so a body line that looks like this header is not taken
    // for it.
    while (pos < headEnd && NextLine(answer, &pos, &line) && !line.empty()) {
        if (!StartsWithNoCase(line, 0, "Content-Length:"))
            continue;
        std::string value = Trim(line.substr(15));
        // Nine digits keep n at or below 999999999, which fits even a 32-bit size_t. A longer
        // value, a sign or a blank inside makes the answer count as one without a length.
        if (value.empty() || value.size() > 9)
            return false;
        size_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9')
                return false;
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        *length = n;
        return true;
    }
    return false;
}

} // namespace

std::string UpnpMessages::SearchTarget(const char* service, int version)
{
    return std::string("urn:schemas-upnp-org:") + "service" + ":" + service + ":" + std::to_string(version);
}

// MX lets a device wait up to 6 seconds before it answers, so an answer may come well after the
// request went out. The empty line at the end closes the request.
std::string UpnpMessages::SearchRequest(const std::string& target)
{
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: " + target +
           "\r\n\r\n";
}

// For "HTTP/1.1 200 OK" the blanks are at 8 and 12, so the three characters from 9 on, "200", are
// returned. A line without a blank gives an empty string.
std::string UpnpMessages::StatusCode(const std::string& answer)
{
    size_t lineEnd = answer.find_first_of("\r\n");
    std::string line = answer.substr(0, lineEnd);
    size_t first = line.find(' ');
    if (first == std::string::npos)
        return std::string();
    size_t second = line.find(' ', first + 1);
    return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Looks at the first digit only: 200 and 204 both pass. A "NOTIFY * HTTP/1.1" announcement gives
// "*" and fails.
bool UpnpMessages::IsSuccess(const std::string& answer)
{
    std::string status = StatusCode(answer);
    return !status.empty() && status[0] == '2';
}

bool UpnpMessages::SplitUrl(const std::string& url, UpnpUrl* out)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return false;
    size_t start = scheme + 3;
    size_t lineEnd = url.find_first_of("\r\n", start);
    std::string rest = url.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t slash = rest.find('/');
    // Filled aside and copied at the end, so out is unchanged when false is returned.
    UpnpUrl result;
    result.hostPort = rest.substr(0, slash);
    result.path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    size_t colon = result.hostPort.find(':');
    result.host = result.hostPort.substr(0, colon);
    if (result.host.empty())
        return false;
    if (colon != std::string::npos) {
        std::string port = result.hostPort.substr(colon + 1);
        // Five digits give at most 99999, so the sum cannot overflow before the range check below.
        if (port.empty() || port.size() > 5)
            return false;
        uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value == 0 || value > 65535)
            return false;
        result.port = static_cast<uint16_t>(value);
    }
    *out = result;
    return true;
}

bool UpnpMessages::ParseDottedIPv4(const std::string& text, uint32_t* networkOrder)
{
    uint8_t parts[4];
    size_t p = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p >= text.size() || text[p] != '.')
                return false;
            ++p;
        }
        uint32_t value = 0;
        int digits = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            value = value * 10 + static_cast<uint32_t>(text[p] - '0');
            // Tested after each digit, so value is at most 255 before the next one and never
            // exceeds 2559.
            if (++digits > 3 || value > 255)
                return false;
            ++p;
        }
        if (digits == 0)
            return false;
        parts[i] = static_cast<uint8_t>(value);
    }
    // Anything after the fourth part, even a blank, makes the text invalid.
    if (p != text.size())
        return false;
    if (networkOrder)
        memcpy(networkOrder, parts, 4);
    return true;
}

int UpnpMessages::TakeSearchAnswer(const std::string& datagram, const std::vector<std::string>& targets,
                                   const std::string& sourceIp, std::string* location)
{
    if (!IsSuccess(datagram))
        return -1;
    // The order of the targets ranks them: an answer that holds two of them with a good location
    // counts for the earlier one.
    for (size_t t = 0; t < targets.size(); ++t) {
        if (targets[t].empty() || datagram.find(targets[t]) == std::string::npos)
            continue;
        size_t pos = 0;
        std::string line;
        NextLine(datagram, &pos, &line);  // status line
        while (NextLine(datagram, &pos, &line) && !line.empty()) {
            if (!StartsWithNoCase(line, 0, "LOCATION:"))
                continue;
            // The location must name the sender itself: an answer that sends the mapper to
            // another host is not the router's.
            std::string value = Trim(line.substr(9));
            UpnpUrl url;
            if (!SplitUrl(value, &url) || url.host != sourceIp || !ParseDottedIPv4(url.host, nullptr))
                return -1;
            *location = value;
            return static_cast<int>(t);
        }
    }
    return -1;
}

// The tag is matched literally: one with attributes, a prefix or other letter case is not found.
// The text comes back as it stands, blanks included.
std::string UpnpMessages::ElementText(const std::string& body, const char* name)
{
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    size_t start = body.find(open);
    if (start == std::string::npos)
        return std::string();
    start += open.size();
    size_t end = body.find(close, start);
    if (end == std::string::npos)
        return std::string();
    return body.substr(start, end - start);
}

bool UpnpMessages::ParseDescription(const std::string& body, const UpnpUrl& location, const std::string& target,
                                    UpnpDescription* out)
{
    // The names and the URL base are filled even when no control URL is found and the result is
    // false.
    out->friendlyName = ElementText(body, "friendlyName");
    out->modelName = ElementText(body, "modelName");
    out->urlBase = ElementText(body, "URLBase");
    if (out->urlBase.empty())
        out->urlBase = "http://" + location.hostPort + "/";
    if (out->urlBase.back() != '/')
        out->urlBase += '/';

    std::string marker = "<serviceType>" + target + "</serviceType>";
    size_t service = body.find(marker);
    if (service != std::string::npos) {
        size_t from = service + marker.size();
        // The search is cut at the end of this service; otherwise a service without a control URL
        // would take that of the next one.
        size_t end = body.find("</service>", from);
        std::string control = ElementText(body.substr(from, end == std::string::npos ? std::string::npos : end - from),
                                          "controlURL");
        UpnpUrl base;
        // Control requests go only to the host that answered the search.
        if (!control.empty() && control[0] == '/' && SplitUrl(out->urlBase, &base) && base.host == location.host)
            out->controlUrls.push_back(out->urlBase + control.substr(1));
    }
    return !out->controlUrls.empty();
}

// A head of 120 bytes with a length of 300 is complete at 420 bytes. Completeness is tested before
// the size, so an answer that ends right at the limit still counts.
UpnpMessages::AnswerState UpnpMessages::CheckAnswer(const std::string& received)
{
    size_t headEnd = HeadEnd(received);
    size_t length = 0;
    if (headEnd != std::string::npos && ContentLength(received, headEnd, &length) && received.size() - headEnd >= length)
        return kAnswerComplete;
    return received.size() >= kMaxAnswerSize ? kAnswerTooLarge : kAnswerIncomplete;
}

// Bytes past the stated length are dropped; a body that is still shorter is returned as far as it
// goes.
std::string UpnpMessages::AnswerBody(const std::string& answer)
{
    size_t headEnd = HeadEnd(answer);
    if (headEnd == std::string::npos)
        return std::string();
    size_t length = 0;
    if (ContentLength(answer, headEnd, &length))
        return answer.substr(headEnd, length);
    return answer.substr(headEnd);
}

std::string UpnpMessages::Argument(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

// arguments holds ready elements made with Argument. The body is built first because the head
// needs its exact size, closing line ends included.
std::string UpnpMessages::SoapRequest(const UpnpUrl& control, const std::string& target, const char* action,
                                      const std::string& arguments)
{
    std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"") + kSoapEnvelope +
                       "\"\r\n    " + "s:encodingStyle=\"" + kSoapEncoding + "\">\r\n  <s:Body>\r\n    <u:" + action +
                       " xmlns:u=\"" + target + "\">\r\n" + arguments + "    </u:" + action +
                       ">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
    return "POST " + control.path + " HTTP/1.1\r\nHOST: " + control.hostPort +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + target + "#" + action + "\"\r\n\r\n" +
           body;
}

std::string UpnpMessages::DescriptionRequest(const UpnpUrl& location)
{
    return "GET " + location.path + " HTTP/1.1\r\nHOST: " + location.hostPort + "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
}

// 172.16 to 172.31 count and 172.32 does not. A first octet of 0 is also what the mapper passes
// when its local address could not be read.
bool UpnpMessages::IsBehindRouter(uint8_t first, uint8_t second)
{
    return first == 0 || first == 10 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}
