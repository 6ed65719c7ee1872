// The re-entrant reader/writer lock: re-entry, upgrade by a lone reader, a
// read lent to another thread, and that no reader and writer of different
// threads ever hold it together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "RWSyncs.h"

namespace {

using namespace std::chrono_literals;

// True once Done holds; false when it still does not after a generous time.
bool WaitUntil(const std::function<bool()>& Done) {
  auto End = std::chrono::steady_clock::now() + 60s;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs Body on its own thread and records when it has got past its lock call.
class Probe {
 public:
  template <class Fn>
  explicit Probe(Fn Body) : FThread([this, Body] { Body(FEntered); }) {}
  ~Probe() { FThread.join(); }
  bool Entered() const { return FEntered.load(); }
  bool WaitEntered() const { return WaitUntil([this] { return FEntered.load(); }); }

 private:
  std::atomic<bool> FEntered{false};
  std::thread FThread;
};

// A thread that takes one write (or read) hold and lets it go again.
Probe ProbeWrite(TRWCriticalSection& Lock) {
  return Probe([&Lock](std::atomic<bool>& Entered) {
    Lock.BeginWrite();
    Entered = true;
    Lock.EndWrite();
  });
}

Probe ProbeRead(TRWCriticalSection& Lock) {
  return Probe([&Lock](std::atomic<bool>& Entered) {
    Lock.BeginRead();
    Entered = true;
    Lock.EndRead();
  });
}

TEST(RWLock, AWriterWaitsUntilEveryReaderOfOtherThreadsHasLeft) {
  TRWCriticalSection Lock;
  std::atomic<int> Release{0};
  std::atomic<int> Reading{0};
  auto Reader = [&] {
    Lock.BeginRead();
    ++Reading;
    while (Release.load() == 0) std::this_thread::sleep_for(1ms);
    Lock.EndRead();
  };
  std::thread R1(Reader), R2(Reader);
  ASSERT_TRUE(WaitUntil([&] { return Reading.load() == 2; }));
  {
    Probe Writer = ProbeWrite(Lock);
    EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
    EXPECT_FALSE(Writer.Entered());
    Release = 1;
    EXPECT_TRUE(Writer.WaitEntered());
  }
  R1.join();
  R2.join();
}

TEST(RWLock, AReaderReentersWhileAWriterWaitsForIt) {
  TRWCriticalSection Lock;
  Lock.BeginRead();
  Probe Writer = ProbeWrite(Lock);
  ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
  // A thread that starts reading now queues behind the waiting writer ...
  Probe NewReader = ProbeRead(Lock);
  EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 1; }));
  // ... while the reading thread re-enters at once.
  Lock.BeginRead();
  Lock.EndRead();
  EXPECT_FALSE(Writer.Entered());
  EXPECT_FALSE(NewReader.Entered());
  Lock.EndRead();
  EXPECT_TRUE(Writer.WaitEntered());
  EXPECT_TRUE(NewReader.WaitEntered());
}

TEST(RWLock, ALoneReaderUpgradesAndKeepsItsReadAfterTheWrite) {
  TRWCriticalSection Lock;
  Lock.BeginRead();
  Lock.BeginWrite();  // does not wait for itself
  // Reads of the writer's own thread during the write are not counted.
  Lock.BeginRead();
  Lock.BeginRead();
  Lock.EndRead();
  Lock.EndRead();
  Lock.EndWrite();
  // The read taken before the write still counts ...
  Probe Writer = ProbeWrite(Lock);
  EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
  EXPECT_FALSE(Writer.Entered());
  // ... and one EndRead releases it.
  Lock.EndRead();
  EXPECT_TRUE(Writer.WaitEntered());
}

TEST(RWLock, NestedWritesEndWithTheOutermostEndWrite) {
  TRWCriticalSection Lock;
  Lock.BeginWrite();
  Lock.BeginWrite();
  Probe Reader = ProbeRead(Lock);
  ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 1; }));
  Lock.EndWrite();
  // The inner end lets nobody in. A reader that comes after it looks at the
  // lock on its own thread, woken by nothing: it either queues (the write
  // still holds) or gets in (the inner end let the lock go). Once it has
  // done either, both readers are still out.
  Probe Late = ProbeRead(Lock);
  ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 2 || Late.Entered() || Reader.Entered(); }));
  EXPECT_FALSE(Late.Entered());
  EXPECT_FALSE(Reader.Entered());
  EXPECT_EQ(Lock.WaitingReaders(), 2);
  Lock.EndWrite();
  EXPECT_TRUE(Reader.WaitEntered());
  EXPECT_TRUE(Late.WaitEntered());
}

