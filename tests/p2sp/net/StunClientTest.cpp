// NAT detection driven without sockets: the client's requests go to a scripted responder,
// its answers come back on chosen ticks, and the ticks are given by the test.
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/NatType.h"
#include "p2sp/net/StunClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kServer = 0x0A000001;   // 10.0.0.1
constexpr uint32_t kChanged = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kWan = 0xC6336407;      // 198.51.100.7: a mapped address that is not ours
constexpr uint32_t kLoop = 0x7F000001;

struct Sent
{
    uint32_t tick;
    int socket;
    int test;
    uint32_t ip;
    uint16_t port;
    std::vector<uint8_t> data;
};

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void PutAddress(std::vector<uint8_t>& out, uint16_t type, uint32_t ip, uint16_t port)
{
    Put16(out, type);
    Put16(out, 8);
    Put16(out, 1);
    Put16(out, port);
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(ip >> s));
}

// A binding response to a request: with a mapped address (unless mappedIp is 0) and, for
// test 1, the changed address.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& request, uint32_t mappedIp, uint16_t mappedPort,
                            uint16_t type = 0x0101)
{
    std::vector<uint8_t> body;
    if (mappedIp)
        PutAddress(body, 0x0001, mappedIp, mappedPort);
    if (request[4] == 1)
        PutAddress(body, 0x0005, kChanged, 3479);
    std::vector<uint8_t> out;
    Put16(out, type);
    Put16(out, uint16_t(body.size()));
    out.insert(out.end(), request.begin() + 4, request.begin() + 20);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// How the scripted server (or the network between) treats each test.
struct Script
{
    bool local = true;                  // the mapped address is one of ours
    std::map<int, bool> answers;        // test -> answered
    std::map<int, uint32_t> delays;     // test -> ms until the answer arrives
    std::map<int, uint16_t> ports;      // test -> mapped port in the answer (default 40000)
    bool noMappedInTest1 = false;
    bool foreignId = false;             // answers carry another transaction id (same test byte)
    bool secondServerAnswers = true;
};

class StunClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_NatType = NAT_NOT_DETECTED;
        client_.reset(new StunClient);
        StunClient::Hooks& hooks = client_->GetHooks();
        hooks.send = [this](int socket, uint32_t ip, uint16_t port, const std::vector<uint8_t>& data) {
            sent_.push_back({now_, socket, data[4], ip, port, data});
            Respond(sent_.back());
        };
        hooks.resolve = [this](const std::string& host) {
            resolved_.push_back(host);
            pendingResolve_ = true;
            return true;
        };
        hooks.isLocal = [this](uint32_t) { return script_.local; };
        hooks.login = [this] { ++logins_; };
        hooks.relogin = [this] { ++relogins_; };
    }

    void Respond(const Sent& request)
    {
        if (resolved_.size() > 1 && !script_.secondServerAnswers)
            return;
        auto answered = script_.answers.find(request.test);
        if (answered == script_.answers.end() || !answered->second)
            return;
        uint32_t mapped = script_.local ? kLoop : kWan;
        uint16_t port = script_.ports.count(request.test) ? script_.ports[request.test] : 40000;
        if (request.test == 1 && script_.noMappedInTest1)
            mapped = 0;
        std::vector<uint8_t> reply = Answer(request.data, mapped, port);
        if (script_.foreignId)
            reply[10] ^= 0x5A;
        uint32_t delay = script_.delays.count(request.test) ? script_.delays[request.test] : 20;
        due_.push_back({now_ + delay, reply});
    }

    // Runs ticks of 5 ms until the client finished, at most limitMs.
    void Run(int loginFlag, uint32_t limitMs = 10000)
    {
        client_->Start(loginFlag);
        for (now_ = 1000; now_ < 1000 + limitMs && !done_; now_ += 5) {
            if (pendingResolve_) {
                pendingResolve_ = false;
                Post({kServer, 3478, StunClient::POSTED_RESOLVED});
            }
            for (size_t i = 0; i < due_.size();) {
                if (due_[i].first <= now_) {
                    std::vector<uint8_t> reply = due_[i].second;
                    due_.erase(due_.begin() + long(i));
                    sockaddr_in from = {};
                    client_->OnReceive(reinterpret_cast<const char*>(reply.data()), int(reply.size()), from);
                } else {
                    ++i;
                }
            }
            client_->OnTimer(now_);
            done_ = logins_ + relogins_ > 0 || (!client_->IsStarted() && !pendingResolve_);
        }
        endTick_ = now_;
    }

    void Post(StunClient::PostedRecord record)
    {
        auto* block = static_cast<char*>(KernelAlloc(sizeof record));
        memcpy(block, &record, sizeof record);
        sockaddr_in none = {};
        client_->OnPosted(block, sizeof record, none, 0);
    }

    std::vector<uint32_t> SendTicks(int test) const
    {
        std::vector<uint32_t> ticks;
        for (const Sent& s : sent_)
            if (s.test == test)
                ticks.push_back(s.tick);
        return ticks;
    }

    std::unique_ptr<StunClient> client_;
    Script script_;
    std::vector<Sent> sent_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> due_;
    std::vector<std::string> resolved_;
    bool pendingResolve_ = false;
    bool done_ = false;
    uint32_t now_ = 0;
    uint32_t endTick_ = 0;
    int logins_ = 0;
    int relogins_ = 0;
};

} // namespace

