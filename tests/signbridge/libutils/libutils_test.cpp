// The library manager: loads, procedure tables, use counts and its reports.
#include <gtest/gtest.h>

#include "NvLibUtils.h"
#include "NvSysTools.h"
#include "SbTestFiles.h"

namespace {

using TProc = int (*)();

// One report from the manager. Error tells an OnError call from an OnInfo call, and the defaulted
// == lets EXPECT_EQ compare whole vectors of reports at once.
struct TReport {
  bool Error;
  std::string Msg, Details;
  bool operator==(const TReport&) const = default;
};
// Prints a report as "error Msg | Details" or "info Msg | Details", so a failed comparison in
// gtest's output shows which handler produced each entry.
std::ostream& operator<<(std::ostream& O, const TReport& R) {
  return O << (R.Error ? "error " : "info ") << R.Msg << " | " << R.Details;
}

// Records the process-wide manager's reports for the test's duration.
class LibManagerTest : public ::testing::Test {
 protected:
  // Both handlers append to Reports in call order, so a test can check the exact sequence and
  // number of reports. The lambdas capture this, which is why TearDown must clear them before the
  // fixture object goes away.
  void SetUp() override {
    LibManager()->OnError = [this](const TObject*, const std::string& M, const std::string& D) {
      Reports.push_back({true, M, D});
    };
    LibManager()->OnInfo = [this](const TObject*, const std::string& M, const std::string& D) {
      Reports.push_back({false, M, D});
    };
  }
  // LibManager() is one object for the whole process, so the handlers and RaiseOnError are reset
  // here. The final check makes every test unload what it loaded, or the next test would find
  // stale entries and use counts.
  void TearDown() override {
    LibManager()->OnError = nullptr;
    LibManager()->OnInfo = nullptr;
    LibManager()->RaiseOnError = false;
    EXPECT_TRUE(LibManager()->GetLibraries().empty()) << "a test left a library loaded";
  }
  // The folder of the test program, with a trailing separator, so a file name can be appended to
  // it directly.
  static std::string BinDir() { return ExtractFilePath(ExeFileName()); }
  std::vector<TReport> Reports;
};

}  // namespace

// A failed load gives exactly one error report, whose Details hold the system code in parentheses
// followed by its message. The procedure variable is not written.
TEST_F(LibManagerTest, MissingLibraryIsReportedOnce) {
  // A non-null value that a load would overwrite, so the test can tell whether the variable was
  // touched at all.
  TProc Alpha = reinterpret_cast<TProc>(1);
  EXPECT_FALSE(LoadLibraryProcs("sb_missing_lib.dll", {ProcPoint(Alpha)}, {"Alpha"}));
  EXPECT_EQ(Reports, (std::vector<TReport>{
                         {true, "Failed to load library sb_missing_lib.dll", "(126) " + SysErrorMessage(126)}}));
  EXPECT_EQ(Alpha, reinterpret_cast<TProc>(1));
  // A name that is not in the table makes UnloadLibrary return false.
  EXPECT_FALSE(UnloadLibrary("sb_missing_lib.dll"));
  EXPECT_EQ(Reports.size(), 1u);  // unloading a name never loaded reports nothing
}

