// The encoders of key generation: extension and alternative-name lists, the
// subject, alternative names, key usages, templates, key attributes, the
// container-name values, and the small readers. Values are read back with the
// binding's decoder and with the Linux openssl command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BindingTestUtil.h"
#include "OpensslPeer.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

using TBytes = std::vector<uint8_t>;
// Both encoding types, as each decoder call below passes them.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Each test gets its own binding over the enhanced RSA provider. The helpers turn the binding's
// two-call encoders into byte vectors and read them back with the binding's decoder or with
// openssl.
class CapiKeyGenEncoders : public ::testing::Test {
 protected:
  TCryptoAPI20_DLL B{MS_ENHANCED_PROV_W, 0, 0};

  // Value of an encoder made in the two-call form; the code in Result.
  template <class Fn>
  TBytes Make(Fn F, int32_t& Result) {
    // The first call, with no buffer, gets the size; any non-zero code stops there with no bytes.
    DWORD Size = 0;
    Result = F(nullptr, Size);
    if (Result != 0) return {};
    TBytes Out(Size);
    Result = F(Out.data(), Size);
    // A failing second call drops the bytes, so a caller sees either the whole value or nothing.
    Out.resize(Result == 0 ? Size : 0);
    return Out;
  }
  template <class Fn>
  TBytes Make(Fn F) {
    // -1 stays only if F is never called; any non-zero code fails the test.
    int32_t Result = -1;
    TBytes Out = Make(F, Result);
    EXPECT_EQ(0, Result);
    return Out;
  }
  // The decoded structure (heap block) of Der as Type.
  std::vector<BYTE> Decode(LPCSTR Type, const TBytes& Der) {
    DWORD Size = 0;
    // The size is asked first. The decoded structure's pointers point into the returned vector, so
    // the vector must outlive every use of them.
    EXPECT_TRUE(B.FCryptDecodeObject(kEnc, Type, Der.data(), static_cast<DWORD>(Der.size()), 0, nullptr, &Size));
    std::vector<BYTE> Out(Size + 16);
    EXPECT_TRUE(B.FCryptDecodeObject(kEnc, Type, Der.data(), static_cast<DWORD>(Der.size()), 0, Out.data(), &Size));
    return Out;
  }
  // Runs asn1parse in its own peer; a failing run fails the test but still returns its output.
  std::string Asn1Parse(const TBytes& Der) {
    OpensslPeer Peer;
    Peer.Write("v.der", Der);
    std::string Out;
    EXPECT_EQ(0, Peer.Run("asn1parse -inform DER -in v.der", &Out)) << Out;
    return Out;
  }
  // Returns the message of a std::exception thrown by F, or "(no exception)", so a missing throw
  // shows in the comparison.
  static std::string ExceptionText(const std::function<void()>& F) {
    try {
      F();
    } catch (const std::exception& E) {
      return E.what();
    }
    return "(no exception)";
  }
};

// ------------------------------------------------------------ lists

TEST_F(CapiKeyGenEncoders, ArrayCapacityAndIndexAreChecked) {
  TCertExtensionsList L(&B, 3);
  const BYTE V[] = {0x05, 0x00};
  for (const char* Oid : {"1.2.3.1", "1.2.3.2", "1.2.3.3"}) L.Add(Oid, FALSE, 2, V, false);
  EXPECT_EQ(3, L.Count());
  // A fourth Add throws, naming the capacity fixed at construction.
  EXPECT_EQ("Maximum count exceed (3)", ExceptionText([&] { L.Add("1.2.3.4", FALSE, 2, V, false); }));
  // Valid indices run from 0 to Count - 1; both 3 and -1 throw, naming the index and the count.
  EXPECT_EQ("Out of index (3 of 3)", ExceptionText([&] { L.GetItem(3); }));
  EXPECT_EQ("Out of index (-1 of 3)", ExceptionText([&] { L.GetItem(-1); }));
  EXPECT_NE(nullptr, L.GetItem(2));
}

