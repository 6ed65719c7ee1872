/*
 * Formats printf-style text and converts between the ANSI code page and UTF-16. The conversions
 * ask the Win32 call for the needed length first, then fill a string of exactly that length.
 * FormatA passes its arguments on to FormatAV, and the Wine check runs once and is cached.
 */
#include "SysUtils.h"

#include <windows.h>

#include <cstdio>
#include <vector>

std::string FormatAV(const char* Fmt, va_list Args) {
  va_list copy;
  // Measuring uses up a va_list, so a copy is measured and Args is kept for the real pass.
  va_copy(copy, Args);
  int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  // A format error (negative n) and an empty result both give an empty string.
  if (n <= 0) return std::string();
  // The extra char holds the terminator that vsnprintf writes, and the resize then cuts it off.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), Fmt, Args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string FormatA(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string out = FormatAV(Fmt, args);
  va_end(args);
  return out;
}

std::wstring FormatW(const wchar_t* Fmt, ...) {
  // vswprintf gives no needed size: grow the buffer until the text fits.
  for (size_t Size = 2048; Size <= 65536; Size *= 4) {
    std::wstring Out(Size, L'\0');
    va_list Args;
    // The list is started again on every try, because the previous call used it up.
    va_start(Args, Fmt);
    const int N = std::vswprintf(Out.data(), Out.size(), Fmt, Args);
    va_end(Args);
    if (N >= 0) {
      Out.resize(static_cast<size_t>(N));
      return Out;
    }
  }
  return std::wstring();
}

std::wstring AnsiToWide(const std::string& S) {
  if (S.empty()) return std::wstring();
  // A zero length from a failed conversion leaves the result empty.
  int n = MultiByteToWideChar(CP_ACP, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, S.data(), static_cast<int>(S.size()), out.data(), n);
  return out;
}

std::string WideToAnsi(const std::wstring& S) {
  if (S.empty()) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, S.data(), static_cast<int>(S.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, S.data(), static_cast<int>(S.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

bool IsWine() {
  // A static local, so the lookup runs once, on the first call.
  static const bool Wine = [] {
    HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
    return Ntdll != nullptr && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
  }();
  return Wine;
}
