// The engine's locks as a host meets them through the exports of
// engine_mpro.dll: a password question that the host keeps open stops no
// engine call that needs no toolkit settings (new engine objects, binding
// objects found or made, parameters, error texts), only the toolkit
// operations, which then run after it; and a host password callback may call
// the engine itself while other threads look binding objects up.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MessagesFixture.h"
#include "MproHost.h"
#include "TokenKey.h"
#include "WatchedThreads.h"

using namespace mprotest;
using namespace locktest;

namespace {

using Engine = TEngineHost::Engine;

const TDateTime kFarDeadline = 2958465.0;

// Parameter numbers of the table.
constexpr int32_t kPrivateDir = 3;
constexpr int32_t kCRLDir = 26;
constexpr int32_t kHardwareDigest = 29;
// Import and ExportObject data types.
constexpr int32_t kImportNeedThread = 16;
constexpr int32_t kExportCheckedUID = 20;
constexpr int32_t kExportTokenID = 33;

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
// gHold; the callback then says it was asked, runs gInside (on the asking
// thread) when set, and waits for the release. Each test starts with all of
// it reset (HostLocks::SetUp).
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
    ResetShared();
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    ASSERT_NE(Host.Module(), nullptr);
    gPassword = K.AlicePassword;
    Host.CallOrdinal<void>(2, &CollectLine);
    FCallLogStart = StandInCallLog().size();
  }
  void TearDown() override {
    Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
    for (Engine X : Made) Host.Done(X);
    ResetShared();
  }
  // The state the callback and the line collector share with a test: a test
  // that ends, passed or failed, leaves none of it to the next one.
  static void ResetShared() {
    gAsked.Reset();
    gRelease.Reset();
    gHold = false;
    gAskedOn = 0;
    gInside = nullptr;
    std::lock_guard<std::mutex> G(gLinesLock);
    gLines.clear();
  }
  // The toolkit's call log since this test began (thread ids of earlier tests
  // may come again).
  std::string CallLog() { return StandInCallLog().substr(FCallLogStart); }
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
  size_t FCallLogStart = 0;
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
  const std::string Log = CallLog();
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
  EXPECT_TRUE(gAsked.Raised());
  EXPECT_TRUE(LookerSeen.Raised());
  EXPECT_GT(Lookups.load(), 0);
  EXPECT_EQ(Dir, K.AliceDir);
  EXPECT_TRUE(IsDecryptText(Text)) << Narrow(Text);
  EXPECT_TRUE(IsDecryptText(OtherText)) << Narrow(OtherText);
  ASSERT_EQ(Signed, 0);
  ExpectOpensslAccepts(Sig, "inside" + std::to_string(GetCurrentProcessId()) + ".p7s");
}

// A host's password callback asks the engine for the serial of the token
// that holds the key being opened (ExportObject 33 of the engine object
// whose signing asks), to tell the user which token to use. It asks on the
// signing's own thread (the key load) and, with "Use hardware digest" and the
// need-thread flag, on the worker thread that signs while the signing's
// thread holds the cache's read lock and waits for it. The callback, held
// open, gets the serial; then it answers the password and the signing ends
// with a signature openssl accepts.
TEST_F(HostLocks, PasswordCallbackGetsTheTokenIDOfTheKeyBeingOpened) {
  TokenKey Token(K, 3, "SafeTech SafeTouch 0");
  ASSERT_GT(Token.Copied, 0) << "Alice's container copied onto the token";
  const struct {
    const char* Where;
    bool OnWorker;
  } Cases[] = {{"the signing's thread", false}, {"the worker thread", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Where);
    ResetShared();
    // A binding object of its own (its CRL folder) for Alice's key on the token.
    Engine A = AliceEngine(NewTempFolder(L"locks_crl"));
    ASSERT_NE(A, nullptr);
    Host.SetParam(A, kPrivateDir, TokenKey::Configured());
    if (C.OnWorker) {
      Host.SetParam(A, kHardwareDigest, L"1");
      ASSERT_EQ(Host.Call<int32_t>("Import", A, kImportNeedThread, 1, static_cast<void*>(nullptr), 0), 0);
      // The key is loaded (its question answered at once); the signing below
      // asks only the token's confirmation, on its worker.
      int32_t Loaded = -1;
      SignDetached(A, Loaded);
      ASSERT_EQ(Loaded, 0);
    }
    std::string ID;
    int32_t IDResult = -1, Checked = -1;
    std::wstring UID;
    TSignal Answered;
    gInside = [&] {
      char Buf[64] = {};
      int32_t Size = static_cast<int32_t>(sizeof Buf);
      IDResult = Host.Call<int32_t>("ExportObject", A, kExportTokenID, static_cast<void*>(nullptr), 0, 0,
                                    static_cast<void*>(Buf), &Size);
      if (IDResult == 0 && Size >= 0 && Size <= static_cast<int32_t>(sizeof Buf)) ID.assign(Buf, static_cast<size_t>(Size));
      // The checked UID opens the key once more: the toolkit asks this
      // callback again, nested (answered at once), and the UID comes.
      std::vector<wchar_t> UIDBuf(800, 0);
      Size = static_cast<int32_t>(UIDBuf.size() * sizeof(wchar_t));
      Checked = Host.Call<int32_t>("ExportObject", A, kExportCheckedUID, static_cast<void*>(nullptr), 0, 0,
                                   static_cast<void*>(UIDBuf.data()), &Size);
      UID = UIDBuf.data();
      Answered.Raise();
    };
    gHold = true;
    TWatchedThreads Threads;
    int32_t Signed = -1;
    Bytes Sig;
    const size_t Signer = Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
      Step(std::string("SignData; its password callback asks ExportObject 33 on ") + C.Where);
      Sig = SignDetached(A, Signed);
    });
    Threads.WaitUntil([] { return gAsked.Raised(); }, std::string("the password question on ") + C.Where);
    Threads.WaitUntil([&] { return Answered.Raised(); },
                      std::string("the token ID asked by the password callback on ") + C.Where);
    EXPECT_EQ(IDResult, 0);
    EXPECT_EQ(ID, "ab12") << "the token's serial, 00AB12";
    EXPECT_EQ(Checked, 0);
    EXPECT_EQ(UID, L"Alice");
    EXPECT_EQ(gAskedOn.load() == Threads.ThreadId(Signer), !C.OnWorker);
    EXPECT_FALSE(Threads.Finished(Signer)) << "the question is still open";
    gRelease.Raise();
    Threads.WaitAll();
    ASSERT_EQ(Signed, 0);
    ExpectOpensslAccepts(Sig, "tokenid" + std::to_string(C.OnWorker) + "_" + std::to_string(GetCurrentProcessId()) + ".p7s");
  }
}

