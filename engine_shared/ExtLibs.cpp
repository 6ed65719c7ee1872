/*
 * Keeps the per-process root folder and its search-folder list behind one mutex, adds those
 * folders to the process "Path" variable, and expands the root macro in paths. SetNorvikRoot fills
 * the state that GetSearchFolders reads, and FindLibraryFile feeds NvLoadLibrary, which
 * LoadLibraryLogged uses as its last step, logging each step through the debug callback. The rest
 * reads module and process image names, file versions and single INI values; these readers answer
 * an empty text, false, 0 or the given default when Windows cannot give the value.
 */
#include "ExtLibs.h"

#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "DbugIntf.h"

#include "RGenUtil.h"
#include "SysUtils.h"

const wchar_t kNorvikRootMacro[] = L"%NorvikRoot%";

namespace {

// printf-style format: the new root goes into the first %s and the stored root into the second,
// both converted to ANSI.
const char kRootAlreadySet[] = "Could not set NorvikRoot to '%s'. Already set to '%s'.";
const wchar_t kPathVariable[] = L"Path";
// Each sub-folder keeps its trailing "\" so a file name can be appended directly, as
// FindLibraryFile does with Entry + Name.
const wchar_t* const kRootSubFolders[] = {L"EXE\\", L"SYSTEM\\", L"USER\\"};

// The process root folder and the search-folder list.
struct TRootState {
  // Guards both Root and SearchFolders; every reader and writer below takes it.
  std::mutex Lock;
  // Empty means no root set yet; once set it always ends in "\".
  std::wstring Root;
  // Only ever grows: SetNorvikRoot appends and nothing removes.
  std::vector<std::wstring> SearchFolders;
};

// A function-local static is built on first use, thread-safely under C++11, so callers in other
// units never depend on static initialization order.
TRootState& RootState() {
  static TRootState State;
  return State;
}

// Only A-Z are folded, so results never depend on the current locale; other letters compare
// exactly.
wchar_t AsciiLower(wchar_t C) { return (C >= L'A' && C <= L'Z') ? C - L'A' + L'a' : C; }

std::wstring AsciiLowerCase(std::wstring S) {
  for (wchar_t& C : S) C = AsciiLower(C);
  return S;
}

// Example: "C:\N" becomes "C:\N\", "C:\N\" stays, and an empty string becomes "\".
std::wstring WithTrailingDelimiter(const std::wstring& S) {
  if (!S.empty() && S.back() == L'\\') return S;
  return S + L'\\';
}

// Position of the macro in Text at or after From (ASCII case ignored).
size_t FindMacro(const std::wstring& Text, size_t From) {
  // Text is lower-cased whole on every call; folding never changes the length, so a position in
  // Lower is the same position in Text.
  const std::wstring Lower = AsciiLowerCase(Text);
  return Lower.find(AsciiLowerCase(kNorvikRootMacro), From);
}

std::wstring ReadPathVariable() {
  // A zero-size query returns the length including the terminating zero, or 0 when the variable is
  // missing or empty; the second call returns the length without the zero, which becomes the
  // string length.
  DWORD N = GetEnvironmentVariableW(kPathVariable, nullptr, 0);
  if (N == 0) return std::wstring();
  std::vector<wchar_t> Buf(N);
  N = GetEnvironmentVariableW(kPathVariable, Buf.data(), N);
  return std::wstring(Buf.data(), N);
}

const wchar_t kLongPathPrefix[] = L"\\\\?\\";


// The module that holds this code (the engine library, or the program that
// links the shared units statically).
HMODULE ThisModule() {
  // The address of this function identifies the module that contains it; UNCHANGED_REFCOUNT takes
  // no reference, so no FreeLibrary is owed. Module stays null on failure.
  HMODULE Module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &Module);
  return Module;
}

}  // namespace

std::wstring GetModuleFileNameTrimmed(HMODULE Module) {
  std::vector<wchar_t> Buf(MAX_PATH + 1);
  // GetModuleFileNameW returns the full buffer size when it truncates, so N equal to the size
  // means retry with double the room: 261, 522, and so on up to 33408 characters, after which the
  // truncated name is kept.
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
  // rfind at position 0 only tests the prefix: "\\?\C:\X\e.dll" becomes "C:\X\e.dll".
  if (Name.rfind(kLongPathPrefix, 0) == 0) Name.erase(0, wcslen(kLongPathPrefix));
  return Name;
}

