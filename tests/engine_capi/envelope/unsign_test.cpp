// Signature removal: the content of an attached signature made by openssl,
// taken out as DER, base64 and PEM, with and without checks.
#include <algorithm>
#include <string>
#include <vector>

#include "EnvelopeFixture.h"
#include "capi_quirks.h"

namespace {

const wchar_t kAesProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

class CapiUnsign : public TEnvelopeTest {
 protected:
  // An attached CMS signature of Data by the user, made by openssl; Form is
  // DER or PEM; NoCerts leaves the certificate out.
  Bytes OpensslSigned(const std::string& Data, const char* Form, bool NoCerts = false, const char* Md = "sha256") {
    Peer.Write("data.bin", ToBytes(Data));
    Openssl(std::string("cms -sign -nodetach -binary -in data.bin -out signed.out -outform ") + Form + " -md " + Md +
            " -signer " + PkiFile("user.pem") + " -inkey " + PkiFile("user.key") + (NoCerts ? " -nocerts" : ""));
    return Peer.Read("signed.out");
  }
};

// Settings for the checked removal: the signer's copy in the current user's
// "MY" store, the chain ended in the test PKI's root (CA folder).
TPubKeyIdentifiers CheckedIdent() {
  TPubKeyIdentifiers I;
  I.aUIDLocation = TestPki().UidLocation;
  I.aContainerNameLocation = L"2.5.4.3";
  I.aAbonentCertPath = L"MY";
  I.aCACertificate = PkiTrustFolder();
  I.aCRLPath = PkiTrustFolder();
  I.aVerifyCert = true;
  return I;
}

// The message with the first occurrence of From in its content changed to To.
Bytes Tampered(Bytes Msg, const std::string& From, const std::string& To) {
  auto At = std::search(Msg.begin(), Msg.end(), From.begin(), From.end());
  EXPECT_NE(At, Msg.end());
  if (At != Msg.end()) std::copy(To.begin(), To.end(), At);
  return Msg;
}

TEST_F(CapiUnsign, QuirkAChangedContentFailsTheSignerCheck) {
  PCCERT_CONTEXT User = PkiCert(Pki().UserDer);
  ASSERT_TRUE(User);
  for (const char* Md : {"sha1", "sha256"}) {
    const Bytes Good = OpensslSigned("pay 100 to Ivanov", "DER", true, Md);
    const Bytes Bad = Tampered(Good, "100", "900");
    for (const bool Intact : {true, false}) {
      const Bytes& Msg = Intact ? Good : Bad;
      HCRYPTMSG H = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
      ASSERT_TRUE(H);
      ASSERT_TRUE(CryptMsgUpdate(H, Msg.data(), static_cast<DWORD>(Msg.size()), TRUE));
      SetLastError(0);
      const BOOL Ok = CapiQuirks::VerifyDecodedSignature(B, H, User->pCertInfo);
      if (Intact) {
        EXPECT_TRUE(Ok) << Md << " " << std::hex << GetLastError();
      } else {
        EXPECT_FALSE(Ok) << Md;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_HASH_VALUE)) << Md;
      }
      CryptMsgClose(H);
    }
  }
  CertFreeCertificateContext(User);
}

