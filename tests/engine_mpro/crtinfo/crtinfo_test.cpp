// The certificate parser: binding and context, PEM unwrapping, the records of
// certificates and signatures, request decoding and its codes.
#include <gtest/gtest.h>

#include "../DebugLines.h"
#include "CrtFixtures.h"
#include "crtinfo.h"
#include "mpro_quirks.h"

using namespace crtfix;
using namespace mprotest;

namespace {

// The flags of the last call and the number of calls, as the stub below saw them; tests reset the
// count before use.
DWORD gAcquireFlags = 0;
int gAcquireCalls = 0;

// A user without a default key container: only a verification context can
// be had.
BOOL WINAPI AcquireWithoutDefaultContainer(HCRYPTPROV* Prov, LPCWSTR Container, LPCWSTR Name, DWORD Type,
                                           DWORD Flags) {
  // Refuses any request without CRYPT_VERIFYCONTEXT with NTE_BAD_KEYSET and hands a verification
  // request on to the real CryptAcquireContextW.
  ++gAcquireCalls;
  gAcquireFlags = Flags;
  if (!(Flags & CRYPT_VERIFYCONTEXT)) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return FALSE;
  }
  return CryptAcquireContextW(Prov, Container, Name, Type, Flags);
}

std::string Text(const Bytes& B) { return std::string(B.begin(), B.end()); }
Bytes BytesOf(const std::string& S) { return Bytes(S.begin(), S.end()); }

}  // namespace

TEST(CrtInfoBinding, BindsEveryEntryPointAndOpensAVerificationContext) {
  DebugLines Log;
  TIntelProvider P;
  EXPECT_TRUE(P.IsLibraryLoaded());
  EXPECT_TRUE(P.IsAllFunctionInited());
  EXPECT_TRUE(P.IsInitialized());
  // The provider binds its functions from advapi32.dll when it is constructed and logs this line.
  EXPECT_TRUE(Log.Has(L"TIntelProvider.Create OK from advapi32.dll"));
  gAcquireCalls = 0;
  // With the acquire slot replaced, InitCrypto can succeed only by asking for a verification
  // context.
  P.FCryptAcquireContext = &AcquireWithoutDefaultContainer;
  EXPECT_EQ(P.InitCrypto(), 0);
  EXPECT_EQ(gAcquireCalls, 1);
  // One call, with exactly CRYPT_VERIFYCONTEXT: there is no attempt on a default container first.
  EXPECT_EQ(gAcquireFlags, static_cast<DWORD>(CRYPT_VERIFYCONTEXT));
  EXPECT_NE(P.ProviderHandle(), 0u);
  EXPECT_TRUE(Log.Has(L"GetRandomFromIntelDRV - FCryptAcquireContext"));
  // Once set, the context stays.
  EXPECT_EQ(P.InitCrypto(), 0);
  EXPECT_EQ(gAcquireCalls, 1);
}

TEST(CrtInfoBinding, TheProcessParserIsMadeOnceAndHasAContext) {
  // IntelProvider() returns the same object on every call, with a context already acquired.
  TIntelProvider& A = IntelProvider();
  TIntelProvider& B = IntelProvider();
  EXPECT_EQ(&A, &B);
  EXPECT_NE(A.ProviderHandle(), 0u);
}

TEST(CrtInfoBinding, RequestInformationDecodesUnderWineThroughTheDerCodec) {
  TIntelProvider P;
  // Windows decodes these types itself; under Wine the slot leads to the DER codec.
  if (MProQuirks::IsWine()) {
    // Under Wine the decode slot points somewhere other than crypt32's own CryptDecodeObject.
    EXPECT_NE(reinterpret_cast<void*>(P.FCryptDecodeObject), reinterpret_cast<void*>(&CryptDecodeObject));
  }
  // A PKCS #10 request's information, which Wine's crypt32 cannot decode.
  Bytes Req = Fixture("req.der");
  uint32_t Size = 0;
  // A null buffer asks for the size only, which covers the structure plus the data its pointers
  // refer to.
  ASSERT_EQ(P.GetCertificateRequestInfoByBuffer(Req, nullptr, Size), 0);
  EXPECT_GT(Size, sizeof(CERT_REQUEST_INFO));
}

