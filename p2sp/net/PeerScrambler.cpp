/*
 * Scrambles the heads of peer messages and cuts a received stream into whole frames. A head is
 * worked on in little-endian words, each rotated and masked, and the plain word picks the rotation
 * of the next, so both directions must run front to back. The cutter takes the handshake first,
 * then reads each length from a plain copy of the head and changes the stream only once the whole
 * message is there.
 */
#include "p2sp/net/PeerScrambler.h"

#include <cstring>

namespace {

// Fixed values of the protocol: both ends must use the same ones.
constexpr uint8_t kRotations[8] = {7, 13, 3, 29, 11, 19, 5, 23};
constexpr uint32_t kWordMask = 0x5A3C96E1u;
constexpr uint8_t kTailLast = 0xA7;
constexpr uint8_t kTailSecond = 0x3D;
constexpr uint8_t kTailThird = 0x6B;

uint32_t RotateRight(uint32_t value, unsigned amount)
{
    // An amount of 0 has its own case because a shift by 32 is undefined for a 32-bit value.
    amount &= 31;
    return amount ? (value >> amount) | (value << (32 - amount)) : value;
}

uint32_t RotateLeft(uint32_t value, unsigned amount)
{
    amount &= 31;
    return amount ? (value << amount) | (value >> (32 - amount)) : value;
}

uint32_t LoadLe(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLe(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Masks the one to three bytes behind the last whole word. XOR undoes itself, so both directions
// use it. With n = 7, byte 6 gets kTailLast, byte 5 kTailSecond and byte 4 kTailThird; a full
// 20-byte head has no tail.
void XorTail(uint8_t* bytes, size_t n)
{
    size_t tail = n % 4;
    if (tail == 0)
        return;
    bytes[n - 1] ^= kTailLast;
    if (tail >= 2)
        bytes[n - 2] ^= kTailSecond;
    if (tail == 3)
        bytes[n - 3] ^= kTailThird;
}

uint32_t ReadBe(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void ScrambleHeader(const uint8_t* source, uint8_t* destination, size_t n)
{
    if (n > kPeerScrambledHead)
        n = kPeerScrambledHead;
    memmove(destination, source, n);
    unsigned index = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t plain = LoadLe(destination + i);
        StoreLe(destination + i, RotateRight(plain, kRotations[index]) ^ kWordMask);
        // The top byte is the word's fourth byte on the wire. If it is 0x0A, its low three bits
        // give index 2, so the next word is rotated by 3.
        index = (plain >> 24) & 7;
    }
    XorTail(destination, n);
}

void UnscrambleHeader(const uint8_t* source, uint8_t* destination, size_t n)
{
    if (n > kPeerScrambledHead)
        n = kPeerScrambledHead;
    memmove(destination, source, n);
    unsigned index = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        // The steps are undone in reverse, mask first and then rotation; the recovered word
        // supplies the next index.
        uint32_t plain = RotateLeft(LoadLe(destination + i) ^ kWordMask, kRotations[index]);
        StoreLe(destination + i, plain);
        index = (plain >> 24) & 7;
    }
    XorTail(destination, n);
}

int PeerFrameCutter::Cut(uint8_t* data, size_t length, PeerFrameSink& sink)
{
    size_t used = 0;
    if (!handshakeSeen) {
        if (length < kPeerHandshakeSize)
            return 0;
        // Both forms are accepted whatever the scramble flag says; data is overwritten only when
        // the unscrambled copy starts with 19.
        if (data[0] != kPeerNameLength) {
            uint8_t head[kPeerScrambledHead];
            UnscrambleHeader(data, head, sizeof head);
            if (head[0] == kPeerNameLength)
                memcpy(data, head, sizeof head);
        }
        if (data[0] != kPeerNameLength)
            return -1;
        handshakeSeen = true;
        if (!sink.OnHandshakeFrame(data))
            return -1;
        used = kPeerHandshakeSize;
    }
    while (length - used >= 4) {
        uint8_t* frame = data + used;
        size_t available = length - used;
        uint8_t head[kPeerScrambledHead];
        // The first word does not depend on later bytes, so four bytes are enough to read the
        // length. The frame itself stays scrambled, and a later call can start on it again.
        size_t headSize = available < kPeerScrambledHead ? available : kPeerScrambledHead;
        if (scramble)
            UnscrambleHeader(frame, head, headSize);
        else
            memcpy(head, frame, headSize);
        uint32_t n = ReadBe(head);
        if (n & 0x80000000u)
            return -1;
        // The largest length that passes is 131068, which makes 131072 with its own four bytes.
        if (size_t(n) + 4 > kPeerMaxFrame)
            return -1;
        size_t whole = size_t(n) + 4;
        if (whole > available)
            break;
        if (scramble) {
            // Unscrambled once, when the whole message is here; a message shorter than the
            // head's 20 bytes was scrambled over its own length only.
            size_t plainHead = whole < kPeerScrambledHead ? whole : kPeerScrambledHead;
            // With 20 bytes available and a message of 6, the first pass took bytes 4 and 5 for
            // part of a whole word, while the sender masked them as a tail; the head is done again
            // over 6 bytes.
            if (plainHead != headSize)
                UnscrambleHeader(frame, head, plainHead);
            memcpy(frame, head, plainHead);
        }
        used += whole;
        if (!sink.OnMessageFrame(frame, whole))
            return -1;
    }
    return static_cast<int>(used);
}
