// Download-report addresses and their sender.
#include "onlineinstaller/CLogBuilder.h"
#include "onlineinstaller/CLogger.h"

#include "ReportCaptureServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how a report address is built and how the logger's worker sends it. Builders are
// reference counted: a test takes a reference, sets parameters, passes the builder to Enqueue and
// releases it. The logger tests talk to a local capture server and compare the request targets it
// saw. Enqueue works between Start and Stop, and Stop drains the queue within a time limit.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

TEST(CLogBuilder, BuildsTheQueryInKeyOrderWithRawPartsLast)
{
    // Parameters are sorted by key and a repeated key keeps its last value: b=2, a=1, b=3 gives
    // a=1&b=3. Raw parts follow in the order they were added, and the "?" appears just when there
    // is something after it.
    struct Case
    {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> params;
        std::vector<const wchar_t*> raw;
        const wchar_t* expected;
    } cases[] = {
        {{}, {}, L"http://h/dimana.htm"},
        {{}, {L"a=1", L"b=2"}, L"http://h/dimana.htm?a=1&b=2"},
        {{{L"tp", L"t"}, {L"lr", L"1"}, {L"mod", L"Installer"}}, {},
         L"http://h/dimana.htm?lr=1&mod=Installer&tp=t"},
        {{{L"b", L"2"}, {L"a", L"1"}, {L"b", L"3"}}, {L"raw"}, L"http://h/dimana.htm?a=1&b=3&raw"},
        // Code-unit order: upper case before lower case; nothing is encoded.
        {{{L"x", L"a b|c"}, {L"X", L""}}, {}, L"http://h/dimana.htm?X=&x=a b|c"},
    };
    for (const Case& c : cases) {
        CLogBuilder* b = new CLogBuilder(L"http://h/dimana.htm");
        // A new builder starts with a count of zero, so this first reference is what lets the
        // Release below delete it.
        b->AddRef();
        for (const auto& kv : c.params)
            b->SetParam(kv.first, kv.second);
        for (const wchar_t* r : c.raw)
            b->AddRawPart(r);
        std::wstring out;
        EXPECT_TRUE(b->Build(out));
        EXPECT_EQ(c.expected, out);
        EXPECT_EQ(0, b->Release());
    }
}

// The flag lies outside the object, so it can still be read after the destructor has set it.
struct CountedBuilder : CLogBuilder
{
    explicit CountedBuilder(bool* gone) : CLogBuilder(L"b"), gone_(gone) {}
    ~CountedBuilder() override { *gone_ = true; }
    bool* gone_;
};

TEST(CLogBuilder, TheLastReleaseDeletes)
{
    bool gone = false;
    ILogBuilder* b = new CountedBuilder(&gone);
    void* self = nullptr;
    // Query returns the same object without counting a reference, as the next AddRef still returns
    // 1.
    EXPECT_EQ(0, b->Query(&self));
    EXPECT_EQ(b, self);
    EXPECT_EQ(1, b->AddRef());
    EXPECT_EQ(2, b->AddRef());
    EXPECT_EQ(1, b->Release());
    EXPECT_FALSE(gone);
    EXPECT_EQ(0, b->Release());
    EXPECT_TRUE(gone);
}

class CLoggerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        port_ = server_.Start();
        ASSERT_NE(0, port_);
        base_ = L"http://127.0.0.1:" + std::to_wstring(port_) + L"/dimana.htm";
    }
    // Gives up its own reference right after Enqueue, so a queued report lives on through the
    // reference the logger holds.
    bool Queue(const std::wstring& value)
    {
        CLogBuilder* b = new CLogBuilder(base_);
        b->AddRef();
        b->SetParam(L"n", value);
        bool ok = logger_.Enqueue(b, nullptr);
        b->Release();
        return ok;
    }
    // Narrow turns each wide character into one char, so the values compared here have to be
    // ASCII.
    std::string Expected(const std::wstring& value) { return "/dimana.htm?n=" + Narrow(value); }

    // Declared before logger_, so the server is still there while the logger is destroyed.
    ReportCaptureServer server_;
    CLogger logger_;
    std::wstring base_;
    unsigned short port_ = 0;
};

