// Loading and binding: which libraries and names the binding object needs,
// what it reports, and that a missing one never raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "BindingTestUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// The Finish line the constructor logs after a default load, with the provider name, type 1 and
// all functions bound.
const std::wstring kFinishDefault =
    L"CryptoAPI20_DLL.Create - Finish FProviderName=Microsoft Base Cryptographic Provider v1.0, FProviderType=1, "
    L"FIsAllFunctionInited=True";

TEST(CapiBindingLoad, SystemLibrariesBindEveryNameAndOpenTheDefaultProvider) {
  TDebugLines Log;
  // The second argument is the load timeout and the third the request timeout; the checks below
  // find them in LastLoad and PreviousLoadKeyTimeOut and in LastReq and PreviousKeyRequestTimeOut.
  TCryptoAPI20_DLL B(L"", 30, 60);
  EXPECT_TRUE(B.IsLibraryLoaded());
  EXPECT_TRUE(B.FIsAddLibraryLoaded);
  EXPECT_TRUE(B.IsAllFunctionInited());
  // First and last of each library's list, and the optional ones Windows and Wine both have.
  for (const void* Slot : {(void*)B.FCryptAcquireContext, (void*)B.FCryptSetHashParam, (void*)B.FCryptEnumProviders,
                           (void*)B.FCryptDecodeObject, (void*)B.FPFXImportCertStore, (void*)B.FCertNameToStr,
                           (void*)B.FCryptMsgControl, (void*)B.NCryptFreeObject})
    EXPECT_NE(Slot, nullptr);
  EXPECT_EQ(B.LastReq, 60);
  EXPECT_EQ(B.LastLoad, 30);
  EXPECT_EQ(B.PreviousKeyRequestTimeOut, 60);
  EXPECT_EQ(B.PreviousLoadKeyTimeOut, 30);
  EXPECT_GT(B.LastKeyRequestTime, 0.0);
  EXPECT_LT(B.LastKeyRequestTime, 1.0);
  EXPECT_TRUE(B.FVerifyCertificate);
  EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Create - Start aProviderName="));
  EXPECT_TRUE(Log.Has(kFinishDefault));
}

// NCryptFreeObject binds on both platforms. Under Wine, NCryptTranslateHandle is treated as
// absent, and without it FCNGLoaded stays false.
TEST(CapiBindingLoad, WineTranslateHandleCountsAsAbsentSoCngIsOff) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  ASSERT_NE(B.NCryptFreeObject, nullptr);
  if (CapiQuirks::IsWine()) {
    EXPECT_EQ(B.NCryptTranslateHandle, nullptr);
    EXPECT_FALSE(B.FCNGLoaded);
  } else {
    EXPECT_NE(B.NCryptTranslateHandle, nullptr);
    EXPECT_TRUE(B.FCNGLoaded);
  }
}

