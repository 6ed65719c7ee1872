// Bank-client configuration discovery: install folder by running process or
// folder search, configuration files, and the signing contexts in them.
#include "IntPro.h"

#include <tlhelp32.h>

#include <stdexcept>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "MProDLL.h"
#include "NvFiles.h"
#include "RGenUtil.h"
#include "SysUtils.h"

namespace {

// Both executables are looked for among running processes, in this order. Only yvclient.exe is
// searched for on disk.
const wchar_t kYvClientExe[] = L"yvclient.exe";
const wchar_t kLvtExe[] = L"Lvt.exe";
const wchar_t kInterProExe[] = L"intpro.exe";
// Relative to the install folder, which ends in a separator.
const wchar_t kSignIni[] = L"LC\\\x041F\x043E\x0434\x043F\x0438\x0441\x044C.ini";  // LC\Подпись.ini
const wchar_t kSignIniName[] = L"\x041F\x043E\x0434\x043F\x0438\x0441\x044C.ini";
const wchar_t kSignSection[] = L"\x041F\x043E\x0434\x043F\x0438\x0441\x044C";     // Подпись
// A context named X has the keys X_PSEDIR(17), X_PRVKEY(16) and X_CERT(16) in the sign section.
// Only the PSEDIR key makes X count as a context.
const wchar_t kPseDirEnding[] = L"_PSEDIR(17)";
const wchar_t kKeyEnding[] = L"_PRVKEY(16)";
const wchar_t kCertEnding[] = L"_CERT(16)";
const wchar_t kInterProIni[] = L"interpro.ini";
const wchar_t kConfigMask[] = L"*.cnf";

// The last install folders found (library lifetime).
std::wstring& LastYvClientDir() {
  static std::wstring Dir;
  return Dir;
}
std::wstring& LastInterProDir() {
  static std::wstring Dir;
  return Dir;
}

// Compares whole strings, case-insensitively, under the user's default locale.
bool SameText(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}

// Only spaces and tabs are trimmed, since line breaks were already split off by the caller.
std::wstring Trim(const std::wstring& S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == L' ' || S[B] == L'\t')) ++B;
  while (E > B && (S[E - 1] == L' ' || S[E - 1] == L'\t')) --E;
  return S.substr(B, E - B);
}

std::wstring WithSlash(const std::wstring& Dir) {
  std::wstring R;
  AddSlash(Dir, R);
  return R;
}

// Keeps the trailing separator. For example, "C:\A\b.exe" gives "C:\A\", and a path with no
// separator gives an empty string.
std::wstring FolderOf(const std::wstring& Path) {
  const size_t Slash = Path.find_last_of(L"\\/");
  return Slash == std::wstring::npos ? std::wstring() : Path.substr(0, Slash + 1);
}

