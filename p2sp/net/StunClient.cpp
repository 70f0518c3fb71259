/*
 * Finds out what kind of NAT this host sits behind by sending STUN Binding Requests from two UDP
 * sockets and noting which ones get answered. Start moves the run to the network thread, Begin
 * opens the sockets and starts the name lookup, and the lookup's answer comes back as a record
 * posted through the first socket. From then on OnTimer drives the sends and the deadline,
 * OnReceive collects the answers and Classify turns them into a result. Finish then fires the
 * login hooks, and CloseSockets clears the state for the next run.
 */
#include "p2sp/net/StunClient.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/DnsResolver.h"
#include "p2sp/net/NatType.h"
#include "p2sp/net/UdpSocket.h"

#include "KyvSettings.h"

#include <cstring>

StunClient g_StunClient;

// Before C++17 a static constexpr array that is indexed at run time needs this definition outside
// the class, or linking fails.
constexpr uint32_t StunClient::kResendGapsMs[4];

namespace {

// A test's position here is its index into done_, idSent_ and ids_. The numbers must fit a byte,
// because SendTest puts them into the first byte of the transaction id.
const int kTests[StunClient::kTestCount] = {1, 2, 3, 10, 11};
constexpr uint32_t kLoopback = 0x7F000001;

// The port of the server being looked up (written before the lookup starts).
volatile uint16_t g_resolvePort = StunClient::kDefaultPort;

std::wstring Dotted(uint32_t ipv4HostOrder)
{
    wchar_t text[16];
    wsprintfW(text, L"%u.%u.%u.%u", (ipv4HostOrder >> 24) & 0xFF, (ipv4HostOrder >> 16) & 0xFF,
              (ipv4HostOrder >> 8) & 0xFF, ipv4HostOrder & 0xFF);
    return text;
}

} // namespace

StunClient::~StunClient()
{
    // At process exit the network thread is gone: only the handles are left to close.
    for (UdpSocket* socket : {first_, second_}) {
        if (socket)
            socket->AsyncSocket::Close();
        delete socket;
    }
}

int StunClient::TestIndex(int test)
{
    for (int i = 0; i < kTestCount; ++i)
        if (kTests[i] == test)
            return i;
    return -1;
}

bool StunClient::TestDone(int test) const
{
    int i = TestIndex(test);
    return i >= 0 && done_[i];
}

// The outputs start as the whole text with the default port and change only once the port part has
// proved valid, so the early returns need no cleanup. "host:80" gives host and 80, while
// "host:99999" stays whole with port 3478.
void StunClient::SplitServer(const std::string& text, std::string* host, uint16_t* port)
{
    *host = text;
    *port = kDefaultPort;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size())
        return;
    uint32_t value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        // Checking value before the multiplication rules out overflow: it enters the next step as
        // at most 65535 and so leaves it as at most 655359.
        if (text[i] < '0' || text[i] > '9' || value > 65535)
            return;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value == 0 || value > 65535)
        return;
    *host = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
}

void StunClient::Start(int loginFlag)
{
    loginFlag_ = loginFlag;
    g_StunStats.startTick = GetTickCount();
    g_EngineLog.Info(L"Stun Begining");
    // The detection's state belongs to the network thread: a start from elsewhere goes there.
    if (!hooks_.send && g_AsyncNetwork.GetWindow() && GetCurrentThreadId() != g_AsyncNetwork.GetThreadId()) {
        // started_ is tested again inside the call, because two starts can both be posted before
        // the first one runs.
        if (g_AsyncNetwork.PostCall([this] {
                if (!started_)
                    Begin();
            }))
            return;
    }
    if (started_)
        return;
    Begin();
}

void StunClient::Begin()
{
    // A run that cannot open its sockets still goes through Finish, so that a login run gets its
    // login without a detection.
    if (!OpenSockets()) {
        CloseSockets();
        Finish();
        return;
    }
    started_ = true;
    secondServer_ = 0;
    if (!ResolveServer(false)) {
        CloseSockets();
        Finish();
    }
}

bool StunClient::OpenSockets()
{
    if (hooks_.send)
        return true;
    // The two sockets take neighbouring ports. One that fails to bind is stored as null, and Begin
    // then closes the other.
    uint16_t port = RandomPort();
    UdpSocket** sockets[2] = {&first_, &second_};
    for (int i = 0; i < 2; ++i) {
        auto* socket = new UdpSocket;
        socket->SetSink(this);
        if (!socket->Bind(false, static_cast<uint16_t>(port + i))) {
            socket->Close();
            delete socket;
            socket = nullptr;
        }
        *sockets[i] = socket;
    }
    return first_ && second_;
}

