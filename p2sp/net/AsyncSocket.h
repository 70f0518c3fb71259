// Base of every engine socket: one non-blocking Winsock socket whose network events arrive
// through WSAAsyncSelect at a message-only helper window of the creating thread ("KyvAsyncHelper",
// one per thread) and become virtual calls. Engine sockets are created through
// AsyncNetwork::CreateSocket, so they live on the network thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

class SocketLayer;
struct AsyncHelperRecord;

// Record of a layer event (helper message 0x400, sent on the socket's own thread with the
// socket as WPARAM): the layer to hand it to, or null for the socket's own handler; the event in
// the low 16 bits of the code and the error in the high 16 bits. Allocated with new; the helper
// window deletes it.
struct AsyncLayerEvent
{
    SocketLayer* layer;
    uint32_t code;
};

class AsyncSocket
{
public:
    static constexpr UINT kLayerMessage = WM_USER;            // 0x400
    static constexpr UINT kLookupMessage = WM_USER + 1;       // 0x401
    static constexpr UINT kSocketMessageBase = WM_USER + 2;   // 0x402 + slot
    static constexpr int kTableStep = 512;
    static constexpr int kTableLimit = 48126;  // keeps every socket message below 0xC000
    static constexpr int kLookupBufferSize = 1024;
    // The engine's own read event: a layer asks its socket to read again.
    static constexpr long kEngineRead = 0x8000;

    AsyncSocket();
    virtual ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    virtual int Accept(AsyncSocket& target, sockaddr* address, int* length);
    virtual void Close();
    virtual int Connect(const sockaddr* address, int length);
    virtual int Connect(const char* host, uint16_t port);
    virtual int Receive(void* buffer, int size, int flags = 0);
    virtual int Send(const void* data, int length, int flags = 0);
    virtual int SendTo(const void* data, int length, uint16_t port, uint32_t ipv4HostOrder, int flags = 0);
    virtual int SendTo(const void* data, int length, uint16_t port, const char* dottedIp, int flags = 0);
    virtual void OnAccept(int error);
    virtual void OnClose(int error);
    virtual void OnConnect(int error);
    virtual void OnReceive(int error);
    virtual void OnSend(int error);
    virtual void OnPostedResolve(const wchar_t* host);
    virtual void OnResolved(int error, const hostent* entry);
    virtual void OnPostedConnect(const sockaddr_in& address);
    // The data block (KernelAlloc) belongs to the handler: it frees or keeps it.
    virtual void OnPostedSend(char* data, int length, uint32_t flags);
    virtual void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags);
    // -1 drops the socket from the network thread's timer list.
    virtual int OnTimer(uint32_t now);
    virtual int OnLayerCallback(SocketLayer* layer, int kind, intptr_t value1, intptr_t value2);

    // type: SOCK_STREAM or SOCK_DGRAM; mask: FD_ bits; bindAddress: null for none.
    int Create(uint16_t port, int type, long mask, const sockaddr_in* bindAddress);
    int Bind(const sockaddr_in* address);
    int AsyncSelect(long mask);
    int Listen(int backlog);
    int ReceiveFrom(void* buffer, int size, sockaddr* address, int* length, int flags = 0);
    int GetPeerName(sockaddr* address, int* length);
    int SetSockOpt(int option, const void* value, int length, int level = SOL_SOCKET);
    SOCKET GetSocketHandle() const { return handle_; }
    int AddLayer(SocketLayer* layer);
    void RemoveAllLayers();

    // The accept on a listening socket, into target (no layer involved).
    static int AcceptFrom(SOCKET listener, AsyncSocket& target, sockaddr* address, int* length);
    int AttachHelper();
    void DetachHelper();
    void AttachToSlot();
    void DetachFromSlot();

    int GetLastError() const { return lastError_; }
    int GetSlot() const { return slot_; }
    long GetEventMask() const { return eventMask_; }
    bool IsDatagram() const { return type_ == SOCK_DGRAM; }
    // A datagram socket whose own reads tell a spurious FD_READ and take empty
    // datagrams off itself: its FD_READ goes to it without a look at the queue first.
    virtual bool ReadsOwnEvents() const { return false; }
    // Unique per object for the whole run: posted requests carry it so that a request for a
    // closed socket never reaches another one built later at the same address.
    uint32_t GetSerial() const { return serial_; }
    HWND GetHelperWindow() const;
    SocketLayer* GetFirstLayer() const { return firstLayer_; }
    SocketLayer* GetLastLayer() const { return lastLayer_; }

    // Strict dotted IPv4 text ("a.b.c.d", each 0-255): the address in network order.
    static bool ParseDottedIPv4(const char* text, uint32_t* networkOrder);

    // Helper windows alive in the process (for diagnostics and tests).
    static int HelperWindowCount();
    // Table capacity of the calling thread's helper window (0 when it has none).
    static int HelperTableCapacity();

protected:
    void SetLastError(int error) { lastError_ = error; }

private:
    friend class SocketLayer;
    friend LRESULT CALLBACK AsyncHelperWindowProc(HWND, UINT, WPARAM, LPARAM);
    void DispatchEvent(long event, int error);

    SOCKET handle_ = INVALID_SOCKET;
    int slot_ = -1;
    long eventMask_ = 0;
    int lastError_ = 0;
    char* lookupBuffer_ = nullptr;
    HANDLE lookupHandle_ = nullptr;
    uint16_t lookupPort_ = 0;
    AsyncHelperRecord* helper_ = nullptr;
    SocketLayer* firstLayer_ = nullptr;
    SocketLayer* lastLayer_ = nullptr;
    int type_ = 0;
    uint32_t serial_;
};
