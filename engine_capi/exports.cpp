// What engine_capi's exported interface does differently from engine_mpro's:
// its engines, its compatible engine names and its guard values. The
// functions themselves are the shared ones; names and ordinals in the .def files.
#include "EngineExports.h"
#include "capi_factory.h"

namespace {

const wchar_t* const kCompatibleEngines[] = {
    L"Validata Crypto Engine", L"Ms Crypto API 2.0", L"CryptoPro CSP/1.1", L"Message-PRO",
    L"LirSSL",                 L"OpenSSL",           L"ARD Token GOST",    nullptr,
};

bool IsCapiCompatible(const wchar_t* aEngineName) {
  return IsEngineNameIn(aEngineName, kCompatibleEngines);
}

}  // namespace

const TEngineExportTraits EngineExportTraits = {
    &CreateCapiEngine,
    &IsCapiCompatible,
    3,   // an operation that fails
    -1,  // InstallCertsInMyStore that fails
};
