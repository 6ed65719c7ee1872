// The CryptoAPI structure codecs: exact bytes, round trips, and the
// CryptEncodeObject/CryptDecodeObject calling protocol.
#include <gtest/gtest.h>

#include "DerCodec.h"
#include "DerTestUtil.h"

using namespace dertest;
using Der::Bytes;

namespace {

// SystemTimeToFileTime ignores the day of week. F starts zeroed, so it stays zero if the
// conversion fails.
FILETIME Ft(WORD Y, WORD Mo, WORD D, WORD H, WORD Mi, WORD S) {
  SYSTEMTIME St{Y, Mo, 0, D, H, Mi, S, 0};
  FILETIME F{};
  SystemTimeToFileTime(&St, &F);
  return F;
}

// The minor version is written only when fMinorVersion is set. That adds 02 01 05 and raises the
// length from 0x0b to 0x0e. The struct-type constant and the OID name select the same codec.
TEST(DerStructures, CertificateTemplatePinsBytesWithAndWithoutMinorVersion) {
  char Oid[] = "1.2.643.3.1.2";
  CERT_TEMPLATE_EXT T{Oid, 100, TRUE, 5};
  Bytes With = Encode(X509_CERTIFICATE_TEMPLATE, &T);
  EXPECT_EQ(With, Hex("30 0e 06 06 2a 85 03 03 01 02 02 01 64 02 01 05"));
  T.fMinorVersion = FALSE;
  EXPECT_EQ(Encode(szOID_CERTIFICATE_TEMPLATE, &T), Hex("30 0b 06 06 2a 85 03 03 01 02 02 01 64"));

  Decoded D;
  ASSERT_TRUE(Decode(szOID_CERTIFICATE_TEMPLATE, With, D));
  const auto& Back = D.As<CERT_TEMPLATE_EXT>();
  EXPECT_STREQ(Back.pszObjId, Oid);
  EXPECT_EQ(Back.dwMajorVersion, 100u);
  EXPECT_TRUE(Back.fMinorVersion);
  EXPECT_EQ(Back.dwMinorVersion, 5u);
  EXPECT_TRUE(D.Holds(Back.pszObjId, sizeof Oid));
}

TEST(DerStructures, SmimeCapabilitiesWithAndWithoutParameters) {
  char Des3[] = "1.2.840.113549.3.7", Rc2[] = "1.2.840.113549.3.2";
  BYTE Bits[] = {0x02, 0x01, 0x28};  // INTEGER 40
  // A capability without parameters is written as its OID alone, as 30 0a. With parameters, the
  // raw bytes are appended as they stand, as 30 0d ending 02 01 28. 12+15 gives the outer 0x1b.
  CRYPT_SMIME_CAPABILITY Caps[] = {{Des3, {0, nullptr}}, {Rc2, {sizeof Bits, Bits}}};
  CRYPT_SMIME_CAPABILITIES C{2, Caps};
  const Bytes Der = Encode(szOID_RSA_SMIMECapabilities, &C);
  EXPECT_EQ(Der, Hex("30 1b 30 0a 06 08 2a 86 48 86 f7 0d 03 07 30 0d 06 08 2a 86 48 86 f7 0d 03 02 02 01 28"));
  EXPECT_EQ(Encode(PKCS_SMIME_CAPABILITIES, &C), Der);

  Decoded D;
  ASSERT_TRUE(Decode(PKCS_SMIME_CAPABILITIES, Der, D));
  const auto& Back = D.As<CRYPT_SMIME_CAPABILITIES>();
  ASSERT_EQ(Back.cCapability, 2u);
  EXPECT_STREQ(Back.rgCapability[0].pszObjId, Des3);
  EXPECT_EQ(Back.rgCapability[0].Parameters.cbData, 0u);
  EXPECT_STREQ(Back.rgCapability[1].pszObjId, Rc2);
  ASSERT_EQ(Back.rgCapability[1].Parameters.cbData, sizeof Bits);
  EXPECT_EQ(0, memcmp(Back.rgCapability[1].Parameters.pbData, Bits, sizeof Bits));
  // The inner sequence holds a lone 05 tag with no length, so decoding must fail.
  EXPECT_FALSE(Decode(PKCS_SMIME_CAPABILITIES, Hex("30 03 30 01 05"), D));
}

TEST(DerStructures, KeyAttributesPinBytesAndRoundTrip) {
  BYTE KeyId[] = {'a', 0, 'b', 0};
  BYTE Usage = 0xC0;
  CERT_PRIVATE_KEY_VALIDITY Period{Ft(2024, 1, 2, 3, 4, 5), Ft(2025, 6, 7, 8, 9, 10)};
  // Usage 0xC0 is passed with cUnusedBits 0. DER drops trailing zero bits, so it is written as 03
  // 02 06 c0 and decodes with 6 unused bits.
  CERT_KEY_ATTRIBUTES_INFO K{{sizeof KeyId, KeyId}, {1, &Usage, 0}, &Period};
  Bytes Out = Encode(X509_KEY_ATTRIBUTES, &K);
  Bytes Times;
  // Each literal is split so the \x0f escape does not swallow the following digit. The [0] and [1]
  // times are 2+15 bytes each, giving 30 22 (34), and the total is 6+4+36=46, which is 0x2e.
  for (const char* T : {"\x80\x0f" "20240102030405Z", "\x81\x0f" "20250607080910Z"})
    Times.insert(Times.end(), T, T + 17);
  Bytes Want = Hex("30 2e 04 04 61 00 62 00 03 02 06 c0 30 22");
  Want.insert(Want.end(), Times.begin(), Times.end());
  EXPECT_EQ(Out, Want);

  Decoded D;
  ASSERT_TRUE(Decode(szOID_KEY_ATTRIBUTES, Out, D));
  const auto& Back = D.As<CERT_KEY_ATTRIBUTES_INFO>();
  EXPECT_EQ(Of(Back.KeyId), Bytes(KeyId, KeyId + 4));
  ASSERT_EQ(Back.IntendedKeyUsage.cbData, 1u);
  EXPECT_EQ(Back.IntendedKeyUsage.pbData[0], 0xC0);
  EXPECT_EQ(Back.IntendedKeyUsage.cUnusedBits, 6u);
  ASSERT_NE(Back.pPrivateKeyUsagePeriod, nullptr);
  EXPECT_EQ(CompareFileTime(&Back.pPrivateKeyUsagePeriod->NotBefore, &Period.NotBefore), 0);
  EXPECT_EQ(CompareFileTime(&Back.pPrivateKeyUsagePeriod->NotAfter, &Period.NotAfter), 0);
  EXPECT_EQ(Encode(X509_KEY_ATTRIBUTES, &Back), Out);
}

TEST(DerStructures, KeyAttributesLeaveOutEmptyPartsAndReadAnOnlyNotAfterPeriod) {
  CERT_KEY_ATTRIBUTES_INFO Empty{};
  // With no key id, no usage and no period, the encoding is just an empty SEQUENCE.
  EXPECT_EQ(Encode(X509_KEY_ATTRIBUTES, &Empty), Hex("30 00"));

  // 0x11 is 17: only the [1] notAfter is present, so the decoder must still build a period with
  // NotBefore left zero. Re-encoding leaves that zero NotBefore out, giving the same bytes.
  Bytes OnlyAfter = Hex("30 13 30 11");
  const char* T = "\x81\x0f" "20300101000000Z";
  OnlyAfter.insert(OnlyAfter.end(), T, T + 17);
  Decoded D;
  ASSERT_TRUE(Decode(X509_KEY_ATTRIBUTES, OnlyAfter, D));
  const auto& Back = D.As<CERT_KEY_ATTRIBUTES_INFO>();
  EXPECT_EQ(Back.KeyId.cbData, 0u);
  EXPECT_EQ(Back.IntendedKeyUsage.cbData, 0u);
  ASSERT_NE(Back.pPrivateKeyUsagePeriod, nullptr);
  EXPECT_EQ(Back.pPrivateKeyUsagePeriod->NotBefore.dwLowDateTime | Back.pPrivateKeyUsagePeriod->NotBefore.dwHighDateTime, 0u);
  FILETIME Want = Ft(2030, 1, 1, 0, 0, 0);
  EXPECT_EQ(CompareFileTime(&Back.pPrivateKeyUsagePeriod->NotAfter, &Want), 0);
  EXPECT_EQ(Encode(X509_KEY_ATTRIBUTES, &Back), OnlyAfter);
}

TEST(DerStructures, AlternativeNameCarriesEveryEntryKindIncludingOtherNames) {
  Bytes Printable = Hex("13 02 61 62");
  char TitleOid[] = "2.5.4.12";
  CERT_OTHER_NAME Other{TitleOid, {static_cast<DWORD>(Printable.size()), Printable.data()}};
  Bytes EmptyName = Hex("30 00");
  BYTE Ip[] = {127, 0, 0, 1};
  char Reg[] = "1.2.3";
  wchar_t Mail[] = L"a@b", Dns[] = L"x.y", Url[] = L"u";
  CERT_ALT_NAME_ENTRY E[7]{};
  E[0].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME; E[0].pOtherName = &Other;
  E[1].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME; E[1].pwszRfc822Name = Mail;
  E[2].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME; E[2].pwszDNSName = Dns;
  E[3].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME; E[3].DirectoryName = {2, EmptyName.data()};
  E[4].dwAltNameChoice = CERT_ALT_NAME_URL; E[4].pwszURL = Url;
  E[5].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS; E[5].IPAddress = {4, Ip};
  E[6].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID; E[6].pszRegisteredID = Reg;
  CERT_ALT_NAME_INFO A{7, E};
  Bytes Out = Encode(szOID_SUBJECT_ALT_NAME2, &A);
  // Each choice has its own context tag: a0 other-name, 81 email, 82 DNS, a4 directory (explicit
  // around the Name), 86 URL, 87 IP and 88 registered id. The other-name value sits inside a
  // further explicit a0.
  EXPECT_EQ(Out, Hex("30 28 a0 0b 06 03 55 04 0c a0 04 13 02 61 62 81 03 61 40 62 82 03 78 2e 79"
                     " a4 02 30 00 86 01 75 87 04 7f 00 00 01 88 02 2a 03"));

  Decoded D;
  ASSERT_TRUE(Decode(X509_ALTERNATE_NAME, Out, D));
  const auto& Back = D.As<CERT_ALT_NAME_INFO>();
  ASSERT_EQ(Back.cAltEntry, 7u);
  for (DWORD i = 0; i < 7; ++i) EXPECT_EQ(Back.rgAltEntry[i].dwAltNameChoice, E[i].dwAltNameChoice);
  EXPECT_STREQ(Back.rgAltEntry[0].pOtherName->pszObjId, "2.5.4.12");
  EXPECT_EQ(Of(Back.rgAltEntry[0].pOtherName->Value), Printable);
  EXPECT_STREQ(Back.rgAltEntry[1].pwszRfc822Name, L"a@b");
  EXPECT_EQ(Of(Back.rgAltEntry[3].DirectoryName), EmptyName);
  EXPECT_STREQ(Back.rgAltEntry[6].pszRegisteredID, "1.2.3");
  EXPECT_TRUE(D.Holds(Back.rgAltEntry, 7 * sizeof(CERT_ALT_NAME_ENTRY)));
  EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &Back), Out);

  // U+0430 is outside IA5's 7-bit range. The size query with a null buffer already fails, so
  // strings are checked before any size is returned.
  wchar_t Cyrillic[] = L"\x0430@b";
  E[1].pwszRfc822Name = Cyrillic;
  DWORD Size = 0;
  EXPECT_FALSE(DerEncodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, &A, nullptr, &Size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING));
}

