#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "U_SehGuard.h"
#include "server_test_util.h"

namespace {

using ExecuteEx = int32_t(__cdecl*)(const char*, int32_t, char*, int32_t*, int32_t);

TEST(SehGuard, CatchesAnAccessViolationAndTheThreadGoesOn) {
  // Three rounds show that a caught fault leaves the same thread able to fault and be guarded
  // again.
  for (int round = 0; round < 3; round++) {
    TGuardResult r = GuardedCall([] {
      volatile int* p = nullptr;
      *p = 1;
    });
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(0xC0000005UL, r.SehCode);
    EXPECT_EQ("EAccessViolation", r.ExceptionClass);
  }
  EXPECT_TRUE(GuardedCall([] {}).Ok);
}

TEST(SehGuard, CatchesRaisedCodesAndCppExceptions) {
  TGuardResult r = GuardedCall([] { RaiseException(0xE0001234, 0, 0, nullptr); });
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(0xE0001234UL, r.SehCode);
  EXPECT_EQ("EExternalException", r.ExceptionClass);

  r = GuardedCall([] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(r.Ok);
  // A C++ exception carries no SEH code, so SehCode stays 0 and only its message is kept.
  EXPECT_EQ(0UL, r.SehCode);
  EXPECT_EQ("boom", r.ExceptionMessage);
}

TEST(SehGuard, FaultInsideTheStandInPluginIsCaught) {
  UseStandInFolder();
  HMODULE lib = LoadLibraryW(L"npNorvikPlugin.dll");
  ASSERT_NE(nullptr, lib);
  auto exec = reinterpret_cast<ExecuteEx>(GetProcAddress(lib, "WS_ExecuteEx"));
  ASSERT_NE(nullptr, exec);
  int32_t size = 0;
  int32_t code = 0;
  std::string cmd = "#raise";
  TGuardResult r = GuardedCall([&] { code = exec(cmd.c_str(), static_cast<int32_t>(cmd.size() + 1), nullptr, &size, 1); });
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(0xC0000005UL, r.SehCode);
  // The library still answers afterwards.
  cmd = "hello";
  size = 0;
  r = GuardedCall([&] { code = exec(cmd.c_str(), static_cast<int32_t>(cmd.size() + 1), nullptr, &size, 1); });
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(0, code);
  // Six bytes were passed with the terminator, yet size comes back as 5, the length of "hello"
  // alone.
  EXPECT_EQ(5, size);
  FreeLibrary(lib);
}

}  // namespace
