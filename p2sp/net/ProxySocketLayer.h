// A socket layer that tunnels a TCP connect (or a listen) through a proxy: SOCKS4, SOCKS4a,
// SOCKS5 with an optional user name and password, or an HTTP proxy, for which it only connects
// to the proxy and the socket above speaks HTTP to it. The handshake is invisible to the
// socket above except through the status callbacks (OnLayerCallback kind 1) and the final
// FD_CONNECT (or FD_ACCEPT), which carries an error when the proxy could not be used. Lives on
// the network thread with its socket.
#pragma once

#include "p2sp/net/SocketLayer.h"
#include "p2sp/net/SocksHandshake.h"

#include <cstdint>
#include <memory>
#include <string>

class ProxySocketLayer : public SocketLayer
{
public:
    // The listening address of a bind as the proxy sent it (status 8), both in network order.
    struct ListenAddress
    {
        uint32_t ip;
        uint16_t port;
    };

    ProxySocketLayer() = default;
    ~ProxySocketLayer() override;

    // Replaces any earlier settings (type: SocksHandshake::Type).
    void SetProxy(int type, const std::string& host, uint16_t port);
    // The authentication flag is set when the user name is not empty.
    void SetProxyWithAuth(int type, const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password);

    // The layer an HTTP connection puts under its socket (layer type 4 for an HTTP proxy, 3 for
    // SOCKS5): host and credentials converted to the ANSI code page.
    static SocketLayer* CreateForConnection(int layerType, const std::wstring& host, uint32_t port,
                                            const std::wstring& user, const std::wstring& password);

    int GetType() const { return type_; }
    int GetMode() const { return mode_; }
    int GetStep() const { return handshake_ ? handshake_->GetStep() : 0; }

    void OnConnect(int error) override;
    void OnReceive(int error) override;
    int Accept(AsyncSocket& target, sockaddr* address, int* length) override;
    void Close() override;
    int Connect(const sockaddr* address, int length) override;
    int Connect(const char* host, uint16_t port) override;
    int GetPeerName(sockaddr* address, int* length) override;
    int Listen(int value) override;
    int Receive(void* buffer, int size, int flags) override;
    int Send(const void* data, int length, int flags) override;

private:
    int ConnectToProxy();
    bool Status(int status, intptr_t value = 0);
    // Ends the handshake: FD_CONNECT (connect) or FD_ACCEPT (bind) with the error to the
    // layer above; back to mode 0. False when the layer went meanwhile.
    bool EndHandshake(int error);
    bool Succeed();
    bool SendRequest(const std::string& bytes);
    void Forget();
    void WipeCredentials();

    int type_ = SocksHandshake::kTypeNone;
    int mode_ = SocksHandshake::kModeNone;
    uint16_t targetPort_ = 0;  // host order
    uint32_t targetIp_ = 0;    // network order; 0 for a name
    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    std::string user_;
    std::string password_;
    bool auth_ = false;
    std::string targetName_;
    std::unique_ptr<SocksHandshake> handshake_;
};
