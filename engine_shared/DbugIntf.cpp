/*
 * One process-wide callback sits in an atomic, alongside a locked list of libraries that were
 * handed it. SendDebug reads the callback once per line. SetCryptDebugCallBack swaps the callback
 * and forwards it to each listed library. SetCryptDebugCallBackProcToLib lists a library only
 * after giving it the current callback. No exception leaves these functions.
 */
#include "DbugIntf.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <vector>

#include "ExtLibs.h"

namespace {

const wchar_t kSetCallBackLine[] = L"SetCryptDebugCallBackProc to : ";
const wchar_t kSetCallBackToLibLine[] = L"SetCryptDebugCallBackProcToLib to: ";
const char kCallBackExport[] = "SetCryptDebugCallBackProc";

// The callback is one pointer-sized value: a line written while it changes
// goes to the old or the new one.
std::atomic<TCryptDebugCallBackProc> gCallBack{nullptr};

// Libraries that received the callback, in the order they received it.
struct TModuleList {
  std::mutex Lock;
  std::vector<HMODULE> Modules;
};

TModuleList& Modules() {
  static TModuleList List;
  return List;
}

// The export of the same name in another library.
using TSetCallBackExport = void(CO_STDCALL*)(TCryptDebugCallBackProc);

TSetCallBackExport FindSetCallBackExport(HMODULE Module) {
  return reinterpret_cast<TSetCallBackExport>(GetProcAddress(Module, kCallBackExport));
}

}  // namespace

void SendDebug(const std::wstring& Text) noexcept {
  TCryptDebugCallBackProc CallBack = gCallBack.load();
  if (CallBack == nullptr) return;
  try {
    CallBack(Text.c_str());
  } catch (...) {
  }
}

void SendDebugFmt(const wchar_t* Fmt, ...) noexcept {
  if (!IsDebugCallBackSet() || Fmt == nullptr) return;
  try {
    std::vector<wchar_t> Buf(256);
    for (;;) {
      // va_start is redone on each pass because vswprintf consumes the argument list.
      va_list Args;
      va_start(Args, Fmt);
      int N = std::vswprintf(Buf.data(), Buf.size(), Fmt, Args);
      va_end(Args);
      // A negative result means the text did not fit, so the buffer grows fourfold.
      if (N >= 0 && static_cast<size_t>(N) < Buf.size()) {
        SendDebug(std::wstring(Buf.data(), N));
        return;
      }
      // 256 grows to 2^24 in eight steps, so a text is tried nine times before it is dropped
      // silently.
      if (Buf.size() >= (1u << 24)) return;  // a format that never fits
      Buf.resize(Buf.size() * 4);
    }
  } catch (...) {
  }
}

bool IsDebugCallBackSet() noexcept { return gCallBack.load() != nullptr; }

void SetCryptDebugCallBack(TCryptDebugCallBackProc CallBack) noexcept {
  // The callback is stored first, so the announcement line already goes through the new callback;
  // with null that line is dropped.
  gCallBack.store(CallBack);
  try {
    SendDebug(kSetCallBackLine + GetThisModuleFileName());
    std::vector<HMODULE> Known;
    {
      std::lock_guard<std::mutex> Guard(Modules().Lock);
      // The list is copied and the libraries are called outside the lock, so a library that calls
      // back into these functions does not block on it.
      Known = Modules().Modules;
    }
    for (HMODULE Module : Known) {
      SendDebug(kSetCallBackToLibLine + GetModuleFileNameTrimmed(Module));
      if (TSetCallBackExport Set = FindSetCallBackExport(Module)) Set(CallBack);
    }
  } catch (...) {
  }
}

void SetCryptDebugCallBackProcToLib(HMODULE Module) noexcept {
  try {
    {
      std::lock_guard<std::mutex> Guard(Modules().Lock);
      const auto& List = Modules().Modules;
      if (std::find(List.begin(), List.end(), Module) != List.end()) return;
    }
    SendDebug(kSetCallBackToLibLine + GetModuleFileNameTrimmed(Module));
    TSetCallBackExport Set = FindSetCallBackExport(Module);
    // A library without the export is not listed, so it is examined again on a later call.
    if (Set == nullptr) return;
    Set(gCallBack.load());
    std::lock_guard<std::mutex> Guard(Modules().Lock);
    auto& List = Modules().Modules;
    // The lock was released during the call, so two threads may both hand the callback to the same
    // library; the second check still lists it once.
    if (std::find(List.begin(), List.end(), Module) == List.end()) List.push_back(Module);
  } catch (...) {
  }
}
