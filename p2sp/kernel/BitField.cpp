/*
 * Owns a heap buffer of bits and keeps the pointer and the byte length in step. Copies and Assign
 * build a fresh buffer before the old one is freed, while moves take the pointer and leave the
 * source empty. The bit methods check an index against the length in bytes, so one past the end
 * reads as false and writes nothing.
 */
#include "p2sp/kernel/BitField.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

struct BitCounts
{
    uint8_t value[256];
    BitCounts()
    {
        // Each count is the lowest bit plus the count of the other bits, which is already filled
        // in: value[6] = 0 + value[3] = 2. Entry 0 reads itself, which relies on static storage
        // being zeroed before the constructor runs.
        for (int i = 0; i < 256; ++i)
            value[i] = static_cast<uint8_t>((i & 1) + value[i >> 1]);
    }
};
const BitCounts kBitCounts;

}  // namespace

BitField::BitField(const BitField& other) { Assign(other.data_, other.length_); }

BitField& BitField::operator=(const BitField& other)
{
    if (this != &other)
        Assign(other.data_, other.length_);
    return *this;
}

BitField::BitField(BitField&& other) noexcept : data_(other.data_), length_(other.length_)
{
    other.data_ = nullptr;
    other.length_ = 0;
}

BitField& BitField::operator=(BitField&& other) noexcept
{
    if (this != &other) {
        delete[] data_;
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

BitField::~BitField() { delete[] data_; }

void BitField::Assign(const uint8_t* bytes, int32_t length)
{
    uint8_t* fresh = nullptr;
    if (bytes && length > 0) {
        fresh = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1];
        if (fresh) {
            memcpy(fresh, bytes, static_cast<size_t>(length));
            fresh[length] = 0;
        }
    }
    // Freed after the copy, so bytes may point into this same buffer.
    delete[] data_;
    data_ = fresh;
    length_ = fresh ? length : 0;
}

bool BitField::Grow(int32_t n)
{
    if (n < 1)
        return false;
    int32_t old = Empty() ? 0 : length_;
    // Written as a subtraction so that old + n cannot overflow; a refused or failed Grow leaves
    // the old bytes in place.
    if (old > INT32_MAX - 1 - n)
        return false;
    int32_t length = old + n;
    uint8_t* fresh = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1];
    if (!fresh)
        return false;
    memset(fresh, 0, static_cast<size_t>(length) + 1);
    if (old)
        memcpy(fresh, data_, static_cast<size_t>(old));
    delete[] data_;
    data_ = fresh;
    length_ = length;
    return true;
}

uint32_t BitField::Count() const
{
    if (Empty())
        return 0;
    uint32_t count = 0;
    for (int32_t i = 0; i < length_; ++i)
        count += kBitCounts.value[data_[i]];
    return count;
}

bool BitField::GetBit(uint32_t i) const
{
    if (Empty() || i / 8 >= static_cast<uint32_t>(length_))
        return false;
    return (data_[i / 8] & (0x80 >> (i % 8))) != 0;
}

bool BitField::SetBit(uint32_t i, int value)
{
    if (Empty() || i / 8 >= static_cast<uint32_t>(length_))
        return false;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if (value)
        data_[i / 8] |= mask;
    else
        data_[i / 8] &= static_cast<uint8_t>(~mask);
    return true;
}

void BitField::ClearFrom(uint32_t bits)
{
    if (Empty())
        return;
    uint32_t byte = bits / 8;
    if (byte >= static_cast<uint32_t>(length_))
        return;
    if (bits % 8) {
        // For bits = 11 the mask is 0xFF00 >> 3, cut to 0xE0: bits 8 to 10 stay, 11 to 15 go.
        data_[byte] &= static_cast<uint8_t>(0xFF00 >> (bits % 8));
        ++byte;
    }
    for (; byte < static_cast<uint32_t>(length_); ++byte)
        data_[byte] = 0;
}
