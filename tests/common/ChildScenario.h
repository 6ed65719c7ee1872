#pragma once
// Test bodies that run only in a child process that a parent test starts (a
// copy of the test program, with an environment variable naming the
// scenario). Such a body is registered with GoogleTest only where that
// variable is set, so the ordinary run neither lists nor skips it; the parent
// picks it with --gtest_filter=Suite.Name.
#include <windows.h>

#include <gtest/gtest.h>

namespace childtest {

class TChildBody : public ::testing::Test {
 public:
  explicit TChildBody(void (*Body)()) : FBody(Body) {}
  void TestBody() override { FBody(); }

 private:
  void (*FBody)();
};

// Registers Suite.Name running Body when the environment variable Var is set
// (call it at namespace scope); true when it was registered.
inline bool RegisterChildScenario(const wchar_t* Var, const char* Suite, const char* Name, void (*Body)()) {
  if (GetEnvironmentVariableW(Var, nullptr, 0) == 0) return false;
  ::testing::RegisterTest(Suite, Name, nullptr, nullptr, __FILE__, __LINE__,
                          [Body]() -> TChildBody* { return new TChildBody(Body); });
  return true;
}

}  // namespace childtest
