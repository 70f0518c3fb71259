// The command line: plain, case-sensitive search for the four options, with the string-table
// text appended.
#include "onlineinstaller/CCommandParser.h"
#include "onlineinstaller/CSetupConfig.h"

#include "KyvSettings.h"

#include <gtest/gtest.h>

namespace {

struct Parsed
{
    int silent, noInitUi;
    std::wstring url, dir;
};

Parsed ParseLine(const std::wstring& line, const std::wstring& defaultUrl = L"http://127.0.0.1/kyvinst/setup.cab")
{
    CSetupConfig model;
    CCommandParser parser(&model, line + L" /DEFAULT");
    parser.defaultUrl = [&] { return defaultUrl; };
    parser.random = [] { return 4711; };
    EXPECT_EQ(1, parser.Parse());
    return Parsed{model.IsSilent(), model.IsNoInitUi(), model.GetConfigUrl(), model.GetDownloadDir()};
}

TEST(CommandLine, OptionsTable)
{
    const std::wstring exe = L"\"C:\\KyvInst.exe\"";
    const std::wstring def = L"http://127.0.0.1/kyvinst/setup.cab?value=4711";
    struct Case
    {
        std::wstring line;
        int silent, noInitUi;
        std::wstring url, dir;  // dir empty: the executable's folder
    } cases[] = {
        {exe, 0, 0, def, L""},
        {exe + L" /S", 1, 0, def, L""},
        {exe + L" /s", 0, 0, def, L""},                     // case-sensitive
        {exe + L" /URL:http://127.0.0.1/a.cab /S", 1, 0, L"http://127.0.0.1/a.cab", L""},
        {exe + L" /URL:http://127.0.0.1/b.cab", 0, 0, L"http://127.0.0.1/b.cab", L""},
        {exe + L" /DIR:D:\\Down", 0, 0, def, L"D:\\Down /DEFAULT"},  // the appended text is part of it
        {exe + L" /DIR:D:\\My Down|", 0, 0, def, L"D:\\My Down"},    // blanks kept, "|" ends it
        {exe + L" /DIR:D:\\X| /S", 1, 0, def, L"D:\\X"},
        {exe + L" /SILENT", 1, 0, def, L""},                // no tokenising: " /S" begins " /SILENT"
        {L" /S", 0, 0, def, L""},                           // only a position above 0 counts
    };
    for (const Case& c : cases) {
        Parsed p = ParseLine(c.line);
        EXPECT_EQ(c.silent, p.silent) << c.line;
        EXPECT_EQ(c.url, p.url) << c.line;
        if (!c.dir.empty())
            EXPECT_EQ(c.dir, p.dir) << c.line;
    }
    // " /NOINITUI" does not contain " /S"
    Parsed noUi = ParseLine(exe + L" /NOINITUI");
    EXPECT_EQ(0, noUi.silent);
    EXPECT_EQ(1, noUi.noInitUi);
}

TEST(CommandLine, DefaultAddressAndEmptyText)
{
    // string 133 empty and no " /URL:": the address stays empty
    EXPECT_EQ(L"", ParseLine(L"KyvInst.exe", L"").url);
    CSetupConfig model;
    EXPECT_EQ(0, CCommandParser(&model, L"").Parse());
    EXPECT_EQ(0, CCommandParser(nullptr, L"x /S").Parse());
    // without a seam: string 133 of the table and a "?value=" number
    CCommandParser parser(&model, L"KyvInst.exe /DEFAULT");
    ASSERT_EQ(1, parser.Parse());
    EXPECT_EQ(0u, model.GetConfigUrl().find(std::wstring(KYV_CONFIG_URL_W) + L"?value="));
}

} // namespace
