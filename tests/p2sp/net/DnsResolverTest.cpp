// Name lookups on their own threads and the DNS-proxy fallback, against a DNS-proxy fixture on
// a loopback address of this run. No name here ever reaches the off-machine resolver: only IP
// literals, "localhost" (from the hosts file) and a name that the resolver refuses before
// sending anything (a label longer than 63 characters).
#include "DnsProxyFixture.h"
#include "NetTestSupport.h"

#include "KyvSettings.h"
#include "p2sp/net/DnsResolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using namespace nettest;

namespace {

// Lookups started through DnsResolver::Resolve answer on another thread, so each test passes a
// Result as the user pointer, and OnResolved fills it in under its mutex while the test blocks in
// Wait. A Result therefore has to outlive its callback. NameLookup points the resolver at a
// loopback fixture before each test, and the requests recorded there are compared with bytes that
// ExpectedRequest builds without the resolver's help. The proxy address is shared by the whole
// process, which is why the tests that change it put it back to 0.
struct Result
{
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    std::string host;
    std::vector<uint32_t> addresses;
    int count = -1;
    bool viaProxy = false;
    DWORD thread = 0;

    // The predicate covers a callback that finished before the wait began, whose notification
    // would otherwise be missed. False means the time ran out. After true the fields can be read
    // without the lock, because the callback wrote them before it released the mutex.
    bool Wait(DWORD timeoutMs = 15000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return called; });
    }
};

void OnResolved(void* user, const char* host, const uint32_t* addresses, int count, bool viaProxy)
{
    auto* result = static_cast<Result*>(user);
    std::lock_guard<std::mutex> lock(result->mutex);
    result->host = host;
    // Copies the full kMaxAddresses entries whatever count says, so that tests can check that the
    // entries past the answer are 0.
    result->addresses.assign(addresses, addresses + DnsResolver::kMaxAddresses);
    result->count = count;
    result->viaProxy = viaProxy;
    result->thread = GetCurrentThreadId();
    result->called = true;
    // Notifying with the mutex held keeps a waiter from returning and destroying the condition
    // variable before notify_all is done.
    result->done.notify_all();
}

std::string UnresolvableName() { return std::string(64, 'q') + ".example"; }

// Eight fixed bytes, the text length in four bytes with the lowest first, then the text. For
// "localhost" the text is 32 + 9 + 1 = 42 bytes, so the length bytes are 2A 00 00 00 and the
// request has 54 bytes.
std::string ExpectedRequest(const std::string& host)
{
    // The closing zero byte belongs to the request and is counted in the length. It is added as a
    // string of one character because appending a literal would stop at it.
    std::string text = "GET /index.html HTTP/1.0\r\nHost: " + host + std::string(1, '\0');
    // The explicit 8 is needed: without it the string would end at the first zero, after two
    // bytes.
    std::string request("\x24\x23\0\0\0\0\0\0", 8);
    uint32_t length = static_cast<uint32_t>(text.size());
    request.push_back(static_cast<char>(length & 0xFF));
    request.push_back(static_cast<char>((length >> 8) & 0xFF));
    request.push_back(static_cast<char>((length >> 16) & 0xFF));
    request.push_back(static_cast<char>(length >> 24));
    return request + text;
}

class NameLookup : public testing::Test
{
protected:
    void SetUp() override
    {
        StartWinsock();
        proxy_.reset(new DnsProxyFixture(PrivateLoopback(1)));
        ASSERT_TRUE(proxy_->Listening()) << "port 80 of " << PrivateLoopback(1);
        DnsResolver::SetProxyAddress(proxy_->Address());
    }
    // 0 selects the built-in proxy address again, so the fixture's address does not leak into
    // later tests.
    void TearDown() override { DnsResolver::SetProxyAddress(0); }

    std::unique_ptr<DnsProxyFixture> proxy_;
};

// inet_addr gives network byte order, the form in which the tests compare the resolver's
// addresses.
const uint32_t kA = inet_addr("10.0.0.1"), kB = inet_addr("10.0.0.2"), kC = inet_addr("192.0.2.7");

} // namespace

TEST(DnsProxyRequest, BytesOfTheRequest)
{
    char buffer[DnsResolver::kRequestBufferSize];
    int length = DnsResolver::BuildProxyRequest("tracker.example", buffer, sizeof buffer);
    EXPECT_EQ(ExpectedRequest("tracker.example"), std::string(buffer, static_cast<size_t>(length)));
    // 12 bytes of head (8 fixed and 4 of length), 32 of fixed text, 15 of name and the closing
    // zero: 60.
    EXPECT_EQ(12 + 32 + 15 + 1, length);
    // A name too long for the request buffer gives no request at all.
    std::string longName(DnsResolver::kRequestBufferSize, 'a');
    EXPECT_EQ(0, DnsResolver::BuildProxyRequest(longName.c_str(), buffer, sizeof buffer));
    uint32_t addresses[8] = {};
    EXPECT_EQ(0, DnsResolver::QueryProxy(longName.c_str(), addresses));
}

TEST(DnsProxyRequest, MissingArgumentsStartNothing)
{
    Result result;
    EXPECT_EQ(0, DnsResolver::Resolve(nullptr, &result, OnResolved));
    EXPECT_EQ(0, DnsResolver::Resolve("10.1.2.3", &result, nullptr));
    // Here the timeout is the expected outcome: a short wait gives a wrongly started lookup the
    // chance to call back.
    EXPECT_FALSE(result.Wait(100));
}

