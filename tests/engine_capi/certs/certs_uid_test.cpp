// Certificate UIDs at every UID location and the search by serial number
// through the user's issuer and the issuer list.
#include <gtest/gtest.h>

#include "BindingTestUtil.h"
#include "CertFixtures.h"
#include "capi2_h.h"

namespace {

// Fixture shared by the UID and search tests: F is the certificate fixture set, checked in SetUp,
// and B is a binding built with an empty provider name and zero flags, so these tests touch only
// its certificate helpers.
class CapiUid : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertFixtures().Ok) << "fixture: " << CertFixtures().Error;
  }
  const TCertFixtures& F = CertFixtures();
  TCryptoAPI20_DLL B{L"", 0, 0};
};

// Each case reads one UID location from one certificate; the serial locations give upper-case hex
// and the OID locations give attribute text.
TEST_F(CapiUid, UidAtEveryLocation) {
  PCCERT_CONTEXT User = CertOf(F.UserDer);
  PCCERT_CONTEXT Ca = CertOf(F.CaDer);
  PCCERT_CONTEXT Other = CertOf(F.OtherDer);
  ASSERT_TRUE(User && Ca && Other);
  struct { PCCERT_CONTEXT Cert; const wchar_t* Location; std::wstring UID; } Cases[] = {
      {User, L"SN", L"01000A"},
      {User, L"QOR_SN", L"01000A"},
      {Other, L"SN", L"7F11"},
      {Ca, L"SN", L"01"},
      {User, L"2.5.4.3", L"Иванов Иван Иванович"},
      {User, L"2.5.4.12", L"Директор"},
      {User, L"2.5.4.11", L"Второй отдел"},  // the last of two wins
      {Ca, L"2.5.4.3", L"Тестовый УЦ"},
      {User, L"sn", L""},                    // case-sensitive: an attribute OID "sn"
      {User, L"2.5.4.4", L""},              // no such attribute
  };
  for (auto& C : Cases) {
    // Seeded with a non-empty value so the empty expectations prove the method clears the output
    // when nothing matches, rather than leaving it alone.
    std::wstring UID = L"old";
    B.GetUIDFromCertContext(C.Cert, C.Location, UID);
    EXPECT_EQ(UID, C.UID) << C.Location;
  }
  // CryptoAPI holds the serial least significant byte first: 0A 00 01.
  EXPECT_EQ(User->pCertInfo->SerialNumber.cbData, 3u);
  // Together with the "01000A" expectations, this byte order shows that the SN locations reverse
  // the stored serial: 0A 00 01 becomes "01000A".
  EXPECT_EQ(User->pCertInfo->SerialNumber.pbData[0], 0x0A);
  for (auto C : {User, Ca, Other}) CertFreeCertificateContext(C);
}

// Adds a memory store that holds the user, other and stranger certificates; neither CA is in the
// store, so the search can only find them as issuers through the binding's own fields.
class CapiFindBySN : public CapiUid {
 protected:
  void SetUp() override {
    CapiUid::SetUp();
    if (IsSkipped()) return;
    Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(Store, nullptr);
    // ADD_ALWAYS stores every encoding as given, even a duplicate, so the store content does not
    // depend on how the store matches certificates.
    for (const TBytes* D : {&F.UserDer, &F.OtherDer, &F.StrangerDer})
      ASSERT_TRUE(CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, D->data(), static_cast<DWORD>(D->size()),
                                                   CERT_STORE_ADD_ALWAYS, nullptr));
  }
  void TearDown() override {
    if (Store) CertCloseStore(Store, 0);
  }
  // The binding frees both certificates through its own free function on Reset. Each call replaces
  // the user certificate, and with the flag it appends another CA2 entry to the issuer list.
  void UseUserAndIssuers(bool WithIssuerList) {
    B.FFileUserCert.Reset(CertOf(F.UserDer), B.FCertFreeCertificateContext);
    if (WithIssuerList) {
      B.FIssuerCertificateList.emplace_back();
      B.FIssuerCertificateList.back().Cert.Reset(CertOf(F.Ca2Der), B.FCertFreeCertificateContext);
    }
  }
  // Takes ownership of C and frees it, so a context passed here must not be used afterwards.
  std::wstring SubjectCn(PCCERT_CONTEXT C) {
    std::wstring Cn;
    B.GetUIDFromCertContext(C, L"2.5.4.3", Cn);
    CertFreeCertificateContext(C);
    return Cn;
  }
  HCERTSTORE Store = nullptr;
};

TEST_F(CapiFindBySN, SerialFoundThroughTheUsersIssuerOrTheIssuerList) {
  UseUserAndIssuers(true);
  TDebugLines Lines;
  // With no reference certificate, the text decides; "01000A" is found under the issuer of the
  // user certificate before the issuer list is tried.
  PCCERT_CONTEXT Found = B.FindCertBySN(L"01000A", Store, nullptr);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(SubjectCn(Found), L"Иванов Иван Иванович");
  EXPECT_TRUE(Lines.Has(L"FIND CERT BY SN - Cert found for (issuer = current user cert issuer)!"));

  // 7F11 exists under CA2 and CA3; only CA2 is in the issuer list.
  Lines.Clear();
  Found = B.FindCertBySN(L"7F11", Store, nullptr);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(SubjectCn(Found), L"Петров Пётр");
  EXPECT_TRUE(Lines.Has(L"FIND CERT BY SN - Assign Issuer 0 (SN=01)!"));
  EXPECT_TRUE(Lines.Has(L"FIND CERT BY SN=7F11 - Finish Result - NOT NULL."));
}

TEST_F(CapiFindBySN, SerialsOutsideTheKnownIssuersAndBadTextAreNotFound) {
  UseUserAndIssuers(false);
  TDebugLines Lines;
  // Without an issuer list, a serial that is not under the user's issuer has nowhere else to be
  // looked up.
  EXPECT_EQ(B.FindCertBySN(L"7F11", Store, nullptr), nullptr);  // no issuer list
  EXPECT_TRUE(Lines.Has(L"FIND CERT BY SN - Issuer Count: 0"));
  UseUserAndIssuers(true);
  // Odd length, empty, non-hex, and a well-formed serial that no stored certificate has.
  for (const wchar_t* SN : {L"1000A", L"", L"ZZ", L"0BAD"}) {
    Lines.Clear();
    EXPECT_EQ(B.FindCertBySN(SN, Store, nullptr), nullptr) << SN;
  }
  Lines.Clear();
  EXPECT_EQ(B.FindCertBySN(L"1000A", Store, nullptr), nullptr);
  // Shows the odd-length text is rejected before any store search is logged.
  EXPECT_FALSE(Lines.HasPrefix(L"FIND CERT BY SN - CertFindCertificateInStore"));  // odd length: no search
}

TEST_F(CapiFindBySN, ReferenceCertificateDecidesAndTheTextIsIgnored) {
  PCCERT_CONTEXT Ref = CertOf(F.StrangerDer);
  // The reference certificate alone picks the result: the stranger comes back although its serial
  // differs from the text, and no user or issuer list was set.
  PCCERT_CONTEXT Found = B.FindCertBySN(L"01000A", Store, Ref);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(SubjectCn(Found), L"Чужой");
  CertFreeCertificateContext(Ref);
}

}  // namespace
