// Text helpers of the bridge: UTF-8 inside, UTF-16 at every W call, and the
// small ASCII operations the units share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);
// Text in the system's 8-bit code page to UTF-8.
std::string AnsiToUtf8(std::string_view Text);

std::string LowerCaseAscii(std::string_view Text);
std::string UpperCaseAscii(std::string_view Text);
bool SameTextAscii(std::string_view A, std::string_view B);
// Removes characters of code 32 and below at both ends (bytes of UTF-8
// sequences are above 127 and stay).
std::string TrimCtl(std::string_view Text);

// Upper-case hexadecimal with at least Digits digits, never cut.
std::string IntToHex(uint64_t Value, int Digits);
// Whole decimal text (optional sign, no blanks) that fits 32 bits.
bool TryStrToInt(std::string_view Text, int32_t& Value);

// The system's message for an error code, without trailing blanks and dots.
std::string SysErrorMessage(DWORD Code);
