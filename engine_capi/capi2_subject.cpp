// The subject of a new key, its alternative name and single DER values, and
// the small readers the reports and container searches use on the way back:
// methods of TCryptoAPI20_DLL.
#include <cstring>
#include <memory>

#include "DbugIntf.h"
#include "DerCodec.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_requtil.h"
#include "capi2_keywords.h"

using CapiReq::kEncoding;

using namespace CapiKeywords;

namespace {

// Returned when the e-mail text changes on a round trip through the ANSI code page.
constexpr int32_t kEmailNotAnsi = 80;    // E is not representable in 8 bits
constexpr int32_t kBadArgument = 23;     // empty or too long container text
constexpr int32_t kNoAltNameEntry = 107; // AltNames given but nothing produced
// Upper bound on container text for the directory-name form; at two bytes per character the
// BMPString body is at most 2044 bytes.
constexpr size_t kZuxMaxChars = 1022;
// Passed to TCertAltNamesList as its initial capacity.
constexpr int32_t kAltNamesCapacity = 16;

const char kOrganizationOID[] = "2.5.4.10";
const char kZuxContainerOID[] = "1.2.643.4.14.3.1.2";
const char kPrivateKeyUsagePeriodOID[] = "2.5.29.16";

const wchar_t kZuxLog[] = L"EncodeCertAltNames - MakeZUXContainerNameValue";
const wchar_t kContainerValueLog[] = L"EncodeCertAltNames - CreateEncodeContainerNameValue";
const wchar_t kAltCount[] = L"EncodeCertAltNames - Count=%d";
const wchar_t kAltResult[] = L"EncodeCertAltNames - Result=%d";
const char kNoTag[] = "EncodeCertAltNames - no tag in name %s";
const char kNoValue[] = "EncodeCertAltNames - no value for %s";
const char kUnknownName[] = "EncodeCertAltNames - unknown name %s";
const wchar_t kEncodeCertName[] = L"EncodeCertName - CryptEncodeObject: dwValueType=%d, pValue=%ls";
const wchar_t kContainerValue[] = L"CreateEncodeContainerNameValue - CryptEncodeObject";
const wchar_t kEncodeExtension[] = L"EncodeExtension - CryptEncodeObject";
const wchar_t kAsn1Len[] = L"GetASN1ObjAsString (len)";
const wchar_t kAsn1[] = L"GetASN1ObjAsString";

// One subject row: its OID, value type and text.
struct TSubjectRow {
  const char* OID;
  DWORD Type;
  const std::wstring* Value;
  bool Always;
};

std::string AnsiOf(const std::wstring& S) { return WideToAnsi(S); }

}  // namespace

