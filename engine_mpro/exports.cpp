// What engine_mpro's exported interface does differently from engine_capi's:
// its engine, its compatible engine names and its guard values. The functions
// themselves are the shared ones; names and ordinals in the .def files.
#include "EngineExports.h"
#include "ce_mpro.h"

namespace {

const wchar_t* const kCompatibleEngines[] = {
    L"Ms Crypto API 2.0", L"Message-PRO", L"LirSSL", L"ARD Token GOST", nullptr,
};

bool IsMproCompatible(const wchar_t* aEngineName) {
  return IsEngineNameIn(aEngineName, kCompatibleEngines);
}

// Every name gives a new Message-PRO engine object.
TCryptoEngine* CreateMproEngine(const wchar_t*) { return new TMPro2xCryptoEngine; }

}  // namespace

const TEngineExportTraits EngineExportTraits = {
    &CreateMproEngine,
    &IsMproCompatible,
    -102,  // an operation that fails
    -102,  // InstallCertsInMyStore that fails
};
