// Chain verification: one result code per trust error, the issuer walk of
// an ignored untrusted root, completeness of revocation information, and the
// own revocation check against the issuer store's lists.
#include <gtest/gtest.h>

#include "BindingTestUtil.h"
#include "StoresTestUtil.h"
#include "capi_quirks.h"

namespace {

TEST(CapiTrustStatus, OneCodePerStatus) {
  struct { DWORD Status; int32_t Code; } Cases[] = {
      {0, 0},           {0x40, 0},        {0x41, 49},  {0x10021, 65}, {0x21, 54}, {0x1, 49},  {0x2, 50},
      {0x4, 51},        {0x8, 52},        {0x10, 53},  {0x20, 54},    {0x80, 56}, {0x10000, 65},
      {0x100, 7},       {0x01000000, 7},  {0x104, 51},
  };
  for (auto& C : Cases) EXPECT_EQ(TCryptoAPI20_DLL::TrustStatusToCode(C.Status), C.Code) << std::hex << C.Status;
}

TEST(CapiTrustStatus, CrlTimeText) {
  EXPECT_EQ(TCryptoAPI20_DLL::CRLTimeToText(FILETIME{0, 0}), L"NULL");
  SYSTEMTIME T{2024, 3, 0, 5, 14, 7, 9, 0};
  FILETIME Ft;
  SystemTimeToFileTime(&T, &Ft);
  EXPECT_EQ(TCryptoAPI20_DLL::CRLTimeToText(Ft), L"05-03-2024 14:07:09 (GMT)");
}

class CapiChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!P.Ok) GTEST_FAIL() << P.Error;
    Id = PkiIdent();
    Id.aVerifyCert = true;
  }
  // Loads the objects with the CA files and revocation lists given.
  void Load(std::initializer_list<std::pair<const wchar_t*, const TBytes*>> CaFiles,
            std::initializer_list<std::pair<const wchar_t*, const TBytes*>> Crls) {
    Id.aCACertificate = Dir.Sub(L"ca");
    for (auto& F : CaFiles) Dir.Put(std::wstring(L"ca\\") + F.first, *F.second);
    Id.aCRLPath = Dir.Sub(L"crl");
    for (auto& F : Crls) Dir.Put(std::wstring(L"crl\\") + F.first, *F.second);
    ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  }
  int32_t Check(const TBytes& Der) {
    PCCERT_CONTEXT C = PkiCert(Der);
    const int32_t r = B.CheckCertValidity(C, Id);
    CertFreeCertificateContext(C);
    return r;
  }
  const TTestPki& P = TestPki();
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Id;
  TScratchDir Dir;
};

TEST_F(CapiChain, TrustErrorsInTheLocalEngine) {
  Load({{L"root.cer", &P.RootDer}, {L"inter.cer", &P.InterDer}}, {});
  EXPECT_EQ(Check(P.UserDer), 0);
  EXPECT_EQ(Check(P.ExpiredDer), 49);
  // Wine's chain engine does not report CERT_TRUST_IS_NOT_VALID_FOR_USAGE
  // (neither for a requested usage nor for an issuer without certificate
  // signing), so the wrong-usage code is checked through the status table.
  Id.aVerifyCert = false;
  EXPECT_EQ(Check(P.ExpiredDer), 0);  // no chain at all
}

// The root is known (in the issuer store) but not one of the engine's roots.
TEST_F(CapiChain, RootNotHeldByTheEngineIsUnknown) {
  ASSERT_EQ(B.IncludeNewRootCACertInRootStore(Id, P.RootDer.data(), DWORD(P.RootDer.size()), true), 0);
  Load({{L"inter.cer", &P.InterDer}}, {});
  EXPECT_EQ(CertCount(B.FRootStore.Get()), 0u);
  EXPECT_EQ(Check(P.UserDer), 54);
}

