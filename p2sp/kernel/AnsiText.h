// Conversions between wide text and the ANSI code page of the system (implemented with the
// Windows code-page functions beside the other engine helpers). This header itself needs no
// Windows header, so that the parsers that convert text stay pure.
#pragma once

#include <cstddef>
#include <string>

// They write only when the converted text with its terminator is shorter than the capacity
// (a second terminator follows the first); false otherwise or on a null argument.
bool WideToAnsi(const wchar_t* text, char* out, size_t capacity);
bool AnsiToWide(const char* text, wchar_t* out, size_t capacity);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
