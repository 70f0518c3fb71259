// Formatting with the Windows rules of the string table's texts, and trimming.
#include "winlib/WlString.h"

#include <gtest/gtest.h>

namespace {

TEST(WlFormat, WindowsRulesBecomeTheLibraryRules)
{
    // In Windows wide formats a plain %s or %c takes wide text and the h forms take narrow text;
    // in ISO C the plain form is narrow and wide text needs l. Flags, width and precision must
    // come through unchanged, as "%-8s|" to "%-8ls|" shows.
    struct Case
    {
        const wchar_t* windows;
        const wchar_t* iso;
    } cases[] = {
        {L"%s", L"%ls"},       {L"%hs", L"%s"},     {L"%ls", L"%ls"},   {L"%S", L"%s"},
        {L"%c", L"%lc"},       {L"%hc", L"%c"},     {L"%-8s|", L"%-8ls|"}, {L"%I64d", L"%lld"},
        {L"%I64u", L"%llu"},   {L"%d%%", L"%d%%"},  {L"%08x", L"%08x"}, {L"%.*s", L"%.*ls"},
        {L"%ws", L"%ls"},      {L"plain", L"plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.iso, wl::ToIsoFormat(c.windows)) << c.windows;
}

TEST(WlFormat, TextsOfTheStringTable)
{
    EXPECT_EQ(L"用户临时文件夹所在磁盘C盘剩余空间不足100MB",
              wl::Format(L"用户临时文件夹所在磁盘%s盘剩余空间不足%dMB", L"C", 100));
    EXPECT_EQ(L"总体进度：已完成42%", wl::Format(L"总体进度：已完成%d%%", 42));
    // 5000000000 does not fit in 32 bits, so a wrong conversion of %I64d would cut it.
    EXPECT_EQ(L"narrow abc, 5000000000", wl::Format(L"narrow %hs, %I64d", "abc", 5000000000LL));
    // longer than the first buffer
    std::wstring big(5000, L'x');
    EXPECT_EQ(big + L"!", wl::Format(L"%s!", big.c_str()));
    // A null format gives an empty string instead of a crash.
    EXPECT_EQ(L"", wl::Format(nullptr));
}

TEST(WlString, TrimAndMissingResources)
{
    EXPECT_EQ(L"1001", wl::Trim(L" \t1001 \r\n"));
    EXPECT_EQ(L"", wl::Trim(L"   "));
    // Only the ends are trimmed; the blank inside stays.
    EXPECT_EQ(L"a b", wl::Trim(L"a b"));
    // this executable has no string table
    EXPECT_EQ(L"", wl::LoadResString(201));
}

} // namespace
