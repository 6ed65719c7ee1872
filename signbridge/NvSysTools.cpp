/*
 * Expands percent-sign macros in configured names and supplies the string, module-path and system
 * helpers that the log and library units call. ExpandConfigVars scans the text for %...% pairs. It
 * passes each name either to a caller's resolver or to ResolveConfigVar. ResolveConfigVar splits
 * off an optional "|" format and looks the name up in kConfigVars. It then builds the value itself
 * (process id, date and time, module names and paths, machine name) or falls back to Windows
 * environment expansion. The module-name helpers share GetModuleName, which reads the path through
 * a growing UTF-16 buffer, and no mutable state is kept between calls.
 */
#include "NvSysTools.h"

#include <cstdio>
#include <vector>

#include "NvIniFile.h"
#include "NvText.h"
#include "NvWinUtils.h"

// Linker-provided symbol placed at the start of the module's own image, so its address is the
// handle of whichever module this code is linked into, even a DLL.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Pairs a macro name with its enum value for the lookup in ResolveConfigVar.
struct TConfigVarName {
  TConfigVarParam Param;
  const char* Name;
};
// Names are compared ignoring ASCII case. Documents, Library, Public and Downloads have no case of
// their own in ResolveConfigVar's switch, so they reach environment expansion just as unknown
// names do.
const TConfigVarName kConfigVars[] = {
    {TConfigVarParam::cvpPID, "PID"},
    {TConfigVarParam::cvpDate, "Date"},
    {TConfigVarParam::cvpTime, "Time"},
    {TConfigVarParam::cvpDateTime, "DateTime"},
    {TConfigVarParam::cvpExeName, "ExeName"},
    {TConfigVarParam::cvpMachineName, "MachineName"},
    {TConfigVarParam::cvpLibName, "LibName"},
    {TConfigVarParam::cvpFullExeName, "FullExeName"},
    {TConfigVarParam::cvpFullLibName, "FullLibName"},
    {TConfigVarParam::cvpDocuments, "Documents"},
    {TConfigVarParam::cvpLibrary, "Library"},
    {TConfigVarParam::cvpPublic, "Public"},
    {TConfigVarParam::cvpDownloads, "Downloads"},
};

// Strips the folder and then the extension, e.g. "C:\App\tool.exe" gives "tool.exe" and then
// "tool"; a name without an extension comes back whole.
std::string NameWithoutFolderAndExt(const std::string& Path) {
  std::string Name = ExtractFileName(Path);
  return Name.substr(0, Name.size() - ExtractFileExt(Name).size());
}

// Full path, or its folder with a "Dir" format ("Dir\" keeps the backslash).
std::string PathWithFormat(const std::string& Path, std::string_view Format) {
  // "Dir" is matched ignoring case and only on its first three characters. For Path "C:\a\b.dll",
  // Format "Dir" gives "C:\a", "Dir\" gives "C:\a\", and any other format gives the full path.
  if (Format.size() >= 3 && SameTextAscii(Format.substr(0, 3), "Dir"))
    return Format.size() >= 4 && Format[3] == '\\' ? ExtractFilePath(Path) : ExtractFileDir(Path);
  return Path;
}

}  // namespace

std::string ResolveConfigVar(std::string_view NameAndFormat) {
  std::string_view Name = NameAndFormat, Format;
  // Only the first "|" splits, so a format may itself contain "|"; without one the whole text is
  // the name and Format stays empty.
  size_t Bar = NameAndFormat.find('|');
  if (Bar != std::string_view::npos) {
    Name = NameAndFormat.substr(0, Bar);
    Format = NameAndFormat.substr(Bar + 1);
  }
  const TConfigVarName* Found = nullptr;
  // The loop does not stop at a match, so the last equal name would win; the table's names are
  // distinct.
  for (const TConfigVarName& V : kConfigVars)
    if (SameTextAscii(V.Name, Name)) Found = &V;
  // A name that is not found selects cvpDocuments, which has no case, so unknown names and the
  // four folder names all end in the default branch.
  switch (Found ? Found->Param : TConfigVarParam::cvpDocuments) {
    case TConfigVarParam::cvpPID:
      return std::to_string(GetCurrentProcessId());
    case TConfigVarParam::cvpDate:
      return FormatDateTime(Format.empty() ? "yyyymmdd" : Format, Now());
    case TConfigVarParam::cvpTime:
      return FormatDateTime(Format.empty() ? "hhnnss" : Format, Now());
    case TConfigVarParam::cvpDateTime:
      return FormatDateTime(Format.empty() ? "yyyymmdd_hhnnss" : Format, Now());
    case TConfigVarParam::cvpExeName:
      return NameWithoutFolderAndExt(ExeFileName());
    case TConfigVarParam::cvpMachineName:
      return ComputerName();
    case TConfigVarParam::cvpLibName:
      return NameWithoutFolderAndExt(ModuleFileName());
    case TConfigVarParam::cvpFullExeName:
      return PathWithFormat(ExeFileName(), Format);
    case TConfigVarParam::cvpFullLibName:
      return PathWithFormat(ModuleFileName(), Format);
    default:
      // The name is wrapped back in percent signs so Windows can expand it, e.g. "TEMP" becomes
      // "%TEMP%" and then the TEMP folder; the format part is dropped here.
      return ExpandEnvVars("%" + std::string(Name) + "%");
  }
}