// True only for an existing entry that is not a directory.
bool FileThere(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void Log(const std::wstring& Text) { SendDebug(Text); }

// Chooses the encoding by byte-order mark: FF FE is UTF-16LE, EF BB BF is UTF-8, and anything else
// is the ANSI code page. For UTF-16, an odd trailing byte is dropped; for example, 7 bytes give (7
// - 2) / 2 = 2 characters.
std::wstring DecodeText(const std::vector<uint8_t>& Bytes) {
  // The first call measures and the second converts. Zero input or a failed measurement gives an
  // empty string.
  auto ToWide = [](UINT CodePage, const char* P, int N) {
    if (N <= 0) return std::wstring();
    const int W = MultiByteToWideChar(CodePage, 0, P, N, nullptr, 0);
    std::wstring R(static_cast<size_t>(W > 0 ? W : 0), L'\0');
    if (W > 0) MultiByteToWideChar(CodePage, 0, P, N, &R[0], W);
    return R;
  };
  const char* P = reinterpret_cast<const char*>(Bytes.data());
  const int N = static_cast<int>(Bytes.size());
  if (N >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE)
    return std::wstring(reinterpret_cast<const wchar_t*>(P + 2), static_cast<size_t>(N - 2) / 2);
  if (N >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF) return ToWide(CP_UTF8, P + 3, N - 3);
  return ToWide(CP_ACP, P, N);
}

// The install folder of the first application found: a running process of
// the caller's session, else the first file of that name under SearchDir.
int32_t FindInstallDir(const std::vector<const wchar_t*>& Processes, const wchar_t* FileName,
                       const std::wstring& SearchDir, const std::wstring& LogName, std::wstring& Dir) {
  std::wstring Path;
  for (const wchar_t* Exe : Processes) {
    if (!Path.empty()) break;
    Path = FindSessionProcessImage(Exe);
  }
  if (Path.empty() && !SearchDir.empty()) {
    Log(LogName + L" - Search in " + SearchDir);
    FindFileByMasks(SearchDir, FileName, true, Path, 1);
  }
  if (Path.empty()) return kIntProNotFound;
  Dir = FolderOf(Path);
  Log(LogName + L" - InstallDir is " + Dir);
  return 0;
}

// Step 1 of both configuration searches: the folder found now, else the one
// remembered from an earlier search.
int32_t InstallDirOrLast(int32_t Found, std::wstring& LastDir, std::wstring& Dir, const std::wstring& LogName) {
  // Without a current result or a remembered folder, the search's own failure code is returned. A
  // remembered folder is used silently, apart from a log line.
  if (Found == 0) return 0;
  if (LastDir.empty()) return Found;
  Dir = LastDir;
  Log(LogName + L" - try to use last InstallDir " + Dir);
  return 0;
}

}  // namespace

// ---- process choice ----

DWORD PickSessionProcess(const std::vector<TIntProProcess>& Candidates, DWORD OwnSession) {
  for (const TIntProProcess& P : Candidates)
    if (P.SessionId == OwnSession) return P.ProcessId;
  return 0;
}

// The name match is ASCII-only and case-insensitive. Processes whose session cannot be read are
// left out, and the snapshot is closed before the image path is looked up. Any failure gives an
// empty path.
std::wstring FindSessionProcessImage(const std::wstring& ExeName) {
  DWORD Own = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &Own)) return std::wstring();
  std::vector<TIntProProcess> Candidates;
  HANDLE Snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (Snap == INVALID_HANDLE_VALUE) return std::wstring();
  PROCESSENTRY32W E{};
  E.dwSize = sizeof(E);
  const std::wstring Wanted = AsciiUpperCase(ExeName);
  for (BOOL Ok = Process32FirstW(Snap, &E); Ok; Ok = Process32NextW(Snap, &E)) {
    if (E.th32ProcessID == 0 || AsciiUpperCase(E.szExeFile) != Wanted) continue;
    DWORD Session = 0;
    if (ProcessIdToSessionId(E.th32ProcessID, &Session)) Candidates.push_back({E.th32ProcessID, Session});
  }
  CloseHandle(Snap);
  const DWORD Pid = PickSessionProcess(Candidates, Own);
  std::wstring Path;
  if (Pid != 0) GetProcessImagePath(Pid, Path);
  return Path;
}

// ---- INI file ----

TIntProIniFile::TIntProIniFile(const std::wstring& FileName) {
  std::vector<uint8_t> Bytes;
  if (!ReadFileToBytes(FileName, Bytes)) return;
  const std::wstring Text = DecodeText(Bytes);
  TSection* Current = nullptr;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find_first_of(L"\r\n", Pos);
    if (End == std::wstring::npos) End = Text.size();
    const std::wstring Line = Trim(Text.substr(Pos, End - Pos));
    // Skips one break character. The empty line left by CR LF is then dropped as empty.
    Pos = End + 1;
    if (Line.empty() || Line[0] == L';') continue;
    // A repeated section name (in any case) reopens the earlier section, so the values of both end
    // up in one list.
    if (Line.front() == L'[' && Line.back() == L']') {
      const std::wstring Name = Trim(Line.substr(1, Line.size() - 2));
      Current = const_cast<TSection*>(Find(Name));
      if (Current == nullptr) {
        FSections.push_back({Name, {}});
        Current = &FSections.back();
      }
      continue;
    }
    // Pairs before the first section and lines without "=" are dropped. Duplicate keys are kept in
    // file order.
    if (Current == nullptr) continue;
    const size_t Eq = Line.find(L'=');
    if (Eq == std::wstring::npos) continue;
    Current->Values.emplace_back(Trim(Line.substr(0, Eq)), Trim(Line.substr(Eq + 1)));
  }
}

