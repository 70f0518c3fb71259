/*
 * Runs small PAC scripts through PacEvaluator::FindProxyForURL and compares the text or the error
 * code that comes back. Returning builds a one-line script around an expression, Eval runs it and
 * folds the outcome into one string, and the tests compare that string or the code Eval passes
 * out. The tests share no state, so they can run in any order.
 */
#include "p2sp/kernel/PacEvaluator.h"
#include "p2sp/kernel/PacText.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A failure comes back as text such as "<error 5>" for code 5, so a row that expected an answer
// fails with the code visible in its message. Pass code when the failure itself is what the test
// checks.
std::wstring Eval(const std::string& script, const std::wstring& url = L"http://127.0.0.1/x",
                 const std::wstring& host = L"127.0.0.1", int* code = nullptr, uint32_t limit = 8000)
{
    std::wstring result;
    int c = PacEvaluator::FindProxyForURL(script, url, host, &result, limit);
    if (code)
        *code = c;
    return c == PacEvaluator::kOk ? result : L"<error " + std::to_wstring(c) + L">";
}

// A script that returns what expression gives for the host.
std::string Returning(const std::string& expression)
{
    // The expression is pasted in unescaped, so string literals in it need their own quotes, and a
    // syntax error in it breaks the whole script.
    return "function FindProxyForURL(url, host) { return " + expression + "; }";
}

} // namespace

TEST(PacEvaluator, ReturnsTheScriptsAnswerForUrlAndHost)
{
    EXPECT_EQ(L"PROXY 127.0.0.1:3128; DIRECT",
              Eval("function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128; DIRECT\"; }"));
    EXPECT_EQ(L"http://127.0.0.1/a|127.0.0.1", Eval(Returning("url + \"|\" + host"), L"http://127.0.0.1/a"));
    // A result that is not a string is converted to one.
    EXPECT_EQ(L"42", Eval(Returning("40 + 2")));
    // The script's bytes are ANSI (code page 936 here).
    EXPECT_EQ(L"\u4EE3\u7406", Eval(Returning("\"\xB4\xFA\xC0\xED\"")));
}

TEST(PacEvaluator, HelperFunctionsHaveTheirLiteralMeaning)
{
    struct Row
    {
        const char* expression;
        const wchar_t* expected;
    } rows[] = {
        {"isPlainHostName(\"intranet\")", L"true"},
        {"isPlainHostName(\"www.example\")", L"false"},
        {"dnsDomainIs(\"www.corp.example\", \".corp.example\")", L"true"},
        {"dnsDomainIs(\"www.corp.example.evil\", \".corp.example\")", L"false"},
        {"dnsDomainIs(\"corp\", \".corp.example\")", L"false"},
        {"localHostOrDomainIs(\"www\", \"www.corp.example\")", L"true"},
        {"localHostOrDomainIs(\"www.corp.example\", \"www.corp.example\")", L"true"},
        {"localHostOrDomainIs(\"w\", \"www.corp.example\")", L"false"},
        {"localHostOrDomainIs(\"www.other.example\", \"www.corp.example\")", L"false"},
        {"shExpMatch(\"http://a.corp.example/x\", \"*.corp.example/*\")", L"true"},
        {"shExpMatch(\"http://aXcorp.example/x\", \"*.corp.example/*\")", L"false"},
        {"shExpMatch(\"ab\", \"a?\")", L"true"},
        {"shExpMatch(\"xab\", \"a?\")", L"false"},
        {"shExpMatch(\"a+b(c)\", \"a+b(c)\")", L"true"},
        {"isResolvable(\"localhost\")", L"false"},
        {"isInNet(\"127.0.0.1\", \"127.0.0.0\", \"255.0.0.0\")", L"false"},
        {"dnsResolve(\"x\") + \",\" + myIpAddress()", L"127.0.0.1,127.0.0.1"},
        {"dnsDomainLevels(\"a.b.c\")", L"2"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Eval(Returning(std::string("String(") + row.expression + ")"))) << row.expression;
}

TEST(PacEvaluator, ThrowingBrokenAndUnsafeScriptsAreErrors)
{
    // Eval overwrites code on every call, so each check sees only the script just before it.
    int code = 0;
    Eval("function FindProxyForURL(url, host) { throw \"no\"; }", L"http://127.0.0.1/", L"127.0.0.1", &code);
    EXPECT_EQ(PacEvaluator::kError, code);
    Eval("function FindProxyForURL(url, host) { return ", L"http://127.0.0.1/", L"127.0.0.1", &code);
    EXPECT_EQ(PacEvaluator::kError, code);
    // This script is valid but does not define the entry function.
    Eval("function Other() { return \"DIRECT\"; }", L"http://127.0.0.1/", L"127.0.0.1", &code);
    EXPECT_EQ(PacEvaluator::kError, code);
    // Objects outside the safe subset are refused.
    Eval(Returning("new ActiveXObject(\"Scripting.FileSystemObject\").GetTempName()"), L"http://127.0.0.1/",
        L"127.0.0.1", &code);
    EXPECT_EQ(PacEvaluator::kError, code);
}

TEST(PacEvaluator, AnEndlessScriptIsAnOverrunAfterTheOuterLimit)
{
    int code = 0;
    DWORD begin = GetTickCount();
    Eval("function FindProxyForURL(url, host) { for (;;) {} }", L"http://127.0.0.1/", L"127.0.0.1", &code, 1500);
    EXPECT_EQ(PacEvaluator::kOverrun, code);
    // The unsigned difference stays right if the tick count wraps. The 100 ms below the limit of
    // 1500 allow for the coarse steps of GetTickCount.
    EXPECT_GE(GetTickCount() - begin, 1400u);
}
