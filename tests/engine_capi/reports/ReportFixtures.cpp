#include "ReportFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// A Linux path as the Windows path that Wine maps it to.
std::wstring WinPath(const std::string& Unix) {
  std::wstring P = L"Z:";
  for (char c : Unix) P += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return P;
}

TBytes ReadAll(const std::wstring& Path, bool& Ok) {
  std::ifstream In(Path.c_str(), std::ios::binary);
  Ok = static_cast<bool>(In);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

std::string ToUtf8(const std::wstring& S) {
  if (S.empty()) return std::string();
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
  const std::string Actual = ToUtf8(Report);
  const char* Update = std::getenv("SB_UPDATE_GOLDEN");
  if (Update && std::string(Update) == "1") {
    std::ofstream Out(Path.c_str(), std::ios::binary | std::ios::trunc);
    Out.write(Actual.data(), static_cast<std::streamsize>(Actual.size()));
    return;
  }
  bool Ok = false;
  const TBytes Golden = ReadAll(Path, Ok);
  ASSERT_TRUE(Ok) << "golden text " << Name << " is missing";
  EXPECT_EQ(std::string(Golden.begin(), Golden.end()), Actual) << "report differs from golden/" << Name;
}
