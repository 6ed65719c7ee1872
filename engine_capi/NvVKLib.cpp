/*
 * Drives one password request through the dialog library. Every wrapper loads the library if
 * needed and looks its export up by name, so each failure gets its own code. RequestPassword
 * creates the form, then sets the password field, the length limit, the new-password flag, the
 * title and the hint in that order. It then shows the form and reads the field, and the first
 * nonzero result ends the chain. Once a form exists, it is closed and the library unloaded on
 * every path.
 */
#include "NvVKLib.h"

#include <mutex>
#include <vector>

#include "Cryp_dll.h"
#include "ExtLibs.h"
#include "NvStrings.h"
#include "NvVKCnst.h"

namespace {

// The exports of the dialog library (stdcall, UTF-16 texts).
using TNvVKForm = void*;
using TNewForm = TNvVKForm(WINAPI*)();
using TSetParamData = int32_t(WINAPI*)(TNvVKForm Form, int32_t ParamId, int32_t Value, const wchar_t* FieldName,
                                       const wchar_t* TextValue);
using TShow = int32_t(WINAPI*)(TNvVKForm Form);
using TGetInputValue = int32_t(WINAPI*)(TNvVKForm Form, const wchar_t* FieldName, wchar_t* Buffer, int32_t* Length);
using TClose = int32_t(WINAPI*)(TNvVKForm Form);

const wchar_t kLogContext[] = L"NvVKLib";

// Recursive so that LoadNvVK and UnloadNvVK, which take it again, do not deadlock when called
// while RequestPassword holds it.
std::recursive_mutex& NvVKLock() {
  static std::recursive_mutex Lock;
  return Lock;
}

// The loaded library (owned by this unit; freed when the unit finalises).
TLibraryModule& NvVKModule() {
  static TLibraryModule Module;
  return Module;
}

// The folder of this module's file with its final separator, e.g. dir\engine.dll gives dir\; empty
// when the path has no separator.
std::wstring OwnFolder() {
  const std::wstring Self = GetThisModuleFileName();
  const size_t P = Self.find_last_of(L"\\/");
  return P == std::wstring::npos ? std::wstring() : Self.substr(0, P + 1);
}

// One export, looked up now (no cached pointer); null when the library
// cannot be loaded or lacks the name. Loaded reports which of the two.
template <class Fn>
Fn LookUp(const char* Name, bool& Loaded) {
  Fn Proc = nullptr;
  // Each lookup goes through LoadNvVK, which returns at once when the library is loaded, so a
  // wrapper also works when called on its own.
  Loaded = LoadNvVK();
  if (!Loaded) return nullptr;
  // An optional binding leaves Proc null for a missing export instead of failing, so the callers
  // can tell a missing name from an unloadable library.
  const TBindEntry Table[] = {BindEntry(Name, Proc, TBindKind::Optional)};
  BindFunctions(NvVKModule().Handle(), Table, kLogContext);
  return Proc;
}

int32_t NvVKNewForm(TNvVKForm& Form) {
  bool Loaded = false;
  auto Proc = LookUp<TNewForm>("NewForm", Loaded);
  if (!Loaded) return NvVKNotLoadable;
  if (!Proc) return NvVKNoExport;
  // Form is written only here; on either failure the caller's value stays as it was.
  Form = Proc();
  return 0;
}

int32_t NvVKSetParamData(TNvVKForm Form, int32_t ParamId, int32_t Value, const wchar_t* FieldName,
                         const wchar_t* TextValue) {
  bool Loaded = false;
  auto Proc = LookUp<TSetParamData>("SetParamData", Loaded);
  if (!Loaded) return NvVKNotLoadable;
  if (!Proc) return NvVKNoSetParamData;
  // The library's own result is passed on unchanged, so a nonzero value from it stops
  // RequestPassword's chain just like the wrapper codes.
  return Proc(Form, ParamId, Value, FieldName, TextValue);
}

int32_t NvVKShow(TNvVKForm Form) {
  bool Loaded = false;
  auto Proc = LookUp<TShow>("Show", Loaded);
  if (!Loaded) return NvVKNotLoadable;
  if (!Proc) return NvVKNoShow;
  return Proc(Form);
}

int32_t NvVKGetInputValue(TNvVKForm Form, const wchar_t* FieldName, wchar_t* Buffer, int32_t& Length) {
  bool Loaded = false;
  auto Proc = LookUp<TGetInputValue>("GetInputValue", Loaded);
  if (!Loaded) return NvVKNotLoadable;
  if (!Proc) return NvVKNoExport;
  return Proc(Form, FieldName, Buffer, &Length);
}

int32_t NvVKClose(TNvVKForm Form) {
  bool Loaded = false;
  auto Proc = LookUp<TClose>("Close", Loaded);
  if (!Loaded) return NvVKNotLoadable;
  if (!Proc) return NvVKNoExport;
  // Close's own result is dropped: once the export exists this wrapper reports 0.
  Proc(Form);
  return 0;
}

// Reads the field "Pass": its length first, then its characters. The
// password leaves this function only on success; the work buffer is wiped.
int32_t ReadPassword(TNvVKForm Form, std::wstring& Password) {
  int32_t Length = 0;
  // The first call passes no buffer and learns the length; a nonzero answer returns at once with
  // Password untouched.
  if (int32_t r = NvVKGetInputValue(Form, NvVKPassField, nullptr, Length)) return r;
  if (Length < 0) Length = 0;
  // Length + 1 zeroed elements, e.g. 9 for a length of 8; only Filled of them are copied out.
  std::vector<wchar_t> Buffer(static_cast<size_t>(Length) + 1, L'\0');
  int32_t Filled = Length;
  int32_t r = NvVKGetInputValue(Form, NvVKPassField, Buffer.data(), Filled);
  if (r == 0) {
    // A reported count outside 0..Length is clamped to Length, so the copy stays inside the
    // buffer.
    if (Filled < 0 || Filled > Length) Filled = Length;
    // The old password text is wiped before it is replaced.
    SecureZeroMemory(Password.data(), Password.size() * sizeof(wchar_t));
    Password.assign(Buffer.data(), static_cast<size_t>(Filled));
  }
  SecureZeroMemory(Buffer.data(), Buffer.size() * sizeof(wchar_t));
  return r;
}

}  // namespace

