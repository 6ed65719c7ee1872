// Verification of detached CMS signatures and bare signature values with the
// test PKI: signatures of the binding and of the openssl command, with and
// without the signer's certificate inside, changed data and changed
// signatures; the signer's certificate is the one in the current user's "MY"
// store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmsTestUtil.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

const std::string kSha1 = "1.3.14.3.2.26";
const int32_t kBadSignature = static_cast<int32_t>(NTE_BAD_SIGNATURE);
const int32_t kBadHash = static_cast<int32_t>(CRYPT_E_HASH_VALUE);
const int32_t kAnyFailure = -999;  // a value above the modulus: the provider's own error

class CapiVerify : public TCmsTest {
 protected:
  static void SetUpTestSuite() {
    if (TestPki().Ok) InstallUserCertInMyStore();
  }
  int32_t Verify(const TBytes& Data, const TBytes& Sig, bool VerifyCert, std::wstring& Signer, bool& WOCert,
                 int32_t OutType = 1) {
    TPubKeyIdentifiers I = Ident();
    I.aVerifyCert = VerifyCert;
    // The chain ends in the PKI's root, which only the engine's own root
    // store (the CA folder) makes trusted.
    I.aCACertificate = PkiTrustFolder();
    I.aCRLPath = PkiTrustFolder();
    Signer.clear();
    return Binding().VerifySign(Data.data(), static_cast<DWORD>(Data.size()), Sig.data(),
                                static_cast<DWORD>(Sig.size()), I, OutType, Signer, WOCert);
  }
  // The byte of the signature value flipped (the value is the last
  // 256-byte run of the message).
  TBytes WithBadValue(TBytes Sig) {
    const TBytes Value = OpensslSignatureValue(Sig);
    for (size_t i = Sig.size() - Value.size() + 1; i-- > 0;)
      if (std::equal(Value.begin(), Value.end(), Sig.begin() + static_cast<std::ptrdiff_t>(i))) {
        Sig[i + 10] ^= 0x40;
        break;
      }
    return Sig;
  }
};

TEST_F(CapiVerify, BindingSignaturesWithAndWithoutTheCertificate) {
  const TBytes WithCert = SignDetached(kData, kSha1, true);
  const TBytes NoCert = SignDetached(kData, kSha1, false);
  ASSERT_FALSE(WithCert.empty());
  ASSERT_FALSE(NoCert.empty());
  std::wstring Signer;
  bool WOCert = true;
  EXPECT_EQ(Verify(kData, WithCert, false, Signer, WOCert), 0);
  EXPECT_EQ(Signer, Pki().UserUID);
  EXPECT_FALSE(WOCert);
  EXPECT_EQ(Verify(kData, WithCert, true, Signer, WOCert), 0);
  EXPECT_EQ(Signer, Pki().UserUID);

  // No certificate inside: only with certificate verification, against the
  // store copy.
  EXPECT_EQ(Verify(kData, NoCert, false, Signer, WOCert), 48);
  EXPECT_EQ(Verify(kData, NoCert, true, Signer, WOCert), 0);
  EXPECT_TRUE(WOCert);
  EXPECT_EQ(Signer, Pki().UserUID);
}

// Out type 2: the signer's certificate report (its header followed directly
// by its report) in place of the UID.
TEST_F(CapiVerify, SignerReportIsTheHeaderThenTheReportOfTheSignersCertificate) {
  const TBytes WithCert = SignDetached(kData, kSha1, true);
  ASSERT_FALSE(WithCert.empty());
  std::wstring Report;
  bool WOCert = true;
  ASSERT_EQ(Verify(kData, WithCert, false, Report, WOCert, 2), 0);
  TPubKeyIdentifiers I = Ident();
  I.aCACertificate = PkiTrustFolder();
  I.aCRLPath = PkiTrustFolder();
  std::wstring Header, Body;
  bool IsCert = false;
  const TBytes& User = Pki().UserDer;
  ASSERT_EQ(Binding().GetPublicKeyReportHeaderByCertBuffer(I, User.data(), static_cast<DWORD>(User.size()), Header),
            0);
  ASSERT_EQ(Binding().GetPublicKeyReportByCertBuffer(User.data(), static_cast<DWORD>(User.size()), IsCert, Body), 0);
  EXPECT_EQ(Report, Header + Body);
  EXPECT_NE(Report.find(L"\r\nThmb="), std::wstring::npos);
}

