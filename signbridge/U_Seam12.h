// Temporary stand-ins for the foundation units until they land.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include <map>
#include <mutex>

using TProcPoints = std::vector<void**>;
using TProcNames = std::vector<std::string>;

// Libraries loaded so far, keyed by the name they were loaded with; a later load of the same name
// replaces the entry.
inline std::map<std::string, HMODULE>& SeamLibs() { static std::map<std::string, HMODULE> m; return m; }
inline std::mutex& SeamLock() { static std::mutex m; return m; }

// The name is widened byte by byte, so it only suits ASCII. names[i] fills points[i], and a
// missing entry point yields false while the library stays loaded and listed.
inline bool LoadLibraryProcs(const std::string& name, const TProcPoints& points, const TProcNames& names, void*) {
  std::lock_guard<std::mutex> g(SeamLock());
  std::wstring w(name.begin(), name.end());
  HMODULE h = LoadLibraryW(w.c_str());
  if (!h) return false;
  SeamLibs()[name] = h;
  bool ok = true;
  for (size_t i = 0; i < points.size(); i++) {
    *points[i] = reinterpret_cast<void*>(GetProcAddress(h, names[i].c_str()));
    ok = ok && *points[i];
  }
  return ok;
}
// Returns false for a name that was never loaded.
inline bool UnloadLibrary(const std::string& name) {
  std::lock_guard<std::mutex> g(SeamLock());
  auto it = SeamLibs().find(name);
  if (it == SeamLibs().end()) return false;
  FreeLibrary(it->second);
  SeamLibs().erase(it);
  return true;
}
// The module path is narrowed one character at a time; a name that is not loaded gives an empty
// string.
inline std::string SeamLibPath(const std::string& name) {
  std::lock_guard<std::mutex> g(SeamLock());
  auto it = SeamLibs().find(name);
  if (it == SeamLibs().end()) return {};
  wchar_t buf[MAX_PATH]; DWORD n = GetModuleFileNameW(it->second, buf, MAX_PATH);
  std::string s; for (DWORD i = 0; i < n; i++) s += static_cast<char>(buf[i]);
  return s;
}
inline void LogMessage(const void*, const std::string&, uint8_t, const std::string& = {}) {}
inline void LogException(const void*, const std::string&, const std::string&) {}