TEST_F(StunClientTest, NatTable)
{
    const std::map<int, bool> all = {{1, true}, {2, true}, {3, true}, {10, true}, {11, true}};
    struct Row
    {
        const char* name;
        Script script;
        int expected;
    } rows[] = {
        {"every test answered, mapped address ours: Open", {true, all}, NAT_OPEN},
        {"only test 1 answered, mapped address ours: SymFirewall", {true, {{1, true}}}, NAT_SYM_FIREWALL},
        {"behind a NAT, test 2 answered: Cone", {false, {{1, true}, {2, true}, {10, true}}}, NAT_CONE},
        {"same mapping from the changed address, test 3 answered: Restricted",
         {false, {{1, true}, {3, true}, {10, true}}},
         NAT_RESTRICTED},
        {"same mapping, neither test 2 nor 3: PortRestricted", {false, {{1, true}, {10, true}}},
         NAT_PORT_RESTRICTED},
        {"another mapping from the changed address: Sym",
         {false, {{1, true}, {3, true}, {10, true}}, {}, {{10, 40001}}},
         NAT_SYM},
        {"test 2 answered 300 ms late: still Open", {true, all, {{2, 300}}}, NAT_OPEN},
        {"test 2 answered after 2.5 s (after the last resend): still Open", {true, {{1, true}, {2, true}}, {{2, 2500}}},
         NAT_OPEN},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        sent_.clear();
        due_.clear();
        resolved_.clear();
        done_ = false;
        logins_ = relogins_ = 0;
        script_ = row.script;
        Run(1);
        EXPECT_EQ(row.expected, g_NatType);
        EXPECT_EQ(1, logins_);
        EXPECT_EQ(1u, resolved_.size());  // the second server only after no answer
    }
}

TEST_F(StunClientTest, NoAnswerIsBlockedAfterBothServersAndTheLoginStarts)
{
    Run(1, 20000);
    EXPECT_EQ(NAT_BLOCKED, g_NatType);
    EXPECT_EQ(1, logins_);
    ASSERT_EQ(2u, resolved_.size());
    EXPECT_EQ(0, client_->SecondServer());  // cleared with the sockets
    // Each server: the first send and four resends of tests 1, 2 and 3.
    EXPECT_EQ(10u, SendTicks(1).size());
    EXPECT_EQ(10u, SendTicks(2).size());
    EXPECT_TRUE(SendTicks(10).empty());
}

TEST_F(StunClientTest, ResendsAfter100_200_400_800AndDecides1600AfterTheLastSend)
{
    script_.answers = {{1, true}};  // SymFirewall: the decision waits for the others
    Run(1);
    // Test 1 was answered 20 ms after the first send: the schedule starts again on that
    // tick for every test left (test 11 needs test 1's mapped address).
    EXPECT_EQ(1u, SendTicks(1).size());
    std::vector<uint32_t> t2 = SendTicks(2);
    ASSERT_EQ(6u, t2.size());
    EXPECT_EQ(20u, t2[1] - t2[0]);
    EXPECT_EQ(100u, t2[2] - t2[1]);
    EXPECT_EQ(200u, t2[3] - t2[2]);
    EXPECT_EQ(400u, t2[4] - t2[3]);
    EXPECT_EQ(800u, t2[5] - t2[4]);
    EXPECT_EQ(5u, SendTicks(11).size());
    EXPECT_EQ(SendTicks(11).back(), t2.back());
    EXPECT_GE(endTick_ - t2.back(), 1600u);
    EXPECT_LE(endTick_ - t2.back(), 1700u);
    // The requests: test 2 from the second socket with change IP, test 3 with change port,
    // test 11 to our own mapped address.
    for (const Sent& s : sent_) {
        EXPECT_EQ(28u, s.data.size());
        EXPECT_EQ(s.test == 2 || s.test == 3 ? 1 : 0, s.socket) << s.test;
        EXPECT_EQ(s.test == 2 ? 4 : s.test == 3 ? 2 : 0, s.data[27]) << s.test;
        if (s.test == 11) {
            EXPECT_EQ(kLoop, s.ip);
            EXPECT_EQ(40000, s.port);
        }
    }
}

