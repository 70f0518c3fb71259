/*
 * Turns the bytes of an HTTP response head into a version, a status code, a list of fields and
 * some values computed from them. Parse looks for the empty line that ends the head and changes
 * nothing until it is there; then it clears the object, reads the status line, fills fields_ and
 * has DeriveValues take length, range and the rest from that list. The lookup methods search the
 * same list, so they tell of a response only once Parse has found its whole head. No bytes are
 * kept between calls.
 */
#include "p2sp/sources/HttpResponseHeader.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes explicit lengths, so it can compare a slice that no NUL ends, as Parse does with the first
// five bytes of the status line.
bool EqualNoCase(const char* a, size_t aLength, const char* b, size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool EqualNoCase(const std::string& a, const char* b) { return EqualNoCase(a.data(), a.size(), b, strlen(b)); }

std::string Trim(const char* begin, const char* end)
{
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

std::string Trim(const std::string& text) { return Trim(text.data(), text.data() + text.size()); }

// Leading decimal digits as a byte count (blanks and a '+' before them are allowed; no digit
// reads as 0). A negative count is refused. Saturates instead of wrapping.
bool ReadCount(const std::string& text, uint64_t& value)
{
    const uint64_t limit = 0x7FFFFFFFFFFFFFFFull;
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // Refuses before value is written, so value keeps what it held; DeriveValues zeroes its own
    // members in that case.
    if (i < text.size() && text[i] == '-')
        return false;
    if (i < text.size() && text[i] == '+')
        ++i;
    value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The test comes before the multiplication, which could wrap. With value
        // 922337203685477580 a digit 7 still fits and gives the limit exactly; a digit 8 lowers
        // the bound to 922337203685477579, so the result is the limit, and further digits leave it
        // there.
        value = (value > (limit - digit) / 10) ? limit : value * 10 + digit;
    }
    return true;
}

// End of the first empty line (CR LF or a bare LF) after the status line, or 0 when the bytes
// hold none yet. A NUL byte ends a line as LF does.
size_t FindHeadEnd(const char* bytes, size_t length)
{
    size_t lineStart = 0;
    bool first = true;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n' && bytes[i] != '\0')
            continue;
        size_t lineLength = i + 1 - lineStart;
        // Only an LF can close the head; a NUL just ends a line. For "HTTP/1.1 200 OK" and two CR
        // LF pairs the second line starts at 17, its LF is at 18, its length is 2 and the result
        // is 19.
        bool empty = bytes[i] == '\n' && (lineLength == 1 || (lineLength == 2 && bytes[lineStart] == '\r'));
        if (empty && !first)
            return i + 1;
        first = false;
        lineStart = i + 1;
    }
    return 0;
}

} // namespace

HttpResponseHeader::HttpResponseHeader() { Reset(); }

void HttpResponseHeader::Reset()
{
    // A member left out here could carry over from the head before, since DeriveValues writes the
    // numbers only where their field is present.
    complete_ = 0;
    headSize_ = 0;
    statusCode_ = 0;
    versionMajor_ = 0;
    versionMinor_ = 0;
    hasLength_ = 0;
    hasRange_ = 0;
    keepAlive_ = 0;
    contentLength_ = 0;
    rangeFirst_ = 0;
    rangeLast_ = 0;
    date_.clear();
    connection_.clear();
    lastModified_.clear();
    contentType_.clear();
    server_.clear();
    location_.clear();
    transferEncoding_.clear();
    contentEncoding_.clear();
    fields_.clear();
}

