// livep.dat: the engine applies whatever the profile reader answers for its keys. The reader
// here answers from the input, an INI text ("[section]" and "key=value" lines, names without
// regard to case, the first occurrence winning, numbers as the profile reader converts them),
// and the first input byte picks the random policy.
#include "p2sp/kernel/TuningOptions.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <map>
#include <string>

namespace {

std::wstring Fold(std::wstring text)
{
    for (wchar_t& ch : text)
        ch = static_cast<wchar_t>(towlower(ch));
    return text;
}

std::wstring Trim(const std::wstring& text)
{
    size_t first = text.find_first_not_of(L" \t\r");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t\r") - first + 1);
}

// The profile reader's number: an optional sign and decimal digits, wrapping at 32 bits.
uint32_t ProfileNumber(const std::wstring& text)
{
    size_t i = 0;
    bool negative = i < text.size() && text[i] == L'-';
    if (negative || (i < text.size() && text[i] == L'+'))
        ++i;
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = value * 10 + uint32_t(text[i] - L'0');
    return negative ? 0u - value : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t pick = fuzz::TakeByte(data, size);
    std::map<std::wstring, std::wstring> values;
    std::wstring section;
    std::wstring line;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') {
            line += static_cast<wchar_t>(data[i]);
            continue;
        }
        std::wstring t = Trim(line);
        line.clear();
        if (t.size() >= 2 && t[0] == L'[' && t.back() == L']') {
            section = Fold(t.substr(1, t.size() - 2));
        } else if (t.find(L'=') != std::wstring::npos) {
            size_t eq = t.find(L'=');
            values.emplace(section + L"\n" + Fold(Trim(t.substr(0, eq))), Trim(t.substr(eq + 1)));
        }
    }
    auto find = [&](const wchar_t* s, const wchar_t* k) -> const std::wstring* {
        auto it = values.find(Fold(s) + L"\n" + Fold(k));
        return it == values.end() ? nullptr : &it->second;
    };
    TuningSource source;
    source.readInt = [&](const wchar_t* s, const wchar_t* k, uint32_t def) {
        const std::wstring* v = find(s, k);
        return v ? ProfileNumber(*v) : def;
    };
    source.readText = [&](const wchar_t* s, const wchar_t* k) {
        const std::wstring* v = find(s, k);
        return v ? v->substr(0, 1022) : std::wstring();
    };
    source.randomIndex = [pick](uint32_t n) { return pick & 0x80 ? uint32_t(pick) : n ? pick % n : 0; };

    ResetTuningOptionsForTest();
    ApplyTuningOptions(source);
    if (g_Tuning.policyNumber > kMaxPolicies || g_Tuning.statisticsModulus < 1)
        __builtin_trap();
    if (g_Tuning.policyNumber > 0) {
        for (uint32_t i = 0; i < OPT_COUNT; ++i) {
            const TuningOptionRow& row = kTuningOptionTable[i];
            if (ActivePolicy[i] < (row.minimum << row.shift) || ActivePolicy[i] > (row.maximum << row.shift))
                __builtin_trap();
        }
    }
    for (const std::wstring* zone : {&g_Tuning.coolZone, &g_Tuning.hotZone, &g_Tuning.backupZone})
        for (wchar_t ch : *zone)
            if (ch >= L'a' && ch <= L'z')
                __builtin_trap();
    return 0;
}
