/*
 * Turns a host name into IPv4 addresses without blocking the caller: Resolve copies the name into
 * a heap request and starts a thread, which tries dotted text, then the system resolver, then the
 * DNS proxy, and reports through the callback. QueryProxy is the blocking exchange behind the last
 * step and asks the server that GetProxyAddress chooses. The lookup threads share the proxy
 * address, a single word set by an interlocked exchange.
 */
#include "p2sp/net/DnsResolver.h"

#include "KyvSettings.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncSocket.h"

#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <cstring>

namespace {

volatile LONG g_proxyAddress = 0;

// Belongs to the lookup thread once that has started; Resolve frees it only when no thread could
// be created. host is the request's own copy, so the caller's string may go away as soon as
// Resolve returns.
struct LookupRequest
{
    void* user;
    DnsResolver::Callback callback;
    char* host;
};

const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order

unsigned __stdcall LookupThread(void* argument)
{
    auto* request = static_cast<LookupRequest*>(argument);
    WSADATA data;
    // Winsock counts its starts: this one keeps the library up for the lookup, and the cleanup
    // below must pair only with a start that worked.
    bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;

    uint32_t addresses[DnsResolver::kMaxAddresses] = {};
    int count = 0;
    bool viaProxy = false;
    uint32_t literal = 0;
    if (AsyncSocket::ParseDottedIPv4(request->host, &literal)) {
        addresses[0] = literal;
        count = 1;
    } else {
        // The entry lies in storage that Winsock reuses for the thread's next lookup, so the
        // addresses are copied out of it.
        const hostent* entry = gethostbyname(request->host);
        if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list) {
            for (int i = 0; count < DnsResolver::kMaxAddresses && entry->h_addr_list[i]; ++i)
                memcpy(&addresses[count++], entry->h_addr_list[i], 4);
        }
        // Loopback counts as no answer only when it stands alone; beside a second address the
        // system's answer is kept.
        if (count == 0 || (count == 1 && addresses[0] == kLoopback)) {
            memset(addresses, 0, sizeof addresses);
            viaProxy = true;
            count = DnsResolver::QueryProxy(request->host, addresses) ? DnsResolver::CountProxyAddresses(addresses) : 0;
            if (count == 0)
                memset(addresses, 0, sizeof addresses);
        }
    }
    // The host and the address array are gone after the callback returns, so a receiver that needs
    // them later must copy them.
    request->callback(request->user, request->host, addresses, count, viaProxy);

    if (started)
        WSACleanup();
    delete[] request->host;
    delete request;
    return 0;
}

} // namespace

int DnsResolver::Resolve(const char* host, void* user, Callback callback)
{
    if (!host || !callback)
        return 0;
    auto* request = new LookupRequest{user, callback, nullptr};
    size_t length = strlen(host);
    request->host = new char[length + 1];
    memcpy(request->host, host, length + 1);
    uintptr_t thread = _beginthreadex(nullptr, 0, LookupThread, request, 0, nullptr);
    if (thread) {
        // Closing the handle does not stop the thread; nobody waits for it, and it frees the
        // request itself.
        CloseHandle(reinterpret_cast<HANDLE>(thread));
    } else {
        delete[] request->host;
        delete request;
    }
    return 1;
}

void DnsResolver::SetProxyAddress(uint32_t networkOrder)
{
    InterlockedExchange(&g_proxyAddress, static_cast<LONG>(networkOrder));
}

uint32_t DnsResolver::GetProxyAddress()
{
    uint32_t chosen = static_cast<uint32_t>(g_proxyAddress);
    if (chosen)
        return chosen;
    if (g_Tuning.dnsProxyIp)
        return g_Tuning.dnsProxyIp;
    uint32_t builtIn = 0;
    AsyncSocket::ParseDottedIPv4(KYV_DNS_PROXY_SERVER, &builtIn);
    return builtIn;
}

int DnsResolver::BuildProxyRequest(const char* host, char* buffer, int capacity)
{
    static const char kText[] = "GET /index.html HTTP/1.0\r\nHost: ";
    if (!host || !buffer)
        return 0;
    size_t hostLength = strlen(host);
    // kText has 32 characters, so the host "a.com" gives a text length of 32 + 5 + 1 = 38 and a
    // request of 12 + 38 = 50 bytes.
    size_t textLength = sizeof kText - 1 + hostLength + 1;  // with its terminating 0x00
    size_t total = 12 + textLength;
    if (capacity < 0 || total > static_cast<size_t>(capacity))
        return 0;
    // The 12-byte head is two fixed bytes, six zeros and the text length in little-endian order; a
    // length of 38 is stored as 26 00 00 00 in hex.
    memset(buffer, 0, 12);
    buffer[0] = 0x24;
    buffer[1] = 0x23;
    uint32_t length = static_cast<uint32_t>(textLength);
    for (int i = 0; i < 4; ++i)
        buffer[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    memcpy(buffer + 12, kText, sizeof kText - 1);
    memcpy(buffer + 12 + sizeof kText - 1, host, hostLength);
    buffer[total - 1] = 0;
    return static_cast<int>(total);
}

int DnsResolver::CountProxyAddresses(const uint32_t addresses[kProxyAddresses])
{
    int count = 0;
    // A zero entry ends the list even when others follow: {a, b, 0, c, ...} counts as 2.
    while (count < kProxyAddresses && addresses[count] != 0)
        ++count;
    return count;
}

// Writes to addresses only when the whole reply has arrived and its first entry is not zero; a
// failure returns 0 and leaves the array as it was.
int DnsResolver::QueryProxy(const char* host, uint32_t addresses[kProxyAddresses])
{
    char request[kRequestBufferSize];
    int requestLength = BuildProxyRequest(host, request, sizeof request);
    uint32_t server = GetProxyAddress();
    if (requestLength <= 0 || server == 0)
        return 0;

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kProxyPort);
    address.sin_addr.s_addr = server;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return 0;
    }
    // The limit holds for each recv call, not for the reply as a whole, and does not cover the
    // connect above.
    DWORD timeout = kProxyReceiveTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    linger off = {};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);

    bool ok = true;
    for (int sent = 0; ok && sent < requestLength;) {
        int n = send(s, request + sent, requestLength - sent, 0);
        if (n <= 0)
            ok = false;
        else
            sent += n;
    }
    // Exactly the reply's length and no byte more: a short reply fails.
    char reply[kProxyReplySize];
    for (int got = 0; ok && got < kProxyReplySize;) {
        int n = recv(s, reply + got, kProxyReplySize - got, 0);
        if (n <= 0)
            ok = false;
        else
            got += n;
    }
    closesocket(s);
    if (!ok)
        return 0;
    uint32_t entries[kProxyAddresses];
    // The eight 4-byte entries fill the reply after its head: 37 + 32 = 69. They are copied
    // because offset 37 is not aligned for a uint32_t.
    memcpy(entries, reply + kProxyReplyHeadSize, sizeof entries);
    if (entries[0] == 0)
        return 0;
    memcpy(addresses, entries, sizeof entries);
    return 1;
}