TEST_F(CapiKeyGenEncoders, ExtensionsAreReplacedFoundByWholeOidAndEncoded) {
  TCertExtensionsList L(&B, 4);
  // Size starts at 77, which proves the empty list writes 0.
  DWORD Size = 77;
  EXPECT_EQ(0, L.Encode(nullptr, Size));
  EXPECT_EQ(0u, Size);

  const BYTE First[] = {0x03, 0x02, 0x07, 0x80}, Second[] = {0x03, 0x02, 0x06, 0x40};
  L.Add(szOID_KEY_USAGE, TRUE, sizeof First, First, true);
  // With replace set, the second Add overwrites the record of the same OID: the count stays 1 and
  // the value is Second's.
  L.Add(szOID_KEY_USAGE, TRUE, sizeof Second, Second, true);
  ASSERT_EQ(1, L.Count());
  CERT_EXTENSION* E = L.Find(szOID_KEY_USAGE);
  ASSERT_NE(nullptr, E);
  EXPECT_EQ(TRUE, E->fCritical);
  EXPECT_EQ(0, memcmp(E->Value.pbData, Second, sizeof Second));
  // Find matches the whole OID text; "2.5.29", a prefix of the key-usage OID, finds nothing.
  EXPECT_EQ(nullptr, L.Find("2.5.29"));
  // Without replace a second record is added.
  L.Add(szOID_KEY_USAGE, FALSE, sizeof First, First, false);
  EXPECT_EQ(2, L.Count());

  // Both records of the same OID are encoded, in the order they were added.
  const TBytes Der = Make([&](void* pb, DWORD& cb) { return L.Encode(pb, cb); });
  auto Decoded = Decode(X509_EXTENSIONS, Der);
  const auto* Exts = reinterpret_cast<const CERT_EXTENSIONS*>(Decoded.data());
  ASSERT_EQ(2u, Exts->cExtension);
  EXPECT_STREQ(szOID_KEY_USAGE, Exts->rgExtension[0].pszObjId);
  EXPECT_TRUE(Exts->rgExtension[0].fCritical);
  EXPECT_FALSE(Exts->rgExtension[1].fCritical);
}

TEST_F(CapiKeyGenEncoders, AltNameListSkipsEmptyValuesAndRefusesOtherChoices) {
  TCertAltNamesList L(&B, 4);
  // An empty value is skipped, yet the call still returns 0.
  EXPECT_EQ(0, L.Add(L"Empty", CERT_ALT_NAME_OTHER_NAME, L"", "2.5.4.10", CERT_RDN_UTF8_STRING));
  EXPECT_EQ(0, L.Count());
  // Only CERT_ALT_NAME_OTHER_NAME is taken; the DNS choice, 3, throws.
  EXPECT_EQ("TCertAltNamesList.SetValue - unknown dwAltNameChoice=3",
            ExceptionText([&] { L.Add(L"Dns", CERT_ALT_NAME_DNS_NAME, L"x.example", nullptr, 0); }));
  EXPECT_EQ(0, L.Add(L"Org", CERT_ALT_NAME_OTHER_NAME, L"Org", "2.5.4.10", CERT_RDN_UTF8_STRING));
  EXPECT_EQ(1, L.Count());
}

TEST_F(CapiKeyGenEncoders, NameValueBytesFollowTheValueType) {
  struct {
    DWORD Type;
    TBytes Expected;
  } const Cases[] = {
      {CERT_RDN_BMP_STRING, {0x41, 0x00, 0x10, 0x04}},  // "A", Cyrillic A: UTF-16
      {CERT_RDN_UTF8_STRING, {0x41, 0x00, 0x10, 0x04}},
      {CERT_RDN_PRINTABLE_STRING, {0x41, 0xC0}},  // code page 1251
      {CERT_RDN_NUMERIC_STRING, {0x41, 0xC0}},
      {CERT_RDN_IA5_STRING, {0x41, 0xC0}},
  };
  // BMP and UTF-8 types both give UTF-16LE bytes, and the other types single bytes; FreeBlob must
  // set pbData back to null.
  for (const auto& C : Cases) {
    CRYPT_DATA_BLOB Blob{};
    MakeNameValueBlob(C.Type, L"A\u0410", Blob);
    EXPECT_EQ(C.Expected, TBytes(Blob.pbData, Blob.pbData + Blob.cbData)) << C.Type;
    FreeBlob(Blob);
    EXPECT_EQ(nullptr, Blob.pbData);
  }
}

// ------------------------------------------------------------ builders

TEST_F(CapiKeyGenEncoders, KeyUsageNamesAndNumbers) {
  struct {
    const wchar_t* Text;
    int32_t Result;
    BYTE Bits;
  } const Cases[] = {
      {L"DigitalSignature;nonRepudiation", 0, 0xC0},
      {L"160", 0, 0xA0},
      {L"keyCertSign;CRLSign;offlineCRLSign", 0, 0x06},
      {L"KEYENCIPHERMENT;dataEncipherment;keyAgreement;encipherOnly", 0, 0x39},
      {L"257", 0, 0x01},
      {L"DigitalSignature;", 44, 0},
      {L" DigitalSignature", 44, 0},  // names are not trimmed
      {L"decipherOnly", 44, 0},
      {L"", 23, 0},
  };
  for (const auto& C : Cases) {
    BYTE Bits = 0;
    // Names match in any case, and a number gives its low byte: "160" gives 0xA0, "257" gives
    // 0x01. A trailing ";" or an untrimmed blank fails with 44, and the empty text with 23.
    EXPECT_EQ(C.Result, TCryptoAPI20_DLL::ParseKeyUsageNames(C.Text, Bits)) << C.Text;
    if (C.Result == 0) {
      EXPECT_EQ(C.Bits, Bits) << C.Text;
    }
  }
  // DigitalSignature alone must come back from the platform decoder as the single byte 0x80.
  const TBytes Der = Make([&](void* pb, DWORD& cb) { return B.CreateSecretKUExtension(L"DigitalSignature", pb, cb); });
  // One byte of usage bits (the platform's encoder decides on the unused-bit count).
  auto Decoded = Decode(X509_KEY_USAGE, Der);
  const auto* Bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(Decoded.data());
  ASSERT_EQ(1u, Bits->cbData);
  EXPECT_EQ(0x80, Bits->pbData[0]);
}

