/*
 * Creates a new engine object for one of two fixed engine names, matched whole and
 * case-sensitively; a null or unknown name gives null.
 */
#include "capi_factory.h"

#include <cwchar>

#include "ce_capi2.h"
#include "ce_cpro.h"

namespace {

const wchar_t kCapiEngineName[] = L"Ms Crypto API 2.0";
const wchar_t kCryptoProEngineName[] = L"CryptoPro CSP/1.1";

}  // namespace

TCryptoEngine* CreateCapiEngine(const wchar_t* aEngineName) {
  if (aEngineName == nullptr) return nullptr;
  if (std::wcscmp(aEngineName, kCapiEngineName) == 0) return new TCryptoAPI20Engine;
  if (std::wcscmp(aEngineName, kCryptoProEngineName) == 0) return new TCryptoPro11Engine;
  return nullptr;
}
