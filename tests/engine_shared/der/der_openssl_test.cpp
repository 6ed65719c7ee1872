// The codec against a real peer: requests, signed data and CMC messages made
// or read by the Linux openssl command.
#include <gtest/gtest.h>

#include <string>

#include "DerCodec.h"
#include "DerTestUtil.h"
#include "OpensslPeer.h"

using namespace dertest;
using Der::Bytes;

namespace {

// Before each test the openssl command must be reachable. Peer runs it and handles its files, and
// Out is reused by every Run call to show the command's output on failure.
class DerOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp stops the test body from running, so a machine without openssl
    // fails fast instead of failing deep inside a test.
    ASSERT_TRUE(OpensslPeer::Available()) << "no openssl command (scripts/setup installs it)";
  }
  OpensslPeer Peer;
  std::string Out;
};

// The value of extension Oid inside an Extensions sequence.
Bytes FindExtension(const Bytes& Extensions, const std::string& Oid) {
  // Each Extension is read in field order: id, the optional critical flag, then the OCTET STRING.
  // The content of that OCTET STRING is returned for the first id that matches. It returns empty
  // when nothing matches, and the Reader throws on malformed input.
  Der::Reader Top(Extensions);
  Der::Reader Seq = Top.Enter(Der::TagSequence);
  while (!Seq.AtEnd()) {
    Der::Reader Ext = Seq.Enter(Der::TagSequence);
    std::string Id = Ext.ReadOid();
    Der::Element Crit;
    // The critical flag is DEFAULT FALSE and may be absent. ReadOptional only steps past it when
    // present, and its value is ignored.
    Ext.ReadOptional(Der::TagBoolean, Crit);
    Der::Element Value = Ext.Read(Der::TagOctetString);
    if (Id == Oid) return Bytes(Value.Content.begin(), Value.Content.end());
  }
  return {};
}

// openssl builds a 1024-bit RSA request with a two-part subject and an alternative name holding an
// other-name and a DNS name. The key goes to its own file, and the request is written as DER.
TEST_F(DerOpenssl, RequestMadeByOpensslDecodesAndReEncodesByteForByte) {
  std::string Args = "req -new -newkey rsa:1024 -nodes -keyout " + Peer.UnixPath("k.pem") +
                     " -subj /CN=Test/O=Org -addext 'subjectAltName=otherName:2.5.4.12;PRINTABLESTRING:cont1,DNS:example.org'"
                     " -outform DER -out " + Peer.UnixPath("r.der");
  ASSERT_EQ(Peer.Run(Args, &Out), 0) << Out;
  Bytes Req = Peer.Read("r.der");
  ASSERT_FALSE(Req.empty());

  Decoded Signed;
  // A request has the same signed shape as a certificate: toBeSigned, algorithm and signature. So
  // X509_CERT reads its outer wrapper, and the equal re-encode proves the decode lost nothing.
  ASSERT_TRUE(Decode(X509_CERT, Req, Signed));
  const auto& S = Signed.As<CERT_SIGNED_CONTENT_INFO>();
  EXPECT_STREQ(S.SignatureAlgorithm.pszObjId, szOID_RSA_SHA256RSA);
  EXPECT_EQ(Encode(X509_CERT, &S), Req);

  // crypt32 keeps the signature byte-reversed, and so does the codec.
  DWORD Size = 0;
  // The first call asks for the size and the second fills the buffer. A uint64_t vector keeps the
  // structure 8-byte aligned, and +1 rounds up: a Size of 1001 gives 126 elements, which is 1008
  // bytes.
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT, Req.data(), static_cast<DWORD>(Req.size()), 0, nullptr, &Size));
  std::vector<uint64_t> Sys(Size / 8 + 1);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT, Req.data(), static_cast<DWORD>(Req.size()), 0, Sys.data(), &Size));
  const CRYPT_BIT_BLOB& SysSig = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(Sys.data())->Signature;
  // Both blobs must match byte for byte. This shows the codec returns the signature in the same
  // reversed order as the system decoder.
  EXPECT_EQ(Bytes(SysSig.pbData, SysSig.pbData + SysSig.cbData),
            Bytes(S.Signature.pbData, S.Signature.pbData + S.Signature.cbData));

  // The toBeSigned bytes are decoded a second time, now as the inner request body.
  Bytes Tbs = Of(S.ToBeSigned);
  Decoded Info;
  ASSERT_TRUE(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, Tbs, Info));
  const auto& R = Info.As<CERT_REQUEST_INFO>();
  EXPECT_EQ(R.dwVersion, 0u);
  EXPECT_STREQ(R.SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &R), Tbs);

  // openssl puts every -addext extension into one extensionRequest attribute that carries a single
  // value, the Extensions sequence.
  ASSERT_EQ(R.cAttribute, 1u);
  EXPECT_STREQ(R.rgAttribute[0].pszObjId, szOID_RSA_certExtensions);
  ASSERT_EQ(R.rgAttribute[0].cValue, 1u);
  Bytes AltName = FindExtension(Of(R.rgAttribute[0].rgValue[0]), szOID_SUBJECT_ALT_NAME2);
  Decoded Alt;
  ASSERT_TRUE(Decode(szOID_SUBJECT_ALT_NAME2, AltName, Alt));
  const auto& A = Alt.As<CERT_ALT_NAME_INFO>();
  ASSERT_EQ(A.cAltEntry, 2u);
  ASSERT_EQ(A.rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME));
  EXPECT_STREQ(A.rgAltEntry[0].pOtherName->pszObjId, "2.5.4.12");
  // The other-name value is kept as its whole inner element, tag and length included, not just the
  // string content.
  EXPECT_EQ(Of(A.rgAltEntry[0].pOtherName->Value), Hex("13 05 63 6f 6e 74 31"));
  EXPECT_STREQ(A.rgAltEntry[1].pwszDNSName, L"example.org");
  EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &A), AltName);
}