TEST_F(CapiKeyGenEncoders, TemplateTexts) {
  struct {
    const wchar_t* Text;
    int32_t Result;
    BOOL Critical;
    DWORD Major;
    BOOL MinorPresent;
    DWORD Minor;
  } const Cases[] = {
      {L"1.2.3", 0, FALSE, 1, TRUE, 0},
      {L"1.2.3(7)", 0, FALSE, 7, FALSE, 0},
      {L"1.2.3(7.2);1", 0, TRUE, 7, TRUE, 2},
      {L"1.2.643.3.1.2(100.5);1", 0, TRUE, 100, TRUE, 5},
      {L"1.2.3(7);0", 0, FALSE, 7, FALSE, 0},
      {L"1.2.3(a)", 102, FALSE, 0, FALSE, 0},
      {L"1.2.3(7.a)", 102, FALSE, 0, FALSE, 0},
      {L"1.2.3(1.2.3)", 102, FALSE, 0, FALSE, 0},
      {L"1.2.3;1;2;3", 102, FALSE, 0, FALSE, 0},
      {L"1.2.3(7)(8)(9)", 102, FALSE, 0, FALSE, 0},
  };
  for (const auto& C : Cases) {
    // Critical starts at 5, so each success case proves the call wrote it.
    BOOL Critical = 5;
    int32_t Result = -1;
    const TBytes Der =
        Make([&](void* pb, DWORD& cb) { return B.CreateCertTemplateExtension(C.Text, Critical, pb, cb); }, Result);
    ASSERT_EQ(C.Result, Result) << C.Text;
    // A failing text is not decoded; only the code is checked.
    if (Result != 0) continue;
    EXPECT_EQ(C.Critical, Critical) << C.Text;
    auto Decoded = Decode(szOID_CERTIFICATE_TEMPLATE, Der);
    const auto* T = reinterpret_cast<const CERT_TEMPLATE_EXT*>(Decoded.data());
    EXPECT_EQ(C.Major, T->dwMajorVersion) << C.Text;
    EXPECT_EQ(C.MinorPresent, T->fMinorVersion) << C.Text;
    EXPECT_EQ(C.Minor, T->dwMinorVersion) << C.Text;
  }
  // The empty text is no error: 0 and Size 0, so no extension is made.
  DWORD Size = 9;
  BOOL Critical = FALSE;
  EXPECT_EQ(0, B.CreateCertTemplateExtension(L"", Critical, nullptr, Size));
  EXPECT_EQ(0u, Size);
}

