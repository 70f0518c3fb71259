#include "p2sp/kernel/TaskAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::wstring kHash = L"0123456789ABCDEF0123456789ABCDEF01234567";

// The fields that depend on ranges or on several items together; the remaining ones are covered by
// ItemsAndDefaults.
struct Expect
{
    uint32_t mode;
    uint64_t size;
    int32_t peerLimit;
    uint32_t torrentDelay;
};

} // namespace

TEST(TaskAddress, Table)
{
    // B2 is accepted up to 137438953472 (2^37), and one more gives 0. P7 counts from 5 to 100,
    // otherwise the default 50 stays. P9 above 300 or negative becomes 300. Numbers skip leading
    // blanks and stop at the first other character, so "  42xyz" is 42. When an item is repeated
    // the first one wins. P6=1 clears the P2P bit whether it stands before or after P2, so the
    // mode must be settled after the last item. An https address sets no HTTP bit, yet the items
    // after it are still read.
    struct Case { std::wstring text; Expect e; } cases[] = {
        {L"VUXEL://HTTP://127.0.0.1/a.exe|B2=1048576", {VXMODE_HTTP, 1048576, 50, 0}},
        {L"VUXEL://P2=" + kHash + L"|P6=1", {0, 0, 50, 0}},
        {L"VUXEL://P6=1|P2=" + kHash, {0, 0, 50, 0}},
        {L"VUXEL://P6=0|P2=" + kHash, {VXMODE_P2P, 0, 50, 0}},
        {L"VUXEL://HTTP://127.0.0.1/a|P2=" + kHash, {VXMODE_HTTP | VXMODE_P2P, 0, 50, 0}},
        {L"VUXEL://B2=137438953472", {0, 137438953472ull, 50, 0}},
        {L"VUXEL://B2=137438953473", {0, 0, 50, 0}},
        {L"VUXEL://B2=-1", {0, 0, 50, 0}},
        {L"VUXEL://B2=99999999999999999999999", {0, 0, 50, 0}},
        {L"VUXEL://B2=  42xyz", {0, 42, 50, 0}},
        {L"VUXEL://P7=4", {0, 0, 50, 0}},
        {L"VUXEL://P7=101", {0, 0, 50, 0}},
        {L"VUXEL://P7=5", {0, 0, 5, 0}},
        {L"VUXEL://P7=100", {0, 0, 100, 0}},
        {L"VUXEL://P9=301", {0, 0, 50, 300}},
        {L"VUXEL://P9=-1", {0, 0, 50, 300}},
        {L"VUXEL://P9=300", {0, 0, 50, 300}},
        {L"VUXEL://P9=7", {0, 0, 50, 7}},
        {L"VUXEL://B2=10|B2=20", {0, 10, 50, 0}},
        {L"VUXEL://B2=100|H7=3", {0, 100, 50, 0}},
        {L"VUXEL://https://127.0.0.1/a.exe|B2=5", {0, 5, 50, 0}},
        {L"vuxel://http://127.0.0.1/a.exe|b2=5|p7=9|p9=3", {VXMODE_HTTP, 5, 9, 3}},
        {L"HTTP://127.0.0.1/a.exe", {VXMODE_HTTP, 0, 50, 0}},
        {L"VUXEL://||X1=3|P2=|", {0, 0, 50, 0}},
        {L"", {0, 0, 50, 0}},
    };
    for (const Case& c : cases) {
        TaskUrlParams p;
        ASSERT_EQ(1, p.Parse(c.text.c_str()));
        // Narrowing character by character loses nothing here, because the table holds only ASCII.
        std::string label(c.text.begin(), c.text.end());
        EXPECT_EQ(c.text, p.address) << label;
        EXPECT_EQ(c.e.mode, p.mode) << label;
        EXPECT_EQ(c.e.size, p.fileSize) << label;
        EXPECT_EQ(c.e.peerLimit, p.peerLimit) << label;
        EXPECT_EQ(c.e.torrentDelay, p.torrentDelay) << label;
    }
}

