// The binding object's locks under threads that share one object: the key
// location that GetTokenID and GetCheckedUID resolve beside signings, and
// the set-up of a new object that an operation runs while another thread
// asks for the checked UID. Signatures are checked by the openssl command.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MessagesFixture.h"
#include "RGenUtil.h"
#include "TokenKey.h"
#include "WatchedThreads.h"

using namespace mprotest;
using namespace locktest;

namespace {

const TDateTime kFarDeadline = 2958465.0;

// The text of a binding object's line after its "[address] ".
std::wstring Body(const std::wstring& Line) {
  const size_t At = Line.find(L"] ");
  return !Line.empty() && Line[0] == L'[' && At != std::wstring::npos ? Line.substr(At + 2) : Line;
}

// The text between Start and End in a line that begins with Start, or
// nothing when the line does not.
bool Between(const std::wstring& Line, const std::wstring& Start, const std::wstring& End, std::wstring& Value) {
  const std::wstring B = Body(Line);
  if (B.compare(0, Start.size(), Start) != 0) return false;
  const size_t Stop = End.empty() ? B.size() : B.find(End, Start.size());
  if (Stop == std::wstring::npos) return false;
  Value = B.substr(Start.size(), Stop - Start.size());
  return true;
}

class BindingLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    StandInDelayCall("PKCS7Init", 0);
  }
  void TearDown() override { StandInDelayCall("PKCS7Init", 0); }

  // A detached signature of Data on B, or an empty one with its code.
  static Bytes Sign(TMProDLL& B, Bytes Data, int32_t& R) {
    Bytes Sig(kMProDetachedSignatureCapacity);
    int32_t Size = 0;
    R = B.SignData(kFarDeadline, Data.data(), static_cast<int32_t>(Data.size()), Sig.data(), Size, false);
    Sig.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return Sig;
  }
  // openssl verifies every signature over its data, in one run of the shell.
  void ExpectOpensslAccepts(const std::vector<std::pair<Bytes, Bytes>>& Signed, const std::string& Tag) {
    std::string Chain;
    for (size_t I = 0; I < Signed.size(); ++I) {
      const std::string Name = Tag + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(I);
      K.Peer->Write(Name + ".txt", Signed[I].first);
      K.Peer->Write(Name + ".p7s", Signed[I].second);
      Chain += (Chain.empty() ? "" : " && openssl ") + std::string("cms -verify -binary -inform DER -in ") + Name +
               ".p7s -content " + Name + ".txt -CAfile ca.pem -out /dev/null";
    }
    ASSERT_FALSE(Chain.empty());
    EXPECT_TRUE(K.Openssl(Chain)) << K.Error;
  }

  TTestPki& K = TestPki();
  DebugLines Log;
};

// An operation that sets up a new binding object holds the settings lock
// and, for its key load, needs the object's write lock. GetCheckedUID on
// another thread runs the set-up before it takes the cache lock, so it waits
// for the operation instead of holding a read lock the load waits for.
TEST_F(BindingLocks, SetUpOfANewObjectIsNeverAwaitedUnderTheCacheLock) {
  auto B = std::make_unique<TMProDLL>(AliceParams());
  THostPasswords::Install(*B, K.AlicePassword);
  // The set-up stays in the toolkit long enough for the second thread to
  // come to the object while it runs.
  ASSERT_EQ(StandInDelayCall("PKCS7Init", 2000), 0);
  TWatchedThreads Threads;
  int32_t Signed = -1;
  Bytes Sig;
  const size_t Signer = Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
    Step("SignData on a new binding object (set-up, key load)");
    Sig = Sign(*B, K.Data, Signed);
  });
  Threads.WaitUntil(
      [&] {
        for (DWORD T : Log.ThreadsOf(L"FInitCritSect.Enter. InitializeThreadData"))
          if (T == Threads.ThreadId(Signer)) return true;
        return false;
      },
      "the set-up of the signing thread");
  int32_t Checked = -1;
  std::wstring UID;
  Threads.Start("checked UID", [&](const TWatchedThreads::TStep& Step) {
    Step("GetCheckedUID while the signing sets the object up");
    Checked = B->GetCheckedUID(kFarDeadline, UID);
  });
  Threads.WaitAll();
  StandInDelayCall("PKCS7Init", 0);
  ASSERT_EQ(Signed, 0) << Narrow(Log.Joined());
  EXPECT_EQ(Checked, 0);
  EXPECT_EQ(UID, L"Alice");
  ExpectOpensslAccepts({{K.Data, Sig}}, "setup");
}

