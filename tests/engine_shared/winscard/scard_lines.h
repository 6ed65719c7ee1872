/*
 * Gathers debug lines in one process-wide vector through the crypt debug callback;
 * StartCollectingDebugLines installs the collector and drops earlier lines.
 */
#pragma once
// Debug lines sent while a test runs.
#include <string>
#include <vector>

#include "DbugIntf.h"

inline std::vector<std::wstring>& DebugLines() {
  static std::vector<std::wstring> lines;
  return lines;
}

inline void CO_STDCALL CollectDebugLine(const wchar_t* Text) {
  DebugLines().push_back(Text != nullptr ? Text : L"");
}

inline void StartCollectingDebugLines() {
  SetCryptDebugCallBack(&CollectDebugLine);
  DebugLines().clear();
}