TEST_F(CapiKeyGenEncoders, KeyIdTextsAndKeyAttributes) {
  struct {
    const wchar_t* Name;
    const wchar_t* Suffix;
    const wchar_t* Text;
  } const Cases[] = {
      {L"Key1", L"0", L"Key1"}, {L"Key1", L"12", L"Key1 12"}, {L"Key1", L"", L"Key1"},
      {L"Key1", L"-3", L"Key1 -3"}, {L"Key1", L"07", L"Key1"}, {L"", L"5", L" 5"},
  };
  // Suffixes "0", "07" and the empty one are dropped; any other suffix follows one blank, even
  // after an empty name.
  for (const auto& C : Cases) {
    std::wstring Text;
    TCryptoAPI20_DLL::MakeKeyIdText(C.Name, C.Suffix, false, Text);
    EXPECT_EQ(C.Text, Text);
    TCryptoAPI20_DLL::MakeKeyIdText(C.Name, C.Suffix, true, Text);
    // With the flag true, the text must come through the ANSI conversion unchanged.
    EXPECT_EQ(AnsiToWide(WideToAnsi(Text)), Text);
  }
  std::wstring B64;
  // The base64 form of a name that holds backslashes must match this exact text.
  TCryptoAPI20_DLL::MakeKeyIdText(L"C:\\keys\\", L"3", true, B64);
  EXPECT_EQ(L"Qzpca2V5c1wgMw==", B64);

  // Whole seconds: the period is written as GeneralizedTime.
  FILETIME From{}, To{};
  const SYSTEMTIME FromUtc{2024, 3, 0, 5, 14, 7, 9, 0}, ToUtc{2025, 3, 0, 5, 14, 7, 9, 0};
  SystemTimeToFileTime(&FromUtc, &From);
  SystemTimeToFileTime(&ToUtc, &To);
  struct {
    const wchar_t* Iterator;
    int32_t Period;
    const wchar_t* Usages;
    DWORD KeyIdBytes;
    bool HasUsage, HasPeriod;
  } const Attrs[] = {
      {L"0", 365, L"", 8, false, true},
      {L"12", 0, L"DigitalSignature", 14, true, false},
      {L"3", 30, L"KeyEncipherment", 12, true, true},
  };
  // KeyId is the key-id text in UTF-16 without a terminator: "Key1" gives 8 bytes, "Key1 12" 14
  // and "Key1 3" 12. A period of 0 leaves out the usage period, and an empty usage text leaves out
  // the usage bits.
  for (const auto& A : Attrs) {
    const TBytes Der = Make([&](void* pb, DWORD& cb) {
      return B.CreateKeyUsageExtension(L"Key1", A.Iterator, From, To, A.Period, A.Usages, pb, cb);
    });
    auto Decoded = Decode(szOID_KEY_ATTRIBUTES, Der);
    const auto* K = reinterpret_cast<const CERT_KEY_ATTRIBUTES_INFO*>(Decoded.data());
    EXPECT_EQ(A.KeyIdBytes, K->KeyId.cbData) << A.Iterator;
    EXPECT_EQ(A.HasUsage, K->IntendedKeyUsage.cbData != 0) << A.Iterator;
    EXPECT_EQ(A.HasPeriod, K->pPrivateKeyUsagePeriod != nullptr) << A.Iterator;
    if (A.HasPeriod && K->pPrivateKeyUsagePeriod) {
      EXPECT_EQ(0, CompareFileTime(&From, &K->pPrivateKeyUsagePeriod->NotBefore));
      EXPECT_EQ(0, CompareFileTime(&To, &K->pPrivateKeyUsagePeriod->NotAfter));
    }
  }
  DWORD Size = 5;
  // Iterator "0", period 0 and no usages give nothing to encode: 0 and Size 0.
  EXPECT_EQ(0, B.CreateKeyUsageExtension(L"Key1", L"0", From, To, 0, L"", nullptr, Size));
  EXPECT_EQ(0u, Size);
  // An unknown usage name gives 44, as ParseKeyUsageNames does.
  EXPECT_EQ(44, B.CreateKeyUsageExtension(L"Key1", L"0", From, To, 0, L"Nothing", nullptr, Size));
}

TEST_F(CapiKeyGenEncoders, ZuxContainerNameBytes) {
  const TBytes One = Make([&](void* pb, DWORD& cb) { return B.MakeZUXContainerNameValue(L"A", pb, cb); });
  EXPECT_EQ((TBytes{0x30, 0x12, 0x31, 0x10, 0x30, 0x0E, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02,
                    0x1E, 0x02, 0x00, 0x41}),
            One);
  for (size_t n : {1u, 2u, 55u, 56u, 200u, 1022u}) {
    const std::wstring Text(n, L'\u0416');
    const TBytes Der = Make([&](void* pb, DWORD& cb) { return B.MakeZUXContainerNameValue(Text, pb, cb); });
    // Up to 55 characters the value is 18 bytes plus 2 per character, 20 for "A" as above. Past 55
    // the outer length no longer fits one byte, so only the read-back is checked.
    if (n <= 55) {
      EXPECT_EQ(18 + 2 * n, Der.size()) << n;
    }
    // Read back as a name: the value of the attribute is the text.
    std::wstring Value;
    // The value is read back as a name, taking the attribute of that OID.
    B.GetNameAttributeByOID(Der.data(), static_cast<DWORD>(Der.size()), "1.2.643.4.14.3.1.2", Value);
    EXPECT_EQ(Text, Value) << n;
  }
  DWORD Size = 0;
  EXPECT_EQ(23, B.MakeZUXContainerNameValue(L"", nullptr, Size));
  // Both the empty text and 1023 characters give 23; 1022 characters is the longest length tried
  // that passes.
  EXPECT_EQ(23, B.MakeZUXContainerNameValue(std::wstring(1023, L'x'), nullptr, Size));
  BYTE Small[10];
  Size = sizeof Small;
  EXPECT_EQ(5, B.MakeZUXContainerNameValue(L"AB", Small, Size));
  // A buffer too small for "AB" gives 5, and Size is raised to the needed 22 = 18 + 2 × 2.
  EXPECT_EQ(22u, Size);

  // openssl must see the attribute OID and a BMP string for 60 characters.
  const std::string Parsed = Asn1Parse(Make([&](void* pb, DWORD& cb) {
    return B.MakeZUXContainerNameValue(std::wstring(60, L'K'), pb, cb);
  }));
  EXPECT_NE(std::string::npos, Parsed.find("1.2.643.4.14.3.1.2")) << Parsed;
  EXPECT_NE(std::string::npos, Parsed.find("BMPSTRING")) << Parsed;
}

