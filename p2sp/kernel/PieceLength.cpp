/*
 * Derives a power-of-two piece size from a file's size: 100 MiB gives quotient 25600, root 160,
 * highest bit 128, so 131072.
 */
#include "p2sp/kernel/PieceLength.h"

uint32_t GetPieceLength(uint64_t size)
{
    uint32_t value = static_cast<uint32_t>(size);
    if (value <= 0x200000)
        return 16384;
    uint32_t quotient = value / 4096;
    uint32_t root = 0;
    while ((root + 1) * (root + 1) <= quotient)
        ++root;
    uint16_t b = static_cast<uint16_t>(root);
    for (int bit = 12; bit >= 0; --bit)
        if (b & (1u << bit))
            return (1u << bit) * 1024;
    return 16384;
}
