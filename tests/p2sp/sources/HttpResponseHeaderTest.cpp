// Response heads: completeness over split reads, status lines, fields, lengths, ranges, codings
// and the size bound.
#include "p2sp/sources/HttpResponseHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds raw response heads to HttpResponseHeader and reads the parsed values back. Parse gets the
// bytes received so far, from the first one on, and returns 1 while they are acceptable and 0 when
// the head is refused. An unfinished head also gives 1, so IsComplete has to be asked before the
// values count. Several tests reuse one object, which works because a new Parse replaces the
// earlier result.
int ParseText(HttpResponseHeader& head, const std::string& text)
{
    return head.Parse(text.data(), static_cast<int>(text.size()));
}

} // namespace

TEST(HttpResponseHeader, SplitAcrossReadsCompletesOnlyWithTheBlankLine)
{
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
                             "Content-Range: bytes 0-99/5000\r\n\r\n";
    const std::string bytes = head + "body bytes follow";
    HttpResponseHeader parsed;
    // No bytes at all is a head that has yet to arrive, not an error.
    EXPECT_EQ(1, parsed.Parse(bytes.data(), 0));
    EXPECT_FALSE(parsed.IsComplete());
    // Hands in every prefix of the text, as a caller does whose buffer grows with each read.
    // Completeness must flip exactly when the last byte of the blank line is in, and body bytes
    // after it must not change the head size.
    for (size_t n = 1; n <= bytes.size(); ++n) {
        ASSERT_EQ(1, parsed.Parse(bytes.data(), static_cast<int>(n))) << n;
        ASSERT_EQ(n >= head.size(), parsed.IsComplete()) << n;
        if (n >= head.size()) {
            EXPECT_EQ(head.size(), parsed.GetHeadSize());
            EXPECT_EQ(206, parsed.GetStatusCode());
            // The total from Content-Range wins over Content-Length, which gives just the 100
            // bytes of this part.
            EXPECT_EQ(5000u, parsed.GetContentLength());
            ASSERT_EQ(2u, parsed.GetFieldList().size()) << "parsed from the start every time";
        }
    }
}

