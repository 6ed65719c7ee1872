#pragma once
// The one place where engine_capi creates its engine objects.
#include "cryptobj.h"

// A new engine object for "Ms Crypto API 2.0" or "CryptoPro CSP/1.1"
// (compared whole and case-sensitively); null for any other name.
TCryptoEngine* CreateCapiEngine(const wchar_t* aEngineName);
