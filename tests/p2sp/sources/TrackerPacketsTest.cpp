// Tracker packets byte by byte: every request as a byte table, the datagram sorting of the
// shared UDP port, the reply lengths each handler needs, peer lists, the list made from a
// notify and the agent channel's frame cutting.
#include "p2sp/sources/TrackerPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Compares built packets with hand-written hex, and feeds hand-written hex to the readers, so that
// a moved field or a changed byte order shows up as a differing value. Bytes strips the spaces
// from an expected string, Hex prints a packet in that same form, and FromHex goes the other way
// to make input. Table-driven tests stream the row's own text or number into the failure message
// to tell which case broke. Everything runs on buffers in memory, and the tests share only the
// constants and helpers below.
const char kId[21] = "KyvP0063AABBCCDDEEFF";
// kId spelled out as ASCII codes, without the terminating zero: an id takes exactly 20 bytes in a
// packet. The two must be changed together.
const char kIdHex[] = "4B79765030303633414142424343444445454646";
// Twenty different byte values, so a hash copied from the wrong offset or cut short cannot compare
// equal by chance.
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const char kHashHex[] = "0102030405060708090A0B0C0D0E0F1011121314";

// Upper-case digits, high half first and no separators; expected strings have to be written in the
// same case to match.
std::string Hex(const TrackerPacket& packet)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : packet) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Expected bytes written with spaces between fields for reading.
std::string Bytes(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != ' ')
            out += c;
    return out;
}

TrackerPacket FromHex(const std::string& spaced)
{
    std::string text = Bytes(spaced);
    TrackerPacket packet;
    // Takes two digits per byte. Writing the bound as i + 1 keeps an empty string from
    // underflowing, and a lone last digit is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        packet.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return packet;
}

}  // namespace

// The sequence numbers in the table follow one session in which each packet moves the counter on
// by its own length: login 0 + 36 = 36, query 36 + 56 = 92, and for the share rows 92 + 48 = 140
// and 140 + 48 = 188. The login writes the number big-endian, the other numbered requests
// little-endian, while the length and type fields are big-endian throughout.
TEST(TrackerPackets, RequestsByteByByte)
{
    const std::string id = kIdHex, hash = kHashHex;
    uint8_t remote[20];
    // Copies the 20 characters without a terminator, so the builder must take a fixed 20 bytes and
    // not look for the end of a string.
    std::memcpy(remote, "KyvP0063112233445566", 20);
    struct Row
    {
        const char* name;
        TrackerPacket packet;
        std::string bytes;
    } rows[] = {
        // First login after start: counter 0, big-endian.
        {"login", BuildTrackerLogin(0, kId, 0xC0A80117, 8090, 0), "0024 0301 00000000" + id + "C0A80117 1F9A 00 00"},
        {"login seq big-endian", BuildTrackerLogin(0x01020304, kId, 0x7F000001, 10023, 6),
         "0024 0301 01020304" + id + "7F000001 2727 06 00"},
        // The query built next: 36, little-endian.
        {"query", BuildTrackerQuery(36, kId, kHash), "0038 0350 24000000" + id + hash + "00 00 01 00 00 00 00 00"},
        // The logout after them: 92, little-endian.
        {"logout", BuildTrackerLogout(92, kId), "001C 0302 5C000000" + id},
        {"share", BuildTrackerShare(kTrackerShare, 92, kId, kHash), "0030 0304 5C000000" + id + hash},
        {"del_share", BuildTrackerShare(kTrackerDelShare, 140, kId, kHash), "0030 0305 8C000000" + id + hash},
        {"heartbeat limited", BuildTrackerHeartbeat(188, kId, 51200, 10240, 0x1234, 0x0567),
         "0024 0340 BC000000" + id + "0032 000A 1234 0567"},
        {"heartbeat unlimited", BuildTrackerHeartbeat(0x11223344, kId, 0, 0x3FFFFFF, 0x12345, 0x10001),
         "0024 0340 44332211" + id + "FFFF FFFF 2345 0001"},
        {"keep-alive", BuildTrackerKeepAlive(), "0008 0330 00000000"},
        {"traversal NAT", BuildTrackerTraversal(0x01020304, kId, reinterpret_cast<const char*>(remote), kHash, 8090, 3),
         "0048 0517 04030201" + id + "4B79765030303633313132323333343435353636" + hash + "0000 03 00"},
        {"traversal Open", BuildTrackerTraversal(7, kId, reinterpret_cast<const char*>(remote), kHash, 8090, 0),
         "0048 0517 07000000" + id + "4B79765030303633313132323333343435353636" + hash + "1F9A 00 00"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Bytes(row.bytes), Hex(row.packet)) << row.name;
        // The length field written into the head must agree with the real size, since datagrams
        // are sorted by that equality.
        EXPECT_EQ(row.packet.size(), TrackerLength(row.packet.data())) << row.name;
    }
}

