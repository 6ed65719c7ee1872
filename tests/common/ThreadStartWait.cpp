// Quirk: Wine's 32-bit loader (8.0) may crash a process that ends while one of
// its threads is still starting. Ending the process makes Wine's server stop
// every other thread with a signal; a thread caught before it has set itself
// up on the Unix side (before it runs any code of its own) takes that signal
// with an unusable segment register, faults again in the fault handler, and
// the whole process dies of SIGSEGV after the program's work is done. A
// program that starts a thread and returns from main at once showed it about
// once in 300 runs, busy machine or not.
// GoogleTest starts such a thread itself: the first SCOPED_TRACE (or other
// per-thread state) of a thread starts a watcher thread for it, late in a
// short test.
//
// Every test program links this unit. It notes each thread once it reaches
// its own code (the program's TLS callback runs on every new thread before
// the thread's start routine), and a static object's destructor, run when
// main returns and before the process ends, waits until every thread of the
// process has got that far. A thread kept suspended before its start would
// keep that wait to its deadline; the program then says which threads it
// waited for, on stderr, and ends as before.
#include "ThreadStartWait.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <unordered_set>

namespace threadstart {
namespace {

// The program's threads that have reached their own code. Plain data only:
// the TLS callback may run before the program's static objects are made.
SRWLOCK gLock = SRWLOCK_INIT;
std::unordered_set<DWORD>* gStarted = nullptr;
HANDLE gStartEvent = nullptr;  // set whenever a thread starts

// Long enough for any start on a loaded machine, and shorter than the time
// the test launcher gives a program to end after its summary. The variable
// shortens it for the test of a thread that never starts.
const DWORD kExitWaitMs = 20000;
const wchar_t kExitWaitVar[] = L"SB_THREAD_START_WAIT_MS";

DWORD ExitWaitMs() {
  wchar_t Text[16];
  const DWORD N = GetEnvironmentVariableW(kExitWaitVar, Text, 16);
  if (N == 0 || N >= 16) return kExitWaitMs;
  const unsigned long Ms = wcstoul(Text, nullptr, 10);
  return Ms > 0 && Ms < kExitWaitMs ? static_cast<DWORD>(Ms) : kExitWaitMs;
}
const DWORD kRecheckMs = 100;  // a thread that ends unstarted sets no event

void NoteStarted(DWORD Id) {
  AcquireSRWLockExclusive(&gLock);
  if (gStarted == nullptr) gStarted = new std::unordered_set<DWORD>;
  gStarted->insert(Id);
  HANDLE Event = gStartEvent;
  ReleaseSRWLockExclusive(&gLock);
  if (Event != nullptr) SetEvent(Event);
}

void NoteEnded(DWORD Id) {
  AcquireSRWLockExclusive(&gLock);
  if (gStarted != nullptr) gStarted->erase(Id);  // its id may be given to a new thread
  ReleaseSRWLockExclusive(&gLock);
}

void NTAPI OnThreadEvent(PVOID, DWORD Reason, PVOID) {
  if (Reason == DLL_PROCESS_ATTACH || Reason == DLL_THREAD_ATTACH)
    NoteStarted(GetCurrentThreadId());
  else if (Reason == DLL_THREAD_DETACH)
    NoteEnded(GetCurrentThreadId());
}

// Between the C runtime's .CRT$XLA and .CRT$XLZ: one of the program's TLS
// callbacks.
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK gThreadStartCallback = OnThreadEvent;

struct TExitWait {
  TExitWait() {
    HANDLE Event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    AcquireSRWLockExclusive(&gLock);
    gStartEvent = Event;
    ReleaseSRWLockExclusive(&gLock);
    NoteStarted(GetCurrentThreadId());
  }
  ~TExitWait() {
    const DWORD WaitMs = ExitWaitMs();
    const std::vector<DWORD> Left = WaitForThreadsToStart(WaitMs);
    if (Left.empty()) return;
    std::fprintf(stderr, "ThreadStartWait: %u thread(s) had not started %lu ms after main returned:",
                 static_cast<unsigned>(Left.size()), static_cast<unsigned long>(WaitMs));
    for (DWORD Id : Left) std::fprintf(stderr, " %04lx", static_cast<unsigned long>(Id));
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
} gExitWait;

}  // namespace

std::vector<DWORD> ThreadsNotYetStarted() {
  std::vector<DWORD> Result;
  HANDLE Snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (Snap == INVALID_HANDLE_VALUE) return Result;
  const DWORD Process = GetCurrentProcessId(), Self = GetCurrentThreadId();
  THREADENTRY32 T{};
  T.dwSize = sizeof(T);
  AcquireSRWLockShared(&gLock);
  for (BOOL Ok = Thread32First(Snap, &T); Ok; Ok = Thread32Next(Snap, &T)) {
    if (T.th32OwnerProcessID != Process || T.th32ThreadID == Self) continue;
    if (gStarted == nullptr || gStarted->count(T.th32ThreadID) == 0) Result.push_back(T.th32ThreadID);
  }
  ReleaseSRWLockShared(&gLock);
  CloseHandle(Snap);
  return Result;
}

std::vector<DWORD> WaitForThreadsToStart(DWORD TimeoutMs) {
  const ULONGLONG Deadline = GetTickCount64() + TimeoutMs;
  for (;;) {
    std::vector<DWORD> Left = ThreadsNotYetStarted();
    const ULONGLONG Now = GetTickCount64();
    if (Left.empty() || Now >= Deadline) return Left;
    const ULONGLONG Remaining = Deadline - Now;
    WaitForSingleObject(gStartEvent, static_cast<DWORD>(Remaining < kRecheckMs ? Remaining : kRecheckMs));
  }
}

}  // namespace threadstart