TEST_F(CapiKeyGenEncoders, AltNameTextsAndTheirFaults) {
  struct {
    const wchar_t* AltNames;
    const char* Error;
  } const Faults[] = {
      {L"CN=Name", "EncodeCertAltNames - unknown name CN"},
      {L"O=", "EncodeCertAltNames - no value for O"},
      {L"=Value", "EncodeCertAltNames - no tag in name =Value"},
      {L"O=a; Plain", "EncodeCertAltNames - no tag in name Plain"},
  };
  // Each bad element throws with a text naming it; a size query with no buffer is enough to reach
  // the parse.
  for (const auto& F : Faults) {
    DWORD Size = 0;
    EXPECT_EQ(F.Error, ExceptionText([&] {
                B.EncodeCertAltNames(L"0", false, F.AltNames, szOID_SUBJECT_ALT_NAME2, nullptr, Size);
              }));
  }

  // Two organisation names (empty element skipped, tag of either case, blanks trimmed) after the container.
  const TBytes Der = Make([&](void* pb, DWORD& cb) {
    return B.EncodeCertAltNames(L"Key 3", false, L" O=\u0420\u043E\u0433\u0430 ; ;\to=Second ",
                                szOID_SUBJECT_ALT_NAME2, pb, cb);
  });
  auto Decoded = Decode(szOID_SUBJECT_ALT_NAME2, Der);
  const auto* A = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Decoded.data());
  ASSERT_EQ(3u, A->cAltEntry);
  const char* Oids[] = {"2.5.4.12", "2.5.4.10", "2.5.4.10"};
  const wchar_t* Texts[] = {L"Key 3", L"\u0420\u043E\u0433\u0430", L"Second"};
  for (DWORD i = 0; i < 3; ++i) {
    ASSERT_EQ(static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME), A->rgAltEntry[i].dwAltNameChoice);
    EXPECT_STREQ(Oids[i], A->rgAltEntry[i].pOtherName->pszObjId);
    std::wstring Text;
    B.GetASN1ObjAsString(A->rgAltEntry[i].pOtherName->Value.pbData, A->rgAltEntry[i].pOtherName->Value.cbData, Text);
    EXPECT_EQ(Texts[i], Text);
  }
  EXPECT_EQ(0x13, A->rgAltEntry[0].pOtherName->Value.pbData[0]);  // PrintableString
  EXPECT_EQ(0x0C, A->rgAltEntry[1].pOtherName->Value.pbData[0]);  // UTF8String
  const std::string Parsed = Asn1Parse(Der);
  // openssl must show the container entry as a PrintableString.
  EXPECT_NE(std::string::npos, Parsed.find("PRINTABLESTRING   :Key 3")) << Parsed;

  // The directory-name form carries the container first.
  const TBytes Zux = Make([&](void* pb, DWORD& cb) {
    // The directory-name form with no other names gives a single entry.
    return B.EncodeCertAltNames(L"Zux", true, L"", szOID_SUBJECT_ALT_NAME2, pb, cb);
  });
  auto ZuxDecoded = Decode(szOID_SUBJECT_ALT_NAME2, Zux);
  const auto* Z = reinterpret_cast<const CERT_ALT_NAME_INFO*>(ZuxDecoded.data());
  ASSERT_EQ(1u, Z->cAltEntry);
  EXPECT_EQ(static_cast<DWORD>(CERT_ALT_NAME_DIRECTORY_NAME), Z->rgAltEntry[0].dwAltNameChoice);

  // "0" without the directory form and nothing else: no encoding, no extension.
  DWORD Size = 99;
  EXPECT_EQ(0, B.EncodeCertAltNames(L"0", false, L"", szOID_SUBJECT_ALT_NAME2, nullptr, Size));
  EXPECT_EQ(0u, Size);
  TCertExtensionsList L(&B, 2);
  // The empty text adds nothing and returns 0.
  EXPECT_EQ(0, B.AddAltNamesExtension(L, L"0", false, szOID_SUBJECT_ALT_NAME2, L""));
  EXPECT_EQ(0, L.Count());
  // Blanks and one separator give 107, unlike the empty text.
  EXPECT_EQ(107, B.AddAltNamesExtension(L, L"0", false, szOID_SUBJECT_ALT_NAME2, L" ; "));
}