// Returns the first section whose name matches regardless of case.
const TIntProIniFile::TSection* TIntProIniFile::Find(const std::wstring& Section) const {
  for (const TSection& S : FSections)
    if (SameText(S.Name, Section)) return &S;
  return nullptr;
}

// The first matching key wins. Value is left untouched when the section or key is missing.
bool TIntProIniFile::ReadString(const std::wstring& Section, const std::wstring& Key, std::wstring& Value) const {
  const TSection* S = Find(Section);
  if (S == nullptr) return false;
  for (const auto& [Name, Text] : S->Values) {
    if (!SameText(Name, Key)) continue;
    Value = Text;
    return true;
  }
  return false;
}

// Keys in file order, duplicates included, and empty for a missing section.
std::vector<std::wstring> TIntProIniFile::SectionKeys(const std::wstring& Section) const {
  std::vector<std::wstring> Keys;
  if (const TSection* S = Find(Section))
    for (const auto& Pair : S->Values) Keys.push_back(Pair.first);
  return Keys;
}

// ---- discovery ----

std::wstring ContextNameFromKey(const std::wstring& Key) {
  // The suffix "_PSEDIR(17)" is 11 characters long, so keys of 11 characters or fewer would leave
  // an empty name. For example, "Main_PSEDIR(17)" gives "Main", in any case.
  const size_t EndLen = std::wcslen(kPseDirEnding);
  if (Key.size() <= 11 || Key.size() < EndLen) return std::wstring();
  if (!SameText(Key.substr(Key.size() - EndLen), kPseDirEnding)) return std::wstring();
  return Key.substr(0, Key.size() - EndLen);
}

int32_t FindYvClientInstallDir(const std::wstring& SearchDir, std::wstring& Dir) {
  // yvclient.exe is tried before Lvt.exe.
  return FindInstallDir({kYvClientExe, kLvtExe}, kYvClientExe, SearchDir, L"FindYvClientInstallDir", Dir);
}

int32_t FindInterProInstallDir(const std::wstring& SearchDir, std::wstring& Dir) {
  return FindInstallDir({kInterProExe}, kInterProExe, SearchDir, L"FindInterProInstallDir", Dir);
}

// LastDir is cleared before the file check and set again only when the file exists, so a failed
// check forgets the remembered folder.
int32_t FindYvClientCfg(const std::wstring& SearchDir, std::wstring& LastDir, std::wstring& Dir,
                        std::vector<std::wstring>& List) {
  const int32_t Found = FindYvClientInstallDir(SearchDir, Dir);
  if (const int32_t R = InstallDirOrLast(Found, LastDir, Dir, L"FindYvClientCfg")) return R;
  LastDir.clear();
  const std::wstring Path = WithSlash(Dir) + kSignIni;
  if (!FileThere(Path)) {
    Log(std::wstring(L"FindYvClientCfg - file not found ") + kSignIniName);
    return kIntProConfigNotFound;
  }
  Log(L"FindYvClientCfg - Use config file " + Path);
  List.push_back(Path);
  LastDir = Dir;
  return 0;
}

