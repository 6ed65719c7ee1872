#include "RWSyncs.h"

// The lock is built on one mutex and one condition variable, so that the test
// "no reader of another thread is left" and the writer's entry happen in one
// step: a reader can never start beside a writer, and a writer never starts
// beside a reader of another thread.

namespace {

const size_t kInitialEntries = 4;
const size_t kGrowEntries = 3;

class TExclusive {
 public:
  explicit TExclusive(SRWLOCK& Lock) : FLock(Lock) { AcquireSRWLockExclusive(&FLock); }
  ~TExclusive() { ReleaseSRWLockExclusive(&FLock); }

 private:
  SRWLOCK& FLock;
};

}  // namespace

TRWCriticalSection::TRWCriticalSection() : FActiveThreads(kInitialEntries, {0, 0}) {}

TRWCriticalSection::~TRWCriticalSection() { BeginWrite(); }

TRWCriticalSection::TActiveThreadRecord* TRWCriticalSection::FindEntry(DWORD ThreadID) {
  for (TActiveThreadRecord& R : FActiveThreads) {
    if (R.ThreadID == ThreadID) return &R;
  }
  return nullptr;
}

bool TRWCriticalSection::OnlyOwnReaders(DWORD ThreadID) const {
  for (const TActiveThreadRecord& R : FActiveThreads) {
    if (R.ThreadID != 0 && R.ThreadID != ThreadID) return false;
  }
  return true;
}

bool TRWCriticalSection::Borrows(DWORD ThreadID) const {
  for (const TLoan& L : FLoans) {
    if (L.Borrower == ThreadID) return true;
  }
  return false;
}

void TRWCriticalSection::BeginRead() {
  const DWORD Self = GetCurrentThreadId();
  TExclusive Guard(FLock);
  // The writer's own reads during its write are not counted.
  if (FWriter == Self) return;
  // A thread that already reads never waits.
  if (TActiveThreadRecord* Own = FindEntry(Self)) {
    ++Own->RecursionCount;
    ++FReadCount;
    return;
  }
  // A borrower comes in as its lender would re-enter: past waiting writers,
  // never beside a writing one.
  ++FWaitingReaders;
  while (FWriter != 0 || (FWaitingWriters > 0 && !Borrows(Self))) {
    SleepConditionVariableSRW(&FChanged, &FLock, INFINITE, 0);
  }
  --FWaitingReaders;
  TActiveThreadRecord* Free = FindEntry(0);
  if (Free == nullptr) {
    FActiveThreads.resize(FActiveThreads.size() + kGrowEntries, {0, 0});
    Free = FindEntry(0);
  }
  Free->ThreadID = Self;
  Free->RecursionCount = 1;
  ++FReadCount;
}

void TRWCriticalSection::EndRead() {
  const DWORD Self = GetCurrentThreadId();
  {
    TExclusive Guard(FLock);
    if (FWriter == Self) return;
    TActiveThreadRecord* Own = FindEntry(Self);
    if (Own == nullptr) return;  // caller error: nothing to release
    if (--Own->RecursionCount == 0) {
      Own->ThreadID = 0;
      // Nothing is left to lend: the loans of this thread end with its read.
      std::erase_if(FLoans, [Self](const TLoan& L) { return L.Lender == Self; });
    }
    --FReadCount;
  }
  WakeAllConditionVariable(&FChanged);
}

void TRWCriticalSection::BeginWrite() {
  const DWORD Self = GetCurrentThreadId();
  TExclusive Guard(FLock);
  if (FWriter == Self) {
    ++FWriteDepth;
    return;
  }
  ++FWaitingWriters;
  while (FWriter != 0 || !OnlyOwnReaders(Self)) {
    SleepConditionVariableSRW(&FChanged, &FLock, INFINITE, 0);
  }
  --FWaitingWriters;
  FWriter = Self;
  FWriteDepth = 1;
}

void TRWCriticalSection::EndWrite() {
  {
    TExclusive Guard(FLock);
    if (FWriter != GetCurrentThreadId()) return;  // caller error
    if (--FWriteDepth > 0) return;
    FWriter = 0;
  }
  WakeAllConditionVariable(&FChanged);
}

bool TRWCriticalSection::LendRead(DWORD Borrower) {
  const DWORD Self = GetCurrentThreadId();
  {
    TExclusive Guard(FLock);
    if (Borrower == Self || FindEntry(Self) == nullptr) return false;
    FLoans.push_back({Self, Borrower});
  }
  // A borrower that already waits may come in now.
  WakeAllConditionVariable(&FChanged);
  return true;
}

void TRWCriticalSection::EndLoan(DWORD Borrower) {
  const DWORD Self = GetCurrentThreadId();
  TExclusive Guard(FLock);
  for (auto It = FLoans.begin(); It != FLoans.end(); ++It) {
    if (It->Lender == Self && It->Borrower == Borrower) {
      FLoans.erase(It);
      return;
    }
  }
}

int32_t TRWCriticalSection::WaitingWriters() {
  TExclusive Guard(FLock);
  return FWaitingWriters;
}

int32_t TRWCriticalSection::WaitingReaders() {
  TExclusive Guard(FLock);
  return FWaitingReaders;
}
