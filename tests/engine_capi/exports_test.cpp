// The engine libraries load by name and answer through their exported functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using CheckCompatiblesFn = int32_t(WINAPI*)(const wchar_t*);

// Each test instance loads the library named by its parameter in SetUp and frees it in TearDown,
// so module_ is non-null in every test body that runs.
class EngineLibrary : public ::testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(GetParam());
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_P(EngineLibrary, CheckCompatiblesKnowsTheEngineNamesWholeAndCaseSensitive) {
  auto byName = reinterpret_cast<CheckCompatiblesFn>(GetProcAddress(module_, "CheckCompatibles"));
  auto byOrdinal = reinterpret_cast<CheckCompatiblesFn>(GetProcAddress(module_, MAKEINTRESOURCEA(5)));
  ASSERT_NE(byName, nullptr);
  // The lookup by name and the lookup by ordinal 5 must give the same address.
  ASSERT_EQ(byName, byOrdinal);

  struct Case { const wchar_t* name; int32_t expected; };
  // Only exact names answer 1. A trailing version suffix, a change of case, an empty string and a
  // null pointer all answer 0.
  const Case cases[] = {
      {L"Message-PRO", 1},       {L"Ms Crypto API 2.0", 1}, {L"CryptoPro CSP/1.1", 1},
      {L"ARD Token GOST", 1},    {L"Message-PRO 1.1", 0},   {L"ms crypto api 2.0", 0},
      {L"", 0},                  {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byName(c.name), c.expected) << (c.name ? "name given" : "null name");
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, EngineLibrary,
                         ::testing::Values(L"engine_capi.dll", L"engine_mpro.dll"));

}  // namespace