// An attached message that carries the signer's certificate verifies through
// the layer again and again on the binding's verify context. Under Wine the
// call alone frees a provider that holds one reference while it still needs
// it, and fails.
TEST_F(CapiUnsign, QuirkAttachedMessageVerifiesAndKeepsTheBindingsProvider) {
  const Bytes Msg = OpensslSigned("attached", "DER", false, "sha1");
  ASSERT_FALSE(Msg.empty());
  PCCERT_CONTEXT User = PkiCert(Pki().UserDer);
  ASSERT_TRUE(User);
  CRYPT_VERIFY_MESSAGE_PARA Para{sizeof Para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, B.FProviderHandle.Get(),
                                 nullptr, nullptr};
  Bytes Out(Msg.size());
  DWORD OutSize = 0;
  for (int Round = 0; Round < 2; ++Round) {
    OutSize = static_cast<DWORD>(Out.size());
    PCCERT_CONTEXT Signer = nullptr;
    ASSERT_TRUE(CapiQuirks::VerifyMessageSignature(B, &Para, 0, Msg.data(), static_cast<DWORD>(Msg.size()),
                                                   Out.data(), &OutSize, &Signer))
        << std::hex << GetLastError();
    EXPECT_EQ(std::string(Out.begin(), Out.begin() + OutSize), "attached");
    ASSERT_TRUE(Signer);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, Signer->pCertInfo, User->pCertInfo));
    CertFreeCertificateContext(Signer);
    DWORD Size = 0;
    EXPECT_TRUE(CryptGetProvParam(B.FProviderHandle.Get(), PP_NAME, nullptr, &Size, 0));
  }
  CertFreeCertificateContext(User);

  if (CapiQuirks::IsWine()) {
    HCRYPTPROV Prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&Prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Para.hCryptProv = Prov;
    OutSize = static_cast<DWORD>(Out.size());
    SetLastError(0);
    EXPECT_FALSE(CryptVerifyMessageSignature(&Para, 0, Msg.data(), static_cast<DWORD>(Msg.size()), Out.data(),
                                             &OutSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CryptReleaseContext(Prov, 0)) << "the quirk is gone: the context was not released";
  }
}

// The checked removal of openssl's attached messages, with the signer's
// certificate inside and without it (then the store copy is the signer).
// SHA-256 needs the AES type of rsaenh as the binding's provider.
TEST_F(CapiUnsign, CheckedRemovalWithAndWithoutTheSignersCertificate) {
  InstallUserCertInMyStore();
  const std::string Data = "платёжное поручение 42";
  TCryptoAPI20_DLL Aes{kAesProvider, 0, 0};
  const struct {
    TCryptoAPI20_DLL& Binding;
    const char* Md;
  } Cases[] = {{B, "sha1"}, {Aes, "sha1"}, {Aes, "sha256"}};
  for (auto& C : Cases)
    for (const bool NoCerts : {false, true}) {
      SCOPED_TRACE(std::string(C.Md) + (&C.Binding == &B ? " RSA_FULL" : " RSA_AES") +
                   (NoCerts ? " -nocerts" : " with certificate"));
      const Bytes Msg = OpensslSigned(Data, "DER", NoCerts, C.Md);
      ASSERT_FALSE(Msg.empty());
      ASSERT_EQ(C.Binding.MessageHasCertificates(Msg.data(), static_cast<DWORD>(Msg.size())), !NoCerts);
      Bytes Buf = Msg;
      DWORD Size = static_cast<DWORD>(Buf.size());
      std::wstring Signer;
      ASSERT_EQ(C.Binding.RemoveSign(Buf.data(), Size, CheckedIdent(), Signer), 0);
      EXPECT_EQ(std::string(Buf.begin(), Buf.begin() + Size), Data);
      EXPECT_EQ(Signer, Pki().UserUID);

      // Changed content: refused, the buffer as it was.
      Bytes Bad = Tampered(Msg, "42", "43");
      const Bytes BadCopy = Bad;
      Size = static_cast<DWORD>(Bad.size());
      Signer.clear();
      EXPECT_EQ(C.Binding.RemoveSign(Bad.data(), Size, CheckedIdent(), Signer),
                static_cast<int32_t>(CRYPT_E_HASH_VALUE));
      EXPECT_EQ(Bad, BadCopy);
      EXPECT_EQ(Size, BadCopy.size());
    }
}