// Each row swaps in library names, and the flags trace how far the constructor gets. Without
// advapi32 nothing loads. Without crypt32 the add-on library fails and no Finish line is logged. A
// missing required name leaves functions unbound and no provider, yet Finish is logged. Missing
// optional names or a missing Ncrypt still give a full load.
TEST(CapiBindingLoad, MissingLibrariesAndNamesGiveFalseFlagsWithoutAnException) {
  struct Case {
    const char* What;
    TCapiLibraryNames Names;
    bool Loaded, AddLoaded, AllInited, Provider, Finish;
  } Cases[] = {
      {"no advapi32", {L"no_such_advapi.dll", L"crypt32.dll", L"Ncrypt.dll"}, false, false, false, false, false},
      {"no crypt32", {L"advapi32.dll", L"no_such_crypt32.dll", L"Ncrypt.dll"}, true, false, false, false, false},
      {"required name missing", {L"advapi32.dll", L"crypt32_no_close_store.dll", L"Ncrypt.dll"}, true, true, false, false, true},
      {"optional names missing", {L"advapi32.dll", L"crypt32_no_optional.dll", L"Ncrypt.dll"}, true, true, true, true, true},
      {"no Ncrypt", {L"advapi32.dll", L"crypt32.dll", L"no_such_ncrypt.dll"}, true, true, true, true, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TDebugLines Log;
    std::unique_ptr<TCryptoAPI20_DLL> B;
    // Building inside ASSERT_NO_THROW shows that the constructor raises nothing for any row,
    // however partial the load.
    ASSERT_NO_THROW(B = std::make_unique<TCryptoAPI20_DLL>(L"", 0, 0, C.Names));
    EXPECT_EQ(B->IsLibraryLoaded(), C.Loaded);
    EXPECT_EQ(B->FIsAddLibraryLoaded, C.AddLoaded);
    EXPECT_EQ(B->IsAllFunctionInited(), C.AllInited);
    EXPECT_EQ(B->IsProviderLoaded(), C.Provider);
    EXPECT_EQ(B->FProviderHandle.Get() != 0, C.Provider);
    EXPECT_EQ(Log.HasPrefix(L"CryptoAPI20_DLL.Create - Finish "), C.Finish);
    if (!C.Loaded) {
      EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Create - can not load no_such_advapi.dll"));
    }
    if (C.Loaded && !C.AddLoaded) {
      EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Create - can not load no_such_crypt32.dll"));
    }
    if (C.Finish && !C.AllInited) {
      EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Create - Finish FProviderName=, FProviderType=0, FIsAllFunctionInited=False"));
    }
    // Destruction logs its finish line even after a partial load.
    B.reset();
    EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Destroy finish"));
  }
  TDebugLines Log;
  // A missing Ncrypt leaves CNG off and its slots null, while the rest of the binding still loads.
  TCryptoAPI20_DLL NoCng(L"", 0, 0, {L"advapi32.dll", L"crypt32.dll", L"no_such_ncrypt.dll"});
  EXPECT_FALSE(NoCng.FCNGLoaded);
  EXPECT_EQ(NoCng.NCryptFreeObject, nullptr);
}

TEST(CapiBindingLoad, DestroyReleasesProviderStoresAndTheCachedKeyAndLogsBothLines) {
  TDebugLines Log;
  auto B = std::make_unique<TCryptoAPI20_DLL>(L"", 0, 0);
  // A cached signing key and a store, as the key cache and the stores leave them.
  HCRYPTPROV Key = 0;
  ASSERT_TRUE(B->FCryptAcquireContext(&Key, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  B->FSignCryptoProv = {Key, AT_SIGNATURE, 0, 0};
  // With the cache holding the only reference, ClearSecretKeyAndCurrentCert releases the context,
  // so adding a reference to it afterwards fails.
  B->FCacheContextCount = 1;  // only the cache's own reference
  B->FSignKeyContainerName = L"cont";
  B->FMyStore.Reset(B->FCertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), B->FCertCloseStore);
  ASSERT_TRUE(B->FMyStore);
  B->FImportedCACerts.push_back({L"ca", {}});
  B->ClearSecretKeyAndCurrentCert();
  EXPECT_EQ(B->FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(B->FCacheContextCount, 0);
  EXPECT_TRUE(B->FSignKeyContainerName.empty());
  // The released context is gone: adding a reference to it fails.
  EXPECT_FALSE(B->FCryptContextAddRef(Key, nullptr, 0));
  B.reset();
  auto Lines = Log.Lines();
  // Pos gives the index of a line, or Lines.size() when it is absent, so the last check also
  // proves that the finish line was logged.
  auto Pos = [&](const std::wstring& L) { return std::find(Lines.begin(), Lines.end(), L) - Lines.begin(); };
  EXPECT_LT(Pos(L"CryptoAPI20_DLL.Destroy (unload library)!"), Pos(L"ClearPublicKeyObjects!"));
  EXPECT_LT(Pos(L"ClearPublicKeyObjects!"), Pos(L"CryptoAPI20_DLL.Destroy finish"));
  EXPECT_LT(Pos(L"CryptoAPI20_DLL.Destroy finish"), static_cast<ptrdiff_t>(Lines.size()));
}

}  // namespace