// A limit in bytes per second becomes whole KiB cut to 16 bits, and a result of 0 turns into
// 0xFFFF, meaning no limit. So 0x4000000 / 1024 = 0x10000, whose low 16 bits are 0, also reads as
// unlimited.
TEST(TrackerPackets, HeartbeatLimitField)
{
    EXPECT_EQ(0xFFFF, HeartbeatLimitField(0));
    EXPECT_EQ(0xFFFF, HeartbeatLimitField(1023));  // under 1 KiB/s reads as none
    EXPECT_EQ(50, HeartbeatLimitField(51200));
    EXPECT_EQ(0xFFFF, HeartbeatLimitField(0x3FFFC00));  // cut to 16 bits
    EXPECT_EQ(0xFFFF, HeartbeatLimitField(0x4000000));  // cut gives 0: none
}

// Fewer than five bytes are dropped, then four leading zero bytes mean uTP, and what remains is a
// tracker packet only if its length field equals the datagram size.
TEST(TrackerPackets, DatagramSorting)
{
    struct Row
    {
        const char* bytes;
        TrackerDatagram kind;
    } rows[] = {
        {"", TrackerDatagram::Drop},
        {"0005 0303", TrackerDatagram::Drop},                // four bytes
        {"00000000 01", TrackerDatagram::Utp},               // four zero bytes first
        {"00000000 0000000000000000", TrackerDatagram::Utp},
        {"0009 0303 00000000 00", TrackerDatagram::Tracker},
        {"0008 0303 00000000 00", TrackerDatagram::Drop},    // length one short of the size
        {"000A 0303 00000000 00", TrackerDatagram::Drop},    // one more than the size
        {"0005 0303 00", TrackerDatagram::Tracker},          // sorted as a packet; too short to handle
    };
    for (const Row& row : rows) {
        TrackerPacket d = FromHex(row.bytes);
        EXPECT_EQ(row.kind, ClassifyTrackerDatagram(d.data(), d.size())) << row.bytes;
    }
    // A null buffer is dropped even when the size given with it would be acceptable.
    EXPECT_EQ(TrackerDatagram::Drop, ClassifyTrackerDatagram(nullptr, 9));
}

// The minimums are the 8-byte head plus the fields read after it: a login reply needs 8 + 4 (ip) +
// 2 (port) + 1 (result) = 15, a notify 8 + 20 + 20 + 4 + 2 + 1 = 55. A type without an entry of
// its own, such as 0x7777, needs just the head.
TEST(TrackerPackets, RepliesMustHoldWhatTheirHandlerReads)
{
    struct Row
    {
        uint16_t type;
        size_t minimum;
    } rows[] = {
        {kTrackerLogin, 15},    {kTrackerLoginStatus, 9}, {kTrackerShare, 29}, {kTrackerDelShare, 29},
        {kTrackerTraversal, 29}, {kTrackerNotify, 55},    {kTrackerQuery, 44}, {kTrackerIgnored, 8},
        {0x7777, 8},
    };
    for (const Row& row : rows) {
        // One byte more than the minimum, so that the longest length claimed below still lies
        // inside the buffer.
        TrackerPacket p(row.minimum + 1, 0);
        p[2] = static_cast<uint8_t>(row.type >> 8);
        p[3] = static_cast<uint8_t>(row.type);
        EXPECT_EQ(row.minimum, TrackerReplyMinimum(row.type)) << row.type;
        EXPECT_TRUE(TrackerReplyLongEnough(p.data(), row.minimum)) << row.type;
        EXPECT_TRUE(TrackerReplyLongEnough(p.data(), row.minimum + 1)) << row.type;
        EXPECT_FALSE(TrackerReplyLongEnough(p.data(), row.minimum - 1)) << row.type;
    }
}

