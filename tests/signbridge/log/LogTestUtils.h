// A host logger that reads a given INI file, and readers of the log file.
#pragma once

#include <regex>
#include <string>

#include "SbTestFiles.h"
#include "U_LogFile.h"

class TTestLoger : public THostLoger {
 public:
  explicit TTestLoger(std::string Ini) : FIni(std::move(Ini)) {}
  std::string GetIniFileName() override { return FIni; }

 private:
  std::string FIni;
};

// Time stamps become "[TS]", this thread's identifier "T".
inline std::string Masked(const std::string& Text) {
  static const std::regex Ts(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3}\])");
  std::string R = std::regex_replace(Text, Ts, "[TS]");
  const std::string Tid = "[ThreadID: 0x" + IntToHex(GetCurrentThreadId(), 4) + "]";
  for (size_t p; (p = R.find(Tid)) != std::string::npos;) R.replace(p, Tid.size(), "[ThreadID: 0xT]");
  return R;
}

// The records of a log file after its mark and VersionInfo record.
inline std::string RecordsOf(const std::string& File) {
  std::string D = ReadFileBytes(File);
  if (D.rfind("\xEF\xBB\xBF", 0) != 0) return "<no mark>";
  size_t p = D.find("VersionInfo\\");
  size_t e = D.find("\r\n", p);
  if (p == std::string::npos || e == std::string::npos) return "<no VersionInfo>";
  size_t Len = std::stoul(D.substr(p + 12, e - p - 12));
  return Masked(D.substr(e + 2 + Len));
}

inline std::string MakeIni(const TTempDir& Dir, const std::string& LogName) {
  WriteFileBytes(Dir / "bridge.ini", "[Log]\r\nFileName=" + LogName + "\r\n");
  return Dir / "bridge.ini";
}
