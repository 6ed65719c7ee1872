// Provider choice: the default provider, names in any letter case, the
// CryptoPro fallback, and the provider list with and without enumeration.
// rsaenh is registered under provider names of the fixed table so that the
// name-dependent branches run with real crypto.
#include <gtest/gtest.h>

#include "BindingTestUtil.h"
#include "capi2_h.h"

namespace {

// Both names are registered in the test prefix as aliases of rsaenh, with types 80 and 422.
const wchar_t kGost2012[] = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const wchar_t kAvestBel[] = L"Avest CSP Bel";

class CapiProvider : public ::testing::Test {
 protected:
  // Runs once before the suite; a missing alias only adds a failure, and the tests still run.
  static void SetUpTestSuite() {
    ExpectProviderAlias(kGost2012, 80);
    ExpectProviderAlias(kAvestBel, 422);
  }
};

TEST_F(CapiProvider, EmptyNameOpensTheDefaultFullRsaProvider) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  EXPECT_TRUE(B.FIsDefaultProviderLoaded);
  EXPECT_FALSE(B.FIsSelectedProviderLoaded);
  EXPECT_TRUE(B.IsProviderLoaded());
  EXPECT_EQ(B.FProviderName, L"Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(B.FProviderType, static_cast<DWORD>(PROV_RSA_FULL));
  EXPECT_NE(B.FProviderHandle.Get(), 0u);
  EXPECT_STREQ(B.GetProviderNamePtr(), L"Microsoft Base Cryptographic Provider v1.0");
}

// The name is kept exactly as asked, and its type is found by a match that ignores letter case.
TEST_F(CapiProvider, NamedProvidersFindTheirTypeInAnyLetterCase) {
  struct { const wchar_t* Asked; DWORD Type; } Cases[] = {
      {L"microsoft ENHANCED rsa and aes cryptographic provider", PROV_RSA_AES},
      {L"AVEST csp BEL", 422},
      {kGost2012, 80},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Type);
    TCryptoAPI20_DLL B(C.Asked, 0, 0);
    EXPECT_TRUE(B.FIsSelectedProviderLoaded);
    EXPECT_FALSE(B.FIsDefaultProviderLoaded);
    EXPECT_EQ(B.FProviderName, C.Asked);
    EXPECT_EQ(B.FProviderType, C.Type);
    // The context works: it gives random bytes.
    BYTE R[8];
    EXPECT_TRUE(B.FCryptGenRandom(B.FProviderHandle.Get(), sizeof R, R));
  }
}

// A name containing "Crypto-Pro" that fails to open logs its error and then opens the GOST 2012
// provider, type 80, which the Finish line reports.
TEST_F(CapiProvider, AFailingCryptoProNameFallsBackToTheGost2012Provider) {
  TDebugLines Log;
  TCryptoAPI20_DLL B(L"Crypto-Pro Missing CSP", 0, 0);
  EXPECT_TRUE(B.FIsSelectedProviderLoaded);
  EXPECT_EQ(B.FProviderName, kGost2012);
  EXPECT_EQ(B.FProviderType, 80u);
  EXPECT_NE(B.FProviderHandle.Get(), 0u);
  EXPECT_TRUE(Log.HasPrefix(L"Error "));
  bool Logged = false;
  for (const auto& L : Log.Lines())
    Logged |= L.find(L": CryptoAPI20_DLL.Create - can not load provider Crypto-Pro Missing CSP. ") != std::wstring::npos;
  EXPECT_TRUE(Logged);
  EXPECT_TRUE(Log.Has(std::wstring(L"CryptoAPI20_DLL.Create - Finish FProviderName=") + kGost2012 +
                      L", FProviderType=80, FIsAllFunctionInited=True"));

  // The substring test is case-sensitive: "crypto-pro" gets no fallback.
  TCryptoAPI20_DLL Lower(L"crypto-pro Missing CSP", 0, 0);
  EXPECT_FALSE(Lower.IsProviderLoaded());
}

// Without a fallback, every function is bound but no handle is open; the asked name is kept and
// the type is 0.
TEST_F(CapiProvider, AFailingNameWithoutCryptoProLeavesNoProviderOpen) {
  TDebugLines Log;
  TCryptoAPI20_DLL B(L"No Such CSP", 0, 0);
  EXPECT_TRUE(B.IsAllFunctionInited());
  EXPECT_FALSE(B.FIsSelectedProviderLoaded);
  EXPECT_FALSE(B.FIsDefaultProviderLoaded);
  EXPECT_EQ(B.FProviderHandle.Get(), 0u);
  EXPECT_EQ(B.FProviderName, L"No Such CSP");
  EXPECT_EQ(B.FProviderType, 0u);
  EXPECT_TRUE(Log.Has(L"CryptoAPI20_DLL.Create - Finish FProviderName=No Such CSP, FProviderType=0, FIsAllFunctionInited=True"));
}

// With the enumeration slot cleared, FillProviderList serves the fixed table of 17 entries.
// GetProviderType then looks up FProviderName in it ignoring case: "avest csp base demo" gives 24,
// and an unlisted or empty name gives 0.
TEST_F(CapiProvider, WithoutEnumerationTheFixedTableServes) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  B.FCryptEnumProviders = nullptr;
  TProviderList List;
  EXPECT_EQ(B.FillProviderList(List), 0);
  ASSERT_EQ(List.size(), 17u);
  EXPECT_EQ(List.front().Name, L"Crypto-Pro Cryptographic Service Provider");
  EXPECT_EQ(List.front().Type, 2u);
  EXPECT_EQ(List.back().Name, L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider");
  EXPECT_EQ(List.back().Type, 81u);
  B.FProviderName = L"avest csp base demo";
  EXPECT_EQ(B.GetProviderType(), 24u);
  B.FProviderName = L"Unlisted";
  EXPECT_EQ(B.GetProviderType(), 0u);
  B.FProviderName.clear();
  EXPECT_EQ(B.GetProviderType(), 0u);
}

// With enumeration, the alias registered in the prefix appears together with its type.
TEST_F(CapiProvider, EnumerationListsTheMachineProvidersWithTheirTypes) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  TProviderList List;
  ASSERT_EQ(B.FillProviderList(List), 0);
  bool Found = false;
  for (const auto& P : List) Found |= (P.Name == kGost2012 && P.Type == 80);
  EXPECT_TRUE(Found);
}

// Enumeration whose second call fails: the size query of index 0 succeeds.
BOOL WINAPI FailingEnum(DWORD, DWORD*, DWORD, DWORD* Type, LPWSTR Name, DWORD* Size) {
  *Type = 1;
  // A null Name is the size query and is answered with 8; a call with a buffer fails with
  // NTE_BAD_FLAGS, so index 0 breaks on its second call.
  if (!Name) {
    *Size = 8;
    return TRUE;
  }
  SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
  return FALSE;
}

// The enumeration's failure code is returned, and afterwards even a known name finds no type. The
// test expects FProviderType, which was 1 after the default load, to read 0.
TEST_F(CapiProvider, AFailedEnumerationGivesItsCodeAndLeavesTheTypeUnknown) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  B.FCryptEnumProviders = &FailingEnum;
  TProviderList List;
  EXPECT_EQ(B.FillProviderList(List), static_cast<int32_t>(NTE_BAD_FLAGS));
  B.FProviderName = L"Microsoft Base Cryptographic Provider v1.0";
  EXPECT_EQ(B.GetProviderType(), 0u);
  EXPECT_EQ(B.FProviderType, 0u);
}

}  // namespace