// Pending holds the opening "%" plus the name gathered since it, so a non-empty Pending means the
// scan is inside a macro.
std::string ExpandConfigVars(std::string_view Text, const TConfigVarResolver& Resolver) {
  std::string Result, Pending;
  for (char c : Text) {
    if (c == '%') {
      if (Pending.empty()) {
        Pending = "%";
      } else {
        // Name drops the leading "%". A resolver that leaves Value untouched makes the macro
        // vanish, and "%%" passes an empty name on.
        std::string Name = Pending.substr(1), Value;
        if (Resolver)
          Resolver(Name, Value);
        else
          Value = ResolveConfigVar(Name);
        Result += Value;
        Pending.clear();
      }
    } else if (!Pending.empty()) {
      Pending += c;
    } else {
      Result += c;
    }
  }
  // An unclosed macro is put back verbatim, e.g. "log%PID" stays "log%PID", while "log_%PID%.txt"
  // becomes "log_" plus the process id plus ".txt".
  return Result + Pending;
}

std::string IndentLines(std::string_view Text, std::string_view Indent, std::string_view Separator) {
  // Any empty argument returns the text unchanged; an empty Separator would otherwise match at
  // every position.
  if (Text.empty() || Indent.empty() || Separator.empty()) return std::string(Text);
  // The first line is indented up front; each later line gets Indent only after a separator is
  // copied.
  std::string r(Indent);
  size_t p = 0;
  while (true) {
    size_t e = Text.find(Separator, p);
    if (e == std::string_view::npos) {
      r.append(Text.substr(p));
      break;
    }
    e += Separator.size();
    r.append(Text.substr(p, e - p));
    p = e;
    // A text ending in the separator gets no dangling indent: with Indent "  " and Separator
    // "\r\n", "a\r\nb" becomes "  a\r\n  b", but "a\r\n" becomes "  a\r\n".
    if (p == Text.size()) break;
    r.append(Indent);
  }
  return r;
}

int PosText(std::string_view SubText, std::string_view Text, int Offset) {
  if (SubText.empty() || Offset < 1) return 0;
  // Rejects offsets that leave too little text for SubText; the 64-bit sums keep a large Offset
  // from overflowing int. For example, SubText "ab" in a 5-character Text fits only up to Offset
  // 4.
  if (static_cast<int64_t>(Text.size()) < static_cast<int64_t>(Offset) + static_cast<int64_t>(SubText.size()) - 1)
    return 0;
  // Scans from the 0-based index Offset - 1 and returns the 1-based match position, e.g. "ab" in
  // "xAbab" from Offset 1 gives 2.
  for (size_t i = static_cast<size_t>(Offset) - 1; i + SubText.size() <= Text.size(); ++i)
    if (SameTextAscii(Text.substr(i, SubText.size()), SubText)) return static_cast<int>(i) + 1;
  return 0;
}

void FindToken(std::string_view Text, std::string_view StartDelimiter, std::string_view EndDelimiter,
               int& StartPos, int& EndPos, std::string& Token) {
  // StartPos is both input (1-based search start) and output, so repeated calls can walk a text
  // token by token.
  int p = PosText(StartDelimiter, Text, StartPos);
  if (p == 0) {
    // With no start delimiter, both positions become 0 and Token keeps its previous contents.
    StartPos = 0;
    EndPos = 0;
    return;
  }
  // StartPos now points at the first character after the start delimiter, which is where the end
  // delimiter search begins.
  StartPos = p + static_cast<int>(StartDelimiter.size());
  int q = PosText(EndDelimiter, Text, StartPos);
  if (q == 0) {
    EndPos = 0;
    Token.clear();
    return;
  }
  EndPos = q - 1;
  // For Text "x<tok>y" with "<" and ">" from StartPos 1: p is 2, StartPos becomes 3, q is 6,
  // EndPos becomes 5, and Token is "tok".
  Token.assign(Text.substr(static_cast<size_t>(StartPos) - 1, static_cast<size_t>(EndPos - StartPos + 1)));
}

