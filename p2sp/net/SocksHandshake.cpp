/*
 * Builds the requests and parses the replies of a SOCKS negotiation as a small state machine over
 * bytes. Start must come first: it returns the opening request and sets how long the reply is.
 * Feed then gathers bytes in reply_ and, once expected_ are there, hands them to the parser of the
 * protocol version, which prepares the next step or ends the handshake. A bind takes two positive
 * replies, the first with the listening address and the second when the peer has connected.
 */
#include "p2sp/net/SocksHandshake.h"

#include <algorithm>
#include <cstring>

namespace {

// High byte first whatever the machine's byte order: port 1080 (0x0438) becomes 04 38.
void PutPort(std::string* out, uint16_t port)
{
    out->push_back(static_cast<char>(port >> 8));
    out->push_back(static_cast<char>(port & 0xFF));
}

// The address as it lies in memory (network order).
void PutIpv4(std::string* out, uint32_t ipv4)
{
    out->append(reinterpret_cast<const char*>(&ipv4), 4);
}

void Wipe(std::string* text)
{
    // Overwritten first, because clear only resets the length and leaves the characters in the
    // buffer.
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
}

} // namespace

SocksHandshake::SocksHandshake(int type, int mode, uint32_t ipv4, uint16_t port, const std::string& name,
                               const std::string& user, const std::string& password)
    : type_(type), mode_(mode), ipv4_(ipv4), port_(port), name_(name), user_(user), password_(password),
      auth_(!user.empty())
{
}

SocksHandshake::~SocksHandshake()
{
    Wipe(&user_);
    Wipe(&password_);
}

bool SocksHandshake::TakesTarget(int type, uint32_t ipv4, const std::string& name)
{
    if (ipv4 != 0)
        return true;
    if (type == kTypeSocks4)
        return false;
    // A longer name would wrap its length byte (SOCKS5) and is no host name anyway.
    return name.size() <= kMaxField;
}

// headRead_ must be reset too: left true, the second reply of a SOCKS5 bind would pass as complete
// after five bytes.
void SocksHandshake::Expect(size_t length)
{
    expected_ = length;
    got_ = 0;
    headRead_ = false;
}

std::string SocksHandshake::Start()
{
    std::string out;
    finished_ = false;
    status_ = 0;
    if (type_ == kTypeSocks4 || type_ == kTypeSocks4a) {
        out.push_back(4);
        out.push_back(mode_ == kModeBind ? 2 : 1);
        PutPort(&out, port_);
        if (ipv4_ != 0) {
            PutIpv4(&out, ipv4_);
            out.push_back(0);  // empty user id
        } else {
            // SOCKS4a: 0.0.0.1, the empty user id, then the name.
            out.append("\0\0\0\1", 4);
            out.push_back(0);
            out += name_;
            out.push_back(0);
        }
        step_ = 1;
        Expect(8);
    } else if (type_ == kTypeSocks5) {
        // Version, number of methods, then the methods: 2 is user name and password, 0 is none.
        // The explicit lengths keep the final zero byte, at which append would otherwise stop.
        if (auth_)
            out.append("\x05\x02\x02\x00", 4);
        else
            out.append("\x05\x01\x00", 3);
        step_ = 1;
        Expect(2);
    }
    return out;
}

std::string SocksHandshake::ConnectRequest() const
{
    std::string out;
    out.push_back(5);
    out.push_back(mode_ == kModeBind ? 2 : 1);
    out.push_back(0);
    if (ipv4_ != 0) {
        out.push_back(1);
        PutIpv4(&out, ipv4_);
    } else {
        out.push_back(3);
        // Fits one byte only because TakesTarget limits the name to 255; the caller has to ask it
        // first, as 256 would be sent as 0.
        out.push_back(static_cast<char>(name_.size()));
        out += name_;
    }
    PutPort(&out, port_);
    return out;
}

SocksHandshake::Result SocksHandshake::Fail(int status)
{
    status_ = status;
    finished_ = true;
    step_ = 0;
    return kFailed;
}

