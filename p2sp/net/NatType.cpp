/*
 * Holds the engine-wide NAT type and the detection statistics, and names NAT types for the log.
 */
#include "p2sp/net/NatType.h"

volatile int g_NatType = NAT_NOT_DETECTED;
StunStatistics g_StunStats = {};

const wchar_t* NatTypeName(int natType)
{
    static const wchar_t* const kNames[] = {L"Unknown", L"Open", L"Cone", L"Restricted", L"PortRestricted",
                                            L"Sym", L"SymFirewall", L"Blocked", L"Failure"};
    // Shifted by one: -1 gives "Unknown", 0 "Open" and 7 "Failure".
    int index = natType + 1;
    return index >= 0 && index < 9 ? kNames[index] : kNames[0];
}