// Consumes Text from the front: for "a,b,c" with "," it returns "a" and leaves "b,c". An empty or
// absent delimiter returns the whole text and empties Text.
std::string ExtractToken(std::string& Text, std::string_view Delimiter) {
  size_t p = Delimiter.empty() ? std::string::npos : Text.find(Delimiter);
  if (p == std::string::npos) {
    std::string Head = std::move(Text);
    // The moved-from string has an unspecified value, so it is cleared explicitly.
    Text.clear();
    return Head;
  }
  std::string Head = Text.substr(0, p);
  Text.erase(0, p + Delimiter.size());
  return Head;
}

std::string IntToText(int64_t Value) { return std::to_string(Value); }

std::string BooleanToText(bool Value) { return Value ? "TRUE" : "FALSE"; }

HINSTANCE HInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

std::string GetModuleName(HMODULE Module) {
  // The buffer starts at MAX_PATH characters and doubles whenever the path fills it completely.
  std::wstring Buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(Module, Buf.data(), static_cast<DWORD>(Buf.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means the path was truncated, so only a shorter result
    // ends the loop.
    if (n < Buf.size()) {
      Buf.resize(n);
      break;
    }
    Buf.assign(Buf.size() * 2, L'\0');
  }
  return TrimCtl(WideToUtf8(Buf));
}

std::string ExeFileName() { return GetModuleName(nullptr); }

std::string ModuleFileName() {
  std::string Name = GetModuleName(HInstance());
  // Removes the "\\?\" long-path prefix that the module path can carry, so the name works with the
  // plain path helpers.
  if (Name.rfind("\\\\?\\", 0) == 0) Name.erase(0, 4);
  return Name;
}

std::string ModulePathByName(const std::string& FileName) {
  HMODULE M = GetModuleHandleW(Utf8ToWide(FileName).c_str());
  if (!M) return "";
  wchar_t Buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(M, Buf, MAX_PATH + 1);
  // The buffer holds MAX_PATH characters plus a terminator; a truncated read returns the full
  // size, so longer paths yield an empty result.
  if (n == 0 || n > MAX_PATH) return "";
  return WideToUtf8(std::wstring_view(Buf, n));
}

std::string ComputerName() {
  wchar_t Buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  // On success n is updated to the number of characters copied, without the terminator.
  if (!GetComputerNameW(Buf, &n)) return "";
  return WideToUtf8(std::wstring_view(Buf, n));
}

std::string ExpandEnvVars(std::string_view Text) {
  const std::wstring W = Utf8ToWide(Text);
  // The first call, with no buffer, returns the required size including the terminating null; zero
  // means failure, and the text comes back unchanged.
  DWORD n = ExpandEnvironmentStringsW(W.c_str(), nullptr, 0);
  if (n == 0) return std::string(Text);
  std::wstring Buf(n, L'\0');
  n = ExpandEnvironmentStringsW(W.c_str(), Buf.data(), n);
  if (n == 0 || n > Buf.size()) return std::string(Text);
  // Drops the terminating null counted in n, e.g. expanding to "C:\Temp" returns 8 and keeps 7
  // characters.
  Buf.resize(n - 1);
  return WideToUtf8(Buf);
}

std::string ReadIniString(const std::string& IniFile, const std::string& Section, const std::string& Key,
                          const std::string& Default) {
  // Any failure while opening or reading the INI file falls back to Default rather than reaching
  // the caller.
  try {
    return TIniFile(IniFile).ReadString(Section, Key, Default);
  } catch (...) {
    return Default;
  }
}

std::string ValueToText(const TVarValue& Value) {
  struct TVisitor {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return BooleanToText(v); }
    std::string operator()(double v) const {
      char Buf[40];
      // "%.15g" prints up to 15 significant digits without trailing zeros, so 0.1 prints as "0.1"
      // and 1e20 as "1e+20".
      snprintf(Buf, sizeof Buf, "%.15g", v);
      return Buf;
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(TDateTimeValue v) const {
      return FormatDateTime("yyyy.mm.dd hh:nn:ss:zzz", v.Value);
    }
    std::string operator()(const TObject* v) const {
      if (!v) return "nil";
      // An object prints as its class name plus its address in at least 4 hexadecimal digits, e.g.
      // "TFoo(0x1A2B3C)".
      return std::string(v->ClassName()) + "(0x" + IntToHex(reinterpret_cast<uintptr_t>(v), 4) + ")";
    }
    std::string operator()(const void* v) const {
      return "Pointer(" + IntToHex(reinterpret_cast<uintptr_t>(v), 8) + ")";
    }
  };
  return std::visit(TVisitor{}, Value);
}
