// The engine-wide NAT type that NAT detection finds (read and written without a lock): the
// tracker login reports it, the listener chooses its TCP port by it, the peer side its
// transport.
#pragma once

#include <cstdint>

enum NatTypeValue : int
{
    NAT_OPEN = 0,
    NAT_CONE = 1,
    NAT_RESTRICTED = 2,
    NAT_PORT_RESTRICTED = 3,
    NAT_SYM = 4,
    NAT_SYM_FIREWALL = 5,
    NAT_BLOCKED = 6,
    NAT_NOT_DETECTED = 7,
};

extern volatile int g_NatType;

// The log's name of a NAT type: "Open" ... "Blocked", "Failure"; "Unknown" outside 0-7.
const wchar_t* NatTypeName(int natType);

// Statistics of the last detection (ticks in ms, the STUN server's IPv4 in host order).
struct StunStatistics
{
    volatile uint32_t startTick;
    volatile uint32_t resolveTick;
    volatile uint32_t decisionTick;
    volatile uint32_t serverIp;
};
extern StunStatistics g_StunStats;
