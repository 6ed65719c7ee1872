// The wait of every test program for its threads to start, as it ends
// (tests/common/ThreadStartWait.cpp): which threads count as not yet started,
// and the wait itself, seen from a child copy of this program. The child
// scenarios also serve thread_start_check.sh, which runs a program that starts
// a thread just before it ends many times through the launcher.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/ChildScenario.h"
#include "../common/ThreadStartWait.h"

namespace {

const wchar_t kScenarioVar[] = L"SB_THREAD_START_SCENARIO";
const wchar_t kWaitVar[] = L"SB_THREAD_START_WAIT_MS";

std::string Ids(const std::vector<DWORD>& List) {
  std::string Text;
  for (DWORD Id : List) Text += " " + childtest::Hex(Id);
  return Text.empty() ? " none" : Text;
}

bool Listed(const std::vector<DWORD>& List, DWORD Id) {
  return std::find(List.begin(), List.end(), Id) != List.end();
}

DWORD WINAPI WaitForHandle(void* Handle) {
  WaitForSingleObject(static_cast<HANDLE>(Handle), INFINITE);
  return 0;
}

TEST(ThreadStartWait, ASuspendedThreadCountsAsNotStartedUntilItRuns) {
  HANDLE Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(Release, nullptr);
  DWORD Id = 0;
  HANDLE T = CreateThread(nullptr, 0, WaitForHandle, Release, CREATE_SUSPENDED, &Id);
  ASSERT_NE(T, nullptr);
  const std::vector<DWORD> Before = threadstart::ThreadsNotYetStarted();
  EXPECT_TRUE(Listed(Before, Id)) << "suspended thread " << childtest::Hex(Id) << "; not started:" << Ids(Before);
  EXPECT_FALSE(Listed(Before, GetCurrentThreadId())) << "the calling thread is never listed";

  ResumeThread(T);
  const std::vector<DWORD> Left = threadstart::WaitForThreadsToStart(120000);
  EXPECT_TRUE(Left.empty()) << "not started two minutes after the resume:" << Ids(Left);
  EXPECT_EQ(WaitForSingleObject(T, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the thread counts as started while it still runs";

  SetEvent(Release);
  EXPECT_EQ(WaitForSingleObject(T, 120000), WAIT_OBJECT_0);
  EXPECT_FALSE(Listed(threadstart::ThreadsNotYetStarted(), Id)) << "an ended thread is not listed";
  CloseHandle(T);
  CloseHandle(Release);
}

// Child scenarios (registered only in a child, where kScenarioVar is set).

// What GoogleTest does for a thread's first SCOPED_TRACE: a thread that waits
// for this one to end, created suspended and resumed; then the program ends.
void StartsAThreadAndEnds() {
  HANDLE Self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  ASSERT_NE(Self, nullptr);
  HANDLE T = CreateThread(nullptr, 0, WaitForHandle, Self, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(T, nullptr);
  ResumeThread(T);
  CloseHandle(T);  // Self is the thread's, for as long as the process lasts
}

// A thread that never starts: the program's wait gives up and says so.
void LeavesAThreadSuspended() {
  DWORD Id = 0;
  HANDLE T = CreateThread(nullptr, 0, WaitForHandle, GetCurrentProcess(), CREATE_SUSPENDED, &Id);
  ASSERT_NE(T, nullptr);
  std::printf("suspended thread %04lx\n", static_cast<unsigned long>(Id));
  std::fflush(stdout);
  CloseHandle(T);
}

[[maybe_unused]] const bool kStarts =
    childtest::RegisterChildScenario(kScenarioVar, "ThreadStartChild", "StartsAThreadAndEnds", StartsAThreadAndEnds);
[[maybe_unused]] const bool kSuspended = childtest::RegisterChildScenario(
    kScenarioVar, "ThreadStartChild", "LeavesAThreadSuspended", LeavesAThreadSuspended);

// Runs a child scenario of this program. WaitMs shortens the child's wait for
// its threads; empty leaves the program's own.
childtest::TChildRun RunScenario(const std::string& Test, const std::wstring& WaitMs) {
  wchar_t Exe[MAX_PATH];
  GetModuleFileNameW(nullptr, Exe, MAX_PATH);
  return childtest::RunChild(Exe, Test, L"", {{kScenarioVar, L"1"}, {kWaitVar, WaitMs}});
}

TEST(ThreadStartWait, AProgramWhoseThreadNeverStartsWaitsAndNamesIt) {
  const childtest::TChildRun R = RunScenario("ThreadStartChild.LeavesAThreadSuspended", L"1000");
  ASSERT_TRUE(R.Started) << R.NotStarted;
  ASSERT_TRUE(R.Ended) << "the child did not end within four minutes; its output:\n" << R.Output;
  EXPECT_EQ(R.Code, 0u) << R.Output;
  const size_t At = R.Output.find("suspended thread ");
  ASSERT_NE(At, std::string::npos) << "the scenario did not run; the child's output:\n" << R.Output;
  const std::string Id = R.Output.substr(At + 17, R.Output.find('\n', At) - At - 17);
  // The wait comes after GoogleTest's summary, as the program ends, and names
  // the thread (with any other that had not started by then).
  const size_t SaidAt = R.Output.find("ThreadStartWait: ");
  ASSERT_NE(SaidAt, std::string::npos) << "the child said nothing of its wait; its output:\n" << R.Output;
  const std::string Said = R.Output.substr(SaidAt, R.Output.find('\n', SaidAt) - SaidAt) + " ";
  EXPECT_NE(Said.find(" had not started 1000 ms after main returned: "), std::string::npos) << Said;
  EXPECT_NE(Said.find(" " + Id + " "), std::string::npos) << "thread " << Id << " not named: " << Said;
  const size_t SummaryAt = R.Output.find("[  PASSED  ] 1 test.");
  EXPECT_NE(SummaryAt, std::string::npos) << R.Output;
  EXPECT_LT(SummaryAt, SaidAt) << R.Output;
}

TEST(ThreadStartWait, AProgramWhoseThreadsStartedEndsWithoutAWord) {
  // The program's own wait: a thread may take more than a second to start on
  // a busy machine, and this child's thread does start.
  const childtest::TChildRun R = RunScenario("ThreadStartChild.StartsAThreadAndEnds", L"");
  ASSERT_TRUE(R.Started) << R.NotStarted;
  ASSERT_TRUE(R.Ended) << "the child did not end within four minutes; its output:\n" << R.Output;
  EXPECT_EQ(R.Code, 0u) << R.Output;
  EXPECT_NE(R.Output.find("[  PASSED  ] 1 test."), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("ThreadStartWait:"), std::string::npos) << R.Output;
}

}  // namespace
