/*
 * Fills all 20 bytes of peerId, 8 fixed and 12 copied, without a terminator.
 */
#include "p2sp/sources/PeerRecord.h"

#include <cstring>

void PeerRecord::SetIdTail(const char tail[12])
{
    memcpy(peerId, "KyvP0000", 8);
    memcpy(peerId + 8, tail, 12);
}
