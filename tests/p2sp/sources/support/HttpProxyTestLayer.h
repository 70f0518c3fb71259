// The proxy tests' own HTTP-proxy layer: it connects the socket above straight to the proxy
// (which then gets the connection's absolute-URI GET) and does nothing more. A factory for
// HttpConnection::SetProxyHooks; only layer type 4 and dotted proxy addresses.
#pragma once

#include "p2sp/net/SocketLayer.h"

#include <cstdint>
#include <string>

class HttpProxyTestLayer : public SocketLayer
{
public:
    HttpProxyTestLayer(uint32_t proxyIp, uint16_t proxyPort) : proxyIp_(proxyIp), proxyPort_(proxyPort) {}
    int Connect(const sockaddr* address, int length) override;
    int Connect(const char* host, uint16_t port) override;

    static SocketLayer* Create(int layerType, const std::wstring& host, uint32_t port, const std::wstring& user,
                               const std::wstring& password);
    // Layers made so far (network thread).
    static int Made();

private:
    uint32_t proxyIp_;
    uint16_t proxyPort_;
};
