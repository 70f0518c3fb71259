// The Proxy-Authorization lines of the three schemes as a connection gets them: Basic, the NTLM
// messages with the credentials as the proxy sees them (domain split, password widened from
// the ANSI code page), refused challenges, and Negotiate through Wine's SSPI.
#include "p2sp/sources/ProxyAuthenticator.h"

#include "p2sp/sources/NtlmMessages.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

const uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::string ChallengeValue()
{
    std::string m(48, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    memcpy(&m[24], kChallenge, 8);
    return "NTLM " + Ntlm::Base64Encode(m);
}

// The decoded message of a "Proxy-Authorization: SCHEME token\r\n" line.
std::string Message(const std::string& line, const std::string& scheme)
{
    std::string head = "Proxy-Authorization: " + scheme + " ";
    EXPECT_EQ(0u, line.find(head)) << line;
    EXPECT_GE(line.size(), head.size() + 2);
    EXPECT_EQ("\r\n", line.substr(line.size() - 2));
    std::string bytes;
    EXPECT_TRUE(Ntlm::Base64Decode(line.substr(head.size(), line.size() - head.size() - 2), &bytes));
    return bytes;
}

uint32_t U16(const std::string& m, size_t at)
{
    return static_cast<uint8_t>(m[at]) | (static_cast<uint8_t>(m[at + 1]) << 8);
}

std::string Field(const std::string& m, size_t at) { return m.substr(U16(m, at + 4), U16(m, at)); }

std::string Utf16(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

TEST(ProxyAuthenticator, BasicEncodesUserColonPasswordEvenWhenEmpty)
{
    ProxyAuthenticator auth;
    std::string line;
    auth.SetCredentials(1, L"127.0.0.1", 3128, L"u", L"p");
    ASSERT_EQ(1, auth.BuildBasic(&line));
    EXPECT_EQ("Proxy-Authorization: Basic dTpw\r\n", line);
    line.clear();
    auth.SetCredentials(1, L"127.0.0.1", 3128, L"", L"");
    ASSERT_EQ(1, auth.BuildBasic(&line));
    EXPECT_EQ("Proxy-Authorization: Basic Og==\r\n", line);
}

TEST(ProxyAuthenticator, NtlmSendsTheSplitDomainOrTheHostAndAnswersTheChallenge)
{
    std::unique_ptr<ProxyAuthSession> session;
    std::string line;
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, L"CORP\\alice", L"pw", nullptr, &line));
    std::string type1 = Message(line, "NTLM");
    EXPECT_EQ(42u, type1.size());
    EXPECT_EQ("CORP", Field(type1, 16));
    EXPECT_EQ("proxy1", Field(type1, 24));

    line.clear();
    const std::string challenge = ChallengeValue();
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, L"CORP\\alice", L"SecREt01", &challenge,
                                              &line));
    std::string type3 = Message(line, "NTLM");
    EXPECT_EQ(Utf16(L"CORP"), Field(type3, 28));
    EXPECT_EQ(Utf16(L"alice"), Field(type3, 36));
    EXPECT_EQ(Utf16(L"proxy1"), Field(type3, 44));
    EXPECT_EQ(type3.size(), U16(type3, 52));
    // The published version 1 vector (password SecREt01).
    EXPECT_EQ(Ntlm::Response(Ntlm::LmHash("SecREt01"), kChallenge), Field(type3, 12));
    EXPECT_EQ(Ntlm::Response(Ntlm::NtHash(Utf16(L"SecREt01")), kChallenge), Field(type3, 20));

    // A user without a backslash: the proxy's host is the domain.
    line.clear();
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, L"alice", L"pw", nullptr, &line));
    EXPECT_EQ("proxy1", Field(Message(line, "NTLM"), 16));
}

TEST(ProxyAuthenticator, NtlmPasswordIsWidenedFromTheAnsiCodePage)
{
    ASSERT_EQ(936u, GetACP());
    const std::wstring password = L"\u5bc6\u7801pw";  // "mima" and two ASCII letters
    std::unique_ptr<ProxyAuthSession> session;
    std::string line;
    const std::string challenge = ChallengeValue();
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, L"u", password, &challenge, &line));
    std::string nt = Field(Message(line, "NTLM"), 20);
    EXPECT_EQ(Ntlm::Response(Ntlm::NtHash(Utf16(password)), kChallenge), nt);
    // Each ANSI byte followed by a zero byte would be another password.
    std::string bytes = "\xc3\xdc\xc2\xeb" "pw", plusZero;
    for (char c : bytes) {
        plusZero += c;
        plusZero += '\0';
    }
    EXPECT_NE(Ntlm::Response(Ntlm::NtHash(plusZero), kChallenge), nt);
}

TEST(ProxyAuthenticator, UnusableChallengesAndOversizedMessagesFailTheBuild)
{
    std::unique_ptr<ProxyAuthSession> session;
    for (const std::string& challenge : {std::string("NTLM"), std::string("NTLM !!!!"), std::string("NTLM TlRMTVNTUAACAAAA"),
                                        std::string("NTLM ") + Ntlm::Base64Encode(std::string(40, 'x'))}) {
        std::string line;
        EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, L"u", L"p", &challenge, &line))
            << challenge;
        EXPECT_TRUE(line.empty());
    }
    // A long user or host does not fit a type 3 message.
    std::string line;
    const std::string challenge = ChallengeValue();
    EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 2, L"proxy1", 8080, std::wstring(800, L'u'), L"p", &challenge,
                                               &line));
    EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 2, std::wstring(2100, L'h'), 8080, L"u", L"p", nullptr, &line));
    EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 7, L"proxy1", 8080, L"u", L"p", nullptr, &line));
    EXPECT_TRUE(line.empty());
}

TEST(ProxyAuthenticator, NegotiateOpensAContextThroughSspiAndRefusesTheBareWord)
{
    std::unique_ptr<ProxyAuthSession> session;
    std::string line;
    // Without a held credential nothing can answer a challenge.
    const std::string bare = "Negotiate";
    EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 3, L"127.0.0.1", 3128, L"u", L"p", &bare, &line));
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 3, L"127.0.0.1", 3128, L"u", L"p", nullptr, &line)) << line;
    std::string token = Message(line, "Negotiate");
    EXPECT_GT(token.size(), 8u);
    auto* auth = dynamic_cast<ProxyAuthenticator*>(session.get());
    ASSERT_NE(nullptr, auth);
    EXPECT_TRUE(auth->HasContext());
    // The bare word carries no token.
    line.clear();
    EXPECT_FALSE(ProxyAuthenticator::BuildLine(&session, 3, L"127.0.0.1", 3128, L"u", L"p", &bare, &line));
    EXPECT_TRUE(line.empty());
    // A new opening token replaces the old context.
    ASSERT_TRUE(ProxyAuthenticator::BuildLine(&session, 3, L"127.0.0.1", 3128, L"u", L"p", nullptr, &line));
    EXPECT_TRUE(auth->HasContext());
    // The texts are not kept between builds.
    EXPECT_TRUE(auth->GetUser().empty());
    session.reset();
}

} // namespace
