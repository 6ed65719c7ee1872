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

// Checks that the test prefix has rsaenh.dll under a provider name and type
// (tests/wine-test-providers.reg, imported when the prefix is made), so that
// branches that depend on the provider name run with real crypto.
void ExpectProviderAlias(const std::wstring& Name, DWORD Type);

// The system message of Code as the binding logs it (trailing blanks, line
// breaks and periods removed), read here independently of the binding.
std::wstring SystemText(DWORD Code);
