/*
 * Keeps an INI file as a list of sections. Each section is a list of lines, either parsed
 * key/value pairs or raw text kept verbatim, so comments and blank lines survive a round trip. The
 * constructor reads and parses once, reads search the list, and writes change it and set
 * FModified. UpdateFile serializes the list with ContentText and replaces the file through a
 * temporary copy. The first entry is a headerless section holding the lines before any header.
 */
#include "NvIniFile.h"

#include <windows.h>

#include "NvText.h"
#include "NvWinUtils.h"

namespace {

std::string TrimBlanks(std::string_view S) {
  // Only spaces and tabs count as blanks.
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  return std::string(S.substr(b, e - b));
}

bool ReadWholeFile(const std::string& Name, std::string& Data) {
  // Sharing for write lets the file be read while another process has it open for writing.
  HANDLE F = CreateFileW(Utf8ToWide(Name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (F == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER Size{};
  // A failed size query or a size at or above the cap counts as unreadable, which leaves the
  // content empty.
  bool Ok = GetFileSizeEx(F, &Size) && Size.QuadPart < 0x10000000;
  if (Ok) {
    Data.resize(static_cast<size_t>(Size.QuadPart));
    DWORD Read = 0;
    // An empty file skips ReadFile and succeeds; a short read fails.
    Ok = Data.empty() || (ReadFile(F, Data.data(), static_cast<DWORD>(Data.size()), &Read, nullptr) &&
                          Read == Data.size());
  }
  CloseHandle(F);
  return Ok;
}

}  // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  std::string Data;
  // An empty name skips reading, and the content then has no sections at all until a write adds
  // one.
  if (!FFileName.empty() && ReadWholeFile(FFileName, Data)) Parse(Data);
}

void TIniFile::Parse(std::string_view Text) {
  if (Text.size() >= 3 && Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
  // The pushed headerless section collects the lines that come before the first header.
  FSections.clear();
  FSections.push_back(TSection{});
  size_t p = 0;
  while (p < Text.size()) {
    size_t e = Text.find_first_of("\r\n", p);
    std::string_view Line = Text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    p = e == std::string_view::npos ? Text.size() : e + 1;
    // CR, LF and CR LF each end one line, so "a\r\n\r\nb" gives "a", "", "b". A line end at the
    // very end adds no empty last line.
    if (e != std::string_view::npos && Text[e] == '\r' && p < Text.size() && Text[p] == '\n') ++p;

    std::string T = TrimBlanks(Line);
    if (T.size() >= 2 && T.front() == '[' && T.back() == ']') {
      TSection S;
      S.Name = TrimBlanks(std::string_view(T).substr(1, T.size() - 2));
      S.HasHeader = true;
      FSections.push_back(std::move(S));
      continue;
    }
    TLine L;
    size_t Eq = T.find('=');
    // A value line needs a first character that is not a comment sign and an equals sign after it.
    // "=x" and "; a=b" therefore become raw lines.
    if (!T.empty() && T[0] != ';' && T[0] != '#' && Eq != std::string::npos && Eq > 0) {
      L.IsValue = true;
      L.Key = TrimBlanks(std::string_view(T).substr(0, Eq));
      L.Value = TrimBlanks(std::string_view(T).substr(Eq + 1));
    } else {
      // Raw keeps the untrimmed line, so it is written back unchanged.
      L.Raw = std::string(Line);
    }
    FSections.back().Lines.push_back(std::move(L));
  }
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view Name) const {
  for (const TSection& S : FSections)
    if (S.HasHeader && SameTextAscii(S.Name, Name)) return &S;
  return nullptr;
}

const TIniFile::TLine* TIniFile::FindLine(std::string_view Section, std::string_view Key) const {
  const TSection* S = FindSection(Section);
  if (!S) return nullptr;
  for (const TLine& L : S->Lines)
    if (L.IsValue && SameTextAscii(L.Key, Key)) return &L;
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view Section) const { return FindSection(Section) != nullptr; }

bool TIniFile::ValueExists(std::string_view Section, std::string_view Key) const {
  return FindLine(Section, Key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 std::string_view Default) const {
  const TLine* L = FindLine(Section, Key);
  return L ? L->Value : std::string(Default);
}

int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const {
  const TLine* L = FindLine(Section, Key);
  int32_t v = Default;
  if (L && TryStrToInt(L->Value, v)) return v;
  return Default;
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
  const TLine* L = FindLine(Section, Key);
  if (!L || L->Value.empty()) return Default;
  // Only a leading "1" means true: "1" and "10" are true, while "true" and "yes" are false.
  return L->Value[0] == '1';
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
  if (Value.find_first_of("\r\n") != std::string_view::npos)
    throw EIniFileError("Line break in the value of " + std::string(Section) + "/" + std::string(Key));
  TSection* S = const_cast<TSection*>(FindSection(Section));
  if (!S) {
    if (FSections.empty()) FSections.push_back(TSection{});
    // A blank line before a new section when the content does not end in one.
    TSection& Last = FSections.back();
    bool HasContent = Last.HasHeader || !Last.Lines.empty();
    // A blank line is added when the last section has a header or lines and its last line is not
    // blank; a header with no lines counts too. The first section of a new content gets none.
    if (HasContent && (Last.Lines.empty() || Last.Lines.back().IsValue ||
                       !TrimBlanks(Last.Lines.back().Raw).empty())) {
      TLine Blank;
      Last.Lines.push_back(Blank);
    }
    TSection N;
    N.Name = std::string(Section);
    N.HasHeader = true;
    FSections.push_back(std::move(N));
    S = &FSections.back();
  }
  for (TLine& L : S->Lines) {
    if (L.IsValue && SameTextAscii(L.Key, Key)) {
      // Writing an equal value leaves FModified as it was.
      if (L.Value != Value) {
        L.Value = std::string(Value);
        FModified = true;
      }
      return;
    }
  }
  // New key after the section's last value line, ahead of trailing blank lines.
  size_t Pos = 0;
  // Pos follows the last value line or non-blank raw line, comments included. For lines [k=1,
  // blank, blank] the new key goes in at 1, before the blanks.
  for (size_t i = 0; i < S->Lines.size(); ++i)
    if (S->Lines[i].IsValue || !TrimBlanks(S->Lines[i].Raw).empty()) Pos = i + 1;
  TLine L;
  L.IsValue = true;
  L.Key = std::string(Key);
  L.Value = std::string(Value);
  S->Lines.insert(S->Lines.begin() + static_cast<std::ptrdiff_t>(Pos), std::move(L));
  FModified = true;
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

std::string TIniFile::ContentText() const {
  std::string r;
  for (const TSection& S : FSections) {
    if (S.HasHeader) r += "[" + S.Name + "]\r\n";
    for (const TLine& L : S.Lines) {
      r += L.IsValue ? L.Key + "=" + L.Value : L.Raw;
      r += "\r\n";
    }
  }
  return r;
}

void TIniFile::UpdateFile() {
  const std::string Dir = ExtractFileDir(FFileName);
  if (!Dir.empty() && !ForceDirectories(Dir)) {
    DWORD Err = GetLastError();
    throw EIniFileError("Cannot create folder \"" + Dir + "\". " + SysErrorMessage(Err));
  }
  const std::string Text = ContentText();
  const std::wstring Target = Utf8ToWide(FFileName);
  // The process and thread IDs in the temporary name keep simultaneous writers from sharing one
  // temporary file.
  const std::wstring Temp = Target + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(GetCurrentThreadId());
  HANDLE F = CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (F == INVALID_HANDLE_VALUE) {
    DWORD Err = GetLastError();
    throw EIniFileError("Cannot create file \"" + WideToUtf8(Temp) + "\". " + SysErrorMessage(Err));
  }
  DWORD Written = 0;
  bool Ok = (Text.empty() || (WriteFile(F, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr) &&
                              Written == Text.size())) &&
            FlushFileBuffers(F);
  // The error code is taken before CloseHandle, which may change the last error.
  DWORD Err = Ok ? 0 : GetLastError();
  CloseHandle(F);
  if (Ok && !MoveFileExW(Temp.c_str(), Target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Ok = false;
    Err = GetLastError();
  }
  // On any failure the temporary file is deleted and FModified stays true, so the content can be
  // written again.
  if (!Ok) {
    DeleteFileW(Temp.c_str());
    throw EIniFileError("Cannot write file \"" + FFileName + "\". " + SysErrorMessage(Err));
  }
  FModified = false;
}
