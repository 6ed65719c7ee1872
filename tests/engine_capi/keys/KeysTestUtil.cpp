#include "KeysTestUtil.h"

#include <cwchar>

namespace {

LongBool Answer(const wchar_t* Prompt, wchar_t* aBuff, int32_t aBuffSize) {
  THostScript& S = HostScript();
  S.Prompts.push_back(Prompt ? Prompt : L"");
  S.Sizes.push_back(aBuffSize);
  if (S.Answers.empty()) return 0;
  auto [Ok, Text] = S.Answers.front();
  S.Answers.erase(S.Answers.begin());
  // Writes at most aBuffSize characters, with no terminator of its own: the
  // caller's buffer is one longer and starts zeroed.
  for (size_t i = 0; i < Text.size() && i < static_cast<size_t>(aBuffSize); ++i) aBuff[i] = Text[i];
  return Ok ? 1 : 0;
}

}  // namespace

THostScript& HostScript() {
  static THostScript S;
  return S;
}

LongBool CO_STDCALL ScriptedExCallback(const wchar_t* KeyName, wchar_t* aBuff, int32_t aBuffSize) {
  return Answer(KeyName, aBuff, aBuffSize);
}

LongBool CO_STDCALL ScriptedPlainCallback(wchar_t* aBuff, int32_t aBuffSize) { return Answer(L"", aBuff, aBuffSize); }

std::wstring ProgramFolder() {
  wchar_t Buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  std::wstring P(Buf, n);
  return P.substr(0, P.find_last_of(L'\\') + 1);
}
