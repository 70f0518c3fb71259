// LZARI: round trips, the stream format's edges, and refusal of cut or inflated streams
// without reading past the input or writing past the output.
#include "onlineinstaller/LzariCodec.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Random(size_t n, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng() % alphabet);
    return v;
}

// Copies bytes so that they end exactly at a page boundary followed by an inaccessible page:
// any read past the end faults.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(const std::vector<uint8_t>& bytes)
    {
        size_t pages = (bytes.size() + 4095) / 4096 + 1;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
        data_ = base_ + (pages - 1) * 4096 - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

bool DecodeGuarded(const std::vector<uint8_t>& stream, size_t capacity, std::vector<uint8_t>* out)
{
    GuardedBuffer in(stream);
    return LzariCodec::DecodeBuffer(in.data(), in.size(), capacity, out);
}

TEST(LzariCodecTest, RoundTripsRandomRunsShortAndRealData)
{
    std::vector<std::vector<uint8_t>> inputs = {
        {}, {'A'}, std::vector<uint8_t>(59, 'x'), std::vector<uint8_t>(61, 'y'),
        Random(100000, 1, 256), Random(100000, 2, 3), Random(5000, 3, 16), std::vector<uint8_t>(70000, 0),
    };
    const char* bin = getenv("KYV_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    inputs.push_back(ReadAll(std::string(bin) + "/bin/Kyvnet.dll"));
    ASSERT_GT(inputs.back().size(), 100000u);
    inputs.push_back(ReadAll(std::string(bin) + "/tests/onlineinstaller/data/StubLibNoSlot.dll"));
    ASSERT_GT(inputs.back().size(), 1000u);

    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        std::vector<uint8_t> enc = LzariCodec::EncodeBuffer(in.data(), in.size());
        ASSERT_GE(enc.size(), 4u);
        EXPECT_EQ(enc[0] | enc[1] << 8 | enc[2] << 16 | uint32_t(enc[3]) << 24, in.size());
        std::vector<uint8_t> out;
        ASSERT_TRUE(DecodeGuarded(enc, in.size(), &out));
        EXPECT_TRUE(out == in);
    }
}

TEST(LzariCodecTest, BlanksAreMatchesIntoTheInitialRingAndLengthZeroIsEmpty)
{
    std::vector<uint8_t> blanks(4000, ' ');
    std::vector<uint8_t> enc = LzariCodec::EncodeBuffer(blanks.data(), blanks.size());
    EXPECT_LT(enc.size(), 4u + 120u);  // about 67 matches of 60 bytes
    // 60 blanks are one match into the blank-filled ring; 60 other bytes need a literal first.
    std::vector<uint8_t> sixtyBlanks(60, ' '), sixtyQ(60, 'q');
    EXPECT_LT(LzariCodec::EncodeBuffer(sixtyBlanks.data(), 60).size(), LzariCodec::EncodeBuffer(sixtyQ.data(), 60).size());
    EXPECT_LE(LzariCodec::EncodeBuffer(sixtyBlanks.data(), 60).size(), 4u + 3u);
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeGuarded(enc, blanks.size(), &out));
    EXPECT_TRUE(out == blanks);

    std::vector<uint8_t> zero = {0, 0, 0, 0};
    ASSERT_TRUE(DecodeGuarded(zero, 16, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(DecodeGuarded({0, 0, 0}, 16, &out));  // not even a length word

    // Decode clears the whole output buffer first and reports the decoded length.
    auto codec = std::make_unique<LzariCodec>();
    std::vector<uint8_t> buf(64, 0xEE);
    std::vector<uint8_t> text = {'k', 'y', 'v'};
    enc = LzariCodec::EncodeBuffer(text.data(), text.size());
    size_t n = 99;
    ASSERT_TRUE(codec->Decode(enc.data(), enc.size(), buf.data(), buf.size(), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "kyv");
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[63], 0);
}

TEST(LzariCodecTest, CutOrInflatedStreamsAreRefusedWithinTheirBuffers)
{
    std::vector<uint8_t> in = Random(50000, 7, 256);
    std::vector<uint8_t> enc = LzariCodec::EncodeBuffer(in.data(), in.size());
    std::vector<uint8_t> out;
    for (size_t cut : {size_t(2), size_t(3), size_t(16), enc.size() / 2, enc.size() - 5}) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> shorter(enc.begin(), enc.end() - cut);
        EXPECT_FALSE(DecodeGuarded(shorter, in.size(), &out));
        EXPECT_TRUE(out.empty());
    }
    // A length word larger than the data behind it: the bits run out.
    std::vector<uint8_t> inflated = enc;
    uint32_t bigger = uint32_t(in.size() * 2);
    memcpy(inflated.data(), &bigger, 4);
    EXPECT_FALSE(DecodeGuarded(inflated, in.size() * 4, &out));
    // A length word larger than the output buffer: refused before decoding.
    EXPECT_FALSE(DecodeGuarded(enc, in.size() - 1, &out));

    // The output buffer is never written past its capacity, whatever the stream says.
    auto codec = std::make_unique<LzariCodec>();
    std::vector<uint8_t> buf(in.size() + 64, 0xAB);
    size_t n = 0;
    EXPECT_FALSE(codec->Decode(inflated.data(), inflated.size(), buf.data(), in.size(), &n));
    for (size_t i = in.size(); i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xAB) << i;
    // Garbage after a valid length decodes to something or is refused, but stays in bounds.
    std::vector<uint8_t> garbage = Random(3000, 9, 256);
    uint32_t len = 10000;
    memcpy(garbage.data(), &len, 4);
    DecodeGuarded(garbage, len, &out);
}

} // namespace
