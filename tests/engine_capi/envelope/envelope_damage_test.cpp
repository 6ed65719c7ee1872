// The envelope reader of the quirks unit against damaged input: a seeded,
// bounded loop over damaged copies of a 3DES envelope that openssl made for
// the test PKI's user. Each copy is read from a buffer that ends at a page
// without access, by the recipient search and, when it names a recipient, by
// the decryption with the user's key: nothing may crash or read past the end,
// and a refusal sets an error code.
#include <gtest/gtest.h>

#include <string>

#include "../../common/DamagedCopies.h"
#include "EnvelopeFixture.h"
#include "capi_quirks.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class CapiEnvelopeDamage : public TEnvelopeTest {
 protected:
  void SetUp() override {
    TEnvelopeTest::SetUp();
    if (HasFatalFailure()) return;
    Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(Store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, Pki().UserDer.data(),
                                                 static_cast<DWORD>(Pki().UserDer.size()), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
  }
  void TearDown() override {
    if (Store) CertCloseStore(Store, 0);
  }

  // One message through the search and the decryption; a failure text or empty.
  std::string Exercise(const damage::Bytes& Msg, const TPkiKey& Key, std::string* Content = nullptr) {
    damage::TGuardedBytes G(Msg);
    if (!G.Ok()) return "no guarded buffer";
    const DWORD Size = static_cast<DWORD>(G.Size());
    PCCERT_CONTEXT Cert = nullptr;
    if (!CapiQuirks::FindEnvelopeRecipient(G.Data(), Size, kEncoding, 1, &Store, Cert) || Cert == nullptr) {
      if (Cert) CertFreeCertificateContext(Cert);
      return {};
    }
    std::string Why;
    DWORD Need = 0;
    BOOL Ok = FALSE;
    SetLastError(0);
    if (CapiQuirks::OpenEnvelopeContent(G.Data(), Size, Cert, Key.Param.aSignProv.hProv, AT_KEYEXCHANGE, nullptr,
                                        &Need, Ok)) {
      if (!Ok) {
        if (GetLastError() == 0) Why = "the size query failed without an error code";
      } else {
        std::string Out(Need, '\0');
        DWORD Have = Need;
        SetLastError(0);
        if (CapiQuirks::OpenEnvelopeContent(G.Data(), Size, Cert, Key.Param.aSignProv.hProv, AT_KEYEXCHANGE,
                                            reinterpret_cast<BYTE*>(Out.data()), &Have, Ok) &&
            !Ok && GetLastError() == 0)
          Why = "the decryption failed without an error code";
        if (Ok && Have <= Need && Content) *Content = Out.substr(0, Have);
      }
    }
    CertFreeCertificateContext(Cert);
    return Why;
  }

  HCERTSTORE Store = nullptr;
};

TEST_F(CapiEnvelopeDamage, DamagedEnvelopesAreRefusedCleanly) {
  const std::string Data = "an envelope whose copies are damaged on purpose";
  Peer.Write("plain.txt", ToBytes(Data));
  Openssl("cms -encrypt -des3 -binary -outform DER -in plain.txt -out env.der " + PkiFile("user.pem"));
  const Bytes Msg = Peer.Read("env.der");
  ASSERT_FALSE(Msg.empty());
  TPkiKey Key(Pki().UserDer, Pki().UserContainer);
  ASSERT_NE(Key.Param.aSignProv.hProv, 0u);

  // The envelope itself is found and opened.
  std::string Content;
  ASSERT_EQ(Exercise(damage::Bytes(Msg.begin(), Msg.end()), Key, &Content), "");
  EXPECT_EQ(Content, Data);

  // 300 damaged copies, seeded: a failure names the copy.
  constexpr uint32_t kCopies = 300, kSeed = 3;
  int Failures = 0;
  for (uint32_t N = 0; N < kCopies && Failures < 10; ++N) {
    const damage::TCopy C = damage::Damaged(damage::Bytes(Msg.begin(), Msg.end()), kSeed, N);
    const std::string Why = Exercise(C.Data, Key);
    if (!Why.empty()) {
      ++Failures;
      ADD_FAILURE() << "copy " << N << " (" << C.What << "): " << Why;
    }
  }
}

}  // namespace
