#include "ExtLibs.h"

#include <mutex>
#include <vector>

#include "RGenUtil.h"
#include "SysUtils.h"

const wchar_t kNorvikRootMacro[] = L"%NorvikRoot%";

namespace {

const char kRootAlreadySet[] = "Could not set NorvikRoot to '%s'. Already set to '%s'.";
const wchar_t kPathVariable[] = L"Path";
const wchar_t* const kRootSubFolders[] = {L"EXE\\", L"SYSTEM\\", L"USER\\"};

// The process root folder and the search-folder list.
struct TRootState {
  std::mutex Lock;
  std::wstring Root;
  std::vector<std::wstring> SearchFolders;
};

TRootState& RootState() {
  static TRootState State;
  return State;
}

wchar_t AsciiLower(wchar_t C) { return (C >= L'A' && C <= L'Z') ? C - L'A' + L'a' : C; }
wchar_t AsciiUpper(wchar_t C) { return (C >= L'a' && C <= L'z') ? C - L'a' + L'A' : C; }

std::wstring AsciiLowerCase(std::wstring S) {
  for (wchar_t& C : S) C = AsciiLower(C);
  return S;
}

std::wstring AsciiUpperCase(std::wstring S) {
  for (wchar_t& C : S) C = AsciiUpper(C);
  return S;
}

std::wstring WithTrailingDelimiter(const std::wstring& S) {
  if (!S.empty() && S.back() == L'\\') return S;
  return S + L'\\';
}

// Position of the macro in Text at or after From (ASCII case ignored).
size_t FindMacro(const std::wstring& Text, size_t From) {
  const std::wstring Lower = AsciiLowerCase(Text);
  return Lower.find(AsciiLowerCase(kNorvikRootMacro), From);
}

std::wstring ReadPathVariable() {
  DWORD N = GetEnvironmentVariableW(kPathVariable, nullptr, 0);
  if (N == 0) return std::wstring();
  std::vector<wchar_t> Buf(N);
  N = GetEnvironmentVariableW(kPathVariable, Buf.data(), N);
  return std::wstring(Buf.data(), N);
}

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

void SetNorvikRoot(const std::wstring& Root) {
  TRootState& State = RootState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  if (!State.Root.empty()) {
    if (WithTrailingDelimiter(State.Root) == WithTrailingDelimiter(Root)) return;
    throw Exception(FormatA(kRootAlreadySet, WideToAnsi(Root).c_str(),
                            WideToAnsi(State.Root).c_str()));
  }
  const std::wstring NewRoot = WithTrailingDelimiter(Root);
  std::vector<std::wstring> Folders;
  for (const wchar_t* Sub : kRootSubFolders) Folders.push_back(NewRoot + Sub);
  State.Root = NewRoot;
  State.SearchFolders.insert(State.SearchFolders.end(), Folders.begin(), Folders.end());
  AddDirectoriesToPath(Folders);
}

std::wstring GetNorvikRoot() {
  std::lock_guard<std::mutex> Guard(RootState().Lock);
  return RootState().Root;
}

std::vector<std::wstring> GetSearchFolders() {
  std::lock_guard<std::mutex> Guard(RootState().Lock);
  return RootState().SearchFolders;
}

void AddDirectoriesToPath(const std::vector<std::wstring>& Directories) {
  const std::wstring Read = ReadPathVariable();
  const std::wstring Lower = AsciiLowerCase(Read);
  std::wstring Value = Read;
  for (const std::wstring& Dir : Directories) {
    if (Value.empty()) {
      Value = Dir;
      continue;
    }
    // Searched in the value as read, first occurrence only.
    const size_t At = Lower.find(AsciiLowerCase(Dir));
    const size_t End = At + Dir.size();
    const bool Present = At != std::wstring::npos && (End == Lower.size() || Lower[End] == L';');
    if (!Present) Value += L';' + Dir;
  }
  if (AsciiLowerCase(Value) != Lower) SetEnvironmentVariableW(kPathVariable, Value.c_str());
}

std::wstring ExpandRootMacro(const std::wstring& Path, const std::wstring& Root) {
  if (Path.empty()) return Path;
  const size_t MacroLen = wcslen(kNorvikRootMacro);
  if (FindMacro(Path.substr(0, MacroLen), 0) != 0) return Path;
  std::wstring Rest = Path.substr(MacroLen);
  if (!Rest.empty() && Rest[0] == L'\\') Rest.erase(0, 1);
  return AsciiUpperCase(Root + Rest);
}

std::wstring ExpandRootMacroAll(const std::wstring& Path, const std::wstring& Root) {
  const size_t MacroLen = wcslen(kNorvikRootMacro);
  std::wstring Text = Path;
  size_t From = 0;
  for (;;) {
    const size_t At = FindMacro(Text, From);
    if (At == std::wstring::npos) return Text;
    std::wstring Rest = Text.substr(At + MacroLen);
    if (!Rest.empty() && Rest[0] == L'\\') Rest.erase(0, 1);
    Text = Text.substr(0, At) + Root + Rest;
    // A root that itself holds the macro is not expanded again.
    From = At + Root.size();
  }
}

std::wstring ExpandRootMacroWithSlash(const std::wstring& Path, const std::wstring& Root) {
  std::wstring Result;
  AddSlash(ExpandRootMacro(Path, Root), Result);
  return Result;
}
