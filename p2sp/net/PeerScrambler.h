// The stream layer of the KyvP wire: the scrambler of message heads (the first 20 bytes of
// every message and of the handshake) and the cutter that takes whole messages out of a
// received byte stream. Pure code: no socket, no clock, no Windows header.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kPeerHandshakeSize = 68;
constexpr uint8_t kPeerNameLength = 19;
constexpr size_t kPeerScrambledHead = 20;
// The largest single message (its 4-byte length included) a connection takes; one that needs
// more is a framing error.
constexpr size_t kPeerMaxFrame = 131072;

// n at most 20 (more is cut to 20). source and destination may be the same buffer.
void ScrambleHeader(const uint8_t* source, uint8_t* destination, size_t n);
void UnscrambleHeader(const uint8_t* source, uint8_t* destination, size_t n);

// What the cutter hands on.
class PeerFrameSink
{
public:
    // The 68 bytes of the handshake, plain. 0 refuses it (the cut fails).
    virtual int OnHandshakeFrame(const uint8_t* handshake) = 0;
    // One whole message, plain head, length field included (4 bytes: a keep-alive). 0 stops
    // the cut with a failure (the connection is to be closed), anything else goes on.
    virtual int OnMessageFrame(const uint8_t* frame, size_t length) = 0;

protected:
    ~PeerFrameSink() = default;
};

class PeerFrameCutter
{
public:
    // Takes whole frames from the start of data (unscrambling their heads in place when the
    // scramble flag is set). Returns the bytes consumed (0: wait for more) or -1 for a framing
    // error: a handshake that does not start with 19 plain or scrambled, one refused by the
    // sink, a negative length, or a message longer than kPeerMaxFrame.
    int Cut(uint8_t* data, size_t length, PeerFrameSink& sink);

    bool scramble = true;
    bool handshakeSeen = false;
};
