// The SOCKS handshake as bytes: the requests of each proxy type and the replies read to exactly
// their own length, fed whole or a byte at a time.
#include "p2sp/net/SocksHandshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using H = SocksHandshake;

// Values are ints so that bytes such as 0xBB can be listed as they are, and zeros count as
// ordinary bytes.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// 127.0.0.1 in network order.
uint32_t Lo()
{
    // The four bytes are copied as they lie in memory, so the result is in network order whatever
    // the byte order of the machine.
    uint32_t ip = 0;
    const uint8_t raw[4] = {127, 0, 0, 1};
    memcpy(&ip, raw, 4);
    return ip;
}

// Feeds the reply one byte at a time; every byte before the last must ask for more.
H::Result FeedByBytes(H& h, const std::string& reply, std::string* out)
{
    // Stops one short of the end, since the last byte is fed below for its result. The reply must
    // not be empty.
    for (size_t i = 0; i + 1 < reply.size(); ++i) {
        H::Result r = h.Feed(reinterpret_cast<const uint8_t*>(&reply[i]), 1, out);
        // A refusal can be settled before the last byte. It is returned at once and the rest of
        // the reply is not fed.
        if (r != H::kNeedMore)
            return r;
    }
    return h.Feed(reinterpret_cast<const uint8_t*>(&reply.back()), 1, out);
}

TEST(SocksHandshake, RequestsOfEachType)
{
    {
        // The arguments are type, mode, address in network order, port as a plain number, target
        // name, user and password.
        H h(H::kTypeSocks5, H::kModeConnect, Lo(), 8080, "", "", "");
        EXPECT_EQ(Bytes({5, 1, 0}), h.Start());
        // The proxy's choice of method is 2 bytes: version and method.
        EXPECT_EQ(2u, h.Wanted());
    }
    {
        H h(H::kTypeSocks5, H::kModeConnect, Lo(), 8080, "", "user", "pw");
        EXPECT_EQ(Bytes({5, 2, 2, 0}), h.Start());
    }
    {
        H h(H::kTypeSocks4, H::kModeConnect, Lo(), 0x1F90, "", "", "");
        // Port 0x1F90 goes out high byte first, while the address is already in network order and
        // is copied as it is.
        EXPECT_EQ(Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}), h.Start());
        EXPECT_EQ(8u, h.Wanted());
    }
    {
        H h(H::kTypeSocks4a, H::kModeConnect, 0, 80, "localhost", "", "");
        std::string request = h.Start();
        EXPECT_EQ(10u + 9u, request.size());
        EXPECT_EQ(Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "localhost" + std::string(1, '\0'), request);
    }
    {
        H h(H::kTypeSocks4, H::kModeBind, Lo(), 0, "", "", "");
        // The second byte is the command: 2 for bind, where the connect requests above have 1.
        EXPECT_EQ(2, h.Start()[1]);
    }
    // The check needs no handshake object, so a caller can refuse a target before connecting.
    // SOCKS4 takes only an address, SOCKS4a also a name, and SOCKS5 a name of up to 255 bytes, the
    // most its length byte can hold.
    EXPECT_FALSE(H::TakesTarget(H::kTypeSocks4, 0, "localhost"));
    EXPECT_TRUE(H::TakesTarget(H::kTypeSocks4a, 0, "localhost"));
    EXPECT_TRUE(H::TakesTarget(H::kTypeSocks5, 0, std::string(255, 'a')));
    EXPECT_FALSE(H::TakesTarget(H::kTypeSocks5, 0, std::string(256, 'a')));
    EXPECT_TRUE(H::TakesTarget(H::kTypeSocks4, Lo(), ""));
}

