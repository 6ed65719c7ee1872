#pragma once
// A debug callback for the engines (SetCryptDebugCallBackProc) that keeps
// their lines for the test to look at. The engines send lines from threads of
// their own too (the CryptoAPI engine's key-cache thread says it has started
// while the caller's thread goes on with its own lines), so the callback and
// every look take one lock, and a look works on a copy. Two threads adding to
// one vector at once corrupt it and the heap beneath it, and then anything of
// the process may fail, the engine's calls included.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace debug_lines {

struct TStore {
  std::mutex Lock;
  std::vector<std::wstring> Lines;
};

// Never destroyed: an engine thread may still send a line while the program
// ends.
inline TStore& Store() {
  static TStore* S = new TStore;
  return *S;
}

inline void WINAPI Collect(const wchar_t* Text) {
  TStore& S = Store();
  std::lock_guard<std::mutex> Guard(S.Lock);
  S.Lines.emplace_back(Text ? Text : L"");
}

inline void Clear() {
  TStore& S = Store();
  std::lock_guard<std::mutex> Guard(S.Lock);
  S.Lines.clear();
}

// The lines so far, in the order they came.
inline std::vector<std::wstring> Lines() {
  TStore& S = Store();
  std::lock_guard<std::mutex> Guard(S.Lock);
  return S.Lines;
}

inline bool Has(const std::wstring& Line) {
  const std::vector<std::wstring> All = Lines();
  return std::find(All.begin(), All.end(), Line) != All.end();
}

inline bool HasPrefix(const std::wstring& Prefix) {
  const std::vector<std::wstring> All = Lines();
  return std::any_of(All.begin(), All.end(),
                     [&](const std::wstring& L) { return L.compare(0, Prefix.size(), Prefix) == 0; });
}

// The lines as text, one a line, for a failure message.
inline std::wstring Text() {
  std::wstring T;
  for (const std::wstring& L : Lines()) T += L + L"\n";
  return T;
}

}  // namespace debug_lines
