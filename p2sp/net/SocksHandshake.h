// The handshake of a TCP connect (or bind) through a SOCKS4, SOCKS4a or SOCKS5 proxy (RFC 1928,
// user name and password per RFC 1929), as bytes: the requests it sends and the replies it
// reads, each reply taken to exactly its own length so that nothing past it is read. Pure code:
// no sockets, no clock. The proxy layer moves the bytes; an HTTP proxy needs no handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SocksHandshake
{
public:
    // Proxy types of the layer.
    enum Type
    {
        kTypeNone = 0,
        kTypeSocks4 = 1,
        kTypeSocks4a = 2,
        kTypeSocks5 = 3,
        kTypeHttp = 4,
    };
    enum Mode
    {
        kModeNone = 0,
        kModeConnect = 1,
        kModeBind = 2,
    };
    // Proxy status values reported to the socket's owner.
    enum Status
    {
        kStatusUnreachable = 1,
        kStatusFailed = 2,
        kStatusNoMethod = 4,
        kStatusAuthRejected = 5,
        kStatusAuthMissing = 6,
        kStatusNoNames = 7,
        kStatusListenAddress = 8,
    };
    // What a fed reply leads to.
    enum Result
    {
        kNeedMore,   // the reply is not complete yet
        kSend,       // send the next request (out), then wait for its reply
        kListening,  // bind: the proxy's listening address is known (ListenIp/ListenPort)
        kDone,       // the connect (or bind) stands
        kFailed,     // the proxy refused or answered wrongly (GetStatus says why)
    };
    static constexpr size_t kMaxField = 255;

    // ipv4: the target in network order, 0 for a name (SOCKS4a, SOCKS5); port in host order.
    // The user name and password are offered only when the user name is not empty.
    SocksHandshake(int type, int mode, uint32_t ipv4, uint16_t port, const std::string& name,
                   const std::string& user, const std::string& password);
    ~SocksHandshake();
    SocksHandshake(const SocksHandshake&) = delete;
    SocksHandshake& operator=(const SocksHandshake&) = delete;

    // Whether the target can go through this proxy type at all: SOCKS4 takes no name, a name
    // has at most 255 bytes. Checked before anything is sent.
    static bool TakesTarget(int type, uint32_t ipv4, const std::string& name);

    // The first request (step 0 -> 1).
    std::string Start();
    // Bytes the current reply still needs; 0 when no reply is awaited.
    size_t Wanted() const { return step_ == 0 || finished_ ? 0 : expected_ - got_; }
    // Takes at most Wanted() bytes (the rest is left to the caller). On kSend the next
    // request is in out.
    Result Feed(const uint8_t* data, size_t length, std::string* out);

    int GetStatus() const { return status_; }
    int GetStep() const { return step_; }
    // The listening address of a bind, both as the proxy sent them (network order); the
    // address is 0 when the proxy gave none (the caller then takes the proxy's own address).
    uint32_t ListenIp() const { return listenIp_; }
    uint16_t ListenPortNetwork() const { return listenPort_; }

private:
    Result Socks4Reply(std::string* out);
    Result Socks5Reply(std::string* out);
    Result Fail(int status);
    std::string ConnectRequest() const;
    void Expect(size_t length);

    int type_;
    int mode_;
    uint32_t ipv4_;
    uint16_t port_;
    std::string name_;
    std::string user_;
    std::string password_;
    bool auth_;

    int step_ = 0;
    size_t expected_ = 0;
    size_t got_ = 0;
    bool headRead_ = false;  // SOCKS5 reply: the first five bytes are in, the length is known
    bool finished_ = false;
    int status_ = 0;
    uint32_t listenIp_ = 0;
    uint16_t listenPort_ = 0;
    uint8_t reply_[5 + 255 + 2] = {};
};