int32_t TCryptoAPI20_DLL::FCreateEncodedSubject(const TKeyGenParameters& aKGParam, const wchar_t* Iterator,
                                                void* pbEncoded, DWORD& cbEncoded) {
  // The rows below keep pointers into this copy, so it must outlive the encode at the end of the
  // method.
  const TKeyGenParameters P = aKGParam;
  if (AnsiToWide(WideToAnsi(P.E)) != P.E) return kEmailNotAnsi;
  const std::wstring IteratorText = Iterator ? Iterator : L"";
  // Row order is the order of the RDNs in the encoded subject, one attribute per RDN. CN is always
  // emitted. The unstructured-name row is emitted whenever the iterator text is not "0", so a null
  // Iterator gives an empty value rather than no row.
  const TSubjectRow Rows[] = {
      {szOID_RSA_emailAddr, CERT_RDN_IA5_STRING, &P.E, false},
      {szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, &P.C, false},
      {szOID_STATE_OR_PROVINCE_NAME, CERT_RDN_UTF8_STRING, &P.S, false},
      {szOID_LOCALITY_NAME, CERT_RDN_UTF8_STRING, &P.L, false},
      {szOID_ORGANIZATION_NAME, CERT_RDN_UTF8_STRING, &P.O, false},
      {szOID_ORGANIZATIONAL_UNIT_NAME, CERT_RDN_UTF8_STRING, &P.OU, false},
      {szOID_RSA_unstructName, CERT_RDN_UTF8_STRING, &IteratorText, IteratorText != L"0"},
      {szOID_TITLE, CERT_RDN_UTF8_STRING, &P.T, false},
      {"1.2.643.100.1", CERT_RDN_NUMERIC_STRING, &P.OGRN, false},
      {"1.2.643.100.3", CERT_RDN_NUMERIC_STRING, &P.SNILS, false},
      {"1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING, &P.INN, false},
      {"1.2.643.100.4", CERT_RDN_NUMERIC_STRING, &P.INNLE, false},
      {"1.2.643.100.5", CERT_RDN_NUMERIC_STRING, &P.OGRNIP, false},
      {szOID_STREET_ADDRESS, CERT_RDN_UTF8_STRING, &P.ST, false},
      {"2.5.4.41", CERT_RDN_UTF8_STRING, &P.FIO, false},
      {szOID_SUR_NAME, CERT_RDN_UTF8_STRING, &P.SurName, false},
      {szOID_GIVEN_NAME, CERT_RDN_UTF8_STRING, &P.GivenName, false},
      {szOID_COMMON_NAME, CERT_RDN_UTF8_STRING, &P.CN, true},
  };
  constexpr size_t kRows = sizeof Rows / sizeof Rows[0];
  // Both vectors are sized up front and indexed by row, so the ANSI buffers and attributes never
  // move while Rdns holds pointers to them.
  std::vector<std::string> Ansi(kRows);
  std::vector<CERT_RDN_ATTR> Attrs(kRows);
  std::vector<CERT_RDN> Rdns;
  for (size_t i = 0; i < kRows; ++i) {
    const TSubjectRow& R = Rows[i];
    // Row 7 goes by its own rule: present unless the text is "0".
    const bool Present = R.Value == &IteratorText ? R.Always : (R.Always || !R.Value->empty());
    if (!Present) continue;
    CERT_RDN_ATTR& A = Attrs[i];
    A.pszObjId = const_cast<char*>(R.OID);
    A.dwValueType = R.Type;
    // Types that IsAnsiValueType accepts get ANSI bytes; every other type gets the raw wchar_t
    // bytes, length size times sizeof(wchar_t).
    if (IsAnsiValueType(R.Type)) {
      Ansi[i] = AnsiOf(*R.Value);
      A.Value = {static_cast<DWORD>(Ansi[i].size()), reinterpret_cast<BYTE*>(Ansi[i].data())};
    } else {
      A.Value = {static_cast<DWORD>(R.Value->size() * sizeof(wchar_t)),
                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(R.Value->data()))};
    }
    Rdns.push_back({1, &A});
  }
  CERT_NAME_INFO Name{static_cast<DWORD>(Rdns.size()), Rdns.data()};
  return InternalEncodeSubject(Name, pbEncoded, cbEncoded);
}

