/*
 * Reads the fixture and golden files that the build placed under Linux directories, reaching them
 * through Wine's Z: drive, and converts between wide strings and UTF-8. ExpectGolden encodes the
 * report as UTF-8 and compares it byte for byte with the golden file. On a mismatch it writes the
 * report into the golden-got directory before failing. On a match it deletes any copy left there.
 */
#include "ReportFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// A Linux path as the Windows path that Wine maps it to.
std::wstring WinPath(const std::string& Unix) {
  std::wstring P = L"Z:";
  // Each byte is widened through unsigned char so bytes above 0x7F stay positive; UTF-8 path bytes
  // are copied one per wchar_t, not decoded.
  for (char c : Unix) P += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return P;
}

TBytes ReadAll(const std::wstring& Path, bool& Ok) {
  std::ifstream In(Path.c_str(), std::ios::binary);
  // Ok only says the file opened; an empty file still gives true, so ReportFixture also checks for
  // empty data.
  Ok = static_cast<bool>(In);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

std::string ToUtf8(const std::wstring& S) {
  if (S.empty()) return std::string();
  // The first call, with no output buffer, returns the byte count; the second fills the buffer.
  // Empty input returns early because the API rejects a zero length.
  const int n = WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0, nullptr, nullptr);
  std::string Out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), Out.data(), n, nullptr, nullptr);
  return Out;
}

std::wstring FromUtf8(const std::string& S) {
  if (S.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring Out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), Out.data(), n);
  return Out;
}

TBytes ReportFixture(const std::string& Name) {
  bool Ok = false;
  TBytes Data = ReadAll(WinPath(std::string(REPORT_FIXTURE_DIR) + "/" + Name), Ok);
  EXPECT_TRUE(Ok && !Data.empty()) << "fixture " << Name << " was not made by the build";
  return Data;
}

void ExpectGolden(const std::string& Name, const std::wstring& Report) {
  const std::wstring Path = WinPath(std::string(REPORT_GOLDEN_DIR) + "/" + Name);
  const std::wstring Got = WinPath(std::string(REPORT_GOLDEN_GOT_DIR) + "/" + Name);
  const std::string Actual = ToUtf8(Report);
  bool Ok = false;
  const TBytes Golden = ReadAll(Path, Ok);
  // A missing golden file counts as different, so its report is still written to golden-got.
  const bool Same = Ok && std::string(Golden.begin(), Golden.end()) == Actual;
  // The report that differs is kept in the build tree for scripts/update-golden;
  // the golden texts themselves are never written by a test.
  if (Same) {
    // Removes a report left by an earlier failing run, so golden-got holds only current
    // mismatches.
    DeleteFileW(Got.c_str());
    return;
  }
  // The directory may not exist yet; the call's failure when it already exists is ignored.
  CreateDirectoryW(WinPath(REPORT_GOLDEN_GOT_DIR).c_str(), nullptr);
  std::ofstream Out(Got.c_str(), std::ios::binary | std::ios::trunc);
  Out.write(Actual.data(), static_cast<std::streamsize>(Actual.size()));
  // The assertion returns early, so a missing golden file gives one failure instead of also
  // failing the comparison.
  ASSERT_TRUE(Ok) << "golden text " << Name << " is missing (the report got is in " << REPORT_GOLDEN_GOT_DIR
                  << "; scripts/update-golden takes it)";
  EXPECT_EQ(std::string(Golden.begin(), Golden.end()), Actual)
      << "report differs from golden/" << Name << " (the report got is in " << REPORT_GOLDEN_GOT_DIR
      << "; scripts/update-golden takes it as the golden text)";
}
