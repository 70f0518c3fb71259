/*
 * Checks the STUN message builder and parser against whole datagrams written as hex text. Hex
 * turns that text into bytes and Head supplies the 20-byte response head, so a table row lists
 * only its attributes. Requests are compared byte for byte; responses go through Parse, and the
 * flags and addresses it fills in are compared with the row.
 */
#include "p2sp/net/StunMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Drops whatever is not a hex digit, so spaces may group the fields freely. Digits are taken in
// pairs, and an odd last digit is left out.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

const uint8_t kId[16] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A response head with the id above and a length field of n.
std::string Head(const char* length) { return std::string("0101 ") + length + " 02112233445566778899AABBCCDDEEFF"; }

} // namespace

TEST(StunMessageTest, BindingRequestBytes)
{
    EXPECT_EQ(Hex("0001 0008 02112233445566778899AABBCCDDEEFF 0003 0004 00000004"),
              StunMessage::BuildBindingRequest(kId, StunMessage::kChangeIp));
    EXPECT_EQ(Hex("0001 0008 02112233445566778899AABBCCDDEEFF 0003 0004 00000002"),
              StunMessage::BuildBindingRequest(kId, StunMessage::kChangePort));
    // With no change flag the request keeps its full size: a 20-byte head and an 8-byte attribute,
    // as the length field 0008 above says.
    EXPECT_EQ(StunMessage::kRequestSize, StunMessage::BuildBindingRequest(kId, 0).size());
}

TEST(StunMessageTest, ResponsesAsTable)
{
    const std::string mapped = "0001 0008 0001 1F90 C0A80117";   // 192.168.1.23:8080
    const std::string changed = "0005 0008 0001 0D97 7F000002";  // 127.0.0.2:3479
    struct Row
    {
        const char* name;
        std::string bytes;
        bool complete;
        bool mapped;
        bool changed;
    } rows[] = {
        {"mapped and changed", Head("0018") + mapped + changed, true, true, true},
        {"source address between", Head("0024") + mapped + "0004 0008 0001 0D96 7F000001" + changed, true, true,
         true},
        {"optional unknown type skipped", Head("0020") + "8022 0004 41424344" + mapped + changed, true, true, true},
        {"mandatory unknown type stops", Head("0020") + mapped + "0030 0004 41424344" + changed, false, true, false},
        {"address of wrong length stops", Head("0018") + "0001 0004 0001 1F90" + changed + "0000 0000", false,
         false, false},
        {"IPv6 family stops", Head("000C") + "0001 0008 0002 1F90 C0A80117", false, false, false},
        {"attribute past the end stops", Head("0014") + mapped + "0005 0040 0001 0D97", false, true, false},
        {"length field not the datagram's: no attribute read", Head("0030") + mapped + changed, false, false,
         false},
        {"head only", Head("0000"), true, false, false},
        {"trailing partial attribute head", Head("000E") + mapped + "0005", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data = Hex(row.bytes);
        StunMessage::Parsed parsed;
        // Parse succeeds in each row, even where reading stops early. What was read before the
        // stop stays present, and complete tells whether the end was reached.
        ASSERT_TRUE(StunMessage::Parse(data.data(), data.size(), &parsed));
        EXPECT_EQ(StunMessage::kBindingResponse, parsed.type);
        EXPECT_EQ(0, memcmp(parsed.id, kId, 16));
        EXPECT_EQ(row.complete, parsed.complete);
        EXPECT_EQ(row.mapped, parsed.mapped.present);
        EXPECT_EQ(row.changed, parsed.changed.present);
        if (parsed.mapped.present) {
            EXPECT_EQ(0xC0A80117u, parsed.mapped.ip);
            EXPECT_EQ(8080, parsed.mapped.port);
        }
        if (parsed.changed.present) {
            EXPECT_EQ(0x7F000002u, parsed.changed.ip);
            EXPECT_EQ(3479, parsed.changed.port);
        }
    }
}

TEST(StunMessageTest, ShortDatagramsParseToNothing)
{
    Bytes data = Hex(Head("0000"));
    StunMessage::Parsed parsed;
    // The buffer holds a full head, so only the length passed in makes Parse refuse.
    for (size_t n = 0; n < StunMessage::kHeaderSize; ++n)
        EXPECT_FALSE(StunMessage::Parse(data.data(), n, &parsed)) << n;
    EXPECT_FALSE(StunMessage::Parse(nullptr, 40, &parsed));
}