int32_t TCryptoAPI20_DLL::EncodeCertAltNames(const std::wstring& ContainerText, bool ZUXForm,
                                             const std::wstring& AltNames, const char* pszAltNameOID,
                                             void* pbEncoded, DWORD& cbEncoded) {
  // Entries are added in this order: the container entry (if any), then each O= part in the order
  // given.
  TCertAltNamesList List(this, kAltNamesCapacity);
  // The directory-name entry points into this block while the list lives.
  std::vector<BYTE> ZuxValue;
  int32_t Result = 0;
  // ZUX form sizes the value with a null buffer first, then fills a block of that size; the same
  // Size then becomes the entry's blob length.
  if (ZUXForm) {
    SendDebug(kZuxLog);
    DWORD Size = 0;
    Result = MakeZUXContainerNameValue(ContainerText, nullptr, Size);
    if (Result != 0) return Result;
    ZuxValue.resize(Size);
    Result = MakeZUXContainerNameValue(ContainerText, ZuxValue.data(), Size);
    if (Result != 0) return Result;
    CERT_ALT_NAME_ENTRY Entry{};
    Entry.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    Entry.DirectoryName = {Size, ZuxValue.data()};
    List.AddItem(Entry);
  } else if (!ContainerText.empty() && ContainerText != L"0") {
    SendDebug(kContainerValueLog);
    Result = List.Add(L"Container", CERT_ALT_NAME_OTHER_NAME, ContainerText.c_str(), kTitleOID,
                      CERT_RDN_PRINTABLE_STRING);
    if (Result != 0) return Result;
  }
  // AltNames is a ';'-separated list of Tag=Value parts. For example, " O=Alpha ; ;o=Beta" yields
  // two organization entries, and blank parts are skipped. A part without '=', with '=' first,
  // with nothing after '=', or with any tag other than O or o throws rather than returning a code.
  for (const std::wstring& Raw : CapiReq::SplitText(AltNames, L';')) {
    const std::wstring Part = CapiReq::TrimText(Raw);
    if (Part.empty()) continue;
    const size_t Eq = Part.find(L'=');
    if (Eq == std::wstring::npos || Eq == 0) throw Exception(FormatA(kNoTag, AnsiOf(Part).c_str()));
    const std::wstring Tag = Part.substr(0, Eq);
    const std::wstring Value = Part.substr(Eq + 1);
    if (Value.empty()) throw Exception(FormatA(kNoValue, AnsiOf(Tag).c_str()));
    if (Tag != L"O" && Tag != L"o") throw Exception(FormatA(kUnknownName, AnsiOf(Tag).c_str()));
    Result = List.Add(Tag, CERT_ALT_NAME_OTHER_NAME, Value.c_str(), kOrganizationOID, CERT_RDN_UTF8_STRING);
    if (Result != 0) return Result;
  }
  SendDebugFmt(kAltCount, List.Count());
  // An empty list reports success with cbEncoded set to 0; callers read the zero size as "nothing
  // to encode".
  if (List.Count() > 0) {
    Result = List.Encode(pszAltNameOID, pbEncoded, cbEncoded);
  } else {
    cbEncoded = 0;
    Result = 0;
  }
  SendDebugFmt(kAltResult, Result);
  return Result;
}

