// Certificate store: UID and serial-number lookups, replacement, removal, the
// lock protocol and directory loads under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../../signbridge/common/SbWait.h"
#include "crtstore.h"

namespace {

// Copies the N bytes at P into a string for comparison.
std::string Held(const void* P, int32_t N) { return std::string(static_cast<const char*>(P), N); }

void Add(TCertificatesStore& S, const wchar_t* UID, const wchar_t* SN, const std::string& Data) {
  S.AddCertificate(UID, SN, Data.data(), static_cast<int32_t>(Data.size()));
}

// True when another thread can take the write lock now (no read lock held).
bool WriterCanEnter(TCertificatesStore& S) {
  // ResetDirLoad is used as a write-lock operation. If it does not finish within the wait, the
  // calling thread still holds a read lock, and UnLockCertificate lets the writer finish so it can
  // be joined.
  std::atomic<bool> Done{false};
  std::thread T([&] {
    S.ResetDirLoad();
    Done = true;
  });
  const bool Entered = WaitForCondition([&] { return Done.load(); });
  if (!Entered) S.UnLockCertificate();  // let it finish
  T.join();
  return Entered;
}

}  // namespace

TEST(CertificatesStore, FindsByUIDOrSerialNumberIgnoringCase) {
  TCertificatesStore S;
  Add(S, L"Ivanov", L"0A1B", "cert-1");
  const void* P = nullptr;
  int32_t N = 0;
  std::wstring Real;
  struct Case {
    const wchar_t* Key;
    const wchar_t* RealUID;
  };
  for (const Case& C : {Case{L"Ivanov", L"Ivanov"}, Case{L"IVANOV", L"Ivanov"},
                        Case{L"0a1b", L"Ivanov"}}) {
    // Case is ignored for the UID and the serial alike. Real returns the UID as stored, whichever
    // key matched.
    ASSERT_TRUE(S.LockCertificateEx(C.Key, P, N, Real));
    EXPECT_EQ(Held(P, N), "cert-1");
    EXPECT_EQ(Real, C.RealUID);
    S.UnLockCertificate();
  }
  EXPECT_TRUE(S.IsCertificateExists(L"0A1B"));
  N = 77;
  // A failed lookup sets P to null and empties Real but leaves the size argument alone.
  EXPECT_FALSE(S.LockCertificateEx(L"nobody", P, N, Real));
  EXPECT_EQ(P, nullptr);
  EXPECT_EQ(N, 77) << "size left as it was";
  EXPECT_TRUE(Real.empty());
  EXPECT_TRUE(WriterCanEnter(S)) << "a failed lookup holds no lock";
}

TEST(CertificatesStore, SuccessfulLockHoldsTheReadLockUntilUnlocked) {
  TCertificatesStore S;
  Add(S, L"u", L"", "x");
  const void* P = nullptr;
  int32_t N = 0;
  // A successful LockCertificate keeps the read lock until UnLockCertificate is called.
  ASSERT_TRUE(S.LockCertificate(L"u", P, N));
  // A writer waits for the read lock ...
  std::atomic<bool> Written{false};
  std::thread Writer([&] {
    S.ResetDirLoad();
    Written = true;
  });
  // The writer shows up in WaitingWriters while it is blocked.
  EXPECT_TRUE(WaitForCondition([&] { return S.WaitingWriters() == 1; }));
  EXPECT_FALSE(Written);
  // ... until it is let go.
  S.UnLockCertificate();
  EXPECT_TRUE(WaitForCondition([&] { return Written.load(); }));
  Writer.join();
}

TEST(CertificatesStore, AddingAgainReplacesAndEmptySerialLeavesTheIndex) {
  TCertificatesStore S;
  Add(S, L"u", L"01", "first");
  // The UID matches "u" regardless of case, so this replaces the entry. The empty serial keeps the
  // old "01" index entry.
  Add(S, L"U", L"", "second");
  EXPECT_EQ(S.Count(), 1);
  void* Copy = nullptr;
  int32_t N = 0;
  // CopyCertificate hands out a copy allocated with malloc, and the caller frees it with
  // std::free.
  ASSERT_TRUE(S.CopyCertificate(L"01", Copy, N)) << "the index still names the UID";
  EXPECT_EQ(Held(Copy, N), "second");
  std::free(Copy);
  EXPECT_FALSE(S.CopyCertificate(L"missing", Copy, N));
  EXPECT_EQ(Copy, nullptr);
  // On a miss the copy pointer is null and the size is 0.
  EXPECT_EQ(N, 0);
}

