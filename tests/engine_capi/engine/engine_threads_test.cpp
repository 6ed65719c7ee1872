// Certificate checks of engine_capi.dll on several threads while the host's
// CA and CRL folders change: two engine objects of equal settings (one
// binding object behind them) sign and verify with the default checks, a
// third thread adds, replaces and removes certificate and revocation-list
// files, and every call reads the changed folders again. A check must never
// use a store or a chain engine that another thread's rebuild freed.
//
// CTest runs this program with Wine's heap checking on (warn+heap, see the
// folder's CMakeLists.txt): freed memory is filled there, so a freed object
// still in use crashes at once instead of now and then.
//
// Knobs for long runs by hand (CTest sets none of them):
//   SB_CAPI_THREADS_ROUNDS    rounds of each signing thread (40 when unset);
//                             the deadline grows with them
//   SB_CAPI_THREADS_CA_WRITER_MS
//                             one more thread writes a copy of a CA
//                             certificate (the root and the intermediate in
//                             turn) into the CA folder in place (not moved
//                             in: a call can read it half written) and
//                             deletes it, pausing this many ms after each step
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "PkiEngineTest.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "WatchedThreads.h"
#include "../../common/TempFolders.h"

namespace {

using namespace engine_test;

// Rounds of each signing thread (a signature, then its verification), the
// size of each document, and the seed of the documents and of the folder
// changes.
constexpr int kRounds = 40;
constexpr size_t kDataSize = 4096;
constexpr uint32_t kSeed = 20261215;

// A knob of the environment as a number; Default when unset or not a number.
int Knob(const wchar_t* Name, int Default) {
  wchar_t Buf[32] = {};
  const DWORD N = GetEnvironmentVariableW(Name, Buf, 32);
  if (N == 0 || N >= 32) return Default;
  const int Value = _wtoi(Buf);
  return Value > 0 ? Value : Default;
}

// The file written over where it lies, in two halves: a reader meanwhile
// finds it empty or half written.
bool WriteInPlace(const std::wstring& File, const TBuf& Data) {
  HANDLE H = CreateFileW(File.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (H == INVALID_HANDLE_VALUE) return false;
  const DWORD Half = static_cast<DWORD>(Data.size() / 2);
  DWORD Written = 0, Rest = 0;
  const bool Ok = WriteFile(H, Data.data(), Half, &Written, nullptr) &&
                  WriteFile(H, Data.data() + Half, static_cast<DWORD>(Data.size()) - Half, &Rest, nullptr) &&
                  Written + Rest == Data.size();
  CloseHandle(H);
  return Ok;
}

class CapiEngineThreads : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    Root = P.Dir + L"engine_threads_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    testtemp::RemoveAtExit(Root);
    CA = Root + L"ca\\";
    Crl = Root + L"crl\\";
    Abonents = Root + L"ab\\";
    for (const std::wstring& D : {Root, CA, Crl, Abonents}) ASSERT_TRUE(CreateDirectoryW(D.c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(CA + L"root.cer", P.RootDer));
    ASSERT_TRUE(WriteBytes(CA + L"inter.cer", P.InterDer));
    ASSERT_TRUE(WriteBytes(Abonents + L"corr.cer", P.CorrDer));
    ASSERT_TRUE(WriteBytes(Abonents + L"user.cer", P.UserDer));
  }

  // An engine object for the PKI's user over this test's folders; two made
  // here have equal settings and so share one binding object.
  TCapiHost::Engine NewEngine() {
    const TTestPki& P = TestPki();
    TCapiHost::Engine X = MakeUserEngine(P.UserUID, P.Dir + L"user.cer", CA, Abonents);
    if (X != nullptr) Host.SetParam(X, kCRLDir, Crl);
    return X;
  }

  int32_t Sign(TCapiHost::Engine X, const TBuf& Data, TBuf& Signature) {
    Signature.assign(static_cast<size_t>(Host.Call<int32_t>("GetMaxSignatureLength", X)), 0);
    int32_t Size = static_cast<int32_t>(Signature.size());
    wchar_t UID[] = L"";
    const int32_t r = Host.Call<int32_t>("SignData", X, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), Signature.data(), &Size, UID);
    Signature.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }
  int32_t Verify(TCapiHost::Engine X, const TBuf& Data, const TBuf& Signature, std::wstring& Signer) {
    std::vector<wchar_t> UID(static_cast<size_t>(Host.Call<int32_t>("GetMaxReportSize", X)), L'\0');
    const int32_t r = Host.Call<int32_t>("VerifyData", X, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), const_cast<uint8_t*>(Signature.data()),
                                         static_cast<int32_t>(Signature.size()), UID.data());
    Signer = UID.data();
    return r;
  }

  // A file put in place whole, as a careful host replaces one: written under
  // a name the engine does not read, then moved over the old one.
  static bool PutWhole(const std::wstring& File, const TBuf& Data) {
    const std::wstring Temp = File + L".part";
    return WriteBytes(Temp, Data) && MoveFileExW(Temp.c_str(), File.c_str(), MOVEFILE_REPLACE_EXISTING);
  }

  std::wstring Root, CA, Crl, Abonents;
};

