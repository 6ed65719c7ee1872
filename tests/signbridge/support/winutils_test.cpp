// Windows version text, file versions and the file operations of the log writer.
#include <gtest/gtest.h>

#include "NvSysTools.h"
#include "SbTestFiles.h"

// The name comes from the major and minor numbers, and each known pair has its own name. Major 10
// gives Windows 10 whatever the minor. An unknown minor under 5 or 6 leaves the name empty before
// " Build". Any other major prints as major.minor, and a non-empty service-pack text is added in
// parentheses.
TEST(WindowsVersion, NamesFromVersionNumbers) {
  struct {
    DWORD Major, Minor, Build;
    const char *Sp, *Expected;
  } Cases[] = {
      {5, 0, 2195, "", "Windows 2000 Build 2195"},
      {5, 1, 2600, "Service Pack 3", "Windows XP Build 2600 (Service Pack 3)"},
      {5, 2, 3790, "", "Windows XP64 Build 3790"},
      {6, 0, 6002, "", "Vista Build 6002"},
      {6, 1, 7601, "Service Pack 1", "Windows 7 Build 7601 (Service Pack 1)"},
      {6, 2, 9200, "", "Windows 8 Build 9200"},
      {6, 3, 9600, "", "Windows 8.1 Build 9600"},
      {10, 0, 19045, "", "Windows 10 Build 19045"},
      {10, 5, 1, "", "Windows 10 Build 1"},
      {6, 4, 9841, "", " Build 9841"},
      {5, 3, 1, "", " Build 1"},
      {4, 0, 1381, "", "4.0 Build 1381"},
      {11, 2, 5, "", "11.2 Build 5"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(WindowsVersionNameOf(C.Major, C.Minor, C.Build, C.Sp), C.Expected);
}

// RtlGetVersion from ntdll gives the running system's own numbers. WindowsVersionName must give
// the same text that WindowsVersionNameOf makes from them.
TEST(WindowsVersion, RunningSystemIsNamedWithItsRealVersion) {
  RTL_OSVERSIONINFOW Info{};
  Info.dwOSVersionInfoSize = sizeof(Info);
  auto RtlGetVersion = reinterpret_cast<LONG(WINAPI*)(RTL_OSVERSIONINFOW*)>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  ASSERT_NE(RtlGetVersion, nullptr);
  RtlGetVersion(&Info);
  EXPECT_EQ(WindowsVersionName(),
            WindowsVersionNameOf(Info.dwMajorVersion, Info.dwMinorVersion, Info.dwBuildNumber,
                                 WideToUtf8(Info.szCSDVersion)));
  const std::string Os = OSVersionText();
  // OSVersionText is the version name plus the bitness that IsWindows64 reports. A 64-bit build
  // runs only on 64-bit Windows, so in that build the result must be true.
  EXPECT_EQ(Os, WindowsVersionName() + (IsWindows64() ? " 64-bit" : " 32-bit"));
  if (sizeof(void*) == 8) {
    EXPECT_TRUE(IsWindows64());
  }
}

TEST(FileVersion, FromTheVersionResource) {
  const std::string Folder = ExtractFilePath(ExeFileName());
  EXPECT_EQ(GetFileVersion(Folder + "sb_testlib_full.dll"), "1.2.3.4");
  EXPECT_EQ(GetFileVersion(Folder + "sb_testlib_nostr.dll"), "");
  EXPECT_EQ(GetFileVersion(Folder + "sb_testlib_nover.dll"), "0.0.0.0");
  EXPECT_EQ(GetFileVersion(Folder + "missing_sb.dll"), "0.0.0.0");
}

// A file counts as empty when it is missing, has zero size, or holds nothing but the three-byte
// mark. One more byte after the mark makes it non-empty.
TEST(FileOperations, EmptyFileMeansMissingZeroOrOnlyTheMark) {
  TTempDir Dir;
  struct {
    const char* Name;
    std::string Content;
    bool Create, Empty;
  } Cases[] = {
      {"missing.log", "", false, true},
      {"zero.log", "", true, true},
      {"bom.log", "\xEF\xBB\xBF", true, true},
      {"bomplus.log", "\xEF\xBB\xBF\x0D", true, false},
      {"abc.log", "abc", true, false},
      {"x.log", "x", true, false},
  };
  for (const auto& C : Cases) {
    if (C.Create) WriteFileBytes(Dir / C.Name, C.Content);
    EXPECT_EQ(IsEmptyFile(Dir / C.Name), C.Empty) << C.Name;
  }
}

// SkipBOM returns how many bytes it skipped and leaves the file pointer right after them. A file
// holding only the first two bytes of the mark is not skipped at all.
TEST(FileOperations, SkipBOM) {
  TTempDir Dir;
  struct {
    std::string Content;
    int Skipped;
  } Cases[] = {{"\xEF\xBB\xBFx", 3}, {"abcd", 0}, {"\xEF\xBB", 0}, {"", 0}};
  for (const auto& C : Cases) {
    WriteFileBytes(Dir / "f", C.Content);
    HANDLE F = CreateFileW(Utf8ToWide(Dir / "f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_EQ(SkipBOM(F), C.Skipped);
    LARGE_INTEGER Zero{}, Pos{};
    SetFilePointerEx(F, Zero, &Pos, FILE_CURRENT);
    EXPECT_EQ(Pos.QuadPart, C.Skipped);
    CloseHandle(F);
  }
}

// The plain name is used when it is free. Otherwise _1, _2 and so on go before the extension until
// a free name turns up, so with log.txt and log_1.txt taken the result is log_2.txt. A name
// without an extension simply gets the suffix.
TEST(FileOperations, UniqueFileNameNumbersTheName) {
  TTempDir Dir;
  EXPECT_EQ(UniqueFileName(Dir / "log.txt"), Dir / "log.txt");
  WriteFileBytes(Dir / "log.txt", "x");
  WriteFileBytes(Dir / "log_1.txt", "x");
  EXPECT_EQ(UniqueFileName(Dir / "log.txt"), Dir / "log_2.txt");
  WriteFileBytes(Dir / "journal", "x");
  EXPECT_EQ(UniqueFileName(Dir / "journal"), Dir / "journal_1");
}

TEST(FileOperations, AppendTextLineCreatesFileAndFolders) {
  TTempDir Dir;
  const std::string Name = Dir / "a\\b\\c.log";
  // AppendTextLine creates the missing folders a and b, and each call adds its line with CRLF.
  AppendTextLine(Name, "one");
  AppendTextLine(Name, "two");
  EXPECT_EQ(ReadFileBytes(Name), "one\r\ntwo\r\n");
  // With true as the last argument, WriteToFileEnd replaces the contents instead of appending. It
  // writes exactly the 3 bytes given, with no line end.
  WriteToFileEnd(Name, "new", 3, true);
  EXPECT_EQ(ReadFileBytes(Name), "new");
}

TEST(FileOperations, WriteToFileEndRaisesWhenTheFileCannotBeOpened) {
  TTempDir Dir;
  const std::string Name = Dir / "locked.log";
  WriteFileBytes(Name, "x");
  // A handle opened with share mode 0 makes every other open fail while it is held. WriteToFileEnd
  // therefore cannot open the file and raises EFCreateError.
  HANDLE Lock = CreateFileW(Utf8ToWide(Name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_THROW(WriteToFileEnd(Name, "y", 1, false), EFCreateError);
  CloseHandle(Lock);
}

TEST(FileOperations, PathsTimesAndSearch) {
  // ReplaceFolder keeps the file name and puts it under the new folder, whether or not that folder
  // ends with a backslash.
  EXPECT_EQ(ReplaceFolder("C:\\a\\b.log", "D:\\x"), "D:\\x\\b.log");
  EXPECT_EQ(ReplaceFolder("b.log", "D:\\x\\"), "D:\\x\\b.log");
  EXPECT_EQ(ExtractFileDir("C:\\a\\b.log"), "C:\\a");
  // For a file in a drive root, ExtractFileDir keeps the backslash, so the result is still the
  // root.
  EXPECT_EQ(ExtractFileDir("C:\\b.log"), "C:\\");
  EXPECT_EQ(ExtractFilePath("C:\\a\\b.log"), "C:\\a\\");
  // The dot in the folder name a.d is not taken as an extension of b.
  EXPECT_EQ(ExtractFileExt("C:\\a.d\\b"), "");
  EXPECT_EQ(ChangeFileExt("C:\\a\\prog.exe", ".ini"), "C:\\a\\prog.ini");

  EXPECT_EQ(FileDateTime("C:\\missing_sb\\x"), kNoFileDateTime);
  // Times are counted in days, so Age is in days. The lower bound allows one hour of clock steps,
  // and the upper bound allows thirty days.
  const double Age = Now() - FileDateTime(ExeFileName());
  EXPECT_GT(Age, -1.0 / 24);  // built a moment ago (allowing for clock steps)
  EXPECT_LT(Age, 30.0);

  // SearchLibraryPath gives the same path as the loaded kernel32 module, and the empty text for a
  // library it cannot find.
  EXPECT_TRUE(SameTextAscii(SearchLibraryPath("kernel32.dll"),
                            GetModuleName(GetModuleHandleW(L"kernel32.dll"))));
  EXPECT_EQ(SearchLibraryPath("missing_sb.dll"), "");
}
