#include "capi_factory.h"

#include <cwchar>

#include "ce_capi2.h"

namespace {

const wchar_t kCapiEngineName[] = L"Ms Crypto API 2.0";

}  // namespace

// "CryptoPro CSP/1.1" names the CryptoPro flavour of the engine, which the
// library does not carry yet: it gives null like any unknown name.
TCryptoEngine* CreateCapiEngine(const wchar_t* aEngineName) {
  if (aEngineName == nullptr) return nullptr;
  if (std::wcscmp(aEngineName, kCapiEngineName) == 0) return new TCryptoAPI20Engine;
  return nullptr;
}