void SetNorvikRoot(const std::wstring& Root) {
  TRootState& State = RootState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  // A repeat is compared with trailing delimiters normalized but case kept: a stored "C:\N\"
  // accepts "C:\N", while "c:\n" raises.
  if (!State.Root.empty()) {
    if (WithTrailingDelimiter(State.Root) == WithTrailingDelimiter(Root)) return;
    throw Exception(FormatA(kRootAlreadySet, WideToAnsi(Root).c_str(),
                            WideToAnsi(State.Root).c_str()));
  }
  // The folders are built before any state changes, so nothing is stored if building them fails.
  const std::wstring NewRoot = WithTrailingDelimiter(Root);
  std::vector<std::wstring> Folders;
  for (const wchar_t* Sub : kRootSubFolders) Folders.push_back(NewRoot + Sub);
  State.Root = NewRoot;
  // Root and its folders change together under the lock, and AddDirectoriesToPath still runs under
  // it, so two threads cannot both add a root.
  State.SearchFolders.insert(State.SearchFolders.end(), Folders.begin(), Folders.end());
  AddDirectoriesToPath(Folders);
}

std::wstring GetNorvikRoot() {
  // Returns a copy taken under the lock, so callers never read the string while SetNorvikRoot
  // changes it.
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
    // With Path missing or empty, the first directory becomes the whole value, with no leading
    // ";".
    if (Value.empty()) {
      Value = Dir;
      continue;
    }
    // Searched in the value as read, first occurrence only.
    const size_t At = Lower.find(AsciiLowerCase(Dir));
    // Present needs the match to end at the end of the value or at ";". Example: for Path
    // "C:\a;C:\ab" and Dir "C:\A", the match at 0 is followed by ";", so nothing is appended.
    const size_t End = At + Dir.size();
    const bool Present = At != std::wstring::npos && (End == Lower.size() || Lower[End] == L';');
    if (!Present) Value += L';' + Dir;
  }
  // The case-insensitive test means the variable is written only when a directory was really
  // appended.
  if (AsciiLowerCase(Value) != Lower) SetEnvironmentVariableW(kPathVariable, Value.c_str());
}

std::wstring ExpandRootMacro(const std::wstring& Path, const std::wstring& Root) {
  if (Path.empty()) return Path;
  const size_t MacroLen = wcslen(kNorvikRootMacro);
  // Only the first MacroLen characters are searched, so a macro later in Path is left alone. With
  // Root "C:\N\", "%norvikroot%\Bin" gives "C:\N\BIN", while "X\%NorvikRoot%" comes back
  // unchanged.
  if (FindMacro(Path.substr(0, MacroLen), 0) != 0) return Path;
  std::wstring Rest = Path.substr(MacroLen);
  // Dropping one "\" keeps the delimiter single when Root ends in "\", as SetNorvikRoot stores it.
  if (!Rest.empty() && Rest[0] == L'\\') Rest.erase(0, 1);
  return AsciiUpperCase(Root + Rest);
}

