// A tracker client wired to a scripted port: a clock the test moves, a UDP socket that records
// what is sent, posts delivered at once, kernel messages recorded, and an agent channel that
// records its bytes instead of connecting.
#pragma once

#include "p2sp/sources/TrackerChannel.h"
#include "p2sp/sources/TrackerClient.h"
#include "p2sp/sources/TrackerPackets.h"

#include <cstdint>
#include <string>
#include <vector>

struct TrackerSent
{
    uint32_t at;
    TrackerPacket packet;
    uint32_t ip;  // destination, host order
    uint16_t port;
};

struct TrackerKernelMsg
{
    uint32_t type;
    int taskId;
    uint32_t p1, p2, p3;
    std::vector<uint8_t> data, data2;
};

class RecordingChannel : public TrackerChannel
{
public:
    RecordingChannel(TrackerClient* sink, uint32_t ip, uint16_t port, std::vector<TrackerPacket>* log, int* shut,
                     bool opens)
        : TrackerChannel(sink, ip, port), log_(log), shut_(shut), opens_(opens)
    {
    }
    bool Open(const uint8_t* first, size_t length) override
    {
        if (!opens_)
            return false;
        log_->emplace_back(first, first + length);
        SetConnected(true);
        return true;
    }
    bool SendPacket(const uint8_t* data, size_t length) override
    {
        log_->emplace_back(data, data + length);
        return true;
    }
    void Shut() override { ++*shut_; }

private:
    std::vector<TrackerPacket>* log_;
    int* shut_;
    bool opens_;
};

class TrackerRig
{
public:
    static constexpr uint32_t kServerA = 0x0A000001;  // 10.0.0.1
    static constexpr uint32_t kServerB = 0x0A000002;
    static constexpr uint32_t kServerC = 0x0A000003;
    static constexpr uint32_t kAgent = 0x0A000009;

    TrackerRig();

    // Moves the clock to `until` in ticks of `step` ms, running the timer on each.
    void RunUntil(uint32_t until, uint32_t step = 100);
    // Delivers a datagram from an address (host order).
    void Receive(const TrackerPacket& packet, uint32_t ip = kServerA, uint16_t port = 80);
    // Logs in, resolves both hosts and answers the first login with `result`.
    void LoginAndResolve();
    void AnswerLogin(uint8_t result, uint32_t ip = 0x01020304, uint16_t port = 4000);
    std::vector<TrackerSent> SentOfType(uint16_t type) const;
    size_t Messages(uint32_t type) const;

    TrackerClient client;
    uint32_t now = 1000;
    uint8_t nat = 0;
    bool socketOpen = true;
    uint32_t destIp = 0xFFFFFFFFu;
    uint16_t destPort = 80;
    std::vector<TrackerSent> sent;
    std::vector<TrackerKernelMsg> kernel;
    std::vector<std::string> lookups;
    std::vector<TrackerPacket> channelBytes;
    bool channelOpens = true;
    int channelsMade = 0, channelShuts = 0, natDetections = 0, peerIds = 0;
};

TrackerPacket TrackerReply(uint16_t type, const uint8_t seq[4], size_t length);
TrackerPacket LoginReply(const uint8_t seq[4], uint32_t ip, uint16_t port, uint8_t result);
