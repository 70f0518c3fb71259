// The installer's command line: " /S" (silent), " /NOINITUI" (no start-up interface),
// " /URL:" (configuration address) and " /DIR:" (download folder), found by plain search.
#pragma once

#include <functional>
#include <string>

class CSetupConfig;

class CCommandParser
{
public:
    CCommandParser(CSetupConfig* model, const std::wstring& text);
    virtual ~CCommandParser() {}

    // 0 without model or text; else 1 after all four options were looked for.
    int Parse();

    // The default configuration address (string 133) and the random number of its "?value=";
    // tests replace them.
    std::function<std::wstring()> defaultUrl;
    std::function<int()> random;

private:
    CSetupConfig* model_;
    std::wstring text_;
};
