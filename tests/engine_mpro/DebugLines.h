// Test helpers of the engine_mpro units: the debug lines the units send, and
// the mespro3 stand-in's test controls.
#pragma once
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Co_types.h"
#include "DbugIntf.h"
#include "../common/TempFolders.h"

namespace mprotest {

// Collects every debug line while installed.
class DebugLines {
 public:
  DebugLines() {
    Current() = this;
    SetCryptDebugCallBack(&DebugLines::Receive);
    Clear();
  }
  ~DebugLines() {
    SetCryptDebugCallBack(nullptr);
    Current() = nullptr;
  }
  std::vector<std::wstring> Lines() {
    std::lock_guard<std::mutex> G(FLock);
    return FLines;
  }
  void Clear() {
    std::lock_guard<std::mutex> G(FLock);
    FLines.clear();
    FThreads.clear();
  }
  bool Has(const std::wstring& Line) {
    auto L = Lines();
    return std::find(L.begin(), L.end(), Line) != L.end();
  }
  size_t CountStarting(const std::wstring& Start) {
    size_t N = 0;
    for (const std::wstring& L : Lines())
      if (L.compare(0, Start.size(), Start) == 0) ++N;
    return N;
  }
  // The threads that sent a line containing Part, in the order of the lines.
  std::vector<DWORD> ThreadsOf(const std::wstring& Part) {
    std::lock_guard<std::mutex> G(FLock);
    std::vector<DWORD> R;
    for (size_t I = 0; I < FLines.size(); ++I)
      if (FLines[I].find(Part) != std::wstring::npos) R.push_back(FThreads[I]);
    return R;
  }
  // Every line with the thread that sent it, in order.
  std::vector<std::pair<DWORD, std::wstring>> Entries() {
    std::lock_guard<std::mutex> G(FLock);
    std::vector<std::pair<DWORD, std::wstring>> R;
    for (size_t I = 0; I < FLines.size(); ++I) R.emplace_back(FThreads[I], FLines[I]);
    return R;
  }
  std::wstring Joined() {
    std::wstring R;
    for (const std::wstring& L : Lines()) R += L + L"\n";
    return R;
  }

 private:
  static DebugLines*& Current() {
    static DebugLines* P = nullptr;
    return P;
  }
  static void CO_STDCALL Receive(const wchar_t* Text) {
    DebugLines* Self = Current();
    if (Self == nullptr || Text == nullptr) return;
    std::lock_guard<std::mutex> G(Self->FLock);
    Self->FLines.push_back(Text);
    Self->FThreads.push_back(GetCurrentThreadId());
  }
  std::mutex FLock;
  std::vector<std::wstring> FLines;
  std::vector<DWORD> FThreads;  // the sender of each line
};

inline std::string Narrow(const std::wstring& S) {
  std::string R;
  for (wchar_t C : S) R += C < 128 ? static_cast<char>(C) : '?';
  return R;
}

inline std::wstring ExeFolder() {
  wchar_t Buf[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  std::wstring P(Buf, N);
  return P.substr(0, P.find_last_of(L'\\') + 1);
}

inline std::wstring ExePath() {
  wchar_t Buf[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  return std::wstring(Buf, N);
}

// A new empty folder under the temporary folder (with a trailing "\").
inline std::wstring NewTempFolder(const std::wstring& Tag) {
  wchar_t Tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, Tmp);
  static int Counter = 0;
  std::wstring Dir = std::wstring(Tmp) + L"mpro_" + Tag + L"_" +
                     std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++Counter) + L"\\";
  CreateDirectoryW(Dir.c_str(), nullptr);
  testtemp::RemoveAtExit(Dir);
  return Dir;
}

// The stand-in's settings text ("key=value" lines), read through its test
// control export.
inline std::string StandInSettings(HMODULE Toolkit) {
  using Fn = int32_t(__stdcall*)(char*, int32_t*);
  auto F = reinterpret_cast<Fn>(GetProcAddress(Toolkit, "MP3Test_Settings"));
  if (F == nullptr) return std::string();
  char Buf[4096];
  int32_t Size = sizeof(Buf);
  if (F(Buf, &Size) != 0) return std::string();
  return std::string(Buf, static_cast<size_t>(Size));
}

inline int32_t StandInFailCall(HMODULE Toolkit, const char* Name, int32_t Code) {
  using Fn = int32_t(__stdcall*)(const char*, int32_t);
  auto F = reinterpret_cast<Fn>(GetProcAddress(Toolkit, "MP3Test_FailCall"));
  return F ? F(Name, Code) : -1;
}

}  // namespace mprotest