TEST(SocksHandshake, Socks5WithCredentialsThenAConnectByName)
{
    H h(H::kTypeSocks5, H::kModeConnect, 0, 443, "localhost", "u", "secret");
    h.Start();
    std::string out;
    ASSERT_EQ(H::kSend, FeedByBytes(h, Bytes({5, 2}), &out));
    EXPECT_EQ(Bytes({1, 1}) + "u" + Bytes({6}) + "secret", out);
    // The same string is passed for each step, and Feed replaces its content: below it holds the
    // request alone, without the login before it.
    ASSERT_EQ(H::kSend, FeedByBytes(h, Bytes({1, 0}), &out));
    // Address type 3 is a name with its length in front. Port 443 is 0x01BB, sent as 1 and 0xBB.
    EXPECT_EQ(Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({1, 0xBB}), out);
    // Five bytes reach the address type and the byte after it, which for a name is its length.
    // Only then is the full length of the reply known.
    EXPECT_EQ(5u, h.Wanted());
    EXPECT_EQ(H::kDone, FeedByBytes(h, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), &out));
    // Nothing more is wanted after the end, so a caller that reads by this number leaves the
    // tunnel's data alone.
    EXPECT_EQ(0u, h.Wanted());
}

// The connect reply is read to its length by ATYP and not a byte further.
TEST(SocksHandshake, Socks5ReplyLengthByAddressType)
{
    struct Row
    {
        const char* what;
        std::string reply;
        size_t length;  // 0: refused
    };
    // The lengths are 4 + 4 + 2 = 10 for IPv4, 4 + 1 + 12 + 2 = 19 for the long name and 4 + 16 +
    // 2 = 22 for IPv6. The empty name is shortest: after its length byte 0 only the port follows,
    // 7 in all.
    const std::vector<Row> rows = {
        {"IPv4", Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), 10},
        {"name of 12", Bytes({5, 0, 0, 3, 12}) + "abcdefghijkl" + Bytes({0, 80}), 19},
        {"name of 0", Bytes({5, 0, 0, 3, 0, 0, 80}), 7},
        {"IPv6", Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80}), 22},
        {"unknown type", Bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), 0},
        {"refused", Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 0},
        {"wrong version", Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 0},
    };
    for (const Row& row : rows) {
        H h(H::kTypeSocks5, H::kModeConnect, Lo(), 80, "", "", "");
        h.Start();
        std::string out;
        // The length is given apart from the literal, because its second byte is a zero.
        ASSERT_EQ(H::kSend, h.Feed(reinterpret_cast<const uint8_t*>("\x05\x00"), 2, &out)) << row.what;
        // The reply followed by bytes of the stream that must stay unread.
        std::string stream = row.reply + "HTTP/1.1 200 OK\r\n";
        size_t taken = 0;
        H::Result r = H::kNeedMore;
        // Reads as a socket would, never more than Wanted() at a time. The name of 12 takes 5
        // bytes first and 14 after that, 19 in all, and the HTTP text behind it is not touched.
        while (r == H::kNeedMore && taken < stream.size()) {
            size_t want = h.Wanted();
            // A wish for 0 bytes while more is needed would make this loop run forever.
            ASSERT_GT(want, 0u) << row.what;
            size_t n = std::min(want, stream.size() - taken);
            r = h.Feed(reinterpret_cast<const uint8_t*>(stream.data() + taken), n, &out);
            taken += n;
        }
        if (row.length) {
            EXPECT_EQ(H::kDone, r) << row.what;
            EXPECT_EQ(row.length, taken) << row.what;
        } else {
            EXPECT_EQ(H::kFailed, r) << row.what;
            EXPECT_EQ(H::kStatusFailed, h.GetStatus()) << row.what;
            // Version, reply code and address type all lie within the first 5 bytes, so a refusal
            // is settled there and nothing further is read.
            EXPECT_EQ(5u, taken) << row.what;
        }
    }
}

