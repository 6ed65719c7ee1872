// The engine's locks as a host meets them through the exports of
// engine_mpro.dll: a password question that the host keeps open stops no
// engine call that needs no toolkit settings (new engine objects, binding
// objects found or made, parameters, error texts), only the toolkit
// operations, which then run after it; and a host password callback may call
// the engine itself while other threads look binding objects up.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "MessagesFixture.h"
#include "MproHost.h"
#include "WatchedThreads.h"

using namespace mprotest;
using namespace locktest;

namespace {

using Engine = TEngineHost::Engine;

// Parameter numbers of the table.
constexpr int32_t kPrivateDir = 3;
constexpr int32_t kCRLDir = 26;

// The host's debug lines with the thread that sent each.
std::mutex gLinesLock;
std::vector<std::pair<DWORD, std::wstring>> gLines;
void CO_STDCALL CollectLine(const wchar_t* Text) {
  if (Text == nullptr) return;
  std::lock_guard<std::mutex> G(gLinesLock);
  gLines.emplace_back(GetCurrentThreadId(), Text);
}
// The number of lines of Thread that begin with Start.
size_t LinesOf(DWORD Thread, const std::wstring& Start) {
  std::lock_guard<std::mutex> G(gLinesLock);
  return static_cast<size_t>(std::count_if(gLines.begin(), gLines.end(), [&](const auto& L) {
    return L.first == Thread && L.second.compare(0, Start.size(), Start) == 0;
  }));
}

// The host's password callback (the third kind). Whoever holds it open sets
// gHold; the callback then says it was asked and waits for the release, or
// runs gInside first (on the asking thread).
std::string gPassword;
TSignal gAsked, gRelease;
std::atomic<bool> gHold{false};
std::atomic<DWORD> gAskedOn{0};
std::function<void()> gInside;
LongBool CO_STDCALL HostPassword(const wchar_t*, wchar_t* Buff, int32_t Size, int32_t) {
  if (gHold.exchange(false)) {
    gAskedOn = GetCurrentThreadId();
    gAsked.Raise();
    if (gInside) gInside();
    // The test releases the question; its own deadline ends a program that
    // does not come back here.
    for (int I = 0; I < 60000 && !gRelease.Raised(); ++I) Sleep(5);
  }
  if (gPassword.empty() || static_cast<int32_t>(gPassword.size()) >= Size) return 0;
  for (size_t I = 0; I < gPassword.size(); ++I) Buff[I] = static_cast<wchar_t>(gPassword[I]);
  Buff[gPassword.size()] = 0;
  return 1;
}

class HostLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    ASSERT_NE(Host.Module(), nullptr);
    gPassword = K.AlicePassword;
    Host.CallOrdinal<void>(2, &CollectLine);
  }
  void TearDown() override {
    Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
    for (Engine X : Made) Host.Done(X);
  }
  // An engine object of Alice's key with the host's callback; the CRL folder
  // (one of a binding object's criteria) chooses its binding object.
  Engine AliceEngine(const std::wstring& CRLDir) {
    Engine X = Host.Create();
    if (X == nullptr) return X;
    {
      std::lock_guard<std::mutex> G(FMadeLock);
      Made.push_back(X);
    }
    Host.SetParam(X, 1, K.AliceCert);
    Host.SetParam(X, 2, K.PubDir);
    Host.SetParam(X, kPrivateDir, K.AliceDir);
    Host.SetParam(X, 4, L"DES-EDE3-CBC");
    Host.SetParam(X, 5, L"SHA256");
    Host.SetParam(X, 20, L"CN");
    Host.SetParam(X, 25, K.CADir);
    Host.SetParam(X, kCRLDir, CRLDir);
    Host.SetParam(X, 40, L"1");
    Host.Call<int32_t>("Import", X, 15, 5, reinterpret_cast<void*>(&HostPassword), 0);
    return X;
  }
  Bytes SignDetached(Engine X, int32_t& R) {
    Bytes Sig(9216, 0);
    int32_t SigSize = 0;
    Bytes Copy = K.Data;
    R = Host.Call<int32_t>("SignData", X, static_cast<void*>(Copy.data()), static_cast<int32_t>(Copy.size()),
                           static_cast<void*>(Sig.data()), &SigSize, static_cast<wchar_t*>(nullptr));
    Sig.resize(R == 0 ? static_cast<size_t>(SigSize) : 0);
    return Sig;
  }
  int32_t VerifyCarol(Engine X, std::wstring& Signer) {
    Bytes Data = K.Data;
    Bytes Sig = K.Read("carol_detached.p7");
    std::vector<wchar_t> UID(800, 0);
    const int32_t R = Host.Call<int32_t>("VerifyData", X, static_cast<void*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), static_cast<void*>(Sig.data()),
                                         static_cast<int32_t>(Sig.size()), UID.data());
    Signer = UID.data();
    return R;
  }
  void ExpectOpensslAccepts(const Bytes& Sig, const std::string& Name) {
    K.Peer->Write(Name, Sig);
    EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in " + Name +
                          " -content data.txt -CAfile ca.pem -out /dev/null"))
        << K.Error;
  }

  TTestPki& K = TestPki();
  TMproHost Host;
  std::mutex FMadeLock;
  std::vector<Engine> Made;
};

