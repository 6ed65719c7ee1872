// Utilities of the shared units that engine_mpro uses: numbers, backup
// numbering, mask lists, INI values, base64 and UTF-16BE, processes, versions
// and the logged library loader.
#include <gtest/gtest.h>

#include <fstream>

#include "../DebugLines.h"
#include "EncdDecd_Fix.h"
#include "ExtLibs.h"
#include "MIMECODE.h"
#include "NvFiles.h"
#include "RGenUtil.h"

using namespace mprotest;

namespace {

// Creates or overwrites the file and writes Text's bytes unchanged, so tests can lay out folders
// and raw ANSI or UTF-8 INI content byte for byte.
void Touch(const std::wstring& Path, const std::string& Text = "x") {
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD W = 0;
  WriteFile(H, Text.data(), static_cast<DWORD>(Text.size()), &W, nullptr);
  CloseHandle(H);
}

}  // namespace

// The table shows both rules: a short number is padded with leading zeros (7 gives "007"), and a
// longer one keeps only its first digits (12345 gives "123", 1234567 gives "12345").
TEST(ZeroPadNumber, CutOrPadToWidth) {
  const struct {
    int32_t N;
    bool Five;
    const wchar_t* Want;
  } Cases[] = {{7, false, L"007"}, {12345, false, L"123"}, {123, false, L"123"},
               {42, true, L"00042"}, {1234567, true, L"12345"}, {0, true, L"00000"}};
  for (const auto& C : Cases) {
    std::wstring T;
    (C.Five ? ZeroPadNumber5 : ZeroPadNumber3)(C.N, T);
    EXPECT_EQ(T, C.Want) << C.N;
  }
}

// Empty folder gives 1; with self.001 and self.004 the highest is 4, so 5. Non-numeric extensions,
// other base names and folders named like backups are not counted, and a missing folder gives 0,
// not 1.
TEST(GetLastFileNumber, OneMoreThanTheHighestBackupNumber) {
  const std::wstring Dir = NewTempFolder(L"backups");
  EXPECT_EQ(GetLastFileNumber(Dir, L"self"), 1);
  Touch(Dir + L"self.001");
  Touch(Dir + L"self.004");
  Touch(Dir + L"self.abc");
  Touch(Dir + L"other.009");
  CreateDirectoryW((Dir + L"self.007").c_str(), nullptr);
  EXPECT_EQ(GetLastFileNumber(Dir, L"self"), 5);
  EXPECT_EQ(GetLastFileNumber(Dir + L"missing", L"self"), 0);
}

TEST(MaskList, ParseIncludeExcludeAndEverything) {
  TFileMaskList L;
  // Blanks around each entry are trimmed, "+" or no sign makes an include mask (Kind 0), and "-"
  // makes an exclude mask (Kind 1), so four entries result.
  ParseMaskList(L" +*.cer , -old*, *.crt,x", L);
  ASSERT_EQ(L.size(), 4u);
  EXPECT_EQ(L[0].Mask, L"*.cer");
  EXPECT_EQ(L[0].Kind, 0);
  EXPECT_EQ(L[1].Mask, L"old*");
  EXPECT_EQ(L[1].Kind, 1);
  EXPECT_EQ(L[3].Mask, L"x");
  // Each parse replaces the list; a "*.*" entry anywhere leaves it empty, and an empty list
  // matches every name.
  ParseMaskList(L"*.cer,*.*,*.crt", L);
  EXPECT_TRUE(L.empty());
  EXPECT_TRUE(MatchesMaskList(L"anything.bin", L));
  // Matching ignores case, and an exclude mask wins over an include mask that also fits
  // ("old.cer").
  ParseMaskList(L"*.CER,-old*", L);
  const std::pair<const wchar_t*, bool> Names[] = {
      {L"user.cer", true}, {L"USER.Cer", true}, {L"old.cer", false}, {L"user.crt", false}};
  for (auto& [N, Want] : Names) EXPECT_EQ(MatchesMaskList(N, L), Want) << Narrow(N);
  ParseMaskList(L"-*.tmp", L);
  EXPECT_TRUE(MatchesMaskList(L"a.cer", L)) << "only exclude masks: the rest matches";
  EXPECT_FALSE(MatchesMaskList(L"a.tmp", L));
  ParseMaskList(L"a?c.*", L);
  EXPECT_TRUE(MatchesMaskList(L"abc.txt", L));
  EXPECT_FALSE(MatchesMaskList(L"ac.txt", L));
}