TEST(TrackerPackets, LoginReplyAndNotifyFields)
{
    TrackerPacket login = FromHex("000F 0301 00000000 0A000007 1F9A 03");
    TrackerLoginReply reply = ReadTrackerLoginReply(login.data());
    EXPECT_EQ(0x0A000007u, reply.ip);
    EXPECT_EQ(8090, reply.port);
    EXPECT_EQ(3, reply.result);

    TrackerPacket notify = FromHex(std::string("0037 0312 00000000") + kHashHex +
                                   "4B79765030303633414142424343444445454646" + "7F000002 2710 04");
    ASSERT_EQ(55u, notify.size());
    TrackerNotify n = ReadTrackerNotify(notify.data());
    EXPECT_EQ(0, std::memcmp(n.hash, kHash, 20));
    EXPECT_EQ(0, std::memcmp(n.peerId, kId, 20));
    EXPECT_EQ(0x7F000002u, n.ip);
    EXPECT_EQ(10000, n.port);
    EXPECT_EQ(4, n.natType);

    // The one-entry list: hash, result 0, count 1, marker FF, known and seeds 1, the entry.
    TrackerPacket list = BuildNotifyPeerList(n);
    // The list's own length and type fields stay zero, so its size must come from the container.
    // The entry keeps the last 12 characters of the peer id, and the 0063 in the dropped part
    // survives as the version byte 3F. In all 44 + 20 = 64 bytes.
    EXPECT_EQ(Bytes(std::string("0000 0000 00000000") + kHashHex + "00 00 01 FF 00000001 00000001 00000000" +
                    "414142424343444445454646 7F000002 2710 04 3F"),
              Hex(list));
    TrackerPeerListHead head;
    ASSERT_TRUE(ReadTrackerPeerList(list.data(), list.size(), &head));
    EXPECT_EQ(kTrackerNotifyListMarker, head.marker);
    ASSERT_EQ(1u, TrackerPeerCount(list.size()));
    const TrackerPeerEntry* e = TrackerPeerAt(list.data(), 0);
    EXPECT_EQ(0x7F000002u, e->IpHostOrder());
    EXPECT_EQ(10000, e->PortHostOrder());
    EXPECT_EQ(63, e->version);
}

TEST(TrackerPackets, PeerIdVersion)
{
    EXPECT_EQ(63, PeerIdVersion("KyvP0063AABBCCDDEEFF"));
    EXPECT_EQ(1, PeerIdVersion("KyvP0001AABBCCDDEEFF"));
    EXPECT_EQ(12, PeerIdVersion("KyvP12x3AABBCCDDEEFF"));  // digits up to the first other character
    EXPECT_EQ(0, PeerIdVersion("KyvPxxxxAABBCCDDEEFF"));
    // The parsed number is cut to one byte: 9999 = 39 * 256 + 15, so the version is 15.
    EXPECT_EQ(static_cast<uint8_t>(9999), PeerIdVersion("KyvP9999AABBCCDDEEFF"));
}