TEST(DerStructures, CmcDataRoundTripsEverySequence) {
  Bytes Request = Hex("30 03 02 01 00");  // stands for a signed request
  Bytes Value = Hex("02 01 01");
  Bytes Content = Hex("30 0b 06 09 2a 86 48 86 f7 0d 01 07 01");
  char AttrOid[] = "1.3.6.1.5.5.7.7.7", MsgOid[] = "1.2.3.4";
  CRYPT_ATTR_BLOB V{static_cast<DWORD>(Value.size()), Value.data()};
  // There is one entry in each of the four sequences. Body part ids 2, 1, 3 and 0x80000000 are all
  // checked on the way back, including an id with the top bit set.
  CMC_TAGGED_ATTRIBUTE Attr{2, {AttrOid, 1, &V}};
  CMC_TAGGED_CERT_REQUEST Req{1, {static_cast<DWORD>(Request.size()), Request.data()}};
  CMC_TAGGED_REQUEST Tagged{CMC_TAGGED_CERT_REQUEST_CHOICE, {&Req}};
  CMC_TAGGED_CONTENT_INFO Ci{3, {static_cast<DWORD>(Content.size()), Content.data()}};
  CMC_TAGGED_OTHER_MSG Msg{0x80000000u, MsgOid, {static_cast<DWORD>(Value.size()), Value.data()}};
  CMC_DATA_INFO Data{1, &Attr, 1, &Tagged, 1, &Ci, 1, &Msg};
  Bytes Out = Encode(CMC_DATA, &Data);
  ASSERT_FALSE(Out.empty());

  Decoded D;
  ASSERT_TRUE(Decode(CMC_DATA, Out, D));
  const auto& Back = D.As<CMC_DATA_INFO>();
  ASSERT_EQ(Back.cTaggedAttribute, 1u);
  EXPECT_EQ(Back.rgTaggedAttribute[0].dwBodyPartID, 2u);
  EXPECT_STREQ(Back.rgTaggedAttribute[0].Attribute.pszObjId, AttrOid);
  ASSERT_EQ(Back.rgTaggedAttribute[0].Attribute.cValue, 1u);
  EXPECT_EQ(Of(Back.rgTaggedAttribute[0].Attribute.rgValue[0]), Value);
  ASSERT_EQ(Back.cTaggedRequest, 1u);
  EXPECT_EQ(Back.rgTaggedRequest[0].dwTaggedRequestChoice, static_cast<DWORD>(CMC_TAGGED_CERT_REQUEST_CHOICE));
  EXPECT_EQ(Back.rgTaggedRequest[0].pTaggedCertRequest->dwBodyPartID, 1u);
  EXPECT_EQ(Of(Back.rgTaggedRequest[0].pTaggedCertRequest->SignedCertRequest), Request);
  ASSERT_EQ(Back.cTaggedContentInfo, 1u);
  EXPECT_EQ(Of(Back.rgTaggedContentInfo[0].EncodedContentInfo), Content);
  ASSERT_EQ(Back.cTaggedOtherMsg, 1u);
  EXPECT_EQ(Back.rgTaggedOtherMsg[0].dwBodyPartID, 0x80000000u);
  EXPECT_STREQ(Back.rgTaggedOtherMsg[0].pszObjId, MsgOid);
  EXPECT_EQ(Encode(CMC_DATA, &Back), Out);

  CMC_DATA_INFO None{};
  // Even with all counts zero, all four SEQUENCEs are written empty: 4*2 gives length 08.
  EXPECT_EQ(Encode(CMC_DATA, &None), Hex("30 08 30 00 30 00 30 00 30 00"));
}

