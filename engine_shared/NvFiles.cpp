#include "NvFiles.h"

#include <windows.h>

#include "RGenUtil.h"

namespace {
std::wstring WithDelimiter(const std::wstring& Dir) {
  return (!Dir.empty() && Dir.back() == L'\\') ? Dir : Dir + L"\\";
}

bool IsDotEntry(const wchar_t* Name) {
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
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    SetFileAttributesW(it->c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(it->c_str());
  }
  return static_cast<int32_t>(files.size());
}

bool DeleteDirectoryTree(const std::wstring& Dir) {
  if (Dir.empty()) return false;
  std::wstring dir = Dir;
  if (dir.back() == L'\\') dir.pop_back();
  if (!IsReparsePoint(GetFileAttributesW(dir.c_str()))) {
    DeleteFilesByMask(dir, L"*.*");
    std::vector<std::wstring> subdirs;
    ListSubdirectories(dir, subdirs, false);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) DeleteDirectoryTree(*it);
  }
  return RemoveDirectoryW(dir.c_str()) != FALSE;
}
