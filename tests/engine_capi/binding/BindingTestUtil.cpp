/*
 * Collects the engine's debug lines for tests by hooking a callback that appends each line to one
 * process-wide list under a mutex; the destructor unhooks it. Because the list and the hook are
 * shared, constructing a TDebugLines clears lines that any other instance gathered, and destroying
 * any instance detaches the hook for all of them. Two more helpers read a provider alias from the
 * registry and the system text of an error code.
 */
#include "BindingTestUtil.h"

#include <gtest/gtest.h>

#include <mutex>

#include "DbugIntf.h"

namespace {
std::mutex GMutex;
std::vector<std::wstring> GLines;

void CO_STDCALL Collect(const wchar_t* Text) {
  std::lock_guard<std::mutex> L(GMutex);
  // A null text is stored as an empty line, so the count of lines still matches the count of
  // calls.
  GLines.emplace_back(Text ? Text : L"");
}
}  // namespace

TDebugLines::TDebugLines() {
  // The hook is set before the list is cleared, so lines logged before construction are dropped.
  SetCryptDebugCallBack(&Collect);
  Clear();
}
TDebugLines::~TDebugLines() { SetCryptDebugCallBack(nullptr); }

std::vector<std::wstring> TDebugLines::Lines() const {
  std::lock_guard<std::mutex> L(GMutex);
  // Returns a copy, so callers can iterate without holding the lock while other threads append.
  return GLines;
}
bool TDebugLines::Has(const std::wstring& Line) const {
  for (const auto& L : Lines())
    if (L == Line) return true;
  return false;
}
bool TDebugLines::HasPrefix(const std::wstring& Prefix) const {
  for (const auto& L : Lines())
    if (L.rfind(Prefix, 0) == 0) return true;
  return false;
}
void TDebugLines::Clear() {
  std::lock_guard<std::mutex> L(GMutex);
  GLines.clear();
}

void ExpectProviderAlias(const std::wstring& Name, DWORD Type) {
  const std::wstring Path = L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\" + Name;
  DWORD Found = 0, Size = sizeof Found;
  const LSTATUS r = RegGetValueW(HKEY_LOCAL_MACHINE, Path.c_str(), L"Type", RRF_RT_REG_DWORD, nullptr, &Found, &Size);
  if (r != ERROR_SUCCESS || Found != Type)
    ADD_FAILURE() << "provider alias missing from tests/wine-test-providers.reg (type " << Type << ")";
}

std::wstring SystemText(DWORD Code) {
  wchar_t Buf[1024] = {};
  DWORD N = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0, Buf, 1024, nullptr);
  std::wstring T(Buf, N);
  while (!T.empty() && (T.back() == L'\r' || T.back() == L'\n' || T.back() == L' ' || T.back() == L'.')) T.pop_back();
  return T;
}
