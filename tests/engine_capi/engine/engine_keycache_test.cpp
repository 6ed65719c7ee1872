// The key-cache thread releases a cached signing key whose time-out has
// passed, with the test PKI's user key in rsaenh.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestPki.h"
#include "ce_capi2.h"

namespace {

struct TEngine : TCryptoAPI20Engine {
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
};

TEST(CapiKeyCacheThread, ReleasesATimedOutKey) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  InstallUserCertInMyStore();
  TEngine E;
  E.Set(kParCryptoProvider, P.ProvName);
  E.Set(kParUserUID, L"key cache thread");
  E.Set(kParUserCertFile, P.Dir + L"user.cer");
  E.Set(kParUIDLocation, P.UidLocation);
  E.Set(kParContainerNameLocation, L"FIXED_NAME:" + P.UserContainer);
  E.Set(kParLastOperationTimeOut, L"600");

  TCryptoAPI20_DLL* B = nullptr;
  ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
  ASSERT_TRUE(IsKeyCacheManagerThreadRunning());
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(E, Ident, true, 0);
  TSignCertParam Param;
  Param.aSignCert = PkiCert(P.UserDer, P.UserContainer);
  bool bNewKey = false;
  ASSERT_EQ(B->InitSignParam(Ident, B->LastReq, B->LastLoad, false, Param, bNewKey), 0);
  B->ReleaseSignParam(Param, bNewKey, true);
  CertFreeCertificateContext(Param.aSignCert);
  {
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    ASSERT_NE(B->FSignCryptoProv.hProv, 0u);  // cached after the operation
  }
  // A sweep with time-outs that have not passed keeps it.
  SweepCachedKeys();
  {
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    EXPECT_NE(B->FSignCryptoProv.hProv, 0u);
  }
  // A request time-out of 0 counts as passed: the thread's next pass, 10
  // seconds away at most (later on a busy machine), releases the key.
  E.Set(kParLastOperationTimeOut, L"0");
  ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool Released = false;
  while (!Released && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    Released = B->FSignCryptoProv.hProv == 0;
  }
  EXPECT_TRUE(Released);
}

}  // namespace
