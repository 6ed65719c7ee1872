#include "BindingTestUtil.h"

#include <mutex>

#include "DbugIntf.h"

namespace {
std::mutex GMutex;
std::vector<std::wstring> GLines;

void CO_STDCALL Collect(const wchar_t* Text) {
  std::lock_guard<std::mutex> L(GMutex);
  GLines.emplace_back(Text ? Text : L"");
}
}  // namespace

TDebugLines::TDebugLines() {
  SetCryptDebugCallBack(&Collect);
  Clear();
}
TDebugLines::~TDebugLines() { SetCryptDebugCallBack(nullptr); }

std::vector<std::wstring> TDebugLines::Lines() const {
  std::lock_guard<std::mutex> L(GMutex);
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

void RegisterRsaenhAs(const std::wstring& Name, DWORD Type) {
  std::wstring Path = L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\" + Name;
  HKEY Key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &Key, nullptr) != 0) return;
  const wchar_t Image[] = L"rsaenh.dll";
  DWORD Zero = 0;
  RegSetValueExW(Key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(Image), sizeof Image);
  RegSetValueExW(Key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&Type), sizeof Type);
  RegSetValueExW(Key, L"SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&Zero), sizeof Zero);
  RegCloseKey(Key);
}

std::wstring SystemText(DWORD Code) {
  wchar_t Buf[1024] = {};
  DWORD N = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0, Buf, 1024, nullptr);
  std::wstring T(Buf, N);
  while (!T.empty() && (T.back() == L'\r' || T.back() == L'\n' || T.back() == L' ' || T.back() == L'.')) T.pop_back();
  return T;
}
