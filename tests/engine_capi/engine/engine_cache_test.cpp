// The process-wide cache of binding objects and the key-cache sweep.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ce_capi2.h"

namespace {

// Test engine with its root path set to "C:\Root", which the first test expects in place of
// "%NorvikRoot%" in the CA folder. Set takes a full-table index and passes Index + 1 as the host
// number. Failure gives the text of the engine's last caught exception.
struct TEngine : TCryptoAPI20Engine {
  TEngine() { SetRootPath(L"C:\\Root"); }
  explicit TEngine(const std::wstring& UserUID) : TEngine() { Set(kParUserUID, UserUID); }
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
  std::wstring Failure() { return FFiledCause.GetLastExceptionInfo(); }
};

// Expects code 0 from GetCryptoAPI and returns the binding object it gave, or null when it gave
// none.
TCryptoAPI20_DLL* Binding(TEngine& E, bool CheckValidity = true, bool KeyLess = false) {
  TCryptoAPI20_DLL* B = nullptr;
  EXPECT_EQ(E.GetCryptoAPI(CheckValidity, B, KeyLess), 0);
  return B;
}

TEST(CapiCache, CriteriaJoinTheDecisiveParameters) {
  TEngine E;
  E.Set(kParCryptoProvider, L"  My CSP ");
  E.Set(kParUserUID, L" Ivanov ");
  E.Set(kParUIDLocation, L"ou");
  E.Set(kParCADir, L"%NorvikRoot%\\ca");
  E.Set(kParUserCertFile, L"a:\\self.cer");
  E.Set(kParAbonentsDir, L"a:\\ab");
  E.Set(kParContainerNameLocation, L"cn_un");
  E.Set(kParCRLDir, L"d:\\crl;use_url");
  EXPECT_EQ(CapiCriteria(E, true, false),
            L"My CSPIvanov2.5.4.11C:\\ROOT\\CAA:\\SELF.CERA:\\ABCN_UND:\\CRL;USE_URL");
  EXPECT_EQ(CapiCriteria(E, false, false),
            L"My CSPIvanov2.5.4.11C:\\ROOT\\CAA:\\SELF.CERA:\\ABCN_UND:\\CRL;USE_URLW/O check validity");
  EXPECT_EQ(CapiCriteria(E, true, true), L"Fake Crypto Engine My CSP");
  EXPECT_EQ(CapiCriteria(E, false, true), L"Fake Crypto Engine My CSP");
}

// Equal criteria reuse one object, so the count grows only when criteria differ. A new UID makes
// the second object, A without the check the third, and A key-less the fourth. B key-less and
// unchecked has the same provider as A key-less, so it adds none: Before + 4.
TEST(CapiCache, EqualSettingsShareOneBindingObject) {
  TEngine A(L"share-1"), B(L"share-1"), C(L"SHARE-1");
  const int32_t Before = CapiObjectsCount();
  TCryptoAPI20_DLL* BA = Binding(A);
  ASSERT_NE(BA, nullptr);
  EXPECT_EQ(Binding(B), BA);
  EXPECT_EQ(Binding(C), BA);  // criteria compare without letter case
  EXPECT_EQ(CapiObjectsCount(), Before + 1);
  EXPECT_TRUE(IsKeyCacheManagerThreadRunning());

  B.Set(kParUserUID, L"share-2");
  TCryptoAPI20_DLL* BB = Binding(B);
  EXPECT_NE(BB, BA);
  EXPECT_EQ(CapiObjectsCount(), Before + 2);

  TCryptoAPI20_DLL* NoCheck = Binding(A, false);
  EXPECT_NE(NoCheck, BA);
  TCryptoAPI20_DLL* KeyLess = Binding(A, true, true);
  EXPECT_NE(KeyLess, BA);
  EXPECT_EQ(Binding(B, false, true), KeyLess);  // key-less: the provider alone
  EXPECT_EQ(CapiObjectsCount(), Before + 4);
}

LongBool CO_STDCALL PassA(wchar_t*, int32_t) { return 0; }
LongBool CO_STDCALL PassB(wchar_t*, int32_t) { return 0; }

// Each call hands the cached object the calling engine's password callback and timeouts. " 7 " is
// read as 7 after trimming. Empty texts give the defaults 60 and 5.
TEST(CapiCache, TheLastEngineToArriveHandsItsCallbackAndTimeOuts) {
  TEngine A(L"handover"), B(L"handover");
  A.SetPasswordRequest(&PassA);
  B.SetPasswordRequest(&PassB);
  A.Set(kParKeyRequestTimeOut, L" 7 ");
  A.Set(kParLastOperationTimeOut, L"-3");  // no range test
  TCryptoAPI20_DLL* Obj = Binding(A);
  ASSERT_NE(Obj, nullptr);
  EXPECT_EQ(Obj->FPassReqFunc, &PassA);
  EXPECT_EQ(Obj->LastLoad, 7);
  EXPECT_EQ(Obj->LastReq, -3);
  B.Set(kParKeyRequestTimeOut, L"");
  B.Set(kParLastOperationTimeOut, L"");
  EXPECT_EQ(Binding(B), Obj);
  EXPECT_EQ(Obj->FPassReqFunc, &PassB);
  EXPECT_EQ(Obj->LastLoad, 60);
  EXPECT_EQ(Obj->LastReq, 5);
}

// Code 19 means a timeout text is no integer.
TEST(CapiCache, TimeOutsThatAreNoIntegersGive19) {
  TEngine E(L"timeouts");
  E.Set(kParKeyRequestTimeOut, L"sixty");
  const int32_t Before = CapiObjectsCount();
  TCryptoAPI20_DLL* B = nullptr;
  EXPECT_EQ(E.GetCryptoAPI(true, B, false), 19);
  EXPECT_EQ(B, nullptr);
  EXPECT_EQ(CapiObjectsCount(), Before);  // nothing created

  E.Set(kParKeyRequestTimeOut, L"8");
  TCryptoAPI20_DLL* Obj = Binding(E);
  ASSERT_NE(Obj, nullptr);
  E.Set(kParLastOperationTimeOut, L"5s");
  EXPECT_EQ(E.GetCryptoAPI(true, B, false), 19);
  // The key-request timeout was already applied when "5s" stopped the call. LastReq keeps the
  // default 5 from the earlier binding.
  EXPECT_EQ(Obj->LastLoad, 8);  // read before the faulty text
  EXPECT_EQ(Obj->LastReq, 5);
  int32_t Load = 0, Req = 0;
  EXPECT_EQ(ReadKeyTimeOuts(E, Load, Req), 19);
}

// Code 9 is given with or without keys, and no object is cached for it.
TEST(CapiCache, AProviderTheMachineLacksGives9AndCachesNothing) {
  TEngine E(L"no-provider");
  E.Set(kParCryptoProvider, L"No Such Cryptographic Provider");
  const int32_t Before = CapiObjectsCount();
  TCryptoAPI20_DLL* B = nullptr;
  EXPECT_EQ(E.GetCryptoAPI(true, B, false), 9);
  EXPECT_EQ(E.GetCryptoAPI(true, B, true), 9);
  EXPECT_EQ(CapiObjectsCount(), Before);
}

// Binding objects made by the test instead of the cache's own creation.
std::atomic<int> GFactoryCase{0};
// Chooses by GFactoryCase: null, a binding object given a missing library name, or a thrown
// Exception.
TCryptoAPI20_DLL* TestFactory(const std::wstring& Name, int32_t Load, int32_t Req) {
  TCapiLibraryNames Libs;
  switch (GFactoryCase.load()) {
    case 0: return nullptr;
    case 1: Libs.Advapi32 = L"no_such_advapi32.dll"; break;
    case 2: Libs.Crypt32 = L"no_such_crypt32.dll"; break;
    case 3: Libs.Crypt32 = L"crypt32_no_close_store.dll"; break;
    default: throw Exception("factory failed");
  }
  return new TCryptoAPI20_DLL(Name, Load, Req, Libs);
}

TEST(CapiCache, FailedCreationsGiveTheirCodesAndCacheNothing) {
  // Pairs of factory case and expected code: null gives 1, missing advapi32 gives 62, missing
  // crypt32 gives 63, crypt32 without the close-store function gives 64, and an exception gives 3.
  const std::pair<int, int32_t> Cases[] = {{0, 1}, {1, 62}, {2, 63}, {3, 64}, {4, 3}};
  SetCapiBindingFactory(&TestFactory);
  const int32_t Before = CapiObjectsCount();
  for (const auto& [Case, Code] : Cases) {
    GFactoryCase = Case;
    TEngine E(L"factory");
    // B starts non-null, so the check below proves that a failure sets it to null.
    TCryptoAPI20_DLL* B = reinterpret_cast<TCryptoAPI20_DLL*>(1);
    EXPECT_EQ(E.GetCryptoAPI(true, B, false), Code) << Case;
    EXPECT_EQ(B, nullptr);
    if (Code == 3) {
      EXPECT_EQ(E.Failure(), L"TCryptoAPI20Engine.GetCryptoAPI: Exception: factory failed");
    }
  }
  // Restores the cache's own creation for the tests that follow.
  SetCapiBindingFactory(nullptr);
  EXPECT_EQ(CapiObjectsCount(), Before);
}

// A thread that holds a lock until told to let go.
class TLockHolder {
 public:
  // The constructor returns only after the thread has the lock, so the sweep below surely meets a
  // held lock.
  explicit TLockHolder(std::recursive_mutex& M) {
    FThread = std::thread([&M, this] {
      std::lock_guard<std::recursive_mutex> L(M);
      FHeld = true;
      while (!FRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!FHeld) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Releases the thread and waits for it, which frees the lock.
  ~TLockHolder() {
    FRelease = true;
    FThread.join();
  }

 private:
  std::thread FThread;
  std::atomic<bool> FHeld{false}, FRelease{false};
};

TEST(CapiCache, TheSweepSkipsABindingObjectWhoseKeyLockIsBusy) {
  TEngine E(L"busy");
  TCryptoAPI20_DLL* Obj = Binding(E);
  ASSERT_NE(Obj, nullptr);
  // Checks both the object's key-operation lock and the unit lock.
  for (std::recursive_mutex* Lock : {&Obj->CryptoApiKeyOperation, &CapiUnitLock()}) {
    auto Holder = std::make_unique<TLockHolder>(*Lock);
    std::atomic<bool> Done{false};
    std::thread Sweep([&] {
      SweepCachedKeys();
      Done = true;
    });
    // A sweep that waited for the lock would not end before it is let go.
    for (int i = 0; i < 6000 && !Done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The sweep has up to 60 seconds to end while the lock is held.
    EXPECT_TRUE(Done) << "the sweep waited for a busy key lock";
    // Releasing the lock lets a sweep that did wait finish, so the join does not hang.
    Holder.reset();
    Sweep.join();
  }
  // Meanwhile other engines reach the cache.
  TEngine Other(L"busy-other");
  // After the locks are freed, the cache still makes binding objects for new settings.
  EXPECT_NE(Binding(Other), nullptr);
}

}  // namespace