TEST(TaskAddress, ItemsAndDefaults)
{
    TaskUrlParams d;
    // A null text returns 0, and the values below are the ones a new object starts with.
    EXPECT_EQ(0, d.Parse(nullptr));
    EXPECT_EQ(20, d.h6);
    EXPECT_EQ(5, d.httpConnLimit);
    EXPECT_EQ(2, d.appId);
    EXPECT_EQ(50, d.peerLimit);

    // The lower-case b2=4096 repeats B2 and must lose to the earlier 2048, which shows that
    // duplicates are matched without regard to case. X9 is an unknown item and is skipped.
    std::wstring text = L"VUXEL://HTTP://127.0.0.1/a.exe;http://127.0.0.2/a.exe|B2=2048|P2=" + kHash +
                        L"|H6=7|H7=-3|S2=1|H8=12|P8=1|H9=1|b2=4096|X9=1";
    TaskUrlParams p;
    ASSERT_EQ(1, p.Parse(text.c_str()));
    EXPECT_EQ(text, p.address);
    EXPECT_EQ(L"HTTP://127.0.0.1/a.exe;http://127.0.0.2/a.exe", p.httpUrls);
    EXPECT_EQ(2048u, p.fileSize);
    EXPECT_EQ(kHash, p.infoHash);
    EXPECT_EQ(std::string(kHash.begin(), kHash.end()), p.infoHashA);
    EXPECT_EQ(7, p.h6);
    EXPECT_EQ(-3, p.httpConnLimit);  // not clamped
    EXPECT_EQ(1, p.appId);
    EXPECT_EQ(12, p.httpStartDelay);
    EXPECT_EQ(1, p.seedOnly);
    EXPECT_EQ(1, p.keepUrlOrder);
    EXPECT_EQ(0, p.p2pOff);
    EXPECT_EQ(uint32_t(VXMODE_HTTP | VXMODE_P2P), p.mode);

    TaskUrlParams off;
    // A P6 value of 2 switches P2P off just as 1 does, and the hash is kept all the same.
    ASSERT_EQ(1, off.Parse((L"VUXEL://P2=" + kHash + L"|P6=2").c_str()));
    EXPECT_EQ(1, off.p2pOff);
    EXPECT_EQ(kHash, off.infoHash);
}

TEST(TaskAddress, OversizedHashHasNoNarrowForm)
{
    // A P2 text of 1022 characters is the longest that gets a narrow copy. With 1023 the wide text
    // is still stored, but the narrow one stays empty and the P2P bit stays clear.
    std::wstring big(1023, L'A');
    TaskUrlParams p;
    ASSERT_EQ(1, p.Parse((L"VUXEL://P2=" + big).c_str()));
    EXPECT_EQ(big, p.infoHash);
    EXPECT_TRUE(p.infoHashA.empty());
    EXPECT_EQ(0u, p.mode);

    std::wstring fits(1022, L'A');
    TaskUrlParams q;
    ASSERT_EQ(1, q.Parse((L"VUXEL://P2=" + fits).c_str()));
    EXPECT_EQ(1022u, q.infoHashA.size());
    EXPECT_EQ(uint32_t(VXMODE_P2P), q.mode);
}

TEST(TaskAddress, OnlyUrlsTheEngineCanSendAreUsable)
{
    // A port must be all digits and lie between 1 and 65535. Control characters are refused both
    // raw and as escapes, in either letter case, since a line break could end the request line and
    // add a header; %20 passes.
    struct Case { std::wstring url; bool usable; } cases[] = {
        {L"http://127.0.0.1:8080/setup.exe", true},
        {L"HTTP://dl.example.com/a/b?x=1&y=%20", true},
        {L"http://mirror_1.example/f", true},
        {L"http://h.example", true},
        {L"http://h.example:65535/", true},
        {L"http://" + std::wstring(1016, L'x'), true},   // 1023 characters
        {L"http://" + std::wstring(1017, L'x'), false},  // 1024
        {L"https://h.example/f", false},
        {L"ftp://h.example/f", false},
        {L"file://c:/f", false},
        {L"http://", false},
        {L"http:///f", false},
        {L"http://:80/f", false},
        {L"http://h.example:0/f", false},
        {L"http://h.example:65536/f", false},
        {L"http://h.example:80x/f", false},
        {L"http://h.example:/f", false},
        {L"http://user@h.example/f", false},
        {L"http://h.example/f%00.exe", false},
        {L"http://h.example/f%0d%0aX-Evil: 1", false},
        {L"http://h.example/f%0A", false},
        {L"http://h.example/f\r\nHost: x", false},
        {L"http://h.example/f\x7f", false},
        {L"http://h.example/f%0", true},  // a cut escape is sent as it is
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.usable, IsSendableHttpUrl(c.url)) << c.url.c_str();
    EXPECT_EQ(0u, CountSendableHttpUrls(L";;;"));
    EXPECT_EQ(0u, CountSendableHttpUrls(L"HTTP://"));
    // Empty pieces between semicolons are skipped and the https entry is not counted, which leaves
    // a.example and c.example.
    EXPECT_EQ(2u, CountSendableHttpUrls(L"http://a.example/f;https://b.example/f;;http://c.example/f;"));
}
