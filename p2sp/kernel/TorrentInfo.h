// The torrent of one file: its length, piece length and the SHA-1 of every piece, parsed from a
// small bencoded text and checked against the piece-size rule and its own checksum. The file's
// info hash is the SHA-1 of all piece hashes in piece order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TorrentEncoding : int32_t
{
    TORRENT_GBK = 0,
    TORRENT_UTF8 = 1,
    TORRENT_OTHER_ENCODING = 2,
};

class TorrentInfo
{
public:
    static constexpr size_t kHashSize = 20;

    TorrentInfo() = default;

    void Reset();
    // 1 accepted, 0 refused (the object is then reset).
    int LoadTorrent(const uint8_t* bytes, size_t size);
    // Whether the SHA-1 of the piece hashes is the hash written by exactly 40 hex digits.
    int InfoHashMatches(const std::wstring& infoHash) const;
    int InfoHashMatches(const char* infoHash) const;
    // The 20-byte hash of piece index, or null outside the list.
    const uint8_t* GetPieceHash(uint32_t index) const;

    // SHA-1 of the concatenated piece hashes.
    void InfoHash(uint8_t out[20]) const;
    // The consistency value of a torrent with these piece hashes and this length.
    static uint32_t ComputeChecksum(const uint8_t* hashes, size_t count, uint64_t length);

    uint64_t Length() const { return length_; }
    int32_t PieceCount() const { return pieceCount_; }
    int32_t PieceLength() const { return pieceLength_; }
    const std::string& Name() const { return name_; }
    int32_t Encoding() const { return encoding_; }
    bool HasChecksum() const { return checksumPresent_ != 0; }
    int32_t Checksum() const { return checksum_; }
    // All piece hashes in piece order (count x 20 bytes).
    const std::vector<uint8_t>& PieceHashes() const { return hashes_; }
    const std::vector<uint8_t>& Raw() const { return raw_; }

private:
    bool Parse(const uint8_t* bytes, size_t size);

    int32_t checksumPresent_ = 0;
    int32_t checksum_ = 0;
    int32_t encoding_ = TORRENT_GBK;
    int32_t lengthPresent_ = 0;
    uint64_t length_ = 0;
    int32_t pieceCount_ = 0;
    int32_t pieceLength_ = 0;
    std::string name_;
    std::vector<uint8_t> hashes_;
    std::vector<uint8_t> raw_;
};
