// Fixtures of the certificate-report tests: the files that the build made
// with openssl, and the golden reports.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crtfix {

using Bytes = std::vector<uint8_t>;

// "Z:" + the Linux path with back-slashes.
inline std::wstring WinPathOf(const char* UnixPath) {
  std::wstring W = L"Z:";
  for (const char* P = UnixPath; *P; ++P) W += (*P == '/') ? L'\\' : static_cast<wchar_t>(*P);
  return W;
}

inline Bytes ReadAll(const std::wstring& Path) {
  Bytes Data;
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return Data;
  LARGE_INTEGER Size{};
  GetFileSizeEx(H, &Size);
  Data.resize(static_cast<size_t>(Size.QuadPart));
  DWORD Read = 0;
  if (!Data.empty()) ReadFile(H, Data.data(), static_cast<DWORD>(Data.size()), &Read, nullptr);
  CloseHandle(H);
  Data.resize(Read);
  return Data;
}

inline bool WriteAll(const std::wstring& Path, const Bytes& Data) {
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return false;
  DWORD Written = 0;
  const BOOL Ok = WriteFile(H, Data.data(), static_cast<DWORD>(Data.size()), &Written, nullptr);
  CloseHandle(H);
  return Ok && Written == Data.size();
}

// A fixture file made by the build (empty when missing).
inline Bytes Fixture(const std::string& Name) {
  return ReadAll(WinPathOf(CRTINFO_FIXTURES) + L"\\" + std::wstring(Name.begin(), Name.end()));
}

inline std::string ToUtf8(const std::wstring& W) {
  int N = WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), nullptr, 0, nullptr, nullptr);
  std::string S(static_cast<size_t>(N), '\0');
  WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), S.data(), N, nullptr, nullptr);
  return S;
}

inline std::wstring FromUtf8(const std::string& S) {
  int N = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring W(static_cast<size_t>(N), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), W.data(), N);
  return W;
}

// Whether Report matches the golden report NAME (UTF-8, byte-exact); Expected
// gets the golden text. A report that differs is kept in the build tree
// (CRTINFO_GOLDEN_GOT), where scripts/update-golden takes it as the new golden
// text; a test never writes golden/.
inline bool MatchesGolden(const std::string& Name, const std::wstring& Report, std::string& Expected) {
  const std::wstring WName(Name.begin(), Name.end());
  const std::wstring Path = WinPathOf(CRTINFO_GOLDEN) + L"\\" + WName;
  const std::wstring Got = WinPathOf(CRTINFO_GOLDEN_GOT) + L"\\" + WName;
  const std::string Actual = ToUtf8(Report);
  const Bytes G = ReadAll(Path);
  Expected.assign(G.begin(), G.end());
  if (Expected == Actual) {
    DeleteFileW(Got.c_str());
    return true;
  }
  CreateDirectoryW(WinPathOf(CRTINFO_GOLDEN_GOT).c_str(), nullptr);
  WriteAll(Got, Bytes(Actual.begin(), Actual.end()));
  return false;
}

// The report's lines (CR LF separated; the last one may end without).
inline std::vector<std::wstring> Lines(const std::wstring& Report) {
  std::vector<std::wstring> Out;
  size_t Start = 0;
  while (Start < Report.size()) {
    size_t End = Report.find(L"\r\n", Start);
    if (End == std::wstring::npos) End = Report.size();
    Out.push_back(Report.substr(Start, End - Start));
    Start = End + 2;
  }
  return Out;
}

inline bool HasLine(const std::wstring& Report, const std::wstring& Line) {
  for (const auto& L : Lines(Report))
    if (L == Line) return true;
  return false;
}

inline bool HasKey(const std::wstring& Report, const std::wstring& Key) {
  for (const auto& L : Lines(Report))
    if (L.compare(0, Key.size(), Key) == 0) return true;
  return false;
}

}  // namespace crtfix
