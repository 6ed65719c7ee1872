#pragma once
// Temporary folders of a test program in the Wine prefix: each one named here
// is removed, with everything in it, when the program ends; and the names of
// the files a folder holds.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace testtemp {

inline void RemoveAtExit(std::wstring Dir) {
  struct TList {
    std::mutex Lock;
    std::vector<std::wstring> Dirs;
    ~TList() {
      for (const auto& D : Dirs) {
        std::error_code Ignored;
        std::filesystem::remove_all(D, Ignored);
      }
    }
  };
  static TList List;
  while (!Dir.empty() && (Dir.back() == L'\\' || Dir.back() == L'/')) Dir.pop_back();
  std::lock_guard<std::mutex> G(List.Lock);
  List.Dirs.push_back(Dir);
}

// The names of the files in a folder (no sub-folders), sorted; none when the
// folder cannot be read.
inline std::vector<std::wstring> FileNames(const std::wstring& Dir) {
  std::vector<std::wstring> Names;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir, Error))
    if (Entry.is_regular_file(Error)) Names.push_back(Entry.path().filename().wstring());
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace testtemp