bool LoadNvVK() {
  std::lock_guard<std::recursive_mutex> Lock(NvVKLock());
  TLibraryModule& Module = NvVKModule();
  // Already loaded: nothing to do, which is what keeps the per-call lookups cheap.
  if (Module) return true;
  // Beside the engine library itself, by its full path.
  const std::wstring Beside = OwnFolder() + NvVKLibraryName;
  // Only an existing file, not a folder of that name, is tried by full path.
  const DWORD Attributes = GetFileAttributesW(Beside.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // The error box for a file that cannot be opened is suppressed for this load, and the old mode
    // is restored right after.
    const UINT OldMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies resolve
    // from its folder first.
    HMODULE H = LoadLibraryExW(Beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetErrorMode(OldMode);
    if (H) {
      Module = TLibraryModule(H);
      return true;
    }
  }
  // The system's search without the current folder: the library receives
  // passwords, so a file planted in the working folder must never serve.
  if (HMODULE H = NvLoadLibrary(NvVKLibraryName)) {
    Module = TLibraryModule(H);
    return true;
  }
  return false;
}

void UnloadNvVK() {
  std::lock_guard<std::recursive_mutex> Lock(NvVKLock());
  NvVKModule().Reset();
}

int32_t RequestPassword(const std::wstring& Title, const std::wstring& Prompt, const std::wstring& Hint,
                        std::wstring& Password, int32_t MaxLength, bool bNewPassword) {
  std::lock_guard<std::recursive_mutex> Lock(NvVKLock());
  TNvVKForm Form = nullptr;
  // A failed NewForm leaves no form to close, but the library may already be loaded, so it is
  // unloaded before returning.
  int32_t Result = NvVKNewForm(Form);
  if (Result != 0) {
    UnloadNvVK();
    return Result;
  }
  // The field is created first because the length limit below names that field.
  Result = NvVKSetParamData(Form, NvVKParamField, 1, NvVKPassField, Prompt.c_str());
  if (Result == 0 && MaxLength != -1)
    Result = NvVKSetParamData(Form, NvVKParamMaxLength, MaxLength, NvVKPassField, nullptr);
  if (Result == 0)
    Result = NvVKSetParamData(Form, NvVKParamNewPassword, 0, nullptr, BooleanToText(bNewPassword).c_str());
  if (Result == 0) Result = NvVKSetParamData(Form, NvVKParamTitle, 0, nullptr, Title.c_str());
  if (Result == 0) Result = NvVKSetParamData(Form, NvVKParamHint, 0, nullptr, Hint.c_str());
  if (Result == 0) Result = NvVKShow(Form);
  if (Result == 0) Result = ReadPassword(Form, Password);
  // Close and unload run even after a failed step; their results never replace Result.
  NvVKClose(Form);
  UnloadNvVK();
  return Result;
}
