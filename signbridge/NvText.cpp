/*
 * Converts between the UTF-8 strings used inside the bridge and the UTF-16 or ANSI text of Windows
 * calls, and provides ASCII-only case, trim, hex and integer helpers. Each conversion asks Windows
 * for the output length first and then converts into a buffer of exactly that size. The case
 * helpers touch only the letters A to Z, so multibyte UTF-8 sequences pass through unchanged.
 * SysErrorMessage lets the system allocate the message buffer and frees it before returning.
 */
#include "NvText.h"

#include <charconv>

std::wstring Utf8ToWide(std::string_view Text) {
  if (Text.empty()) return {};
  // The first call, with no buffer, measures the output length; the second fills a string of
  // exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring r(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), r.data(), n);
  return r;
}

std::string WideToUtf8(std::wstring_view Text) {
  if (Text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), r.data(), n, nullptr,
                      nullptr);
  return r;
}

std::string AnsiToUtf8(std::string_view Text) {
  if (Text.empty()) return {};
  // CP_ACP is the system's ANSI code page; the text passes through UTF-16 on its way to UTF-8.
  int n = MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), w.data(), n);
  return WideToUtf8(w);
}

std::string LowerCaseAscii(std::string_view Text) {
  std::string r(Text);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string UpperCaseAscii(std::string_view Text) {
  std::string r(Text);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Strings of different lengths never match; otherwise letters are folded to lower case one byte at
// a time, so "Dir" equals "dIR".
bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string TrimCtl(std::string_view Text) {
  size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= 32) --e;
  return std::string(Text.substr(b, e - b));
}

std::string IntToHex(uint64_t Value, int Digits) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  do {
    // Digits are prepended from the lowest nibble up; the do-while makes zero produce "0".
    r.insert(r.begin(), kHex[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  // Pads only, never cuts: 255 with Digits 4 gives "00FF", and 0x12345 with Digits 4 stays
  // "12345".
  if (static_cast<int>(r.size()) < Digits) r.insert(0, static_cast<size_t>(Digits) - r.size(), '0');
  return r;
}

bool TryStrToInt(std::string_view Text, int32_t& Value) {
  if (Text.empty()) return false;
  const char* b = Text.data();
  const char* e = b + Text.size();
  // std::from_chars accepts a leading "-" but not "+", so a plus sign is skipped by hand; a lone
  // "+" is rejected.
  if (*b == '+') ++b;
  if (b == e) return false;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Fails on out-of-range values and on trailing characters, e.g. "12a" or "99999999999".
  if (ec != std::errc() || p != e) return false;
  Value = v;
  return true;
}

std::string SysErrorMessage(DWORD Code) {
  wchar_t* Buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
  std::wstring w;
  // n is the character count of the system-allocated message, which is freed with LocalFree.
  if (n != 0 && Buf) w.assign(Buf, n);
  if (Buf) LocalFree(Buf);
  while (!w.empty() && (w.back() <= L' ' || w.back() == L'.')) w.pop_back();
  return WideToUtf8(w);
}
