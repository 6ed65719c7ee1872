// Exported interface of engine_capi (stdcall, names and ordinals in the .def files).
#include <windows.h>

#include "Co_types.h"
#include "engine_names.h"

extern "C" {

int32_t CO_STDCALL CheckCompatibles(const wchar_t* aEngineName) {
  return IsCompatibleEngineName(aEngineName) ? 1 : 0;
}

}  // extern "C"