TEST(SocksHandshake, RefusalsAndTheirStatus)
{
    struct Row
    {
        const char* what;
        int type;
        std::string user;
        std::string password;
        // Fed in order to one handshake. Only the result of the last one is checked.
        std::vector<std::string> replies;
        int status;
    };
    const std::string longName(256, 'x');
    // A SOCKS4 reply must start with 0, not with the 4 of the request. The names over 255 bytes
    // fail only once the proxy has picked method 2, because the greeting carries neither user nor
    // password.
    const std::vector<Row> rows = {
        {"SOCKS4 reply 91", H::kTypeSocks4, "", "", {Bytes({0, 91, 0, 0, 0, 0, 0, 0})}, H::kStatusFailed},
        {"SOCKS4 version 4", H::kTypeSocks4, "", "", {Bytes({4, 90, 0, 0, 0, 0, 0, 0})}, H::kStatusFailed},
        {"no acceptable method", H::kTypeSocks5, "u", "p", {Bytes({5, 0xFF})}, H::kStatusNoMethod},
        {"method 2 without a user", H::kTypeSocks5, "", "", {Bytes({5, 2})}, H::kStatusAuthMissing},
        {"wrong password", H::kTypeSocks5, "u", "p", {Bytes({5, 2}), Bytes({1, 1})}, H::kStatusAuthRejected},
        {"greeting version", H::kTypeSocks5, "", "", {Bytes({4, 0})}, H::kStatusFailed},
        {"user over 255", H::kTypeSocks5, longName, "p", {Bytes({5, 2})}, H::kStatusFailed},
        {"password over 255", H::kTypeSocks5, "u", longName, {Bytes({5, 2})}, H::kStatusFailed},
    };
    for (const Row& row : rows) {
        H h(row.type, H::kModeConnect, Lo(), 80, "", row.user, row.password);
        h.Start();
        std::string out;
        H::Result r = H::kNeedMore;
        // In "wrong password" the first reply yields a login to send, and the second, 1 and 1,
        // turns it into a refusal.
        for (const std::string& reply : row.replies)
            r = FeedByBytes(h, reply, &out);
        EXPECT_EQ(H::kFailed, r) << row.what;
        EXPECT_EQ(row.status, h.GetStatus()) << row.what;
        EXPECT_EQ(0u, h.Wanted()) << row.what;
    }
    // Exactly 255 bytes still go, with their true length.
    H h(H::kTypeSocks5, H::kModeConnect, Lo(), 80, "", std::string(255, 'u'), "p");
    h.Start();
    std::string out;
    ASSERT_EQ(H::kSend, FeedByBytes(h, Bytes({5, 2}), &out));
    // Without the cast a signed char would compare as -1.
    EXPECT_EQ(255, static_cast<uint8_t>(out[1]));
    // Version and length, 255 bytes of user, the password's length and its one byte: 259.
    EXPECT_EQ(2u + 255u + 1u + 1u, out.size());
}

TEST(SocksHandshake, BindGivesTheListeningAddressThenTheConnection)
{
    {
        H h(H::kTypeSocks4, H::kModeBind, Lo(), 0, "", "", "");
        h.Start();
        std::string out;
        // The first of two replies to a bind. It doesn't end the handshake: the object goes on to
        // read a second reply of the same form.
        ASSERT_EQ(H::kListening, FeedByBytes(h, Bytes({0, 90, 0x1F, 0x90, 10, 0, 0, 7}), &out));
        uint32_t ip = h.ListenIp();
        uint16_t port = h.ListenPortNetwork();
        // Both values are compared as bytes in memory, which shows that they are kept in network
        // order.
        EXPECT_EQ(Bytes({10, 0, 0, 7}), std::string(reinterpret_cast<const char*>(&ip), 4));
        EXPECT_EQ(Bytes({0x1F, 0x90}), std::string(reinterpret_cast<const char*>(&port), 2));
        EXPECT_EQ(H::kDone, FeedByBytes(h, Bytes({0, 90, 0, 0, 0, 0, 0, 0}), &out));
    }
    {
        H h(H::kTypeSocks5, H::kModeBind, Lo(), 0, "", "", "");
        h.Start();
        std::string out;
        ASSERT_EQ(H::kSend, FeedByBytes(h, Bytes({5, 0}), &out));
        // In the SOCKS5 request too the command is the second byte, 2 for bind.
        EXPECT_EQ(2, out[1]);
        ASSERT_EQ(H::kListening, FeedByBytes(h, Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90}), &out));
        // The proxy may still refuse after it has given a listening address, so a caller must be
        // ready for a failure at this point too.
        EXPECT_EQ(H::kFailed, FeedByBytes(h, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), &out));
        EXPECT_EQ(H::kStatusFailed, h.GetStatus());
    }
}

} // namespace
