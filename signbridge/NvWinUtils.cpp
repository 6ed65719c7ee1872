/*
 * Reports the Windows version and bitness, reads a file's version resource, finds the folder a
 * named library would load from, and performs the file and path operations of the log writer and
 * the settings. File access opens handles with full sharing and wraps them in THandle, so each
 * handle is closed when the function leaves, including when it throws. The path helpers split
 * names at the last backslash, slash or colon through LastDelimiter. WriteToFileEnd and
 * ForceDirectories combine those helpers to create missing folders before appending.
 */
#include "NvWinUtils.h"

#include <vector>

#include "NvText.h"

namespace {

// Full sharing lets other processes keep reading, writing and even deleting the file while it is
// open here.
constexpr DWORD kFullShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one file handle and closes it on destruction; copying is deleted so the handle cannot be
// closed twice.
struct THandle {
  HANDLE H = INVALID_HANDLE_VALUE;
  explicit THandle(HANDLE h) : H(h) {}
  ~THandle() {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return H != INVALID_HANDLE_VALUE; }
};

// Returns the length of the folder part including its delimiter, e.g. 5 for "C:\a\b.txt", or 0
// when there is no delimiter.
size_t LastDelimiter(const std::string& S, const char* Chars) {
  size_t p = S.find_last_of(Chars);
  return p == std::string::npos ? 0 : p + 1;  // length of the folder part
}

}  // namespace

std::string WindowsVersionNameOf(DWORD Major, DWORD Minor, DWORD Build, std::string_view ServicePack) {
  std::string Name;
  if (Major == 5 || Major == 6) {
    static const char* const k5[] = {"Windows 2000", "Windows XP", "Windows XP64"};
    static const char* const k6[] = {"Vista", "Windows 7", "Windows 8", "Windows 8.1"};
    // The minor version indexes the name tables, e.g. (6, 1, 7601, "Service Pack 1") gives
    // "Windows 7 Build 7601 (Service Pack 1)".
    if (Major == 5 && Minor < 3) Name = k5[Minor];
    if (Major == 6 && Minor < 4) Name = k6[Minor];
  } else if (Major == 10) {
    Name = "Windows 10";
  } else {
    Name = std::to_string(Major) + "." + std::to_string(Minor);
  }
  Name += " Build " + std::to_string(Build);
  if (!ServicePack.empty()) Name += " (" + std::string(ServicePack) + ")";
  return Name;
}

std::string WindowsVersionName() {
  // GetVersionEx answers 6.2 to programs without a compatibility manifest;
  // ntdll's RtlGetVersion tells the truth.
  RTL_OSVERSIONINFOW Info{};
  Info.dwOSVersionInfoSize = sizeof(Info);
  using TRtlGetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  auto RtlGetVersion = reinterpret_cast<TRtlGetVersion>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  // Falls back to GetVersionExW when ntdll lacks RtlGetVersion or when it returns a nonzero
  // status.
  if (!RtlGetVersion || RtlGetVersion(&Info) != 0) {
    OSVERSIONINFOW Old{};
    Old.dwOSVersionInfoSize = sizeof(Old);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&Old);
#pragma GCC diagnostic pop
    Info.dwMajorVersion = Old.dwMajorVersion;
    Info.dwMinorVersion = Old.dwMinorVersion;
    Info.dwBuildNumber = Old.dwBuildNumber;
    // Info was zero-initialised and szCSDVersion holds 128 characters, so copying at most 127
    // keeps the final terminator.
    wcsncpy(Info.szCSDVersion, Old.szCSDVersion, 127);
  }
  return WindowsVersionNameOf(Info.dwMajorVersion, Info.dwMinorVersion, Info.dwBuildNumber,
                              WideToUtf8(Info.szCSDVersion));
}

bool IsWindows64() {
  // A 64-bit program runs on 64-bit Windows by definition; the question to
  // the system is for a 32-bit one.
  if (sizeof(void*) == 8) return true;
  using TIsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto IsWow64 = reinterpret_cast<TIsWow64Process>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process"));
  // Without IsWow64Process the answer is taken to be 32-bit.
  if (!IsWow64) return false;
  BOOL Result = FALSE;
  if (!IsWow64(GetCurrentProcess(), &Result)) throw EOSError("IsWindows64: bad process handle");
  return Result != FALSE;
}

std::string OSVersionText() {
  return WindowsVersionName() + " " + (IsWindows64() ? "64" : "32") + "-bit";
}

