#pragma once
// Scripted host password callbacks for the password tests.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Co_types.h"

struct THostScript {
  // Answers in order: accept flag and the text written into the buffer.
  std::vector<std::pair<bool, std::wstring>> Answers;
  // What each call received: the key name (prompt) of the extended callback,
  // "" for the plain callback, and the announced buffer size.
  std::vector<std::wstring> Prompts;
  std::vector<int32_t> Sizes;
};

// The script both callbacks work from (reset by each test).
THostScript& HostScript();
LongBool CO_STDCALL ScriptedExCallback(const wchar_t* KeyName, wchar_t* aBuff, int32_t aBuffSize);
LongBool CO_STDCALL ScriptedPlainCallback(wchar_t* aBuff, int32_t aBuffSize);

// Folder of the test program, with a trailing "\".
std::wstring ProgramFolder();
