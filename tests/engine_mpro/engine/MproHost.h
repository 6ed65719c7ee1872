#pragma once
// A host of engine_mpro.dll: the shared engine host with this library's name.
#include "../../common/EngineHost.h"

class TMproHost : public TEngineHost {
 public:
  explicit TMproHost(const wchar_t* LibraryName = L"engine_mpro.dll")
      : TEngineHost(LibraryName, L"Message-PRO") {}
};