TEST(MaskList, FileSearchInFoldersAndBelow) {
  const std::wstring Dir = NewTempFolder(L"masks");
  CreateDirectoryW((Dir + L"sub").c_str(), nullptr);
  CreateDirectoryW((Dir + L"sub\\deep").c_str(), nullptr);
  Touch(Dir + L"a.cer");
  Touch(Dir + L"b.txt");
  Touch(Dir + L"sub\\c.cer");
  Touch(Dir + L"sub\\deep\\client.exe");
  std::vector<std::wstring> R;
  // The counts show the last flag takes in subfolders (four files with it, only a.cer without it),
  // and the flag before it gives full paths instead of bare names.
  EXPECT_EQ(FindFilesByMasks(Dir, L"*.cer", R, false, false), 1);
  EXPECT_EQ(R, std::vector<std::wstring>({L"a.cer"}));
  R.clear();
  // The folder is given without its trailing backslash, yet results still read Dir + "sub\\c.cer",
  // so the separator is added when missing.
  EXPECT_EQ(FindFilesByMasks(Dir.substr(0, Dir.size() - 1), L"*.cer", R, true, true), 2);
  EXPECT_NE(std::find(R.begin(), R.end(), Dir + L"sub\\c.cer"), R.end());
  R.clear();
  EXPECT_EQ(FindFilesInDir(Dir, TFileMaskList(), R, false, true), 4) << "no masks: every file";
  R.clear();
  EXPECT_EQ(FindFilesByMasks(Dir, L"", R, false, true), 0) << "one empty mask matches nothing";

  std::wstring Found;
  FindFileByMasks(Dir, L"client.exe", true, Found, 1);
  EXPECT_EQ(Found, Dir + L"sub\\deep\\client.exe");
  // Found is cleared when nothing matches, so the previous call's result does not survive.
  FindFileByMasks(Dir, L"client.exe", false, Found, 1);
  EXPECT_TRUE(Found.empty());
  // A folder name matches too, not only files.
  FindNthByMasks(Dir, L"sub", 1, Found, 1, false);
  EXPECT_EQ(Found, Dir + L"sub");
  // The second "*.cer" in search order is sub\\c.cer; asking for a third leaves Found empty.
  FindNthByMasks(Dir, L"*.cer", 2, Found, 2, true);
  EXPECT_EQ(Found, Dir + L"sub\\c.cer");
  FindNthByMasks(Dir, L"*.cer", 2, Found, 3, true);
  EXPECT_TRUE(Found.empty());
}

TEST(ReadIniStringSafe, CyrillicAnsiTextCaseInsensitiveNamesAndDefaults) {
  const std::wstring Dir = NewTempFolder(L"ini");
  // Code page 1251: "Ключи" and "Иванов".
  Touch(Dir + L"a.ini", "; comment\r\n[Other]\r\nPath=wrong\r\n[Keys]\r\n  path = C:\\\xCA\xEB\xFE\xF7\xE8 \r\n"
                        "Name=\xC8\xE2\xE0\xED\xEE\xE2\r\n");
  std::wstring V;
  // Section and key names match regardless of case, the first section "Other" is skipped, and
  // blanks around the key and after the value are trimmed.
  ReadIniStringSafe(Dir + L"a.ini", L"KEYS", L"Path", V, L"def");
  EXPECT_EQ(V, L"C:\\\x041A\x043B\x044E\x0447\x0438");
  ReadIniStringSafe(Dir + L"a.ini", L"keys", L"name", V, L"def");
  EXPECT_EQ(V, L"\x0418\x0432\x0430\x043D\x043E\x0432");
  ReadIniStringSafe(Dir + L"a.ini", L"Keys", L"Missing", V, L"def");
  EXPECT_EQ(V, L"def");
  ReadIniStringSafe(Dir + L"none.ini", L"Keys", L"Path", V, L"def");
  EXPECT_EQ(V, L"def");
  // A file starting with the UTF-8 byte order mark is read as UTF-8 rather than as the ANSI code
  // page, so the two bytes give the one character expected.
  Touch(Dir + L"u.ini", "\xEF\xBB\xBF[K]\r\nN=\xD0\x98\r\n");
  ReadIniStringSafe(Dir + L"u.ini", L"K", L"N", V, L"def");
  EXPECT_EQ(V, L"\x0418");
}

TEST(ByteArrays, Base64AndBigEndianText) {
  EXPECT_EQ(DecodeBase64("AQID"), std::vector<uint8_t>({1, 2, 3}));
  EXPECT_TRUE(DecodeBase64("").empty());
  EXPECT_THROW(DecodeBase64("AQ!D"), EMimeException);
  std::vector<uint8_t> B;
  MimeDecodeToBytes("AQID", B);
  EXPECT_EQ(B.size(), 3u);
  EXPECT_THROW(MimeDecodeToBytes("====", B), EMimeException);
  std::vector<uint8_t> C;
  CopyBytes(B, C);
  EXPECT_EQ(C, B);

  // T is preset with text to show the call replaces it.
  std::wstring T = L"junk";
  // Each pair is one UTF-16 unit, high byte first: 04 18 gives U+0418 and 00 41 gives 'A'.
  const uint8_t Be[] = {0x04, 0x18, 0x00, 0x41};
  GetStringFromInverseUnicode(Be, 4, T);
  EXPECT_EQ(T, L"\x0418" L"A");
  const uint8_t Zero[] = {0, 0};
  GetStringFromInverseUnicode(Zero, 2, T);
  // A zero unit is kept as an embedded NUL, not treated as the end of the text.
  EXPECT_EQ(T, std::wstring(1, L'\0'));
  GetStringFromInverseUnicode(Be, 0, T);
  EXPECT_TRUE(T.empty());
  // An odd byte count cannot form whole units and raises Exception.
  EXPECT_THROW(GetStringFromInverseUnicode(Be, 3, T), Exception);
}

