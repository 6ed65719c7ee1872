// What engine_mpro's exported interface does differently from engine_capi's:
// its engine, its compatible engine names and its guard values. The functions
// themselves are the shared ones; names and ordinals in the .def files.
#include "EngineExports.h"

namespace {

const wchar_t* const kCompatibleEngines[] = {
    L"Ms Crypto API 2.0", L"Message-PRO", L"LirSSL", L"ARD Token GOST", nullptr,
};

bool IsMproCompatible(const wchar_t* aEngineName) {
  return IsEngineNameIn(aEngineName, kCompatibleEngines);
}

// The Message-PRO engine is not part of the library yet.
TCryptoEngine* CreateMproEngine(const wchar_t*) { return nullptr; }

}  // namespace

const TEngineExportTraits EngineExportTraits = {
    &CreateMproEngine,
    &IsMproCompatible,
    -102,  // an operation that fails
    -102,  // InstallCertsInMyStore that fails
};
