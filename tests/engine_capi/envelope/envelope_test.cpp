// Message encryption and decryption: envelopes that openssl opens, openssl's
// envelopes opened with the user's key, the capacity of the caller's buffer,
// a message for another recipient, and the IV workaround under Wine.
#include <string>
#include <vector>

#include "DerCodec.h"
#include "EnvelopeFixture.h"
#include "capi_quirks.h"

namespace {

const std::string kDes3 = szOID_RSA_DES_EDE3_CBC;
const std::string kDes = szOID_OIWSEC_desCBC;

class CapiEnvelope : public TEnvelopeTest {
 protected:
  void SetUp() override {
    TEnvelopeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    User = PkiCert(Pki().UserDer);
    Corr = PkiCert(Pki().CorrDer);
    ASSERT_TRUE(User && Corr);
  }
  void TearDown() override {
    if (User) CertFreeCertificateContext(User);
    if (Corr) CertFreeCertificateContext(Corr);
  }

  // The binding's envelope of Data for the recipients, in a buffer with room.
  Bytes Encrypt(std::vector<PCCERT_CONTEXT> To, const std::string& Data, const std::string& Alg = kDes3) {
    Bytes Buf = ToBytes(Data);
    Buf.resize(Data.size() + 4096);
    DWORD Size = static_cast<DWORD>(Data.size());
    const int32_t R = B.EncryptForRecipients(Buf.data(), Size, static_cast<DWORD>(Buf.size()), Alg, B.FProviderHandle.Get(), To);
    EXPECT_EQ(R, 0);
    Buf.resize(R == 0 ? Size : 0);
    return Buf;
  }

  // Opens Msg in place with a key of the PKI through the binding's
  // decryption set-up; the result code.
  int32_t Decrypt(const TBytes& CertDer, const std::wstring& Container, Bytes& Msg) {
    TPkiKey Key(CertDer, Container);
    EXPECT_NE(Key.Param.aSignProv.hProv, 0u);
    TDecryptKeyParam Param;
    Param.aKeyParam = Key.Param;
    int32_t R = B.PrepareDecryptStore(Param);
    if (R != 0) return R;
    DWORD Size = static_cast<DWORD>(Msg.size());
    R = B.DecryptWithParam(Msg.data(), Size, Param);
    CertCloseStore(Param.aDecrStore, 0);
    if (R == 0) Msg.resize(Size);
    return R;
  }

  // Single DES lives in openssl's legacy provider.
  std::string OpensslDecrypt(const Bytes& Msg, const char* Key, const char* Cert) {
    Peer.Write("env.der", Msg);
    Openssl(std::string("cms -decrypt -provider default -provider legacy -binary -inform DER -in env.der") +
            " -out plain.bin -inkey " + PkiFile(Key) + " -recip " + PkiFile(Cert));
    return ToString(Peer.Read("plain.bin"));
  }