TEST(DerStructures, ContentInfoSequenceOfAnyKeepsElementsAsTheyStand) {
  Bytes A = Hex("02 01 01"), B = Hex("31 00");
  CRYPT_DER_BLOB Items[] = {{3, A.data()}, {2, B.data()}};
  char Signed[] = "1.2.840.113549.1.7.2";
  CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY C{Signed, 2, Items};
  Bytes Out = Encode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, &C);
  // The items are copied unchanged into a SEQUENCE (30 05) inside an explicit [0] (a0 07) after
  // the OID.
  EXPECT_EQ(Out, Hex("30 14 06 09 2a 86 48 86 f7 0d 01 07 02 a0 07 30 05 02 01 01 31 00"));
  Decoded D;
  ASSERT_TRUE(Decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, Out, D));
  const auto& Back = D.As<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
  EXPECT_STREQ(Back.pszObjId, Signed);
  ASSERT_EQ(Back.cValue, 2u);
  EXPECT_EQ(Of(Back.rgValue[0]), A);
  EXPECT_EQ(Of(Back.rgValue[1]), B);
}

TEST(DerStructures, CallingProtocolMatchesCrypt32) {
  char Oid[] = "1.2.3";
  CERT_TEMPLATE_EXT T{Oid, 1, FALSE, 0};
  DWORD Size = 0;
  // This follows crypt32's protocol. A null buffer returns the size, 9, for 30 07 06 02 2a 03 02
  // 01 01.
  ASSERT_TRUE(DerEncodeObject(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, &T, nullptr, &Size));
  EXPECT_EQ(Size, 9u);
  BYTE Buf[16];
  DWORD Short = Size - 1;
  // The sentinel shows that the failing call set the error itself.
  SetLastError(0xDEAD);
  // A buffer one byte short fails with ERROR_MORE_DATA but still reports the 9 bytes needed. A
  // larger buffer gets its size cut to 9, and combined encoding-type flags are accepted.
  EXPECT_FALSE(DerEncodeObject(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, &T, Buf, &Short));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(Short, 9u);
  DWORD Big = sizeof Buf;
  ASSERT_TRUE(DerEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, &T, Buf, &Big));
  EXPECT_EQ(Big, 9u);

  DWORD Need = 0;
  ASSERT_TRUE(DerDecodeObject(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, Buf, Big, 0, nullptr, &Need));
  // As on encode, a short output buffer reports the full need.
  std::vector<uint64_t> Out(Need / 8 + 1);
  DWORD Less = Need - 1;
  EXPECT_FALSE(DerDecodeObject(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, Buf, Big, 0, Out.data(), &Less));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(Less, Need);

  // A type the codec does not handle is reported as ERROR_FILE_NOT_FOUND. HandlesStructType takes
  // the alternative-name OID but not key usage.
  EXPECT_FALSE(DerEncodeObject(X509_ASN_ENCODING, X509_NAME, &T, nullptr, &Size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(Der::HandlesStructType(X509_NAME));
  EXPECT_FALSE(Der::HandlesStructType("2.5.29.15"));
  EXPECT_TRUE(Der::HandlesStructType("2.5.29.17"));

  // The bad inputs: a length of 11 with only 7 bytes present; a SET where a SEQUENCE belongs; a
  // trailing 00 after the sequence; and a surplus third INTEGER, refused because the content must
  // be read whole (0x0d = 4+3+3+3).
  struct { const char* Bytes; DWORD Error; } Bad[] = {
      {"30 0b 06 02 2a 03 02 01 01", static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
      {"31 07 06 02 2a 03 02 01 01", static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"30 07 06 02 2a 03 02 01 01 00", static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
      {"30 0d 06 02 2a 03 02 01 01 02 01 01 02 01 01", static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
  };
  for (auto& B : Bad) {
    Bytes In = Hex(B.Bytes);
    DWORD N = 0;
    EXPECT_FALSE(DerDecodeObject(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, In.data(), static_cast<DWORD>(In.size()), 0, nullptr, &N)) << B.Bytes;
    EXPECT_EQ(GetLastError(), B.Error) << B.Bytes;
  }
}

}  // namespace
