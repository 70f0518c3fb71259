#include "p2sp/kernel/TorrentInfo.h"

#include "base/CSha1.h"
#include "p2sp/kernel/Bencode.h"
#include "p2sp/kernel/PieceLength.h"
#include "p2sp/kernel/EngineLog.h"

#include <cstring>

namespace {

uint32_t Rotl(uint32_t x, uint32_t n)
{
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int HexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename Char>
bool DecodeHash(const Char* text, size_t length, uint8_t out[20])
{
    if (!text || length != 40)
        return false;
    for (size_t i = 0; i < 20; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool KeyIs(const BencodePair& pair, const char* key) { return pair.key == key; }

}  // namespace

void TorrentInfo::Reset()
{
    checksumPresent_ = checksum_ = 0;
    encoding_ = TORRENT_GBK;
    lengthPresent_ = 0;
    length_ = 0;
    pieceCount_ = pieceLength_ = 0;
    name_.clear();
    hashes_.clear();
    raw_.clear();
}

bool TorrentInfo::Parse(const uint8_t* bytes, size_t size)
{
    auto visit = [this](const BencodePair& pair) -> bool {
        if (KeyIs(pair, "files") || KeyIs(pair, "path"))
            return pair.type != BENCODE_LIST;  // torrents of several files are refused
        if (pair.type == BENCODE_INTEGER) {
            if (KeyIs(pair, "length")) {
                // A length is a signed 32-bit value in this format.
                if (pair.integer < 0 || pair.integer > INT32_MAX)
                    return false;
                length_ = static_cast<uint64_t>(pair.integer);
                lengthPresent_ = 1;
            } else if (KeyIs(pair, "piece length")) {
                if (pair.integer < 0 || pair.integer > INT32_MAX)
                    return false;
                pieceLength_ = static_cast<int32_t>(pair.integer);
            } else if (KeyIs(pair, "checksum")) {
                // Compared as a 32-bit value: written signed or unsigned.
                if (pair.integer < INT32_MIN || pair.integer > int64_t(UINT32_MAX))
                    return false;
                checksumPresent_ = 1;
                checksum_ = static_cast<int32_t>(static_cast<uint32_t>(pair.integer));
            }
            return true;
        }
        if (pair.type != BENCODE_STRING)
            return true;
        if (KeyIs(pair, "pieces")) {
            if (pair.textLength == 0 || pair.textLength % kHashSize)
                return false;
            hashes_.insert(hashes_.end(), pair.text, pair.text + pair.textLength);
            pieceCount_ = static_cast<int32_t>(hashes_.size() / kHashSize);
        } else if (KeyIs(pair, "name")) {
            name_.assign(reinterpret_cast<const char*>(pair.text), pair.textLength);
        } else if (KeyIs(pair, "encoding")) {
            std::string text(reinterpret_cast<const char*>(pair.text), pair.textLength);
            encoding_ = text == "GBK" ? TORRENT_GBK : text == "UTF-8" ? TORRENT_UTF8 : TORRENT_OTHER_ENCODING;
        }
        return true;
    };
    return BencodeReader::ReadDictionary(bytes, size, visit);
}

int TorrentInfo::LoadTorrent(const uint8_t* bytes, size_t size)
{
    Reset();
    if (!bytes || !size || bytes[0] != 'd' || bytes[size - 1] != 'e')
        return 0;
    if (!Parse(bytes, size)) {
        g_EngineLog.Info(L"LoadTorrent failed at dictionary");
        Reset();
        return 0;
    }
    bool ok = lengthPresent_ && length_ != 0 && pieceCount_ != 0 && pieceLength_ != 0 &&
              static_cast<uint32_t>(pieceLength_) == GetPieceLength(length_ & 0xFFFFFFFFu) &&
              static_cast<uint64_t>(pieceCount_) == (length_ + pieceLength_ - 1) / pieceLength_;
    if (ok && checksumPresent_)
        ok = ComputeChecksum(hashes_.data(), static_cast<size_t>(pieceCount_), length_) ==
             static_cast<uint32_t>(checksum_);
    if (!ok) {
        Reset();
        return 0;
    }
    raw_.assign(bytes, bytes + size);
    return 1;
}

void TorrentInfo::InfoHash(uint8_t out[20]) const
{
    CSha1::Hash(hashes_.data(), hashes_.size(), out);
}

uint32_t TorrentInfo::ComputeChecksum(const uint8_t* hashes, size_t count, uint64_t length)
{
    uint8_t d[20];
    CSha1::Hash(hashes, count * kHashSize, d);
    uint32_t w0 = Word(d), w1 = Word(d + 4), w2 = Word(d + 8), w3 = Word(d + 12), w4 = Word(d + 16);
    uint32_t l = static_cast<uint32_t>(length);
    uint32_t x[4] = {
        (w0 & w1) | (~w0 & w2),   // F
        (w0 & w2) | (w1 & ~w2),   // G
        w0 ^ w1 ^ w2,             // H
        w1 ^ (w0 | ~w2),          // I
    };
    uint32_t acc = 0;
    for (uint32_t step : x)
        acc = w0 + Rotl(acc + step + w3 + l, w4 % 32);
    return acc;
}

int TorrentInfo::InfoHashMatches(const std::wstring& infoHash) const
{
    uint8_t expected[20], actual[20];
    if (hashes_.empty() || !DecodeHash(infoHash.c_str(), infoHash.size(), expected))
        return 0;
    InfoHash(actual);
    return memcmp(expected, actual, 20) == 0 ? 1 : 0;
}

int TorrentInfo::InfoHashMatches(const char* infoHash) const
{
    uint8_t expected[20], actual[20];
    if (!infoHash || hashes_.empty() || !DecodeHash(infoHash, strlen(infoHash), expected))
        return 0;
    InfoHash(actual);
    return memcmp(expected, actual, 20) == 0 ? 1 : 0;
}

const uint8_t* TorrentInfo::GetPieceHash(uint32_t index) const
{
    if (index >= hashes_.size() / kHashSize)
        return nullptr;
    return hashes_.data() + size_t(index) * kHashSize;
}