  PCCERT_CONTEXT User = nullptr;
  PCCERT_CONTEXT Corr = nullptr;
};

TEST_F(CapiEnvelope, OpensslOpensWhatTheBindingEncryptsForOneAndTwoRecipients) {
  const std::string Data = "Платёжное поручение №1, сумма 100.00";
  Bytes One = Encrypt({User}, Data);
  EXPECT_EQ(OpensslDecrypt(One, "user.key", "user.pem"), Data);

  Bytes Two = Encrypt({User, Corr}, Data);
  EXPECT_EQ(OpensslDecrypt(Two, "user.key", "user.pem"), Data);
  EXPECT_EQ(OpensslDecrypt(Two, "corr.key", "corr.pem"), Data);

  // Single DES too; and the binding opens its own envelopes.
  Bytes Des = Encrypt({Corr}, Data, kDes);
  EXPECT_EQ(OpensslDecrypt(Des, "corr.key", "corr.pem"), Data);
  ASSERT_EQ(Decrypt(Pki().UserDer, Pki().UserContainer, Two), 0);
  EXPECT_EQ(ToString(Two), Data);
}

TEST_F(CapiEnvelope, TheBindingOpensOpensslEnvelopesWithTheUsersKey) {
  // Lengths around the cipher block: the first block depends on the IV, and
  // content shorter than a block sits entirely in it.
  for (const size_t Length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}}) {
    std::string Data(Length, '\0');
    for (size_t i = 0; i < Length; ++i) Data[i] = static_cast<char>('A' + i % 26);
    Peer.Write("plain.txt", ToBytes(Data));
    for (const char* To : {"user.pem", "corr.pem user.pem"}) {
      std::string Recipients;
      for (std::string Rest = To; !Rest.empty();) {
        const size_t Blank = Rest.find(' ');
        Recipients += " " + PkiFile(Rest.substr(0, Blank).c_str());
        Rest = Blank == std::string::npos ? "" : Rest.substr(Blank + 1);
      }
      Openssl("cms -encrypt -des3 -binary -outform DER -in plain.txt -out env.der" + Recipients);
      Bytes Msg = Peer.Read("env.der");
      ASSERT_FALSE(Msg.empty());
      ASSERT_EQ(Decrypt(Pki().UserDer, Pki().UserContainer, Msg), 0) << Length << " to " << To;
      EXPECT_EQ(ToString(Msg), Data) << Length << " to " << To;
    }
  }
}

TEST_F(CapiEnvelope, AMessageForAnotherRecipientLeavesTheBufferUnchanged) {
  const Bytes Msg = Encrypt({Corr}, "for the correspondent only");
  Bytes Buf = Msg;
  EXPECT_EQ(Decrypt(Pki().UserDer, Pki().UserContainer, Buf), static_cast<int32_t>(CRYPT_E_NO_DECRYPT_CERT));
  EXPECT_EQ(Buf, Msg);
}

TEST_F(CapiEnvelope, AShortBufferGetsTheNeededSizeAndKeepsTheData) {
  const std::string Data = "data that grows when it is enveloped";
  PCCERT_CONTEXT To[] = {User};
  std::vector<PCCERT_CONTEXT> Recipients(std::begin(To), std::end(To));
  // Room for the data only: the message is always longer.
  Bytes Buf = ToBytes(Data);
  DWORD Size = static_cast<DWORD>(Data.size());
  ASSERT_EQ(B.EncryptForRecipients(Buf.data(), Size, static_cast<DWORD>(Buf.size()), kDes3, B.FProviderHandle.Get(),
                                   Recipients),
            CapiBufferTooSmall);
  EXPECT_GT(Size, Data.size());
  EXPECT_EQ(ToString(Buf), Data);
  // Exactly the reported size is enough.
  const DWORD Needed = Size;
  Buf.resize(Needed);
  Size = static_cast<DWORD>(Data.size());
  ASSERT_EQ(B.EncryptForRecipients(Buf.data(), Size, Needed, kDes3, B.FProviderHandle.Get(), Recipients), 0);
  EXPECT_EQ(Size, Needed);
  EXPECT_EQ(OpensslDecrypt(Buf, "user.key", "user.pem"), Data);
}

