// OID information, algorithm identifiers, the CCERT key signature block,
// certificate names as text and provider algorithm support.
#include <gtest/gtest.h>

#include "BindingTestUtil.h"
#include "CertFixtures.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

const std::wstring kSha1Oid = L"1.3.14.3.2.26";

class CapiOids : public ::testing::Test {
 protected:
  TCryptoAPI20_DLL B{L"", 0, 0};
};

TEST_F(CapiOids, HashGroupListsOidsWithAlgIdsOrNamesAndAppends) {
  TStringPairList List;
  // With true, each target is the ALG_ID in decimal; CALG_SHA1 is 0x8004, i.e. 32772.
  ASSERT_EQ(B.FillOIDInfoList(CRYPT_HASH_ALG_OID_GROUP_ID, List, true, nullptr), 0);
  const int32_t Sha1 = List.FindBySource(kSha1Oid);
  ASSERT_GE(Sha1, 0);
  EXPECT_EQ(List.GetTarget(Sha1), L"32772");
  const int32_t Count = List.GetCount();
  ASSERT_EQ(B.FillOIDInfoList(CRYPT_HASH_ALG_OID_GROUP_ID, List, true, nullptr), 0);
  EXPECT_EQ(List.GetCount(), 2 * Count);  // not cleared first

  TStringPairList Names;
  // With false and an OID filter, only names of that OID are added, so every source equals the
  // filter.
  ASSERT_EQ(B.FillOIDInfoList(CRYPT_HASH_ALG_OID_GROUP_ID, Names, false, "1.3.14.3.2.26"), 0);
  const int32_t Sha1Names = Names.GetCount();
  ASSERT_GE(Sha1Names, 1);
  for (int32_t i = 0; i < Sha1Names; ++i) EXPECT_EQ(Names.GetSource(i), kSha1Oid);
  EXPECT_GE(Names.FindByTarget(L"sha1"), 0);

  ASSERT_EQ(B.FillOIDInfoList(CRYPT_HASH_ALG_OID_GROUP_ID, Names, false, "1.2.3.4.5.6.7"), 0);
  EXPECT_EQ(Names.GetCount(), Sha1Names);  // unknown filter: unchanged

  // When the binding pointer is null, the call still returns 0 but leaves the list empty.
  B.FCryptEnumOIDInfo = nullptr;  // not bound: the list is cleared
  EXPECT_EQ(B.FillOIDInfoList(CRYPT_HASH_ALG_OID_GROUP_ID, Names, false, nullptr), 0);
  EXPECT_EQ(Names.GetCount(), 0);
}

std::wstring RegisteredName(const char* Oid) {
  // The suffix !7 is the enhanced-key-usage group ID, the group that RegisterOIDInfo writes to.
  std::wstring Key = L"Software\\Microsoft\\Cryptography\\OID\\EncodingType 0\\CryptDllFindOIDInfo\\" +
                     std::wstring(Oid, Oid + strlen(Oid)) + L"!7";
  wchar_t Name[256] = {};
  // RegGetValueW takes the buffer size in bytes, not characters.
  DWORD Size = sizeof Name;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, Key.c_str(), L"Name", RRF_RT_REG_SZ, nullptr, Name, &Size) != ERROR_SUCCESS)
    return L"<none>";
  return Name;
}

TEST_F(CapiOids, RegisteredOidNameIsWrittenForTheUsageGroup) {
  const char Oid[] = "1.2.643.6.99.4242.1";
  TCapiOIDinfo Info{Oid, L"Тестовое назначение"};
  ASSERT_EQ(B.RegisterOIDInfo(Info), 0);
  EXPECT_EQ(RegisteredName(Oid), L"Тестовое назначение");
  CRYPT_OID_INFO Drop{};
  Drop.cbSize = sizeof Drop;
  Drop.pszOID = Oid;
  Drop.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  // Removes the registration so that later runs start without it.
  CryptUnregisterOIDInfo(&Drop);
}