// A signer outside the local store: the store search's error, buffer and
// signer untouched. A signer in the store whose chain fails the checks: that
// error, but the signer is told.
TEST_F(CapiUnsign, CheckedRemovalRefusesUnknownAndUntrustedSigners) {
  InstallUserCertInMyStore();
  TCryptoAPI20_DLL Aes{kAesProvider, 0, 0};
  Peer.Write("data.bin", ToBytes("content"));
  Openssl("cms -sign -nodetach -binary -in data.bin -out byca.der -outform DER -md sha256 -signer " +
          PkiFile("inter.pem") + " -inkey " + PkiFile("inter.key"));
  const Bytes ByCa = Peer.Read("byca.der");
  ASSERT_FALSE(ByCa.empty());
  Bytes Buf = ByCa;
  DWORD Size = static_cast<DWORD>(Buf.size());
  std::wstring Signer = L"untouched";
  EXPECT_EQ(Aes.RemoveSign(Buf.data(), Size, CheckedIdent(), Signer), static_cast<int32_t>(CRYPT_E_NOT_FOUND));
  EXPECT_EQ(Buf, ByCa);
  EXPECT_EQ(Size, ByCa.size());
  EXPECT_EQ(Signer, L"untouched");

  // The chain is checked with and without the certificate in the message,
  // by the store look-up (OnSign) or after it.
  for (const bool NoCerts : {false, true})
    for (const bool OnSign : {false, true}) {
      SCOPED_TRACE(std::string(NoCerts ? "-nocerts" : "with certificate") + (OnSign ? ", on sign" : ""));
      TPubKeyIdentifiers NoRoots = CheckedIdent();
      NoRoots.aCACertificate.clear();
      NoRoots.aVerifyCertOnSign = OnSign;
      const Bytes Msg = OpensslSigned("content", "DER", NoCerts);
      Buf = Msg;
      Size = static_cast<DWORD>(Buf.size());
      Signer.clear();
      EXPECT_EQ(Aes.RemoveSign(Buf.data(), Size, NoRoots, Signer), 65);
      EXPECT_EQ(Buf, Msg);
      if (!OnSign) {
        EXPECT_EQ(Signer, Pki().UserUID);
      }
    }

  TPubKeyIdentifiers NoUid = CheckedIdent();
  NoUid.aUIDLocation.clear();
  EXPECT_EQ(Aes.RemoveSign(Buf.data(), Size, NoUid, Signer), 20);
}

TEST_F(CapiUnsign, ContentComesOutOfDerBase64AndPem) {
  const std::string Data = "подписанный текст";
  const Bytes Der = OpensslSigned(Data, "DER");
  const Bytes Pem = OpensslSigned(Data, "PEM");
  ASSERT_FALSE(Der.empty());
  ASSERT_FALSE(Pem.empty());

  Bytes Buf = Der;
  DWORD Size = static_cast<DWORD>(Buf.size());
  ASSERT_EQ(B.RemoveSignFromCMSDer(Buf.data(), Size), 0);
  EXPECT_EQ(std::string(Buf.begin(), Buf.begin() + Size), Data);

  // PEM with the PKCS7 armour, and the bare base64.
  std::string Text = ToString(Pem);
  const std::string Pkcs7 = [&] {
    std::string T = Text;
    for (auto [From, To] : {std::pair<std::string, std::string>{"BEGIN CMS", "BEGIN PKCS7"}, {"END CMS", "END PKCS7"}})
      T.replace(T.find(From), From.size(), To);
    return T;
  }();
  const std::string Base64 = [&] {
    const size_t Begin = Text.find('\n') + 1;
    return Text.substr(Begin, Text.find("-----END") - Begin);
  }();
  for (const std::string& Form : {Pkcs7, Base64}) {
    Bytes In = ToBytes(Form);
    DWORD InSize = static_cast<DWORD>(In.size());
    ASSERT_EQ(B.RemoveSignFromCMS(In.data(), InSize), 0) << Form;
    EXPECT_EQ(std::string(In.begin(), In.begin() + InSize), Data) << Form;
  }
  Buf = Der;
  Size = static_cast<DWORD>(Buf.size());
  ASSERT_EQ(B.RemoveSignFromCMS(Buf.data(), Size), 0);
  EXPECT_EQ(std::string(Buf.begin(), Buf.begin() + Size), Data);
}

TEST_F(CapiUnsign, NotASignedMessageFailsAndKeepsTheInput) {
  const Bytes Junk = ToBytes("\x30\x03\x02\x01\x01 not a message");
  Bytes Buf = Junk;
  DWORD Size = static_cast<DWORD>(Buf.size());
  EXPECT_NE(B.RemoveSignFromCMSDer(Buf.data(), Size), 0);
  EXPECT_EQ(Buf, Junk);
  EXPECT_EQ(Size, Junk.size());
}

}  // namespace
