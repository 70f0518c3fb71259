// Pure HTTP/1.1 helpers of the download library: URLs, redirect targets, the response head,
// Content-Range, chunked bodies and the choice of proxy. No sockets, no Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyvnet {

struct Url
{
    std::string host;  // as written (IP literal or name), lower case
    uint16_t port = 80;
    std::string path;  // from the first '/', "/" when empty; the fragment removed

    std::string HostPort() const;  // host, plus ":port" unless 80
    std::string Text() const;      // "http://" + HostPort() + path
};

// http:// URLs only; false for other schemes, empty hosts, bad ports, control characters.
bool ParseUrl(const std::string& text, Url* url);

// A Location value relative to the URL that answered it.
bool ResolveLocation(const Url& base, const std::string& location, Url* target);

struct ResponseHead
{
    int status = 0;
    int64_t contentLength = -1;  // -1 when absent
    bool chunked = false;
    bool hasContentRange = false;
    int64_t rangeFirst = -1;     // -1 for "bytes */total"
    int64_t rangeLast = -1;
    int64_t rangeTotal = -1;     // -1 for "/*"
    std::string location;
};

// Parses "HTTP/1.x NNN ..." and the header lines up to the empty line. False when malformed.
bool ParseResponseHead(const std::string& head, ResponseHead* out);

// Decodes a chunked body step by step.
class ChunkedDecoder
{
public:
    // Consumes input; appends body bytes to out. Returns false on a malformed stream.
    bool Feed(const char* data, size_t size, std::string* out);
    bool Done() const { return state_ == State::Done; }

private:
    enum class State { Size, SizeExt, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
    State state_ = State::Size;
    uint64_t remaining_ = 0;
    int digits_ = 0;
    size_t trailerLineLength_ = 0;
};

// The proxy for a host from WinINet's proxy text ("host:port" or "http=host:port;https=...")
// and bypass list (';' or blank separated, '*' wildcards, "<local>" for names without a dot).
// False for a direct connection.
bool ChooseProxy(const std::string& proxyList, const std::string& bypassList, const std::string& host,
                 std::string* proxyHost, uint16_t* proxyPort);

} // namespace kyvnet
