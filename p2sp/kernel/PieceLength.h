// The piece-size rule shared by the disk file, the piece map, the torrent check and the
// installer's existing-file check. Pure arithmetic, no Windows headers.
#pragma once

#include <cstdint>

// Piece size of a file from the low 32 bits of its size: 16384 up to 2 MiB; above, the
// highest set bit of isqrt(value / 4096) times 1024; at most 524288.
uint32_t GetPieceLength(uint64_t size);