// An extension as Extensions ::= SEQUENCE OF SEQUENCE { id, critical DEFAULT FALSE, OCTET STRING }.
void AddExtension(Der::Writer& W, const char* Oid, const Bytes& Value) {
  // No critical field is written, because DER forbids encoding a DEFAULT value. A non-critical
  // extension is therefore just the id and the wrapped value.
  W.Begin(Der::TagSequence);
  W.AddOid(Oid);
  W.Add(Der::TagOctetString, Value);
  W.End();
}

TEST_F(DerOpenssl, RequestBuiltHereIsVerifiedByOpensslAndSurvivesACmcWrapper) {
  HCRYPTPROV Prov = 0;
  // CRYPT_VERIFYCONTEXT gives a provider with no stored key container, so the generated key lives
  // only until it is destroyed.
  ASSERT_TRUE(CryptAcquireContextW(&Prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY Key = 0;
  // The upper 16 bits of the flags hold the key length in bits: 1024 << 16 is 0x04000000.
  ASSERT_TRUE(CryptGenKey(Prov, AT_SIGNATURE, (1024u << 16), &Key));
  DWORD Size = 0;
  ASSERT_TRUE(CryptExportPublicKeyInfo(Prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &Size));
  std::vector<uint64_t> PkBuf(Size / 8 + 1);
  auto* Pk = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(PkBuf.data());
  ASSERT_TRUE(CryptExportPublicKeyInfo(Prov, AT_SIGNATURE, X509_ASN_ENCODING, Pk, &Size));
  BYTE Name[256];
  DWORD NameSize = sizeof Name;
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Codec Test, O=Org", CERT_X500_NAME_STR, nullptr, Name, &NameSize, nullptr));

  // Alternative name with a container other-name and an organisation other-name,
  // certificate template, key attributes: the extensions of a key-generation request.
  Bytes Title = Hex("13 01 37"), Org = Hex("0c 03 4f 72 67");
  // These are writable char arrays because the CryptoAPI structures take non-const char pointers.
  char TitleOid[] = "2.5.4.12", OrgOid[] = "2.5.4.10", TemplateOid[] = "1.2.643.3.1.2";
  // Each other-name value is a complete DER element: 13 01 37 is a one-byte PrintableString, and
  // 0c 03 ... is a three-byte UTF8String. That is why the lengths are 3 and 5.
  CERT_OTHER_NAME On[] = {{TitleOid, {3, Title.data()}}, {OrgOid, {5, Org.data()}}};
  CERT_ALT_NAME_ENTRY E[2]{};
  E[0].dwAltNameChoice = E[1].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  E[0].pOtherName = &On[0];
  E[1].pOtherName = &On[1];
  CERT_ALT_NAME_INFO Alt{2, E};
  // Major version 100, with the minor-version flag set so that minor version 5 is written.
  CERT_TEMPLATE_EXT Template{TemplateOid, 100, TRUE, 5};
  BYTE KeyId[] = {'k', 0, ' ', 0, '7', 0}, Usage = 0x80;
  // The usage byte 0x80 has cUnusedBits 0, and a null usage period leaves that field out.
  CERT_KEY_ATTRIBUTES_INFO Attrs{{sizeof KeyId, KeyId}, {1, &Usage, 0}, nullptr};
  // The outer SEQUENCE stays open while each AddExtension nests its own. End fixes the outer
  // length only after all three are written.
  Der::Writer Ext;
  Ext.Begin(Der::TagSequence);
  AddExtension(Ext, szOID_SUBJECT_ALT_NAME2, Encode(szOID_SUBJECT_ALT_NAME2, &Alt));
  AddExtension(Ext, szOID_CERTIFICATE_TEMPLATE, Encode(szOID_CERTIFICATE_TEMPLATE, &Template));
  AddExtension(Ext, szOID_KEY_ATTRIBUTES, Encode(szOID_KEY_ATTRIBUTES, &Attrs));
  Ext.End();
  Bytes Extensions = Ext.Take();
  CRYPT_ATTR_BLOB ExtValue{static_cast<DWORD>(Extensions.size()), Extensions.data()};
  char ExtOid[] = szOID_RSA_certExtensions;
  CRYPT_ATTRIBUTE Attr{ExtOid, 1, &ExtValue};

  CERT_REQUEST_INFO Info{};
  Info.dwVersion = 0;
  Info.Subject = {NameSize, Name};
  Info.SubjectPublicKeyInfo = *Pk;
  Info.cAttribute = 1;
  Info.rgAttribute = &Attr;
  // The signature is computed over exactly these bytes. Tbs must reach the signed wrapper
  // unchanged, or openssl's verify fails.
  Bytes Tbs = Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &Info);
  ASSERT_FALSE(Tbs.empty());

  char SigOid[] = szOID_RSA_SHA256RSA;
  CRYPT_ALGORITHM_IDENTIFIER Alg{SigOid, {}};
  BYTE Sig[512];
  DWORD SigSize = sizeof Sig;
  // CryptSignCertificate hashes and signs Tbs and writes the signature in crypt32's reversed
  // order, updating SigSize. A 1024-bit key needs 128 of the 512 bytes.
  ASSERT_TRUE(CryptSignCertificate(Prov, AT_SIGNATURE, X509_ASN_ENCODING, Tbs.data(), static_cast<DWORD>(Tbs.size()),
                                   &Alg, nullptr, Sig, &SigSize)) << GetLastError();
  // The signature blob is passed as CryptSignCertificate returned it. openssl's verify below
  // passes only if Encode writes it in DER order.
  CERT_SIGNED_CONTENT_INFO Signed{{static_cast<DWORD>(Tbs.size()), Tbs.data()}, Alg, {SigSize, Sig, 0}};
  Bytes Req = Encode(X509_CERT, &Signed);
  // The key and provider can go now, because Req already holds every byte of the signed request.
  CryptDestroyKey(Key);
  CryptReleaseContext(Prov, 0);

  Peer.Write("mine.der", Req);
  // -verify checks the request's self-signature with its own public key. -text prints the fields
  // searched below.
  ASSERT_EQ(Peer.Run("req -verify -noout -text -inform DER -in " + Peer.UnixPath("mine.der"), &Out), 0) << Out;
  EXPECT_NE(Out.find("verify OK"), std::string::npos) << Out;
  EXPECT_NE(Out.find("CN = Codec Test"), std::string::npos) << Out;
  EXPECT_NE(Out.find("X509v3 Subject Alternative Name"), std::string::npos) << Out;

  // The same request as the one tagged request of a CMC message.
  CMC_TAGGED_CERT_REQUEST Tagged{1, {static_cast<DWORD>(Req.size()), Req.data()}};
  CMC_TAGGED_REQUEST Choice{CMC_TAGGED_CERT_REQUEST_CHOICE, {&Tagged}};
  // Only the tagged-request sequence is filled; the other three are given count 0 and null.
  CMC_DATA_INFO Cmc{0, nullptr, 1, &Choice, 0, nullptr, 0, nullptr};
  Bytes CmcDer = Encode(CMC_DATA, &Cmc);
  Peer.Write("cmc.der", CmcDer);
  ASSERT_EQ(Peer.Run("asn1parse -inform DER -in " + Peer.UnixPath("cmc.der"), &Out), 0) << Out;
  // The tagged request is written as a context [0] element. The subject text shows that asn1parse
  // got inside the nested request.
  EXPECT_NE(Out.find("cont [ 0 ]"), std::string::npos) << Out;
  EXPECT_NE(Out.find(":Codec Test"), std::string::npos) << Out;
  Decoded Back;
  ASSERT_TRUE(Decode(CMC_DATA, CmcDer, Back));
  ASSERT_EQ(Back.As<CMC_DATA_INFO>().cTaggedRequest, 1u);
  EXPECT_EQ(Of(Back.As<CMC_DATA_INFO>().rgTaggedRequest[0].pTaggedCertRequest->SignedCertRequest), Req);
}

TEST_F(DerOpenssl, SignedDataMadeByOpensslSplitsIntoItsSequenceElements) {
  // First a self-signed certificate, then a CMS signature over the four bytes "data". With
  // -nodetach the content is kept inside, and with -binary it is signed unchanged.
  ASSERT_EQ(Peer.Run("req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=Signer -keyout " + Peer.UnixPath("k.pem") +
                         " -out " + Peer.UnixPath("c.pem"), &Out), 0) << Out;
  Peer.Write("d.txt", Bytes{'d', 'a', 't', 'a'});
  ASSERT_EQ(Peer.Run("cms -sign -nodetach -binary -outform DER -in " + Peer.UnixPath("d.txt") + " -signer " +
                         Peer.UnixPath("c.pem") + " -inkey " + Peer.UnixPath("k.pem") + " -out " + Peer.UnixPath("s.der"), &Out), 0) << Out;
  Bytes Msg = Peer.Read("s.der");
  Decoded D;
  // This type reads a ContentInfo and returns each element of its inner SEQUENCE still encoded. On
  // failure the message shows the error code and the input size.
  ASSERT_TRUE(Decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, Msg, D)) << std::hex << GetLastError() << " size " << Msg.size() << Out;
  const auto& C = D.As<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
  EXPECT_STREQ(C.pszObjId, szOID_RSA_signedData);
  // version, digest algorithms, encapsulated content, certificates [0], signer infos
  ASSERT_EQ(C.cValue, 5u);
  EXPECT_EQ(C.rgValue[0].pbData[0], Der::TagInteger);
  EXPECT_EQ(C.rgValue[1].pbData[0], Der::TagSet);
  EXPECT_EQ(C.rgValue[3].pbData[0], Der::ContextConstructed(0));
  EXPECT_EQ(C.rgValue[4].pbData[0], Der::TagSet);
  EXPECT_EQ(Encode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, &C), Msg);
}

}  // namespace