TEST(CrtInfoMime, PemAndBareBase64AreDecoded) {
  const Bytes Der = Fixture("user.der");
  Bytes Pem = Fixture("user.pem");
  DebugLines Log;
  // UnMimeCert replaces the PEM text in place with the DER bytes.
  ASSERT_TRUE(UnMimeCert(Pem));
  EXPECT_EQ(Pem, Der);
  EXPECT_TRUE(Log.Has(L"UnMimeCert - OK"));
  Bytes B64 = Fixture("user.b64");
  // Bare base64 without markers is decoded too.
  ASSERT_TRUE(UnMimeCert(B64));
  EXPECT_EQ(B64, Der);
  Bytes Req = Fixture("req.pem");
  ASSERT_TRUE(UnMimeReq(Req));
  EXPECT_EQ(Req, Fixture("req.der"));
}

TEST(CrtInfoMime, FailuresLeaveTheBytesAsTheyWere) {
  struct Case {
    const char* Name;
    std::string Text;
  };
  const std::string Pem = Text(Fixture("user.pem"));
  std::string Lower = Pem;
  // The markers are matched case-sensitively, so lower-case ones fail.
  Lower.replace(Lower.find("BEGIN CERTIFICATE"), 17, "begin certificate");
  const Case Cases[] = {
      {"lower-case markers", Lower},
      {"not base64", "this is no base64 ***"},
      {"garbage in the PEM", Pem.substr(0, 80) + "#" + Pem.substr(80)},
      {"request markers", Text(Fixture("req.pem"))},
  };
  for (const Case& C : Cases) {
    Bytes B = BytesOf(C.Text);
    // A failed decode returns false and leaves the buffer byte for byte as before; a request PEM
    // is not taken as a certificate.
    EXPECT_FALSE(UnMimeCert(B)) << C.Name;
    EXPECT_EQ(B, BytesOf(C.Text)) << C.Name;
  }
  Bytes Empty;
  // An empty buffer is refused by both.
  EXPECT_FALSE(UnMimeCert(Empty));
  EXPECT_FALSE(UnMimeReq(Empty));
}

