// A torrent as the engine reads it, from the torrent server or from its ".trt" side file
// (which the task loads when it holds more than 12 and at most 204800 bytes).
#include "p2sp/kernel/TorrentInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 204800)
        return 0;
    TorrentInfo info;
    if (!info.LoadTorrent(data, size))
        return 0;
    if (info.PieceCount() <= 0 || info.PieceHashes().size() != size_t(info.PieceCount()) * TorrentInfo::kHashSize ||
        info.Raw().size() != size)
        __builtin_trap();
    uint8_t hash[20];
    info.InfoHash(hash);
    char text[41];
    for (int i = 0; i < 20; ++i)
        snprintf(text + 2 * i, 3, "%02x", hash[i]);
    if (!info.InfoHashMatches(text) || !info.InfoHashMatches(std::wstring(text, text + 40)))
        __builtin_trap();
    for (int32_t i = 0; i <= info.PieceCount(); ++i)
        if ((info.GetPieceHash(uint32_t(i)) == nullptr) != (i == info.PieceCount()))
            __builtin_trap();
    info.InfoHashMatches(std::wstring(L"0123"));
    return 0;
}
