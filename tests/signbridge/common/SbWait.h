// Waiting for a condition in the bridge's tests.
#pragma once

#include <windows.h>

#include <functional>

// How long a test waits for what a correct program does at once: generous,
// since a busy machine is slow; only a fault that never gets there uses it up.
constexpr DWORD kGenerousWaitMs = 60000;

// Waits until Done holds, for Ms at most.
inline bool WaitForCondition(const std::function<bool()>& Done, DWORD Ms = kGenerousWaitMs) {
  for (ULONGLONG End = GetTickCount64() + Ms; GetTickCount64() < End; Sleep(20))
    if (Done()) return true;
  return Done();
}