std::string GetFileVersion(const std::string& FileName) {
  const std::wstring W = Utf8ToWide(FileName);
  DWORD Dummy = 0;
  DWORD Size = GetFileVersionInfoSizeW(W.c_str(), &Dummy);
  // A zero size means the file has no version information, or could not be read.
  if (Size == 0) return "0.0.0.0";
  std::vector<BYTE> Data(Size);
  if (!GetFileVersionInfoW(W.c_str(), 0, Size, Data.data())) return "0.0.0.0";
  // The string table of the first translation; without a translation table,
  // the usual US English Unicode one.
  std::wstring Block = L"040904B0";
  struct TLangCodePage {
    WORD Lang, CodePage;
  };
  TLangCodePage* Trans = nullptr;
  UINT TransLen = 0;
  if (VerQueryValueW(Data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&Trans),
                     &TransLen) &&
      Trans && TransLen >= sizeof(TLangCodePage)) {
    wchar_t Buf[16];
    // The language and code page form the block name as eight hex digits, e.g. 0x0409 and 0x04B0
    // give "040904B0".
    swprintf(Buf, 16, L"%04X%04X", Trans->Lang, Trans->CodePage);
    Block = Buf;
  }
  std::wstring Path = L"\\StringFileInfo\\" + Block + L"\\FileVersion";
  wchar_t* Value = nullptr;
  UINT Len = 0;
  if (!VerQueryValueW(Data.data(), Path.c_str(), reinterpret_cast<void**>(&Value), &Len) || !Value)
    return "";
  std::wstring V(Value, Len);
  while (!V.empty() && V.back() == L'\0') V.pop_back();
  return WideToUtf8(V);
}

namespace {

// A folder from a system call that fills a buffer; empty on failure.
template <typename F>
std::wstring FolderFrom(F Call) {
  std::wstring Buf(MAX_PATH + 1, L'\0');
  // Each lambda adapts its API to (buffer, size) and returns that API's character count.
  DWORD n = Call(Buf.data(), static_cast<DWORD>(Buf.size()));
  if (n == 0) return L"";
  // A result at or above the buffer size signals a buffer that was too small, and the call is
  // retried once with n + 1 characters.
  if (n >= Buf.size()) {
    Buf.assign(n + 1, L'\0');
    n = Call(Buf.data(), static_cast<DWORD>(Buf.size()));
    if (n == 0 || n >= Buf.size()) return L"";
  }
  Buf.resize(n);
  return Buf;
}

// A full path: a drive letter and a backslash, or a UNC path. Relative folders
// (".", "bin", "\\tools") would name the current folder or its drive again.
bool IsFullFolder(const std::wstring& Dir) {
  // Two backslashes at the start mark a UNC path; a drive letter must be followed by a slash or
  // backslash.
  return (Dir.size() > 2 && Dir[1] == L':' && (Dir[2] == L'\\' || Dir[2] == L'/')) || Dir.compare(0, 2, L"\\\\") == 0;
}

}  // namespace

std::vector<std::string> LibrarySearchFolders() {
  std::vector<std::wstring> Dirs;
  const std::wstring Exe = FolderFrom([](wchar_t* B, DWORD N) { return GetModuleFileNameW(nullptr, B, N); });
  const size_t Slash = Exe.find_last_of(L"\\/");
  // The program's folder is the module path up to its last slash or backslash.
  if (Slash != std::wstring::npos) Dirs.push_back(Exe.substr(0, Slash));
  Dirs.push_back(FolderFrom([](wchar_t* B, DWORD N) { return GetDllDirectoryW(N, B); }));
  Dirs.push_back(FolderFrom([](wchar_t* B, DWORD N) { return GetSystemDirectoryW(B, N); }));
  Dirs.push_back(FolderFrom([](wchar_t* B, DWORD N) { return GetWindowsDirectoryW(B, N); }));
  // The whole PATH value is read, then split at semicolons.
  const std::wstring PathVar = FolderFrom([](wchar_t* B, DWORD N) { return GetEnvironmentVariableW(L"PATH", B, N); });
  size_t Pos = 0;
  while (Pos < PathVar.size()) {
    size_t End = PathVar.find(L';', Pos);
    if (End == std::wstring::npos) End = PathVar.size();
    std::wstring Dir = PathVar.substr(Pos, End - Pos);
    while (!Dir.empty() && Dir.front() == L' ') Dir.erase(0, 1);
    while (!Dir.empty() && Dir.back() == L' ') Dir.pop_back();
    // Entries are trimmed of spaces and a surrounding pair of double quotes, e.g. " \"C:\Tools\" "
    // becomes C:\Tools.
    if (Dir.size() >= 2 && Dir.front() == L'"' && Dir.back() == L'"') Dir = Dir.substr(1, Dir.size() - 2);
    Dirs.push_back(Dir);
    Pos = End + 1;
  }
  std::vector<std::string> Result;
  for (const std::wstring& Dir : Dirs) {
    // This filter also drops empty entries, including the empty result of a failed FolderFrom call
    // and relative PATH entries.
    if (IsFullFolder(Dir)) Result.push_back(WideToUtf8(Dir));
  }
  return Result;
}