TEST_F(CapiOids, QuirkShortOidInfoRecordIsRefusedOnWine) {
  if (!CapiQuirks::IsWine()) GTEST_SKIP() << "Windows takes both sizes";
  const char Oid[] = "1.2.643.6.99.4242.2";
  CRYPT_OID_INFO Short{};
  Short.cbSize = sizeof Short;  // without the CNG fields
  Short.pszOID = Oid;
  Short.pwszName = L"short";
  Short.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  EXPECT_FALSE(CryptRegisterOIDInfo(&Short, 0));
  EXPECT_EQ(RegisteredName(Oid), L"<none>");
}

TEST_F(CapiOids, AlgIdByOidTakesNumbersAsTheyStand) {
  TDebugLines Lines;
  DWORD Alg = 0;
  // A decimal string is returned as the ALG_ID without a lookup and without any log line.
  EXPECT_EQ(B.GetAlgIDByOID("32780", Alg), 0);
  EXPECT_EQ(Alg, 32780u);
  EXPECT_TRUE(Lines.Lines().empty());
  EXPECT_EQ(B.GetAlgIDByOID("1.3.14.3.2.26", Alg), 0);
  EXPECT_EQ(Alg, static_cast<DWORD>(CALG_SHA1));
  EXPECT_TRUE(Lines.Has(L"GetAlgIDByOID - For OID=1.3.14.3.2.26 ALG_ID is 32772"));
  // Both an unknown OID and a null OID give NTE_BAD_ALGID.
  EXPECT_EQ(B.GetAlgIDByOID("1.2.3.4.5.6.7", Alg), NTE_BAD_ALGID);
  EXPECT_TRUE(Lines.Has(L"GetAlgIDByOID - Algorithm OID=1.2.3.4.5.6.7 not found"));
  EXPECT_EQ(B.GetAlgIDByOID(nullptr, Alg), NTE_BAD_ALGID);
}

TEST_F(CapiOids, HashAlgIdOfKeyAlgorithmProviderTypeAndHashOid) {
  struct { DWORD ProvType; const wchar_t* KeyOid; const wchar_t* HashOid; int32_t Result; DWORD Alg; } Cases[] = {
      {1, L"1.2.643.7.1.1.1.2", kSha1Oid.c_str(), 0, 0x8022},  // the key decides over the hash OID
      {1, L"1.2.643.7.1.1.1.1", L"", 0, 0x8021},
      {1, L"1.2.643.2.2.19", L"", 0, 0x801E},
      {1, L"1.3.6.1.4.1.5849.1.6.2", L"", 0, 0x801E},
      {80, L"", L"", 0, 0x8021},
      {81, L"", L"", 0, 0x8022},
      {75, L"1.2.840.113549.1.1.1", kSha1Oid.c_str(), 0, 0x801E},  // provider type before the hash OID
      {1, L"", kSha1Oid.c_str(), 0, CALG_SHA1},
      {1, L"", L"32780", 0, 32780},
      {1, L"1.2.840.113549.1.1.1", L"", NTE_BAD_ALGID, 0},
  };
  for (auto& C : Cases) {
    B.FProviderType = C.ProvType;
    // Preset to a value no case expects; Alg is checked only on success.
    DWORD Alg = 12345;
    EXPECT_EQ(B.GetProvHashAlgID(Alg, 0, C.KeyOid, C.HashOid), C.Result) << C.KeyOid << L" " << C.ProvType;
    if (C.Result == 0) {
      EXPECT_EQ(Alg, C.Alg) << C.KeyOid << L" " << C.ProvType;
    }
  }
}

