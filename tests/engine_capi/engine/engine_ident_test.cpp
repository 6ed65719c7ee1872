// The identifiers record and the algorithm OIDs that the CryptoAPI engine
// makes from its parameters.
#include <gtest/gtest.h>

#include "ce_capi2.h"

namespace {

// An engine whose root path is C:\Root, so that %NorvikRoot% in the parameters below expands to
// that folder and the expected strings can spell it out.
struct TEngineWithRoot : TCryptoAPI20Engine {
  TEngineWithRoot() { SetRootPath(L"C:\\Root"); }
  // Set takes the zero-based index that the kPar constants give and passes Index + 1 to
  // SetCryptoParamValue, so every call below uses a constant as it stands.
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
};

// As the table shows, an empty keyword and ZUX_CN map like CN, and keywords match in any case. A
// dotted OID passes through, while unknown text or a keyword with a leading space comes back
// unchanged.
TEST(CapiIdentifiers, LocationKeywordsBecomeAttributeOids) {
  const std::pair<const wchar_t*, const wchar_t*> Cases[] = {
      {L"CN", L"2.5.4.3"},  {L"cn", L"2.5.4.3"},       {L"", L"2.5.4.3"},      {L"ZUX_CN", L"2.5.4.3"},
      {L"c", L"2.5.4.6"},   {L"L", L"2.5.4.7"},        {L"s", L"2.5.4.8"},     {L"O", L"2.5.4.10"},
      {L"ou", L"2.5.4.11"}, {L"E", L"1.2.840.113549.1.9.1"}, {L"2.5.4.5", L"2.5.4.5"},
      {L"SN", L"SN"},       {L" CN", L" CN"},
  };
  for (const auto& [Keyword, Oid] : Cases) EXPECT_EQ(UIDLocationToOID(Keyword), Oid) << Keyword;
}

// One row: the parameter text, the container name expected after InitPubKeyIdentifiers, the
// iterator location expected, and whether the ZUX key flag is expected.
struct TContainerCase {
  const wchar_t* Location;
  const wchar_t* Expected;
  int32_t Iterator;
  bool Zux;
};

// Only an uppercase _UN suffix after a keyword is stripped and sets the iterator to 1; the keyword
// is then mapped as a location, so "OU_UN" gives 2.5.4.11. Texts with a colon keep their case and
// _UN, with every %NorvikRoot% replaced. "xy" is upper-cased, and "_UN" alone is not stripped.
TEST(CapiIdentifiers, ContainerNameLocationForms) {
  const TContainerCase Cases[] = {
      {L"", L"2.5.4.3", 0, false},
      {L"CN", L"2.5.4.3", 0, false},
      {L"ZUX_CN", L"2.5.4.3", 0, true},
      {L"zux_cn", L"2.5.4.3", 0, true},
      {L"CN_UN", L"2.5.4.3", 1, false},
      {L"OU_UN", L"2.5.4.11", 1, false},
      {L"2.5.4.5_UN", L"2.5.4.5", 1, false},
      {L"cn_un", L"cn_un", 0, false},  // the suffix is matched as written
      {L"A_UNB_UN", L"A_UNB_UN", 0, false},  // only the first occurrence counts
      {L"_UN", L"_UN", 0, false},
      {L"FIXED_NAME:key_UN", L"FIXED_NAME:key_UN", 0, false},
      {L"xy", L"XY", 0, false},
      {L"SYS_REF", L"SYS_REF", 0, false},
      {L"DISK:%NorvikRoot%\\keys", L"DISK:C:\\Root\\keys", 0, false},
      {L"disk:%norvikroot%\\a\\%NorvikRoot%\\b", L"disk:C:\\Root\\a\\C:\\Root\\b", 0, false},
      {L"DISK:%NorvikRoot%\\keys_UN", L"DISK:C:\\Root\\keys", 1, false},
  };
  for (const TContainerCase& C : Cases) {
    // A fresh engine for each row, so that no parameter set by an earlier row carries over into
    // this one.
    TEngineWithRoot E;
    E.Set(kParContainerNameLocation, C.Location);
    TPubKeyIdentifiers Id;
    InitPubKeyIdentifiers(E, Id, true, 0);
    EXPECT_EQ(Id.aContainerNameLocation, C.Expected) << C.Location;
    EXPECT_EQ(Id.aIteratorLocation, C.Iterator) << C.Location;
    EXPECT_EQ(Id.aZUXKey, C.Zux) << C.Location;
  }
}

// One row: the CRL parameter text, the folder expected, and whether the chain check and the folder
// check are expected.
struct TCrlCase {
  const wchar_t* CrlDir;
  const wchar_t* Path;
  bool Chain;
  bool Dir;
};

// The text is split at most once at ';'. With two parts, USE_URL or CHAIN_CHECK in either part
// sets the chain flag in any case, and the other part becomes the folder with a trailing
// backslash. A root-expanded folder comes back upper-cased. Two folders, an empty second part or
// three parts give neither folder nor chain.
TEST(CapiIdentifiers, CrlDirForms) {
  const TCrlCase Cases[] = {
      {L"", L"", false, false},
      {L"USE_URL", L"", true, false},
      {L"CHAIN_CHECK", L"", true, false},
      {L"use_url", L"use_url\\", false, true},  // one part is compared exactly
      {L"D:\\crl", L"D:\\crl\\", false, true},
      {L"%NorvikRoot%\\crl", L"C:\\ROOT\\CRL\\", false, true},
      {L"%NorvikRoot%\\crl;use_url", L"C:\\ROOT\\CRL\\", true, true},
      {L"USE_URL;D:\\crl", L"D:\\crl\\", true, true},
      {L"chain_check;D:\\crl", L"D:\\crl\\", true, true},
      {L"D:\\a;D:\\b", L"", false, false},
      {L"D:\\crl;", L"", false, false},
      {L"USE_URL;", L"", true, true},  // the other part is empty: no folder
      {L"a;USE_URL;b", L"", false, false},
  };
  for (const TCrlCase& C : Cases) {
    TEngineWithRoot E;
    E.Set(kParCRLDir, C.CrlDir);
    TPubKeyIdentifiers Id;
    InitPubKeyIdentifiers(E, Id, true, 0);
    EXPECT_EQ(Id.aCRLPath, C.Path) << C.CrlDir;
    EXPECT_EQ(Id.aCRLVerifyChain, C.Chain) << C.CrlDir;
    EXPECT_EQ(Id.aCRLVerifyDir, C.Dir) << C.CrlDir;
    // In this mode no CRL text sets the complete or time-valid checks or ignoring an untrusted
    // root; only the flags of the next test do.
    EXPECT_FALSE(Id.aVerifyCertIgnoreUntrustedRoot);
    EXPECT_FALSE(Id.aCRLVerifyComplete);
    EXPECT_FALSE(Id.aCRLVerifyTimeValid);
  }
}

// With false and a flag word, the CRL parameter and VerifyCertOnSign "No" are overridden: the path
// stays empty and certificate checks are on. The cases read as bits: 2 sets the chain check, 4
// completeness and 8 time validity, so 14 = 2 + 4 + 8 sets all three, and 1 sets none.
TEST(CapiIdentifiers, FlagModeOverridesTheParameters) {
  struct TFlagCase {
    int32_t Flags;
    bool Chain, Complete, TimeValid;
  };
  const TFlagCase Cases[] = {
      {1, false, false, false}, {2, true, false, false}, {6, true, true, false},
      {8, false, false, true},  {14, true, true, true},
  };
  for (const TFlagCase& C : Cases) {
    TEngineWithRoot E;
    // A folder and USE_URL are both set, so an empty path and a chain flag that follows only the
    // bits show that the parameter is ignored.
    E.Set(kParCRLDir, L"D:\\crl;USE_URL");
    E.Set(kParVerifyCertOnSign, L"No");
    TPubKeyIdentifiers Id;
    InitPubKeyIdentifiers(E, Id, false, C.Flags);
    EXPECT_TRUE(Id.aVerifyCert);
    EXPECT_TRUE(Id.aVerifyCertIgnoreUntrustedRoot);
    EXPECT_TRUE(Id.aVerifyCertOnSign);
    EXPECT_EQ(Id.aCRLPath, L"");
    EXPECT_FALSE(Id.aCRLVerifyDir);
    EXPECT_EQ(Id.aCRLVerifyChain, C.Chain) << C.Flags;
    EXPECT_EQ(Id.aCRLVerifyComplete, C.Complete) << C.Flags;
    EXPECT_EQ(Id.aCRLVerifyTimeValid, C.TimeValid) << C.Flags;
  }
}

// Path parameters are trimmed, root-expanded and upper-cased: "  %NorvikRoot%\self.cer " becomes
// "C:\ROOT\SELF.CER". The location keyword goes through the same mapping as in the first test.
TEST(CapiIdentifiers, PathsSwitchesAndNumbers) {
  TEngineWithRoot E;
  E.Set(kParCADir, L"%NorvikRoot%\\ca");
  E.Set(kParUserCertFile, L"  %NorvikRoot%\\self.cer ");
  E.Set(kParAbonentsDir, L"d:\\Abonent");
  E.Set(kParUIDLocation, L"ou");
  TPubKeyIdentifiers Id;
  InitPubKeyIdentifiers(E, Id, false, 0);
  EXPECT_EQ(Id.aCACertificate, L"C:\\ROOT\\CA");
  EXPECT_EQ(Id.aCurrentUserCertificate, L"C:\\ROOT\\SELF.CER");
  EXPECT_EQ(Id.aAbonentCertPath, L"D:\\ABONENT");
  EXPECT_EQ(Id.aUIDLocation, L"2.5.4.11");
  EXPECT_FALSE(Id.aVerifyCert);
  EXPECT_TRUE(Id.aVerifyCertOnSign);  // "Yes" by default
  EXPECT_FALSE(Id.aRemoveBadCertFromStore);
  EXPECT_FALSE(Id.CashVerifyContext);
  EXPECT_EQ(Id.UseHardwareDigest, 0);

  // Only "no" in any case, with surrounding spaces trimmed, turns the check off; "NO.", "false"
  // and the empty text all keep it on.
  const std::pair<const wchar_t*, bool> OnSign[] = {
      {L"NO", false}, {L" no ", false}, {L"No", false}, {L"NO.", true}, {L"", true}, {L"false", true}};
  for (const auto& [Text, Expected] : OnSign) {
    E.Set(kParVerifyCertOnSign, Text);
    // The same Id is reused for every row, so each expectation also shows that the call overwrites
    // the field left by the previous row.
    InitPubKeyIdentifiers(E, Id, true, 0);
    EXPECT_EQ(Id.aVerifyCertOnSign, Expected) << Text;
  }
  const std::pair<const wchar_t*, bool> Cash[] = {
      {L"VERIFY_CONTEXT", true}, {L"verify_context", true}, {L" VERIFY_CONTEXT", false}, {L"", false}};
  for (const auto& [Text, Expected] : Cash) {
    E.Set(kParSecretKeyCashMethod, Text);
    InitPubKeyIdentifiers(E, Id, true, 0);
    EXPECT_EQ(Id.CashVerifyContext, Expected) << Text;
  }
  // The whole text must be an integer, with a sign allowed; "2a", "x" and the empty text all give
  // 0.
  const std::pair<const wchar_t*, int32_t> Digest[] = {{L"3", 3}, {L"-1", -1}, {L"x", 0}, {L"", 0}, {L"2a", 0}};
  for (const auto& [Text, Expected] : Digest) {
    E.Set(kParUseHardwareDigest, Text);
    InitPubKeyIdentifiers(E, Id, true, 0);
    EXPECT_EQ(Id.UseHardwareDigest, Expected) << Text;
  }
}

// "true" and "yes" count in any case, and the lowercase two-letter Cyrillic word counts while its
// uppercase form does not. Digits and a leading space do not count either.
TEST(CapiIdentifiers, ExportableKeyTextIsTrueText) {
  const std::pair<const wchar_t*, bool> Cases[] = {
      {L"true", true}, {L"True", true}, {L"YES", true}, {L"yes", true}, {L"\u0434\u0430", true},
      {L"\u0414\u0410", false}, {L"1", false}, {L"", false}, {L" yes", false}};
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(IsTrueText(Text), Expected);
}

// One row: the parameter index, its text, and the OID string that the matching look-up should
// return.
struct TAlgCase {
  int32_t Param;
  const wchar_t* Value;
  const char* Oid;
};

// Uppercase keywords map to OIDs, and the CryptoAPI's own names such as sha1, 3des and sha1RSA are
// looked up too. A name ending in a parenthesised OID gives that OID, a dotted OID passes through,
// and anything else comes back as written. Request types are trimmed first.
TEST(CapiIdentifiers, AlgorithmNamesBecomeOids) {
  const TAlgCase Cases[] = {
      {kParHashAlgorithm, L"GOST_R3411", "1.2.643.2.2.9"},
      {kParHashAlgorithm, L"SHA1", "1.3.14.3.2.26"},
      {kParHashAlgorithm, L"MD2", "1.2.840.113549.2.2"},
      {kParHashAlgorithm, L"MD5", "1.2.840.113549.2.5"},
      {kParHashAlgorithm, L"sha1", "1.3.14.3.2.26"},      // the CryptoAPI's own name
      {kParHashAlgorithm, L"gost_r3411", "gost_r3411"},   // neither keyword nor name
      {kParHashAlgorithm, L"Some hash (1.2.3.4)", "1.2.3.4"},
      {kParHashAlgorithm, L"Broken)", "Broken)"},
      {kParHashAlgorithm, L"", ""},
      {kParEncryptAlgorithm, L"GOST_28147", "1.2.643.2.2.21"},
      {kParEncryptAlgorithm, L"RC2CBC", "1.2.840.113549.3.2"},
      {kParEncryptAlgorithm, L"RC4", "1.2.840.113549.3.4"},
      {kParEncryptAlgorithm, L"DESCBC", "1.3.14.3.2.7"},
      {kParEncryptAlgorithm, L"3des", "1.2.840.113549.3.7"},
      {kParEncryptAlgorithm, L"Triple DES (1.2.840.113549.3.7)", "1.2.840.113549.3.7"},
      {kParEncryptAlgorithm, L"1.2.840.113549.3.7", "1.2.840.113549.3.7"},
      {kParRequestType, L"CP_GOST_R3411_R3410", "1.2.643.2.2.4"},
      {kParRequestType, L" RSA_SHA1RSA ", "1.2.840.113549.1.1.5"},
      {kParRequestType, L"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
      {kParRequestType, L"X957_SHA1DSA", "1.2.840.10040.4.3"},
      {kParRequestType, L"sha1RSA", "1.2.840.113549.1.1.5"},
  };
  for (const TAlgCase& C : Cases) {
    TEngineWithRoot E;
    E.Set(C.Param, C.Value);
    // The row's parameter picks the look-up; any parameter other than hash or encryption falls to
    // GetRequestTypeOID.
    std::string Oid = C.Param == kParHashAlgorithm      ? GetHashAlgOID(E)
                      : C.Param == kParEncryptAlgorithm ? GetEncryptAlgOID(E)
                                                        : GetRequestTypeOID(E);
    EXPECT_EQ(Oid, C.Oid) << C.Param << " " << testing::PrintToString(std::wstring(C.Value));
  }
}

// Each fill publishes a complete list into a per-process slot chosen by TCapiOIDList. A second
// fill of the same slot keeps the first list, so the pointer does not change.
TEST(CapiIdentifiers, FilledOidListsArePublishedWholeAndKept) {
  TEngineWithRoot E;
  FillOIDInfoCache(E, CRYPT_HASH_ALG_OID_GROUP_ID, TCapiOIDList::Hash);
  auto First = GetOIDList(TCapiOIDList::Hash);
  ASSERT_TRUE(First);
  ASSERT_GT(First->GetCount(), 0);
  // A non-negative index from FindBySource means the source OID is in the list.
  EXPECT_GE(First->FindBySource(L"1.3.14.3.2.26"), 0);
  FillOIDInfoCache(E, CRYPT_HASH_ALG_OID_GROUP_ID, TCapiOIDList::Hash);
  EXPECT_EQ(GetOIDList(TCapiOIDList::Hash).get(), First.get());  // filled once per process
  // The EKU group fills its own slot, apart from the hash list already published.
  FillOIDInfoCache(E, CRYPT_ENHKEY_USAGE_OID_GROUP_ID, TCapiOIDList::EKU);
  auto Eku = GetOIDList(TCapiOIDList::EKU);
  ASSERT_TRUE(Eku);
  EXPECT_GE(Eku->FindBySource(L"1.3.6.1.5.5.7.3.2"), 0);
}

}  // namespace