// Rounds of threads on one binding object: signings (whose key check reads
// the key location) beside GetTokenID and GetCheckedUID (which resolve the
// location again and publish it). Between rounds the token moves to another
// slot, so in every round the location changes while the threads run.
// Counts, data lengths and the order come from a fixed seed. Every call
// succeeds; every location the object logs is one of the two of its round,
// whole; no thread reads the old one after it has seen the new one; the new
// one is seen in every round; openssl accepts every signature.
TEST_F(BindingLocks, TokenQueriesBesideSigningSeeLocationsWhole) {
  const uint32_t Seed = 0x39u;
  std::mt19937 Random(Seed);
  TokenKey Token(K, 3, "Test Reader 3");
  ASSERT_GT(Token.Copied, 0) << "Alice's container copied onto the token";
  auto B = std::make_unique<TMProDLL>(Token.Params());
  THostPasswords::Install(*B, K.AlicePassword);
  std::vector<std::pair<Bytes, Bytes>> Signed;
  std::vector<std::string> Failures;
  std::mutex FailuresLock;
  auto Fail = [&](const std::string& What) {
    std::lock_guard<std::mutex> G(FailuresLock);
    Failures.push_back(What);
  };
  const int Slots[] = {3, 5, 2, 7, 4};
  int Before = -1;
  for (int Slot : Slots) {
    SCOPED_TRACE("seed " + std::to_string(Seed) + ", slot " + std::to_string(Slot));
    if (Slot != Token.Slot()) {
      Before = Token.Slot();
      ASSERT_TRUE(Token.MoveTo(Slot));
    }
    Log.Clear();
    // What each thread does in this round, drawn before any thread starts.
    std::vector<Bytes> Data(2 + Random() % 3);
    for (Bytes& D : Data) {
      D.resize(1 + Random() % 600);
      for (uint8_t& C : D) C = static_cast<uint8_t>(Random());
    }
    const int TokenIDs = 2 + static_cast<int>(Random() % 4), CheckedUIDs = 2 + static_cast<int>(Random() % 4);
    std::vector<Bytes> Sigs(Data.size());
    std::atomic<int> Ready{0};
    auto StartTogether = [&] {
      ++Ready;
      while (Ready < 3) std::this_thread::yield();
    };
    TWatchedThreads Threads;
    Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
      StartTogether();
      for (size_t I = 0; I < Data.size(); ++I) {
        Step("SignData " + std::to_string(I));
        int32_t R = -1;
        Sigs[I] = Sign(*B, Data[I], R);
        if (R != 0) Fail("SignData " + std::to_string(R));
      }
    });
    Threads.Start("token ID", [&](const TWatchedThreads::TStep& Step) {
      StartTogether();
      for (int I = 0; I < TokenIDs; ++I) {
        Step("GetTokenID " + std::to_string(I));
        std::string ID;
        const int32_t R = B->GetTokenID(ID);
        if (R != 0 || ID != "ab12") Fail("GetTokenID " + std::to_string(R) + " " + ID);
      }
    });
    Threads.Start("checked UID", [&](const TWatchedThreads::TStep& Step) {
      StartTogether();
      for (int I = 0; I < CheckedUIDs; ++I) {
        Step("GetCheckedUID " + std::to_string(I));
        std::wstring UID;
        const int32_t R = B->GetCheckedUID(kFarDeadline, UID);
        if (R != 0 || UID != L"Alice") Fail("GetCheckedUID " + std::to_string(R) + " " + Narrow(UID));
      }
    });
    Threads.WaitAll();
    for (size_t I = 0; I < Data.size(); ++I)
      if (!Sigs[I].empty()) Signed.emplace_back(Data[I], Sigs[I]);

    // The locations every thread read or wrote, as the object logged them.
    const std::wstring New = Token.Location(), Old = Before >= 0 ? TokenKey::Location(Before) : New;
    std::map<DWORD, bool> SawNew;
    size_t NewSeen = 0;
    for (const auto& [Thread, L] : Log.Entries()) {
      std::wstring V;
      if (!Between(L, L"IsPrivateKeyRequired for ", L" result=", V) &&
          !Between(L, L"RepaireCryptoParamsForContext. Set RealSecDir=", L" from ", V) &&
          !Between(L, L"IGetTokenID (", L"): ", V))
        continue;
      if (SameTextIgnoreCase(V, New)) {
        SawNew[Thread] = true;
        ++NewSeen;
      } else {
        EXPECT_TRUE(SameTextIgnoreCase(V, Old)) << "neither location of the round: " << Narrow(L);
        EXPECT_FALSE(SawNew[Thread]) << "the old location after the new one on thread " << Thread << ": "
                                     << Narrow(L);
      }
    }
    EXPECT_GE(NewSeen, 4u) << Narrow(Log.Joined());
  }
  EXPECT_TRUE(Failures.empty()) << Failures.front();
  ASSERT_FALSE(Signed.empty());
  ExpectOpensslAccepts(Signed, "round");
}

}  // namespace
