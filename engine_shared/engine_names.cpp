/*
 * Tells whether a wide engine name equals one of seven fixed names by a plain wcscmp scan; a null
 * name returns false without scanning.
 */
#include "engine_names.h"

#include <cwchar>

namespace {
// Compared whole and case-sensitively.
const wchar_t* const kCompatibleEngines[] = {
    L"Validata Crypto Engine", L"Ms Crypto API 2.0", L"CryptoPro CSP/1.1",
    L"Message-PRO",            L"LirSSL",            L"OpenSSL",
    L"ARD Token GOST",
};
}  // namespace

bool IsCompatibleEngineName(const wchar_t* name) {
  if (name == nullptr) return false;
  for (const wchar_t* known : kCompatibleEngines) {
    if (std::wcscmp(known, name) == 0) return true;
  }
  return false;
}