TEST_F(CapiOids, CcertBlockReversesTheSignatureWithItsDerLength) {
  struct { size_t Size; std::vector<BYTE> Head; } Cases[] = {
      {64, {0x04, 0x40}}, {127, {0x04, 0x7F}}, {128, {0x04, 0x81, 0x80}}, {256, {0x04, 0x82, 0x01, 0x00}}};
  for (auto& C : Cases) {
    std::vector<BYTE> Sig(C.Size);
    // Bytes 1..N make the reversal visible: the block holds N first and 1 last. For N = 256, the
    // first byte after the header is 256 cast to a byte, i.e. 0.
    for (size_t i = 0; i < C.Size; ++i) Sig[i] = static_cast<BYTE>(i + 1);
    std::vector<BYTE> Block = CcertSignatureBlock(Sig.data(), Sig.size());
    ASSERT_EQ(Block.size(), C.Head.size() + C.Size);
    EXPECT_EQ(std::vector<BYTE>(Block.begin(), Block.begin() + C.Head.size()), C.Head) << C.Size;
    EXPECT_EQ(Block[C.Head.size()], static_cast<BYTE>(C.Size));  // last byte first
    EXPECT_EQ(Block.back(), 1);
  }
}

TEST_F(CapiOids, CcertSignatureFailsWithoutKeyOrWithoutAGostHash) {
  HCRYPTPROV Prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&Prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  DWORD Size = 0;
  // No key pair in the context: the export of the public key fails.
  EXPECT_EQ(B.SignDerPublicKeyForCCERT(Prov, Prov, AT_SIGNATURE, nullptr, Size), NTE_NO_KEY);
  // An RSA key on an RSA provider has no hash of its own.
  HCRYPTKEY Key = 0;
  // The key length, 1024 bits, goes in the upper 16 bits of the flags.
  ASSERT_TRUE(CryptGenKey(Prov, AT_SIGNATURE, 1024u << 16, &Key));
  B.FProviderType = PROV_RSA_FULL;
  EXPECT_EQ(B.SignDerPublicKeyForCCERT(Prov, Prov, AT_SIGNATURE, nullptr, Size), NTE_BAD_ALGID);
  CryptDestroyKey(Key);
  CryptReleaseContext(Prov, 0);
}

class CapiNames : public CapiOids {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertFixtures().Ok) << "fixture: " << CertFixtures().Error;
  }
  const TCertFixtures& F = CertFixtures();
};

TEST_F(CapiNames, SubjectAndIssuerTextWithSizeQuery) {
  int32_t Size = 0;
  ASSERT_EQ(B.GetCertName(CERT_X500_NAME_STR, F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), nullptr, Size), 0);
  // Size counts wide characters, including the terminator. The '#' fill shows where writing
  // stopped.
  std::wstring Text(static_cast<size_t>(Size), L'#');
  int32_t Short = Size - 1;
  EXPECT_EQ(B.GetCertName(CERT_X500_NAME_STR, F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), Text.data(), Short), 5);
  EXPECT_EQ(Short, Size);
  ASSERT_EQ(B.GetCertName(CERT_X500_NAME_STR, F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), Text.data(), Size), 0);
  EXPECT_EQ(Size, static_cast<int32_t>(Text.size()));
  Text.resize(wcslen(Text.c_str()));
  EXPECT_EQ(Size, static_cast<int32_t>(Text.size()) + 1);  // the terminator counts
  EXPECT_NE(Text.find(L"CN=Иванов Иван Иванович"), std::wstring::npos) << Text;

  wchar_t Issuer[512] = {};
  int32_t IssuerSize = 512;
  // The issuer is read from PEM input, so this call also accepts the armoured form.
  ASSERT_EQ(B.GetCertIssuerName(CERT_X500_NAME_STR, F.UserPem.data(), static_cast<DWORD>(F.UserPem.size()), Issuer,
                                IssuerSize), 0);
  EXPECT_EQ(std::wstring(Issuer), L"CN=Тестовый УЦ, O=Норвик");

  // A self-issued certificate: subject and issuer texts are equal.
  wchar_t Subject[512] = {};
  int32_t SubjectSize = 512;
  IssuerSize = 512;
  ASSERT_EQ(B.GetCertName(CERT_X500_NAME_STR, F.CaDer.data(), static_cast<DWORD>(F.CaDer.size()), Subject, SubjectSize), 0);
  ASSERT_EQ(B.GetCertIssuerName(CERT_X500_NAME_STR, F.CaDer.data(), static_cast<DWORD>(F.CaDer.size()), Issuer, IssuerSize), 0);
  EXPECT_EQ(std::wstring(Subject), std::wstring(Issuer));

  PCCERT_CONTEXT Ca = CertOf(F.CaDer);
  EXPECT_EQ(B.CertName(Ca), L"CN=Тестовый УЦ, O=Норвик");
  CertFreeCertificateContext(Ca);
}

