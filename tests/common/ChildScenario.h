#pragma once
// Test bodies that run only in a child process that a parent test starts (a
// copy of the test program, with an environment variable naming the
// scenario). Such a body is registered with GoogleTest only where that
// variable is set, so the ordinary run neither lists nor skips it; the parent
// runs it with RunChildScenario, which picks it with --gtest_filter=Suite.Name.
//
// GoogleTest ends with exit code 0 when its filter selects no test, so an exit
// code alone does not show that the child did anything: the body, once it has
// run to its end, writes its name into a file that the parent names
// (SB_CHILD_SCENARIO_MARK), and the parent takes the child's run as passed
// only with exit code 0 and that file. The exit code covers the child's whole
// exit (libraries unloaded, their threads leaving), which no rerun of the
// parent program hides.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace childtest {

inline constexpr wchar_t kMarkVar[] = L"SB_CHILD_SCENARIO_MARK";

inline std::wstring Wide(const std::string& S) { return std::wstring(S.begin(), S.end()); }

class TChildBody : public ::testing::Test {
 public:
  TChildBody(void (*Body)(), std::string Name) : FBody(Body), FName(std::move(Name)) {}
  void TestBody() override {
    FBody();
    if (HasFatalFailure()) return;
    wchar_t Mark[MAX_PATH];
    const DWORD N = GetEnvironmentVariableW(kMarkVar, Mark, MAX_PATH);
    if (N == 0 || N >= MAX_PATH) return;
    HANDLE F = CreateFileW(Mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (F == INVALID_HANDLE_VALUE) return;
    DWORD Written = 0;
    WriteFile(F, FName.data(), static_cast<DWORD>(FName.size()), &Written, nullptr);
    CloseHandle(F);
  }

 private:
  void (*FBody)();
  std::string FName;
};

// Registers Suite.Name running Body when the environment variable Var is set
// (call it at namespace scope); true when it was registered.
inline bool RegisterChildScenario(const wchar_t* Var, const char* Suite, const char* Name, void (*Body)()) {
  if (GetEnvironmentVariableW(Var, nullptr, 0) == 0) return false;
  const std::string Full = std::string(Suite) + "." + Name;
  ::testing::RegisterTest(Suite, Name, nullptr, nullptr, __FILE__, __LINE__,
                          [Body, Full]() -> TChildBody* { return new TChildBody(Body, Full); });
  return true;
}

inline std::string Hex(DWORD Code) {
  char Buf[16];
  snprintf(Buf, sizeof Buf, "0x%lx", static_cast<unsigned long>(Code));
  return Buf;
}

inline std::string ReadWhole(const std::wstring& Path) {
  std::string Text;
  HANDLE F = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (F == INVALID_HANDLE_VALUE) return Text;
  char Buf[4096];
  DWORD Read = 0;
  while (ReadFile(F, Buf, sizeof(Buf), &Read, nullptr) && Read > 0) Text.append(Buf, Read);
  CloseHandle(F);
  return Text;
}

// What a run of a child copy of this program gave.
struct TChildRun {
  bool Started = false;
  std::string NotStarted;  // why it did not start
  bool Ended = false;    // within the deadline (else it was ended)
  DWORD Code = 0;
  std::string Ran;     // the scenario that ran to its end (from its mark file)
  std::string Output;  // its stdout and stderr together
};

// Runs Suite.Name (e.g. "MproEngineChild.Run") in Exe, a copy of this program,
// with WorkDir as the current folder (empty: this program's) and the
// environment variables Env added for the child (an empty value: the variable
// is set and empty there; RegisterChildScenario, which asks only whether it
// is set, registers its scenario, while GetEnvironmentVariableW into a buffer
// returns 0 for it, as for an unset one). A child still running after
// DeadlineMs is ended. Its output goes to a file of its own, read back whole.
inline TChildRun RunChild(const std::wstring& Exe, const std::string& Test, const std::wstring& WorkDir,
                          const std::vector<std::pair<std::wstring, std::wstring>>& Env, DWORD DeadlineMs = 240000) {
  TChildRun R;
  static int Counter = 0;
  wchar_t Tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, Tmp);
  const std::wstring Base = std::wstring(Tmp) + L"sb_child_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(++Counter);
  const std::wstring Mark = Base + L".mark", Log = Base + L".log";
  DeleteFileW(Mark.c_str());
  SECURITY_ATTRIBUTES Inherit{sizeof(Inherit), nullptr, TRUE};
  HANDLE Out = CreateFileW(Log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Out == INVALID_HANDLE_VALUE) {
    R.NotStarted = "no file for the child's output";
    return R;
  }

