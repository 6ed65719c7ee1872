// Stand-in of the on-screen-keyboard password dialog library "NvVK.DLL" for
// the password tests. It shows nothing; the test scripts it through the
// process environment, read at every call (the engine loads and unloads the
// library for every request, so no state is kept inside it):
//   SB_NVVK_ANSWERS  answers separated by "|"; each request takes the first
//                    one and removes it (an empty or missing list: empty answer)
//   SB_NVVK_SHOW     what Show answers (default 0: go on and read the input)
//   SB_NVVK_CALLS    every call is appended here as one line, so the test can
//                    check the calls, their arguments and their order
// Built a second time without the export Show (STANDIN_WITHOUT_SHOW).
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

int FormTag = 0;

std::wstring Env(const wchar_t* Name) {
  DWORD n = GetEnvironmentVariableW(Name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring V(n, L'\0');
  n = GetEnvironmentVariableW(Name, V.data(), n);
  V.resize(n);
  return V;
}

void Record(const std::wstring& Line) {
  std::wstring Calls = Env(L"SB_NVVK_CALLS");
  Calls += Line;
  Calls += L"\n";
  SetEnvironmentVariableW(L"SB_NVVK_CALLS", Calls.c_str());
}

std::wstring Text(const wchar_t* S) { return S ? L"'" + std::wstring(S) + L"'" : L"nil"; }

// The answer of the current request (the first of the list).
std::wstring CurrentAnswer() {
  const std::wstring All = Env(L"SB_NVVK_ANSWERS");
  return All.substr(0, All.find(L'|'));
}

void DropAnswer() {
  const std::wstring All = Env(L"SB_NVVK_ANSWERS");
  const size_t Bar = All.find(L'|');
  SetEnvironmentVariableW(L"SB_NVVK_ANSWERS", Bar == std::wstring::npos ? nullptr : All.substr(Bar + 1).c_str());
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI NewForm() {
  Record(L"NewForm");
  return &FormTag;
}

__declspec(dllexport) int32_t WINAPI SetParamData(void* Form, int32_t ParamId, int32_t Value, const wchar_t* FieldName,
                                                  const wchar_t* TextValue) {
  if (Form != &FormTag) return 77;
  Record(L"SetParamData " + std::to_wstring(ParamId) + L" " + std::to_wstring(Value) + L" " + Text(FieldName) +
         L" " + Text(TextValue));
  return 0;
}

#ifndef STANDIN_WITHOUT_SHOW
__declspec(dllexport) int32_t WINAPI Show(void* Form) {
  if (Form != &FormTag) return 77;
  Record(L"Show");
  const std::wstring Answer = Env(L"SB_NVVK_SHOW");
  const int32_t Result = Answer.empty() ? 0 : _wtoi(Answer.c_str());
  if (Result != 0) DropAnswer();
  return Result;
}
#endif

__declspec(dllexport) int32_t WINAPI GetInputValue(void* Form, const wchar_t* FieldName, wchar_t* Buffer,
                                                   int32_t* Length) {
  if (Form != &FormTag || !Length) return 77;
  const std::wstring Answer = CurrentAnswer();
  Record(L"GetInputValue " + Text(FieldName) + L" " + (Buffer ? std::to_wstring(*Length) : L"nil"));
  if (!Buffer) {
    *Length = static_cast<int32_t>(Answer.size());
    return 0;
  }
  const int32_t n = *Length < static_cast<int32_t>(Answer.size()) ? *Length : static_cast<int32_t>(Answer.size());
  for (int32_t i = 0; i < n; ++i) Buffer[i] = Answer[static_cast<size_t>(i)];
  *Length = n;
  DropAnswer();
  return 0;
}

__declspec(dllexport) int32_t WINAPI Close(void* Form) {
  Record(Form == &FormTag ? L"Close" : L"Close ?");
  return 0;
}

}  // extern "C"
