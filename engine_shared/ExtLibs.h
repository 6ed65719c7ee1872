#pragma once
// Root folder of the engines (once per process), the process search path, and
// the file names of loaded modules.
#include <windows.h>

#include <cstdint>
#include <string>

// S without the blanks and control characters at its two ends.
std::wstring TrimBlanks(const std::wstring& S);

// Full file name of a loaded module, trimmed of blanks; empty when unknown.
std::wstring GetModuleFileNameTrimmed(HMODULE Module);

// Full file name of the engine library itself, trimmed of blanks, without a
// leading "\\?\".
std::wstring GetThisModuleFileName();

#include <vector>

// The path macro that engines replace by their root folder; matched without
// regard to the case of ASCII letters.
extern const wchar_t kNorvikRootMacro[];

// Sets the process root folder (stored with a trailing "\"): the first call
// stores it, adds its EXE\, SYSTEM\ and USER\ sub-folders to the search-folder
// list and to the process search path. A later call with the same folder does
// nothing; with a different one (compared exactly) it raises Exception
// "Could not set NorvikRoot to '<Root>'. Already set to '<stored>'.".
void SetNorvikRoot(const std::wstring& Root);

// The process root folder; empty until SetNorvikRoot succeeded.
std::wstring GetNorvikRoot();

// The sub-folders of the root, in the order they were added.
std::vector<std::wstring> GetSearchFolders();

// Appends to the process variable "Path" the directories it lacks. A
// directory is present when its lower-case form occurs in the lower-case
// value as read, followed by ";" or at the end. The variable is written only
// when the value changed.
void AddDirectoriesToPath(const std::vector<std::wstring>& Directories);

// Root macro replacement with the given root folder:
// - ExpandRootMacro: only at the start; one "\" after the macro dropped; the
//   whole result upper-cased (ASCII letters). Other paths unchanged.
// - ExpandRootMacroAll: every occurrence, one "\" after each dropped; case
//   kept. Text inserted from the root is not searched again.
// - ExpandRootMacroWithSlash: ExpandRootMacro, then AddSlash.
std::wstring ExpandRootMacro(const std::wstring& Path, const std::wstring& Root);
std::wstring ExpandRootMacroAll(const std::wstring& Path, const std::wstring& Root);
std::wstring ExpandRootMacroWithSlash(const std::wstring& Path, const std::wstring& Root);

// --- Library loading, versions, processes, INI values ------------------------

// Where a library of the engines is loaded from: a Name with a folder part
// unchanged; else the host program's folder + Name when that file exists;
// else the first search folder (GetSearchFolders) holding Name; else Name.
void FindLibraryFile(const std::wstring& Name, std::wstring& Path);
// FindLibraryFile, then the load with the open-file error box suppressed. A
// bare name is searched without the current folder (the process search path
// and the system folders stay), so that a library planted there is never
// loaded. Null when the load fails (the thread's last error tells why).
HMODULE NvLoadLibrary(const std::wstring& Name);
// Loads a library the way the engine's outside libraries are loaded (already
// in the process, beside the engine library, then NvLoadLibrary), with a
// debug line for every step. Null when no step gave a module.
HMODULE LoadLibraryLogged(const std::wstring& Name);
// "System error %d. %s": the thread's last error and its system text.
void SystemErrorText(std::wstring& Text);
// The fixed file version; false when the file or its version resource is
// missing.
bool GetFileVersionNumbers(const std::wstring& FileName, int32_t& Major, int32_t& Minor,
                           int32_t& Release, int32_t& Build);
// "Major.Minor.Release.Build", empty without a version.
void GetFileVersionText(const std::wstring& FileName, std::wstring& Text);

// Image file of a process (at most 260 characters); empty for process 0 or
// when the process cannot be read.
void GetProcessImagePath(DWORD ProcessID, std::wstring& Path);
// First process whose image matches: a full path is compared with the whole
// image path, a bare name with its file name (ASCII case ignored); 0 if none.
DWORD FindProcessIdByImage(const std::wstring& Image);

// One value of an INI file (ANSI, UTF-8 or UTF-16 text with its byte-order
// mark); sections and names compared without regard to case, blanks around
// names and values dropped. Any failure gives Default.
void ReadIniStringSafe(const std::wstring& FileName, const std::wstring& Section,
                       const std::wstring& Ident, std::wstring& Value, const std::wstring& Default);
