/*
 * Gives each test its own empty folder under the temporary folder, named after its suite, test and
 * process id, and deletes it before and after the test. While the test runs, text sent to the
 * crypt debug callback is collected in one process-wide list. Write, Read and Exists are static
 * helpers that work on any path.
 */
#pragma once
// A fresh folder under the temporary folder for each test, and the debug
// lines sent meanwhile.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DbugIntf.h"
#include "NvFiles.h"

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // The process id keeps parallel runs apart. The tree is deleted first in case an earlier run
    // left it, and each char is widened as it stands.
    FDir = std::wstring(tmp) + L"sbtest_" + std::wstring(name.begin(), name.end()) + L"_" +
           std::to_wstring(GetCurrentProcessId());
    DeleteDirectoryTree(FDir);
    ASSERT_TRUE(CreateDirectoryW(FDir.c_str(), nullptr));
    Lines().clear();
    SetCryptDebugCallBack(&Collect);
    // Setting the callback sends one line of its own, so the list is cleared again.
    Lines().clear();  // the line that announces the callback
  }
  void TearDown() override {
    // The callback is detached before the folder goes, so no line lands after the test.
    SetCryptDebugCallBack(nullptr);
    DeleteDirectoryTree(FDir);
  }

 public:

  std::wstring Path(const std::wstring& Rel) const { return FDir + L"\\" + Rel; }

  static void Write(const std::wstring& FileName, const std::string& Bytes,
                    DWORD Attributes = FILE_ATTRIBUTE_NORMAL) {
    // The file is always created as normal, and any attribute such as read-only is set afterwards,
    // so the write itself can succeed.
    HANDLE h = CreateFileW(FileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    if (!Bytes.empty()) WriteFile(h, Bytes.data(), static_cast<DWORD>(Bytes.size()), &put, nullptr);
    CloseHandle(h);
    if (Attributes != FILE_ATTRIBUTE_NORMAL) SetFileAttributesW(FileName.c_str(), Attributes);
  }

  static std::string Read(const std::wstring& FileName) {
    HANDLE h = CreateFileW(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    // A missing file gives marker text, so a comparison shows why it differs.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out(GetFileSize(h, nullptr), '\0');
    DWORD got = 0;
    if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
    CloseHandle(h);
    return out;
  }

  static bool Exists(const std::wstring& P) {
    return GetFileAttributesW(P.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  static std::vector<std::wstring>& Lines() {
    // One static list is shared by every test in the process. Collect is a static function so it
    // can serve as a plain callback, and it stores a null text as empty.
    static std::vector<std::wstring> lines;
    return lines;
  }
  static void CO_STDCALL Collect(const wchar_t* Text) { Lines().push_back(Text ? Text : L""); }

  std::wstring FDir;
};
