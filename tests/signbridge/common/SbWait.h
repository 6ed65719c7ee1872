// Waiting for a condition in the bridge's tests.
#pragma once

#include <windows.h>

#include <functional>

// Waits until Done holds, for Ms at most (generous: a busy machine is slow).
inline bool WaitForCondition(const std::function<bool()>& Done, DWORD Ms = 60000) {
  for (ULONGLONG End = GetTickCount64() + Ms; GetTickCount64() < End; Sleep(20))
    if (Done()) return true;
  return Done();
}