// Entries are the whole 20-byte blocks after the 44-byte head: 63 leaves 19 bytes and counts 0,
// while 84 gives 2. Below 44 the head cannot be read and the count is 0 instead of wrapping
// around.
TEST(TrackerPackets, PeerListEntriesCountFromTheLength)
{
    struct Row
    {
        size_t length;
        size_t entries;
    } rows[] = {{43, 0}, {44, 0}, {63, 0}, {64, 1}, {83, 1}, {84, 2}, {104, 3}};
    for (const Row& row : rows) {
        TrackerPacket list(row.length, 0);
        list[30] = 9;  // the count byte is not believed
        TrackerPeerListHead head;
        EXPECT_EQ(row.length >= 44, ReadTrackerPeerList(list.data(), list.size(), &head)) << row.length;
        EXPECT_EQ(row.entries, TrackerPeerCount(row.length)) << row.length;
    }
    // The head claims 9 peers but 104 bytes hold (104 - 44) / 20 = 3. The claimed number is still
    // returned in head.count, so loops over entries must be bounded by TrackerPeerCount.
    TrackerPacket list = FromHex(std::string("0068 0350 24000000") + kHashHex + "00 00 09 00 00000010 00000002 00000000" +
                                 "313131313131313131313131 0A000001 1F9A 00 3F" +
                                 "323232323232323232323232 0A000002 0050 01 3F" +
                                 "333333333333333333333333 C0A80001 2710 03 01");
    ASSERT_EQ(104u, list.size());
    TrackerPeerListHead head;
    ASSERT_TRUE(ReadTrackerPeerList(list.data(), list.size(), &head));
    EXPECT_EQ(0, std::memcmp(head.hash, kHash, 20));
    EXPECT_EQ(0, head.result);
    EXPECT_EQ(9, head.count);
    EXPECT_EQ(16u, head.known);
    EXPECT_EQ(2u, head.seeds);
    ASSERT_EQ(3u, TrackerPeerCount(list.size()));
    // The last entry starts at 44 + 2 * 20 = 84 and ends exactly with the packet, which makes a
    // wrong entry size or head size visible.
    EXPECT_EQ(0xC0A80001u, TrackerPeerAt(list.data(), 2)->IpHostOrder());
    EXPECT_EQ(10000, TrackerPeerAt(list.data(), 2)->PortHostOrder());
    EXPECT_EQ(3, TrackerPeerAt(list.data(), 2)->natType);
    EXPECT_EQ(1, TrackerPeerAt(list.data(), 2)->version);
    // idTail is 12 raw bytes with no terminator, hence memcmp.
    EXPECT_EQ(0, std::memcmp(TrackerPeerAt(list.data(), 1)->idTail, "222222222222", 12));
}

// The first two bytes decide: length 0 stops, 1 to 7 is bad at once without waiting for more
// bytes, and from 8 up the frame is cut once all of it is there. With fewer than two bytes nothing
// can be decided yet.
TEST(TrackerPackets, AgentFrames)
{
    struct Row
    {
        const char* buffer;
        TrackerFrame result;
        size_t length;
    } rows[] = {
        {"", TrackerFrame::NeedMore, 0},
        {"00", TrackerFrame::NeedMore, 0},
        {"0000 0303", TrackerFrame::Stop, 0},
        {"0001", TrackerFrame::Bad, 0},
        {"0005 0303 00", TrackerFrame::Bad, 0},        // a length of 5 can hold no head
        {"0007 0303 000000", TrackerFrame::Bad, 0},
        {"0009 0303 0000", TrackerFrame::NeedMore, 0},   // split: the rest comes later
        {"0009 0303 00000000 00", TrackerFrame::Frame, 9},
        {"0009 0303 00000000 00 0009", TrackerFrame::Frame, 9},
    };
    for (const Row& row : rows) {
        TrackerPacket b = FromHex(row.buffer);
        // Starts at 0 because the table expects 0 for each result other than Frame. In the last
        // row 11 bytes are buffered but only 9 are cut, leaving the start of the next frame.
        size_t length = 0;
        EXPECT_EQ(row.result, CutTrackerFrame(b.data(), b.size(), &length)) << row.buffer;
        EXPECT_EQ(row.length, length) << row.buffer;
    }
}