// A SelectConfig other than "0" (missing or empty included) lists every *.cnf file in the install
// folder. "0" uses only SelectedConfig + ".cnf"; for example, "bank" gives Base + "bank.cnf".
// LastDir is handled as in FindYvClientCfg.
int32_t FindInterProCfg(const std::wstring& SearchDir, std::wstring& LastDir, std::wstring& Dir,
                        std::vector<std::wstring>& List) {
  const int32_t Found = FindInterProInstallDir(SearchDir, Dir);
  if (const int32_t R = InstallDirOrLast(Found, LastDir, Dir, L"FindInterProCfg")) return R;
  LastDir.clear();
  const std::wstring Base = WithSlash(Dir);
  const std::wstring Ini = Base + kInterProIni;
  if (!FileThere(Ini)) {
    Log(L"FindInterProCfg - file not found interpro.ini");
    return kIntProConfigNotFound;
  }
  std::wstring Select, Selected;
  ReadIniStringSafe(Ini, L"General", L"SelectConfig", Select, L"");
  ReadIniStringSafe(Ini, L"General", L"SelectedConfig", Selected, L"");
  if (Select != L"0") {
    std::vector<std::wstring> Files;
    const int32_t N = FindFilesByMasks(Base, kConfigMask, Files, true, false);
    if (N <= 0) {
      Log(FormatW(L"FindInterProCfg - no files \"%ls\" found in %ls", kConfigMask, Base.c_str()));
      return kIntProConfigNotFound;
    }
    List.insert(List.end(), Files.begin(), Files.end());
    Log(FormatW(L"FindInterProCfg - found %d in %ls", static_cast<int>(N), Base.c_str()));
    LastDir = Dir;
    return 0;
  }
  if (Selected.empty()) {
    Log(L"FindInterProCfg - parameter \"SelectedConfig\" not set in interpro.ini");
    return kIntProConfigNotFound;
  }
  const std::wstring Path = Base + Selected + L".cnf";
  if (!FileThere(Path)) {
    Log(L"FindInterProCfg - Config file not found " + Path);
    return kIntProConfigNotFound;
  }
  Log(L"FindInterProCfg - Use config file " + Path);
  List.push_back(Path);
  LastDir = Dir;
  return 0;
}

void ClearIntProLastDirs() {
  LastYvClientDir().clear();
  LastInterProDir().clear();
}

// ---- TInterProConfig ----

TInterProConfig::TInterProConfig() = default;
TInterProConfig::~TInterProConfig() = default;

// The yvclient layout is tried first and InterPro only when that fails. FUseYvClientCfg records
// which format ReadConfig must parse, and the code of the last search tried is returned.
int32_t TInterProConfig::Initialize(const std::wstring& SearchDir) {
  FcfgList.clear();
  int32_t R = FindYvClientCfg(SearchDir, LastYvClientDir(), FInstallDir, FcfgList);
  FUseYvClientCfg = R == 0;
  if (R != 0) R = FindInterProCfg(SearchDir, LastInterProDir(), FInstallDir, FcfgList);
  // Later relative paths are appended directly to FInstallDir, so it must end in a separator.
  if (!FInstallDir.empty()) FInstallDir = WithSlash(FInstallDir);
  FConfigCount = static_cast<int32_t>(FcfgList.size());
  return R;
}

// Num is 0-based into the list. The old file and context count are dropped first, so an
// out-of-range Num leaves nothing loaded.
void TInterProConfig::ReadConfig(int32_t Num) {
  FIniFile.reset();
  FContextCount = 0;
  if (Num < 0 || Num >= static_cast<int32_t>(FcfgList.size())) return;
  const std::wstring& Path = FcfgList[static_cast<size_t>(Num)];
  Log(L"ReadConfig - " + Path);
  FIniFile = std::make_unique<TIntProIniFile>(Path);
  if (FUseYvClientCfg)
    FillContextListYvClient();
  else
    ReadInterProContextCount();
}

// Context names come from the sign section's keys that end in the PSE-folder suffix, in file
// order. Their count is the context count.
void TInterProConfig::FillContextListYvClient() {
  FNames.clear();
  for (const std::wstring& Key : FIniFile->SectionKeys(kSignSection)) {
    const std::wstring Name = ContextNameFromKey(Key);
    if (Name.empty()) continue;
    FNames.push_back(Name);
    Log(L"FillContextListYvClient - add " + Name);
  }
  FContextCount = static_cast<int32_t>(FNames.size());
  Log(FormatW(L"ReadConfig - Names Count=%d", static_cast<int>(FContextCount)));
}

