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

  // One lock guards every field; the condition wakes waiting readers and
  // writers whenever a hold ends.
  SRWLOCK FLock = SRWLOCK_INIT;
  CONDITION_VARIABLE FChanged = CONDITION_VARIABLE_INIT;
  // Per-thread read holds: starts with 4 free entries, grows by 3.
  std::vector<TActiveThreadRecord> FActiveThreads;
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