  std::vector<std::pair<std::wstring, std::wstring>> All = Env;
  All.emplace_back(kMarkVar, Mark);
  for (auto& [Name, Value] : All) SetEnvironmentVariableW(Name.c_str(), Value.c_str());
  std::wstring Cmd = L"\"" + Exe + L"\" --gtest_filter=" + Wide(Test);
  STARTUPINFOW Si{};
  Si.cb = sizeof(Si);
  Si.dwFlags = STARTF_USESTDHANDLES;
  Si.hStdInput = nullptr;
  Si.hStdOutput = Out;
  Si.hStdError = Out;
  PROCESS_INFORMATION Pi{};
  R.Started = CreateProcessW(Exe.c_str(), Cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             WorkDir.empty() ? nullptr : WorkDir.c_str(), &Si, &Pi);
  if (!R.Started) R.NotStarted = "the child did not start, error " + std::to_string(GetLastError());
  CloseHandle(Out);
  for (auto& [Name, Value] : All) SetEnvironmentVariableW(Name.c_str(), nullptr);
  if (R.Started) {
    R.Ended = WaitForSingleObject(Pi.hProcess, DeadlineMs) == WAIT_OBJECT_0;
    if (!R.Ended) {
      TerminateProcess(Pi.hProcess, 1);
      WaitForSingleObject(Pi.hProcess, 10000);
    }
    GetExitCodeProcess(Pi.hProcess, &R.Code);
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
  }
  R.Ran = ReadWhole(Mark);
  DeleteFileW(Mark.c_str());
  R.Output = ReadWhole(Log);
  DeleteFileW(Log.c_str());
  return R;
}

// Runs Suite.Name as RunChild does. Passed when the child's scenario ran to
// its end and the child then ended with exit code 0 within DeadlineMs. The
// child's output is shown (indented) in the failure message only: in the
// parent's own output its GoogleTest lines would read as the parent's.
inline ::testing::AssertionResult RunChildScenario(const std::wstring& Exe, const std::string& Test,
                                                   const std::wstring& WorkDir,
                                                   const std::vector<std::pair<std::wstring, std::wstring>>& Env,
                                                   DWORD DeadlineMs = 240000) {
  const TChildRun R = RunChild(Exe, Test, WorkDir, Env, DeadlineMs);
  if (!R.Started) return ::testing::AssertionFailure() << R.NotStarted;
  std::string Output;
  for (char C : R.Output) {
    if (Output.empty() || Output.back() == '\n') Output += "  child| ";
    Output += C;
  }

  ::testing::AssertionResult Failed = ::testing::AssertionFailure();
  if (R.Ran != Test)
    Failed << "the child's scenario " << Test << " did not run to its end"
           << (R.Ran.empty() ? std::string() : " (" + R.Ran + " ran)") << "; exit code " << Hex(R.Code);
  else if (!R.Ended)
    Failed << "the child ran " << Test << " and then did not end within " << DeadlineMs / 1000 << " s";
  else if (R.Code != 0)
    Failed << "the child ran " << Test << " and ended with exit code " << Hex(R.Code);
  else
    return ::testing::AssertionSuccess() << Test << " ran and the child ended with exit code 0";
  return Failed << "\nthe child's output:\n" << Output;
}

}  // namespace childtest
