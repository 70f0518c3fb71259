// The UTP connection's state machine under any sequence of peer datagrams (as decoded: type,
// ids, sequence and acknowledgement numbers, window, timestamps, selective bits, payload),
// ticks, writes, deferred requests and closes, on a clock the input moves. Nothing may read
// out of bounds, the send queue stays far below the sequence space, and an ended connection
// sends nothing more.
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpConnectionCore.h"

#include "FuzzInput.h"

#include <cstring>
#include <vector>

namespace {

// Drives one UtpConnectionCore through its public calls, with Env supplying its clocks, random
// numbers and limits and receiving its segments, and Link acting as the peer link above it. The
// first input byte decides whether the connection opens through StartConnect or through an
// accepted SYN; each loop pass then takes an op byte and runs one operation. Checks sit in the
// callbacks as well as in the loop, so a trap can fire from inside a core call. Env and Link are
// declared before the core and so outlive it.
struct Env : UtpConnectionEnv
{
    uint32_t TickMs() override { return ms; }
    uint64_t Microseconds() override { return us; }
    // The generator restarts from seed 1 for each input, so a failing input replays with the same
    // numbers.
    uint32_t Random() override { return seed = seed * 1103515245u + 12345u; }
    void SendSegment(const UtpSegment& s) override
    {
        if (ended)
            __builtin_trap();
        if (s.payloadLength > kUtpPayloadSize || (s.payloadLength && !s.payload))
            __builtin_trap();
        // The volatile sum keeps the payload reads from being optimized away, so a memory checker
        // can notice a pointer that runs past its buffer.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < s.payloadLength; ++i)
            sum = uint8_t(sum + s.payload[i]);
        ++sent;
    }
    bool IsDownloadBlocked() override { return blocked; }
    bool IsUploadBlocked() override { return blocked; }
    uint32_t GetDownloadLimit() override { return 0; }
    void ConsumeUpload(uint32_t) override {}
    void ConsumeDownload(uint32_t) override {}
    bool IsTrackerLoggedIn() override { return true; }
    int OwnNatType() override { return 1; }
    uint32_t SendTraversalRequest() override { return ++traversal; }
    PeerLinkEvents* AdoptIncoming(const uint8_t*) override { return adopt; }
    void OnEnded() override { ended = true; }
    void Log(const std::string&) override {}
    void LogAlways(const std::string&) override {}

    // The clock starts 256 ms before the 32-bit wrap, so a few ticks, or one long one, carry it
    // through 0.
    uint32_t ms = 0xFFFFFF00u;
    uint64_t us = 1;
    uint32_t seed = 1;
    uint32_t traversal = 0;
    bool blocked = false;
    bool ended = false;
    int sent = 0;
    PeerLinkEvents* adopt = nullptr;
};

struct Link : PeerLinkEvents
{
    void OnConnected() override {}
    int OnHandshake(const uint8_t*) override { return 1; }
    int OnMessage(const uint8_t* frame, size_t length) override
    {
        if (length < 4 || length > kPeerMaxFrame)
            __builtin_trap();
        volatile uint8_t last = frame[length - 1];
        (void)last;
        return 1;
    }
    void OnDisconnect(int, int) override { ++disconnects; }
    void OnRequestDue(uint32_t, uint32_t, uint32_t) override {}
    void OnTransportGone(PeerTransport*) override {}
    int disconnects = 0;
};

uint16_t Take16(const uint8_t*& d, size_t& n)
{
    uint16_t hi = fuzz::TakeByte(d, n);
    return uint16_t((hi << 8) | fuzz::TakeByte(d, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetTuningOptionsForTest();
    Env env;
    Link link;
    env.adopt = &link;
    bool outgoing = fuzz::TakeByte(data, size) & 1;
    UtpConnectionCore core(&env, outgoing ? &link : nullptr);
    uint8_t hash[20] = {};
    core.SetIdentity(hash, hash, outgoing ? 0 : 7, false);
    if (outgoing) {
        core.StartConnect();
    } else {
        UtpSegment syn;
        syn.type = kUtpSyn;
        syn.connId = 500;
        syn.seq = Take16(data, size);
        syn.hasPeerInfo = true;
        // A refused SYN ends the run; AnswerSyn is called only after acceptance.
        if (!core.AcceptSyn(syn))
            return 0;
        core.AnswerSyn();
    }
    std::vector<uint8_t> payload;
    uint8_t sack[16];
    int ops = 0;
    while (size && ops++ < 4000) {
        uint8_t op = fuzz::TakeByte(data, size) % 6;
        if (op == 0 || op == 5) {
            UtpSegment s;
            s.type = fuzz::TakeByte(data, size) % 6;
            s.connId = core.GetReceiveId();
            // The byte is a signed offset: 0x02 gives two past the current number, 0xFE two before
            // it, wrapping at 16 bits.
            s.seq = uint16_t(core.GetAckNr() + int8_t(fuzz::TakeByte(data, size)));
            // Acknowledges 0 to 39 numbers behind the last one used, never ahead of it; byte 45
            // gives 5 behind.
            s.ack = uint16_t(core.GetNextSeq() - 1 - (fuzz::TakeByte(data, size) % 40));
            s.window = uint32_t(fuzz::TakeByte(data, size)) << 12;
            s.timestamp = uint32_t(env.us) - fuzz::TakeByte(data, size) * 1000u;
            s.timestampDiff = fuzz::TakeByte(data, size) * 997u;
            // Evaluates as (byte % 5) * 4, so the length is 0, 4, 8, 12 or 16 and fits sack.
            uint8_t sackLength = fuzz::TakeByte(data, size) % 5 * 4;
            for (uint8_t i = 0; i < sackLength; ++i)
                sack[i] = fuzz::TakeByte(data, size);
            s.sack = sackLength ? sack : nullptr;
            s.sackLength = sackLength;
            // std::min takes size by reference, so it compares the count left after TakeByte has
            // removed the length byte; n is at most 2040.
            size_t n = std::min<size_t>(size, fuzz::TakeByte(data, size) * 8u);
            payload.assign(data, data + n);
            data += n;
            size -= n;
            s.payload = payload.data();
            s.payloadLength = n;
            UtpDecodeResult r = op == 5 ? UtpDecodeResult(fuzz::TakeByte(data, size) % 5) : UtpDecodeResult::kOk;
            core.OnSegment(s, r, kUtpHeaderSize + n);
        } else if (op == 1) {
            // Steps run from 5 to 10205 ms. Both clocks move by the same amount: byte 10 adds 405
            // ms and 405000 us.
            uint32_t d = uint32_t(fuzz::TakeByte(data, size)) * 40u + 5;
            env.ms += d;
            env.us += uint64_t(d) * 1000;
            core.OnTick();
        } else if (op == 2) {
            std::vector<uint8_t> bytes(size_t(fuzz::TakeByte(data, size)) * 97u + 1, 0x11);
            core.WriteData(bytes.data(), bytes.size());
        } else if (op == 3) {
            uint8_t what = fuzz::TakeByte(data, size);
            if (what < 8)
                core.Disconnect(0);
            else if (what < 12)
                core.OnReset();
            else if (what < 16)
                core.CancelTraversal(what);
            else
                env.blocked = !env.blocked;
        } else {
            uint8_t record[20] = {0, 0, 0, 13, 6};
            core.Defer(record);
        }
        // 32768 is half of the 16-bit sequence space; beyond that, a wrapping comparison can't
        // tell older from newer.
        if (core.QueuedPackets() >= 32768 || core.ReorderCount() > 512)
            __builtin_trap();
    }
    return 0;
}
