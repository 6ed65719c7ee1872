// Libraries named without a folder are searched in the program's folder first
// and never in the current folder: a copy planted there is not loaded.
#include <gtest/gtest.h>

#include <string>

#include "NvLibUtils.h"
#include "NvSysTools.h"
#include "NvText.h"
#include "NvWinUtils.h"
#include "SbTestFiles.h"

namespace {

using TProc = int (*)();

std::string BinDir() { return ExtractFilePath(ExeFileName()); }

// Makes Dir the current folder for the scope.
class TScopedCurrentDir {
 public:
  explicit TScopedCurrentDir(const std::string& Dir) {
    wchar_t Buf[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, Buf);
    FOld = Buf;
    SetCurrentDirectoryW(Utf8ToWide(Dir).c_str());
  }
  ~TScopedCurrentDir() { SetCurrentDirectoryW(FOld.c_str()); }

 private:
  std::wstring FOld;
};

bool CopyTo(const std::string& From, const std::string& To) {
  return CopyFileW(Utf8ToWide(From).c_str(), Utf8ToWide(To).c_str(), FALSE) != FALSE;
}

TEST(LibrarySearch, ACopyInTheCurrentFolderIsNeverLoaded) {
  TTempDir Cwd, DllDir;
  const std::string Name = "sb_planted_" + std::to_string(GetCurrentProcessId()) + ".dll";
  ASSERT_TRUE(CopyTo(BinDir() + "sb_testlib_full.dll", Cwd / Name));
  std::string Failure;
  LibManager()->OnError = [&](const TObject*, const std::string& M, const std::string& D) { Failure = M + " | " + D; };
  {
    TScopedCurrentDir In(Cwd.Path());
    TProc Alpha = nullptr;
    EXPECT_FALSE(LoadLibraryProcs(Name, {ProcPoint(Alpha)}, {"Alpha"}));
    EXPECT_EQ(Alpha, nullptr);
    EXPECT_EQ(GetModuleHandleW(Utf8ToWide(Name).c_str()), nullptr) << "the planted copy was loaded";
    EXPECT_EQ(Failure, "Failed to load library " + Name + " | (126) " + SysErrorMessage(126));
    EXPECT_EQ(SearchLibraryPath(Name), "");

    // The same library in a folder of the search order is loaded from there.
    ASSERT_TRUE(CopyTo(BinDir() + "sb_testlib_full.dll", DllDir / Name));
    ASSERT_TRUE(SetDllDirectoryW(Utf8ToWide(DllDir.Path()).c_str()));
    EXPECT_TRUE(LoadLibraryProcs(Name, {ProcPoint(Alpha)}, {"Alpha"}));
    SetDllDirectoryW(nullptr);
    ASSERT_NE(Alpha, nullptr);
    TNvDynLibrary* Lib = TNvLibManager::FindLibrary(LibManager()->GetLibraries(), Name);
    ASSERT_NE(Lib, nullptr);
    EXPECT_TRUE(SameTextAscii(Lib->FullPath, DllDir / Name)) << Lib->FullPath;
    EXPECT_TRUE(UnloadLibrary(Name));
  }
  LibManager()->OnError = nullptr;
}

TEST(LibrarySearch, TheProgramsFolderComesBeforeTheCurrentFolder) {
  // A library of the same name but other exports in the current folder: the
  // one beside the program is loaded (Beta exists only there).
  TTempDir Cwd;
  ASSERT_TRUE(CopyTo(BinDir() + "sb_testlib_nover.dll", Cwd / "sb_testlib_full.dll"));
  TScopedCurrentDir In(Cwd.Path());
  TProc Beta = nullptr;
  EXPECT_TRUE(LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(Beta)}, {"Beta"}));
  ASSERT_NE(Beta, nullptr);
  TNvDynLibrary* Lib = TNvLibManager::FindLibrary(LibManager()->GetLibraries(), "sb_testlib_full.dll");
  ASSERT_NE(Lib, nullptr);
  EXPECT_TRUE(SameTextAscii(Lib->FullPath, BinDir() + "sb_testlib_full.dll")) << Lib->FullPath;
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
}

TEST(LibrarySearch, FoldersInOrderWithoutRelativeOnes) {
  TTempDir OnPath;
  TScopedEnv Path("PATH", ".;bin\\x86;\\rooted;  \"" + OnPath.Path() + "\" ;;" + OnPath.Path() + "\\");
  const std::vector<std::string> Folders = LibrarySearchFolders();
  ASSERT_GE(Folders.size(), 4u);
  EXPECT_TRUE(SameTextAscii(IncludeTrailingBackslash(Folders[0]), BinDir())) << Folders[0];
  wchar_t System[MAX_PATH + 1];
  GetSystemDirectoryW(System, MAX_PATH + 1);
  EXPECT_TRUE(SameTextAscii(Folders[1], WideToUtf8(System))) << Folders[1];
  EXPECT_TRUE(SameTextAscii(Folders[Folders.size() - 2], OnPath.Path())) << Folders[Folders.size() - 2];
  EXPECT_TRUE(SameTextAscii(Folders.back(), OnPath.Path() + "\\")) << Folders.back();
  for (const std::string& F : Folders) {
    EXPECT_NE(F, ".");
    EXPECT_NE(F.rfind("bin", 0), 0u) << F;
    EXPECT_NE(F, "\\rooted");
  }
}

}  // namespace