TEST_F(CapiVerify, ChangedDataOrSignatureIsRefused) {
  TBytes Changed = kData;
  Changed[3] ^= 1;
  const TBytes Ours = SignDetached(kData, kSha1, true);
  const TBytes OursNoCert = SignDetached(kData, kSha1, false);
  const TBytes Theirs = OpensslSign(kData, true);
  const TBytes TheirsNoCert = OpensslSign(kData, true, true);
  ASSERT_FALSE(Theirs.empty()) << FLastOpensslOutput;
  struct {
    const char* Name;
    const TBytes& Data;
    TBytes Sig;
    int32_t Code;
  } Cases[] = {
      {"binding, changed data", Changed, Ours, kBadSignature},
      {"binding, changed signature", kData, WithBadValue(Ours), kBadSignature},
      {"binding without certificate, changed data", Changed, OursNoCert, kBadSignature},
      {"binding without certificate, changed signature", kData, WithBadValue(OursNoCert), kBadSignature},
      // Signed attributes: the digest of the data is inside them.
      {"openssl, changed data", Changed, Theirs, kBadHash},
      {"openssl, changed signature", kData, WithBadValue(Theirs), kBadSignature},
      {"openssl without certificate, changed data", Changed, TheirsNoCert, kBadHash},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::wstring Signer;
    bool WOCert = false;
    EXPECT_EQ(Verify(C.Data, C.Sig, true, Signer, WOCert), C.Code);
    EXPECT_TRUE(Signer.empty());
  }
}

TEST_F(CapiVerify, OpensslSignaturesVerifyThroughTheBinding) {
  for (bool NoCerts : {false, true}) {
    SCOPED_TRACE(NoCerts ? "-nocerts" : "with certificate");
    const TBytes Sig = OpensslSign(kData, true, NoCerts);
    ASSERT_FALSE(Sig.empty()) << FLastOpensslOutput;
    std::wstring Signer;
    bool WOCert = !NoCerts;
    EXPECT_EQ(Verify(kData, Sig, true, Signer, WOCert), 0);
    EXPECT_EQ(Signer, Pki().UserUID);
    EXPECT_EQ(WOCert, NoCerts);
  }
}

// A correct signature is still refused when its signer is not in the local
// store, or when the signer's chain does not end in a root of the engine.
TEST_F(CapiVerify, SignerOutsideTheStoreOrWithoutTrustedRootIsRefused) {
  const TBytes ByCa = OpensslSign(kData, true, false, "inter");
  ASSERT_FALSE(ByCa.empty()) << FLastOpensslOutput;
  std::wstring Signer;
  bool WOCert = true;
  EXPECT_EQ(Verify(kData, ByCa, true, Signer, WOCert), static_cast<int32_t>(CRYPT_E_NOT_FOUND));
  EXPECT_TRUE(Signer.empty());

  const TBytes ByUser = OpensslSign(kData, true);
  TPubKeyIdentifiers NoRoots = Ident();
  NoRoots.aVerifyCert = true;
  EXPECT_EQ(Binding().VerifySign(kData.data(), static_cast<DWORD>(kData.size()), ByUser.data(),
                                 static_cast<DWORD>(ByUser.size()), NoRoots, 1, Signer, WOCert),
            65);  // the engine's root store is empty: the chain stops below the root
  EXPECT_TRUE(Signer.empty());
}

// The signer's chain is built once per verification: by the store look-up
// when verification on signing is set, else by the signer check.
TEST_F(CapiVerify, TheSignersChainIsCheckedOnce) {
  const TBytes Sig = SignDetached(kData, kSha1, true);
  ASSERT_FALSE(Sig.empty());
  // The serial number as the log writes it: hex bytes, most significant first.
  std::wstring UserSerial;
  {
    PCCERT_CONTEXT C = PkiCert(Pki().UserDer);
    ASSERT_NE(C, nullptr);
    const CRYPT_INTEGER_BLOB& N = C->pCertInfo->SerialNumber;
    for (DWORD i = N.cbData; i-- > 0;) {
      wchar_t Hex[3];
      swprintf(Hex, 3, L"%02X", N.pbData[i]);
      UserSerial += Hex;
    }
    CertFreeCertificateContext(C);
  }
  for (bool OnSign : {true, false}) {
    SCOPED_TRACE(OnSign);
    TPubKeyIdentifiers I = Ident();
    I.aVerifyCert = true;
    I.aVerifyCertOnSign = OnSign;
    I.aCACertificate = PkiTrustFolder();
    I.aCRLPath = PkiTrustFolder();
    std::wstring Signer;
    bool WOCert = true;
    TDebugLines Log;
    EXPECT_EQ(Binding().VerifySign(kData.data(), static_cast<DWORD>(kData.size()), Sig.data(),
                                   static_cast<DWORD>(Sig.size()), I, 1, Signer, WOCert),
              0);
    int Checks = 0;
    for (const std::wstring& L : Log.Lines())
      if (L == L"VerifyCertEx - VerifySingleCertInLocalStore start! " + UserSerial) ++Checks;
    EXPECT_EQ(Checks, 1);
  }
}