TEST_F(StunClientTest, AnswersThatDoNotMatchTheRequestAreIgnored)
{
    struct Row
    {
        const char* name;
        Script script;
        int expected;
    } rows[] = {
        {"foreign transaction id", {true, {{1, true}, {2, true}}, {}, {}, false, true}, NAT_BLOCKED},
        {"test 1 without a mapped address", {true, {{1, true}, {2, true}}, {}, {}, true}, NAT_BLOCKED},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        sent_.clear();
        due_.clear();
        resolved_.clear();
        done_ = false;
        logins_ = 0;
        script_ = row.script;
        Run(1, 20000);
        EXPECT_EQ(row.expected, g_NatType);
        EXPECT_EQ(1, logins_);
    }
    // A response type other than 0x0101 with the right id, and a request echoed to test 1.
    SetUp();
    sent_.clear();
    done_ = false;
    client_->Start(1);
    Post({kServer, 3478, StunClient::POSTED_RESOLVED});
    client_->OnTimer(5);
    ASSERT_FALSE(sent_.empty());
    sockaddr_in from = {};
    for (uint16_t type : {uint16_t(0x0111), uint16_t(0x0001)}) {
        std::vector<uint8_t> reply = Answer(sent_[0].data, kLoop, 40000, type);
        client_->OnReceive(reinterpret_cast<const char*>(reply.data()), int(reply.size()), from);
        EXPECT_FALSE(client_->TestDone(1)) << type;
    }
    std::vector<uint8_t> reply = Answer(sent_[0].data, kLoop, 40000);
    client_->OnReceive(reinterpret_cast<const char*>(reply.data()), int(reply.size()), from);
    EXPECT_TRUE(client_->TestDone(1));
}

TEST_F(StunClientTest, SecondDetectionLogsInAgainOnlyWithAnAnswer)
{
    script_ = {false, {{1, true}, {2, true}}};
    g_NatType = NAT_BLOCKED;
    Run(0);
    EXPECT_EQ(NAT_CONE, g_NatType);
    EXPECT_EQ(0, logins_);
    EXPECT_EQ(1, relogins_);

    SetUp();
    g_NatType = NAT_BLOCKED;
    script_ = Script();
    logins_ = relogins_ = 0;
    done_ = false;
    resolved_.clear();
    Run(0, 20000);
    EXPECT_EQ(NAT_BLOCKED, g_NatType);
    EXPECT_EQ(0, logins_ + relogins_);
    EXPECT_EQ(2u, resolved_.size());
}

TEST(StunClientServerText, HostAndPort)
{
    struct Row
    {
        const char* text;
        const char* host;
        uint16_t port;
    } rows[] = {{"stun.example", "stun.example", 3478}, {"127.0.0.2:3479", "127.0.0.2", 3479},
                {"host:", "host:", 3478},          {"host:12a", "host:12a", 3478},
                {"host:70000", "host:70000", 3478}};
    for (const Row& row : rows) {
        std::string host;
        uint16_t port = 0;
        StunClient::SplitServer(row.text, &host, &port);
        EXPECT_EQ(row.host, host) << row.text;
        EXPECT_EQ(row.port, port) << row.text;
    }
}

// The engine's own sockets and lookups against a STUN server on 127.0.0.1 and 127.0.0.2 port
// 3478 (stund or the scripted responder), inside a network namespace of the test's own
// (tests/p2sp/net/stun-netns.sh names the expected result in KYV_STUN_EXPECT).
TEST(StunNamespace, DetectionOverLoopback)
{
    const char* expected = std::getenv("KYV_STUN_EXPECT");
    if (!std::getenv("KYV_NETNS") || !expected)
        GTEST_SKIP() << "fixed ports: run by stun-netns.sh inside a network namespace";
    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    ASSERT_EQ(1, g_AsyncNetwork.Start());
    ASSERT_NE(nullptr, g_AsyncNetwork.GetWindow());
    g_NatType = NAT_NOT_DETECTED;
    std::atomic<int> logins{0};
    g_StunClient.GetHooks().login = [&] { ++logins; };
    DWORD start = GetTickCount();
    g_StunClient.Start(1);
    while (logins == 0 && GetTickCount() - start < 20000)
        Sleep(20);
    DWORD took = GetTickCount() - start;
    EXPECT_EQ(1, logins.load());
    EXPECT_STREQ(expected, std::string(NatTypeName(g_NatType), NatTypeName(g_NatType) + wcslen(NatTypeName(g_NatType))).c_str());
    printf("NAT type %d after %lu ms\n", int(g_NatType), static_cast<unsigned long>(took));
    // The sockets are closed after the decision (on the network thread).
    std::atomic<bool> idle{false};
    for (int i = 0; i < 100 && !idle; ++i) {
        g_AsyncNetwork.PostCall([&] { idle = !g_StunClient.IsStarted(); });
        Sleep(20);
    }
    EXPECT_TRUE(idle.load());
    g_StunClient.GetHooks().login = nullptr;
    g_AsyncNetwork.Stop();
    g_AsyncNetwork.WaitStopped();
}
