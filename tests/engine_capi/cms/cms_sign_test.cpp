// Detached CMS signatures made by the binding with the test PKI's user key
// (the key borrowed as the key cache hands it out), checked by the Linux
// openssl command; the signer data read back out of signatures (UID, key
// device, carried certificate, signature value, signing time), also out of
// messages that openssl signed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CmsTestUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Dotted OIDs of SHA-1 and SHA-256, passed to SignMessage as text.
const std::string kHashSha1 = "1.3.14.3.2.26";
const std::string kHashSha256 = "2.16.840.1.101.3.4.2.1";

class CapiSign : public TCmsTest {};

TEST_F(CapiSign, DetachedSignatureWithExactSizeVerifiesWithOpenssl) {
  // Both forms must verify; without a certificate in the message, openssl gets the user
  // certificate through -certfile in OpensslVerify.
  for (bool IncCert : {true, false}) {
    SCOPED_TRACE(IncCert ? "with certificate" : "without certificate");
    TBytes Sig = SignDetached(kData, kHashSha256, IncCert);
    ASSERT_FALSE(Sig.empty());
    EXPECT_EQ(OpensslVerifyDetached(Sig, kData, !IncCert), 0) << FLastOpensslOutput;
    TBytes Other = kData;
    // Flipping one bit of the content must make openssl reject the same signature.
    Other[0] ^= 1;
    EXPECT_NE(OpensslVerifyDetached(Sig, Other, !IncCert), 0);
  }
}

TEST_F(CapiSign, TooSmallBufferGivesFiveAndTheExactSize) {
  TSignKey Key(Binding());
  ASSERT_TRUE(Key.Ok());
  // A capacity of 0 turns the first call into a size query: the too-small code, with Size set to
  // the exact length.
  int32_t Size = 0;
  std::vector<uint8_t> Out(8192, 0xEE);
  EXPECT_EQ(Binding().SignMessage(kData.data(), static_cast<DWORD>(kData.size()), Out.data(), Size, Ident(),
                                  kHashSha1, true, Key.Param(), 0, nullptr, 0, nullptr),
            CapiBufferTooSmall);
  ASSERT_GT(Size, 0);
  // The 0xEE fill shows that no byte was written when the answer was too small.
  EXPECT_EQ(Out[0], 0xEE);
  // One byte short must still fail and must report the same exact size back.
  int32_t Short = Size - 1;
  EXPECT_EQ(Binding().SignMessage(kData.data(), static_cast<DWORD>(kData.size()), Out.data(), Short, Ident(),
                                  kHashSha1, true, Key.Param(), 0, nullptr, 0, nullptr),
            CapiBufferTooSmall);
  EXPECT_EQ(Short, Size);
  EXPECT_EQ(Out[0], 0xEE);
  int32_t Exact = Size;
  ASSERT_EQ(Binding().SignMessage(kData.data(), static_cast<DWORD>(kData.size()), Out.data(), Exact, Ident(),
                                  kHashSha1, true, Key.Param(), 0, nullptr, 0, nullptr),
            0);
  EXPECT_EQ(Exact, Size);
  // The byte just past the exact length keeps its fill, so the signer wrote nothing beyond Size.
  // This needs Size to stay under 8192.
  EXPECT_EQ(Out[static_cast<size_t>(Size)], 0xEE);
  Out.resize(static_cast<size_t>(Exact));
  EXPECT_EQ(OpensslVerifyDetached(Out, kData, false), 0) << FLastOpensslOutput;
}

// The signature made on a worker thread for a token provider (rsaenh under a
// "TOKEN" name) is the same kind of signature.
TEST_F(CapiSign, TokenProviderSignsOnTheWorkerAndOpensslAccepts) {
  ExpectProviderAlias(kTokenProvider, PROV_RSA_AES);
  TCryptoAPI20_DLL Token(kTokenProvider, 0, 0);
  ASSERT_TRUE(Token.FIsSelectedProviderLoaded);
  // The thread flag must turn the binding into a threaded token provider before signing, which the
  // assertion below requires.
  Token.ImportNeedThreadFlag(true);
  ASSERT_TRUE(Token.IsThreadedTokenProvider());
  TSignKey Key(Token);
  ASSERT_TRUE(Key.Ok());
  std::vector<uint8_t> Out(8192);
  int32_t Size = static_cast<int32_t>(Out.size());
  ASSERT_EQ(Token.SignMessage(kData.data(), static_cast<DWORD>(kData.size()), Out.data(), Size, Ident(), kHashSha1,
                              true, Key.Param(), 0, nullptr, 0, nullptr),
            0);
  Out.resize(static_cast<size_t>(Size));
  EXPECT_EQ(OpensslVerifyDetached(Out, kData, false), 0) << FLastOpensslOutput;
}

