/*
 * Walks Windows folders through EnumDirectory callbacks to list sub-folders, delete files and
 * whole trees, and find files by comma-separated include and exclude mask lists.
 * DeleteDirectoryTree builds on the other two: it deletes a folder's files, lists its direct
 * sub-folders, removes each of them by recursion and then removes the folder itself. The mask
 * search first turns the text into a TFileMaskList with ParseMaskList, then tests each name with
 * MatchesMaskList, which runs the wildcard test MatchesMask once per mask. FindNthIn shares one
 * countdown and one result string across its recursive calls, so the search stops at the N-th
 * match.
 */
#include "NvFiles.h"

#include <windows.h>

#include "RGenUtil.h"

namespace {
std::wstring WithDelimiter(const std::wstring& Dir) {
  // An empty Dir becomes a lone backslash.
  return (!Dir.empty() && Dir.back() == L'\\') ? Dir : Dir + L"\\";
}

bool IsDotEntry(const wchar_t* Name) {
  // True only for "." and ".."; names such as ".x" or "..." count as normal entries.
  return Name[0] == L'.' && (Name[1] == L'\0' || (Name[1] == L'.' && Name[2] == L'\0'));
}
}  // namespace

int32_t ListSubdirectories(const std::wstring& Dir, std::vector<std::wstring>& List,
                           bool Recursive) {
  const std::wstring base = WithDelimiter(Dir);
  int32_t count = 0;
  EnumDirectory(base + L"*.*", [&](const WIN32_FIND_DATAW& fd) {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotEntry(fd.cFileName)) return;
    const std::wstring path = base + fd.cFileName;
    List.push_back(path);
    ++count;
    // Links to folders are appended but not entered, so a junction that points back up the tree
    // cannot make the recursion run forever.
    if (Recursive && !IsReparsePoint(fd.dwFileAttributes))
      count += ListSubdirectories(path, List, true);
  });
  return count;
}

int32_t DeleteFilesByMask(const std::wstring& Dir, const std::wstring& Mask) {
  const std::wstring base = WithDelimiter(Dir);
  std::vector<std::wstring> files;
  EnumDirectory(base + Mask, [&](const WIN32_FIND_DATAW& fd) {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(base + fd.cFileName);
  });
  // Names are gathered first and deleted only after enumeration ends, so the folder is not changed
  // while it is being read. Clearing the attributes first lets read-only files be deleted.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    SetFileAttributesW(it->c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(it->c_str());
  }
  return static_cast<int32_t>(files.size());
}

bool DeleteDirectoryTree(const std::wstring& Dir) {
  if (Dir.empty()) return false;
  std::wstring dir = Dir;
  // A trailing backslash is dropped so that the attribute test and RemoveDirectoryW see the folder
  // itself.
  if (dir.back() == L'\\') dir.pop_back();
  // When Dir is a link, its contents are not touched and only the link itself is removed.
  if (!IsReparsePoint(GetFileAttributesW(dir.c_str()))) {
    DeleteFilesByMask(dir, L"*.*");
    std::vector<std::wstring> subdirs;
    ListSubdirectories(dir, subdirs, false);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) DeleteDirectoryTree(*it);
  }
  // The result reflects only this call. A file or sub-folder that could not be removed leaves Dir
  // non-empty, so it shows up here as false.
  return RemoveDirectoryW(dir.c_str()) != FALSE;
}

// --- Mask-list file search ----------------------------------------------------

namespace {

std::wstring TrimmedMask(const std::wstring& S) {
  size_t First = 0, Last = S.size();
  while (First < Last && S[First] <= L' ') ++First;
  while (Last > First && S[Last - 1] <= L' ') --Last;
  return S.substr(First, Last - First);
}

// CharUpperW treats a pointer value whose high word is zero as one character and returns its upper
// case in the same form, so a single character is folded without a buffer.
wchar_t FoldCase(wchar_t C) {
  return static_cast<wchar_t>(reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(
      static_cast<ULONG_PTR>(static_cast<unsigned short>(C))))));
}

// "*" any run of characters, "?" one character; letter case ignored.
bool MatchesMask(const wchar_t* Name, const wchar_t* Mask) {
  // StarMask holds the mask just after the last "*", and StarName the name position where that
  // star was tried. On a mismatch the star absorbs one more character and matching resumes. For
  // example, "a*c" against "abc" first fails "c" on "b", then retries from "c" and succeeds.
  const wchar_t* StarMask = nullptr;
  const wchar_t* StarName = nullptr;
  while (*Name) {
    if (*Mask == L'*') {
      StarMask = ++Mask;
      StarName = Name;
    } else if (*Mask == L'?' || (*Mask && FoldCase(*Mask) == FoldCase(*Name))) {
      ++Mask;
      ++Name;
    } else if (StarMask) {
      Mask = StarMask;
      Name = ++StarName;
    } else {
      return false;
    }
  }
  while (*Mask == L'*') ++Mask;
  return *Mask == L'\0';
}