void StunClient::CloseSockets()
{
    for (UdpSocket** socket : {&first_, &second_}) {
        if (*socket) {
            (*socket)->Close();
            delete *socket;
            *socket = nullptr;
        }
    }
    Reset();
}

// Forgets the answers and the schedule, but not mappedIp_ and mappedPort_, which stay readable
// after the run. Clearing idSent_ makes the next run draw new ids, so late answers to this one no
// longer match.
void StunClient::Reset()
{
    started_ = false;
    std::memset(done_, 0, sizeof done_);
    std::memset(idSent_, 0, sizeof idSent_);
    sameMapping_ = false;
    hairpin_ = false;
    mappedKnown_ = false;
    changedIp_ = 0;
    lastTick_ = 0;
    passes_ = 0;
    lastSend_ = 0;
    secondServer_ = 0;
    finished_ = false;
}

bool StunClient::ResolveServer(bool second)
{
    std::string host;
    uint16_t port = kDefaultPort;
    SplitServer(second ? KYV_STUN_SERVER2 : KYV_STUN_SERVER, &host, &port);
    // The lookup callback is given no port, so the port waits here and has to be in place before
    // the lookup begins.
    g_resolvePort = port;
    if (hooks_.resolve)
        return hooks_.resolve(host);
    return DnsResolver::Resolve(host.c_str(), this, &StunClient::OnResolved) == 1;
}

// Runs on a lookup thread, so it leaves the detection state alone and sends the result to OnPosted
// as a record. Only the first address is used; an empty list becomes a failure record with address
// 0.
void StunClient::OnResolved(void* user, const char* host, const uint32_t* addresses, int count, bool viaProxy)
{
    (void)host;
    (void)viaProxy;
    auto* client = static_cast<StunClient*>(user);
    auto* record = static_cast<PostedRecord*>(KernelAlloc(sizeof(PostedRecord)));
    if (!record)
        return;
    record->ip = count > 0 ? ntohl(addresses[0]) : 0;
    record->port = g_resolvePort;
    record->kind = count > 0 ? POSTED_RESOLVED : POSTED_LOOKUP_FAILED;
    // Once the post succeeds the block belongs to the receiving side, where OnPosted frees it;
    // otherwise it is freed here.
    UdpSocket* first = client->first_;
    if (!first || !first->PostSendTo(reinterpret_cast<char*>(record), sizeof(PostedRecord), 0))
        KernelFree(record);
}

void StunClient::OnPosted(char* data, int length, const sockaddr_in& address, uint32_t flags)
{
    (void)address;
    (void)flags;
    // The preset kind matches no case in HandleRecord, so a missing or short block is ignored.
    PostedRecord record = {0, 0, 0xFFFFFFFFu};
    if (data && length >= static_cast<int>(sizeof record))
        std::memcpy(&record, data, sizeof record);
    KernelFree(data);
    HandleRecord(record);
}

void StunClient::HandleRecord(const PostedRecord& record)
{
    switch (record.kind) {
    case POSTED_RESOLVED:
        g_EngineLog.Info(L"Stunt Dns resolve: %s:%d", Dotted(record.ip).c_str(), static_cast<int>(record.port));
        g_StunStats.resolveTick = GetTickCount();
        g_StunStats.serverIp = record.ip;
        // OnTimer sends nothing while serverIp_ is 0, so storing the address is what opens the
        // schedule.
        serverIp_ = record.ip;
        serverPort_ = static_cast<uint16_t>(record.port);
        // The first pass goes out on the next network tick.
        break;
    case POSTED_LOOKUP_FAILED:
        if (secondServer_) {
            Finish();
            CloseSockets();
        } else {
            // Set before the lookup, so that a second failure record ends the run instead of
            // trying again.
            secondServer_ = 1;
            if (!ResolveServer(true)) {
                Finish();
                CloseSockets();
            }
        }
        break;
    case POSTED_DECIDED:
        Finish();
        CloseSockets();
        break;
    default:
        break;
    }
}

