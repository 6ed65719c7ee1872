#include "capi_factory.h"

// The CryptoAPI engines are not part of the library yet: no name creates an
// engine object.
TCryptoEngine* CreateCapiEngine(const wchar_t*) { return nullptr; }
