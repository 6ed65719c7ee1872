// The shared test PKI: its keys sit in rsaenh behind the certificates' key
// links, its chain and lists hang together, the UID reads at its location.
#include <gtest/gtest.h>

#include "TestPki.h"
#include "capi2_h.h"

namespace {

class TestPkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body and reports why the PKI could not be made.
    if (!TestPki().Ok) GTEST_FAIL() << TestPki().Error;
  }
  // P is the one PKI per process, made or loaded on the first TestPki() call.
  const TTestPki& P = TestPki();
};

// A SHA-1 signature of Data by the key behind the certificate's key link,
// checked with the public key of the certificate itself.
void SignAndVerify(const TBytes& Der, const std::wstring& Container) {
  PCCERT_CONTEXT Cert = PkiCert(Der, Container);
  ASSERT_NE(Cert, nullptr);
  HCRYPTPROV Prov = 0;
  DWORD Spec = 0;
  BOOL MustFree = FALSE;
  // Follows the key link set by PkiCert to the rsaenh container. MustFree tells whether this code
  // must release the returned provider.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(Cert, 0, nullptr, &Prov, &Spec, &MustFree)) << GetLastError();
  // The containers store the keys as exchange keys, and signing below uses that same key spec.
  EXPECT_EQ(Spec, static_cast<DWORD>(AT_KEYEXCHANGE));
  // sizeof includes the terminating zero; both hashes cover the same bytes, so the result is
  // unaffected.
  const BYTE Data[] = "data signed by the test key";
  HCRYPTHASH Hash = 0;
  ASSERT_TRUE(CryptCreateHash(Prov, CALG_SHA1, 0, 0, &Hash));
  ASSERT_TRUE(CryptHashData(Hash, Data, sizeof Data, 0));
  BYTE Sig[512];
  DWORD SigLen = sizeof Sig;
  ASSERT_TRUE(CryptSignHashW(Hash, Spec, nullptr, 0, Sig, &SigLen)) << GetLastError();
  CryptDestroyHash(Hash);
  if (MustFree) CryptReleaseContext(Prov, 0);

  HCRYPTPROV Verify = 0;
  // A verify-only context with no container, so the check uses only the certificate's public key.
  ASSERT_TRUE(CryptAcquireContextW(&Verify, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY Pub = 0;
  ASSERT_TRUE(CryptImportPublicKeyInfo(Verify, X509_ASN_ENCODING, &Cert->pCertInfo->SubjectPublicKeyInfo, &Pub));
  ASSERT_TRUE(CryptCreateHash(Verify, CALG_SHA1, 0, 0, &Hash));
  ASSERT_TRUE(CryptHashData(Hash, Data, sizeof Data, 0));
  EXPECT_TRUE(CryptVerifySignatureW(Hash, Sig, SigLen, Pub, nullptr, 0)) << GetLastError();
  // With one signature bit flipped, verification must fail, so the earlier success was a real
  // check.
  Sig[0] ^= 1;
  EXPECT_FALSE(CryptVerifySignatureW(Hash, Sig, SigLen, Pub, nullptr, 0));
  CryptDestroyHash(Hash);
  CryptDestroyKey(Pub);
  CryptReleaseContext(Verify, 0);
  CertFreeCertificateContext(Cert);
}

TEST_F(TestPkiTest, KeysInContainersMatchTheirCertificates) {
  SignAndVerify(P.UserDer, P.UserContainer);
  SignAndVerify(P.CorrDer, P.CorrContainer);
}

TEST_F(TestPkiTest, ChainListsAndValidity) {
  PCCERT_CONTEXT Root = PkiCert(P.RootDer), Inter = PkiCert(P.InterDer), User = PkiCert(P.UserDer),
                 Revoked = PkiCert(P.RevokedDer), Expired = PkiCert(P.ExpiredDer);
  ASSERT_TRUE(Root && Inter && User && Revoked && Expired);
  struct { PCCERT_CONTEXT Subject, Issuer; } Links[] = {
      {Root, Root}, {Inter, Root}, {User, Inter}, {Revoked, Inter}, {Expired, Inter}};
  // Each subject's signature is checked with its issuer's public key; Root is checked against
  // itself as self-signed.
  for (auto& L : Links)
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, L.Subject->pbCertEncoded,
                                                L.Subject->cbCertEncoded, &L.Issuer->pCertInfo->SubjectPublicKeyInfo));
  // With a null time the current time is used: 0 means within validity, and 1 means past the end,
  // as for Expired.
  EXPECT_EQ(CertVerifyTimeValidity(nullptr, User->pCertInfo), 0);
  EXPECT_EQ(CertVerifyTimeValidity(nullptr, Expired->pCertInfo), 1);

  PCCRL_CONTEXT InterCrl = CertCreateCRLContext(X509_ASN_ENCODING, P.InterCrlDer.data(),
                                                static_cast<DWORD>(P.InterCrlDer.size()));
  PCCRL_CONTEXT RootCrl = CertCreateCRLContext(X509_ASN_ENCODING, P.RootCrlDer.data(),
                                               static_cast<DWORD>(P.RootCrlDer.size()));
  ASSERT_TRUE(InterCrl && RootCrl);
  EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &InterCrl->pCrlInfo->Issuer, &Inter->pCertInfo->Subject));
  EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &RootCrl->pCrlInfo->Issuer, &Root->pCertInfo->Subject));
  ASSERT_EQ(InterCrl->pCrlInfo->cCRLEntry, 1u);
  // The single entry of Inter's list is Revoked's serial number.
  EXPECT_TRUE(CertCompareIntegerBlob(&InterCrl->pCrlInfo->rgCRLEntry[0].SerialNumber,
                                     &Revoked->pCertInfo->SerialNumber));
  EXPECT_EQ(RootCrl->pCrlInfo->cCRLEntry, 0u);
  CertFreeCRLContext(InterCrl);
  CertFreeCRLContext(RootCrl);
  for (auto C : {Root, Inter, User, Revoked, Expired}) CertFreeCertificateContext(C);
}

