// The root folder of the process, the search path and the root macro.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtLibs.h"
#include "SysUtils.h"

namespace {

// Returns the text of the process "Path" without its terminating null, because N is the length the
// call reports. A missing variable gives N of 0 and an empty string.
std::wstring GetPath() {
  wchar_t Buf[32768];
  DWORD N = GetEnvironmentVariableW(L"Path", Buf, 32768);
  return std::wstring(Buf, N);
}

// Keeps the process "Path" as it was.
class PathVariable : public ::testing::Test {
 protected:
  void SetUp() override { Saved = GetPath(); }
  // Restores the saved text. Each test can then overwrite "Path" freely, and the next test starts
  // from the value found before this one.
  void TearDown() override { SetEnvironmentVariableW(L"Path", Saved.c_str()); }
  void Set(const wchar_t* Value) { SetEnvironmentVariableW(L"Path", Value); }
  std::wstring Saved;
};

// The three folders in the order they are appended. The same vector is the input to
// AddDirectoriesToPath and the list GetSearchFolders is expected to return after
// SetNorvikRoot(L"C:\\R").
const std::vector<std::wstring> kRootFolders = {L"C:\\R\\EXE\\", L"C:\\R\\SYSTEM\\",
                                                L"C:\\R\\USER\\"};

// Folders already present are matched without regard to letter case and left where they are. Only
// the missing ones are appended, in kRootFolders order, each after a ';'. An empty Path gets no
// leading ';'.
TEST_F(PathVariable, AddsTheFoldersThatThePathLacks) {
  struct Case {
    const wchar_t* Before;
    const wchar_t* After;
  };
  // Second case: only USER is present, so EXE and then SYSTEM follow it. The last case already
  // holds all three in lower case, so nothing changes.
  const Case Cases[] = {
      {L"C:\\WINDOWS;c:\\r\\exe\\;C:\\X", L"C:\\WINDOWS;c:\\r\\exe\\;C:\\X;C:\\R\\SYSTEM\\;C:\\R\\USER\\"},
      {L"C:\\WINDOWS;C:\\R\\USER\\", L"C:\\WINDOWS;C:\\R\\USER\\;C:\\R\\EXE\\;C:\\R\\SYSTEM\\"},
      {L"", L"C:\\R\\EXE\\;C:\\R\\SYSTEM\\;C:\\R\\USER\\"},
      // A longer folder that starts with the same text does not count.
      {L"C:\\R\\EXE\\X;C:\\R\\SYSTEM\\;C:\\R\\USER\\",
       L"C:\\R\\EXE\\X;C:\\R\\SYSTEM\\;C:\\R\\USER\\;C:\\R\\EXE\\"},
      {L"c:\\r\\exe\\;c:\\r\\system\\;c:\\r\\user\\", L"c:\\r\\exe\\;c:\\r\\system\\;c:\\r\\user\\"},
  };
  for (const Case& C : Cases) {
    Set(C.Before);
    AddDirectoriesToPath(kRootFolders);
    // Prints the starting Path so a failing case can be told apart from the others.
    EXPECT_EQ(GetPath(), C.After) << "before: " << testing::PrintToString(std::wstring(C.Before));
  }
}

// Before any root is set, the root is empty and there are no search folders. Setting "C:\\R" adds
// a trailing backslash, records the three folders and appends them to Path.
TEST_F(PathVariable, SetNorvikRootOncePerProcess) {
  // The whole life of the process root folder, in order.
  Set(L"C:\\WINDOWS");
  EXPECT_EQ(GetNorvikRoot(), L"");
  EXPECT_TRUE(GetSearchFolders().empty());
  SetNorvikRoot(L"C:\\R");
  EXPECT_EQ(GetNorvikRoot(), L"C:\\R\\");
  EXPECT_EQ(GetSearchFolders(), kRootFolders);
  EXPECT_EQ(GetPath(), L"C:\\WINDOWS;C:\\R\\EXE\\;C:\\R\\SYSTEM\\;C:\\R\\USER\\");

  // The same folder again changes nothing.
  Set(L"C:\\OTHER");
  EXPECT_NO_THROW(SetNorvikRoot(L"C:\\R\\"));
  EXPECT_NO_THROW(SetNorvikRoot(L"C:\\R"));
  // Path was reset to C:\\OTHER just before. It stays so, which shows a repeated set does not
  // append the folders again.
  EXPECT_EQ(GetPath(), L"C:\\OTHER");
  EXPECT_EQ(GetSearchFolders().size(), 3u);

  // A different one, letter case included, fails and changes nothing.
  try {
    // The root comparison is case-sensitive, unlike the Path matching above, so "c:\\r" counts as
    // a second root.
    SetNorvikRoot(L"c:\\r");
    ADD_FAILURE() << "a second root was accepted";
  } catch (const Exception& E) {
    // The message quotes the argument as given and the stored root with its trailing backslash.
    EXPECT_EQ(E.Message(), "Could not set NorvikRoot to 'c:\\r'. Already set to 'C:\\R\\'.");
  }
  EXPECT_THROW(SetNorvikRoot(L""), Exception);
  EXPECT_EQ(GetNorvikRoot(), L"C:\\R\\");
  EXPECT_EQ(GetPath(), L"C:\\OTHER");
}

// The macro is recognised in any letter case, but only at the very start. A backslash after it is
// absorbed, and the expanded result is upper-cased. A path without the macro at its start is
// returned untouched, case included.
TEST(RootMacro, ExpandsAtTheStartUpperCased) {
  struct Case {
    const wchar_t* Path;
    const wchar_t* Root;
    const wchar_t* Result;
  };
  // First case: "%norvikroot%" plus "\\Keys\\a.key" with root "C:\\Eng\\" joins without a doubled
  // backslash and upper-cases to "C:\\ENG\\KEYS\\A.KEY". With an empty root the backslash is
  // dropped too, leaving "KEYS".
  const Case Cases[] = {
      {L"%norvikroot%\\Keys\\a.key", L"C:\\Eng\\", L"C:\\ENG\\KEYS\\A.KEY"},
      {L"%NorvikRoot%Keys", L"C:\\Eng\\", L"C:\\ENG\\KEYS"},
      {L"%NORVIKROOT%", L"C:\\Eng\\", L"C:\\ENG\\"},
      {L"D:\\x\\%NorvikRoot%", L"C:\\Eng\\", L"D:\\x\\%NorvikRoot%"},
      {L"D:\\Mixed", L"C:\\Eng\\", L"D:\\Mixed"},
      {L"%NorvikRoot%\\KEYS", L"", L"KEYS"},
      {L"%NorvikRoot%\\\x043a\x043b", L"C:\\\x041a\\", L"C:\\\x041a\\\x043a\x043b"},  // non-ASCII keeps case
      {L"%NorvikRoo", L"C:\\Eng\\", L"%NorvikRoo"},
      {L"", L"C:\\Eng\\", L""},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExpandRootMacro(C.Path, C.Root), C.Result)
        << testing::PrintToString(std::wstring(C.Path));
  }
  // The WithSlash form also ends the result with a backslash. A lone letter becomes a drive root
  // ("d" gives "d:\\"), and an empty path stays empty.
  EXPECT_EQ(ExpandRootMacroWithSlash(L"%NorvikRoot%\\Keys", L"C:\\Eng\\"), L"C:\\ENG\\KEYS\\");
  EXPECT_EQ(ExpandRootMacroWithSlash(L"d", L"C:\\Eng\\"), L"d:\\");
  EXPECT_EQ(ExpandRootMacroWithSlash(L"", L"C:\\Eng\\"), L"");
}

TEST(RootMacro, ExpandsEverywhereKeepingCase) {
  // Every occurrence is replaced, in any letter case. The root and the surrounding text keep their
  // case, and a backslash after the macro is still absorbed.
  EXPECT_EQ(ExpandRootMacroAll(L"D:\\x;%NorvikRoot%\\a;%NorvikRoot%b", L"C:\\Eng\\"),
            L"D:\\x;C:\\Eng\\a;C:\\Eng\\b");
  EXPECT_EQ(ExpandRootMacroAll(L"no macro", L"C:\\Eng\\"), L"no macro");
  EXPECT_EQ(ExpandRootMacroAll(L"", L"C:\\Eng\\"), L"");
  // A root that holds the macro itself is inserted once, not expanded again.
  EXPECT_EQ(ExpandRootMacroAll(L"%NorvikRoot%\\a;%norvikroot%b", L"C:\\%NorvikRoot%\\"),
            L"C:\\%NorvikRoot%\\a;C:\\%NorvikRoot%\\b");
}

}  // namespace
