// The first bytes a peer sends: the handshake, plain or with a scrambled head, as the stream
// cutter and the handshake reader take it, followed by whatever comes after it.
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/sources/PeerWire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Sink : PeerFrameSink
{
    int OnHandshakeFrame(const uint8_t* handshake) override
    {
        if (handshake[0] != kPeerNameLength)
            __builtin_trap();
        PeerHandshake h;
        if (!ParsePeerHandshake(handshake, &h))
            __builtin_trap();
        if (h.version < 0 || h.version > 9999)
            __builtin_trap();
        return h.nameMatches ? 1 : 0;
    }
    int OnMessageFrame(const uint8_t* frame, size_t length) override
    {
        if (length < 4 || length > kPeerMaxFrame)
            __builtin_trap();
        PeerMessage m;
        DecodePeerMessage(frame, length, &m);
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> stream(data, data + size);
    PeerFrameCutter cutter;
    Sink sink;
    int used = cutter.Cut(stream.data(), stream.size(), sink);
    if (used > static_cast<int>(size))
        __builtin_trap();
    if (size >= kPeerHandshakeSize) {
        PeerHandshake h;
        ParsePeerHandshake(data, &h);
        uint8_t head[20], back[20];
        UnscrambleHeader(data, head, 20);
        ScrambleHeader(head, back, 20);
        if (memcmp(back, data, 20) != 0)
            __builtin_trap();
    }
    return 0;
}