// A number that cannot be read becomes -1 while the head is still accepted, as with the minor
// version in HTTP/1.x or the status abc. A missing minor version counts as 0. A line that does not
// begin with the protocol name, in either case, is refused.
TEST(HttpResponseHeader, StatusLines)
{
    struct Case
    {
        const char* line;
        int result;
        int status, major, minor;
    } cases[] = {
        {"HTTP/1.1 200 OK", 1, 200, 1, 1},
        {"HTTP/1.0 206 Partial Content", 1, 206, 1, 0},
        {"http/1.1 404 Not Found", 1, 404, 1, 1},
        {"HTTP/1.1\t302\tFound", 1, 302, 1, 1},
        {"HTTP/1.1   503", 1, 503, 1, 1},
        {"HTTP/1.x 200 OK", 1, 200, 1, -1},
        {"HTTP/1.1 abc", 1, -1, 1, 1},
        {"HTTP/2 200", 1, 200, 2, 0},
        {"ICY 200 OK", 0, 0, 0, 0},
        {"HTTP/1", 0, 0, 0, 0},  // shorter than 9 bytes with its line end
        {"XTTP/1.1 200 OK", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        HttpResponseHeader head;
        EXPECT_EQ(c.result, ParseText(head, std::string(c.line) + "\r\nServer: x\r\n\r\n")) << c.line;
        // The getters are not looked at after a refusal, so the zeros in those rows are mere
        // filler.
        if (c.result) {
            EXPECT_TRUE(head.IsComplete()) << c.line;
            EXPECT_EQ(c.status, head.GetStatusCode()) << c.line;
            EXPECT_EQ(c.major, head.GetVersionMajor()) << c.line;
            EXPECT_EQ(c.minor, head.GetVersionMinor()) << c.line;
        }
    }
    HttpResponseHeader head;
    ASSERT_EQ(1, ParseText(head, "HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_TRUE(head.IsVersion11());
}

TEST(HttpResponseHeader, LfOnlyAndMixedLineEnds)
{
    HttpResponseHeader head;
    const std::string lfOnly = "HTTP/1.1 200 OK\nContent-Length: 42\nServer: nginx\n\nbody";
    ASSERT_EQ(1, ParseText(head, lfOnly));
    EXPECT_TRUE(head.IsComplete());
    // The 4 bytes taken off are the word body, which is not part of the head.
    EXPECT_EQ(lfOnly.size() - 4, head.GetHeadSize());
    EXPECT_EQ(42u, head.GetContentLength());
    EXPECT_EQ("nginx", head.GetServer());

    // A bare line feed right after a CRLF line is a blank line too and ends the head; the last 4
    // bytes are again body.
    const std::string mixed = "HTTP/1.1 200 OK\r\nContent-Length: 42\nServer: a\r\n\nrest";
    ASSERT_EQ(1, ParseText(head, mixed));
    EXPECT_TRUE(head.IsComplete());
    EXPECT_EQ(mixed.size() - 4, head.GetHeadSize());
    EXPECT_EQ(42u, head.GetContentLength());
    EXPECT_EQ("a", head.GetServer());

    HttpResponseHeader partial;
    // The line end closes the last field, but no blank line follows, so more fields may still
    // come.
    EXPECT_EQ(1, ParseText(partial, "HTTP/1.1 200 OK\nContent-Length: 42\n"));
    EXPECT_FALSE(partial.IsComplete());
}

TEST(HttpResponseHeader, FieldsAndNames)
{
    HttpResponseHeader head;
    // Covers names in another case, a name that merely begins like a known one, a value with
    // blanks around and inside it, a line without a colon, a repeated field and an empty value.
    ASSERT_EQ(1, ParseText(head, "HTTP/1.1 302 Found\r\n"
                                 "content-length: 42\r\n"
                                 "Content-Lengthy: 7\r\n"
                                 "Location:   http://127.0.0.1:8080/a b \t\r\n"
                                 "just some text\r\n"
                                 "Proxy-Authenticate: Basic realm=\"x\"\r\n"
                                 "Proxy-Authenticate: NTLM\r\n"
                                 "Empty:\r\n"
                                 "\r\n"));
    EXPECT_TRUE(head.IsComplete());
    std::string value;
    EXPECT_EQ(1, head.GetField("Content-Length", value));
    EXPECT_EQ("42", value);
    EXPECT_TRUE(head.HasLength());
    EXPECT_EQ(42u, head.GetContentLength());
    // A name has to match in full: neither a shorter name nor Content-Lengthy may pass for
    // Content-Length. The failed call also empties value, which still held 42.
    EXPECT_EQ(0, head.GetField("Content-Len", value));
    EXPECT_EQ("", value);
    // Blanks are cut at both ends, while the one inside the value stays.
    EXPECT_EQ("http://127.0.0.1:8080/a b", head.GetLocation());
    // An empty field is found and returns 1, so the result and not the text tells it from a
    // missing one.
    EXPECT_EQ(1, head.GetField("empty", value));
    EXPECT_EQ("", value);

    HttpResponseHeader::FieldList list;
    // Repeated fields are kept apart and in the order they arrived, not joined into one value.
    EXPECT_EQ(2, head.GetFields("proxy-authenticate", list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("Basic realm=\"x\"", list[0].second);
    EXPECT_EQ("NTLM", list[1].second);
    // The second of the two fields matches, and the case of the value does not matter.
    EXPECT_EQ(1, head.HasFieldValue("Proxy-Authenticate", "ntlm"));
    EXPECT_EQ(0, head.HasFieldValue("Proxy-Authenticate", "Negotiate"));
    EXPECT_EQ(6u, head.GetFieldList().size()) << "the line without a colon is ignored";

    // A colon with no name before it spoils the whole head, unlike a line with no colon.
    EXPECT_EQ(0, ParseText(head, "HTTP/1.1 200 OK\r\n: no name\r\n\r\n"));
}

TEST(HttpResponseHeader, LengthsAndRanges)
{
    // Content-Range decides the length when it is present: a total of 5000 beats a Content-Length
    // of 100, a star gives a length of 0, and a missing total leaves no length. Text that is no
    // number reads as 0, a negative number as no length, and one too large is held at the signed
    // 64-bit maximum. The range itself needs the bytes unit and both ends, but the total is read
    // without them.
    struct Case
    {
        const char* fields;
        bool hasLength;
        uint64_t length;
        bool hasRange;
        uint64_t first, last;
    } cases[] = {
        {"Content-Length: 42", true, 42, false, 0, 0},
        {"Content-Length:\t 42 \t", true, 42, false, 0, 0},
        {"Content-Length: 8589934592", true, 8589934592ull, false, 0, 0},
        {"Content-Length: abc", true, 0, false, 0, 0},
        {"Content-Length: -5", false, 0, false, 0, 0},
        {"Content-Length: 99999999999999999999999", true, 0x7FFFFFFFFFFFFFFFull, false, 0, 0},
        {"", false, 0, false, 0, 0},
        {"Content-Length: 100\r\nContent-Range: bytes 0-99/5000", true, 5000, true, 0, 99},
        {"Content-Range: bytes 0-99/*", true, 0, true, 0, 99},
        {"Content-Length: 100\r\nContent-Range: bytes 0-99", false, 100, true, 0, 99},
        {"Content-Range: bytes 0-99/", false, 0, true, 0, 99},
        {"Content-Range: bytes\t 4294967296 - 4294967395 /8589934592", true, 8589934592ull, true, 4294967296ull,
         4294967395ull},
        {"Content-Range: 0-99/5000", true, 5000, false, 0, 0},
        {"Content-Range: bytes 0-/5000", true, 5000, false, 0, 0},
        {"Content-Range: bytes -5-99/5000", true, 5000, false, 0, 0},
    };
    for (const Case& c : cases) {
        HttpResponseHeader head;
        // The line end is added only after a field, since with no fields it would form the blank
        // line too early.
        std::string text = std::string("HTTP/1.1 206 Partial Content\r\n") + c.fields + (*c.fields ? "\r\n" : "") +
                           "\r\n";
        ASSERT_EQ(1, ParseText(head, text)) << c.fields;
        ASSERT_TRUE(head.IsComplete()) << c.fields;
        EXPECT_EQ(c.hasLength, head.HasLength()) << c.fields;
        // Without a length the getter's value is not checked, so the 100 in such a row has no
        // effect.
        if (c.hasLength) {
            EXPECT_EQ(c.length, head.GetContentLength()) << c.fields;
        }
        EXPECT_EQ(c.hasRange, head.HasRange()) << c.fields;
        EXPECT_EQ(c.first, head.GetRangeFirst()) << c.fields;
        EXPECT_EQ(c.last, head.GetRangeLast()) << c.fields;
    }
}

TEST(HttpResponseHeader, OnlyIdentityCodingsAreAccepted)
{
    // One coding other than identity is enough to refuse the head, wherever it stands in a list or
    // in a repeated field. An empty value names no coding and passes.
    struct Case
    {
        const char* fields;
        bool refused;
    } cases[] = {
        {"Server: x", false},
        {"Transfer-Encoding: identity", false},
        {"Transfer-Encoding:\tIdentity\t", false},
        {"Content-Encoding: identity", false},
        {"Transfer-Encoding: ", false},
        {"Transfer-Encoding: chunked", true},
        {"Transfer-Encoding: CHUNKED", true},
        {"Transfer-Encoding: c", true},
        {"Content-Encoding: gzip", true},
        {"Content-Encoding: deflate", true},
        {"Content-Encoding: br", true},
        {"Transfer-Encoding: gzip, chunked", true},
        {"Transfer-Encoding: identity,\tchunked", true},
        {"Content-Encoding:\tidentity ,identity", false},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked", true},
        {"Transfer-Encoding: chunked;ext=1", true},
    };
    for (const Case& c : cases) {
        HttpResponseHeader head;
        ASSERT_EQ(1, ParseText(head, std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n\r\n")) << c.fields;
        ASSERT_TRUE(head.IsComplete());
        EXPECT_EQ(c.refused, head.HasRefusedCoding()) << c.fields;
    }
    HttpResponseHeader head;
    ASSERT_EQ(1, ParseText(head, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"));
    // The value is kept as it was sent, list and all, even though the coding is refused.
    EXPECT_EQ("gzip, chunked", head.GetTransferEncoding());
}

TEST(HttpResponseHeader, HeadSizeIsBounded)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    auto withFiller = [&](size_t headSize) {
        std::string text = status + "X: ";
        // The 4 bytes taken off leave room for the closing CRLF pair, so the finished head is
        // exactly headSize bytes long.
        text.append(headSize - text.size() - 4, 'a');
        return text + "\r\n\r\n";
    };
    HttpResponseHeader head;
    std::string largest = withFiller(HttpResponseHeader::kMaxHeadSize);
    // The bound applies to the head alone: 100000 bytes of body behind a head of the largest size
    // do no harm.
    ASSERT_EQ(1, ParseText(head, largest + std::string(100000, 'b')));
    EXPECT_TRUE(head.IsComplete());
    EXPECT_EQ(HttpResponseHeader::kMaxHeadSize, head.GetHeadSize());

    // One byte more than the bound is refused although the head is complete.
    EXPECT_EQ(0, ParseText(head, withFiller(HttpResponseHeader::kMaxHeadSize + 1)));

    // A server that never ends its head is refused once the bound is reached.
    std::string endless = status;
    // A filler line is 22 bytes long: 10 for the name, colon and blank, 10 letters and the CRLF.
    // The loop thus stops below the bound but within one line of it, and the line added afterwards
    // reaches or passes it.
    while (endless.size() + 22 < HttpResponseHeader::kMaxHeadSize)
        endless += "X-Filler: aaaaaaaaaa\r\n";
    HttpResponseHeader growing;
    EXPECT_EQ(1, ParseText(growing, endless));
    EXPECT_FALSE(growing.IsComplete());
    endless += "X-Filler: aaaaaaaaaa\r\n";
    EXPECT_EQ(0, ParseText(growing, endless));
}

TEST(HttpResponseHeader, ResetClearsEverything)
{
    HttpResponseHeader head;
    // Sets the values checked below to something other than their empty state, so that Reset has
    // work to do.
    ASSERT_EQ(1, ParseText(head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_TRUE(head.IsKeepAlive());
    head.Reset();
    EXPECT_FALSE(head.IsComplete());
    EXPECT_EQ(0u, head.GetHeadSize());
    EXPECT_EQ(0, head.GetStatusCode());
    EXPECT_FALSE(head.HasLength());
    EXPECT_FALSE(head.IsKeepAlive());
    EXPECT_TRUE(head.GetFieldList().empty());
}
