// The text notations of setup.ini values: numbers (decimal or "0x" hexadecimal) and lists
// split at "|" or "," in place. Pure: no Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Decimal, or hexadecimal after "0x"/"0X" when the text after the leading blanks is 3 to 10
// characters long; digits up to the first other character; the default for an empty text or
// a decimal text without any digit. Wraps at 32 bits.
int ParseNumber(const wchar_t* text, int defaultValue);
int ParseNumber(const std::wstring& text, int defaultValue);

// Replaces every `from` by `to`; the number of replacements (0, and nothing changed, when
// from equals to).
int ReplaceChar(wchar_t* text, wchar_t from, wchar_t to);
int ReplaceChar(std::wstring& text, wchar_t from, wchar_t to);

// Lists split in place: every separator became a terminator while the text kept its length,
// so that the items lie one after the other up to `end`. The item after `item`, or null.
const wchar_t* NextItem(const wchar_t* item, const wchar_t* end);
// The item after `item` (or null), and when there is one, its text without leading blanks and
// tabs and without trailing white space in `out`; at the end `out` stays as it was.
const wchar_t* NextItemTrimmed(const wchar_t* item, const wchar_t* end, std::wstring& out);

// The items of a list (empty items included), trimmed of blanks and tabs when asked.
std::vector<std::wstring> SplitItems(const std::wstring& text, wchar_t separator, bool trimmed);
// Without leading blanks and tabs and without trailing white space.
std::wstring TrimItem(const std::wstring& text);
