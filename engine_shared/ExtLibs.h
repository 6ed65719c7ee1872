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