void TInterProConfig::ReadInterProContextCount() {
  std::wstring Text;
  // A missing or non-numeric value gives 0 contexts.
  ReadValue(L"SSL", L"ContextsNumber", Text, L"");
  int32_t Count = 0;
  FContextCount = TryParseInt(Text, Count) ? Count : 0;
  Log(FormatW(L"ReadConfig - ContextsNumber=%d", static_cast<int>(FContextCount)));
}

// Default is also written when no file is loaded.
void TInterProConfig::ReadValue(const std::wstring& Section, const std::wstring& Key, std::wstring& Value,
                                const std::wstring& Default) const {
  Value = Default;
  if (FIniFile != nullptr && !FIniFile->ReadString(Section, Key, Value)) Value = Default;
}

int32_t TInterProConfig::ReadIntValue(const std::wstring& Section, const std::wstring& Key, int32_t Default) const {
  std::wstring Text;
  ReadValue(Section, Key, Text, L"");
  int32_t Value = 0;
  return TryParseInt(Text, Value) ? Value : Default;
}

// An empty value stays empty, and a value with a token prefix is kept as read. Drive-letter and
// UNC paths and paths with a leading "\" are used as they are; anything else is appended to
// FInstallDir. For example, "keys\a" with "C:\YV\" gives "C:\YV\keys\a". The result is normalised,
// and a failed or over-long result throws invalid_argument.
void TInterProConfig::ReadPathValue(const std::wstring& Section, const std::wstring& Key, std::wstring& Value) const {
  ReadValue(Section, Key, Value, L"");
  if (Value.empty()) return;
  std::wstring Prefix;
  TokenPrefixFromPath(Value, Prefix);
  if (!Prefix.empty()) return;
  const bool Absolute = (Value.size() >= 2 && Value[1] == L':') || (Value.size() >= 2 && Value[0] == L'\\' && Value[1] == L'\\');
  const std::wstring Combined = Absolute ? Value : (Value[0] == L'\\' ? Value : FInstallDir + Value);
  wchar_t Full[MAX_PATH * 2];
  const DWORD N = GetFullPathNameW(Combined.c_str(), MAX_PATH * 2, Full, nullptr);
  if (N == 0 || N >= MAX_PATH * 2) throw std::invalid_argument("invalid path");
  Value.assign(Full, N);
}

// FContext is reset first. For the yvclient layout Num is 1-based into FNames, and an out-of-range
// Num throws out_of_range; UsePSE is always 1 there. Otherwise the section is "SSLContext" + Num
// (for example "SSLContext2"), and UsePSE defaults to 0.
void TInterProConfig::ReadContext(int32_t Num) {
  FContext = TInterProContext{};
  if (FUseYvClientCfg) {
    if (Num < 1 || Num > static_cast<int32_t>(FNames.size())) throw std::out_of_range("context index");
    FContext.Name = FNames[static_cast<size_t>(Num - 1)];
    FContext.UsePSE = 1;
    ReadPathValue(kSignSection, FContext.Name + kPseDirEnding, FContext.PSeDir);
    ReadPathValue(kSignSection, FContext.Name + kKeyEnding, FContext.PSeSecretKey);
    ReadPathValue(kSignSection, FContext.Name + kCertEnding, FContext.Certificate);
    return;
  }
  const std::wstring Section = L"SSLContext" + std::to_wstring(Num);
  ReadValue(Section, L"Name", FContext.Name, L"");
  FContext.UsePSE = ReadIntValue(Section, L"UsePSE", 0);
  ReadPathValue(Section, L"PSeDir", FContext.PSeDir);
  ReadPathValue(Section, L"PSeSecretKey", FContext.PSeSecretKey);
  ReadPathValue(Section, L"Certificate", FContext.Certificate);
}
