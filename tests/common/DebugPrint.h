#pragma once
// A debug callback for the engines (SetCryptDebugCallBackProc): their debug
// lines go to standard error while the environment variable SB_DEBUG is set,
// nowhere otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

inline void WINAPI PrintDebug(const wchar_t* T) {
  if (!getenv("SB_DEBUG")) return;
  char U[4096] = {};
  WideCharToMultiByte(CP_UTF8, 0, T, -1, U, sizeof U - 1, nullptr, nullptr);
  fprintf(stderr, "DBG %s\n", U);
}