TEST(Processes, FindsThisProgramByNameAndByFullPath) {
  const std::wstring Exe = ExePath();
  const std::wstring Name = Exe.substr(Exe.find_last_of(L'\\') + 1);
  std::wstring Path;
  GetProcessImagePath(GetCurrentProcessId(), Path);
  // Paths are compared without regard to case; process id 0 gives an empty path.
  EXPECT_EQ(CompareStringOrdinal(Path.c_str(), -1, Exe.c_str(), -1, TRUE), CSTR_EQUAL) << Narrow(Path);
  GetProcessImagePath(0, Path);
  EXPECT_TRUE(Path.empty());
  std::wstring Upper = Name;
  CharUpperW(Upper.data());
  // A bare name is matched regardless of case; a full path must match the folder as well, so the
  // same name under another folder finds nothing.
  EXPECT_NE(FindProcessIdByImage(Upper), 0u);
  EXPECT_NE(FindProcessIdByImage(Exe), 0u);
  EXPECT_EQ(FindProcessIdByImage(L"c:\\nowhere\\" + Name), 0u);
  EXPECT_EQ(FindProcessIdByImage(L"no-such-program.exe"), 0u);
}

TEST(FileVersion, NumbersOfASystemLibraryAndNoneForAFileWithout) {
  wchar_t Sys[MAX_PATH];
  GetSystemDirectoryW(Sys, MAX_PATH);
  const std::wstring Kernel = std::wstring(Sys) + L"\\kernel32.dll";
  int32_t A = -1, B = -1, C = -1, D = -1;
  ASSERT_TRUE(GetFileVersionNumbers(Kernel, A, B, C, D));
  EXPECT_GT(A, 0);
  std::wstring Text;
  GetFileVersionText(Kernel, Text);
  // The text form joins the four numbers with dots.
  EXPECT_EQ(Text, std::to_wstring(A) + L"." + std::to_wstring(B) + L"." + std::to_wstring(C) + L"." +
                      std::to_wstring(D));
  const std::wstring Plain = NewTempFolder(L"ver") + L"plain.txt";
  Touch(Plain);
  // A file without version data gives false; a missing file gives empty text.
  EXPECT_FALSE(GetFileVersionNumbers(Plain, A, B, C, D));
  GetFileVersionText(Plain + L".missing", Text);
  EXPECT_TRUE(Text.empty());
}

TEST(LibraryLoader, ALibraryAlreadyInTheProcessIsAnsweredWithoutALoad) {
  DebugLines Log;
  // Only the file name decides: a module of that name already in the process is returned and the
  // folder is ignored, and no "Try" step is logged, so no load is attempted.
  HMODULE K = LoadLibraryLogged(L"C:\\anywhere\\KERNEL32.DLL");
  EXPECT_EQ(K, GetModuleHandleW(L"kernel32.dll"));
  EXPECT_TRUE(Log.Has(L"Start exec LoadLibrary: C:\\anywhere\\KERNEL32.DLL"));
  EXPECT_TRUE(Log.Has(L"Check Library KERNEL32.DLL is loaded"));
  EXPECT_EQ(Log.CountStarting(L"Library KERNEL32.DLL already loaded Handle: "), 1u) << Narrow(Log.Joined());
  EXPECT_EQ(Log.CountStarting(L"Try "), 0u);
}

TEST(LibraryLoader, MissingLibraryIsLoggedAtEveryStep) {
  DebugLines Log;
  // For a missing library every fallback is logged exactly once: near the host program, then
  // NvLoadLibrary, and a final failure line; the result is nullptr.
  EXPECT_EQ(LoadLibraryLogged(L"no_such_library_16.dll"), nullptr);
  EXPECT_EQ(Log.CountStarting(L"Library \"no_such_library_16.dll\" not loaded yet. System error "), 1u)
      << Narrow(Log.Joined());
  EXPECT_EQ(Log.CountStarting(L"Try LoadLibrary near self: " + ExeFolder() + L"no_such_library_16.dll"), 1u);
  EXPECT_TRUE(Log.Has(L"Try NvLoadLibrary: no_such_library_16.dll"));
  EXPECT_EQ(Log.CountStarting(L"Library \"no_such_library_16.dll\" not loaded. System error "), 1u);
}

TEST(LibraryLoader, FindLibraryFileKeepsFolderPartsAndFallsBackToTheBareName) {
  std::wstring P;
  // A name with a folder part comes back unchanged, and a bare name found nowhere comes back bare.
  FindLibraryFile(L"d:\\x\\lib.dll", P);
  EXPECT_EQ(P, L"d:\\x\\lib.dll");
  FindLibraryFile(L"not_here_16.dll", P);
  EXPECT_EQ(P, L"not_here_16.dll");
  const std::wstring Exe = ExePath();
  const std::wstring Name = Exe.substr(Exe.find_last_of(L'\\') + 1);
  // A bare name present beside the host program is given that folder.
  FindLibraryFile(Name, P);
  EXPECT_EQ(P, ExeFolder() + Name) << "the host program's folder first";
}