// sb_testlib_nover.dll exports Alpha but not Beta. The call fails overall, yet Alpha is bound and
// Beta is set to null. The library stays in the table with one use and must still be unloaded.
TEST_F(LibManagerTest, MissingExportLeavesItsVariableNullAndTheLibraryLoaded) {
  TProc Alpha = nullptr, Beta = reinterpret_cast<TProc>(1);
  EXPECT_FALSE(LoadLibraryProcs("sb_testlib_nover.dll", {ProcPoint(Alpha), ProcPoint(Beta)}, {"Alpha", "Beta"}));
  ASSERT_NE(Alpha, nullptr);
  EXPECT_EQ(Alpha(), 1);
  EXPECT_EQ(Beta, nullptr);
  TNvDynLibrary* Lib = TNvLibManager::FindLibrary(LibManager()->GetLibraries(), "sb_testlib_nover.dll");
  ASSERT_NE(Lib, nullptr);
  EXPECT_EQ(Lib->RefCount, 1);
  EXPECT_TRUE(SameTextAscii(Lib->FullPath, BinDir() + "sb_testlib_nover.dll"));
  EXPECT_EQ(LibraryFullPath("sb_testlib_nover.dll"), Lib->FullPath);
  // The info report of the load comes first, with the full path as Details. The procedure failure
  // follows, with empty Details.
  EXPECT_EQ(Reports, (std::vector<TReport>{{false, "Library loaded: sb_testlib_nover.dll", Lib->FullPath},
                                           {true, "Failed to load procedures from sb_testlib_nover.dll", ""}}));
  // This releases the only use, so the module is freed and every variable the load filled is
  // reset.
  EXPECT_TRUE(UnloadLibrary("sb_testlib_nover.dll"));
  EXPECT_EQ(Alpha, nullptr);  // set back on unload
  EXPECT_EQ(Reports.back(), (TReport{false, "Unloaded library sb_testlib_nover.dll", ""}));
  EXPECT_EQ(LibraryFullPath("sb_testlib_nover.dll"), "");
}

// Two variables but one name. The manager reports the mismatch and then the procedure failure, and
// neither variable changes. The library was still loaded (Reports[0] is its load report), so it
// has to be unloaded.
TEST_F(LibManagerTest, CountMismatchTouchesNoVariable) {
  TProc A = reinterpret_cast<TProc>(1), B = reinterpret_cast<TProc>(2);
  EXPECT_FALSE(LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(A), ProcPoint(B)}, {"Alpha"}));
  EXPECT_EQ(A, reinterpret_cast<TProc>(1));
  EXPECT_EQ(B, reinterpret_cast<TProc>(2));
  ASSERT_EQ(Reports.size(), 3u);
  EXPECT_EQ(Reports[1], (TReport{true, "sb_testlib_full.dll: Names and procedures count do not match!", ""}));
  EXPECT_EQ(Reports[2], (TReport{true, "Failed to load procedures from sb_testlib_full.dll", ""}));
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
}

// Two loads of one name share a single table entry with RefCount 2. The variables of both calls
// are remembered, so the last unload can reset all three.
TEST_F(LibManagerTest, UseCountKeepsTheLibraryUntilTheLastUnload) {
  TProc A1 = nullptr, B1 = nullptr, G2 = nullptr;
  EXPECT_TRUE(LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(A1), ProcPoint(B1)}, {"Alpha", "Beta"}));
  EXPECT_TRUE(LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(G2)}, {"Gamma"}));
  // With sb_testlib_full.dll, the values returned by Alpha, Beta and Gamma add up to 6.
  EXPECT_EQ(A1() + B1() + G2(), 6);
  EXPECT_EQ(TNvLibManager::FindLibrary(LibManager()->GetLibraries(), "sb_testlib_full.dll")->RefCount, 2);
  EXPECT_EQ(LibManager()->GetLibraries().size(), 1u);

  // The first unload only drops RefCount to 1. The module stays mapped and A1 keeps its address.
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
  EXPECT_NE(GetModuleHandleW(L"sb_testlib_full.dll"), nullptr);
  EXPECT_NE(A1, nullptr);
  // The last unload frees the module and nulls the variables of both loads, including G2 from the
  // second call.
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
  EXPECT_EQ(GetModuleHandleW(L"sb_testlib_full.dll"), nullptr);
  EXPECT_EQ(A1, nullptr);
  EXPECT_EQ(B1, nullptr);
  EXPECT_EQ(G2, nullptr);
  // The entry is gone, so a third unload returns false and adds no report.
  EXPECT_FALSE(UnloadLibrary("sb_testlib_full.dll"));
  EXPECT_EQ(Reports.front(), (TReport{false, "Library loaded: sb_testlib_full.dll", BinDir() + "sb_testlib_full.dll"}));
  EXPECT_EQ(Reports.back(), (TReport{false, "Unloaded library sb_testlib_full.dll", ""}));
}