TEST_F(TestPkiTest, UidsReadAtTheirLocation) {
  TCryptoAPI20_DLL B{L"", 0, 0};
  struct { const TBytes* Der; std::wstring UID; } Cases[] = {
      {&P.UserDer, P.UserUID}, {&P.CorrDer, P.CorrUID}, {&P.RevokedDer, L""}};
  for (auto& C : Cases) {
    PCCERT_CONTEXT Cert = PkiCert(*C.Der);
    std::wstring UID = L"old";
    B.GetUIDFromCertContext(Cert, P.UidLocation.c_str(), UID);
    EXPECT_EQ(UID, C.UID);
    CertFreeCertificateContext(Cert);
  }
  // The two UIDs differ so tests can tell user from correspondent.
  EXPECT_NE(P.UserUID, P.CorrUID);
}

TEST_F(TestPkiTest, FilesAndMyStore) {
  for (const wchar_t* Name : {L"root.cer", L"inter.pem", L"user.p12", L"corr.key", L"inter.crl", L"root.crl"})
    EXPECT_NE(GetFileAttributesW((P.Dir + Name).c_str()), INVALID_FILE_ATTRIBUTES) << Name;
  InstallUserCertInMyStore();
  HCERTSTORE My = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ASSERT_NE(My, nullptr);
  PCCERT_CONTEXT Probe = PkiCert(P.UserDer);
  // CERT_FIND_EXISTING matches the store's copy of the same encoded certificate.
  PCCERT_CONTEXT Found = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, Probe, nullptr);
  ASSERT_NE(Found, nullptr);
  DWORD Size = 0;
  // A size query with a null buffer succeeds only if the stored copy carries the key link.
  EXPECT_TRUE(CertGetCertificateContextProperty(Found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size));
  CertFreeCertificateContext(Found);
  CertFreeCertificateContext(Probe);
  CertCloseStore(My, 0);
}

}  // namespace
