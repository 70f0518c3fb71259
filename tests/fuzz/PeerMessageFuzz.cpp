// Every peer message after the handshake: a scrambled stream cut in two reads at a point the
// input chooses, each whole message decoded; the same bytes as one frame for the decoder alone.
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/sources/PeerWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Sink : PeerFrameSink
{
    int OnHandshakeFrame(const uint8_t*) override { __builtin_trap(); }
    int OnMessageFrame(const uint8_t* frame, size_t length) override
    {
        if (length < 4 || length > kPeerMaxFrame)
            __builtin_trap();
        PeerMessage m;
        PeerDecodeResult r = DecodePeerMessage(frame, length, &m);
        if (r == PEER_DECODED && m.data && (m.data < frame || m.data + m.dataLength > frame + length))
            __builtin_trap();
        bytes += length;
        return 1;
    }
    size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PeerMessage m;
    PeerDecodeResult r = DecodePeerMessage(data, size, &m);
    if (r == PEER_DECODED && m.data && m.data + m.dataLength > data + size)
        __builtin_trap();
    if (size < 1)
        return 0;
    size_t cut = data[0] % (size);
    std::vector<uint8_t> stream(data + 1, data + size);
    PeerFrameCutter cutter;
    cutter.handshakeSeen = true;
    cutter.scramble = (data[0] & 0x80) == 0;
    Sink sink;
    std::vector<uint8_t> buffer(stream.begin(), stream.begin() + (cut < stream.size() ? cut : stream.size()));
    int used = cutter.Cut(buffer.data(), buffer.size(), sink);
    if (used < 0)
        return 0;
    buffer.erase(buffer.begin(), buffer.begin() + used);
    buffer.insert(buffer.end(), stream.begin() + (cut < stream.size() ? cut : stream.size()), stream.end());
    used = cutter.Cut(buffer.data(), buffer.size(), sink);
    if (used > static_cast<int>(buffer.size()))
        __builtin_trap();
    return 0;
}