int32_t TCryptoAPI20_DLL::AddAltNamesExtension(TCertExtensionsList& List, const std::wstring& ContainerText,
                                               bool ZUXForm, const char* pszOID, const std::wstring& AltNames) {
  // The first call sizes with a null buffer; the second encodes into a block of exactly that size.
  // Both calls rebuild the whole list, and exceptions from malformed AltNames pass through.
  DWORD Size = 0;
  int32_t Result = EncodeCertAltNames(ContainerText, ZUXForm, AltNames, pszOID, nullptr, Size);
  if (Result != 0) return Result;
  // Zero size is fine when no AltNames were given. When AltNames has text that produces no entry,
  // for example ";;", the result is kNoAltNameEntry.
  if (Size == 0) return AltNames.empty() ? 0 : kNoAltNameEntry;
  std::vector<BYTE> Value(Size);
  Result = EncodeCertAltNames(ContainerText, ZUXForm, AltNames, pszOID, Value.data(), Size);
  if (Result != 0) return Result;
  // The extension is added as non-critical, with the encoded bytes from the second pass.
  List.Add(pszOID, FALSE, Size, Value.data(), true);
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeCertName(const wchar_t* pValue, DWORD dwValueType, void* pbEncoded,
                                         DWORD& cbEncoded) {
  CRYPT_DATA_BLOB Blob{};
  MakeNameValueBlob(dwValueType, pValue, Blob);
  // The guard frees the blob built by MakeNameValueBlob on both the success path and the error
  // path.
  std::unique_ptr<CRYPT_DATA_BLOB, void (*)(CRYPT_DATA_BLOB*)> Guard(&Blob, [](CRYPT_DATA_BLOB* B) { FreeBlob(*B); });
  CERT_NAME_VALUE V{dwValueType, Blob};
  // pbEncoded and cbEncoded are handed straight to the encoder, so the caller gets whatever sizing
  // behaviour it applies to a null or short buffer.
  if (!FCryptEncodeObject(kEncoding, X509_NAME_VALUE, &V, static_cast<BYTE*>(pbEncoded), &cbEncoded))
    return LastErrorOrCode(FormatW(kEncodeCertName, static_cast<int>(dwValueType), pValue ? pValue : L""),
                           CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::MakeZUXContainerNameValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded) {
  // Rejects empty text and text over 1022 characters before any encoding.
  if (Text.empty() || Text.size() > kZuxMaxChars) return kBadArgument;
  // SEQUENCE { SET { SEQUENCE { OID 1.2.643.4.14.3.1.2, BMPString } } }
  Der::Bytes Bmp;
  // Each character is written big-endian in two bytes; L"AB" becomes 00 41 00 42. Any bits above
  // the low 16 are dropped.
  for (wchar_t c : Text) {
    Bmp.push_back(static_cast<uint8_t>(c >> 8));
    Bmp.push_back(static_cast<uint8_t>(c & 0xFF));
  }
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.Begin(Der::TagSet);
  W.Begin(Der::TagSequence);
  W.AddOid(kZuxContainerOID);
  W.Add(Der::TagBmpString, Bmp);
  W.End();
  W.End();
  W.End();
  const Der::Bytes Out = W.Take();
  const DWORD Need = static_cast<DWORD>(Out.size());
  // A null buffer is a size query: cbEncoded receives the full DER length, and the result is 0.
  if (!pbEncoded) {
    cbEncoded = Need;
    return 0;
  }
  // On a short buffer nothing is copied, and cbEncoded reports the length needed.
  if (cbEncoded < Need) {
    cbEncoded = Need;
    return CapiBufferTooSmall;
  }
  std::memcpy(pbEncoded, Out.data(), Need);
  cbEncoded = Need;
  return 0;
}

int32_t TCryptoAPI20_DLL::CreateEncodeContainerNameValue(const std::wstring& Text, void* pbEncoded,
                                                         DWORD& cbEncoded) {
  // The text goes through the ANSI code page and is encoded as a PrintableString value.
  std::string Ansi = WideToAnsi(Text);
  CERT_NAME_VALUE V{CERT_RDN_PRINTABLE_STRING, {static_cast<DWORD>(Ansi.size()), reinterpret_cast<BYTE*>(Ansi.data())}};
  DWORD Need = 0;
  // This method always measures first and only then looks at the caller's buffer. That way it can
  // report the exact size itself, with a null buffer as a pure size query.
  if (!FCryptEncodeObject(kEncoding, X509_NAME_VALUE, &V, nullptr, &Need))
    return LastErrorOrCode(kContainerValue, CapiDefaultErrorCode);
  if (!pbEncoded) {
    cbEncoded = Need;
    return 0;
  }
  if (cbEncoded < Need) {
    cbEncoded = Need;
    return CapiBufferTooSmall;
  }
  if (!FCryptEncodeObject(kEncoding, X509_NAME_VALUE, &V, static_cast<BYTE*>(pbEncoded), &cbEncoded))
    return LastErrorOrCode(kContainerValue, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeExtension(void* pbEncoded, DWORD& cbEncoded, const char* lpszStructType,
                                          const void* pvStructInfo) {
  // A missing encoder entry point is reported the same way as a failed encode.
  if (!FCryptEncodeObject ||
      !FCryptEncodeObject(kEncoding, lpszStructType, pvStructInfo, static_cast<BYTE*>(pbEncoded), &cbEncoded))
    return LastErrorOrCode(kEncodeExtension, CapiDefaultErrorCode);
  return 0;
}

void TCryptoAPI20_DLL::GetASN1ObjAsString(const void* pbEncoded, DWORD cbEncoded, std::wstring& Text) {
  // Text stays empty when either decode pass fails; the failure is only logged.
  Text.clear();
  const BYTE* pb = static_cast<const BYTE*>(pbEncoded);
  DWORD Size = 0;
  // Two passes: the first gets the decoded size, the second decodes into a buffer of that size.
  // The buffer starts with a CERT_NAME_VALUE.
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_ANY_STRING, pb, cbEncoded, 0, nullptr, &Size)) {
    LogLastError(kAsn1Len);
    return;
  }
  std::vector<BYTE> Buf(Size);
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_ANY_STRING, pb, cbEncoded, 0, Buf.data(), &Size)) {
    LogLastError(kAsn1);
    return;
  }
  Text = NameValueText(reinterpret_cast<const CERT_NAME_VALUE*>(Buf.data())->Value);
}