TEST_F(CapiKeyGenEncoders, SubjectRowsAndTheEmailCheck) {
  TKeyGenParameters P;
  // Empty parameters with iterator "0" give one RDN: an empty common name.
  const TBytes Empty = Make([&](void* pb, DWORD& cb) { return B.FCreateEncodedSubject(P, L"0", pb, cb); });
  auto Decoded = Decode(X509_NAME, Empty);
  const auto* N = reinterpret_cast<const CERT_NAME_INFO*>(Decoded.data());
  ASSERT_EQ(1u, N->cRDN);
  EXPECT_STREQ(szOID_COMMON_NAME, N->rgRDN[0].rgRDNAttr[0].pszObjId);
  EXPECT_EQ(0u, N->rgRDN[0].rgRDNAttr[0].Value.cbData);

  // An empty iterator text still gives the unstructured name.
  const TBytes WithIterator = Make([&](void* pb, DWORD& cb) { return B.FCreateEncodedSubject(P, L"", pb, cb); });
  auto Decoded2 = Decode(X509_NAME, WithIterator);
  EXPECT_EQ(2u, reinterpret_cast<const CERT_NAME_INFO*>(Decoded2.data())->cRDN);

  P.E = L"\u4E2D@example.ru";
  DWORD Size = 0;
  // An e-mail with a non-ASCII local part is refused with 80 on the size query already.
  EXPECT_EQ(80, B.FCreateEncodedSubject(P, L"0", nullptr, Size));

  P.E = L"a@b.ru";
  P.CN = L"Name";
  BYTE Small[4];
  Size = sizeof Small;
  // Four bytes are too few: 5, and Size is raised to the needed length.
  EXPECT_EQ(5, B.FCreateEncodedSubject(P, L"0", Small, Size));
  EXPECT_GT(Size, 4u);
}

