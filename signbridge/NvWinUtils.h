// Windows version text, file versions, library path search, and the file and
// path operations of the log writer and the settings.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>
#include <string_view>

#include "NvDateTime.h"
#include "NvObject.h"

class EFOpenError : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(EFOpenError)
};
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(EFCreateError)
};
class EWriteError : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(EWriteError)
};
class EOSError : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(EOSError)
};

// Windows version name from the version numbers, then " Build " and the build
// number, then " (" + service pack + ")" when there is one.
std::string WindowsVersionNameOf(DWORD Major, DWORD Minor, DWORD Build, std::string_view ServicePack);
// The same for the running system, from its real version numbers.
std::string WindowsVersionName();
// Whether the program runs on 64-bit Windows.
bool IsWindows64();
std::string OSVersionText();

// "FileVersion" of the file's version resource; "0.0.0.0" without version
// information; empty when the information has no such string.
std::string GetFileVersion(const std::string& FileName);
// Where a library named without a folder is loaded from: the first of
// LibrarySearchFolders that holds it; empty when none does (or the name has a
// folder part).
std::string SearchLibraryPath(const std::string& FileName);
// The folders searched for a library, in order: the program's folder, the
// folder set with SetDllDirectory, the system folder, the Windows folder, then
// the full paths of PATH. Never the current folder: a library planted there
// is not loaded.
std::vector<std::string> LibrarySearchFolders();
// Modification time (local time); kNoFileDateTime when it cannot be read.
constexpr TDateTime kNoFileDateTime = -693593.99999999;
TDateTime FileDateTime(const std::string& FileName);

// True when the file is missing, empty or holds exactly the UTF-8 byte order
// mark; raises EFOpenError when an existing file cannot be opened.
bool IsEmptyFile(const std::string& FileName);
// At a UTF-8 byte order mark at the start of the file, 3 with the position
// after it; else 0 with the position at the start.
int SkipBOM(HANDLE File);
std::string UniqueFileName(const std::string& FileName);
// Appends Count bytes to the file, creating it (and its folders) when missing;
// with Overwrite an existing file is deleted first. Raises on failure.
void WriteToFileEnd(const std::string& FileName, const void* Data, size_t Count, bool Overwrite);
void AppendTextLine(const std::string& FileName, std::string_view Text);
std::string ReplaceFolder(const std::string& FileName, const std::string& Folder);

// Path and file helpers (backslash paths).
bool FileExists(const std::string& FileName);
bool DirectoryExists(const std::string& Dir);
// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& Dir);
std::string ExtractFilePath(const std::string& FileName);  // folder with trailing backslash
std::string ExtractFileDir(const std::string& FileName);   // folder without it
std::string ExtractFileName(const std::string& FileName);
std::string ExtractFileExt(const std::string& FileName);   // with its dot
std::string ChangeFileExt(const std::string& FileName, const std::string& Ext);
std::string IncludeTrailingBackslash(const std::string& Dir);
