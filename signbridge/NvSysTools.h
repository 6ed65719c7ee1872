// Text and system operations of the log and library units: percent-sign
// macros in configured names, line indentation, token search, module paths,
// computer name, environment variables and one-shot INI reads. Stateless.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "NvDateTime.h"
#include "NvObject.h"

// The macro vocabulary: "%Name%" or "%Name|Format%".
enum class TConfigVarParam {
  cvpPID,
  cvpDate,
  cvpTime,
  cvpDateTime,
  cvpExeName,
  cvpMachineName,
  cvpLibName,
  cvpFullExeName,
  cvpFullLibName,
  cvpDocuments,
  cvpLibrary,
  cvpPublic,
  cvpDownloads,
};

using TConfigVarResolver = std::function<void(const std::string& Name, std::string& Value)>;

// Text with every macro replaced (see ResolveConfigVar); an unclosed macro
// stays as written.
std::string ExpandConfigVars(std::string_view Text, const TConfigVarResolver& Resolver = nullptr);
// The replacement of one macro, given as name and optional "|" format. A name
// outside the vocabulary is expanded as a Windows environment variable.
std::string ResolveConfigVar(std::string_view NameAndFormat);

std::string IndentLines(std::string_view Text, std::string_view Indent, std::string_view Separator);
// 1-based position of SubText in Text at or after Offset, ASCII case ignored; 0 when absent.
int PosText(std::string_view SubText, std::string_view Text, int Offset);
void FindToken(std::string_view Text, std::string_view StartDelimiter, std::string_view EndDelimiter,
               int& StartPos, int& EndPos, std::string& Token);
std::string ExtractToken(std::string& Text, std::string_view Delimiter);
std::string IntToText(int64_t Value);
std::string BooleanToText(bool Value);

// This program's (or library's) own module handle.
HINSTANCE HInstance();
std::string GetModuleName(HMODULE Module);
std::string ExeFileName();
std::string ModuleFileName();
std::string ModulePathByName(const std::string& FileName);
std::string ComputerName();
std::string ExpandEnvVars(std::string_view Text);
std::string ReadIniString(const std::string& IniFile, const std::string& Section, const std::string& Key,
                          const std::string& Default);

// A typed value for the general trace operation.
struct TDateTimeValue {
  TDateTime Value;
};
using TVarValue = std::variant<int64_t, bool, double, std::string, TDateTimeValue, const TObject*, const void*>;
std::string ValueToText(const TVarValue& Value);