TEST_F(CapiSign, DeviceAttributeIsReadBackOnlyInItsOwnForm) {
  struct TCase {
    const char* Name;
    std::vector<TAttr> Unauth;
    std::string Expected;
  };
  // Expected results: the device text is read back only when it is the first unsigned attribute,
  // ends in a zero byte and fits in 1024 octets; the returned text has no trailing zero.
  const std::string Device = "[Aladdin Token JC 0]:JC_0123";
  std::string Long(1030, 'x');
  const TCase Cases[] = {
      {"device text with its zero", {DeviceAttr(Device + std::string(1, '\0'))}, Device},
      {"no zero at the end", {DeviceAttr(Device)}, ""},
      {"over 1024 octets", {DeviceAttr(Long + std::string(1, '\0'))}, ""},
      {"device not the first attribute", {OtherAttr(), DeviceAttr(Device + std::string(1, '\0'))}, ""},
      {"no attributes", {}, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBytes Sig = SignDetached(kData, kHashSha1, true, {}, C.Unauth);
    ASSERT_FALSE(Sig.empty());
    EXPECT_EQ(Binding().GetSignDeviceFromSign(Sig.data(), static_cast<DWORD>(Sig.size())), C.Expected);
  }
  // Bytes that are not a signature give an empty device text.
  EXPECT_EQ(Binding().GetSignDeviceFromSign(kData.data(), static_cast<DWORD>(kData.size())), "");
}

TEST_F(CapiSign, SignerUidCertificateAndSignatureValueReadBack) {
  TBytes Sig = SignDetached(kData, kHashSha1, true);
  ASSERT_FALSE(Sig.empty());

  // Serial-number UIDs come from the signer identifier alone.
  TPubKeyIdentifiers SnIdent = Ident();
  SnIdent.aUIDLocation = L"SN";
  std::wstring Uid;
  ASSERT_EQ(Binding().GetSignerUID(Sig.data(), static_cast<DWORD>(Sig.size()), SnIdent, Uid), 0);
  // The SN location gives the signer's serial most significant byte first, the same text SerialHex
  // builds from the certificate.
  EXPECT_EQ(Uid, SerialHex(Pki().UserDer));

  std::string Pem;
  ASSERT_EQ(Binding().GetSignCert(Sig.data(), static_cast<DWORD>(Sig.size()), Pem), 0);
  ASSERT_FALSE(Pem.empty());
  // The PEM text carries its terminating zero inside the string; PemToDerBytes reads only up to
  // it.
  EXPECT_EQ(Pem.back(), '\0');
  EXPECT_EQ(PemToDerBytes(Pem), Pki().UserDer);
  TBytes NoCert = SignDetached(kData, kHashSha1, false);
  // A signature made without the certificate has none to return, so the call fails.
  EXPECT_NE(Binding().GetSignCert(NoCert.data(), static_cast<DWORD>(NoCert.size()), Pem), 0);

  // The signature value as openssl reads it out of the message.
  const TBytes Expected = OpensslSignatureValue(Sig);
  ASSERT_FALSE(Expected.empty()) << FLastOpensslOutput;
  int32_t Len = 0;
  // Form 1 is the raw value. A null buffer with Len 0 is a size query that succeeds and sets Len.
  ASSERT_EQ(Binding().GetPureSign(Sig.data(), static_cast<DWORD>(Sig.size()), 1, nullptr, Len), 0);
  ASSERT_EQ(Len, static_cast<int32_t>(Expected.size()));
  TBytes Raw(static_cast<size_t>(Len));
  // One byte short gives the too-small code and restores Len to the full size.
  int32_t Short = Len - 1;
  EXPECT_EQ(Binding().GetPureSign(Sig.data(), static_cast<DWORD>(Sig.size()), 1, Raw.data(), Short),
            CapiBufferTooSmall);
  EXPECT_EQ(Short, Len);
  ASSERT_EQ(Binding().GetPureSign(Sig.data(), static_cast<DWORD>(Sig.size()), 1, Raw.data(), Len), 0);
  EXPECT_EQ(Raw, Expected);
  // Other forms: hex text as UTF-16, two characters a byte.
  int32_t HexLen = 0;
  ASSERT_EQ(Binding().GetPureSign(Sig.data(), static_cast<DWORD>(Sig.size()), 2, nullptr, HexLen), 0);
  // Form 2 is UTF-16 hex: two characters per byte at two bytes per character, so at least four
  // times the raw length.
  EXPECT_GE(HexLen, Len * 4);
}

TEST_F(CapiSign, SigningTimeReport) {
  // 14:07:09 UTC on 5 March 2024.
  SYSTEMTIME T{2024, 3, 2, 5, 14, 7, 9, 0};
  TBytes Sig = SignDetached(kData, kHashSha1, true, {SigningTimeAttr(T)});
  ASSERT_FALSE(Sig.empty());
  // The report is one line: "SignTime=" then day-month-two-digit-year and the time, ended by CRLF.
  EXPECT_EQ(Binding().GetSignReport(Sig.data(), static_cast<DWORD>(Sig.size())), L"SignTime=05-03-24 14:07:09\r\n");

  TBytes Plain = SignDetached(kData, kHashSha1, true);
  // A signature without a signing time, and data that is not a signature, both give an empty
  // report.
  EXPECT_EQ(Binding().GetSignReport(Plain.data(), static_cast<DWORD>(Plain.size())), L"");
  EXPECT_EQ(Binding().GetSignReport(kData.data(), static_cast<DWORD>(kData.size())), L"");

  // openssl writes a signing time of its own: one line of today.
  TBytes Foreign = OpensslSign(kData, true);
  ASSERT_FALSE(Foreign.empty()) << FLastOpensslOutput;
  const std::wstring Report = Binding().GetSignReport(Foreign.data(), static_cast<DWORD>(Foreign.size()));
  SYSTEMTIME Now;
  GetSystemTime(&Now);
  wchar_t Day[16];
  // Today's UTC date in the report's DD-MM-YY form. The size check below then requires exactly one
  // line of the same shape.
  swprintf(Day, 16, L"%02u-%02u-%02u ", Now.wDay, Now.wMonth, Now.wYear % 100);
  EXPECT_EQ(Report.rfind(std::wstring(L"SignTime=") + Day, 0), 0u) << Report;
  EXPECT_EQ(Report.size(), std::wstring(L"SignTime=05-03-24 14:07:09\r\n").size());
}

TEST_F(CapiSign, OpensslSignatureValueAndSignerReadThroughTheBinding) {
  TBytes Foreign = OpensslSign(kData, true);
  ASSERT_FALSE(Foreign.empty()) << FLastOpensslOutput;
  TPubKeyIdentifiers SnIdent = Ident();
  SnIdent.aUIDLocation = L"SN";
  std::wstring Uid;
  // An openssl signature names its signer by issuer and serial, so the SN UID works without the
  // binding having made the message.
  ASSERT_EQ(Binding().GetSignerUID(Foreign.data(), static_cast<DWORD>(Foreign.size()), SnIdent, Uid), 0);
  EXPECT_EQ(Uid, SerialHex(Pki().UserDer));
  const TBytes Expected = OpensslSignatureValue(Foreign);
  // Len starts as the buffer's capacity and comes back as the value's length, which the resize
  // keeps.
  int32_t Len = 4096;
  TBytes Raw(4096);
  ASSERT_EQ(Binding().GetPureSign(Foreign.data(), static_cast<DWORD>(Foreign.size()), 1, Raw.data(), Len), 0);
  Raw.resize(static_cast<size_t>(Len));
  EXPECT_EQ(Raw, Expected);
}

// Quirk: Wine's CryptSignMessage refuses the CMS-sized parameter record; the
// size that the quirk layer gives is taken.
TEST_F(CapiSign, QuirkCmsSizedSignParametersAreRefusedOnWine) {
  TSignKey Key(Binding());
  ASSERT_TRUE(Key.Ok());
  CapiQuirks::TCmsSignMessagePara P{};
  // The record is given the full size of the CMS-sized structure; on Wine this is refused with
  // E_INVALIDARG.
  P.Para.cbSize = sizeof P;
  P.Para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  P.Para.pSigningCert = Key.Param().aSignCert;
  std::string Oid = kHashSha1;
  P.Para.HashAlgorithm.pszObjId = Oid.data();
  const BYTE* Blocks[] = {kData.data()};
  DWORD Sizes[] = {static_cast<DWORD>(kData.size())};
  // A null output buffer makes these calls size queries, so a positive Size proves the accepted
  // call did the signing work.
  DWORD Size = 0;
  if (CapiQuirks::IsWine()) {
    SetLastError(0);
    EXPECT_FALSE(CryptSignMessage(&P.Para, TRUE, 1, Blocks, Sizes, nullptr, &Size)) << "quirk gone";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  }
  // With every CMS field left zero, the layer gives a size that CryptSignMessage accepts.
  P.Para.cbSize = CapiQuirks::SignMessageParaSize(P);
  EXPECT_TRUE(CryptSignMessage(&P.Para, TRUE, 1, Blocks, Sizes, nullptr, &Size)) << GetLastError();
  EXPECT_GT(Size, 0u);
  // A CMS field in use keeps the CMS size.
  char Rsa[] = szOID_RSA_RSA;
  // Once a CMS field is set, the layer must keep the full size rather than drop the field.
  P.HashEncryptionAlgorithm.pszObjId = Rsa;
  EXPECT_EQ(CapiQuirks::SignMessageParaSize(P), static_cast<DWORD>(sizeof P));
}

// Quirk: Wine's CryptMsgGetParam has no CMSG_ENCRYPTED_DIGEST; the layer reads
// the same value out of the signer information.
TEST_F(CapiSign, QuirkEncryptedDigestComesFromTheSignerInfo) {
  TBytes Sig = SignDetached(kData, kHashSha1, true);
  // Opened as detached with no content supplied, because only the signer information is read.
  HCRYPTMSG Msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr,
                                       nullptr);
  ASSERT_NE(Msg, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(Msg, Sig.data(), static_cast<DWORD>(Sig.size()), TRUE));
  DWORD Size = 0;
  if (CapiQuirks::IsWine()) {
    EXPECT_FALSE(CryptMsgGetParam(Msg, CMSG_ENCRYPTED_DIGEST, 0, nullptr, &Size)) << "quirk gone";
  }
  std::vector<BYTE> Digest;
  // The layer's value must equal the signature value that asn1parse shows for the same message.
  EXPECT_TRUE(CapiQuirks::GetEncryptedDigest(Binding(), Msg, 0, Digest));
  EXPECT_EQ(TBytes(Digest.begin(), Digest.end()), OpensslSignatureValue(Sig));
  CryptMsgClose(Msg);
}