void FindNthIn(const std::wstring& Dir, const TFileMaskList& Masks, int32_t Mode,
               std::wstring& Found, int32_t& Left, bool Recursive) {
  const std::wstring Base = WithDelimiter(Dir);
  std::vector<std::wstring> Folders;
  // Left counts down over matches in visiting order and is shared with the recursive calls. Once
  // Found is set, no later name is counted.
  auto Test = [&](const std::wstring& Name) {
    if (Found.empty() && MatchesMaskList(Name, Masks) && --Left == 0) Found = Base + Name;
  };
  EnumDirectory(Base + L"*.*", [&](const WIN32_FIND_DATAW& Fd) {
    if (IsDotEntry(Fd.cFileName)) return;
    if (Fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      Folders.push_back(Fd.cFileName);
    else if (Mode == 0 || Mode == 2)
      Test(Fd.cFileName);
  });
  // Folders are tested only after every file of this folder. For example, with Mode 0, N = 3,
  // files a and b and folder c, the result is Dir\c.
  if (Mode == 0 || Mode == 1)
    for (const std::wstring& F : Folders) Test(F);
  if (Recursive)
    for (const std::wstring& F : Folders) {
      // The search stops as soon as a deeper call has set Found.
      if (!Found.empty()) return;
      FindNthIn(Base + F, Masks, Mode, Found, Left, true);
    }
}

}  // namespace

void ParseMaskList(const std::wstring& Text, TFileMaskList& List) {
  List.clear();
  size_t Pos = 0;
  while (true) {
    size_t End = Text.find(L',', Pos);
    // substr with npos takes the rest of the text after the last comma.
    std::wstring Item = TrimmedMask(Text.substr(Pos, End == std::wstring::npos ? End : End - Pos));
    TFileMask M;
    if (!Item.empty() && (Item[0] == L'+' || Item[0] == L'-')) {
      M.Kind = Item[0] == L'-' ? 1 : 0;
      Item.erase(0, 1);
    }
    // The test comes after the sign is removed, so "-*.*" also empties the list.
    if (Item == L"*.*") {
      List.clear();
      return;
    }
    // An empty text, or an empty item between two commas, still adds a mask. That mask is empty,
    // and no non-empty name matches it.
    M.Mask = Item;
    List.push_back(M);
    if (End == std::wstring::npos) return;
    Pos = End + 1;
  }
}

bool MatchesMaskList(const std::wstring& Name, const TFileMaskList& List) {
  bool HasInclude = false, Included = false;
  for (const TFileMask& M : List) {
    const bool Hit = MatchesMask(Name.c_str(), M.Mask.c_str());
    // One matching exclude mask rejects the name at once, whatever the include masks say.
    if (M.Kind == 1) {
      if (Hit) return false;
    } else {
      HasInclude = true;
      Included = Included || Hit;
    }
  }
  return !HasInclude || Included;
}

int32_t FindFilesInDir(const std::wstring& Dir, const TFileMaskList& Masks,
                       std::vector<std::wstring>& Result, bool FullPath, bool Recursive) {
  const std::wstring Base = WithDelimiter(Dir);
  int32_t Count = 0;
  EnumDirectory(Base + L"*.*", [&](const WIN32_FIND_DATAW& Fd) {
    if (IsDotEntry(Fd.cFileName)) return;
    if (Fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Links to folders are not entered.
      if (Recursive && !IsReparsePoint(Fd.dwFileAttributes))
        Count += FindFilesInDir(Base + Fd.cFileName, Masks, Result, FullPath, true);
      return;
    }
    // Masks apply to files only, and folders are never appended. An empty list accepts every file.
    if (!Masks.empty() && !MatchesMaskList(Fd.cFileName, Masks)) return;
    Result.push_back(FullPath ? Base + Fd.cFileName : std::wstring(Fd.cFileName));
    ++Count;
  });
  return Count;
}

int32_t FindFilesByMasks(const std::wstring& Dir, const std::wstring& MaskText,
                         std::vector<std::wstring>& Result, bool FullPath, bool Recursive) {
  TFileMaskList Masks;
  ParseMaskList(MaskText, Masks);
  return FindFilesInDir(Dir, Masks, Result, FullPath, Recursive);
}

void FindNthByMasks(const std::wstring& Dir, const std::wstring& MaskText, int32_t Mode,
                    std::wstring& Found, int32_t N, bool Recursive) {
  Found.clear();
  // An N below 1 returns empty without searching.
  if (N < 1) return;
  TFileMaskList Masks;
  ParseMaskList(MaskText, Masks);
  int32_t Left = N;
  FindNthIn(Dir, Masks, Mode, Found, Left, Recursive);
}

void FindFileByMasks(const std::wstring& Dir, const std::wstring& MaskText, bool Recursive,
                     std::wstring& Found, int32_t N) {
  // Mode 2 counts files only.
  FindNthByMasks(Dir, MaskText, 2, Found, N, Recursive);
}