TEST(CertificatesStore, RemovalLeavesAnIndexEntryThatLeadsNowhere) {
  TCertificatesStore S;
  Add(S, L"Petrov", L"99", "p");
  Add(S, L"77", L"77", "same");
  S.RemoveCertificate(L"Petrov");
  // The "99" serial entry stays but names a removed UID, so both lookups report false.
  EXPECT_FALSE(S.IsCertificateExists(L"99"));
  const void* P = nullptr;
  int32_t N = 0;
  std::wstring Real;
  EXPECT_FALSE(S.LockCertificateEx(L"99", P, N, Real));
  // When the UID and the serial are the same text, removing by that text empties the store.
  S.RemoveCertificate(L"77");
  EXPECT_FALSE(S.IsCertificateExists(L"77"));
  EXPECT_EQ(S.Count(), 0);
}

TEST(CertificatesStore, ByIndexAndClear) {
  TCertificatesStore S;
  const void* P = nullptr;
  int32_t N = 0;
  // Indices run from 0 to Count() - 1. An empty store, an index equal to Count() and a negative
  // index all fail.
  EXPECT_FALSE(S.LockCertificateByIndex(0, P, N));
  Add(S, L"a", L"1", "A");
  Add(S, L"b", L"2", "B");
  ASSERT_TRUE(S.LockCertificateByIndex(1, P, N));
  EXPECT_EQ(Held(P, N), "B");
  S.UnLockCertificate();
  EXPECT_FALSE(S.LockCertificateByIndex(2, P, N));
  EXPECT_FALSE(S.LockCertificateByIndex(-1, P, N));
  // The load calls run between LockRead and UnlockRead, the same protocol
  // DirectoryLoadCommitsOrRollsBack follows.
  S.LockRead();
  S.StartDirLoad();
  S.CommitDirLoad();
  S.UnlockRead();
  S.Clear();
  EXPECT_EQ(S.Count(), 0);
  EXPECT_FALSE(S.IsCertificateExists(L"1"));
  EXPECT_TRUE(S.IsDirLoaded()) << "Clear keeps the load state";
}

TEST(CertificatesStore, DirectoryLoadCommitsOrRollsBack) {
  TCertificatesStore S;
  // Takes the read lock and starts a load only when none is recorded. It adds an entry, then
  // commits, or rolls back when the addition throws.
  auto Load = [&](bool Fail) {
    S.LockRead();
    if (!S.IsDirLoaded()) {
      S.StartDirLoad();
      try {
        Add(S, L"dir", L"", "d");
        if (Fail) throw std::runtime_error("unreadable folder");
        S.CommitDirLoad();
      } catch (...) {
        S.RollBackDirLoad();
      }
    }
    S.UnlockRead();
  };
  Load(true);
  EXPECT_FALSE(S.IsDirLoaded());
  // Rollback leaves no lock behind, so a writer can still enter.
  EXPECT_TRUE(WriterCanEnter(S));
  Load(false);
  EXPECT_TRUE(S.IsDirLoaded());
  // ResetDirLoad clears the recorded load so the next Load starts again.
  S.ResetDirLoad();
  EXPECT_FALSE(S.IsDirLoaded());
}

TEST(CertificatesStore, ReadersKeepTheirItemsWhileAWriterReplacesThem) {
  TCertificatesStore S;
  const std::string A(4096, 'a'), B(4096, 'b');
  Add(S, L"u", L"1", A);
  std::atomic<bool> Stop{false};
  std::atomic<int> Bad{0}, Reads{0};
  std::vector<std::thread> Readers;
  for (int t = 0; t < 4; ++t)
    Readers.emplace_back([&, t] {
      while (!Stop) {
        const void* P = nullptr;
        int32_t N = 0;
        std::wstring Real;
        // Even threads look up by the serial and odd ones by the UID, so both index paths race the
        // writer.
        if (S.LockCertificateEx(t % 2 ? L"u" : L"1", P, N, Real)) {
          const std::string Got = Held(P, N);
          // Any text other than all 'a' or all 'b' would mean a reader saw a torn or freed item.
          if (Got != A && Got != B) ++Bad;
          S.UnLockCertificate();
          ++Reads;
        }
      }
    });
  // Replace until the readers have read many times in between (the bound
  // only ends a run whose readers never get in, however busy the machine).
  const DWORD Start = GetTickCount();
  // At least 300 replacements and 200 reads are required, capped at 120 s. The unsigned DWORD
  // difference stays correct if the tick count wraps.
  for (int i = 0; (i < 300 || Reads < 200) && GetTickCount() - Start < 120000; ++i) {
    Add(S, L"u", L"1", i % 2 ? A : B);
    // ResetDirLoad also takes the write lock, and every 50 rounds it adds that path to the
    // contention.
    if (i % 50 == 0) S.ResetDirLoad();
    // A short sleep every 10 rounds gives the readers a chance to get in.
    if (i % 10 == 0) Sleep(1);
  }
  Stop = true;
  for (auto& T : Readers) T.join();
  EXPECT_EQ(Bad, 0);
  EXPECT_GT(Reads, 0);
  // Each Add replaced the single entry, so exactly one remains.
  EXPECT_EQ(S.Count(), 1);
}
