#pragma once
// Root folder of the engines (once per process), the process search path, and
// the file names of loaded modules.
#include <windows.h>

#include <string>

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
