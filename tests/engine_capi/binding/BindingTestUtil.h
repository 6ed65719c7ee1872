#pragma once
#include <windows.h>

#include <string>
#include <vector>

// Collects the debug lines of the engine units while it lives.
class TDebugLines {
 public:
  TDebugLines();
  ~TDebugLines();
  std::vector<std::wstring> Lines() const;
  bool Has(const std::wstring& Line) const;
  bool HasPrefix(const std::wstring& Prefix) const;
  void Clear();
};

// Registers rsaenh.dll in the test prefix under a provider name and type, so
// that branches that depend on the provider name run with real crypto. The
// registration stays (other test programs may run at the same time).
void RegisterRsaenhAs(const std::wstring& Name, DWORD Type);

// The system message of Code as the binding logs it (trailing blanks, line
// breaks and periods removed), read here independently of the binding.
std::wstring SystemText(DWORD Code);
