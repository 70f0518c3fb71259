// LZARI: LZSS matching on a 4096-byte ring buffer, coded with an adaptive arithmetic coder.
// The installer's HTTP download library is carried in this format; the encoder writes the same
// stream for the build's packing tool. In-memory only, no Windows headers.
//
// Stream: u32 decoded length (little-endian), then the arithmetic-coded bits, most significant
// bit of each byte first, the last byte completed with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LzariCodec
{
public:
    static constexpr int kRingSize = 4096;        // N
    static constexpr int kMaxMatch = 60;          // F
    static constexpr int kThreshold = 2;          // matches of this length or less are literals
    static constexpr int kSymbols = 256 - kThreshold + kMaxMatch;  // 314
    // Zero bits the decoder may take beyond the end of its input. Its value window runs 17
    // bits ahead of the coder and the encoder's flush writes 2 bits past the last interval,
    // so a complete stream is over-read by at most 15 bits (two bytes); a stream cut by two
    // bytes or more always needs more.
    static constexpr int kMaxOverreadBits = 16;

    LzariCodec();

    // Decodes one stream into out (cleared to outCapacity first). False when the stream is
    // shorter than its length word, declares more than outCapacity bytes, or runs out of bits
    // before the declared length is reached; nothing is read past input + inputSize and
    // nothing written past out + outCapacity.
    bool Decode(const uint8_t* input, size_t inputSize, uint8_t* out, size_t outCapacity,
                size_t* decodedLength);

    // Encodes input; false when outCapacity is too small (MaxEncodedSize is always enough).
    bool Encode(const uint8_t* input, size_t inputSize, uint8_t* out, size_t outCapacity,
                size_t* encodedLength);

    static size_t MaxEncodedSize(size_t inputSize) { return 4 + inputSize * 2 + 64; }

    // Heap-allocating conveniences (the codec's tables are about 70 KB).
    static bool DecodeBuffer(const uint8_t* input, size_t inputSize, size_t outCapacity,
                             std::vector<uint8_t>* out);
    static std::vector<uint8_t> EncodeBuffer(const uint8_t* input, size_t inputSize);

private:
    // Models
    void StartModel();
    void UpdateModel(int sym);
    int BinarySearchSym(uint32_t x) const;
    int BinarySearchPos(uint32_t x) const;

    // Decoder
    int GetBit();
    void StartDecode();
    int DecodeChar();
    int DecodePosition();
    void Renormalise();

    // Encoder
    bool PutBit(int bit);
    void Output(int bit);
    void EncodeShift();
    void EncodeChar(int ch);
    void EncodePosition(int position);
    void EncodeEnd();
    void InitTree();
    void InsertNode(int r);
    void DeleteNode(int p);

    uint8_t text_[kRingSize + kMaxMatch - 1];
    int lson_[kRingSize + 1];
    int rson_[kRingSize + 257];
    int dad_[kRingSize + 1];
    int matchPosition_ = 0;
    int matchLength_ = 0;

    int charToSym_[kSymbols];
    int symToChar_[kSymbols + 1];
    uint32_t symFreq_[kSymbols + 1];
    uint32_t symCum_[kSymbols + 1];
    uint32_t positionCum_[kRingSize + 1];

    uint32_t low_ = 0;
    uint32_t high_ = 0;
    uint32_t value_ = 0;
    int shifts_ = 0;

    const uint8_t* in_ = nullptr;
    size_t inSize_ = 0;
    size_t inPos_ = 0;
    unsigned inBuffer_ = 0;
    unsigned inMask_ = 0;
    size_t overreadBits_ = 0;

    uint8_t* out_ = nullptr;
    size_t outCapacity_ = 0;
    size_t outPos_ = 0;
    unsigned outBuffer_ = 0;
    unsigned outMask_ = 128;
    bool outOverflow_ = false;
};
