/*
 * Status checks and logging for the NCrypt calls: a negative status means failure, and each logged
 * failure carries the system message text.
 */
#include "cng_h.h"

#include "DbugIntf.h"
#include "NvStreams.h"
#include "SysUtils.h"

bool NCryptFailed(int32_t Status) { return Status < 0; }

std::wstring FormatErrorLine(int32_t Code, const std::wstring& Where) {
  return L"Error " + std::to_wstring(Code) + L": " + Where + L". " +
         AnsiToWide(SysErrorMessageA(static_cast<uint32_t>(Code)));
}

int32_t LogNCryptError(const std::wstring& Where, int32_t Status) {
  SendDebug(FormatErrorLine(Status, Where));
  return Status;
}