// The text of the toolkit's code 125.
bool IsDecryptText(const std::wstring& Text) { return Text == std::wstring(L"ошибка при расшифровке данных"); }

// While the signing thread's password question is open: other threads make
// engine objects (one with the same settings, so the same binding object,
// one with others, so a new one), read parameters and error texts, all
// within the deadline; a verification waits. After the answer the signing
// ends first, and the verification's toolkit call comes after its signing.
TEST_F(HostLocks, OpenPasswordQuestionStopsOnlyToolkitOperations) {
  const std::wstring CRLOwn = NewTempFolder(L"locks_crl"), CRLOther = NewTempFolder(L"locks_crl");
  Engine A = AliceEngine(CRLOwn);
  ASSERT_NE(A, nullptr);
  gHold = true;
  TWatchedThreads Threads;
  int32_t Signed = -1;
  Bytes Sig;
  const size_t Signer = Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
    Step("SignData, in the host's password callback");
    Sig = SignDetached(A, Signed);
  });
  Threads.WaitUntil([] { return gAsked.Raised(); }, "the password question of the signing");

  Engine Other = nullptr;
  std::wstring Dir, SameText, OtherText, OwnText;
  Threads.Start("lookups", [&](const TWatchedThreads::TStep& Step) {
    Step("GetCryptObj with the signing engine's settings");
    Engine Same = AliceEngine(CRLOwn);
    Step("GetCryptoParamValue");
    Dir = Host.Param(Same, kPrivateDir);
    Step("GetCryptoErrorString (finds the signing's binding object)");
    SameText = Host.ErrorText(Same, 125);
    Step("GetCryptObj with other settings");
    Other = AliceEngine(CRLOther);
    Step("GetCryptoErrorString (makes a new binding object)");
    OtherText = Host.ErrorText(Other, 125);
    Step("GetCryptoErrorString of the signing engine object");
    OwnText = Host.ErrorText(A, 125);
  });
  Threads.Wait(1);
  EXPECT_EQ(Dir, K.AliceDir);
  EXPECT_TRUE(IsDecryptText(SameText)) << Narrow(SameText);
  EXPECT_TRUE(IsDecryptText(OtherText)) << Narrow(OtherText);
  EXPECT_TRUE(IsDecryptText(OwnText)) << Narrow(OwnText);
  EXPECT_EQ(LinesOf(Threads.ThreadId(1), L"GetCryptoAPI: Create new by Criteria: "), 1u)
      << "the other settings made a binding object";

  int32_t Verified = -1;
  std::wstring VerifiedSigner;
  const size_t Verifier = Threads.Start("verifier", [&](const TWatchedThreads::TStep& Step) {
    Step("VerifyData on the other binding object");
    Verified = VerifyCarol(Other, VerifiedSigner);
  });
  // The verification has found its binding object and goes for the toolkit.
  Threads.WaitUntil([&] { return LinesOf(Threads.ThreadId(Verifier), L"GetCryptoAPI: FMProSection.Leave") > 0; },
                    "the binding-object lookup of the verification");
  EXPECT_FALSE(Threads.Finished(Signer)) << "the question is still open";
  EXPECT_FALSE(Threads.Finished(Verifier)) << "a toolkit operation waits for the open one";
  gRelease.Raise();
  Threads.WaitAll();
  ASSERT_EQ(Signed, 0);
  EXPECT_EQ(gAskedOn.load(), Threads.ThreadId(Signer));
  ExpectOpensslAccepts(Sig, "held" + std::to_string(GetCurrentProcessId()) + ".p7s");
  EXPECT_EQ(Verified, 0);
  EXPECT_EQ(VerifiedSigner, L"Carol");
  // In the toolkit's call log the verification's check comes after the
  // signing it waited for.
  const std::string Log = StandInCallLog();
  const size_t Signing = Log.find("SignBufferEx thread=" + std::to_string(Threads.ThreadId(Signer)) + " ");
  const size_t Checking = Log.find("CheckBufferSignEx thread=" + std::to_string(Threads.ThreadId(Verifier)) + " ");
  ASSERT_NE(Signing, std::string::npos) << Log;
  ASSERT_NE(Checking, std::string::npos) << Log;
  EXPECT_LT(Signing, Checking);
}