std::string SearchLibraryPath(const std::string& FileName) {
  try {
    // A name with a folder, drive or colon is not searched, and any exception during the search
    // yields an empty result.
    if (FileName.empty() || FileName.find_first_of("\\/:") != std::string::npos) return "";
    for (const std::string& Dir : LibrarySearchFolders()) {
      std::string Candidate = IncludeTrailingBackslash(Dir) + FileName;
      const DWORD A = GetFileAttributesW(Utf8ToWide(Candidate).c_str());
      // The first existing non-directory wins, following the order of LibrarySearchFolders.
      if (A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0) return Candidate;
    }
    return "";
  } catch (...) {
    return "";
  }
}

// FILE_READ_ATTRIBUTES is enough for GetFileTime, and FILE_FLAG_BACKUP_SEMANTICS lets folders be
// opened as well.
TDateTime FileDateTime(const std::string& FileName) {
  // Opening the file (not its link) follows links to the target's time.
  THandle F(CreateFileW(Utf8ToWide(FileName).c_str(), FILE_READ_ATTRIBUTES, kFullShare, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME Write, Local;
  SYSTEMTIME St;
  if (!F.Valid() || !GetFileTime(F.H, nullptr, nullptr, &Write) ||
      !FileTimeToLocalFileTime(&Write, &Local) || !FileTimeToSystemTime(&Local, &St))
    return kNoFileDateTime;
  return SystemTimeToDateTime(St);
}

bool IsEmptyFile(const std::string& FileName) {
  if (!FileExists(FileName)) return true;
  THandle F(CreateFileW(Utf8ToWide(FileName).c_str(), GENERIC_READ, kFullShare, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!F.Valid()) {
    DWORD Err = GetLastError();
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + SysErrorMessage(Err));
  }
  LARGE_INTEGER Size{};
  // An unreadable size counts as empty; only a file of exactly 3 bytes is checked for a byte order
  // mark.
  if (!GetFileSizeEx(F.H, &Size)) return true;
  if (Size.QuadPart == 0) return true;
  if (Size.QuadPart != 3) return false;
  return SkipBOM(F.H) == 3;
}

int SkipBOM(HANDLE File) {
  LARGE_INTEGER Zero{};
  // Rewinding first makes the result independent of the handle's current position.
  SetFilePointerEx(File, Zero, nullptr, FILE_BEGIN);
  unsigned char Buf[3];
  DWORD Read = 0;
  if (ReadFile(File, Buf, 3, &Read, nullptr) && Read == 3 && Buf[0] == 0xEF && Buf[1] == 0xBB &&
      Buf[2] == 0xBF)
    return 3;
  SetFilePointerEx(File, Zero, nullptr, FILE_BEGIN);
  return 0;
}

std::string UniqueFileName(const std::string& FileName) {
  // Appends "_n" before the extension, trying n from 1 up: "log.txt" becomes "log_1.txt", then
  // "log_2.txt", until a name is free.
  if (!FileExists(FileName)) return FileName;
  const std::string Ext = ExtractFileExt(FileName);
  const std::string Base = FileName.substr(0, FileName.size() - Ext.size());
  for (int n = 1;; ++n) {
    std::string Name = Base + "_" + std::to_string(n) + Ext;
    if (!FileExists(Name)) return Name;
  }
}

void WriteToFileEnd(const std::string& FileName, const void* Data, size_t Count, bool Overwrite) {
  const std::wstring W = Utf8ToWide(FileName);
  const bool Exists = FileExists(FileName);
  if (Overwrite && Exists) DeleteFileW(W.c_str());
  // Checked again after the delete, so folders are created only when the file is actually missing.
  if (!FileExists(FileName)) {
    std::string Dir = ExtractFileDir(FileName);
    if (!Dir.empty()) ForceDirectories(Dir);  // a failure shows when the file is created
  }
  // OPEN_ALWAYS: a file made meanwhile by someone else is appended to, not cut.
  THandle F(CreateFileW(W.c_str(), GENERIC_WRITE, kFullShare, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!F.Valid()) {
    DWORD Err = GetLastError();
    throw EFCreateError("Cannot open file \"" + FileName + "\". " + SysErrorMessage(Err));
  }
  LARGE_INTEGER Zero{};
  // Writes go to the current end, so an existing file is always appended to.
  SetFilePointerEx(F.H, Zero, nullptr, FILE_END);
  const char* P = static_cast<const char*>(Data);
  while (Count > 0) {
    // WriteFile takes a DWORD count, so data is written in pieces of at most 1 GiB.
    DWORD Chunk = Count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(Count);
    DWORD Written = 0;
    // A write of zero bytes is treated as failure, which keeps the loop from spinning forever.
    if (!WriteFile(F.H, P, Chunk, &Written, nullptr) || Written == 0) {
      DWORD Err = GetLastError();
      throw EWriteError("Stream write error. " + SysErrorMessage(Err));
    }
    P += Written;
    Count -= Written;
  }
}

void AppendTextLine(const std::string& FileName, std::string_view Text) {
  // Each call opens and closes the file separately, and the line always ends in CR LF.
  WriteToFileEnd(FileName, Text.data(), Text.size(), false);
  WriteToFileEnd(FileName, "\r\n", 2, false);
}

// Keeps the name and extension and puts them in Folder, e.g. "a\b.txt" with "C:\x" gives
// "C:\x\b.txt".
std::string ReplaceFolder(const std::string& FileName, const std::string& Folder) {
  return IncludeTrailingBackslash(Folder) + ExtractFileName(FileName);
}

bool FileExists(const std::string& FileName) {
  DWORD A = GetFileAttributesW(Utf8ToWide(FileName).c_str());
  // A folder with the given name does not count as a file.
  return A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& Dir) {
  DWORD A = GetFileAttributesW(Utf8ToWide(Dir).c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const std::string& Dir) {
  std::string D = Dir;
  while (D.size() > 3 && (D.back() == '\\' || D.back() == '/')) D.pop_back();
  if (D.empty()) return false;
  if (DirectoryExists(D)) return true;
  std::string Parent = ExtractFileDir(D);
  // Parents are created first, recursively; stopping when Parent equals D ends the recursion at a
  // root.
  if (!Parent.empty() && Parent != D && !ForceDirectories(Parent)) return false;
  if (CreateDirectoryW(Utf8ToWide(D).c_str(), nullptr)) return true;
  // Another process may have created the folder at the same moment, which still counts as success.
  return GetLastError() == ERROR_ALREADY_EXISTS && DirectoryExists(D);
}

std::string ExtractFilePath(const std::string& FileName) {
  return FileName.substr(0, LastDelimiter(FileName, "\\/:"));
}

std::string ExtractFileDir(const std::string& FileName) {
  size_t n = LastDelimiter(FileName, "\\/:");
  // Keep the backslash of a drive root ("C:\").
  if (n > 1 && (FileName[n - 1] == '\\' || FileName[n - 1] == '/') &&
      FileName.find_last_of("\\/:", n - 2) != n - 2)
    --n;
  return FileName.substr(0, n);
}

std::string ExtractFileName(const std::string& FileName) {
  return FileName.substr(LastDelimiter(FileName, "\\/:"));
}

std::string ExtractFileExt(const std::string& FileName) {
  // Searching for delimiters too ensures a dot inside a folder name is not taken as the extension:
  // "a.b\c" has none, and "x.tar.gz" gives ".gz".
  size_t p = FileName.find_last_of(".\\/:");
  if (p == std::string::npos || FileName[p] != '.') return "";
  return FileName.substr(p);
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Ext) {
  // The current extension is cut off and Ext appended, e.g. "log.txt" with ".bak" gives "log.bak";
  // Ext should carry its own dot.
  return FileName.substr(0, FileName.size() - ExtractFileExt(FileName).size()) + Ext;
}

std::string IncludeTrailingBackslash(const std::string& Dir) {
  // Only a backslash counts as a trailing separator, so "C:/dir/" still gets "\" appended; an
  // empty Dir becomes "\".
  if (!Dir.empty() && Dir.back() == '\\') return Dir;
  return Dir + "\\";
}