// A thread that takes and ends reads when told to; it tells its id and how
// many of its reads have got in and have ended.
class ReadOnCall {
 public:
  explicit ReadOnCall(TRWCriticalSection& Lock) : FLock(Lock), FThread([this] { Loop(); }) {}
  ~ReadOnCall() {
    FQuit = true;
    FThread.join();
  }
  DWORD Id() const {
    WaitUntil([this] { return FId.load() != 0; });
    return FId;
  }
  void Read() { ++FWanted; }
  void Leave() { ++FLeaves; }
  int Reads() const { return FReads; }
  bool WaitReads(int N) const { return WaitUntil([&] { return FReads.load() == N; }); }
  bool WaitLeft(int N) const { return WaitUntil([&] { return FLeft.load() == N; }); }

 private:
  void Loop() {
    FId = GetCurrentThreadId();
    while (!FQuit) {
      if (FReads < FWanted) {
        FLock.BeginRead();
        ++FReads;
      } else if (FLeft < FLeaves) {
        FLock.EndRead();
        ++FLeft;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  TRWCriticalSection& FLock;
  std::atomic<DWORD> FId{0};
  std::atomic<int> FWanted{0}, FReads{0}, FLeaves{0}, FLeft{0};
  std::atomic<bool> FQuit{false};
  std::thread FThread;
};

// A reading thread lends its read to a thread that works for it: the
// borrower gets in past a waiting writer as the lender's re-entry would,
// while a thread that does not read yet still queues. Once the loan ends the
// borrower is such a thread again.
TEST(RWLock, ALentReadLetsTheBorrowerInWhileAWriterWaits) {
  TRWCriticalSection Lock;
  ReadOnCall Borrower(Lock);
  Lock.BeginRead();
  Probe Writer = ProbeWrite(Lock);
  ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
  Probe Stranger = ProbeRead(Lock);
  ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 1; }));
  ASSERT_TRUE(Lock.LendRead(Borrower.Id()));
  Borrower.Read();
  EXPECT_TRUE(Borrower.WaitReads(1));
  Borrower.Read();  // its own re-entry
  EXPECT_TRUE(Borrower.WaitReads(2));
  Borrower.Leave();
  Borrower.Leave();
  EXPECT_TRUE(Borrower.WaitLeft(2));
  EXPECT_FALSE(Writer.Entered());
  EXPECT_FALSE(Stranger.Entered());
  Lock.EndLoan(Borrower.Id());
  // Its next first read queues behind the writer like the stranger's.
  Borrower.Read();
  EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 2; }));
  EXPECT_EQ(Borrower.Reads(), 2);
  Lock.EndRead();
  EXPECT_TRUE(Writer.WaitEntered());
  EXPECT_TRUE(Stranger.WaitEntered());
  EXPECT_TRUE(Borrower.WaitReads(3));
  Borrower.Leave();
  EXPECT_TRUE(Borrower.WaitLeft(3));
}

// The lender's last read ends while its loan still runs: the loan ends with
// it. Reads the borrower took meanwhile are its own: a writer waits for them
// and they end with the borrower's EndReads, no count is left behind, and the
// borrower's next first read waits behind a writer again.
TEST(RWLock, TheLoanEndsWithTheLendersLastRead) {
  for (const bool BorrowerReads : {false, true}) {
    SCOPED_TRACE(BorrowerReads ? "the borrower reads" : "the borrower does not read");
    TRWCriticalSection Lock;
    ReadOnCall Borrower(Lock);
    Lock.BeginRead();
    Lock.BeginRead();
    ASSERT_TRUE(Lock.LendRead(Borrower.Id()));
    if (BorrowerReads) {
      Borrower.Read();
      ASSERT_TRUE(Borrower.WaitReads(1));
    }
    {
      Probe Writer = ProbeWrite(Lock);
      ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
      Lock.EndRead();
      Lock.EndRead();  // the last read of the lender, the loan still running
      if (BorrowerReads) {
        Borrower.Read();  // a re-entry of its own read
        EXPECT_TRUE(Borrower.WaitReads(2));
        EXPECT_FALSE(Writer.Entered()) << "the writer waits for the borrower's reads";
        Borrower.Leave();
        Borrower.Leave();
        EXPECT_TRUE(Borrower.WaitLeft(2));
      }
      EXPECT_TRUE(Writer.WaitEntered());
    }
    // The lender reads again, which lends nothing: the borrower's next first
    // read waits behind a writer as a stranger's would. It either queues or
    // gets in; once it has done either, it has queued.
    Lock.BeginRead();
    Probe Writer = ProbeWrite(Lock);
    ASSERT_TRUE(WaitUntil([&] { return Lock.WaitingWriters() == 1; }));
    const int Before = Borrower.Reads();
    Borrower.Read();
    EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 1 || Borrower.Reads() != Before; }));
    const bool Queued = Borrower.Reads() == Before;
    EXPECT_TRUE(Queued) << "the borrower got in past the waiting writer: its loan outlived the lender's last read";
    EXPECT_EQ(Lock.WaitingReaders(), 1);
    Lock.EndRead();
    // First the writer, then the borrower (a borrower that got in holds the
    // writer out until it leaves).
    if (Queued) {
      EXPECT_TRUE(Writer.WaitEntered());
    }
    EXPECT_TRUE(Borrower.WaitReads(Before + 1));
    Borrower.Leave();
    EXPECT_TRUE(Borrower.WaitLeft(BorrowerReads ? 3 : 1));
    EXPECT_TRUE(Writer.WaitEntered());
    // Ending the loan that has ended already changes nothing.
    Lock.EndLoan(Borrower.Id());
    // Idle: every count is back to nothing, a writer gets in at once.
    Probe Last = ProbeWrite(Lock);
    EXPECT_TRUE(Last.WaitEntered());
  }
}