// With "Use hardware digest" the signing's thread holds the cache's read lock
// and waits for its worker, on which the host's password callback runs. A
// writer of the same binding object that comes meanwhile (here the engine
// cache's clear) waits for the signing. The callback, asking the token ID of
// the key then, gets in on the read the signing lent its worker: it gets the
// serial, the signing ends with a signature openssl accepts, and then the
// writer's call ends. (The binding object is used directly, so that the
// writer's wait is seen on its lock.)
TEST_F(HostLocks, PasswordCallbackOnTheWorkerGetsTheTokenIDWhileAWriterWaits) {
  TokenKey Token(K, 3, "SafeTech SafeTouch 0");
  ASSERT_GT(Token.Copied, 0) << "Alice's container copied onto the token";
  TMProSecKeysParams P = Token.Params();
  P.UseHardwareDigest = true;
  auto B = std::make_unique<TMProDLL>(P);
  B->SetInternalPasswordCallback(nullptr, nullptr, &HostPassword);
  ASSERT_EQ(B->ImportNeedThreadFlag(true), 0);
  auto Sign = [&](int32_t& R) {
    Bytes Sig(kMProDetachedSignatureCapacity);
    int32_t Size = 0;
    Bytes Copy = K.Data;
    R = B->SignData(kFarDeadline, Copy.data(), static_cast<int32_t>(Copy.size()), Sig.data(), Size, false);
    Sig.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return Sig;
  };
  // The key is loaded (its question answered at once); the signing below
  // asks only the token's confirmation, on its worker.
  int32_t Loaded = -1;
  Sign(Loaded);
  ASSERT_EQ(Loaded, 0);

  TSignal AskNow;
  std::string ID;
  int32_t IDResult = -1;
  TSignal Answered;
  gInside = [&] {
    for (int I = 0; I < 60000 && !AskNow.Raised(); ++I) Sleep(5);
    IDResult = B->GetTokenID(ID);  // what ExportObject 33 answers
    Answered.Raise();
  };
  gHold = true;
  TWatchedThreads Threads;
  int32_t Signed = -1;
  Bytes Sig;
  const size_t Signer = Threads.Start("signer", [&](const TWatchedThreads::TStep& Step) {
    Step("SignData; its password callback on the worker asks the token ID");
    Sig = Sign(Signed);
  });
  Threads.WaitUntil([] { return gAsked.Raised(); }, "the password question on the worker");
  const size_t Writer = Threads.Start("writer", [&](const TWatchedThreads::TStep& Step) {
    Step("ClearEngineCash (the cache's write lock) beside the signing");
    B->ClearEngineCash();
  });
  Threads.WaitUntil([&] { return B->CacheWaitingWriters() == 1; }, "the writer's wait for the signing");
  AskNow.Raise();
  Threads.WaitUntil([&] { return Answered.Raised(); },
                    "the token ID asked by the password callback on the worker while a writer waits");
  EXPECT_EQ(IDResult, 0);
  EXPECT_EQ(ID, "ab12") << "the token's serial, 00AB12";
  EXPECT_NE(gAskedOn.load(), Threads.ThreadId(Signer)) << "the question came on the worker";
  EXPECT_FALSE(Threads.Finished(Signer)) << "the question is still open";
  EXPECT_FALSE(Threads.Finished(Writer)) << "the writer waits for the signing";
  EXPECT_EQ(B->CacheWaitingWriters(), 1);
  gRelease.Raise();
  Threads.Wait(Signer);
  ASSERT_EQ(Signed, 0);
  ExpectOpensslAccepts(Sig, "lent" + std::to_string(GetCurrentProcessId()) + ".p7s");
  Threads.Wait(Writer);
  EXPECT_FALSE(B->IsSecCryptodataCached()) << "the clear ran after the signing";
}

}  // namespace
