// Signature removal: the content of an attached signature made by openssl,
// taken out as DER, base64 and PEM, with and without checks.
#include <algorithm>
#include <string>
#include <vector>

#include "EnvelopeFixture.h"
#include "capi_quirks.h"

namespace {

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
      const BOOL Ok = CapiQuirks::VerifySignerAndDigest(B, H, 0, User->pCertInfo, B.FProviderHandle.Get());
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