// Quirk: Wine's verification functions release the provider handle of the
// verification record; through the layer the binding's own verify context
// survives valid, wrong and undecodable signatures.
TEST_F(CapiSign, QuirkVerificationKeepsTheBindingsProvider) {
  const TBytes Sig = SignDetached(kData, kHashSha1, true);
  ASSERT_FALSE(Sig.empty());
  TBytes Changed = kData;
  Changed[0] ^= 1;
  // The record uses the binding's own provider handle, which must stay usable through every case
  // below.
  CRYPT_VERIFY_MESSAGE_PARA Para{sizeof Para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                 Binding().FProviderHandle.Get(), nullptr, nullptr};
  struct {
    const TBytes& Data;
    DWORD SigSize;
    BOOL Ok;
  } Cases[] = {{kData, static_cast<DWORD>(Sig.size()), TRUE}, {Changed, static_cast<DWORD>(Sig.size()), FALSE},
               {kData, 10, FALSE}, {kData, static_cast<DWORD>(Sig.size()), TRUE}};
  for (auto& C : Cases) {
    const BYTE* Blocks[] = {C.Data.data()};
    DWORD Sizes[] = {static_cast<DWORD>(C.Data.size())};
    PCCERT_CONTEXT Cert = nullptr;
    EXPECT_EQ(CapiQuirks::VerifyDetachedMessageSignature(Binding(), &Para, 0, Sig.data(), C.SigSize, 1, Blocks,
                                                         Sizes, &Cert),
              C.Ok);
    if (Cert) CertFreeCertificateContext(Cert);
    DWORD Size = 0;
    // Asking for the provider name fails once the handle has been released, so this checks the
    // handle after each case.
    ASSERT_TRUE(CryptGetProvParam(Binding().FProviderHandle.Get(), PP_NAME, nullptr, &Size, 0)) << GetLastError();
  }

  // Without the layer Wine does take a reference away.
  if (CapiQuirks::IsWine()) {
    HCRYPTPROV Prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&Prov, nullptr, kAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    // The added reference gives the context two references before the unwrapped verification.
    ASSERT_TRUE(CryptContextAddRef(Prov, nullptr, 0));
    Para.hCryptProv = Prov;
    const BYTE* Blocks[] = {kData.data()};
    DWORD Sizes[] = {static_cast<DWORD>(kData.size())};
    PCCERT_CONTEXT Cert = nullptr;
    EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&Para, 0, Sig.data(), static_cast<DWORD>(Sig.size()), 1, Blocks,
                                                    Sizes, &Cert));
    if (Cert) CertFreeCertificateContext(Cert);
    EXPECT_TRUE(CryptReleaseContext(Prov, 0));
    // A second release can fail only if the verification took one reference away.
    EXPECT_FALSE(CryptReleaseContext(Prov, 0)) << "the quirk is gone: the context had two references left";
  }
}