// The chain engine's additional store: the issuer store's certificates
// without those of the engine's root store (it holds them as roots), made
// anew when a CA joins later; the issuer store itself keeps them all.
TEST_F(CapiChain, EngineIssuerStoreLeavesOutTheEnginesRoots) {
  struct {
    const char* Name;
    bool RootIgnored;  // handed over as a root not to be installed
    std::vector<std::pair<const wchar_t*, const TBytes*>> CaFiles;
    const TBytes* JoinedLater;
    bool RootInEngineStore;
    int32_t Code;
  } Cases[] = {
      {"root and intermediate in the CA folder", false, {{L"root.cer", &P.RootDer}, {L"inter.cer", &P.InterDer}},
       nullptr, false, 0},
      {"intermediate joined after loading", false, {{L"root.cer", &P.RootDer}}, &P.InterDer, false, 0},
      {"ignored root, not one of the engine's roots", true, {{L"inter.cer", &P.InterDer}}, nullptr, true, 54},
  };
  for (auto& C : Cases) {
    TCryptoAPI20_DLL E{L"", 0, 0};
    TScratchDir Ca, Extra;
    TPubKeyIdentifiers I = Id;
    if (C.RootIgnored) {
      ASSERT_EQ(E.IncludeNewRootCACertInRootStore(I, P.RootDer.data(), DWORD(P.RootDer.size()), true), 0) << C.Name;
    }
    for (auto& F : C.CaFiles) Ca.Put(F.first, *F.second);
    I.aCACertificate = Ca.Path();
    ASSERT_EQ(E.InitPublicKeyObjects(I, false), 0) << C.Name;
    if (C.JoinedLater) {
      Extra.Put(L"joined.cer", *C.JoinedLater);
      ASSERT_EQ(E.IncludeNewCACertInList(Extra.File(L"joined.cer")), 0) << C.Name;
    }
    ASSERT_TRUE(E.FChainSet && E.FChainSet->Engine) << C.Name;
    const HCERTSTORE EngineStore = E.FChainSet->Additional.Get();
    ASSERT_NE(EngineStore, nullptr) << C.Name;
    EXPECT_NE(EngineStore, E.FIssuerCertificateStore.Get()) << C.Name;
    EXPECT_TRUE(StoreHas(EngineStore, P.InterDer)) << C.Name;
    EXPECT_EQ(StoreHas(EngineStore, P.RootDer), C.RootInEngineStore) << C.Name;
    EXPECT_TRUE(StoreHas(E.FIssuerCertificateStore.Get(), P.RootDer)) << C.Name;
    EXPECT_TRUE(StoreHas(E.FIssuerCertificateStore.Get(), P.InterDer)) << C.Name;
    PCCERT_CONTEXT User = PkiCert(P.UserDer);
    EXPECT_EQ(E.CheckCertValidity(User, I), C.Code) << C.Name;
    CertFreeCertificateContext(User);
  }
}

// An ignored untrusted root: the issuer path must be in the issuer store and
// the engine's own lists must cover every CA of the chain.
TEST_F(CapiChain, OwnRevocationCheckWithIgnoredRoot) {
  ASSERT_EQ(B.IncludeNewRootCACertInRootStore(Id, P.RootDer.data(), DWORD(P.RootDer.size()), true), 0);
  Id.aCACertificate = Dir.Sub(L"ca");
  Dir.Put(L"ca\\inter.cer", P.InterDer);
  Id.aVerifyCertIgnoreUntrustedRoot = true;
  Id.aCRLVerifyComplete = true;
  struct {
    const char* Name;
    std::vector<std::pair<const wchar_t*, const TBytes*>> Crls;
    bool TimeValid;
    const TBytes* Cert;
    int32_t Code;
  } Cases[] = {
      {"base lists, not listed", {{L"i.crl", &P.InterCrlDer}, {L"r.crl", &P.RootCrlDer}}, false, &P.UserDer, 0},
      {"base lists, listed", {{L"i.crl", &P.InterCrlDer}, {L"r.crl", &P.RootCrlDer}}, false, &P.RevokedDer, 51},
      {"no lists", {}, false, &P.UserDer, 104},
      {"only a delta list", {{L"d.crl", &P.InterDeltaCrlDer}, {L"r.crl", &P.RootCrlDer}}, false, &P.UserDer, 104},
      {"expired base list", {{L"o.crl", &P.InterOldCrlDer}, {L"r.crl", &P.RootCrlDer}}, true, &P.UserDer, 104},
      {"expired base list, time not asked", {{L"o.crl", &P.InterOldCrlDer}, {L"r.crl", &P.RootCrlDer}}, false,
       &P.UserDer, 0},
  };
  for (auto& C : Cases) {
    TScratchDir Crls;
    for (auto& F : C.Crls) Crls.Put(F.first, *F.second);
    Id.aCRLPath = Crls.Path();
    Id.aCRLVerifyTimeValid = C.TimeValid;
    ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0) << C.Name;
    ASSERT_EQ(B.FImportedCACerts.size(), 1u);
    EXPECT_EQ(CertCount(B.FRootStore.Get()), 0u);
    EXPECT_EQ(Check(*C.Cert), C.Code) << C.Name;
  }
}

TEST_F(CapiChain, IgnoredRootNeedsTheIssuerPathInTheStore) {
  Id.aVerifyCertIgnoreUntrustedRoot = true;
  Load({}, {});
  // The chain builds through the system's "CA" and "ROOT" stores, but the
  // issuer store holds neither the intermediate nor the root.
  EXPECT_EQ(Check(P.UserDer), 65);
  PCCERT_CONTEXT User = PkiCert(P.UserDer);
  EXPECT_EQ(B.CheckIssuerPathInStore(User, B.FIssuerCertificateStore.Get()), 65);
  PCCERT_CONTEXT Root = PkiCert(P.RootDer);
  EXPECT_EQ(B.CheckIssuerPathInStore(Root, B.FIssuerCertificateStore.Get()), 0);
  CertFreeCertificateContext(Root);
  CertFreeCertificateContext(User);
}