TEST_F(CapiVerify, OutputKindsAndSettings) {
  const TBytes Sig = SignDetached(kData, kSha1, true);
  std::wstring Signer;
  bool WOCert = false;
  EXPECT_EQ(Verify(kData, Sig, false, Signer, WOCert, 3), -1);
  TPubKeyIdentifiers NoUid = Ident();
  NoUid.aUIDLocation.clear();
  EXPECT_EQ(Binding().VerifySign(kData.data(), static_cast<DWORD>(kData.size()), Sig.data(),
                                 static_cast<DWORD>(Sig.size()), NoUid, 1, Signer, WOCert),
            20);

  // The UID at a subject attribute is read from the store copy.
  std::wstring Uid;
  EXPECT_EQ(Binding().GetSignerUID(Sig.data(), static_cast<DWORD>(Sig.size()), Ident(), Uid), 0);
  EXPECT_EQ(Uid, Pki().UserUID);
}

// A bare signature value, little-endian as CryptSignHash makes it or
// big-endian as openssl makes it.
TEST_F(CapiVerify, BareSignatureValuesInBothByteOrders) {
  HCRYPTPROV Prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&Prov, Pki().UserContainer.c_str(), Pki().ProvName.c_str(), Pki().ProvType, 0));
  HCRYPTHASH Hash = 0;
  ASSERT_TRUE(CryptCreateHash(Prov, CALG_SHA1, 0, 0, &Hash));
  ASSERT_TRUE(CryptHashData(Hash, kData.data(), static_cast<DWORD>(kData.size()), 0));
  TBytes Little(512);
  DWORD Len = static_cast<DWORD>(Little.size());
  ASSERT_TRUE(CryptSignHashW(Hash, AT_KEYEXCHANGE, nullptr, 0, Little.data(), &Len));
  Little.resize(Len);
  CryptDestroyHash(Hash);
  CryptReleaseContext(Prov, 0);

  TBytes Big(Little.rbegin(), Little.rend());
  TBytes Changed = kData;
  Changed[1] ^= 2;
  struct {
    const char* Name;
    const TBytes& Data;
    TBytes Sig;
    bool Invert;
    int32_t Code;
  } Cases[] = {
      {"little-endian", kData, Little, false, 0},
      {"big-endian inverted", kData, Big, true, 0},
      {"big-endian not inverted", kData, Big, false, kAnyFailure},
      {"changed data", Changed, Little, false, kBadSignature},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::wstring Signer;
    TBytes Sig = C.Sig;
    const int32_t r = Binding().VerifyPureSign(Pki().UserDer.data(), static_cast<int32_t>(Pki().UserDer.size()),
                                               C.Data.data(), static_cast<int32_t>(C.Data.size()), Sig.data(),
                                               static_cast<int32_t>(Sig.size()), Ident(), L"1.3.14.3.2.26", C.Invert,
                                               Signer);
    if (C.Code == kAnyFailure) {
      EXPECT_NE(r, 0);
    } else {
      EXPECT_EQ(r, C.Code);
    }
    EXPECT_EQ(Signer, C.Code == 0 ? Pki().UserUID : L"");
    // The caller's buffer stays reversed after an inverted check.
    EXPECT_EQ(Sig, C.Invert ? TBytes(C.Sig.rbegin(), C.Sig.rend()) : C.Sig);
  }

  // openssl's value (big-endian) of the same data, with the PEM certificate.
  TBytes Pem;
  ASSERT_TRUE(ReadFileToBytes(Pki().Dir + L"user.pem", Pem));
  TBytes Theirs = OpensslDgstSign(kData);
  ASSERT_FALSE(Theirs.empty()) << FLastOpensslOutput;
  std::wstring Signer;
  EXPECT_EQ(Binding().VerifyPureSign(Pem.data(), static_cast<int32_t>(Pem.size()), kData.data(),
                                     static_cast<int32_t>(kData.size()), Theirs.data(),
                                     static_cast<int32_t>(Theirs.size()), Ident(), L"1.3.14.3.2.26", true, Signer),
            0);
  EXPECT_EQ(Signer, Pki().UserUID);
}

}  // namespace
