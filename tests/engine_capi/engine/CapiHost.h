#pragma once
// A host of engine_capi.dll: the shared engine host with this library's name
// and its CryptoAPI engine as the default engine name.
#include "../../common/EngineHost.h"

class TCapiHost : public TEngineHost {
 public:
  explicit TCapiHost(const wchar_t* LibraryName = L"engine_capi.dll")
      : TEngineHost(LibraryName, L"Ms Crypto API 2.0") {}
};