int HttpResponseHeader::Parse(const char* bytes, int length)
{
    if (!bytes || length <= 0)
        return 1;
    size_t available = static_cast<size_t>(length);
    // The end of a head must lie within the first 65536 bytes. That many bytes without an end give
    // 0, fewer give 1, which asks for more.
    size_t scan = available < kMaxHeadSize ? available : kMaxHeadSize;
    size_t headEnd = FindHeadEnd(bytes, scan);
    if (headEnd == 0)
        return available >= kMaxHeadSize ? 0 : 1;

    // Clearing waits until the end is known, so a call that only asks for more bytes leaves the
    // earlier values, complete_ included, as they were.
    Reset();
    headSize_ = static_cast<uint32_t>(headEnd);

    const char* head = bytes;
    size_t pos = 0;
    bool statusLine = true;
    while (pos < headEnd) {
        size_t end = pos;
        while (end < headEnd && head[end] != '\n' && head[end] != '\0')
            ++end;
        if (end >= headEnd)
            return 0;
        size_t lineLength = end + 1 - pos;
        const char* line = head + pos;
        pos = end + 1;
        if (statusLine) {
            if (lineLength < 9 || !EqualNoCase(line, 5, "HTTP/", 5))
                return 0;
            ParseStatusLine(line, lineLength);
            statusLine = false;
            continue;
        }
        // Content of the line without its LF (or NUL) and a CR before it.
        size_t contentLength = lineLength - 1;
        if (line[lineLength - 1] == '\n' && contentLength > 0 && line[contentLength - 1] == '\r')
            --contentLength;
        if (contentLength == 0) {
            if (line[lineLength - 1] == '\n') {
                complete_ = 1;
                break;
            }
            continue;
        }
        // Bounded by the content, so a colon of a later line is not taken for this one's. A line
        // without a colon is ignored; one that starts with a colon refuses the whole head.
        const char* colon = static_cast<const char*>(memchr(line, ':', contentLength));
        if (!colon)
            continue;
        if (colon == line)
            return 0;
        fields_.emplace_back(Trim(line, colon), Trim(colon + 1, line + contentLength));
    }

    DeriveValues();
    return 1;
}

// Walks the line once as a state machine and adds digits to what the members hold, so Reset must
// have run before. "HTTP/1.1 206 Partial" gives version 1 and 1, then 2, 20 and 206 for the code,
// where the blank ends the loop.
void HttpResponseHeader::ParseStatusLine(const char* line, size_t length)
{
    enum { kPrefix, kMajor, kMinor, kBeforeCode, kCode } state = kPrefix;
    bool majorValid = true, minorValid = true;
    for (size_t i = 0; i < length; ++i) {
        char c = line[i];
        if (c == '\r' || c == '\n')
            break;
        bool digit = c >= '0' && c <= '9';
        if (state == kPrefix) {
            if (c == '/')
                state = kMajor;
            else if (IsBlank(c))
                state = kBeforeCode;
        } else if (state == kMajor) {
            if (digit) {
                // 99999 may still grow to 999999, then further digits are dropped, so the number
                // cannot overflow. Once invalid, it stays -1.
                if (majorValid && versionMajor_ < 100000)
                    versionMajor_ = versionMajor_ * 10 + (c - '0');
            } else if (c == '.') {
                state = kMinor;
            } else if (IsBlank(c)) {
                // A version without a minor part, as in "HTTP/2 200", goes straight to the code
                // and leaves the minor number at 0.
                state = kBeforeCode;
            } else {
                majorValid = false;
                versionMajor_ = -1;
            }
        } else if (state == kMinor) {
            if (digit) {
                if (minorValid && versionMinor_ < 100000)
                    versionMinor_ = versionMinor_ * 10 + (c - '0');
            } else if (IsBlank(c)) {
                state = kBeforeCode;
            } else {
                minorValid = false;
                versionMinor_ = -1;
            }
        } else if (state == kBeforeCode) {
            if (IsBlank(c))
                continue;
            if (!digit) {
                // A word in the place of the code gives -1; a line that ends before any code
                // leaves 0.
                statusCode_ = -1;
                break;
            }
            statusCode_ = c - '0';
            state = kCode;
        } else {
            if (!digit)
                break;
            if (statusCode_ < 100000)
                statusCode_ = statusCode_ * 10 + (c - '0');
        }
    }
}