TEST(DnsProxyRequest, BuiltInProxyAddressIsTheSetting)
{
    DnsResolver::SetProxyAddress(0);
    EXPECT_EQ(inet_addr(KYV_DNS_PROXY_SERVER), DnsResolver::GetProxyAddress());
    DnsResolver::SetProxyAddress(kA);
    EXPECT_EQ(kA, DnsResolver::GetProxyAddress());
    DnsResolver::SetProxyAddress(0);
}

TEST_F(NameLookup, DottedTextIsAnsweredWithoutAnyLookup)
{
    Result result;
    ASSERT_EQ(1, DnsResolver::Resolve("10.1.2.3", &result, OnResolved));
    ASSERT_TRUE(result.Wait());
    EXPECT_EQ("10.1.2.3", result.host);
    EXPECT_EQ(1, result.count);
    EXPECT_EQ(inet_addr("10.1.2.3"), result.addresses[0]);
    EXPECT_EQ(0u, result.addresses[1]);
    EXPECT_FALSE(result.viaProxy);
    // Even an answer that needs no lookup arrives through the callback on another thread, not from
    // inside Resolve.
    EXPECT_NE(GetCurrentThreadId(), result.thread);
    EXPECT_TRUE(proxy_->Requests().empty());
}

TEST_F(NameLookup, LoopbackOnlyAnswerIsAskedOfTheProxy)
{
    // The reply is set before the lookup starts, since the proxy may be asked at once.
    proxy_->SetReply(DnsProxyFixture::Reply({kA, kB, kC}));
    Result result;
    ASSERT_EQ(1, DnsResolver::Resolve("localhost", &result, OnResolved));
    ASSERT_TRUE(result.Wait());
    EXPECT_TRUE(result.viaProxy);
    ASSERT_EQ(3, result.count);
    EXPECT_EQ(kA, result.addresses[0]);
    EXPECT_EQ(kB, result.addresses[1]);
    EXPECT_EQ(kC, result.addresses[2]);
    EXPECT_EQ(0u, result.addresses[3]);
    std::vector<std::string> requests = proxy_->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(ExpectedRequest("localhost"), requests[0]);
}

TEST_F(NameLookup, UnresolvedNameFallsBackToTheProxy)
{
    // Each count follows from where the list stops: {kC, 0, kA} gives 1 because the zero ends it,
    // and {0, kB, kC} gives 0 for the same reason. A reply cut to 68 bytes gives nothing, even
    // though two addresses were put in.
    struct Case
    {
        const char* what;
        std::string reply;
        int count;
    } cases[] = {
        {"eight addresses", DnsProxyFixture::Reply({kA, kB, kC, kA, kB, kC, kA, kB}), 8},
        {"first address 0 fails even with later ones", DnsProxyFixture::Reply({0, kB, kC}), 0},
        {"zeros end the list", DnsProxyFixture::Reply({kC, 0, kA}), 1},
        {"a reply one byte short fails", DnsProxyFixture::Reply({kA, kB}).substr(0, 68), 0},
        {"bytes past the reply are not read", DnsProxyFixture::Reply({kB}) + std::string(40, '\x7f'), 1},
        {"no reply at all", std::string(), 0},
    };
    for (const Case& c : cases) {
        proxy_->SetReply(c.reply);
        Result result;
        // The temporary name is gone once this statement ends, while the lookup may still be
        // running, so Resolve has to keep its own copy.
        ASSERT_EQ(1, DnsResolver::Resolve(UnresolvableName().c_str(), &result, OnResolved));
        ASSERT_TRUE(result.Wait()) << c.what;
        // viaProxy tells that the proxy was asked, not that it answered: it is true in the failing
        // cases as well.
        EXPECT_TRUE(result.viaProxy) << c.what;
        EXPECT_EQ(c.count, result.count) << c.what;
        for (int i = DnsResolver::kProxyAddresses; i < DnsResolver::kMaxAddresses; ++i)
            ASSERT_EQ(0u, result.addresses[static_cast<size_t>(i)]) << c.what << " entry " << i;
    }
    std::vector<std::string> requests = proxy_->Requests();
    // The fixture gathers requests over all the cases. Six for six cases means that a failed reply
    // is not asked for again.
    ASSERT_EQ(6u, requests.size());
    for (const std::string& request : requests)
        EXPECT_EQ(ExpectedRequest(UnresolvableName()), request);
}

TEST_F(NameLookup, UnreachableProxyGivesNoAddress)
{
    // This test starts no fixture on the second loopback address.
    DnsResolver::SetProxyAddress(inet_addr(PrivateLoopback(2).c_str()));
    Result result;
    ASSERT_EQ(1, DnsResolver::Resolve(UnresolvableName().c_str(), &result, OnResolved));
    ASSERT_TRUE(result.Wait());
    EXPECT_TRUE(result.viaProxy);
    EXPECT_EQ(0, result.count);
}

TEST_F(NameLookup, ParallelLookupsEachGetTheirAnswer)
{
    proxy_->SetReply(DnsProxyFixture::Reply({kC}));
    const int kLookups = 6;
    Result results[kLookups];
    for (int i = 0; i < kLookups; ++i) {
        std::string host = i % 2 ? "10.9.9." + std::to_string(i) : UnresolvableName();
        ASSERT_EQ(1, DnsResolver::Resolve(host.c_str(), &results[i], OnResolved));
    }
    for (int i = 0; i < kLookups; ++i) {
        ASSERT_TRUE(results[i].Wait()) << i;
        EXPECT_EQ(1, results[i].count) << i;
        EXPECT_EQ(i % 2 == 0, results[i].viaProxy) << i;
        EXPECT_EQ(i % 2 ? inet_addr(("10.9.9." + std::to_string(i)).c_str()) : kC, results[i].addresses[0]) << i;
    }
}