// Posting lets the running OnReceive or OnTimer return before CloseSockets deletes the sockets.
// With a send hook there is no socket to post through, so the record is handled at once.
void StunClient::PostRecord(uint32_t kind)
{
    PostedRecord record = {0, 0, kind};
    if (hooks_.send) {
        HandleRecord(record);
        return;
    }
    auto* block = static_cast<PostedRecord*>(KernelAlloc(sizeof record));
    if (!block)
        return;
    *block = record;
    if (!first_ || !first_->PostSendTo(reinterpret_cast<char*>(block), sizeof record, 0))
        KernelFree(block);
}

// The test must be one of kTests, as the index is used unchecked.
void StunClient::SendTest(int test)
{
    int i = TestIndex(test);
    // Resends reuse the id of the first send, so a slow answer to an earlier copy still counts.
    if (!idSent_[i]) {
        for (size_t k = 0; k < StunMessage::kIdSize; k += 4) {
            uint32_t r = Random32();
            std::memcpy(ids_[i] + k, &r, 4);
        }
        // OnReceive reads the test number back from this byte; the other 15 stay random.
        ids_[i][0] = static_cast<uint8_t>(test);
        idSent_[i] = true;
    }
    int socket = 0;
    uint32_t flags = 0;
    uint32_t ip = serverIp_;
    uint16_t port = serverPort_;
    // Tests 10 and 11 leave from the same socket as test 1, since both examine the mapping that
    // test 1 found for it. Tests 2 and 3 ask the server to answer from another address or port.
    switch (test) {
    case 2:
        socket = 1;
        flags = StunMessage::kChangeIp;
        break;
    case 3:
        socket = 1;
        flags = StunMessage::kChangePort;
        break;
    case 10:
        ip = changedIp_;
        port = changedPort_;
        break;
    case 11:
        ip = mappedIp_;
        port = mappedPort_;
        break;
    default:
        break;
    }
    std::vector<uint8_t> request = StunMessage::BuildBindingRequest(ids_[i], flags);
    if (hooks_.send) {
        hooks_.send(socket, ip, port, request);
        return;
    }
    UdpSocket* target = socket == 0 ? first_ : second_;
    if (target)
        target->SendTo(ip, port, request.data(), static_cast<int>(request.size()));
}

void StunClient::SendTests(uint32_t now)
{
    ++passes_;
    lastSend_ = now;
    if (!TestDone(1))
        SendTest(1);
    // Without a changed address from test 1 this test is not sent, AllDone stays false and the run
    // ends by the deadline.
    if (TestDone(1) && !TestDone(10) && changedIp_ != 0)
        SendTest(10);
    if (!TestDone(2))
        SendTest(2);
    if (!TestDone(3))
        SendTest(3);
    if (TestDone(1) && !TestDone(11) && mappedKnown_)
        SendTest(11);
}

bool StunClient::AllDone() const
{
    for (bool done : done_)
        if (!done)
            return false;
    return true;
}

void StunClient::OnReceive(const char* data, int length, const sockaddr_in& from)
{
    (void)from;
    if (finished_ || !started_ || length <= 0)
        return;
    StunMessage::Parsed message;
    if (!StunMessage::Parse(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), &message))
        return;
    int test = message.id[0];
    int i = TestIndex(test);
    // Only an answer to a request of this run counts: its whole transaction id and the
    // response type (the hairpin test receives its own request).
    if (i < 0 || !idSent_[i] || std::memcmp(message.id, ids_[i], StunMessage::kIdSize) != 0)
        return;
    bool typeOk = message.type == StunMessage::kBindingResponse ||
                  (test == 11 && message.type == StunMessage::kBindingRequest);
    if (!typeOk)
        return;
    // Test 1 without a mapped address is worthless to tests 10 and 11, so it stays open and is
    // sent again.
    if (test == 1 && !message.mapped.present)
        return;
    g_EngineLog.Info(L"StunRecv:Type %d Count:%d", test, passes_);
    switch (test) {
    case 1:
        // Copies of the answer can arrive after resends. The first one wins, and a later one must
        // not restart the schedule.
        if (!done_[i]) {
            if (message.changed.present) {
                changedIp_ = message.changed.ip;
                changedPort_ = kDefaultPort;
            }
            mappedIp_ = message.mapped.ip;
            mappedPort_ = message.mapped.port;
            mappedKnown_ = true;
            // The tests that depend on test 1 get a whole schedule of their own.
            passes_ = 0;
        }
        break;
    case 10:
        if (!done_[i]) {
            test10Ip_ = message.mapped.ip;
            test10Port_ = message.mapped.port;
            // An equal address and port means the NAT kept one mapping for two different
            // destinations, which is how Classify tells result 5 from 3 and 4.
            sameMapping_ = message.mapped.present && test10Ip_ == mappedIp_ && test10Port_ == mappedPort_;
        }
        break;
    case 11:
        hairpin_ = true;
        break;
    default:
        break;
    }
    done_[i] = true;
    if (AllDone() && !finished_) {
        finished_ = true;
        passes_ = static_cast<int>(sizeof kResendGapsMs / sizeof kResendGapsMs[0]) + 1;
        // Outside a login run, a type already below NAT_BLOCKED is kept and not overwritten.
        if (g_NatType >= NAT_BLOCKED || loginFlag_) {
            g_NatType = Classify();
            g_StunStats.decisionTick = GetTickCount();
        }
        PostRecord(POSTED_DECIDED);
    }
}

