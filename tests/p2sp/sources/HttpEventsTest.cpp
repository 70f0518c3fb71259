// The value records that messages 102 and 104 carry from the network thread to the task.
#include "p2sp/sources/HttpEvents.h"

#include <gtest/gtest.h>

// Round trips the two value records through their encoders and decoders, then feeds the decoders
// damaged input. The block encoded from each record is reused below as raw material for the
// refusals, so a failed encode or decode stops the test early. A decoder has to use up exactly the
// bytes it is given: too few and too many are both refused.
TEST(HttpEvents, RecordsSurviveTheTripAndDamagedBlocksAreRefused)
{
    HttpHeadFacts head;
    head.status = 302;
    head.hasLength = true;
    // Larger than 32 bits can hold, so a length cut to 32 bits on the way would show.
    head.fileLength = 5000000000ull;
    head.rangeFirst = 7;
    head.url = "http://h/a/b";
    head.host = "h";
    head.location = "http://h/c";
    head.cdnTag = "tag";
    head.serverText = "nginx_1";
    head.redirectTotal = 3;
    std::string block = EncodeHeadFacts(head);
    HttpHeadFacts back;
    ASSERT_TRUE(DecodeHeadFacts(block.data(), block.size(), &back));
    EXPECT_EQ(head.fileLength, back.fileLength);
    EXPECT_EQ(head.location, back.location);
    EXPECT_EQ(head.serverText, back.serverText);
    EXPECT_EQ(3u, back.redirectTotal);

    HttpCloseFacts close;
    close.reason = 20603;
    close.param = 10054;
    close.status = 407;
    close.ip = 0x0100007F;
    close.host = "proxy";
    close.proxyAuthenticate = {"NTLM", "Basic realm=\"x\""};
    std::string closeBlock = EncodeCloseFacts(close);
    HttpCloseFacts closeBack;
    ASSERT_TRUE(DecodeCloseFacts(closeBlock.data(), closeBlock.size(), &closeBack));
    EXPECT_EQ(close.proxyAuthenticate, closeBack.proxyAuthenticate);
    EXPECT_EQ(10054u, closeBack.param);

    // Cut short, one byte too many, the other record's block, nothing at all.
    HttpHeadFacts untouched;
    // A marker: a refused decode must leave the caller's record alone, so this 1 has to survive
    // the refusals below.
    untouched.status = 1;
    for (size_t cut : {size_t(0), size_t(3), block.size() - 1}) {
        EXPECT_FALSE(DecodeHeadFacts(block.data(), cut, &untouched)) << cut;
    }
    std::string longer = block + "x";
    EXPECT_FALSE(DecodeHeadFacts(longer.data(), longer.size(), &untouched));
    EXPECT_FALSE(DecodeHeadFacts(closeBlock.data(), closeBlock.size(), &untouched));
    EXPECT_FALSE(DecodeHeadFacts(nullptr, 100, &untouched));
    EXPECT_EQ(1u, untouched.status);
    // A text length that claims more than the block holds.
    std::string lying = closeBlock;
    // The offset depends on the encoded layout, so a change to the fields stored before it means
    // choosing this byte anew.
    lying[24] = '\x7f';
    EXPECT_FALSE(DecodeCloseFacts(lying.data(), lying.size(), &closeBack));
}
