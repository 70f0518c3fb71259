// Runs a PAC script's FindProxyForURL with the Microsoft Script Control (JScript). The script
// is outside input: the control is put in its safe subset before the language is chosen (it
// refuses ActiveXObject and the other objects that are not safe for scripting only then), shows
// no user interface and gets a time-out; the evaluation runs on a thread of its own, on a copy
// of the script, and the caller waits at most an outer limit (the control's own time-out is not
// enforced everywhere). A script that overruns is an evaluation error; its thread is left at the
// lowest priority and abandoned.
#pragma once

#include <cstdint>
#include <string>

class PacEvaluator
{
public:
    enum Result
    {
        kOk = 0,
        kError = -1,    // COM failure, script error, or a result that is no text
        kOverrun = -2,  // the outer limit passed
    };

    static constexpr uint32_t kScriptTimeoutMs = 3000;
    static constexpr uint32_t kOuterLimitMs = 8000;

    // script: the file's bytes in the ANSI code page.
    static int FindProxyForURL(const std::string& script, const std::wstring& url, const std::wstring& host,
                               std::wstring* result, uint32_t outerLimitMs = kOuterLimitMs);
};