TEST_F(CapiNames, NameFailures) {
  const char Junk[] = "@@@@";
  int32_t Size = 0;
  EXPECT_EQ(B.GetCertName(CERT_X500_NAME_STR, Junk, 4, nullptr, Size), 15);
  B.FCertNameToStr = nullptr;  // optional binding missing
  // When the optional name binding is missing, both name getters answer 64 before decoding
  // anything.
  EXPECT_EQ(B.GetCertName(CERT_X500_NAME_STR, F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), nullptr, Size), 64);
  EXPECT_EQ(B.GetCertIssuerName(CERT_X500_NAME_STR, F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), nullptr, Size), 64);
  PCCERT_CONTEXT Ca = CertOf(F.CaDer);
  EXPECT_EQ(B.CertName(Ca), L"");
  CertFreeCertificateContext(Ca);
}

TEST_F(CapiNames, HashAlgIdForSignerCertificate) {
  PCCERT_CONTEXT User = CertOf(F.UserDer);
  EXPECT_EQ(B.GetHashAlgIDByOID(User, L"32780"), 32780u);
  EXPECT_EQ(B.GetHashAlgIDByOID(User, kSha1Oid), static_cast<DWORD>(CALG_SHA1));
  EXPECT_EQ(B.GetHashAlgIDByOID(User, L"1.2.3.4.5.6.7"), 0u);
  // A GOST R 34.10-2012 256-bit key decides whatever hash is named.
  CERT_INFO Info = *User->pCertInfo;
  Info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<char*>("1.2.643.7.1.1.1.1");
  CERT_CONTEXT Gost = *User;
  Gost.pCertInfo = &Info;
  EXPECT_EQ(B.GetHashAlgIDByOID(&Gost, kSha1Oid), 0x8021u);
  // A decimal ALG_ID still wins over the key's own hash.
  EXPECT_EQ(B.GetHashAlgIDByOID(&Gost, L"32772"), 32772u);
  CertFreeCertificateContext(User);
}

TEST_F(CapiOids, ProviderAlgorithmSupportByOid) {
  struct { const char* Oid; bool Supported; } Cases[] = {
      {"1.3.14.3.2.26", true},           // sha1 (hash group)
      {"1.2.840.113549.1.1.5", true},    // sha1RSA: its hash is offered
      {"1.2.840.113549.2.5", true},      // md5
      {"1.2.643.2.2.9", false},          // GOST R 34.11-94: not offered by rsaenh
      {"1.2.3.4.5.6.7", false},          // unknown OID
  };
  for (auto& C : Cases) {
    // Preset to the opposite value, so the test shows that the call wrote it.
    bool Supported = !C.Supported;
    EXPECT_EQ(B.CheckAlgSupport(C.Oid, Supported), 0) << C.Oid;
    EXPECT_EQ(Supported, C.Supported) << C.Oid;
  }
  bool Supported = true;
  // A provider that cannot be acquired gives a nonzero result and leaves Supported false.
  EXPECT_NE(B.CheckAlgSupportEx("1.3.14.3.2.26", Supported, L"No Such Provider", PROV_RSA_FULL), 0);
  EXPECT_FALSE(Supported);
}

}  // namespace