TEST_F(CapiEngineThreads, SigningAndVerifyingWhileTheFoldersChange) {
  const TTestPki& P = TestPki();
  TCapiHost::Engine Engines[2] = {NewEngine(), NewEngine()};
  ASSERT_NE(Engines[0], nullptr);
  ASSERT_NE(Engines[1], nullptr);
  {
    // Both objects work before the threads start (and the key is cached).
    const TBuf Data(kDataSize, 'a');
    TBuf Signature;
    ASSERT_EQ(Sign(Engines[0], Data, Signature), 0);
    std::wstring Signer;
    ASSERT_EQ(Verify(Engines[1], Data, Signature, Signer), 0);
    ASSERT_EQ(Signer, P.UserUID);
  }

  struct TFailure {
    int Thread, Round;
    const char* Step;
    int32_t Code;
  };
  std::mutex FailuresLock;
  std::vector<TFailure> Failures;
  const int Rounds = Knob(L"SB_CAPI_THREADS_ROUNDS", kRounds);
  const int WriterPauseMs = Knob(L"SB_CAPI_THREADS_CA_WRITER_MS", 0);
  std::atomic<int> Operations{0}, WorkersLeft{2}, Changes{0};
  locktest::TWatchedThreads Threads;

  for (int T = 0; T < 2; ++T) {
    Threads.Start("signer " + std::to_string(T), [&, T](const locktest::TWatchedThreads::TStep& Step) {
      std::mt19937 Random(kSeed + static_cast<uint32_t>(T));
      for (int Round = 0; Round < Rounds; ++Round) {
        TBuf Data(kDataSize);
        for (uint8_t& b : Data) b = static_cast<uint8_t>(Random());
        TBuf Signature;
        Step("round " + std::to_string(Round) + ": SignData");
        int32_t r = Sign(Engines[T], Data, Signature);
        std::wstring Signer;
        const char* What = "SignData";
        if (r == 0) {
          Step("round " + std::to_string(Round) + ": VerifyData");
          What = "VerifyData";
          r = Verify(Engines[T], Data, Signature, Signer);
          if (r == 0 && Signer != P.UserUID) {
            What = "VerifyData names another signer";
            r = -1;
          }
        }
        ++Operations;
        if (r != 0) {
          std::lock_guard<std::mutex> G(FailuresLock);
          Failures.push_back({T, Round, What, r});
        }
      }
      --WorkersLeft;
    });
  }

  // The folder changes, drawn from the seed; after each one the workers make
  // two more calls before the next change (so every change is seen).
  Threads.Start("folders", [&](const locktest::TWatchedThreads::TStep& Step) {
    std::mt19937 Random(kSeed + 7);
    const TBuf* Certs[] = {&P.InterDer, &P.RootDer};
    const TBuf* Lists[] = {&P.InterCrlDer, &P.RootCrlDer};
    int Made = 0;
    while (WorkersLeft > 0) {
      const int Kind = static_cast<int>(Random() % 8);
      const std::wstring Name = std::to_wstring(Random() % 3);
      Step("change " + std::to_string(Made) + " of kind " + std::to_string(Kind));
      switch (Kind) {
        case 0: PutWhole(CA + L"extra" + Name + L".cer", *Certs[Random() % 2]); break;
        case 1: DeleteFileW((CA + L"extra" + Name + L".cer").c_str()); break;
        case 2: PutWhole(CA + L"inter.cer", P.InterDer); break;  // rewritten with the same certificate
        case 3: PutWhole(Crl + L"list" + Name + L".crl", *Lists[Random() % 2]); break;
        case 4: DeleteFileW((Crl + L"list" + Name + L".crl").c_str()); break;
        case 5: PutWhole(Crl + L"inter.crl", P.InterCrlDer); break;
        case 6: WriteInPlace(CA + L"copy" + Name + L".cer", P.RootDer); break;  // a host that writes in place
        default: DeleteFileW((CA + L"copy" + Name + L".cer").c_str()); break;
      }
      ++Made;
      ++Changes;
      const int Seen = Operations + 2;
      while (WorkersLeft > 0 && Operations < Seen) Sleep(1);
    }
  });

  if (WriterPauseMs > 0) {
    Threads.Start("CA copy written in place", [&](const locktest::TWatchedThreads::TStep& Step) {
      const std::wstring Copy = CA + L"written.cer";
      for (int Made = 0; WorkersLeft > 0; ++Made) {
        Step("copy " + std::to_string(Made) + ": writing");
        WriteInPlace(Copy, Made % 2 == 0 ? P.RootDer : P.InterDer);
        Sleep(static_cast<DWORD>(WriterPauseMs));
        Step("copy " + std::to_string(Made) + ": deleting");
        DeleteFileW(Copy.c_str());
        Sleep(static_cast<DWORD>(WriterPauseMs));
      }
    });
  }

  // Heap checking makes every call several times slower: a longer deadline
  // than the watched threads' own (longer still for more rounds).
  Threads.WaitAll(3 * locktest::kDeadlineSeconds * ((Rounds + kRounds - 1) / kRounds));
  EXPECT_EQ(Operations.load(), 2 * Rounds);
  EXPECT_GE(Changes.load(), Rounds / 2);
  for (const TFailure& F : Failures)
    ADD_FAILURE() << "thread " << F.Thread << ", round " << F.Round << ": " << F.Step << " answered " << F.Code;
}

}  // namespace