void TCryptoAPI20_DLL::BytesAsDottedNumbers(const void* pb, DWORD cb, std::wstring& Text) {
  Text.clear();
  const BYTE* p = static_cast<const BYTE*>(pb);
  // Bytes are written as decimal numbers joined by dots, so {1, 2, 200} becomes "1.2.200". A null
  // pointer or a zero count gives an empty string.
  for (DWORD i = 0; p && i < cb; ++i) {
    if (i) Text += L'.';
    Text += std::to_wstring(p[i]);
  }
}

void TCryptoAPI20_DLL::GetPrivateKeyUsagePeriodLines(const CERT_INFO* pCertInfo, std::wstring& Lines) {
  Lines.clear();
  if (!pCertInfo) return;
  // Every extension with the private-key-usage-period OID is scanned, and its lines are appended.
  // A failed decode stops the scan and keeps any lines gathered so far.
  for (DWORD e = 0; e < pCertInfo->cExtension; ++e) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[e];
    if (!Ext.pszObjId || std::strcmp(Ext.pszObjId, kPrivateKeyUsagePeriodOID) != 0) continue;
    DWORD Size = 0;
    if (!FCryptDecodeObject(kEncoding, X509_SEQUENCE_OF_ANY, Ext.Value.pbData, Ext.Value.cbData, 0, nullptr, &Size))
      return;
    std::vector<BYTE> Buf(Size);
    if (!FCryptDecodeObject(kEncoding, X509_SEQUENCE_OF_ANY, Ext.Value.pbData, Ext.Value.cbData, 0, Buf.data(),
                            &Size))
      return;
    const auto* Seq = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(Buf.data());
    for (DWORD i = 0; i < Seq->cValue; ++i) {
      const CRYPT_DER_BLOB& V = Seq->rgValue[i];
      // Tag, length and the 15 characters of a GeneralizedTime.
      if (V.cbData != 17 || !V.pbData) {
        Lines.clear();
        return;
      }
      // The text is laid out as YYYYMMDDHHMMSS from offset 0. The output takes day (6-7), month
      // (4-5) and the last two year digits (2-3), then hours, minutes and seconds, giving DD-MM-YY
      // HH:MM:SS.
      const char* d = reinterpret_cast<const char*>(V.pbData) + 2;
      std::wstring Date;
      auto Put = [&](int From, int Count) {
        for (int k = 0; k < Count; ++k) Date += static_cast<wchar_t>(static_cast<unsigned char>(d[From + k]));
      };
      Put(6, 2), Date += L'-', Put(4, 2), Date += L'-', Put(2, 2), Date += L' ';
      Put(8, 2), Date += L':', Put(10, 2), Date += L':', Put(12, 2);
      // Context tag 0x80 marks the not-before time and 0x81 the not-after time. An element with
      // any other tag is formatted but produces no line.
      if (V.pbData[0] == 0x80) Lines += L"SecNotBefore=" + Date + L" (GMT)\r\n";
      else if (V.pbData[0] == 0x81) Lines += L"SecNotAfter=" + Date + L" (GMT)\r\n";
    }
  }
}
