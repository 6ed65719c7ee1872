#pragma once
// Temporary folders of a test program in the Wine prefix: each one named here
// is removed, with everything in it, when the program ends.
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

}  // namespace testtemp