// Only a read of one's own can be lent: not by a thread that holds nothing,
// nor by a writer whose reads during its write are not counted.
TEST(RWLock, OnlyACountedReadIsLent) {
  TRWCriticalSection Lock;
  ReadOnCall Borrower(Lock);
  EXPECT_FALSE(Lock.LendRead(Borrower.Id()));
  Lock.BeginWrite();
  Lock.BeginRead();
  EXPECT_FALSE(Lock.LendRead(Borrower.Id()));
  Lock.EndRead();
  // The borrower is a stranger: it waits for the writer.
  Borrower.Read();
  EXPECT_TRUE(WaitUntil([&] { return Lock.WaitingReaders() == 1; }));
  EXPECT_EQ(Borrower.Reads(), 0);
  Lock.EndWrite();
  EXPECT_TRUE(Borrower.WaitReads(1));
  Borrower.Leave();
  EXPECT_TRUE(Borrower.WaitLeft(1));
}

TEST(RWLock, ManyReadingThreadsHoldTheLockTogether) {
  // More threads than the first entries of the per-thread table.
  TRWCriticalSection Lock;
  const int kThreads = 9;
  std::atomic<int> Inside{0}, Peak{0};
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  for (int i = 0; i < kThreads; ++i) {
    Threads.emplace_back([&] {
      Lock.BeginRead();
      int Now = ++Inside;
      int Old = Peak.load();
      while (Now > Old && !Peak.compare_exchange_weak(Old, Now)) {
      }
      while (!Go.load()) std::this_thread::sleep_for(1ms);
      --Inside;
      Lock.EndRead();
    });
  }
  WaitUntil([&] { return Peak.load() == kThreads; });
  EXPECT_EQ(Peak.load(), kThreads);
  Go = true;
  for (auto& T : Threads) T.join();
  // Idle again: a writer gets in at once.
  Lock.BeginWrite();
  Lock.EndWrite();
}

// Threads read, re-enter, write, upgrade (only one upgrader) and nest at
// random; every hold checks that no other thread's opposite hold exists.
TEST(RWLock, StressNeverLetsAReaderAndAWriterOverlap) {
  TRWCriticalSection Lock;
  std::atomic<int> Readers{0};   // threads that hold at least one read
  std::atomic<int> Writers{0};   // threads that hold the write
  std::atomic<int> Faults{0};
  std::atomic<long> Operations{0};
  const int kThreads = 8;
  // At least this long and this many operations (a busy machine takes longer
  // for them; the last bound only ends a run that would never get there).
  const auto kRunFor = 1500ms;
  const long kOperations = 1000;
  const auto Start = std::chrono::steady_clock::now();
  auto Going = [&] {
    const auto Now = std::chrono::steady_clock::now();
    return (Now < Start + kRunFor || Operations.load() < kOperations) && Now < Start + 120s;
  };

  auto Worker = [&](int Index) {
    std::mt19937 Rng(1234 + Index);
    const bool Upgrader = Index == 0;
    while (Going()) {
      int Kind = Rng() % 4;
      if (Kind < 2) {
        Lock.BeginRead();
        ++Readers;
        if (Writers.load() != 0) ++Faults;
        Lock.BeginRead();  // re-entry
        if (Writers.load() != 0) ++Faults;
        if (Upgrader && Kind == 1) {
          Lock.BeginWrite();
          --Readers;  // this thread now writes; its read is parked
          ++Writers;
          if (Readers.load() != 0 || Writers.load() != 1) ++Faults;
          Lock.BeginRead();
          Lock.EndRead();
          --Writers;
          ++Readers;
          Lock.EndWrite();
        }
        Lock.EndRead();
        --Readers;
        Lock.EndRead();
      } else {
        Lock.BeginWrite();
        ++Writers;
        if (Readers.load() != 0 || Writers.load() != 1) ++Faults;
        Lock.BeginWrite();
        Lock.BeginRead();
        if (Readers.load() != 0 || Writers.load() != 1) ++Faults;
        Lock.EndRead();
        Lock.EndWrite();
        --Writers;
        Lock.EndWrite();
      }
      ++Operations;
    }
  };
  std::vector<std::thread> Threads;
  for (int i = 0; i < kThreads; ++i) Threads.emplace_back(Worker, i);
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Faults.load(), 0);
  EXPECT_GE(Operations.load(), kOperations);
}

}  // namespace