TEST_F(CapiKeyGenEncoders, RandomNameAttributeSmimeAndEnhancedKeyUsage) {
  DWORD Size = 0;
  // The empty value still asks for 31 bytes.
  EXPECT_EQ(0, TCryptoAPI20_DLL::MakeRandomNameAttribute(L"", nullptr, Size));
  EXPECT_EQ(31u, Size);
  BYTE Buf[31];
  Size = 30;
  // A 16-character value with room for 30 gives 5 and sets Size to 31.
  EXPECT_EQ(5, TCryptoAPI20_DLL::MakeRandomNameAttribute(L"0123456789ABCDEF", Buf, Size));
  EXPECT_EQ(31u, Size);
  // 15 characters give 32 even with room for 31, so the length of the value is checked in its own
  // right.
  EXPECT_EQ(32, TCryptoAPI20_DLL::MakeRandomNameAttribute(L"0123456789ABCDE", Buf, Size));
  EXPECT_EQ(0, TCryptoAPI20_DLL::MakeRandomNameAttribute(L"0123456789ABCDEF", Buf, Size));
  const std::string Parsed = Asn1Parse(TBytes(Buf, Buf + 31));
  EXPECT_NE(std::string::npos, Parsed.find("1.3.6.1.4.1.10244.5.1")) << Parsed;
  EXPECT_NE(std::string::npos, Parsed.find("0123456789ABCDEF")) << Parsed;

  Size = 7;
  // An empty list gives 0 and Size 0 without a buffer, but 88 with one.
  EXPECT_EQ(0, B.CreateSMIMECapabilitiesExtension(L"", nullptr, Size));
  EXPECT_EQ(0u, Size);
  EXPECT_EQ(88, B.CreateSMIMECapabilitiesExtension(L"", Buf, Size));
  const TBytes Caps = Make([&](void* pb, DWORD& cb) {
    return B.CreateSMIMECapabilitiesExtension(L"1.2.840.113549.3.7;1.2.840.113549.3.2", pb, cb);
  });
  EXPECT_NE(std::string::npos, Asn1Parse(Caps).find("des-ede3-cbc"));

  // The encoder answers 23 for an empty usage text, yet AddEnhKeyUsageExtension takes that as no
  // extension and returns 0.
  EXPECT_EQ(23, B.CreateEnhKeyUsageExtension(L"", nullptr, Size));
  TCertExtensionsList L(&B, 3);
  EXPECT_EQ(0, B.AddEnhKeyUsageExtension(L, L""));
  EXPECT_EQ(0, L.Count());
  EXPECT_EQ(23, B.EncodeEnhKeyUsageExtensions(L"", nullptr, Size));
  // Two usages go into one extensions set holding a single non-critical EKU extension.
  const TBytes Set = Make([&](void* pb, DWORD& cb) {
    return B.EncodeEnhKeyUsageExtensions(L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4", pb, cb);
  });
  auto Decoded = Decode(X509_EXTENSIONS, Set);
  const auto* Exts = reinterpret_cast<const CERT_EXTENSIONS*>(Decoded.data());
  ASSERT_EQ(1u, Exts->cExtension);
  EXPECT_STREQ(szOID_ENHANCED_KEY_USAGE, Exts->rgExtension[0].pszObjId);
  EXPECT_FALSE(Exts->rgExtension[0].fCritical);
}

TEST_F(CapiKeyGenEncoders, CcertExtensionsKeepOneOfEachOid) {
  TCertExtensionsList L(&B, 8);
  // Adding twice replaces each OID's record, so the count stays 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(0, B.AddCCertExtensions(L, L"0123456789ABCDEF", L"", L"O=Org"));
  ASSERT_EQ(2, L.Count());
  EXPECT_NE(nullptr, L.Find(szOID_SUBJECT_ALT_NAME2));
  EXPECT_NE(nullptr, L.Find("1.3.6.1.4.1.10244.4.3"));
  // A usage text adds the critical key-usage extension as the third.
  EXPECT_EQ(0, B.AddCCertExtensions(L, L"0123456789ABCDEF", L"KeyEncipherment", L"O=Org"));
  EXPECT_EQ(3, L.Count());
  EXPECT_TRUE(L.Find(szOID_KEY_USAGE)->fCritical);
  // A five-character value gives 32, like MakeRandomNameAttribute with 15 characters.
  EXPECT_EQ(32, B.AddCCertExtensions(L, L"short", L"", L""));
}

TEST_F(CapiKeyGenEncoders, SmallReaders) {
  std::wstring Text;
  const BYTE Dotted[] = {1, 2, 10};
  // Each byte becomes one number; a count of 0 gives the empty text.
  TCryptoAPI20_DLL::BytesAsDottedNumbers(Dotted, 3, Text);
  EXPECT_EQ(L"1.2.10", Text);
  TCryptoAPI20_DLL::BytesAsDottedNumbers(Dotted, 0, Text);
  EXPECT_EQ(L"", Text);

  // Private-key usage period: notAfter alone, then both bounds.
  const TBytes OnlyAfter = {0x30, 0x11, 0x81, 0x0F, '2', '0', '3', '0', '0', '1', '0', '2',
                            '0', '3', '0', '4', '0', '5', 'Z'};
  const TBytes Both = {0x30, 0x22, 0x80, 0x0F, '2', '0', '2', '4', '1', '2', '3', '1', '2', '3', '5', '9',
                       '5', '8', 'Z', 0x81, 0x0F, '2', '1', '2', '5', '0', '6', '3', '0', '0', '0',
                       '0', '0', '0', '0', 'Z'};
  struct {
    const TBytes* Der;
    const wchar_t* Lines;
  } const Cases[] = {
      {&OnlyAfter, L"SecNotAfter=02-01-30 03:04:05 (GMT)\r\n"},
      {&Both, L"SecNotBefore=31-12-24 23:59:58 (GMT)\r\nSecNotAfter=30-06-25 00:00:00 (GMT)\r\n"},
  };
  for (const auto& C : Cases) {
    CERT_EXTENSION Ext{const_cast<char*>("2.5.29.16"), FALSE,
                       {static_cast<DWORD>(C.Der->size()), const_cast<BYTE*>(C.Der->data())}};
    CERT_INFO Info{};
    Info.cExtension = 1;
    Info.rgExtension = &Ext;
    B.GetPrivateKeyUsagePeriodLines(&Info, Text);
    EXPECT_EQ(C.Lines, Text);

    DWORD Size = 1234;
    // An absent OID returns 0 and leaves Size as it was.
    EXPECT_EQ(0, TCryptoAPI20_DLL::GetCertExtensionValue(&Info, "2.5.29.17", Size, nullptr));
    EXPECT_EQ(1234u, Size);
    EXPECT_EQ(0, TCryptoAPI20_DLL::GetCertExtensionValue(&Info, "2.5.29.16", Size, nullptr));
    EXPECT_EQ(C.Der->size(), Size);
    BYTE Small[4];
    Size = sizeof Small;
    // Too small gives 5, and Size is set to the full value length.
    EXPECT_EQ(5, TCryptoAPI20_DLL::GetCertExtensionValue(&Info, "2.5.29.16", Size, Small));
    EXPECT_EQ(C.Der->size(), Size);
  }
}

TEST_F(CapiKeyGenEncoders, AvestValuesAndTheirFaults) {
  const TBytes Period = Make([&](void* pb, DWORD& cb) {
    // The period is two times joined by " - "; in each time the first field is read as the day and
    // the second as the month, as the checks of NotAfter below show.
    return B.CreatePeriodExtensionValue(L"01-02-24 10:11:12 - 01-02-25 10:11:12", pb, cb);
  });
  auto Decoded = Decode(szOID_KEY_ATTRIBUTES, Period);
  const auto* K = reinterpret_cast<const CERT_KEY_ATTRIBUTES_INFO*>(Decoded.data());
  ASSERT_NE(nullptr, K->pPrivateKeyUsagePeriod);
  SYSTEMTIME S{};
  FileTimeToSystemTime(&K->pPrivateKeyUsagePeriod->NotAfter, &S);
  EXPECT_EQ(2025, S.wYear);
  EXPECT_EQ(2, S.wMonth);
  EXPECT_EQ(1, S.wDay);
  DWORD Size = 0;
  // Text that is no time, or only one time, gives 70.
  EXPECT_EQ(70, B.CreatePeriodExtensionValue(L"not a date at all, not at all here", nullptr, Size));
  EXPECT_EQ(70, B.CreatePeriodExtensionValue(L"01-02-24 10:11:12", nullptr, Size));

  const TBytes Bmp = Make([&](void* pb, DWORD& cb) { return B.CreateBKartExtensionValue(L"\u041A", pb, cb); });
  EXPECT_EQ((TBytes{0x1E, 0x02, 0x04, 0x1A}), Bmp);

  TKeyGenParameters P;
  // Empty parameters give 23.
  EXPECT_EQ(23, B.CreateAvestExtensions(0, AT_KEYEXCHANGE, L"7", P, nullptr, Size));
  P.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2";
  P.PKPeriod = L"xx";
  // An unreadable period gives 70; a period of blanks is skipped and the extensions are made.
  EXPECT_EQ(70, B.CreateAvestExtensions(0, AT_KEYEXCHANGE, L"7", P, nullptr, Size));
  P.PKPeriod = L"  ";
  EXPECT_EQ(0, B.CreateAvestExtensions(0, AT_KEYEXCHANGE, L"7", P, nullptr, Size));
  EXPECT_GT(Size, 256u);
}

// Certificate extensions and name values are outside input: damaged copies
// (bytes changed, cut, lengths grown) must give an empty text or a failure,
// never a crash or a read past the value.
TEST_F(CapiKeyGenEncoders, DamagedValuesAreReadSafely) {
  const TBytes Period = {0x30, 0x22, 0x80, 0x0F, '2', '0', '2', '4', '1', '2', '3', '1', '2', '3', '5', '9',
                         '5', '8', 'Z', 0x81, 0x0F, '2', '1', '2', '5', '0', '6', '3', '0', '0', '0',
                         '0', '0', '0', '0', 'Z'};
  const TBytes Name = Make([&](void* pb, DWORD& cb) { return B.EncodeCertName(L"\u0416abc", CERT_RDN_UTF8_STRING, pb, cb); });
  const TBytes Caps = Make([&](void* pb, DWORD& cb) {
    return B.CreateSMIMECapabilitiesExtension(L"1.2.840.113549.3.7;1.2.840.113549.3.2", pb, cb);
  });
  // A fixed seed, so each run damages the same bytes in the same way.
  uint32_t Seed = 2126;
  // One linear congruential step, handing back bits 8 to 23 of the new seed.
  auto Next = [&] { return Seed = Seed * 1103515245u + 12345u, (Seed >> 8) & 0xFFFF; };
  for (int Round = 0; Round < 400; ++Round) {
    for (const TBytes* Source : {&Period, &Name, &Caps}) {
      TBytes D = *Source;
      // One damage per copy: a random byte replaced, the value cut short, or a byte near the start
      // set to 0x80 to 0x83.
      switch (Next() % 3) {
        case 0: D[Next() % D.size()] = static_cast<uint8_t>(Next()); break;
        case 1: D.resize(Next() % D.size()); break;
        default: D[1 + Next() % 3 % D.size()] = static_cast<uint8_t>(0x80 | (Next() % 4)); break;
      }
      // A copy of exactly that size, so that a read past it is caught by the heap checks.
      std::vector<BYTE> Exact(D.begin(), D.end());
      std::wstring Text;
      if (Source == &Period) {
        CERT_EXTENSION Ext{const_cast<char*>("2.5.29.16"), FALSE, {static_cast<DWORD>(Exact.size()), Exact.data()}};
        CERT_INFO Info{};
        Info.cExtension = 1;
        Info.rgExtension = &Ext;
        B.GetPrivateKeyUsagePeriodLines(&Info, Text);
        // The result is either nothing or lines that start with "Sec".
        EXPECT_TRUE(Text.empty() || Text.rfind(L"Sec", 0) == 0);
      } else if (Source == &Name) {
        B.GetASN1ObjAsString(Exact.data(), static_cast<DWORD>(Exact.size()), Text);
        // The text cannot hold more characters than the value has bytes.
        EXPECT_LE(Text.size(), Exact.size());
      } else {
        DWORD Size = 0;
        // The platform decoder only has to read the damaged copy; its result is not checked.
        if (B.FCryptDecodeObject(kEnc, PKCS_SMIME_CAPABILITIES, Exact.data(), static_cast<DWORD>(Exact.size()), 0,
                                 nullptr, &Size)) {
          std::vector<BYTE> Out(Size);
          B.FCryptDecodeObject(kEnc, PKCS_SMIME_CAPABILITIES, Exact.data(), static_cast<DWORD>(Exact.size()), 0,
                               Out.data(), &Size);
        }
      }
    }
  }
}

}  // namespace