// Content-Range has to come after Content-Length, because its total replaces the length: in a
// partial response Content-Length counts only the part. "bytes 100-199/1000" makes contentLength_
// 1000, not 100, with 100 and 199 as the range.
void HttpResponseHeader::DeriveValues()
{
    std::string value;
    if (GetField("Content-Length", value)) {
        if (ReadCount(value, contentLength_)) {
            hasLength_ = 1;
        } else {
            contentLength_ = 0;
            hasLength_ = 0;
        }
    }
    if (GetField("Connection", connection_))
        keepAlive_ = EqualNoCase(connection_, "Keep-Alive") ? 1 : 0;
    if (GetField("Content-Range", value)) {
        size_t slash = value.rfind('/');
        std::string span = value;
        if (slash != std::string::npos && slash + 1 < value.size()) {
            uint64_t total = 0;
            if (ReadCount(Trim(value.substr(slash + 1)), total)) {
                contentLength_ = total;
                hasLength_ = 1;
            } else {
                contentLength_ = 0;
                hasLength_ = 0;
            }
        } else {
            hasLength_ = 0;
        }
        if (slash != std::string::npos)
            span = value.substr(0, slash);
        size_t blank = span.find_first_of(" \t");
        hasRange_ = 0;
        if (blank != std::string::npos) {
            size_t dash = span.find('-', blank + 1);
            std::string first = Trim(span.substr(blank + 1, dash == std::string::npos ? std::string::npos : dash - blank - 1));
            std::string last = dash == std::string::npos ? std::string() : Trim(span.substr(dash + 1));
            if (!first.empty() && !last.empty() && ReadCount(first, rangeFirst_) && ReadCount(last, rangeLast_)) {
                hasRange_ = 1;
            } else {
                rangeFirst_ = 0;
                rangeLast_ = 0;
            }
        }
    }
    GetField("Date", date_);
    GetField("Last-Modified", lastModified_);
    GetField("Location", location_);
    GetField("Server", server_);
    GetField("Content-Type", contentType_);
    GetField("Transfer-Encoding", transferEncoding_);
    GetField("Content-Encoding", contentEncoding_);
}

// Of several fields with one name the first wins. value is emptied even when none is found, so
// DeriveValues can pass its members straight in.
int HttpResponseHeader::GetField(const char* name, std::string& value) const
{
    value.clear();
    if (!name)
        return 0;
    size_t nameLength = strlen(name);
    for (const Field& field : fields_) {
        if (EqualNoCase(field.first.data(), field.first.size(), name, nameLength)) {
            value = field.second;
            return 1;
        }
    }
    return 0;
}

// Appends to out without clearing it; the result counts only what this call added.
int HttpResponseHeader::GetFields(const char* name, FieldList& out) const
{
    if (!name)
        return 0;
    size_t nameLength = strlen(name);
    int count = 0;
    for (const Field& field : fields_) {
        if (EqualNoCase(field.first.data(), field.first.size(), name, nameLength)) {
            out.push_back(field);
            ++count;
        }
    }
    return count;
}

// Looks at every field of that name, where GetField stops at the first. The prefix text/html
// matches "text/html; charset=utf-8".
int HttpResponseHeader::HasFieldValue(const char* name, const char* prefix) const
{
    if (!name || !prefix)
        return 0;
    size_t nameLength = strlen(name), prefixLength = strlen(prefix);
    for (const Field& field : fields_) {
        if (!EqualNoCase(field.first.data(), field.first.size(), name, nameLength))
            continue;
        if (field.second.size() >= prefixLength && EqualNoCase(field.second.data(), prefixLength, prefix, prefixLength))
            return 1;
    }
    return 0;
}

// Chunked is refused like gzip: an element passes only when it is empty or identity.
bool HttpResponseHeader::HasRefusedCoding() const
{
    for (const Field& field : fields_) {
        if (!EqualNoCase(field.first, "Transfer-Encoding") && !EqualNoCase(field.first, "Content-Encoding"))
            continue;
        const std::string& value = field.second;
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            size_t stop = comma == std::string::npos ? value.size() : comma;
            // A coding may carry parameters after ';'; the name alone decides.
            size_t semicolon = value.find(';', start);
            // A semicolon behind the comma belongs to a later element. In "identity, gzip;q=1" the
            // one at 14 is ignored for the first element, which ends at 8, and cuts the second
            // down to gzip.
            if (semicolon != std::string::npos && semicolon < stop)
                stop = semicolon;
            std::string coding = Trim(value.data() + start, value.data() + stop);
            if (!coding.empty() && !EqualNoCase(coding, "identity"))
                return true;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return false;
}
