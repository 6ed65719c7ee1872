// The library's exit paths, each in a child process (a copy of this program
// beside a copy of engine_capi.dll) whose exit code the parent checks: a fault
// in the unload or in the key-cache thread's leaving fails here, whatever
// becomes of the test program's own exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../../common/ChildScenario.h"
#include "../../common/TempFolders.h"
#include "CapiHost.h"

namespace {

const wchar_t kScenarioVar[] = L"CAPI_EXIT_SCENARIO";

// The library's debug lines, kept until the scenario stops collecting them.
std::mutex LinesLock;
std::vector<std::wstring>* Lines = nullptr;
void WINAPI CollectLine(const wchar_t* Text) {
  std::lock_guard<std::mutex> G(LinesLock);
  if (Lines != nullptr && Text != nullptr) Lines->push_back(Text);
}
bool Seen(const std::vector<std::wstring>& L, const wchar_t* Line) {
  std::lock_guard<std::mutex> G(LinesLock);
  for (const auto& S : L)
    if (S == Line) return true;
  return false;
}

const wchar_t kThreadStart[] = L"TKeyCacheManagerThread.Execute - start";
const wchar_t kStopFinish[] = L"StopKeyCacheManagerThread - finish";
const wchar_t kStopTimedOut[] = L"StopKeyCacheManagerThread - the thread did not end, objects kept";
const wchar_t kFinish[] = L"CAPI finish";

// The child's side (CapiExitChild.Run, registered in the child only): the
// library is loaded, an engine made and used so that a binding object and the
// key-cache thread exist, and then
//   unload        the engine is done and the library freed, the process goes on;
//   exit_loaded   the engine is done, the library stays loaded while the
//                 process ends (the thread still waiting for its next pass);
//   exit_engine   the engine is never done, the library stays loaded.
void ExitChild() {
  wchar_t Buf[32] = L"";
  GetEnvironmentVariableW(kScenarioVar, Buf, 32);
  const std::wstring Scenario = Buf;
  ASSERT_TRUE(Scenario == L"unload" || Scenario == L"exit_loaded" || Scenario == L"exit_engine")
      << "unknown scenario";
  std::vector<std::wstring> Collected;
  struct TListening {
    explicit TListening(std::vector<std::wstring>* L) { Set(L); }
    ~TListening() { Set(nullptr); }
    static void Set(std::vector<std::wstring>* L) {
      std::lock_guard<std::mutex> G(LinesLock);
      Lines = L;
    }
  } Listening(&Collected);
  ASSERT_EQ(GetModuleHandleW(L"engine_capi.dll"), nullptr);
  const int Baseline = ThreadsOfThisProcess();
  HMODULE M = LoadLibraryW(L"engine_capi.dll");
  ASSERT_NE(M, nullptr) << GetLastError();
  {
    TCapiHost Host(L"engine_capi.dll");  // a second reference, released at the block's end
    Host.CallOrdinal<void>(2, &CollectLine);
    TCapiHost::Engine E = Host.Create();
    ASSERT_NE(E, nullptr);
    wchar_t Out[256];
    Host.Call<int32_t>("GetCurrentUserUID", E, Out);
    EXPECT_TRUE(Seen(Collected, kThreadStart)) << "the key-cache thread runs";
    if (Scenario != L"exit_engine") Host.Done(E);
  }
  if (Scenario == L"unload") {
    ASSERT_TRUE(FreeLibrary(M));
    EXPECT_EQ(GetModuleHandleW(L"engine_capi.dll"), nullptr);
    EXPECT_TRUE(Seen(Collected, kStopFinish));
    EXPECT_FALSE(Seen(Collected, kStopTimedOut));
    EXPECT_TRUE(Seen(Collected, kFinish));
    EXPECT_LE(ThreadsSettledTo(Baseline), Baseline) << "the key-cache thread left";
  } else {
    // The library's lines at the process's exit would come after this
    // program's own objects are gone: it stops listening first.
    TCapiHost Host(L"engine_capi.dll");
    Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
  }
}
[[maybe_unused]] const bool kChildRegistered =
    childtest::RegisterChildScenario(kScenarioVar, "CapiExitChild", "Run", &ExitChild);

std::wstring ExePath() {
  wchar_t Buf[MAX_PATH];
  const DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  return std::wstring(Buf, N);
}

TEST(CapiEngineExit, UnloadAndProcessExitWithTheKeyCacheThreadEndCleanly) {
  const std::wstring Exe = ExePath();
  const std::wstring Folder = Exe.substr(0, Exe.find_last_of(L'\\') + 1);
  wchar_t Tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, Tmp);
  const std::wstring Dir = std::wstring(Tmp) + L"capi_exit_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  ASSERT_TRUE(CreateDirectoryW(Dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  testtemp::RemoveAtExit(Dir);
  const std::wstring Child = Dir + L"capi_exit_child.exe";
  ASSERT_TRUE(CopyFileW(Exe.c_str(), Child.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((Folder + L"engine_capi.dll").c_str(), (Dir + L"engine_capi.dll").c_str(), FALSE));
  for (const wchar_t* Scenario : {L"unload", L"exit_loaded", L"exit_engine"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(Scenario)));
    EXPECT_TRUE(childtest::RunChildScenario(Child, "CapiExitChild.Run", Dir, {{kScenarioVar, Scenario}}));
  }
}

}  // namespace
