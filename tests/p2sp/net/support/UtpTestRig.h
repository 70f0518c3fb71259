// Test rig of the UTP connection: a clock seam (tick count and microseconds) moved by hand, a
// link that records what its connection tells it, an environment that records or forwards
// every datagram, and a seeded lossy channel between two connections (loss, delay with jitter,
// reordering, duplicates, bit flips, and dropping chosen packets) with a pair driver that
// does the demultiplexer's work (a SYN makes the incoming connection). No threads, no sockets.
#pragma once

#include "p2sp/net/UtpCodec.h"

#include "p2sp/net/UtpConnectionCore.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace utptest {

struct Clock
{
    uint32_t ms = 0xFFFF0000u;  // a few seconds before the tick count wraps
    uint64_t us = 5000000000ull;
    void Advance(uint32_t d)
    {
        ms += d;
        us += uint64_t(d) * 1000;
    }
};

class RecordingLink : public PeerLinkEvents
{
public:
    void OnConnected() override
    {
        ++connected;
        if (onConnected)
            onConnected();
    }
    int OnHandshake(const uint8_t* handshake) override
    {
        handshakes.emplace_back(handshake, handshake + 68);
        return handshakeResult;
    }
    int OnMessage(const uint8_t* frame, size_t length) override
    {
        ++messages;
        if (framing)
            ++framedMessages;
        if (onMessage)
            onMessage(frame, length);
        else
            stream.insert(stream.end(), frame, frame + length);
        return 1;
    }
    void OnFramesBegin() override
    {
        ++framesBegun;
        framing = true;
    }
    void OnFramesEnd() override
    {
        ++framesEnded;
        framing = false;
    }
    void OnDisconnect(int reason, int) override { disconnects.push_back(reason); }
    void OnRequestDue(uint32_t index, uint32_t begin, uint32_t length) override
    {
        due.push_back({index, begin, length});
    }
    void OnTransportGone(PeerTransport*) override {}
    void OnTransportStats(const UtpLinkStats& s) override { stats.push_back(s); }

    int connected = 0;
    int handshakeResult = 1;
    int messages = 0;
    int framesBegun = 0;
    int framesEnded = 0;
    int framedMessages = 0;  // messages between a begin and its end
    bool framing = false;
    std::vector<std::vector<uint8_t>> handshakes;
    std::vector<uint8_t> stream;
    std::vector<int> disconnects;
    std::vector<std::vector<uint32_t>> due;
    std::vector<UtpLinkStats> stats;
    std::function<void()> onConnected;
    std::function<void(const uint8_t*, size_t)> onMessage;
};

class Env : public UtpConnectionEnv
{
public:
    explicit Env(Clock& clock, uint32_t seed = 1) : clock(clock), rng(seed) {}
    uint32_t TickMs() override { return clock.ms; }
    uint64_t Microseconds() override { return clock.us; }
    uint32_t Random() override { return uint32_t(rng()); }
    void SendSegment(const UtpSegment& s) override
    {
        std::vector<uint8_t> bytes = codec.Encode(s);
        if (wire)
            wire(bytes);
        else
            sent.push_back(bytes);
    }
    bool IsDownloadBlocked() override { return downloadBlocked; }
    bool IsUploadBlocked() override { return uploadBlocked; }
    uint32_t GetDownloadLimit() override { return downloadLimit; }
    void ConsumeUpload(uint32_t bytes) override { uploaded += bytes; }
    void ConsumeDownload(uint32_t bytes) override { downloaded += bytes; }
    bool IsTrackerLoggedIn() override { return loggedIn; }
    int OwnNatType() override { return ownNat; }
    uint32_t SendTraversalRequest() override
    {
        traversalTimes.push_back(clock.ms);
        return ++traversalSeq;
    }
    PeerLinkEvents* AdoptIncoming(const uint8_t* handshake) override
    {
        adopted.emplace_back(handshake, handshake + 68);
        return adoptLink;
    }
    void OnEnded() override { ++ended; }
    void LogAlways(const std::string& line) override { Log(line); }
    void Log(const std::string& line) override
    {
        if (keepLog)
            log.push_back(line);
        if (echo)
            printf("%s %u %s\n", echo, unsigned(clock.ms), line.c_str());
    }

    // The datagrams sent so far, decoded (pointers into the kept bytes), and cleared.
    std::vector<UtpSegment> TakeSent();
    std::vector<std::vector<uint8_t>> keptBytes;

    Clock& clock;
    std::mt19937 rng;
    UtpCodec codec;
    std::function<void(const std::vector<uint8_t>&)> wire;
    std::vector<std::vector<uint8_t>> sent;
    bool downloadBlocked = false;
    bool uploadBlocked = false;
    uint32_t downloadLimit = 0;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    bool loggedIn = true;
    int ownNat = 0;
    uint32_t traversalSeq = 100;
    std::vector<uint32_t> traversalTimes;
    PeerLinkEvents* adoptLink = nullptr;
    std::vector<std::vector<uint8_t>> adopted;
    int ended = 0;
    bool keepLog = false;
    const char* echo = nullptr;
    std::vector<std::string> log;
};

// Hands one decoded datagram to a connection, as the demultiplexer would.
int Feed(UtpConnectionCore& core, const std::vector<uint8_t>& bytes);

struct Conditions
{
    double loss = 0;       // share of datagrams lost
    uint32_t delayMs = 1;  // one way
    uint32_t jitterMs = 0;
    double reorder = 0;    // share held back behind later ones
    double duplicate = 0;
    double bitFlip = 0;
};

// One direction of the channel.
class LossyPath
{
public:
    LossyPath(const Conditions& c, uint32_t seed) : conditions(c), rng(seed) {}
    void Push(const std::vector<uint8_t>& bytes, uint32_t now);
    // Datagrams whose time has come, in delivery order.
    std::vector<std::vector<uint8_t>> Due(uint32_t now);

    Conditions conditions;
    std::mt19937 rng;
    // Drops the datagram for which this returns true (chosen packets), before the random faults.
    std::function<bool(const std::vector<uint8_t>&)> dropIf;
    uint64_t pushed = 0, lost = 0, duplicated = 0, flipped = 0, reordered = 0, chosenDrops = 0;

private:
    double Roll() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    std::multimap<uint32_t, std::vector<uint8_t>> queue_;  // by due tick (relative order kept)
};

// Two connections over a lossy channel: a (outgoing) connects to b (made by a SYN).
class Pair
{
public:
    Pair(const Conditions& ab, const Conditions& ba, uint32_t seed);
    // One millisecond: due datagrams are delivered; every 5 ms both connections tick.
    void Step();

    Clock clock;
    Env envA, envB;
    RecordingLink linkA, linkB;
    LossyPath ab, ba;
    std::unique_ptr<UtpConnectionCore> a, b;
    uint8_t infoHash[20];
    uint8_t peerIdA[20], peerIdB[20];
    int synsSeenByB = 0;
};

std::vector<uint8_t> Handshake(const uint8_t* infoHash, const uint8_t* peerId);

}  // namespace utptest