// The size query of the message function (the layer under Wine answers it
// without encrypting) gives the exact size of the message, a block one byte
// short gets ERROR_MORE_DATA and that size, for content lengths around the
// cipher block and one or two recipients.
TEST_F(CapiEnvelope, TheAnsweredSizeIsTheMessagesSizeAndAShortBlockGetsIt) {
  CRYPT_ENCRYPT_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  Para.hCryptProv = B.FProviderHandle.Get();
  Para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
  for (const size_t Length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}}) {
    const std::string Data(Length, 'q');
    const BYTE* Plain = reinterpret_cast<const BYTE*>(Data.data());
    for (const DWORD Count : {DWORD{1}, DWORD{2}}) {
      PCCERT_CONTEXT To[] = {User, Corr};
      DWORD Size = 0;
      ASSERT_TRUE(B.FCryptEncryptMessage(&Para, Count, To, Plain, static_cast<DWORD>(Length), nullptr, &Size));
      const DWORD Answered = Size;
      Bytes Msg(Answered + 16, 0xEE);
      Size = Answered - 1;
      SetLastError(0);
      EXPECT_FALSE(B.FCryptEncryptMessage(&Para, Count, To, Plain, static_cast<DWORD>(Length), Msg.data(), &Size));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA)) << Length;
      EXPECT_EQ(Size, Answered) << Length;
      Size = static_cast<DWORD>(Msg.size());
      ASSERT_TRUE(B.FCryptEncryptMessage(&Para, Count, To, Plain, static_cast<DWORD>(Length), Msg.data(), &Size));
      EXPECT_EQ(Size, Answered) << Length << " to " << Count;
      EXPECT_EQ(Msg[Answered], 0xEE);
      Msg.resize(Size);
      if (Length == 0) continue;
      Bytes Opened = Msg;
      ASSERT_EQ(Decrypt(Pki().UserDer, Pki().UserContainer, Opened), 0) << Length;
      EXPECT_EQ(ToString(Opened), Data);
      if (Length == 9) {
        EXPECT_EQ(OpensslDecrypt(Msg, "user.key", "user.pem"), Data) << Count;
      }
    }
  }
}

// The content-encryption parameters of an envelope.
Bytes CipherParameters(const Bytes& Msg) {
  Der::Reader Ci(Der::ReadSingle(Der::ByteSpan(Msg.data(), Msg.size())).Content);
  Ci.ReadOid();
  Der::Reader Ed = Ci.Enter(Der::ContextConstructed(0)).Enter(Der::TagSequence);
  Ed.Read(Der::TagInteger);
  Ed.Read(Der::TagSet);
  Der::Reader Eci = Ed.Enter(Der::TagSequence);
  Eci.ReadOid();
  Der::Reader Alg = Eci.Enter(Der::TagSequence);
  Alg.ReadOid();
  if (Alg.AtEnd()) return {};
  Der::ByteSpan P = Alg.Read().Whole;
  return Bytes(P.begin(), P.end());
}

TEST_F(CapiEnvelope, QuirkUnderWineEnvelopesCarryAFreshIv) {
  if (!CapiQuirks::IsWine()) GTEST_SKIP() << "Windows writes the IV itself";
  EXPECT_EQ(B.FCryptEncryptMessage, &CapiQuirks::EncryptMessage);
  // What Wine's own function writes: NULL parameters, no IV.
  CRYPT_ENCRYPT_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  Para.hCryptProv = B.FProviderHandle.Get();
  Para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
  PCCERT_CONTEXT To[] = {User};
  const BYTE Plain[] = "x";
  DWORD Size = 0;
  ASSERT_TRUE(CryptEncryptMessage(&Para, 1, To, Plain, 1, nullptr, &Size));
  Bytes Wine(Size);
  ASSERT_TRUE(CryptEncryptMessage(&Para, 1, To, Plain, 1, Wine.data(), &Size));
  Wine.resize(Size);
  EXPECT_EQ(CipherParameters(Wine), (Bytes{Der::TagNull, 0}));
  // Such an envelope still opens (its content was encrypted under a zero IV).
  ASSERT_EQ(Decrypt(Pki().UserDer, Pki().UserContainer, Wine), 0);
  EXPECT_EQ(ToString(Wine), "x");

  // The binding's: an OCTET STRING of 8 bytes, new for every message.
  const Bytes A = CipherParameters(Encrypt({User}, "same"));
  const Bytes C = CipherParameters(Encrypt({User}, "same"));
  ASSERT_EQ(A.size(), 10u);
  EXPECT_EQ(A[0], Der::TagOctetString);
  EXPECT_EQ(A[1], 8);
  EXPECT_NE(A, C);
}

}  // namespace