// Shows two ways of giving a folder. An environment variable inside the name is expanded. A folder
// list is also tried in order: "none" does not exist, and "sub\\" holds the file. LibraryFullPath
// then finds both entries by the bare file name.
TEST_F(LibManagerTest, FolderPartEnvironmentAndSearchFolders) {
  TTempDir Dir;
  ForceDirectories(Dir / "sub");
  CopyFileW(Utf8ToWide(BinDir() + "sb_testlib_nover.dll").c_str(), Utf8ToWide(Dir / "sub\\sb_copy_a.dll").c_str(), FALSE);
  CopyFileW(Utf8ToWide(BinDir() + "sb_testlib_nover.dll").c_str(), Utf8ToWide(Dir / "sub\\sb_copy_b.dll").c_str(), FALSE);
  TScopedEnv Env("SB_TESTLIB_DIR", Dir.Path());
  TProc A = nullptr, B = nullptr;
  EXPECT_TRUE(LoadLibraryProcs("%SB_TESTLIB_DIR%\\sub\\sb_copy_a.dll", {ProcPoint(A)}, {"Alpha"}));
  EXPECT_EQ(LibraryFullPath("sb_copy_a.dll"), Dir / "sub\\sb_copy_a.dll");

  TPathList Paths;
  Paths.Add(Dir / "none");
  Paths.Add(Dir / "sub\\");
  // The fourth argument points to the extra folders to search for a name given without a folder.
  EXPECT_TRUE(LoadLibraryProcs("sb_copy_b.dll", {ProcPoint(B)}, {"Alpha"}, &Paths));
  EXPECT_EQ(LibraryFullPath("sb_copy_b.dll"), Dir / "sub\\sb_copy_b.dll");
  EXPECT_TRUE(UnloadLibrary("sb_copy_a.dll"));
  EXPECT_TRUE(UnloadLibrary("sb_copy_b.dll"));
}

// A name ending in a separator has no file part. "Empty library name!" is reported before the
// usual load failure. With RaiseOnError set, a failure throws ELibException instead. Its text
// starts with "TNvLibManager: " and puts the Details in parentheses.
TEST_F(LibManagerTest, EmptyNameAndRaiseOnError) {
  TProc A = nullptr;
  EXPECT_FALSE(LoadLibraryProcs("C:\\folder\\", {ProcPoint(A)}, {"Alpha"}));
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[0], (TReport{true, "Empty library name!", ""}));
  EXPECT_EQ(Reports[1].Msg, "Failed to load library C:\\folder\\");

  // TearDown sets this back to false, so later tests get reports instead of exceptions.
  LibManager()->RaiseOnError = true;
  try {
    LoadLibraryProcs("sb_missing_lib.dll", {ProcPoint(A)}, {"Alpha"});
    FAIL();
  } catch (const ELibException& E) {
    EXPECT_EQ(std::string(E.what()),
              "TNvLibManager: Failed to load library sb_missing_lib.dll ((126) " + SysErrorMessage(126) + ")");
  }
}

// A manager made by Create without a list of its own shares the process-wide table. When it is
// freed, its variables are forgotten. So the last unload resets only Other and leaves Mine as it
// was.
TEST_F(LibManagerTest, ManagerWithoutOwnListForgetsItsTableWhenFreed) {
  TProc Mine = nullptr, Other = nullptr;
  auto M = TNvLibManager::Create();
  EXPECT_TRUE(M->LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(Mine)}, {"Alpha"}, nullptr));
  // The same object address shows that both managers work on the one table.
  EXPECT_EQ(&M->GetLibraries(), &LibManager()->GetLibraries());
  EXPECT_TRUE(LoadLibraryProcs("sb_testlib_full.dll", {ProcPoint(Other)}, {"Beta"}));
  // Freeing M leaves the shared entry at RefCount 2, so two unloads are still needed.
  M.reset();
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
  EXPECT_TRUE(UnloadLibrary("sb_testlib_full.dll"));
  EXPECT_EQ(Other, nullptr);
  EXPECT_NE(Mine, nullptr);  // its owner left first: nothing written into it
  // The manager without a list reported through the process-wide one.
  EXPECT_EQ(Reports.front().Msg, "Library loaded: sb_testlib_full.dll");
}