// Two CAs that issue each other, neither self-issued: the walk stops.
TEST_F(CapiChain, IssuerWalkInARingStops) {
  const TBytes A = MakeCert({{"2.5.4.3", L"Ring A"}}, {{"2.5.4.3", L"Ring B"}}, 1);
  const TBytes Bc = MakeCert({{"2.5.4.3", L"Ring B"}}, {{"2.5.4.3", L"Ring A"}}, 2);
  HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const TBytes* D : {&A, &Bc})
    ASSERT_TRUE(CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, D->data(), DWORD(D->size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
  PCCERT_CONTEXT Start = PkiCert(A);
  EXPECT_EQ(B.CheckIssuerPathInStore(Start, Store), 65);
  CertFreeCertificateContext(Start);
  CertCloseStore(Store, 0);
}

TEST_F(CapiChain, SystemEngineTrustsTheInstalledRootAndRemovesBadCertificates) {
  PCCERT_CONTEXT User = PkiCert(P.UserDer);
  EXPECT_EQ(B.VerifyCertEx(User, Id, nullptr, B.FIssuerCertificateStore.Get(), false), 0);
  CertFreeCertificateContext(User);
  PCCERT_CONTEXT Expired = PkiCert(P.ExpiredDer);
  EXPECT_EQ(B.VerifySingleCertInLocalStore(Expired, false), 49);
  CertFreeCertificateContext(Expired);

  Load({{L"inter.cer", &P.InterDer}}, {});
  ASSERT_EQ(B.IncludeCertificateBuffer(P.CorrDer.data(), int32_t(P.CorrDer.size()), Id), 0);
  Id.aRemoveBadCertFromStore = true;
  PCCERT_CONTEXT Stored = B.FindCertByUID(P.CorrUID.c_str(), P.UidLocation.c_str(), nullptr);
  ASSERT_NE(Stored, nullptr);
  EXPECT_NE(B.VerifyCertInLocalChain(Stored, Id), 0);  // no trusted root
  CertFreeCertificateContext(Stored);
  EXPECT_EQ(B.FindCertByUID(P.CorrUID.c_str(), P.UidLocation.c_str(), nullptr), nullptr);
}

TEST_F(CapiChain, SameCertificateOrSeven) {
  Load({{L"root.cer", &P.RootDer}, {L"inter.cer", &P.InterDer}}, {});
  PCCERT_CONTEXT U1 = PkiCert(P.UserDer), U2 = PkiCert(P.UserDer), C = PkiCert(P.CorrDer);
  EXPECT_EQ(B.CheckSameCertValidity(U1, U2, Id), 0);
  EXPECT_EQ(B.CheckSameCertValidity(U1, C, Id), 7);
  for (auto X : {U1, U2, C}) CertFreeCertificateContext(X);
}

// Quirk: the base and delta flags of CertGetCRLFromStore say which kind of
// list came back.
TEST_F(CapiChain, CrlFromStoreClearsTheFlagOfItsKind) {
  HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const TBytes* D : {&P.InterCrlDer, &P.InterDeltaCrlDer})
    ASSERT_TRUE(CertAddEncodedCRLToStore(Store, X509_ASN_ENCODING, D->data(), DWORD(D->size()), CERT_STORE_ADD_ALWAYS,
                                         nullptr));
  PCCERT_CONTEXT Inter = PkiCert(P.InterDer);
  int Base = 0, Delta = 0;
  PCCRL_CONTEXT Crl = nullptr;
  for (;;) {
    DWORD Flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_BASE_CRL_FLAG | CERT_STORE_DELTA_CRL_FLAG;
    Crl = CapiQuirks::GetCRLFromStore(B, Store, Inter, Crl, &Flags);
    if (!Crl) break;
    EXPECT_EQ(Flags & CERT_STORE_SIGNATURE_FLAG, 0u);
    const bool IsDelta = Crl->cbCrlEncoded == P.InterDeltaCrlDer.size();
    EXPECT_EQ(Flags & (CERT_STORE_BASE_CRL_FLAG | CERT_STORE_DELTA_CRL_FLAG),
              DWORD(IsDelta ? CERT_STORE_BASE_CRL_FLAG : CERT_STORE_DELTA_CRL_FLAG));
    (IsDelta ? Delta : Base)++;
  }
  EXPECT_EQ(Base, 1);
  EXPECT_EQ(Delta, 1);
  // Only base lists asked for: the delta list is passed over.
  DWORD Flags = CERT_STORE_BASE_CRL_FLAG;
  int Count = 0;
  while ((Crl = CapiQuirks::GetCRLFromStore(B, Store, Inter, Crl, &Flags)) != nullptr) {
    EXPECT_EQ(Crl->cbCrlEncoded, P.InterCrlDer.size());
    EXPECT_EQ(Flags, 0u);
    Flags = CERT_STORE_BASE_CRL_FLAG;
    ++Count;
  }
  EXPECT_EQ(Count, 1);
  CertFreeCertificateContext(Inter);
  CertCloseStore(Store, 0);
}

}  // namespace
