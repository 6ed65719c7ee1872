#pragma once
// The exported interface of the engine libraries: one set of stdcall
// functions (EngineExports.cpp), with names and ordinals fixed by each
// library's .def files. What differs between the libraries is given once by
// each of them in EngineExportTraits.
#include <cstdint>

#include "cryptobj.h"

struct TEngineExportTraits {
  // Creates a new engine object for the name, or null for a name the library
  // does not serve. May raise; GetCryptObj then answers null.
  TCryptoEngine* (*CreateEngine)(const wchar_t* aEngineName);
  // CheckCompatibles: 1 for the names the library declares compatible.
  bool (*IsCompatibleEngine)(const wchar_t* aEngineName);
  // Answer of a guarded operation when it raises or gets no engine object.
  int32_t OperationGuard;
  // The same for InstallCertsInMyStore.
  int32_t InstallCertsGuard;
};

// Defined by each engine library.
extern const TEngineExportTraits EngineExportTraits;

// True when Name equals one of Names (a null-terminated array) whole and
// case-sensitively; false for a null Name.
bool IsEngineNameIn(const wchar_t* Name, const wchar_t* const* Names);
