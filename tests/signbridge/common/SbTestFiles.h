// Files and folders for the bridge's tests: a fresh folder per test, removed
// afterwards, and whole-file reads and writes.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "NvText.h"
#include "NvWinUtils.h"

// Reads in 64 KiB chunks until ReadFile fails or gives zero bytes at end of file. A file that
// cannot be opened yields an empty string, the same as an empty file. Sharing write access lets it
// read a file another handle still holds open for writing.
inline std::string ReadFileBytes(const std::string& Name) {
  std::string Data;
  HANDLE F = CreateFileW(Utf8ToWide(Name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (F == INVALID_HANDLE_VALUE) return Data;
  char Buf[65536];
  DWORD Read = 0;
  while (ReadFile(F, Buf, sizeof Buf, &Read, nullptr) && Read > 0) Data.append(Buf, Read);
  CloseHandle(F);
  return Data;
}

inline void WriteFileBytes(const std::string& Name, const std::string& Data) {
  // Missing parent folders are made first; CREATE_ALWAYS then truncates any existing file.
  ForceDirectories(ExtractFileDir(Name));
  HANDLE F = CreateFileW(Utf8ToWide(Name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD Written = 0;
  // Skipped for empty Data, which leaves a zero-length file.
  if (!Data.empty()) WriteFile(F, Data.data(), static_cast<DWORD>(Data.size()), &Written, nullptr);
  CloseHandle(F);
}

inline void RemoveTree(const std::string& Path) {
  WIN32_FIND_DATAW D;
  HANDLE H = FindFirstFileW(Utf8ToWide(Path + "\\*").c_str(), &D);
  if (H != INVALID_HANDLE_VALUE) {
    do {
      std::string Name = WideToUtf8(D.cFileName);
      // These entries name the folder itself and its parent; recursing into them would never end.
      if (Name == "." || Name == "..") continue;
      std::string Full = Path + "\\" + Name;
      if (D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(Full);
      else {
        // Clearing the attributes first lets read-only files be deleted.
        SetFileAttributesW(Utf8ToWide(Full).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(Utf8ToWide(Full).c_str());
      }
    } while (FindNextFileW(H, &D));
    FindClose(H);
  }
  // The folder is removed last, once its contents are gone.
  RemoveDirectoryW(Utf8ToWide(Path).c_str());
}

// A fresh folder under the temporary folder, unique to the process and the object.
class TTempDir {
 public:
  TTempDir() {
    // The counter is shared by every instance in the process, so the third folder in process 1234
    // is "sbtest_1234_3" under the temporary path.
    static std::atomic<int> Counter{0};
    wchar_t Buf[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, Buf);
    FPath = WideToUtf8(Buf) + "sbtest_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++Counter);
    // Clears anything left there by an earlier process that had the same id.
    RemoveTree(FPath);
    ForceDirectories(FPath);
  }
  ~TTempDir() { RemoveTree(FPath); }
  // Not copyable, so only one object removes the folder.
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "\\" + Name; }

 private:
  std::string FPath;
};

// Sets an environment variable for a scope and puts the old value back.
class TScopedEnv {
 public:
  TScopedEnv(const std::string& Name, const std::string& Value) : FName(Utf8ToWide(Name)) {
    wchar_t Buf[32768];
    DWORD n = GetEnvironmentVariableW(FName.c_str(), Buf, 32768);
    // A result of 0 (unset or empty) or 32768 or more (too long for Buf) counts as no old value,
    // so the destructor deletes the variable instead.
    FHad = n > 0 && n < 32768;
    if (FHad) FOld.assign(Buf, n);
    SetEnvironmentVariableW(FName.c_str(), Utf8ToWide(Value).c_str());
  }
  ~TScopedEnv() { SetEnvironmentVariableW(FName.c_str(), FHad ? FOld.c_str() : nullptr); }

 private:
  std::wstring FName, FOld;
  bool FHad = false;
};
