#pragma once
// Debug text sink: every debug line of the engine units goes through SendDebug
// to the one process-wide callback that the host installs; without a callback
// the lines are dropped.
#include <windows.h>

#include <string>

#include "Co_types.h"

// Passes Text, zero-terminated, to the host's callback when one is set. Never
// fails: a failure inside, the callback's included, loses that one line.
void SendDebug(const std::wstring& Text) noexcept;

// SendDebug of a printf-style text (wide format; strings as %ls).
void SendDebugFmt(const wchar_t* Fmt, ...) noexcept;

// True when a callback is set; callers test it to skip building texts.
bool IsDebugCallBackSet() noexcept;

// What the export SetCryptDebugCallBackProc does: stores the callback (null
// switches debugging off), says so through the new callback, and hands it on
// to every library that received the previous one.
void SetCryptDebugCallBack(TCryptDebugCallBackProc CallBack) noexcept;

// Offers the current callback to a loaded library that exports
// SetCryptDebugCallBackProc; each library receives it once and is then kept
// in the module list, so that a later callback reaches it too.
void SetCryptDebugCallBackProcToLib(HMODULE Module) noexcept;
