// NAT detection: the classic STUN tests run from two UDP sockets against a STUN server (the
// second server when the first gives nothing); the answer goes to the engine-wide NAT type and
// the tracker login starts when it is known. One global object; it runs on the network thread
// except Start and the lookup callback.
#pragma once

#include "p2sp/net/StunMessage.h"
#include "p2sp/net/UdpSink.h"

#include <cstdint>
#include <functional>
#include <string>

class UdpSocket;

class StunClient : public UdpSink
{
public:
    static constexpr uint16_t kDefaultPort = 3478;
    // Unanswered tests are sent again after these gaps (ms), then the decision waits
    // kDecisionWaitMs after the last send.
    static constexpr uint32_t kResendGapsMs[4] = {100, 200, 400, 800};
    static constexpr uint32_t kDecisionWaitMs = 1600;
    static constexpr int kTestCount = 5;

    enum PostedKind : uint32_t
    {
        POSTED_RESOLVED = 0,
        POSTED_LOOKUP_FAILED = 1,
        POSTED_DECIDED = 2,
    };
    // The record posted through the first socket (12 bytes).
    struct PostedRecord
    {
        uint32_t ip;  // host order
        uint32_t port;
        uint32_t kind;
    };

    // What the detection reaches outside itself. Empty members fall back to the engine's own
    // (sockets on the network thread, the lookup threads, a bind test); the tracker hooks are
    // filled by the tracker client.
    struct Hooks
    {
        // Sends one request instead of the sockets (socket 0 or 1). Set by tests: no sockets are
        // made then and posted records are handled at once.
        std::function<void(int socket, uint32_t ipv4HostOrder, uint16_t port, const std::vector<uint8_t>& data)>
            send;
        // Starts the lookup of a server's host name; the answer arrives as a posted record.
        std::function<bool(const std::string& host)> resolve;
        // Whether an IPv4 (host order) is one of this host's addresses.
        std::function<bool(uint32_t ipv4HostOrder)> isLocal;
        // The tracker login (after a login run) and a login again (after a second detection).
        std::function<void()> login;
        std::function<void()> relogin;
    };

    StunClient() = default;
    ~StunClient() override;

    // loginFlag 1: a login run (the tracker login follows whatever the result); 0: a second
    // detection after a login that had no answer.
    void Start(int loginFlag);
    void CloseSockets();
    void Finish();

    int OnTimer(uint32_t now) override;
    void OnReceive(const char* data, int length, const sockaddr_in& from) override;
    void OnPosted(char* data, int length, const sockaddr_in& address, uint32_t flags) override;

    // The lookup threads' answer (addresses in network order).
    static void OnResolved(void* user, const char* host, const uint32_t* addresses, int count, bool viaProxy);
    // "host[:port]" -> host and port (3478 unless the whole rest after ':' is a number).
    static void SplitServer(const std::string& text, std::string* host, uint16_t* port);

    Hooks& GetHooks() { return hooks_; }
    bool IsStarted() const { return started_; }
    bool IsFinished() const { return finished_; }
    bool TestDone(int test) const;
    uint32_t MappedIp() const { return mappedIp_; }
    uint16_t MappedPort() const { return mappedPort_; }
    int SecondServer() const { return secondServer_; }
    // The result the answers so far give (0-6).
    int Classify();

private:
    static int TestIndex(int test);
    void Begin();
    void Reset();
    bool AllDone() const;
    bool OpenSockets();
    bool ResolveServer(bool second);
    void SendTests(uint32_t now);
    void SendTest(int test);
    void Decide();
    void PostRecord(uint32_t kind);
    void HandleRecord(const PostedRecord& record);
    bool IsLocalAddress(uint32_t ipv4HostOrder);

    Hooks hooks_;
    UdpSocket* first_ = nullptr;
    UdpSocket* second_ = nullptr;
    bool started_ = false;
    bool done_[kTestCount] = {};
    bool idSent_[kTestCount] = {};
    uint8_t ids_[kTestCount][StunMessage::kIdSize] = {};
    bool sameMapping_ = false;
    bool hairpin_ = false;
    uint32_t serverIp_ = 0;
    uint16_t serverPort_ = kDefaultPort;
    uint32_t changedIp_ = 0;
    uint16_t changedPort_ = 0;
    uint32_t mappedIp_ = 0;
    uint16_t mappedPort_ = 0;
    bool mappedKnown_ = false;
    uint32_t test10Ip_ = 0;
    uint16_t test10Port_ = 0;
    int passes_ = 0;           // sends of the current schedule (first send and resends)
    uint32_t lastSend_ = 0;    // tick of the schedule's last send
    int secondServer_ = 0;
    uint32_t lastTick_ = 0;
    int loginFlag_ = 1;
    bool finished_ = false;
};

extern StunClient g_StunClient;
