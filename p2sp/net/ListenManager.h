// Chooses the engine's TCP listening port, owns the listening socket, takes every accepted
// peer connection, and maps the port on the router when livep.dat asks for it (a one-shot
// thread). One global object; everything but the mapping thread runs on the network thread.
#pragma once

#include "p2sp/net/AcceptSink.h"
#include "p2sp/net/TcpListenSocket.h"

#include <windows.h>

#include <cstdint>
#include <functional>

// The engine's listening port: the tracker login advertises it and the shared UDP port is
// opened on the same number. 0 when no TCP port could be opened.
extern volatile uint16_t g_ListenPort;

class ListenManager : public AcceptSink
{
public:
    static constexpr int kRetries = 5;
    static constexpr uint16_t kLanPortBase = 10000;
    static constexpr long kConnectionEvents = FD_READ | FD_WRITE | FD_CLOSE;  // 35

    // What the listener reaches outside the network layer. Filled by the parts that provide
    // them (the peer transport, the port mapper, the tracker client); tests set their own.
    struct Hooks
    {
        // A new incoming peer connection without a peer session.
        TcpListenSocket::ConnectionFactory newConnection = nullptr;
        // The connection's accept operation: its peer address (IPv4 and port, host order).
        std::function<void(AsyncSocket* connection, uint32_t ipv4HostOrder, uint16_t port)> accept;
        // Maps the TCP port on the router ("TCP Port"): 1 when mapped. Runs on the mapping thread.
        std::function<int(uint16_t internalPort, uint16_t externalPort)> mapPort;
        // Signals the port mapper to give up (before the mapping thread is waited for).
        std::function<void()> cancelMapping;
        // Deletes the mappings this process made.
        std::function<void()> removeMappings;
        // A non-urgent login to the tracker (after a successful mapping).
        std::function<void()> relogin;
    };

    ListenManager() = default;
    ~ListenManager() override;

    // Opens the listening port: 1 when listening (also when it was already), 0 when every
    // attempt failed (the listening port is then 0).
    int TcpListening();
    // Closes the listening socket; stops and waits for the mapping thread. 1.
    int Stop();
    int RemovePortMappings();
    // The accepted connection gets its peer address and its events (read, write, close).
    int OnAccept(AsyncSocket* connection, const sockaddr_in& from) override;
    int MapTcpPort(uint16_t internalPort, uint16_t externalPort);

    Hooks& GetHooks() { return hooks_; }
    bool IsListening() const { return socket_ != nullptr; }
    bool MappingThreadStarted() const { return upnpThread_ != nullptr; }

private:
    // Up to six attempts: firstPort, then random ones. 1 when one succeeded.
    int TryPorts(uint16_t firstPort);
    static unsigned __stdcall MappingThread(void* self);

    TcpListenSocket* socket_ = nullptr;
    int retries_ = kRetries;
    HANDLE upnpThread_ = nullptr;
    Hooks hooks_;
};

extern ListenManager g_ListenManager;
