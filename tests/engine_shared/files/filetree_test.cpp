/*
 * Checks the folder-removal and folder-listing helpers on the TempFolderTest scratch folder.
 * DeleteDirectoryRecursive is shown to skip dot-prefixed names, while DeleteDirectoryTree removes
 * hidden, read-only and dot-prefixed entries alike, and both fail while a file is held open.
 * ListSubdirectories returns a count and lists depth first. The link test builds its own tree in
 * the temp folder, or uses one named by SB_LINK_TREE, and checks that no helper reaches through a
 * folder link.
 */
#include <algorithm>
#include <cstdlib>

#include "RGenUtil.h"
#include "files_fixture.h"

namespace {

using FolderDelete = TempFolderTest;

// Passed false, the call empties the folder, read-only file and nested folders included, but keeps
// the folder itself. Passed true, it also removes the folder, and a second call on the now missing
// folder fails.
TEST_F(FolderDelete, RecursiveRemovesReadOnlyFilesAndSubfolders) {
  const std::wstring d = Path(L"tree");
  CreateDirectoryPath(d + L"\\sub\\deeper");
  Write(d + L"\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);
  Write(d + L"\\sub\\deeper\\f.txt", "x");
  EXPECT_TRUE(DeleteDirectoryRecursive(d, false));
  EXPECT_TRUE(DirectoryExists(d));
  EXPECT_FALSE(Exists(d + L"\\sub"));
  Write(d + L"\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(DeleteDirectoryRecursive(d, true));
  EXPECT_FALSE(Exists(d));
  EXPECT_FALSE(DeleteDirectoryRecursive(d, true));
}

// A dot-prefixed name is skipped and not deleted, so the folder cannot be removed and the call
// reports failure, while "other" is still deleted.
TEST_F(FolderDelete, RecursiveLeavesDotNamesAndTheirFolder) {
  const std::wstring d = Path(L"dotted");
  CreateDirectoryW(d.c_str(), nullptr);
  Write(d + L"\\.keep", "x");
  Write(d + L"\\other", "x");
  EXPECT_FALSE(DeleteDirectoryRecursive(d, true));
  EXPECT_TRUE(Exists(d + L"\\.keep"));
  EXPECT_FALSE(Exists(d + L"\\other"));
}

using FileTree = TempFolderTest;

TEST_F(FileTree, ListSubdirectoriesDepthFirst) {
  CreateDirectoryPath(Path(L"a\\a1"));
  CreateDirectoryPath(Path(L"b"));
  Write(Path(L"file"), "");
  std::vector<std::wstring> flat{L"kept"};
  // Without recursion only "a" and "b" count, not the file. "kept" shows that names are appended.
  EXPECT_EQ(ListSubdirectories(FDir, flat, false), 2);
  std::vector<std::wstring> deep;
  // With recursion "a\a1" adds a third folder, and the trailing backslash on the root changes
  // nothing.
  EXPECT_EQ(ListSubdirectories(FDir + L"\\", deep, true), 3);
  // Each folder is followed at once by its own sub-folders.
  auto a = std::find(deep.begin(), deep.end(), Path(L"a"));
  ASSERT_NE(a, deep.end());
  ASSERT_NE(a + 1, deep.end());
  EXPECT_EQ(*(a + 1), Path(L"a\\a1"));
}

// Unlike DeleteDirectoryRecursive, this removes dot-prefixed files and folders as well as hidden
// and read-only files. A missing folder or an empty path fails.
TEST_F(FileTree, DeleteDirectoryTreeRemovesHiddenReadOnlyAndDotNames) {
  const std::wstring d = Path(L"t");
  CreateDirectoryPath(d + L"\\l1\\l2");
  CreateDirectoryPath(d + L"\\.dotdir");
  Write(d + L"\\.dotfile", "x", FILE_ATTRIBUTE_HIDDEN);
  Write(d + L"\\l1\\ro", "x", FILE_ATTRIBUTE_READONLY);
  Write(d + L"\\l1\\l2\\both", "x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  Write(d + L"\\.dotdir\\f", "x");
  EXPECT_TRUE(DeleteDirectoryTree(d + L"\\"));
  EXPECT_FALSE(Exists(d));
  EXPECT_FALSE(DeleteDirectoryTree(d));
  EXPECT_FALSE(DeleteDirectoryTree(L""));
}

TEST_F(FileTree, LockedFileKeepsTheTreeAndIsStillCounted) {
  const std::wstring d = Path(L"locked");
  CreateDirectoryW(d.c_str(), nullptr);
  Write(d + L"\\a", "x");
  Write(d + L"\\b", "x");
  // The handle does not share delete access, so "a" cannot be removed while it is open.
  HANDLE h = CreateFileW((d + L"\\a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The count is 2 although "a" survives, so every file that matches the mask is counted, not only
  // the ones deleted.
  EXPECT_EQ(DeleteFilesByMask(d, L"*"), 2);
  EXPECT_TRUE(Exists(d + L"\\a"));
  EXPECT_FALSE(Exists(d + L"\\b"));
  // One undeletable file makes the whole tree removal fail and leaves the folder in place. Once
  // the handle is closed, the same call succeeds.
  EXPECT_FALSE(DeleteDirectoryTree(d));
  EXPECT_TRUE(Exists(d));
  CloseHandle(h);
  EXPECT_TRUE(DeleteDirectoryTree(d));
}

// Detects Wine by whether ntdll.dll exports wine_get_version.
bool IsWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Folder links: Wine cannot make them (CreateSymbolicLinkW fails), but shows a
// Unix symbolic link as one. The links test run by CTest prepares such a tree
// and names it in SB_LINK_TREE: outside\precious.cer and tree\link -> outside.
TEST(FileTreeLinks, LinksAreRemovedNotFollowed) {
  std::wstring root;
  if (const char* unixPath = std::getenv("SB_LINK_TREE")) {
    // The Unix path is reached through the Z: drive by swapping each '/' for '\' and widening each
    // byte.
    root = L"Z:";
    for (const char* p = unixPath; *p; ++p) root += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
  } else {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // The process id keeps runs that happen at the same time apart, and the deletion below clears
    // what an earlier run left behind.
    root = std::wstring(tmp) + L"sbtest_links_" + std::to_wstring(GetCurrentProcessId());
    DeleteDirectoryTree(root);
    CreateDirectoryPath(root + L"\\outside");
    CreateDirectoryPath(root + L"\\tree");
    TempFolderTest::Write(root + L"\\outside\\precious.cer", "x");
    // Quirk: Wine's CreateSymbolicLinkW answers TRUE and makes nothing.
    if (!CreateSymbolicLinkW((root + L"\\tree\\link").c_str(), (root + L"\\outside").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !IsReparsePoint(GetFileAttributesW((root + L"\\tree\\link").c_str()))) {
      DeleteDirectoryTree(root);
      GTEST_SKIP() << "no folder link here; the CTest links run covers it";
    }
  }
  const std::wstring tree = root + L"\\tree";
  const std::wstring precious = root + L"\\outside\\precious.cer";
  // Past this point the link must really exist as a reparse point, whichever way the tree was
  // made.
  ASSERT_TRUE(IsReparsePoint(GetFileAttributesW((tree + L"\\link").c_str())));

  std::vector<std::wstring> found;
  FindFilesByExtension(tree, L"cer", found, true);
  // The only .cer file lies behind the link, so finding nothing shows that the recursive search
  // does not follow it.
  EXPECT_TRUE(found.empty());
  std::vector<std::wstring> dirs;
  // The link itself counts as the one subfolder of the tree.
  EXPECT_EQ(ListSubdirectories(tree, dirs, true), 1);

  const bool recursive = DeleteDirectoryRecursive(tree, false);
  // Both removals may delete the link but must leave the file it points to.
  EXPECT_TRUE(TempFolderTest::Exists(precious));
  const bool whole = DeleteDirectoryTree(tree);
  EXPECT_TRUE(TempFolderTest::Exists(precious));
  // On Wine only the kept target and the failure of the whole-tree removal are checked, and the
  // result of the recursive removal is not judged.
  if (!IsWine()) {
    EXPECT_TRUE(recursive);
    EXPECT_TRUE(whole);
  } else {
    // Quirk: Wine cannot remove a Unix link to a folder (neither as folder nor
    // as file), so both report failure; the target stays untouched.
    EXPECT_FALSE(whole);
  }
}

}  // namespace
