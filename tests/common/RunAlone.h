// Tests that open key containers other test programs made (the searches that
// walk every container of a provider) run alone: under Wine each context on a
// named container writes what it read back into it as it is released, which
// can take a key's export right away, or bring a deleted container back, while
// the program that owns it works with it (docs/wine.md). sb_gtest's ALONE
// registers such tests with RUN_SERIAL and SB_RUN_ALONE=1; each checks it
// first, so a walking test that lost its registration fails instead of
// running beside the others.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

inline ::testing::AssertionResult RunsAlone() {
  if (GetEnvironmentVariableW(L"SB_RUN_ALONE", nullptr, 0) != 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "this test opens key containers that other test programs made and must run with no other test "
            "program beside it: name it under ALONE in its program's sb_gtest (CTest then runs it alone with "
            "SB_RUN_ALONE=1), or by hand set SB_RUN_ALONE=1 with no other test program running";
}
