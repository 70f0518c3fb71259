/*
 * Turns the text side of a plain-HTTP exchange into structured values: URLs, redirect targets,
 * response heads, chunked bodies and proxy lists. It does no input or output of its own. URL
 * parsing is the common base: redirect targets are rebuilt as full text and go back through
 * ParseUrl, and proxy entries share its host and port parser. The functions keep no state between
 * calls, but ChunkedDecoder does, so a body must be fed in order to one decoder. Malformed input
 * is reported by returning false, not by an exception.
 */
#include "kyvnet/HttpMessage.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace kyvnet {

namespace {

std::string Lower(std::string s)
{
    // The cast matters: tolower on a negative char, as bytes above 0x7F can be, is undefined.
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    // '\r' is dropped at the end only, which lets callers split on '\n' and accept both CRLF and
    // bare LF line ends.
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        b--;
    return s.substr(a, b - a);
}

bool ParseDecimal(const std::string& s, int64_t* value)
{
    // At most 18 digits, so the largest value, 10^18 - 1, fits int64_t and the loop needs no
    // overflow check. Signs and blanks are refused too, and *value stays untouched on failure.
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// '*' matches any run of characters, letters compare without case. Iterative, returning only
// to the last '*' seen: a pattern of many stars costs pattern x text steps, not exponential
// time, and no stack.
bool WildcardMatch(const char* pattern, const char* text)
{
    const char* star = nullptr;  // the last '*' of the pattern passed
    const char* resume = nullptr;  // where the text goes on when that star takes one more character
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern &&
                   tolower(static_cast<unsigned char>(*pattern)) == tolower(static_cast<unsigned char>(*text))) {
            ++pattern;
            ++text;
        } else if (star) {
            // Mismatch after a star: let the star take one more character and retry the rest of
            // the pattern. With "*ab" against "aab", 'b' fails on the second 'a', so matching
            // restarts there and succeeds.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern may only be stars, which match nothing.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

std::vector<std::string> Split(const std::string& s, const char* separators)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        bool sep = false;
        for (const char* p = separators; *p; p++)
            sep = sep || c == *p;
        if (sep) {
            // Empty parts are dropped, so doubled, leading or trailing separators do no harm: "a;
            // b" split on "; " gives two parts.
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// "[http://]host[:port][/]" -> host, port (80 by default).
bool ParseHostPort(std::string s, std::string* host, uint16_t* port)
{
    // Matters for proxy entries written as URLs; ParseUrl has already cut the scheme off.
    if (Lower(s.substr(0, 7)) == "http://")
        s = s.substr(7);
    size_t slash = s.find('/');
    if (slash != std::string::npos)
        s = s.substr(0, slash);
    size_t colon = s.rfind(':');
    int64_t p = 80;
    if (colon != std::string::npos) {
        // An empty port, as in "host:", fails here because ParseDecimal refuses empty text. The
        // outputs are written only once everything has passed.
        if (!ParseDecimal(s.substr(colon + 1), &p) || p <= 0 || p > 65535)
            return false;
        s = s.substr(0, colon);
    }
    if (s.empty())
        return false;
    *host = Lower(s);
    *port = uint16_t(p);
    return true;
}

} // namespace

std::string Url::HostPort() const
{
    return port == 80 ? host : host + ":" + std::to_string(port);
}

std::string Url::Text() const
{
    return "http://" + HostPort() + path;
}

bool ParseUrl(const std::string& text, Url* url)
{
    // Refusing blanks and control characters keeps line breaks out of the host and path of every
    // parsed Url.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F)
            return false;
    if (Lower(text.substr(0, 7)) != "http://")
        return false;
    std::string rest = text.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    std::string path = end == std::string::npos ? "/" : rest.substr(end);
    if (authority.find('@') != std::string::npos)
        return false;
    // The fragment is cut off and never becomes part of the path.
    size_t hash = path.find('#');
    if (hash != std::string::npos)
        path = path.substr(0, hash);
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    // Filled in a local first, so *url keeps its old value when a check below fails.
    Url u;
    if (!ParseHostPort(authority, &u.host, &u.port))
        return false;
    // Only the last colon may part host and port: "a:1:80" names no host.
    if (authority.back() == ':' || authority.find("[") != std::string::npos ||
        u.host.find(':') != std::string::npos)
        return false;
    u.path = path;
    *url = u;
    return true;
}

bool ResolveLocation(const Url& base, const std::string& location, Url* target)
{
    std::string loc = Trim(location);
    if (loc.empty())
        return false;
    std::string lower = Lower(loc.substr(0, 8));
    if (lower.rfind("http://", 0) == 0)
        return ParseUrl(loc, target);
    if (lower.find("://") != std::string::npos || lower.rfind("https:", 0) == 0)
        return false;  // other schemes are not served
    // A location starting with "//" names a new host but keeps the scheme.
    if (loc.rfind("//", 0) == 0)
        return ParseUrl("http:" + loc, target);
    std::string path;
    if (loc[0] == '/') {
        path = loc;
    } else {
        // The base's query goes first, since a '/' inside it would mislead rfind. With base path
        // "/a/b/c?x=1" and location "../d?y=2", dir is "/a/b/" and the result is "/a/d?y=2".
        std::string dir = base.path.substr(0, base.path.find('?'));
        dir = dir.substr(0, dir.rfind('/') + 1);
        path = dir + loc;
    }
    // Remove "." and ".." segments of the path part.
    size_t q = path.find('?');
    std::string query = q == std::string::npos ? "" : path.substr(q);
    std::string pathPart = path.substr(0, q);
    std::vector<std::string> out;
    bool trailing = !pathPart.empty() && pathPart.back() == '/';
    for (const std::string& seg : Split(pathPart, "/")) {
        // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
        trailing = seg == "." || seg == "..";
        if (seg == "..") {
            // A ".." at the root is ignored, so the path cannot climb above "/".
            if (!out.empty())
                out.pop_back();
        } else if (seg != ".") {
            out.push_back(seg);
        }
    }
    // Split drops the empty part after a final slash, and the loop has overwritten the flag, so it
    // is set again here.
    if (!pathPart.empty() && pathPart.back() == '/')
        trailing = true;
    std::string clean;
    for (const std::string& seg : out)
        clean += "/" + seg;
    if (clean.empty() || trailing)
        clean += "/";
    return ParseUrl("http://" + base.HostPort() + clean + query, target);
}

// Parses the status line, then headers up to the first empty line. Header names compare without
// case and unknown ones are skipped. On false, *out may be partly filled and must not be used.
bool ParseResponseHead(const std::string& head, ResponseHead* out)
{
    *out = ResponseHead();
    size_t eol = head.find('\n');
    std::string status = Trim(head.substr(0, eol));
    // "HTTP/1.1 200" is exactly 12 characters: the code sits at 9 to 11, and the reason text may
    // be missing.
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[8] != ' ')
        return false;
    int64_t code = 0;
    if (!ParseDecimal(status.substr(9, 3), &code) || code < 100 || (status.size() > 12 && status[12] != ' '))
        return false;
    out->status = int(code);
    size_t pos = eol == std::string::npos ? head.size() : eol + 1;
    while (pos < head.size()) {
        eol = head.find('\n', pos);
        std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? head.size() : eol + 1;
        line = Trim(line);
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string name = Lower(Trim(line.substr(0, colon)));
        std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            int64_t v = 0;
            if (!ParseDecimal(value, &v))
                return false;
            // A negative length means none seen yet. Repeated headers with the same value pass.
            if (out->contentLength >= 0 && out->contentLength != v)
                return false;  // conflicting lengths
            out->contentLength = v;
        } else if (name == "transfer-encoding") {
            if (Lower(value).find("chunked") != std::string::npos)
                out->chunked = true;
        } else if (name == "location") {
            out->location = value;
        } else if (name == "content-range") {
            std::string v = Lower(value);
            if (v.compare(0, 6, "bytes ") != 0)
                return false;
            v = Trim(v.substr(6));
            size_t slash = v.find('/');
            if (slash == std::string::npos)
                return false;
            std::string range = v.substr(0, slash), total = v.substr(slash + 1);
            out->hasContentRange = true;
            // "bytes 100-199/1000" gives first 100, last 199, total 1000. A '*' on either side
            // leaves the matching fields at their defaults.
            if (total != "*" && !ParseDecimal(total, &out->rangeTotal))
                return false;
            if (range != "*") {
                size_t dash = range.find('-');
                if (dash == std::string::npos || !ParseDecimal(range.substr(0, dash), &out->rangeFirst) ||
                    !ParseDecimal(range.substr(dash + 1), &out->rangeLast) || out->rangeLast < out->rangeFirst)
                    return false;
            }
        }
    }
    // Done after the loop so that chunked framing overrides Content-Length whichever header came
    // first.
    if (out->chunked)
        out->contentLength = -1;
    return true;
}

// Input may be cut at any byte, as all progress lives in members: "5\r\nhel" appends three bytes
// and leaves remaining_ at 2 for the next call. True means no error so far, not that the body is
// complete. On false, data decoded earlier stays in *out.
bool ChunkedDecoder::Feed(const char* data, size_t size, std::string* out)
{
    for (size_t i = 0; i < size;) {
        char c = data[i];
        switch (state_) {
        case State::Size: {
            int v = isxdigit(static_cast<unsigned char>(c)) ? (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10)) : -1;
            if (v >= 0) {
                // Fifteen hex digits are 60 bits, so remaining_ cannot overflow; leading zeros
                // count too.
                if (++digits_ > 15)
                    return false;
                // "1a" gives 1 * 16 + 10 = 26.
                remaining_ = remaining_ * 16 + uint64_t(v);
            } else if (digits_ == 0) {
                return false;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::SizeExt;
            } else if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == '\n') {
                // A size of zero marks the last chunk, so trailer lines follow instead of data.
                state_ = remaining_ ? State::Data : State::Trailer;
                trailerLineLength_ = 0;
            } else {
                return false;
            }
            i++;
            break;
        }
        case State::SizeExt:
            if (c == '\n') {
                state_ = remaining_ ? State::Data : State::Trailer;
                trailerLineLength_ = 0;
            } else if (c == '\r') {
                state_ = State::SizeLf;
            }
            i++;
            break;
        case State::SizeLf:
            if (c != '\n')
                return false;
            state_ = remaining_ ? State::Data : State::Trailer;
            trailerLineLength_ = 0;
            i++;
            break;
        case State::Data: {
            // Takes what this buffer holds, but no more than the chunk has left; the rest of the
            // buffer is framing.
            size_t n = size - i;
            if (uint64_t(n) > remaining_)
                n = size_t(remaining_);
            out->append(data + i, n);
            i += n;
            remaining_ -= n;
            if (remaining_ == 0)
                state_ = State::DataCr;
            break;
        }
        case State::DataCr:
            if (c == '\r') {
                state_ = State::DataLf;
            } else if (c == '\n') {
                state_ = State::Size;
                // digits_ must restart for each size line, or the digit limit would add up over
                // chunks. remaining_ is already zero here.
                digits_ = 0;
            } else {
                return false;
            }
            i++;
            break;
        case State::DataLf:
            if (c != '\n')
                return false;
            state_ = State::Size;
            digits_ = 0;
            remaining_ = 0;
            i++;
            break;
        case State::Trailer:
            if (c == '\n') {
                // '\r' is not counted, so "\r\n" is an empty line too and ends the body. Bytes
                // after it are left unread.
                if (trailerLineLength_ == 0) {
                    state_ = State::Done;
                    return true;
                }
                trailerLineLength_ = 0;
            } else if (c != '\r') {
                if (++trailerLineLength_ > 8192)
                    return false;
            }
            i++;
            break;
        case State::TrailerLf:
        case State::Done:
            return true;
        }
    }
    return true;
}

// False covers an empty choice, a bypassed host and an entry that does not parse; the caller
// cannot tell these apart.
bool ChooseProxy(const std::string& proxyList, const std::string& bypassList, const std::string& host,
                 std::string* proxyHost, uint16_t* proxyPort)
{
    std::string chosen;
    for (const std::string& item : Split(proxyList, "; ")) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            // The first entry without a scheme is only a fallback. In "p1:80;http=p2:8080" the
            // later "http=" entry replaces it and ends the search.
            if (chosen.empty())
                chosen = item;
        } else if (Lower(item.substr(0, eq)) == "http") {
            chosen = item.substr(eq + 1);
            break;
        }
    }
    if (chosen.empty())
        return false;
    for (const std::string& pattern : Split(bypassList, "; ")) {
        if (Lower(pattern) == "<local>") {
            // "<local>" stands for host names without a dot.
            if (host.find('.') == std::string::npos)
                return false;
        } else if (WildcardMatch(pattern.c_str(), host.c_str())) {
            return false;
        }
    }
    return ParseHostPort(chosen, proxyHost, proxyPort);
}

} // namespace kyvnet
