// The traffic report written when the network thread stops.
#include "p2sp/net/TrafficStat.h"

#include <gtest/gtest.h>

// Feeds traffic counts into a TrafficStat and compares the report text built from them. With
// nothing added, the three protocol blocks still appear as zeros and no message block follows
// them.
TEST(TrafficStat, EmptyReport)
{
    TrafficStat stat;
    EXPECT_EQ(L"<HTTP 0, 0, 0, 0, 0, 0, ><UDP 0, 0, 0, 0, 0, 0, ><TCP 0, 0, 0, 0, 0, 0, >", stat.Report());
}

TEST(TrafficStat, BlocksAndMessagesInIdOrder)
{
    TrafficStat stat;
    stat.AddHttpSent(200);
    stat.AddHttpReceived(5000000000ull);
    stat.AddHttpReceived(1);
    stat.AddSent(true, false, 68);
    stat.AddReceived(true, false, 68);
    stat.AddMessageSent(true, false, 100, 68);
    stat.AddMessageReceived(true, 100, 68);
    stat.AddMessageSent(true, false, 5, 12);
    stat.AddMessageReceived(true, 5, 13);
    // Id 255 prints as "null" and comes first in the report, ahead of 5 (bitfield) and 100 (shake
    // hand), although it is the largest id here and was added last.
    stat.AddMessageSent(true, false, 255, 1);
    EXPECT_EQ(L"<HTTP 5000000001, 200, 0, 0, 2, 1, ><UDP 0, 0, 0, 0, 0, 0, ><TCP 68, 68, 0, 0, 1, 1, >"
              L"< TCP null 0, 1, 0, 0, 0, 1, >< TCP bitfield 13, 12, 0, 0, 1, 1, >"
              L"< TCP shake hand 68, 68, 0, 0, 1, 1, >",
              stat.Report());
    // Extra bytes count twice: 9 goes into both the sent total and the extra sent field.
    stat.AddSent(false, true, 9);
    stat.AddMessageSent(false, true, 7, 9);
    EXPECT_EQ(9u, stat.Udp().extraSent);
    EXPECT_NE(std::wstring::npos, stat.Report().find(L"< UDP piece 0, 9, 0, 9, 0, 1, >"));
    EXPECT_STREQ(L"unknown", TrafficStat::MessageName(11));
    EXPECT_STREQ(L"meta rsp", TrafficStat::MessageName(10));
}

TEST(TrafficStat, CountsArePrintedUnsigned)
{
    TrafficCounters block;
    block.bytesReceived = 18446744073709551615ull;
    block.receiveCount = 4294967295u;
    block.sendCount = 2147483648u;
    // A signed format would print -1 for the first and fifth fields.
    EXPECT_EQ(L"18446744073709551615, 0, 0, 0, 4294967295, 2147483648, ", TrafficStat::FormatBlock(block));
}