std::wstring ExpandRootMacroAll(const std::wstring& Path, const std::wstring& Root) {
  const size_t MacroLen = wcslen(kNorvikRootMacro);
  std::wstring Text = Path;
  size_t From = 0;
  for (;;) {
    // Example with Root "R\": "%NorvikRoot%\a;%NorvikRoot%b" becomes "R\a;%NorvikRoot%b" with From
    // 2, then "R\a;R\b", and the next search finds nothing.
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

// --- Library loading ----------------------------------------------------------

namespace {

const wchar_t kLoadStart[] = L"Start exec LoadLibrary: ";
const wchar_t kLoadCheck[] = L"Check Library %ls is loaded";
const wchar_t kLoadAlready[] = L"Library %ls already loaded Handle: %llu FullName: \"%ls\" version: %ls";
const wchar_t kLoadNotYet[] = L"Library \"%ls\" not loaded yet. %ls";
const wchar_t kLoadNearSelf[] = L"Try LoadLibrary near self: ";
const wchar_t kLoaded[] = L"Library %ls loaded Handle: %llu FullName: \"%ls\" version: %ls";
const wchar_t kNotLoaded[] = L"Library \"%ls\" not loaded. %ls";
const wchar_t kTryNvLoad[] = L"Try NvLoadLibrary: ";

// ":" counts too, so "C:x.dll" is treated as having a folder.
bool HasFolderPart(const std::wstring& Name) {
  return Name.find_first_of(L"\\/:") != std::wstring::npos;
}

std::wstring FileNamePart(const std::wstring& Name) {
  size_t P = Name.find_last_of(L"\\/:");
  return P == std::wstring::npos ? Name : Name.substr(P + 1);
}

std::wstring FolderPart(const std::wstring& Name) {
  size_t P = Name.find_last_of(L"\\/:");
  return P == std::wstring::npos ? std::wstring() : Name.substr(0, P + 1);
}

// A directory with the wanted name does not count as the file.
bool FileExistsW(const std::wstring& Path) {
  DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Handle values up to 32 count as a failed load.
bool IsGoodHandle(HMODULE H) { return reinterpret_cast<ULONG_PTR>(H) > 32; }

// The host program's folder: the first command-line item, expanded.
std::wstring HostProgramFolder() {
  // CommandLineToArgvW returns one block that LocalFree releases; the first item is the program as
  // it was started and may be relative.
  int Argc = 0;
  LPWSTR* Argv = CommandLineToArgvW(GetCommandLineW(), &Argc);
  std::wstring First;
  if (Argv != nullptr) {
    if (Argc > 0) First = Argv[0];
    LocalFree(Argv);
  }
  if (First.empty()) return std::wstring();
  // GetFullPathNameW resolves the item against the current folder; the first call gives the size
  // including the zero, the second the length without it. FolderPart keeps the trailing "\".
  DWORD N = GetFullPathNameW(First.c_str(), 0, nullptr, nullptr);
  if (N == 0) return std::wstring();
  std::vector<wchar_t> Buf(N + 1);
  LPWSTR FilePart = nullptr;
  N = GetFullPathNameW(First.c_str(), static_cast<DWORD>(Buf.size()), Buf.data(), &FilePart);
  return FolderPart(std::wstring(Buf.data(), N));
}

// A library named without a folder, searched in the system folders and the
// folders of the process search path; never in the current folder, so that
// a library planted there is not loaded. Empty when none holds it.
// Quirk: Wine still searches the current folder after SetDllDirectoryW(L""),
// so the search is made here rather than left to the loader.
std::wstring SearchLibraryWithoutCurrentFolder(const std::wstring& Name) {
  // Search order: system folder, Windows folder, then the Path entries in their order. A folder
  // name of MAX_PATH characters or more is skipped.
  std::vector<std::wstring> Dirs;
  wchar_t Buf[MAX_PATH + 1];
  UINT N = GetSystemDirectoryW(Buf, MAX_PATH);
  if (N > 0 && N < MAX_PATH) Dirs.emplace_back(Buf, N);
  N = GetWindowsDirectoryW(Buf, MAX_PATH);
  if (N > 0 && N < MAX_PATH) Dirs.emplace_back(Buf, N);
  const std::wstring PathVar = ReadPathVariable();
  size_t Pos = 0;
  // Pos <= size lets the last entry, and an empty variable, be visited once; Pos = End + 1 steps
  // past ";" and ends the loop after the last entry.
  while (Pos <= PathVar.size()) {
    size_t End = PathVar.find(L';', Pos);
    if (End == std::wstring::npos) End = PathVar.size();
    std::wstring Dir = TrimBlanks(PathVar.substr(Pos, End - Pos));
    // Quotes are removed from a quoted entry. Only drive paths longer than "C:" and UNC paths are
    // kept: "C:\Tools" stays, while "C:", "." and "bin" are dropped.
    if (Dir.size() >= 2 && Dir.front() == L'"' && Dir.back() == L'"') Dir = Dir.substr(1, Dir.size() - 2);
    // Relative entries (".", "bin") would name the current folder again.
    if ((Dir.size() > 2 && Dir[1] == L':') || Dir.compare(0, 2, L"\\\\") == 0)
      Dirs.push_back(Dir);
    Pos = End + 1;
  }
  for (const std::wstring& Dir : Dirs) {
    const std::wstring Candidate = WithTrailingDelimiter(Dir) + Name;
    if (FileExistsW(Candidate)) return Candidate;
  }
  return std::wstring();
}

void LogLoaded(const wchar_t* Fmt, const std::wstring& Name, HMODULE H) {
  // Without a debug callback nothing is formatted, so the version lookup costs nothing.
  if (!IsDebugCallBackSet()) return;
  std::wstring Full = GetModuleFileNameTrimmed(H), Version;
  GetFileVersionText(Full, Version);
  SendDebugFmt(Fmt, Name.c_str(), static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(H)),
               Full.c_str(), Version.c_str());
}

void LogNotLoaded(const wchar_t* Fmt, const std::wstring& Name, DWORD Error) {
  if (!IsDebugCallBackSet()) return;
  // SystemErrorText reads the thread's last error, so the code the caller saved is put back first;
  // calls made since may have changed it.
  SetLastError(Error);
  std::wstring Err;
  SystemErrorText(Err);
  SendDebugFmt(Fmt, Name.c_str(), Err.c_str());
}

}  // namespace

void FindLibraryFile(const std::wstring& Name, std::wstring& Path) {
  if (HasFolderPart(Name)) {
    Path = Name;
    return;
  }
  std::wstring Folder = HostProgramFolder();
  if (!Folder.empty() && FileExistsW(Folder + Name)) {
    Path = Folder + Name;
    return;
  }
  for (const std::wstring& Entry : GetSearchFolders())
    if (FileExistsW(Entry + Name)) {
      Path = Entry + Name;
      return;
    }
  // Name stays bare here when nothing was found; NvLoadLibrary takes a bare result to mean the
  // search must go on.
  Path = Name;
}

HMODULE NvLoadLibrary(const std::wstring& Name) {
  std::wstring Path;
  FindLibraryFile(Name, Path);
  // A bare Path means neither the host folder nor the root folders had the file; an empty result
  // from the own search fails with ERROR_MOD_NOT_FOUND without calling the loader.
  if (!HasFolderPart(Path)) {
    Path = SearchLibraryWithoutCurrentFolder(Path);
    if (Path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  // The error box is suppressed only for this load. With a full path,
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the library's own dependencies in its
  // folder first.
  UINT OldMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
  HMODULE H = LoadLibraryExW(Path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Saved before SetErrorMode and restored after it, so the caller reads the load's error.
  DWORD Error = GetLastError();
  SetErrorMode(OldMode);
  SetLastError(Error);
  return H;
}

HMODULE LoadLibraryLogged(const std::wstring& Name) {
  SendDebug(kLoadStart + Name);
  const std::wstring FileName = FileNamePart(Name);
  SendDebugFmt(kLoadCheck, FileName.c_str());
  // A bare file name finds a module already in the process whatever its folder, without taking a
  // reference; such a module is not passed to SetCryptDebugCallBackProcToLib.
  HMODULE H = GetModuleHandleW(FileName.c_str());
  if (IsGoodHandle(H)) {
    LogLoaded(kLoadAlready, FileName, H);
    return H;
  }
  // The last error is read at once, before logging can change it.
  LogNotLoaded(kLoadNotYet, FileName, GetLastError());

  // Second step: the same file name in the folder of the engine library itself.
  const std::wstring Path = FolderPart(GetThisModuleFileName()) + FileName;
  SendDebug(kLoadNearSelf + Path);
  UINT OldMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
  H = LoadLibraryW(Path.c_str());
  // Saved before SetErrorMode so the log shows the load's error.
  DWORD Error = GetLastError();
  SetErrorMode(OldMode);
  if (IsGoodHandle(H)) {
    // Only modules loaded by this call are passed to SetCryptDebugCallBackProcToLib.
    SetCryptDebugCallBackProcToLib(H);
    LogLoaded(kLoaded, Path, H);
    return H;
  }
  LogNotLoaded(kNotLoaded, Path, Error);

  SendDebug(kTryNvLoad + FileName);
  // Third step: the root folders, then the search without the current folder.
  H = NvLoadLibrary(FileName);
  Error = GetLastError();
  if (IsGoodHandle(H)) {
    SetCryptDebugCallBackProcToLib(H);
    LogLoaded(kLoaded, FileName, H);
    return H;
  }
  LogNotLoaded(kNotLoaded, FileName, Error);
  return nullptr;
}

void SystemErrorText(std::wstring& Text) {
  const DWORD Code = GetLastError();
  wchar_t* Msg = nullptr;
  DWORD N = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, Code, 0, reinterpret_cast<LPWSTR>(&Msg), 0, nullptr);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER returns a LocalAlloc block, which LocalFree releases; trimming
  // drops the trailing line break. An unknown code leaves the system text empty, but the prefix is
  // still written.
  std::wstring Sys = (N != 0 && Msg != nullptr) ? TrimBlanks(std::wstring(Msg, N)) : std::wstring();
  if (Msg != nullptr) LocalFree(Msg);
  wchar_t Buf[64];
  // 64 characters hold the prefix for any 32-bit code.
  swprintf(Buf, 64, L"System error %d. ", static_cast<int>(Code));
  Text = Buf + Sys;
}

bool GetFileVersionNumbers(const std::wstring& FileName, int32_t& Major, int32_t& Minor,
                           int32_t& Release, int32_t& Build) {
  // A missing file is rejected before the version calls.
  if (GetFileAttributesW(FileName.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  DWORD Dummy = 0;
  DWORD Size = GetFileVersionInfoSizeW(FileName.c_str(), &Dummy);
  if (Size == 0) return false;
  std::vector<uint8_t> Info(Size);
  if (!GetFileVersionInfoW(FileName.c_str(), 0, Size, Info.data())) return false;
  VS_FIXEDFILEINFO* Fixed = nullptr;
  UINT Len = 0;
  if (!VerQueryValueW(Info.data(), L"\\", reinterpret_cast<void**>(&Fixed), &Len) ||
      Fixed == nullptr || Len < sizeof(VS_FIXEDFILEINFO))
    return false;
  // Example: dwFileVersionMS 0x00020005 and dwFileVersionLS 0x00010003 give 2, 5, 1, 3.
  Major = HIWORD(Fixed->dwFileVersionMS);
  Minor = LOWORD(Fixed->dwFileVersionMS);
  Release = HIWORD(Fixed->dwFileVersionLS);
  Build = LOWORD(Fixed->dwFileVersionLS);
  return true;
}

void GetFileVersionText(const std::wstring& FileName, std::wstring& Text) {
  int32_t A = 0, B = 0, C = 0, D = 0;
  Text.clear();
  if (!GetFileVersionNumbers(FileName, A, B, C, D)) return;
  Text = std::to_wstring(A) + L"." + std::to_wstring(B) + L"." + std::to_wstring(C) + L"." +
         std::to_wstring(D);
}

// --- Processes ----------------------------------------------------------------

void GetProcessImagePath(DWORD ProcessID, std::wstring& Path) {
  Path.clear();
  // Process 0 is never opened.
  if (ProcessID == 0) return;
  HANDLE P = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ProcessID);
  if (P == nullptr) return;
  HMODULE First = nullptr;
  DWORD Needed = 0;
  wchar_t Buf[MAX_PATH + 1] = {};
  // Only one handle is asked for; the first module is the executable image, so one slot is enough
  // even when Needed is larger.
  if (EnumProcessModules(P, &First, sizeof(First), &Needed) && First != nullptr) {
    // A name longer than MAX_PATH comes back truncated.
    DWORD N = GetModuleFileNameExW(P, First, Buf, MAX_PATH);
    if (N > 0) Path.assign(Buf, N);
  }
  CloseHandle(P);
}

DWORD FindProcessIdByImage(const std::wstring& Image) {
  HANDLE Snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (Snap == INVALID_HANDLE_VALUE) return 0;
  const bool Full = HasFolderPart(Image);
  const std::wstring Wanted = AsciiLowerCase(Image);
  DWORD Found = 0;
  PROCESSENTRY32W E{};
  E.dwSize = sizeof(E);
  // The Found == 0 condition stops the walk at the first match. Processes that cannot be opened
  // give an empty Path and are skipped.
  for (BOOL Ok = Process32FirstW(Snap, &E); Ok && Found == 0; Ok = Process32NextW(Snap, &E)) {
    if (E.th32ProcessID == 0) continue;
    std::wstring Path;
    GetProcessImagePath(E.th32ProcessID, Path);
    if (Path.empty()) continue;
    const std::wstring Have = AsciiLowerCase(Full ? Path : FileNamePart(Path));
    if (Have == Wanted) Found = E.th32ProcessID;
  }
  CloseHandle(Snap);
  return Found;
}

// --- INI values -----------------------------------------------------------------

namespace {

std::wstring DecodeIniText(const std::vector<uint8_t>& Bytes) {
  auto ToWide = [](UINT CodePage, const char* P, int N) {
    if (N <= 0) return std::wstring();
    // The first call measures and the second converts; text that cannot be converted gives 0 and
    // so an empty string.
    int W = MultiByteToWideChar(CodePage, 0, P, N, nullptr, 0);
    std::wstring R(static_cast<size_t>(W), L'\0');
    if (W > 0) MultiByteToWideChar(CodePage, 0, P, N, R.data(), W);
    return R;
  };
  const char* P = reinterpret_cast<const char*>(Bytes.data());
  const int N = static_cast<int>(Bytes.size());
  // A UTF-16 little-endian mark: the remaining bytes are read directly as wchar_t, and halving
  // drops an odd last byte (7 bytes give 2 characters).
  if (N >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE)
    return std::wstring(reinterpret_cast<const wchar_t*>(P + 2), static_cast<size_t>(N - 2) / 2);
  // The UTF-8 mark is skipped; text without a mark uses the system ANSI code page.
  if (N >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF)
    return ToWide(CP_UTF8, P + 3, N - 3);
  return ToWide(CP_ACP, P, N);
}

}  // namespace

void ReadIniStringSafe(const std::wstring& FileName, const std::wstring& Section,
                       const std::wstring& Ident, std::wstring& Value, const std::wstring& Default) {
  Value = Default;
  try {
    std::vector<uint8_t> Bytes;
    if (!ReadFileToBytes(FileName, Bytes)) return;
    const std::wstring Text = DecodeIniText(Bytes);
    const std::wstring WantSection = AsciiLowerCase(Section), WantIdent = AsciiLowerCase(Ident);
    bool InSection = false;
    size_t Pos = 0;
    // Lines split at either CR or LF; a CRLF leaves an empty line between them, which the empty
    // test skips.
    while (Pos <= Text.size()) {
      size_t End = Text.find_first_of(L"\r\n", Pos);
      if (End == std::wstring::npos) End = Text.size();
      const std::wstring Line = TrimBlanks(Text.substr(Pos, End - Pos));
      Pos = End + 1;
      // Lines starting with ";" are comments.
      if (Line.empty() || Line[0] == L';') continue;
      // Every header line sets InSection again, so a repeated section name turns matching back on.
      if (Line.front() == L'[' && Line.back() == L']') {
        InSection = AsciiLowerCase(TrimBlanks(Line.substr(1, Line.size() - 2))) == WantSection;
        continue;
      }
      if (!InSection) continue;
      size_t Eq = Line.find(L'=');
      if (Eq == std::wstring::npos) continue;
      // The line splits at its first "=": "Key = a=b" gives "a=b". The first matching name ends
      // the search.
      if (AsciiLowerCase(TrimBlanks(Line.substr(0, Eq))) == WantIdent) {
        Value = TrimBlanks(Line.substr(Eq + 1));
        return;
      }
    }
  } catch (...) {
    // Value changes only at the successful return, so any exception leaves the default.
    Value = Default;
  }
}

// Everything at or below a space counts as blank: tabs, CR, LF and the other control characters.
std::wstring TrimBlanks(const std::wstring& S) {
  size_t First = 0, Last = S.size();
  while (First < Last && S[First] <= L' ') ++First;
  while (Last > First && S[Last - 1] <= L' ') --Last;
  return S.substr(First, Last - First);
}