// If test 1 stays silent, sends fall at about 0, 100, 300, 700 and 1500 ms and the decision at
// 3100 ms. An answer to test 1 sets passes_ to 0, which starts the series afresh on the next tick.
int StunClient::OnTimer(uint32_t now)
{
    // Both sockets share this sink, so a call repeating the last tick value is dropped.
    if ((lastTick_ != 0 && now == lastTick_) || finished_ || !started_)
        return 0;
    lastTick_ = now;
    if (serverIp_ == 0)
        return 0;
    const int sends = static_cast<int>(sizeof kResendGapsMs / sizeof kResendGapsMs[0]) + 1;
    if (!AllDone()) {
        if (passes_ == 0) {
            SendTests(now);
            return 0;
        }
        if (passes_ < sends) {
            // passes_ is 1 after the first send, hence the minus one. The unsigned difference
            // stays right when the tick counter wraps.
            if (now - lastSend_ >= kResendGapsMs[passes_ - 1])
                SendTests(now);
            return 0;
        }
        if (now - lastSend_ < kDecisionWaitMs)
            return 0;
    }
    if (g_NatType >= NAT_BLOCKED || loginFlag_) {
        g_NatType = Classify();
        g_StunStats.decisionTick = now;
    }
    if (g_NatType < NAT_BLOCKED || secondServer_) {
        finished_ = true;
        PostRecord(POSTED_DECIDED);
        return -1;
    }
    // Reset also clears started_ and secondServer_ but leaves serverIp_, so the order matters: all
    // three are set afterwards, and sending pauses until the new address arrives.
    Reset();
    secondServer_ = 1;
    serverIp_ = 0;
    started_ = true;
    if (!ResolveServer(true)) {
        finished_ = true;
        PostRecord(POSTED_DECIDED);
        return -1;
    }
    return 0;
}

// Binding to an address succeeds only if this host owns it; port 0 avoids a clash with a port in
// use. Zero and loopback are bound as the wildcard address and so count as local.
bool StunClient::IsLocalAddress(uint32_t ipv4HostOrder)
{
    if (hooks_.isLocal)
        return hooks_.isLocal(ipv4HostOrder);
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (ipv4HostOrder != 0 && ipv4HostOrder != kLoopback)
        address.sin_addr.s_addr = htonl(ipv4HostOrder);
    bool local = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return local;
}

// Follows the RFC 3489 decision tree and returns its number less one. For example, a mapped
// address that is not local, silence on test 2, an equal mapping in test 10 and silence on test 3
// give 4, returned as 3.
int StunClient::Classify()
{
    int result;
    if (!TestDone(1)) {
        result = 7;
    } else if (IsLocalAddress(mappedIp_)) {
        result = TestDone(2) ? 1 : 6;
    } else if (TestDone(2)) {
        result = 2;
    } else if (sameMapping_) {
        result = TestDone(3) ? 3 : 4;
    } else {
        result = 5;
    }
    g_EngineLog.Info(L"Stun Nat Type : %s", NatTypeName(result - 1));
    return result - 1;
}

// A second detection that still ends at NAT_BLOCKED or above calls no hook.
void StunClient::Finish()
{
    if (loginFlag_) {
        g_EngineLog.Info(L"Login begin");
        if (hooks_.login)
            hooks_.login();
    } else if (g_NatType < NAT_BLOCKED) {
        g_EngineLog.Info(L"Nat Test again,Relogin  %d", static_cast<int>(g_NatType));
        if (hooks_.relogin)
            hooks_.relogin();
    }
}