// Quirk: with signed attributes, Wine's verification does not compare the
// message digest with the data; the layer does.
TEST_F(CapiSign, QuirkChangedDataUnderSignedAttributesIsCaughtByTheLayer) {
  // openssl cms -sign adds signed attributes by default, so the digest of the data sits among the
  // signed attributes.
  const TBytes Theirs = OpensslSign(kData, true);
  ASSERT_FALSE(Theirs.empty()) << FLastOpensslOutput;
  TBytes Changed = kData;
  Changed[5] ^= 4;
  // A provider of 0 lets CryptoAPI choose its default provider for the plain call.
  CRYPT_VERIFY_MESSAGE_PARA Para{sizeof Para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
  const BYTE* Blocks[] = {Changed.data()};
  DWORD Sizes[] = {static_cast<DWORD>(Changed.size())};
  PCCERT_CONTEXT Cert = nullptr;
  const BOOL Raw = CryptVerifyDetachedMessageSignature(&Para, 0, Theirs.data(), static_cast<DWORD>(Theirs.size()), 1,
                                                       Blocks, Sizes, &Cert);
  if (Cert) CertFreeCertificateContext(Cert);
  Cert = nullptr;
  if (CapiQuirks::IsWine()) {
    EXPECT_TRUE(Raw) << "the quirk is gone";
  }
  Para.hCryptProv = Binding().FProviderHandle.Get();
  SetLastError(0);
  EXPECT_FALSE(CapiQuirks::VerifyDetachedMessageSignature(Binding(), &Para, 0, Theirs.data(),
                                                          static_cast<DWORD>(Theirs.size()), 1, Blocks, Sizes, &Cert));
  // The layer reports a hash mismatch and hands back no certificate.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  EXPECT_EQ(Cert, nullptr);
  // The same data unchanged passes.
  Blocks[0] = kData.data();
  EXPECT_TRUE(CapiQuirks::VerifyDetachedMessageSignature(Binding(), &Para, 0, Theirs.data(),
                                                         static_cast<DWORD>(Theirs.size()), 1, Blocks, Sizes, &Cert));
  // The certificate from the passing call is freed.
  if (Cert) CertFreeCertificateContext(Cert);
}

}  // namespace