TEST_F(CLoggerTest, ReportsQueuedTogetherAreAllSentFirstInFirstOut)
{
    ASSERT_TRUE(logger_.Start());
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        std::wstring v = L"r" + std::to_wstring(i);
        EXPECT_TRUE(Queue(v));
        expected.push_back(Expected(v));
    }
    ASSERT_TRUE(server_.WaitFor(5, 10000));
    EXPECT_EQ(expected, server_.Targets());
    logger_.Stop();
}

TEST_F(CLoggerTest, TheAddressReachesTheServerAsBuilt)
{
    ASSERT_TRUE(logger_.Start());
    const std::wstring tes = L"TaskID|3,ErrorCode|0,LineNo|0,FStatus|1,HttpMgrFail|0";
    CLogBuilder* b = new CLogBuilder(base_);
    b->AddRef();
    b->SetParam(L"tes", tes);
    b->SetParam(L"tp", L"t");
    b->SetParam(L"terr", L"-15");
    EXPECT_TRUE(logger_.Enqueue(b, nullptr));
    b->Release();
    ASSERT_TRUE(server_.WaitFor(1, 10000));
    // Keys are sorted on the wire too: terr, tes, tp. The "|" and "," in the value arrive
    // unescaped.
    EXPECT_EQ("/dimana.htm?terr=-15&tes=" + Narrow(tes) + "&tp=t", server_.Targets()[0]);
    std::string head = server_.Heads()[0];
    EXPECT_EQ(0u, head.find("GET /dimana.htm?terr=-15&tes=")) << head;
    logger_.Stop();
}

TEST_F(CLoggerTest, ReportsQueuedAtStopAreSentBeforeItReturns)
{
    // Six answers at 250 ms each take about 1.5 s one after the other, so reports are still
    // waiting when Stop is called.
    server_.SetDelayMs(250);
    ASSERT_TRUE(logger_.Start());
    for (int i = 0; i < 6; ++i)
        Queue(L"s" + std::to_wstring(i));
    DWORD t0 = GetTickCount();
    logger_.Stop(10000);
    // Stop returns once the queue is empty and does not sit out its 10 s.
    EXPECT_LT(GetTickCount() - t0, 10000u);
    EXPECT_EQ(6u, server_.Targets().size());
    EXPECT_FALSE(Queue(L"late"));
    logger_.Stop();  // a second stop does nothing
}

TEST_F(CLoggerTest, StopKeepsItsLimitWhenTheServerNeverAnswers)
{
    server_.SetSilent(true);
    ASSERT_TRUE(logger_.Start());
    for (int i = 0; i < 3; ++i)
        Queue(L"q" + std::to_wstring(i));
    // Makes sure the worker is already stuck in a request before Stop is timed.
    ASSERT_TRUE(server_.WaitFor(1, 5000));
    DWORD t0 = GetTickCount();
    logger_.Stop(3000);
    // Allows 2 s on top of the 3 s limit for a loaded machine.
    EXPECT_LT(GetTickCount() - t0, 5000u);
    // A fresh start works at once, whatever the old worker is still doing.
    server_.SetSilent(false);
    ASSERT_TRUE(logger_.Start());
    Queue(L"fresh");
    logger_.Stop(10000);
    // Looks at the last target, since the server still lists what it received before the restart.
    EXPECT_EQ(Expected(L"fresh"), server_.Targets().back());
}

TEST_F(CLoggerTest, NothingIsQueuedBeforeStart)
{
    EXPECT_FALSE(Queue(L"x"));
    EXPECT_FALSE(logger_.Enqueue(nullptr, nullptr));
}

}  // namespace
