// Host-name lookups, each on a thread of its own. When the system resolver finds nothing, or
// only the loopback address, the engine's DNS proxy is asked (TCP port 80 of its address).
#pragma once

#include <cstdint>

class DnsResolver
{
public:
    static constexpr int kMaxAddresses = 32;
    static constexpr int kProxyAddresses = 8;
    static constexpr int kProxyReplySize = 69;
    static constexpr int kProxyReplyHeadSize = 37;
    static constexpr uint16_t kProxyPort = 80;
    static constexpr uint32_t kProxyReceiveTimeoutMs = 10000;
    static constexpr int kRequestBufferSize = 1024;

    // Runs on the lookup thread: addresses in network order, count 0 for a failure, viaProxy
    // when the answer (or the failure) came from the DNS proxy.
    using Callback = void (*)(void* user, const char* host, const uint32_t* addresses, int count, bool viaProxy);

    // 0 when the host or the callback is missing; else 1 (the lookup runs on its own thread).
    static int Resolve(const char* host, void* user, Callback callback);
    // The blocking exchange with the DNS proxy: 1 with the eight entries of its reply copied.
    static int QueryProxy(const char* host, uint32_t addresses[kProxyAddresses]);

    // The DNS proxy's IPv4 in network order: the one set here, else the one chosen when
    // livep.dat was read, else the built-in server of the build settings. 0 clears the choice
    // made here.
    static void SetProxyAddress(uint32_t networkOrder);
    static uint32_t GetProxyAddress();

    // The request bytes for a host; 0 when they would not fit the capacity.
    static int BuildProxyRequest(const char* host, char* buffer, int capacity);
    // Leading non-zero entries among the eight of a reply.
    static int CountProxyAddresses(const uint32_t addresses[kProxyAddresses]);
};
