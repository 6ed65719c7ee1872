/*
 * TLibraryModule owns one module: it frees it on destruction or reassignment and hands it over on
 * move. BindFunctions fills each table slot and sorts the missing names by their kind.
 */
#include "Cryp_dll.h"

#include <cstring>

#include "DbugIntf.h"

namespace {

const wchar_t kMissingFunctionLine[] = L" - can not find function ";

// Exported names are ASCII.
std::wstring AsciiToWide(const char* S) { return std::wstring(S, S + strlen(S)); }

}  // namespace

TLibraryModule& TLibraryModule::operator=(TLibraryModule&& Other) noexcept {
  if (this != &Other) {
    // The current module is freed first; the other object is then left empty by Release.
    Reset();
    FModule = Other.Release();
  }
  return *this;
}

TLibraryModule TLibraryModule::Load(const wchar_t* Name, DWORD* LastError) {
  HMODULE Module = Name ? LoadLibraryW(Name) : nullptr;
  // GetLastError is read directly after the failed load, so no other call can overwrite it.
  if (LastError != nullptr) *LastError = Module ? ERROR_SUCCESS : GetLastError();
  return TLibraryModule(Module);
}

HMODULE TLibraryModule::Release() noexcept {
  HMODULE Module = FModule;
  FModule = nullptr;
  return Module;
}

void TLibraryModule::Reset() noexcept {
  if (FModule != nullptr) FreeLibrary(FModule);
  FModule = nullptr;
}

TBindResult BindFunctions(HMODULE Module, std::span<const TBindEntry> Table,
                          const wchar_t* LogContext) {
  TBindResult Result;
  for (const TBindEntry& Entry : Table) {
    FARPROC Proc = Module ? GetProcAddress(Module, Entry.Name) : nullptr;
    // The slot is written even when Proc is null, so rebinding clears slots the new module lacks.
    Entry.Assign(Entry.Slot, Proc);
    if (Proc != nullptr) continue;
    if (Entry.Kind == TBindKind::Required) {
      Result.MissingRequired.push_back(Entry.Name);
    } else {
      Result.MissingOptional.push_back(Entry.Name);
    }
    if (LogContext != nullptr && IsDebugCallBackSet()) {
      SendDebug(LogContext + (kMissingFunctionLine + AsciiToWide(Entry.Name)));
    }
  }
  return Result;
}