TEST(CrtInfoRecords, CertificateRecord) {
  TIntelProvider& P = IntelProvider();
  Bytes Cert = Fixture("user.pem");
  TCertInfo I;
  // GetCertInfo decodes a PEM buffer in place before reading it, so the caller's bytes change.
  ASSERT_EQ(P.GetCertInfo(Cert, I), 0);
  EXPECT_EQ(Cert, Fixture("user.der")) << "the caller's PEM text becomes DER";
  EXPECT_EQ(I.UID, L"5A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  ASSERT_EQ(I.derSerial.size(), 20u);
  // derSerial keeps CryptoAPI's little-endian order: its first byte, 0x67, is the last pair of
  // digits in the UID.
  EXPECT_EQ(I.derSerial.front(), 0x67);
  EXPECT_EQ(I.Subject.CN, L"Иванов Иван Иванович");
  EXPECT_EQ(I.Subject.OU, L"Отдел второй");
  EXPECT_EQ(I.Subject.INNLE, L"7701234567");
  EXPECT_EQ(I.Subject.STREET, L"ул. Тверская, д. 1");
  EXPECT_EQ(I.Issuer.CN, L"Тестовый корневой УЦ");
  EXPECT_EQ(I.Issuer.C, L"RU");
  EXPECT_EQ(I.NotBefore.wYear, 2024);
  EXPECT_EQ(I.NotAfter.wYear, 2039);
  EXPECT_EQ(I.SignAlg.OID, "1.2.840.113549.1.1.11");
  // Parameters are kept as hex text; 05 00 is the DER NULL of this RSA algorithm.
  EXPECT_EQ(I.SignAlg.Parameters, L"0500");
  EXPECT_EQ(I.PKeyAlg.OID, "1.2.840.113549.1.1.1");
  // The RSA key's SEQUENCE header (30 81 89) is left off: 140 - 3 bytes.
  EXPECT_EQ(I.PubData.size(), 140u - 3);
  EXPECT_EQ(I.PubData[0], 0x02);
  // A certificate fills no SigData.
  EXPECT_TRUE(I.SigData.empty());
  EXPECT_EQ(I.derSubject.front(), 0x30);
}

TEST(CrtInfoRecords, ShortKeysAndLongParameters) {
  TIntelProvider& P = IntelProvider();
  TCertInfo Base;
  Bytes Cert = Fixture("plain.der");
  ASSERT_EQ(P.GetCertInfo(Cert, Base), 0);
  PCCERT_CONTEXT C = CertCreateCertificateContext(X509_ASN_ENCODING, Cert.data(), static_cast<DWORD>(Cert.size()));
  ASSERT_NE(C, nullptr);
  // This is a shallow copy whose pointers still lead into C, so it is used only before C is freed
  // at the end.
  CERT_INFO Info = *C->pCertInfo;
  // Two key bytes: no key. A header that claims more bytes than there are:
  // no key either.
  BYTE Two[] = {0x30, 0x00};
  Info.SubjectPublicKeyInfo.PublicKey = {2, Two, 0};
  TCertInfo I;
  P.GetCertInfoByContext(&Info, I);
  EXPECT_TRUE(I.PubData.empty());
  BYTE Long[] = {0x30, 0x84, 0xFF, 0xFF};
  Info.SubjectPublicKeyInfo.PublicKey = {4, Long, 0};
  P.GetCertInfoByContext(&Info, I);
  EXPECT_TRUE(I.PubData.empty());
  // Tag 04 with a one-byte length of 02: the two content bytes after the header are kept.
  BYTE OneLengthByte[] = {0x04, 0x81, 0x02, 0xAA, 0xBB};
  Info.SubjectPublicKeyInfo.PublicKey = {5, OneLengthByte, 0};
  P.GetCertInfoByContext(&Info, I);
  EXPECT_EQ(I.PubData, (Bytes{0xAA, 0xBB}));
  // Parameters of 201 bytes are not kept; 200 are.
  std::vector<BYTE> Params(201, 0x11);
  Info.SignatureAlgorithm.Parameters = {201, Params.data()};
  TCertInfo J;
  P.GetCertInfoByContext(&Info, J);
  EXPECT_TRUE(J.SignAlg.Parameters.empty());
  Info.SignatureAlgorithm.Parameters = {200, Params.data()};
  P.GetCertInfoByContext(&Info, J);
  // 200 bytes give two hex digits each plus 99 more characters, 499 in all.
  EXPECT_EQ(J.SignAlg.Parameters.size(), 200u * 2 + 99);
  CertFreeCertificateContext(C);
}

TEST(CrtInfoRecords, AttributeListKeepsTheLastNonEmptyValue) {
  TAttributes A;
  A.Add("2.5.4.11", L"first");
  A.Add("2.5.4.11", L"second");
  // A second Add for the same OID replaces the first.
  EXPECT_EQ(A.GetAttributeValue("2.5.4.11"), L"second");
  A.Add("2.5.4.11", L"");
  // An empty value also replaces it, so the lookup gives an empty string.
  EXPECT_EQ(A.GetAttributeValue("2.5.4.11"), L"");
  A.Add("0.9.2342.19200300.100.1.25", L"x");
  EXPECT_EQ(A.GetAttributeValue("0.9.2342.19200300.100.1.25"), L"x");
  // An OID never added gives an empty string.
  EXPECT_EQ(A.GetAttributeValue("2.5.4.3"), L"");
}

TEST(CrtInfoRecords, NeitherDerNorBase64GivesTheFirstCryptoApiCode) {
  TIntelProvider& P = IntelProvider();
  Bytes Junk = BytesOf("neither DER nor base64 ***");
  const Bytes Kept = Junk;
  TCertInfo I;
  const int32_t Code = P.GetCertInfo(Junk, I);
  // For input that is neither DER nor decodable text, the first CryptoAPI failure comes back as a
  // negative HRESULT, and the buffer stays as it was.
  EXPECT_LT(Code, 0) << "a CryptoAPI code (HRESULT)";
  EXPECT_EQ(Junk, Kept);
  std::wstring Report = L"kept";
  // The report call gives the same code and leaves the report as it was.
  EXPECT_EQ(IntelGetReportByCert(Kept, Report), Code);
  EXPECT_EQ(Report, L"kept");
}

TEST(CrtInfoSignatures, SignerCertificateInfoAndUid) {
  TIntelProvider& P = IntelProvider();
  const Bytes One = Fixture("sig_user.p7s");
  const Bytes Two = Fixture("sig_two.p7s");
  Bytes Cert;
  // GetSignCert gives the signer's certificate from the signed message.
  ASSERT_EQ(P.GetSignCert(One.data(), static_cast<uint32_t>(One.size()), Cert), 0);
  EXPECT_EQ(Cert, Fixture("user.der"));
  TCertInfo I;
  ASSERT_EQ(P.GetSignInfo(One.data(), static_cast<uint32_t>(One.size()), I), 0);
  EXPECT_EQ(I.UID, L"5A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  EXPECT_EQ(I.Issuer.CN, L"Тестовый корневой УЦ");
  // Only the issuer and UID are filled from the signer, so the subject stays empty and NotBefore
  // is the zero time, year 1601.
  EXPECT_TRUE(I.Subject.CN.empty());
  EXPECT_EQ(I.NotBefore.wYear, 1601);
  std::wstring UID;
  ASSERT_TRUE(P.GetSignUID(Two.data(), static_cast<uint32_t>(Two.size()), UID));
  // The first signer information as encoded: openssl puts the set in DER
  // order, the CA's first.
  EXPECT_EQ(UID, L"01");
  ASSERT_TRUE(P.GetSignUID(One.data(), static_cast<uint32_t>(One.size()), UID));
  EXPECT_EQ(UID, L"5A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  // Not a signature.
  const Bytes Cer = Fixture("user.der");
  // On a certificate it returns false and clears UID.
  EXPECT_FALSE(P.GetSignUID(Cer.data(), static_cast<uint32_t>(Cer.size()), UID));
  EXPECT_TRUE(UID.empty());
  // Cert is preset, so the test shows that a failure clears it.
  Cert = {1};
  EXPECT_NE(P.GetSignCert(Cer.data(), static_cast<uint32_t>(Cer.size()), Cert), 0);
  EXPECT_TRUE(Cert.empty());
}

TEST(CrtInfoRequests, SizeQueryAndShortBuffer) {
  TIntelProvider& P = IntelProvider();
  for (const char* F : {"req.der", "cmc.der"}) {
    Bytes Req = Fixture(F);
    uint32_t Size = 0;
    ASSERT_EQ(P.GetCertificateRequestInfoByBuffer(Req, nullptr, Size), 0) << F;
    // uint64_t elements keep the buffer aligned for the structure; Size / 8 + 1 of them hold at
    // least Size bytes.
    std::vector<uint64_t> Buf(Size / 8 + 1);
    uint32_t Short = Size - 1;
    // A buffer one byte short gives kCrtInfoBufferTooSmall, and the length is set to the size
    // needed.
    EXPECT_EQ(P.GetCertificateRequestInfoByBuffer(Req, Buf.data(), Short), kCrtInfoBufferTooSmall) << F;
    EXPECT_EQ(Short, Size) << F;
    uint32_t Enough = Size;
    ASSERT_EQ(P.GetCertificateRequestInfoByBuffer(Req, Buf.data(), Enough), 0) << F;
    // The buffer now holds a CERT_REQUEST_INFO whose pointers lead into the same buffer.
    const auto* Info = reinterpret_cast<const CERT_REQUEST_INFO*>(Buf.data());
    EXPECT_STREQ(Info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1") << F;
  }
}

TEST(CrtInfoProvider, AnObjectWithoutItsFunctionsAnswersMinusOne) {
  // The flags are set by the constructor only: cleared, the object is what
  // one that could not bind its functions looks like.
  struct TUnbound : TIntelProvider {
    // Clears the flag that the constructor set after binding.
    TUnbound() { FIsAllFunctionInited = false; }
  } U;
  std::wstring R = L"kept";
  EXPECT_EQ(U.InitCrypto(), kCrtInfoNoFunctions);
  EXPECT_EQ(U.GetReportByCert(Fixture("user.der"), R), kCrtInfoNoFunctions);
  EXPECT_EQ(U.GetReportByReq(Fixture("req.der"), R), kCrtInfoNoFunctions);
  // GetCertIdentKindByBuf answers -1, and neither report call wrote R.
  EXPECT_EQ(U.GetCertIdentKindByBuf(Fixture("user.der")), -1);
  EXPECT_EQ(R, L"kept");
}
