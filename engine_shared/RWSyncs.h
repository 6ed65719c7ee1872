#pragma once
// Re-entrant reader/writer lock.
//
// Many threads may read at once; one thread at a time writes. Both holds are
// re-entrant per thread; a writer may also read (its reads during the write
// are not counted); a thread that is the only reader may take the write lock
// without waiting for itself. A thread that already reads re-enters at once,
// also while a writer waits for it; a thread that starts reading for the
// first time waits behind a waiting or writing writer. Two threads that both
// read and then both try to write wait for each other without end: callers
// do not upgrade on two threads at once.
//
// A reading thread may lend its read to another thread that works for it
// while it waits (LendRead): the borrower's first read then gets in as a
// re-entry would, also while a writer waits, and is counted as that thread's
// own read from then on (its EndRead releases it; a writer waits for it). A
// borrower still never reads beside a thread that writes. The loan ends with
// EndLoan, or when the lender's last read ends, whichever comes first; from
// then on the borrower's next first read waits as any other thread's would.
//
// Every EndRead pairs with a BeginRead and every EndWrite with a BeginWrite
// on the same thread; the lock does not detect a mismatch.
#include <windows.h>

#include <cstdint>
#include <vector>

class TRWCriticalSection {
 public:
  TRWCriticalSection();
  // Takes the write lock, so it waits until every other reader has left.
  ~TRWCriticalSection();
  TRWCriticalSection(const TRWCriticalSection&) = delete;
  TRWCriticalSection& operator=(const TRWCriticalSection&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();
  // Lends the calling thread's read to thread Borrower; false (and no loan)
  // when the calling thread holds no read of its own (a writer's reads during
  // its write are not counted, so they cannot be lent).
  bool LendRead(DWORD Borrower);
  // Ends the calling thread's loan to Borrower, when it still runs. The reads
  // that Borrower took meanwhile stay its own until its EndReads.
  void EndLoan(DWORD Borrower);
  // The writers and the readers that wait at this moment (tests see a
  // thread's wait by them).
  int32_t WaitingWriters();
  int32_t WaitingReaders();

 private:
  struct TActiveThreadRecord {
    DWORD ThreadID;  // 0 marks a free entry
    int32_t RecursionCount;
  };

  TActiveThreadRecord* FindEntry(DWORD ThreadID);
  // True when no thread other than ThreadID holds a read.
  bool OnlyOwnReaders(DWORD ThreadID) const;
  // True when a reading thread lends its read to ThreadID.
  bool Borrows(DWORD ThreadID) const;

  struct TLoan {
    DWORD Lender;
    DWORD Borrower;
  };

  // One lock guards every field; the condition wakes waiting readers and
  // writers whenever a hold ends.
  SRWLOCK FLock = SRWLOCK_INIT;
  CONDITION_VARIABLE FChanged = CONDITION_VARIABLE_INIT;
  // Per-thread read holds: starts with 4 free entries, grows by 3.
  std::vector<TActiveThreadRecord> FActiveThreads;
  std::vector<TLoan> FLoans;     // loans that run (their lenders read)
  int32_t FReadCount = 0;        // read holds of all threads (re-entries counted)
  DWORD FWriter = 0;             // thread that holds the write lock, 0 when none
  int32_t FWriteDepth = 0;       // nesting of the write
  int32_t FWaitingWriters = 0;   // writers that wait for readers or for the writer
  int32_t FWaitingReaders = 0;   // first reads of threads that wait for a writer
};

// Holds a read or a write for one scope.
class TReadLock {
 public:
  explicit TReadLock(TRWCriticalSection& Lock) : FLock(Lock) { FLock.BeginRead(); }
  ~TReadLock() { FLock.EndRead(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TRWCriticalSection& FLock;
};

class TWriteLock {
 public:
  explicit TWriteLock(TRWCriticalSection& Lock) : FLock(Lock) { FLock.BeginWrite(); }
  ~TWriteLock() { FLock.EndWrite(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TRWCriticalSection& FLock;
};