// The host's password callback calls the engine (a parameter, error texts)
// while another thread keeps looking binding objects up: both get through,
// and the signing ends with a signature openssl accepts.
TEST_F(HostLocks, PasswordCallbackMayCallTheEngine) {
  const std::wstring CRLDir = NewTempFolder(L"locks_crl");
  Engine A = AliceEngine(CRLDir);
  Engine Looker = AliceEngine(CRLDir);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(Looker, nullptr);
  TWatchedThreads Threads;
  std::atomic<bool> Stop{false};
  std::atomic<int> Lookups{0};
  const size_t LookerThread = Threads.Start("looker", [&](const TWatchedThreads::TStep& Step) {
    Step("GetCryptoErrorString in a loop");
    while (!Stop) {
      if (IsDecryptText(Host.ErrorText(Looker, 125))) ++Lookups;
    }
  });
  std::wstring Dir, Text, OtherText;
  TSignal LookerSeen;
  gInside = [&] {
    // The looker has entered the binding-object section since the question
    // began: a callback that needs the section now meets it there.
    const size_t Before = LinesOf(Threads.ThreadId(LookerThread), L"GetCryptoAPI: FMProSection.Enter");
    for (int I = 0; I < 12000; ++I) {
      if (LinesOf(Threads.ThreadId(LookerThread), L"GetCryptoAPI: FMProSection.Enter") > Before) {
        LookerSeen.Raise();
        break;
      }
      Sleep(5);
    }
    Dir = Host.Param(A, kPrivateDir);
    Text = Host.ErrorText(A, 125);
    OtherText = Host.ErrorText(Looker, 125);
  };
  Threads.WaitUntil([&] { return Lookups > 0; }, "the first lookup of the looker");
  gHold = true;
  gRelease.Raise();  // the callback answers once its engine calls are done
  int32_t Signed = -1;
  Bytes Sig;
  Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
    Step("SignData, the password callback calling the engine");
    Sig = SignDetached(A, Signed);
  });
  Threads.Wait(1);
  Stop = true;
  Threads.WaitAll();
  gInside = nullptr;
  EXPECT_TRUE(gAsked.Raised());
  EXPECT_TRUE(LookerSeen.Raised());
  EXPECT_GT(Lookups.load(), 0);
  EXPECT_EQ(Dir, K.AliceDir);
  EXPECT_TRUE(IsDecryptText(Text)) << Narrow(Text);
  EXPECT_TRUE(IsDecryptText(OtherText)) << Narrow(OtherText);
  ASSERT_EQ(Signed, 0);
  ExpectOpensslAccepts(Sig, "inside" + std::to_string(GetCurrentProcessId()) + ".p7s");
}

}  // namespace
