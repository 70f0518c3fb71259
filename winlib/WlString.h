// String-table loading and printf-style formatting into std::wstring.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

namespace wl {

// The string with the given id from the string table of the module (or of the given
// instance); empty when there is none. Any length.
std::wstring LoadResString(UINT id, HINSTANCE instance = nullptr);

// Formats with the Windows rules for wide formats, as the string table's texts are written:
// %s and %c take wide arguments, %hs and %hc (and %S, %C) narrow ones, %ls and %lc wide ones;
// %I64d/%I64u/%I64x take 64-bit integers. Everything else is as in C.
std::wstring Format(const wchar_t* format, ...);
std::wstring FormatV(const wchar_t* format, va_list args);
// Format with a string-table text as the format.
std::wstring FormatRes(UINT id, ...);

// The Windows-rule format rewritten into the C library's wide rules (exposed for tests).
std::wstring ToIsoFormat(const wchar_t* format);

// Leading and trailing blanks, tabs, CR and LF removed.
std::wstring Trim(const std::wstring& text);

} // namespace wl
