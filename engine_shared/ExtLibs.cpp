#include "ExtLibs.h"

#include <vector>

namespace {

const wchar_t kLongPathPrefix[] = L"\\\\?\\";

std::wstring TrimBlanks(const std::wstring& S) {
  size_t First = 0, Last = S.size();
  while (First < Last && S[First] <= L' ') ++First;
  while (Last > First && S[Last - 1] <= L' ') --Last;
  return S.substr(First, Last - First);
}

// The module that holds this code (the engine library, or the program that
// links the shared units statically).
HMODULE ThisModule() {
  HMODULE Module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &Module);
  return Module;
}

}  // namespace

std::wstring GetModuleFileNameTrimmed(HMODULE Module) {
  std::vector<wchar_t> Buf(MAX_PATH + 1);
  for (;;) {
    DWORD N = GetModuleFileNameW(Module, Buf.data(), static_cast<DWORD>(Buf.size()));
    if (N == 0) return std::wstring();
    if (N < Buf.size()) return TrimBlanks(std::wstring(Buf.data(), N));
    if (Buf.size() >= 32768) return TrimBlanks(std::wstring(Buf.data(), N));
    Buf.resize(Buf.size() * 2);
  }
}

std::wstring GetThisModuleFileName() {
  std::wstring Name = GetModuleFileNameTrimmed(ThisModule());
  if (Name.rfind(kLongPathPrefix, 0) == 0) Name.erase(0, wcslen(kLongPathPrefix));
  return Name;
}
