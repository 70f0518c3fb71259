/*
 * Redirects a connection to a fixed proxy: Create checks the settings and counts the layer, and
 * both Connect overloads ignore their target and dial the stored address.
 */
#include "HttpProxyTestLayer.h"

#include "p2sp/net/AsyncSocket.h"

#include <atomic>

namespace {
std::atomic<int> g_made{0};
}

int HttpProxyTestLayer::Made() { return g_made.load(); }

int HttpProxyTestLayer::Connect(const sockaddr*, int)
{
    sockaddr_in proxy = {};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(proxyPort_);
    // Used as ParseDottedIPv4 delivered it; only the port is converted here.
    proxy.sin_addr.s_addr = proxyIp_;
    return SocketLayer::Connect(reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy);
}

// The int 0 selects the sockaddr overload, so this does not call itself.
int HttpProxyTestLayer::Connect(const char*, uint16_t) { return Connect(nullptr, 0); }

SocketLayer* HttpProxyTestLayer::Create(int layerType, const std::wstring& host, uint32_t port, const std::wstring&,
                                        const std::wstring&)
{
    std::string narrow(host.begin(), host.end());
    uint32_t ip = 0;
    // The range check must precede the cast to 16 bits, or 65537 would become port 1.
    if (layerType != 4 || port == 0 || port > 0xFFFF || !AsyncSocket::ParseDottedIPv4(narrow.c_str(), &ip))
        return nullptr;
    ++g_made;
    return new HttpProxyTestLayer(ip, static_cast<uint16_t>(port));
}