SocksHandshake::Result SocksHandshake::Feed(const uint8_t* data, size_t length, std::string* out)
{
    // The count taken is not returned, so a caller with more data must read Wanted before the
    // call. After kDone or kFailed it is 0, and another Feed gives kNeedMore, not the earlier
    // result.
    size_t take = std::min(length, Wanted());
    if (take == 0)
        return kNeedMore;
    memcpy(reply_ + got_, data, take);
    got_ += take;
    if (got_ < expected_)
        return kNeedMore;
    if (type_ == kTypeSocks4 || type_ == kTypeSocks4a)
        return Socks4Reply(out);
    if (type_ == kTypeSocks5)
        return Socks5Reply(out);
    return Fail(kStatusFailed);
}

SocksHandshake::Result SocksHandshake::Socks4Reply(std::string*)
{
    // A reply starts with 0, and 90 is the one code that grants the request.
    if (reply_[0] != 0 || reply_[1] != 90)
        return Fail(kStatusFailed);
    if (mode_ == kModeBind && step_ == 1) {
        memcpy(&listenIp_, reply_ + 4, 4);
        memcpy(&listenPort_, reply_ + 2, 2);
        step_ = 2;
        Expect(8);
        return kListening;
    }
    finished_ = true;
    step_ = 0;
    return kDone;
}

SocksHandshake::Result SocksHandshake::Socks5Reply(std::string* out)
{
    switch (step_) {
    case 1:
        if (reply_[0] != 5)
            return Fail(kStatusFailed);
        if (reply_[1] == 0) {
            *out = ConnectRequest();
            step_ = 3;
            Expect(5);
            return kSend;
        }
        // The proxy chose the password method. For user bob and password pw the request is 01 03
        // bob 02 pw, eight bytes.
        if (reply_[1] == 2) {
            if (!auth_)
                return Fail(kStatusAuthMissing);
            // Each field carries a one-byte length: a longer one is refused, never cut.
            if (user_.size() > kMaxField || password_.size() > kMaxField)
                return Fail(kStatusFailed);
            out->clear();
            out->push_back(1);
            out->push_back(static_cast<char>(user_.size()));
            *out += user_;
            out->push_back(static_cast<char>(password_.size()));
            *out += password_;
            step_ = 2;
            Expect(2);
            return kSend;
        }
        return Fail(kStatusNoMethod);
    case 2:
        if (reply_[1] != 0)
            return Fail(kStatusAuthRejected);
        *out = ConnectRequest();
        step_ = 3;
        Expect(5);
        return kSend;
    case 3:
    case 4: {
        if (!headRead_) {
            // VER, REP, RSV, ATYP and the first byte of the address: the length follows from ATYP.
            if (reply_[0] != 5 || reply_[1] != 0)
                return Fail(kStatusFailed);
            size_t whole = 0;
            switch (reply_[3]) {
            case 1:
                whole = 10;
                break;
            case 3:
                // Four head bytes, the length byte, the name and two port bytes: a length of 11
                // gives 18. The largest, 7 + 255 = 262, exactly fills reply_.
                whole = 7 + static_cast<size_t>(reply_[4]);
                break;
            case 4:
                whole = 22;
                break;
            default:
                return Fail(kStatusFailed);
            }
            headRead_ = true;
            // got_ is kept, so the five bytes already read count: for IPv4, Wanted becomes 10 - 5
            // = 5. The next complete Feed skips this block.
            expected_ = whole;
            if (got_ < expected_)
                return kNeedMore;
        }
        if (step_ == 3 && mode_ == kModeBind) {
            listenIp_ = 0;
            if (reply_[3] == 1)
                memcpy(&listenIp_, reply_ + 4, 4);
            // The port is the last two bytes for each address type, so it is found from the end.
            // Only IPv4 fills listenIp_.
            memcpy(&listenPort_, reply_ + expected_ - 2, 2);
            // The second bind reply comes through this same case; with step_ at 4 it passes the
            // test above and finishes.
            step_ = 4;
            Expect(5);
            return kListening;
        }
        finished_ = true;
        step_ = 0;
        return kDone;
    }
    default:
        return Fail(kStatusFailed);
    }
}
