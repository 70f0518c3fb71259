// A byte buffer of piece bits: bit i is in byte i / 8 under the mask 0x80 >> (i % 8), the order
// of the peer wire protocol. Used for the pieces of a file, of a peer and of the own download.
#pragma once

#include <cstdint>

class BitField
{
public:
    BitField() = default;
    BitField(const BitField& other);
    BitField& operator=(const BitField& other);
    BitField(BitField&& other) noexcept;
    BitField& operator=(BitField&& other) noexcept;
    ~BitField();

    // Copies length bytes (the buffer gets one spare byte); null or length < 1 empties the field.
    void Assign(const uint8_t* bytes, int32_t length);
    void Clear() { Assign(nullptr, 0); }
    // Adds n zero bytes at the end; false when n < 1.
    bool Grow(int32_t n);

    // Number of set bits over all bytes.
    uint32_t Count() const;
    bool GetBit(uint32_t i) const;
    bool SetBit(uint32_t i, int value);

    // Clears the bits at and above bit index bits (the spare bits of the last byte, and every
    // byte behind it).
    void ClearFrom(uint32_t bits);

    const uint8_t* Data() const { return data_; }
    uint8_t* Data() { return data_; }
    int32_t Length() const { return length_; }
    bool Empty() const { return !data_ || length_ <= 0; }

private:
    uint8_t* data_ = nullptr;
    int32_t length_ = 0;
};
