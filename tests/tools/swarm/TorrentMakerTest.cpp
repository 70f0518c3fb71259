// The torrents of the test torrent maker (tools/swarm/make_torrent.py, a separate Python
// implementation) as the engine reads them: accepted with the piece size of its rule and the
// checksum, the printed info hash is the one the engine computes, and every piece hash is the
// SHA-1 of that piece of the file.
#include "base/CSha1.h"
#include "p2sp/kernel/PieceLength.h"
#include "p2sp/kernel/TorrentInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector; the size assertion in the test then reports
// it.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Folder()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/fixtures/torrents/";
}

TEST(TorrentMaker, TheEngineAcceptsEveryTorrentWithTheMakersInfoHash)
{
    // The sizes sit on and around the piece limits: one byte, exactly one piece, one byte more,
    // and a length that leaves a short last piece. 2097152 and 2097153 both keep 16384, and the
    // two larger files use 32768.
    struct Case
    {
        const char* name;
        uint64_t size;
        uint32_t pieceLength;
        bool checksum;
    } cases[] = {
        {"one", 1, 16384, true},
        {"block", 16384, 16384, true},
        {"block1", 16385, 16384, true},
        {"twomeg", 2097152, 16384, true},
        {"twomeg1", 2097153, 16384, true},
        {"three", 3145728, 16384, true},
        {"nocheck", 5242880, 32768, false},
        {"tenmeg7", 10485767, 32768, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = ReadAll(Folder() + c.name + ".bin");
        std::vector<uint8_t> torrent = ReadAll(Folder() + c.name + ".trt");
        std::vector<uint8_t> hashText = ReadAll(Folder() + c.name + ".hash");
        // Stops here on a wrong length, because the piece loop below reads file.data() up to
        // c.size.
        ASSERT_EQ(c.size, file.size()) << "fixture missing: " << Folder();
        std::string hash(hashText.begin(), hashText.end());
        // The hash file may end in a line break, which is not part of the hash to compare.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();

        TorrentInfo info;
        ASSERT_EQ(1, info.LoadTorrent(torrent.data(), torrent.size()));
        EXPECT_EQ(c.size, info.Length());
        EXPECT_EQ(c.pieceLength, static_cast<uint32_t>(info.PieceLength()));
        // The table's piece length and the engine's own rule must agree, so a change to either
        // side shows up here.
        EXPECT_EQ(GetPieceLength(c.size), static_cast<uint32_t>(info.PieceLength()));
        EXPECT_EQ(c.checksum, info.HasChecksum());
        EXPECT_EQ(std::string(c.name) + ".bin", info.Name());
        EXPECT_EQ(1, info.InfoHashMatches(hash.c_str())) << hash;
        for (char ch : hash)
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << "upper-case hex: " << hash;

        // Rounds up so that a partial piece counts: 16385 bytes with 16384-byte pieces give 2, and
        // 10485767 bytes with 32768-byte pieces give 321.
        const uint64_t pieces = (c.size + c.pieceLength - 1) / c.pieceLength;
        // Has to stop the test on a mismatch, since the loop looks up a hash for each of these
        // indexes.
        ASSERT_EQ(pieces, static_cast<uint64_t>(info.PieceCount()));
        for (uint64_t i = 0; i < pieces; ++i) {
            uint64_t begin = i * c.pieceLength;
            // The last piece is hashed at its real length, without padding: for 10485767 bytes,
            // piece 320 begins at 10485760 and is 7 bytes long.
            uint64_t length = std::min<uint64_t>(c.pieceLength, c.size - begin);
            uint8_t digest[20];
            CSha1::Hash(file.data() + begin, static_cast<size_t>(length), digest);
            ASSERT_EQ(0, memcmp(digest, info.GetPieceHash(static_cast<uint32_t>(i)), 20)) << "piece " << i;
        }
        // The first index past the end must give null rather than a pointer behind the hashes.
        EXPECT_EQ(nullptr, info.GetPieceHash(static_cast<uint32_t>(pieces)));
    }
}

}  // namespace
