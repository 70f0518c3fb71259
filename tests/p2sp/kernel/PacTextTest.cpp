// The text rules of the proxy manager: what a PAC result and an Internet Explorer proxy text
// name, and the WPAD address.
#include "p2sp/kernel/PacText.h"

#include <gtest/gtest.h>

TEST(PacText, ResultTextsNameAProxyOrDirect)
{
    struct Row
    {
        const wchar_t* text;
        int kind;
        const wchar_t* host;
        uint32_t port;
    } rows[] = {
        {L"PROXY p:3128; DIRECT", 1, L"p", 3128},
        {L"PROXY   127.0.0.1:3128", 1, L"127.0.0.1", 3128},
        {L"DIRECT", 0, L"", 0},
        {L"SOCKS 127.0.0.2:1080", 2, L"127.0.0.2", 1080},
        {L"SOCKS s:1080; DIRECT", 0, L"", 0},              // DIRECT comes before SOCKS
        {L"DIRECT; PROXY p:80", 1, L"p", 80},              // PROXY anywhere comes first
        {L"PROXY p; PROXY q:80", 0, L"", 0},               // the first entry has no port
        {L"PROXY p:0", 0, L"", 0},
        {L"PROXY p:65536", 0, L"", 0},
        {L"PROXY :80", 0, L"", 0},
        {L"proxy p:80", 0, L"", 0},                        // the keyword is case-sensitive
        {L"PROXY p:80x", 1, L"p", 80},
        {L"", 0, L"", 0},
    };
    for (const Row& row : rows) {
        PacProxyEntry e = PacText::ParsePacResult(row.text);
        EXPECT_EQ(row.kind, e.kind) << row.text;
        EXPECT_EQ(row.host, e.host) << row.text;
        EXPECT_EQ(row.port, e.port) << row.text;
    }
    EXPECT_EQ(0, PacText::ParsePacResult(L"PROXY " + std::wstring(1024, L'h') + L":80").kind);
    EXPECT_EQ(1, PacText::ParsePacResult(L"PROXY " + std::wstring(1023, L'h') + L":80").kind);
}

TEST(PacText, InternetExplorerTextsTakeTheHttpEntryFirst)
{
    struct Row
    {
        const wchar_t* text;
        int kind;
        const wchar_t* host;
        uint32_t port;
    } rows[] = {
        {L"proxy1:8080", 1, L"proxy1", 8080},
        {L"proxy1:8080;ftp=f:21", 1, L"proxy1", 8080},
        {L"socks=s:1080;http=h:3128", 1, L"h", 3128},
        {L"socks=s:1080", 2, L"s", 1080},
        {L"proxy1", 0, L"", 0},
        {L"http=h;socks=s:1080", 0, L"", 0},  // the http entry has no port
    };
    for (const Row& row : rows) {
        PacProxyEntry e = PacText::ParseIeProxyText(row.text);
        EXPECT_EQ(row.kind, e.kind) << row.text;
        EXPECT_EQ(row.host, e.host) << row.text;
        EXPECT_EQ(row.port, e.port) << row.text;
    }
}

TEST(PacText, WpadAddressOnlyWithADnsDomain)
{
    EXPECT_EQ("http://wpad.corp.example/wpad.dat", PacText::WpadUrl("corp.example"));
    EXPECT_EQ("", PacText::WpadUrl(""));
}
