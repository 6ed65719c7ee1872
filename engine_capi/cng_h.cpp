#include "cng_h.h"

#include "DbugIntf.h"

bool NCryptFailed(int32_t Status) { return Status < 0; }

std::wstring SysErrorMessage(uint32_t Code) {
  wchar_t* Buf = nullptr;
  DWORD N = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
  std::wstring Text;
  if (N != 0 && Buf != nullptr) Text.assign(Buf, N);
  if (Buf != nullptr) LocalFree(Buf);
  while (!Text.empty() && (Text.back() <= L' ' || Text.back() == L'.')) Text.pop_back();
  return Text;
}

std::wstring FormatErrorLine(int32_t Code, const std::wstring& Where) {
  return L"Error " + std::to_wstring(Code) + L": " + Where + L". " + SysErrorMessage(static_cast<uint32_t>(Code));
}

int32_t LogNCryptError(const std::wstring& Where, int32_t Status) {
  SendDebug(FormatErrorLine(Status, Where));
  return Status;
}
