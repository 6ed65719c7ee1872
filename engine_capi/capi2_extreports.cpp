// The report values of certificate and request extensions (key usage,
// extended key usage, key identifiers, sign tool, identification kind,
// distribution points, policies, authority key identifiers, key attributes),
// the alternative-name lines, and the two request reports. Methods of
// TCryptoAPI20_DLL.
//
// Every value read out of an extension is bounded by its decoded length:
// structures come from CryptDecodeObject (or the DER codec), and the few raw
// values read here (the key-usage bit string, the CPS text) go through the
// strict DER reader, so a malformed extension gives a decoding code and no
// value, never a read past its end.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "DerCodec.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

constexpr int32_t kAbsent = 4;             // the extension is absent (or holds no value)
constexpr int32_t kRequestNoEnhUsage = 2;  // a request without extended key usage
// Fixed room for a decoded request; a request that needs more makes DecodeRequestForReport return
// CapiBufferTooSmall.
constexpr DWORD kReqInfoBufferSize = 6200;

const wchar_t kCRLF[] = L"\r\n";

const char kMsExtensionRequestOID[] = "1.3.6.1.4.1.311.2.1.14";
const char kSignToolOID[] = "1.2.643.100.111";
const char kIdentKindOID[] = "1.2.643.100.114";
const char kKeyNumberOtherNameOID[] = "2.5.4.12";
const char kCrReferenceOID[] = "1.3.6.1.4.1.3670.4.15";
const char kPreviousCertOID[] = "1.3.6.1.4.1.10244.4.6";
const char kCpsQualifierOID[] = "1.3.6.1.5.5.7.2.1";
const char kUserNoticeQualifierOID[] = "1.3.6.1.5.5.7.2.2";

// Key-usage bits and their names, in the order in which they are written.
const struct {
  // Names holds one or more ';'-terminated names; bit 0x02 carries two, so it prints as
  // OffLineCrlSign;CrlSign.
  BYTE Bit;
  const wchar_t* Names;
} kKeyUsageNames[] = {
    {0x80, L"DigitalSignature;"}, {0x40, L"NonRepudiation;"}, {0x20, L"KeyEncipherment;"},
    {0x10, L"DataEncipherment;"}, {0x08, L"KeyAgreement;"},   {0x04, L"KeyCertSign;"},
    {0x02, L"OffLineCrlSign;CrlSign;"}, {0x01, L"EncipherOnly;"},
};

// Other-names of alternative names and their keys.
const struct {
  // An other-name whose OID is listed is printed under its key with its decoded string value; an
  // unlisted OID gives no line.
  const char* OID;
  const wchar_t* Key;
} kOtherNameKeys[] = {
    {"2.5.4.12", L"AltT="},
    {"2.5.4.10", L"AltO="},
    {"2.5.4.4", L"AltSName="},
    {"2.5.4.26", L"AltRegAdr="},
    {"2.5.4.15", L"AltBCat="},
    {"2.5.4.20", L"AltPhone="},
    {"2.5.4.13", L"AltDescr="},
    {"2.5.4.19", L"AltPost="},
    {"1.3.6.1.4.1.3670.4.10", L"AltAcNum="},
    {"1.3.6.1.4.1.3670.4.11", L"AltBic="},
    {"1.3.6.1.4.1.3670.4.21", L"AltExchAddr="},
    {"1.3.6.1.4.1.3670.4.28", L"AltNotesAddr="},
    {"1.3.6.1.4.1.3670.4.29", L"AltPassp="},
};

// Log texts.
const wchar_t kSpkIdDecode[] = L"GetKeySPKId - CryptDecodeObject1";
const wchar_t kIntegerDecode[] = L"GetASN1ObjAsInteger";
const wchar_t kStringDecodeLen[] = L"GetASN1ObjAsString (len)";
const wchar_t kStringDecode[] = L"GetASN1ObjAsString";

// True for empty text and for text made only of characters up to U+0020.
bool IsBlankText(const std::wstring& S) {
  for (wchar_t c : S)
    if (c > L' ') return false;
  return true;
}

// A null on either side is no match.
bool SameOid(const char* A, const char* B) { return A && B && strcmp(A, B) == 0; }

bool DecodeTo(TCryptoAPI20_DLL& B, LPCSTR Type, const void* pb, DWORD cb, std::vector<BYTE>& Out) {
  return B.DecodeObjectTo(Type, pb, cb, 0, Out);
}

// GetAttribFromExtension in its two calls. 0 with Out empty when the
// extension is absent.
int32_t ExtensionValue(TCryptoAPI20_DLL& B, const CERT_INFO* Info, const char* OID, std::vector<BYTE>& Out) {
  // Out is cleared first, so a reused buffer never shows an earlier extension.
  Out.clear();
  DWORD n = 0;
  if (int32_t r = B.GetAttribFromExtension(Info, OID, nullptr, n)) return r;
  // An n still 0 after the size call is read as an absent extension: success with Out empty.
  if (n == 0) return 0;
  // The decoded structure is read in place by casting, so the buffer keeps sizeof(void*) bytes of
  // slack beyond n.
  std::vector<BYTE> Buf(n + sizeof(void*));
  if (int32_t r = B.GetAttribFromExtension(Info, OID, Buf.data(), n)) return r;
  Out.swap(Buf);
  return 0;
}

const CERT_EXTENSION* FirstExtension(const CERT_INFO* Info, const char* OID) {
  if (!Info) return nullptr;
  // Only the first extension with the OID is returned.
  for (DWORD i = 0; i < Info->cExtension; ++i)
    if (SameOid(Info->rgExtension[i].pszObjId, OID)) return &Info->rgExtension[i];
  return nullptr;
}

// The first content byte of a key-usage value (a BIT STRING), 0 for an empty
// one; false with the decoding code for a value that is no BIT STRING.
bool KeyUsageByte(const CRYPT_OBJID_BLOB& Value, BYTE& Bits, int32_t& Code) {
  Bits = 0;
  try {
    // A null value pointer is read as zero bytes.
    const Der::Element E = Der::ReadSingle(Der::ByteSpan(Value.pbData, Value.pbData ? Value.cbData : 0));
    if (E.Tag != Der::TagBitString) {
      Code = static_cast<int32_t>(CRYPT_E_ASN1_BADTAG);
      return false;
    }
    // A BIT STRING's first content byte counts unused bits and the key-usage byte follows it.
    // Content 05 A0 gives 0xA0, and content holding only the count byte gives 0.
    if (E.Content.size() >= 2) Bits = E.Content[1];
    return true;
  } catch (const Der::EDerError& Err) {
    Code = static_cast<int32_t>(Err.Code());
    return false;
  }
}


// The decoded text of an encoded ASN.1 string (X509_UNICODE_ANY_STRING);
// empty, after a log line, when it does not decode.
std::wstring Asn1StringText(TCryptoAPI20_DLL& B, const void* pb, DWORD cb) {
  DWORD n = 0;
  // FCryptDecodeObject is called twice, first for the size; a missing pointer, null data or a
  // failed size query is logged and gives empty text.
  if (!B.FCryptDecodeObject || !pb ||
      !B.FCryptDecodeObject(kEncoding, X509_UNICODE_ANY_STRING, static_cast<const BYTE*>(pb), cb, 0, nullptr, &n)) {
    B.LogLastError(kStringDecodeLen);
    return std::wstring();
  }
  std::vector<BYTE> Buf(n + sizeof(void*));
  if (!B.FCryptDecodeObject(kEncoding, X509_UNICODE_ANY_STRING, static_cast<const BYTE*>(pb), cb, 0, Buf.data(),
                            &n)) {
    B.LogLastError(kStringDecode);
    return std::wstring();
  }
  // X509_UNICODE_ANY_STRING decodes into a CERT_NAME_VALUE, whose Value NameValueText turns into
  // text.
  return TCryptoAPI20_DLL::NameValueText(reinterpret_cast<const CERT_NAME_VALUE*>(Buf.data())->Value);
}

std::wstring DottedBytes(const CRYPT_DATA_BLOB& Blob) {
  std::wstring Text;
  for (DWORD i = 0; Blob.pbData && i < Blob.cbData; ++i) {
    if (i) Text += L".";
    Text += std::to_wstring(Blob.pbData[i]);
  }
  return Text;
}

// The key attributes of a request's extensions, as the request report
// writes them (two-digit years).
std::wstring RequestPeriodLines(const CERT_KEY_ATTRIBUTES_INFO& Info) {
  // The caller must check pPrivateKeyUsagePeriod first. NotAfter comes before NotBefore, with no
  // trailing line break.
  const CERT_PRIVATE_KEY_VALIDITY& P = *Info.pPrivateKeyUsagePeriod;
  std::wstring Text = L"NotAfter=" + TCryptoAPI20_DLL::ReportDateTime(P.NotAfter, false) + L" (GMT)" + kCRLF +
                      L"NotBefore=" + TCryptoAPI20_DLL::ReportDateTime(P.NotBefore, false) + L" (GMT)";
  return Text;
}

// Room for a decoded request, aligned for its structure.
struct TReqInfoBuffer {
  // Callers allocate this with make_unique and read Data as a CERT_REQUEST_INFO, which needs the
  // alignment.
  alignas(16) BYTE Data[kReqInfoBufferSize];
};

}  // namespace

// ------------------------------------------------------------ decoding

bool TCryptoAPI20_DLL::DecodeObjectTo(LPCSTR StructType, const void* pbEncoded, DWORD cbEncoded, DWORD Flags,
                                      std::vector<BYTE>& Out) {
  DWORD n = 0;
  // A missing decoder or empty input fails with CRYPT_E_ASN1_EOD set as the last error, so callers
  // that read GetLastError see a code.
  if (!FCryptDecodeObject || !pbEncoded || cbEncoded == 0) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
    return false;
  }
  const BYTE* pb = static_cast<const BYTE*>(pbEncoded);
  if (!FCryptDecodeObject(kEncoding, StructType, pb, cbEncoded, Flags, nullptr, &n)) return false;
  // Out is zero-filled, with sizeof(void*) bytes of slack beyond the reported size, before the
  // filling call.
  Out.assign(n + sizeof(void*), 0);
  return FCryptDecodeObject(kEncoding, StructType, pb, cbEncoded, Flags, Out.data(), &n) != FALSE;
}

bool TCryptoAPI20_DLL::ForEachRequestExtension(const CERT_REQUEST_INFO* pReqInfo, bool bMsOid,
                                               const std::function<bool(const CERT_EXTENSION&)>& Visit) {
  // A null request counts as a completed walk.
  if (!pReqInfo) return true;
  for (DWORD i = 0; pReqInfo->rgAttribute && i < pReqInfo->cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& A = pReqInfo->rgAttribute[i];
    // Only extension-request attributes are read, plus the second extension-request OID when
    // bMsOid is set.
    if (!SameOid(A.pszObjId, kExtensionRequestOID) && !(bMsOid && SameOid(A.pszObjId, kMsExtensionRequestOID)))
      continue;
    // Attributes that do not hold exactly one value are skipped.
    if (A.cValue != 1 || !A.rgValue) continue;
    std::vector<BYTE> Buf;
    // A value that does not decode ends the whole walk with false; the callers in this file ignore
    // the result.
    if (!DecodeObjectTo(X509_EXTENSIONS, A.rgValue[0].pbData, A.rgValue[0].cbData, 0, Buf)) return false;
    const auto* Exts = reinterpret_cast<const CERT_EXTENSIONS*>(Buf.data());
    // Visit returning true stops the whole walk. The extensions it gets point into Buf and are
    // valid only during the call.
    for (DWORD j = 0; Exts->rgExtension && j < Exts->cExtension; ++j)
      if (Visit(Exts->rgExtension[j])) return true;
  }
  return true;
}

// ------------------------------------------------------------ shared value forms

void TCryptoAPI20_DLL::KeyUsageToText(BYTE Bits, std::wstring& Text) {
  // Bits are written from high to low; e.g. 0xA2 gives
  // DigitalSignature;KeyEncipherment;OffLineCrlSign;CrlSign(A2), and 0 gives just (0).
  Text.clear();
  for (const auto& K : kKeyUsageNames)
    if (Bits & K.Bit) Text += K.Names;
  if (!Text.empty()) Text.pop_back();
  wchar_t Hex[8];
  // The hex is upper-case and unpadded, at most "(FF)", which fits the 8-character buffer.
  swprintf(Hex, 8, L"(%X)", static_cast<unsigned>(Bits));
  Text += Hex;
}

int32_t TCryptoAPI20_DLL::EnhKeyUsageToText(const CERT_ENHKEY_USAGE& Usage, std::wstring& Text) {
  // Text is appended to, not cleared; the callers clear it first.
  std::wstring Added;
  for (DWORD i = 0; Usage.rgpszUsageIdentifier && i < Usage.cUsageIdentifier; ++i) {
    const char* OID = Usage.rgpszUsageIdentifier[i];
    std::wstring Name;
    // The friendly name comes from CryptFindOIDInfo; without one an item prints as just "(1.2.3)"
    // for OID 1.2.3.
    if (OID && OID[0] && FCryptFindOIDInfo) {
      PCCRYPT_OID_INFO Info = FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(OID), 0);
      if (Info && Info->pwszName) Name = Info->pwszName;
    }
    Added += Name + L"(" + (OID ? AnsiToWide(OID) : std::wstring()) + L");";
  }
  if (!Added.empty()) Added.pop_back();
  Text += Added;
  // kAbsent when Text is still empty, which with a cleared Text means the usage list had no
  // identifiers.
  return Text.empty() ? kAbsent : 0;
}

void TCryptoAPI20_DLL::GetAuthorityKeyIdLines(const CERT_AUTHORITY_KEY_ID2_INFO& Info, const std::wstring& Prefix,
                                              std::wstring& Lines) {
  // The serial is printed in reversed byte order. Every line starts with Prefix, e.g. CRAkiSN= for
  // prefix CR.
  if (Info.AuthorityCertSerialNumber.cbData && Info.AuthorityCertSerialNumber.pbData) {
    std::wstring SN;
    ReversedBufferToHexString(Info.AuthorityCertSerialNumber.pbData,
                              static_cast<int32_t>(Info.AuthorityCertSerialNumber.cbData), SN);
    Lines += Prefix + L"AkiSN=" + SN + kCRLF;
  }
  if (Info.KeyId.cbData && Info.KeyId.pbData)
    Lines += Prefix + L"AkiKId=" + BufferToHexString(Info.KeyId.pbData, static_cast<int32_t>(Info.KeyId.cbData), 2, 200) +
             kCRLF;
  // Only directory-name issuers are printed, each through GetNameReportLines under the prefix plus
  // AkiSubject.
  for (DWORD i = 0; Info.AuthorityCertIssuer.rgAltEntry && i < Info.AuthorityCertIssuer.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = Info.AuthorityCertIssuer.rgAltEntry[i];
    if (E.dwAltNameChoice != CERT_ALT_NAME_DIRECTORY_NAME) continue;
    std::wstring NameLines;
    GetNameReportLines(E.DirectoryName.pbData, E.DirectoryName.cbData, Prefix + L"AkiSubject", NameLines);
    Lines += NameLines;
  }
}

int32_t TCryptoAPI20_DLL::GetASN1ObjAsInteger(const void* pbData, DWORD cbData, int32_t& Value) {
  std::vector<BYTE> Buf;
  // A failed decode returns the last error, or CapiDefaultErrorCode through LastErrorOrCode.
  if (!DecodeTo(*this, X509_INTEGER, pbData, cbData, Buf)) return LastErrorOrCode(kIntegerDecode, CapiDefaultErrorCode);
  // X509_INTEGER decodes to an int at the start of the buffer, copied out with memcpy.
  std::memcpy(&Value, Buf.data(), sizeof Value);
  return 0;
}

// ------------------------------------------------------------ certificate readers

int32_t TCryptoAPI20_DLL::GetCertKeyUsageText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  // The raw value is read with the DER reader, not CryptDecodeObject; only the first key-usage
  // extension counts.
  const CERT_EXTENSION* Ext = FirstExtension(pCertInfo, szOID_KEY_USAGE);
  if (!Ext) return kAbsent;
  BYTE Bits = 0;
  int32_t Code = 0;
  if (!KeyUsageByte(Ext->Value, Bits, Code)) return Code;
  KeyUsageToText(Bits, Text);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertEnhKeyUsageText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  // A lookup error returns its code. An absent extension gives kAbsent, and so does an empty usage
  // list, through EnhKeyUsageToText.
  if (int32_t r = ExtensionValue(*this, pCertInfo, szOID_ENHANCED_KEY_USAGE, Buf)) return r;
  if (Buf.empty()) return kAbsent;
  return EnhKeyUsageToText(*reinterpret_cast<const CERT_ENHKEY_USAGE*>(Buf.data()), Text);
}

int32_t TCryptoAPI20_DLL::GetKeySPKId(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  const CERT_EXTENSION* Ext = FirstExtension(pCertInfo, szOID_SUBJECT_KEY_IDENTIFIER);
  if (!Ext) return kAbsent;
  std::vector<BYTE> Buf;
  // A value that does not decode returns the last error or the default code.
  if (!DecodeTo(*this, szOID_SUBJECT_KEY_IDENTIFIER, Ext->Value.pbData, Ext->Value.cbData, Buf))
    return LastErrorOrCode(kSpkIdDecode, CapiDefaultErrorCode);
  const auto* Id = reinterpret_cast<const CRYPT_DATA_BLOB*>(Buf.data());
  Text = BufferToHexString(Id->pbData, static_cast<int32_t>(Id->pbData ? Id->cbData : 0), 2, 200);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetRGKeyNum(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  // Only the subject alternative name is searched, and the first other-name with
  // kKeyNumberOtherNameOID wins.
  if (int32_t r = ExtensionValue(*this, pCertInfo, szOID_SUBJECT_ALT_NAME2, Buf)) return r;
  if (Buf.empty()) return kAbsent;
  const auto* Alt = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Buf.data());
  for (DWORD i = 0; Alt->rgAltEntry && i < Alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = Alt->rgAltEntry[i];
    if (E.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !E.pOtherName ||
        !SameOid(E.pOtherName->pszObjId, kKeyNumberOtherNameOID))
      continue;
    const CRYPT_OBJID_BLOB& V = E.pOtherName->Value;
    // The value is printed as hex of its encoded bytes, not decoded to text.
    Text = BufferToHexString(V.pbData, static_cast<int32_t>(V.pbData ? V.cbData : 0), 2, 200);
    return 0;
  }
  return kAbsent;
}

int32_t TCryptoAPI20_DLL::GetSignToolText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  // Always returns 0. With repeated extensions the last one wins, and an undecodable one leaves
  // the text empty.
  for (DWORD i = 0; pCertInfo && i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (SameOid(Ext.pszObjId, kSignToolOID)) Text = Asn1StringText(*this, Ext.Value.pbData, Ext.Value.cbData);
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetIdentKind(const CERT_INFO* pCertInfo, int32_t& Value) {
  // -1 when the extension is absent or does not decode as an integer; the last matching extension
  // decides.
  Value = -1;
  for (DWORD i = 0; pCertInfo && i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (!SameOid(Ext.pszObjId, kIdentKindOID)) continue;
    int32_t V = 0;
    Value = GetASN1ObjAsInteger(Ext.Value.pbData, Ext.Value.cbData, V) == 0 ? V : -1;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCRLDistPointsText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  if (int32_t r = ExtensionValue(*this, pCertInfo, szOID_CRL_DIST_POINTS, Buf)) return r;
  if (Buf.empty()) return kAbsent;
  const auto* Points = reinterpret_cast<const CRL_DIST_POINTS_INFO*>(Buf.data());
  for (DWORD i = 0; Points->rgDistPoint && i < Points->cDistPoint; ++i) {
    const CRL_DIST_POINT_NAME& N = Points->rgDistPoint[i].DistPointName;
    // Only points named by a full name are printed; points with any other name choice add nothing.
    if (N.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
    for (DWORD j = 0; N.FullName.rgAltEntry && j < N.FullName.cAltEntry; ++j) {
      const CERT_ALT_NAME_ENTRY& E = N.FullName.rgAltEntry[j];
      std::wstring Entry;
      // Each known entry becomes one line: a space, then Key=value, then CRLF. A registered ID is
      // printed bare, and unknown choices or null strings give no line.
      switch (E.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME:
          if (E.pwszRfc822Name) Entry = std::wstring(L"Rfc822Name=") + E.pwszRfc822Name;
          break;
        case CERT_ALT_NAME_DNS_NAME:
          if (E.pwszDNSName) Entry = std::wstring(L"DNSName=") + E.pwszDNSName;
          break;
        case CERT_ALT_NAME_DIRECTORY_NAME:
          Entry = L"DirectoryName=" + GetCertNameBySubject(CERT_X500_NAME_STR, &E.DirectoryName);
          break;
        case CERT_ALT_NAME_URL:
          if (E.pwszURL) Entry = std::wstring(L"URL=") + E.pwszURL;
          break;
        case CERT_ALT_NAME_IP_ADDRESS:
          Entry = L"IPAddress=" + DottedBytes(E.IPAddress);
          break;
        case CERT_ALT_NAME_REGISTERED_ID:
          if (E.pszRegisteredID) Entry = AnsiToWide(E.pszRegisteredID);
          break;
        default:
          break;
      }
      if (!Entry.empty()) Text += L" " + Entry + kCRLF;
    }
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertPoliciesText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  if (int32_t r = ExtensionValue(*this, pCertInfo, szOID_CERT_POLICIES, Buf)) return r;
  if (Buf.empty()) return kAbsent;
  const auto* Policies = reinterpret_cast<const CERT_POLICIES_INFO*>(Buf.data());
  // Each policy becomes one line: " PID=oid" and its qualifiers, ended by CRLF even when it has no
  // qualifiers.
  for (DWORD i = 0; Policies->rgPolicyInfo && i < Policies->cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& P = Policies->rgPolicyInfo[i];
    Text += std::wstring(L" PID=") + (P.pszPolicyIdentifier ? AnsiToWide(P.pszPolicyIdentifier) : std::wstring());
    for (DWORD j = 0; P.rgPolicyQualifier && j < P.cPolicyQualifier; ++j) {
      const CERT_POLICY_QUALIFIER_INFO& Q = P.rgPolicyQualifier[j];
      Text += std::wstring(L" QualifierID=") + (Q.pszPolicyQualifierId ? AnsiToWide(Q.pszPolicyQualifierId) : L"");
      if (SameOid(Q.pszPolicyQualifierId, kCpsQualifierOID)) {
        // A CPS value must be longer than 2 bytes, more than a tag and a one-byte length, to carry
        // any text.
        if (Q.Qualifier.cbData <= 2 || !Q.Qualifier.pbData) continue;
        std::wstring Uri;
        try {
          // The value must be one whole DER element whose content bytes are widened one per
          // character; e.g. a 5-byte value of length 3 with content abc gives QualifierCSP=abc.
          const Der::Element E = Der::ReadSingle(Der::ByteSpan(Q.Qualifier.pbData, Q.Qualifier.cbData));
          for (uint8_t c : E.Content) Uri += static_cast<wchar_t>(c);
        } catch (const Der::EDerError&) {
          // a value that is no single element carries no text
        }
        if (!Uri.empty()) Text += L" QualifierCSP=" + Uri;
      } else if (SameOid(Q.pszPolicyQualifierId, kUserNoticeQualifierOID)) {
        std::vector<BYTE> Notice;
        // A user notice that does not decode is skipped silently.
        if (!DecodeTo(*this, szOID_PKIX_POLICY_QUALIFIER_USERNOTICE, Q.Qualifier.pbData, Q.Qualifier.cbData, Notice))
          continue;
        const auto* N = reinterpret_cast<const CERT_POLICY_QUALIFIER_USER_NOTICE*>(Notice.data());
        std::wstring t;
        const std::wstring Display = N->pszDisplayText ? std::wstring(N->pszDisplayText) : std::wstring();
        // Blank display text and a blank organization are left out; when both are, the qualifier
        // adds nothing after its QualifierID.
        if (!IsBlankText(Display)) t = L"QualifierUserNoticeReference=" + Display + L" ";
        if (N->pNoticeReference && N->pNoticeReference->pszOrganization) {
          const std::wstring Org = AnsiToWide(N->pNoticeReference->pszOrganization);
          if (!IsBlankText(Org)) t += L"QualifierUserNoticeOrganization=" + Org;
        }
        if (!IsBlankText(t)) Text += t;
      } else {
        // Any other qualifier is only marked; its value is not read.
        Text += L" QualifierUnknown";
      }
    }
    Text += kCRLF;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertAuthorityKeyIdLines(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  if (int32_t r = ExtensionValue(*this, pCertInfo, szOID_AUTHORITY_KEY_IDENTIFIER2, Buf)) return r;
  // Unlike the other readers, an absent extension returns 0 with empty text.
  if (!Buf.empty()) GetAuthorityKeyIdLines(*reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(Buf.data()), L"", Text);
  return 0;
}

void TCryptoAPI20_DLL::GetCertKeyAttributesLines(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  // Any lookup failure or an absent extension leaves Text empty without a code.
  if (ExtensionValue(*this, pCertInfo, szOID_KEY_ATTRIBUTES, Buf) != 0 || Buf.empty()) return;
  const auto* Info = reinterpret_cast<const CERT_KEY_ATTRIBUTES_INFO*>(Buf.data());
  if (Info->KeyId.cbData && Info->KeyId.pbData)
    Text = L"KAKeyID=" + BufferToHexString(Info->KeyId.pbData, static_cast<int32_t>(Info->KeyId.cbData), 2, 255);
  // The intended usage is printed only when it is exactly one byte; the KeyId and usage lines are
  // joined by CRLF, with no trailing break.
  if (Info->IntendedKeyUsage.cbData == 1 && Info->IntendedKeyUsage.pbData) {
    std::wstring Usage;
    KeyUsageToText(Info->IntendedKeyUsage.pbData[0], Usage);
    if (!Text.empty()) Text += kCRLF;
    Text += L"KASKU=" + Usage;
  }
}

void TCryptoAPI20_DLL::GetCertReferenceLines(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  for (DWORD i = 0; pCertInfo && i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    // Both reference OIDs decode as authority key identifiers and print under their own prefix,
    // e.g. PreviousCertAkiSN=; an undecodable value is skipped and later ones still print.
    const wchar_t* Prefix = SameOid(Ext.pszObjId, kCrReferenceOID)    ? L"CR"
                            : SameOid(Ext.pszObjId, kPreviousCertOID) ? L"PreviousCert"
                                                                      : nullptr;
    if (!Prefix) continue;
    std::vector<BYTE> Buf;
    if (!DecodeTo(*this, szOID_AUTHORITY_KEY_IDENTIFIER2, Ext.Value.pbData, Ext.Value.cbData, Buf)) continue;
    GetAuthorityKeyIdLines(*reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(Buf.data()), Prefix, Text);
  }
}

// ------------------------------------------------------------ request readers

void TCryptoAPI20_DLL::GetRequestKeyUsageText(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  // The first key-usage extension ends the walk even if it does not decode; in that case Text
  // stays empty.
  ForEachRequestExtension(pReqInfo, true, [&](const CERT_EXTENSION& Ext) {
    if (!SameOid(Ext.pszObjId, szOID_KEY_USAGE)) return false;
    BYTE Bits = 0;
    int32_t Code = 0;
    if (KeyUsageByte(Ext.Value, Bits, Code)) KeyUsageToText(Bits, Text);
    return true;
  });
}

int32_t TCryptoAPI20_DLL::GetRequestEnhKeyUsageText(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  // kRequestNoEnhUsage remains when the request has no extended key usage; otherwise the first one
  // found decides the result.
  int32_t Result = kRequestNoEnhUsage;
  ForEachRequestExtension(pReqInfo, true, [&](const CERT_EXTENSION& Ext) {
    if (!SameOid(Ext.pszObjId, szOID_ENHANCED_KEY_USAGE)) return false;
    std::vector<BYTE> Buf;
    if (!DecodeTo(*this, szOID_ENHANCED_KEY_USAGE, Ext.Value.pbData, Ext.Value.cbData, Buf)) {
      // A decoding failure reports the last error, or CapiDefaultErrorCode when that is 0.
      Result = static_cast<int32_t>(GetLastError());
      if (Result == 0) Result = CapiDefaultErrorCode;
      return true;
    }
    Result = EnhKeyUsageToText(*reinterpret_cast<const CERT_ENHKEY_USAGE*>(Buf.data()), Text);
    return true;
  });
  return Result;
}

void TCryptoAPI20_DLL::GetRequestSPKIdLine(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  ForEachRequestExtension(pReqInfo, true, [&](const CERT_EXTENSION& Ext) {
    if (!SameOid(Ext.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER)) return false;
    std::vector<BYTE> Buf;
    if (DecodeTo(*this, szOID_SUBJECT_KEY_IDENTIFIER, Ext.Value.pbData, Ext.Value.cbData, Buf)) {
      const auto* Id = reinterpret_cast<const CRYPT_DATA_BLOB*>(Buf.data());
      Text = L"SPKId=" + BufferToHexString(Id->pbData, static_cast<int32_t>(Id->pbData ? Id->cbData : 0), 2, 200);
    }
    return false;  // the last one wins
  });
}

void TCryptoAPI20_DLL::GetRequestAltNameLines(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  ForEachRequestExtension(pReqInfo, true, [&](const CERT_EXTENSION& Ext) {
    if (!SameOid(Ext.pszObjId, szOID_SUBJECT_ALT_NAME2)) return false;
    std::vector<BYTE> Buf;
    // Text is cleared for each match, so a later extension that does not decode leaves it empty.
    Text.clear();
    if (DecodeTo(*this, szOID_SUBJECT_ALT_NAME2, Ext.Value.pbData, Ext.Value.cbData, Buf))
      AltNameInfoToText(reinterpret_cast<const CERT_ALT_NAME_INFO*>(Buf.data()), L"", Text);
    return false;  // the last one wins
  });
}

void TCryptoAPI20_DLL::GetRequestKeyAttributesLines(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  ForEachRequestExtension(pReqInfo, true, [&](const CERT_EXTENSION& Ext) {
    if (!SameOid(Ext.pszObjId, szOID_KEY_ATTRIBUTES)) return false;
    std::vector<BYTE> Buf;
    // An extension that does not decode or has no usage period is passed over and the walk goes
    // on; the first one with a period ends it.
    if (!DecodeTo(*this, szOID_KEY_ATTRIBUTES, Ext.Value.pbData, Ext.Value.cbData, Buf)) return false;
    const auto* Info = reinterpret_cast<const CERT_KEY_ATTRIBUTES_INFO*>(Buf.data());
    if (!Info->pPrivateKeyUsagePeriod) return false;
    Text = RequestPeriodLines(*Info);
    // KAKeyID follows the period lines only when a key id is present.
    if (Info->KeyId.cbData && Info->KeyId.pbData)
      Text += kCRLF + (L"KAKeyID=" + BufferToHexString(Info->KeyId.pbData, static_cast<int32_t>(Info->KeyId.cbData),
                                                       2, 255));
    return true;
  });
}

// ------------------------------------------------------------ request reports

namespace {

// The request decoded into a buffer of the report size: DER (PKCS#10, then
// CMC), then PEM/base64; 5 when the decoded request needs more room.
int32_t DecodeRequestForReport(TCryptoAPI20_DLL& B, const void* Buffer, DWORD Size, TReqInfoBuffer& Out) {
  // Both decoders write the structure into the fixed room of Out.
  DWORD n = kReqInfoBufferSize;
  int32_t r = B.DecodeCertRequest(Buffer, Size, Out.Data, n);
  // A request that decoded but needs more room keeps its 5: reading the
  // bytes as text would turn that into "not base64".
  if (r != 0 && r != CapiBufferTooSmall) {
    // n is reset because the first attempt may have changed it.
    n = kReqInfoBufferSize;
    r = B.DecodeCertRequestText(Buffer, Size, Out.Data, n);
  }
  return r;
}

}  // namespace

int32_t TCryptoAPI20_DLL::GetPublicKeyReportByRequestBuffer(const void* RequestBuffer, DWORD RequestBufferSize,
                                                            bool& bReq, std::wstring& aReport) {
  // bReq turns true only once the request decodes; a failure returns the decoding code and leaves
  // aReport untouched.
  bReq = false;
  auto Buf = std::make_unique<TReqInfoBuffer>();
  if (int32_t r = DecodeRequestForReport(*this, RequestBuffer, RequestBufferSize, *Buf)) return r;
  bReq = true;
  const auto* Req = reinterpret_cast<const CERT_REQUEST_INFO*>(Buf->Data);
  std::wstring OID, Params, Text;
  GetAlgorithmIdStrings(Req->SubjectPublicKeyInfo.Algorithm, OID, Params);
  // The public-key lines get zero validity times, since the request supplies none here.
  const FILETIME Zero{};
  const CRYPT_BIT_BLOB& Key = Req->SubjectPublicKeyInfo.PublicKey;
  FormatPublicKeyInfoLines(Key.pbData, Key.pbData ? Key.cbData : 0, OID, Params, Zero, Zero, aReport);
  GetRequestKeyUsageText(Req, Text);
  // SKU and then PKU are put in front of the key lines, so PKU ends up first.
  if (!Text.empty()) aReport = L"SKU=" + Text + kCRLF + aReport;
  if (GetRequestEnhKeyUsageText(Req, Text) == 0) aReport = L"PKU=" + Text + kCRLF + aReport;
  std::wstring SignLines;
  // Signature lines come from decoding the buffer again; if that fails they are left out and the
  // report still succeeds.
  if (GetSignatureLinesByBuffer(RequestBuffer, RequestBufferSize, SignLines) == 0) aReport += SignLines;
  GetRequestAltNameLines(Req, Text);
  if (!Text.empty()) aReport += Text + kCRLF;
  GetRequestSPKIdLine(Req, Text);
  if (!Text.empty()) aReport += Text + kCRLF;
  GetRequestKeyAttributesLines(Req, Text);
  if (!Text.empty()) aReport += Text + kCRLF;
  // For these provider types more lines are prepended, each above the last. The final top order is
  // the key-parameter line, the C-prefixed period lines, the other period lines, BKarty, PKU, SKU,
  // then the key lines.
  if (IsAvestProviderType(FProviderType)) {
    GetBKartFromRequest(Req, Text);
    if (!Text.empty()) aReport = L"BKarty=" + Text + kCRLF + aReport;
    GetPeriodLinesFromRequest("1.3.6.1.4.1.12656.5.5", L"", Req, Text);
    if (!Text.empty()) aReport = Text + kCRLF + aReport;
    GetPeriodLinesFromRequest("1.3.6.1.4.1.12656.5.4", L"C", Req, Text);
    if (!Text.empty()) aReport = Text + kCRLF + aReport;
    GetAvestPKeyParamLine(&Req->SubjectPublicKeyInfo, Text);
    if (!Text.empty()) aReport = Text + kCRLF + aReport;
  }
  // Always 0 once the request has decoded; missing parts only leave their lines out.
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportHeaderByRequestBuffer(const void* RequestBuffer, DWORD RequestBufferSize,
                                                                  std::wstring& aReport) {
  auto Buf = std::make_unique<TReqInfoBuffer>();
  const int32_t r = DecodeRequestForReport(*this, RequestBuffer, RequestBufferSize, *Buf);
  // Subject-name lines are written only on success; the decoding code is returned either way.
  if (r == 0) {
    const auto* Req = reinterpret_cast<const CERT_REQUEST_INFO*>(Buf->Data);
    GetNameReportLines(Req->Subject.pbData, Req->Subject.cbData, L"", aReport);
  }
  return r;
}

// ------------------------------------------------------------ alternative names

void TCryptoAPI20_DLL::AltNameInfoToText(const CERT_ALT_NAME_INFO* pAltNameInfo, const std::wstring& Prefix,
                                         std::wstring& Text) {
  Text.clear();
  // A null info or a null entry array gives empty text.
  if (!pAltNameInfo || !pAltNameInfo->rgAltEntry) return;
  for (DWORD i = 0; i < pAltNameInfo->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = pAltNameInfo->rgAltEntry[i];
    const wchar_t* Key = nullptr;
    std::wstring Value;
    switch (E.dwAltNameChoice) {
      case CERT_ALT_NAME_RFC822_NAME:
        Key = L"AltE=";
        if (E.pwszRfc822Name) Value = E.pwszRfc822Name;
        break;
      case CERT_ALT_NAME_DNS_NAME:
        Key = L"AltDNS=";
        if (E.pwszDNSName) Value = E.pwszDNSName;
        break;
      case CERT_ALT_NAME_URL:
        Key = L"AltURL=";
        if (E.pwszURL) Value = E.pwszURL;
        break;
      case CERT_ALT_NAME_IP_ADDRESS:
        // An IP address with no bytes gives no line.
        if (E.IPAddress.cbData && E.IPAddress.pbData) {
          Key = L"AltIP=";
          Value = DottedBytes(E.IPAddress);
        }
        break;
      case CERT_ALT_NAME_REGISTERED_ID:
        Key = L"AltREGID=";
        if (E.pszRegisteredID) Value = AnsiToWide(E.pszRegisteredID);
        break;
      case CERT_ALT_NAME_OTHER_NAME:
        // Other-names print only when their OID is in kOtherNameKeys, with the value decoded as a
        // string.
        if (!E.pOtherName) break;
        for (const auto& O : kOtherNameKeys)
          if (SameOid(E.pOtherName->pszObjId, O.OID)) {
            Key = O.Key;
            Value = Asn1StringText(*this, E.pOtherName->Value.pbData, E.pOtherName->Value.cbData);
            break;
          }
        break;
      // Directory names and other choices give no line.
      default:
        break;
    }
    if (Key) Text += Prefix + Key + Value + kCRLF;
  }
}

void TCryptoAPI20_DLL::GetCertAltNamesText(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  std::vector<BYTE> Buf;
  std::wstring Lines;
  // Subject names come first with no prefix, then issuer names with prefix I. ExtensionValue
  // clears Buf between them, and a lookup error just leaves that part out.
  if (ExtensionValue(*this, pCertInfo, szOID_SUBJECT_ALT_NAME2, Buf) == 0 && !Buf.empty()) {
    AltNameInfoToText(reinterpret_cast<const CERT_ALT_NAME_INFO*>(Buf.data()), L"", Lines);
    Text += Lines;
  }
  if (ExtensionValue(*this, pCertInfo, szOID_ISSUER_ALT_NAME2, Buf) == 0 && !Buf.empty()) {
    AltNameInfoToText(reinterpret_cast<const CERT_ALT_NAME_INFO*>(Buf.data()), L"I", Lines);
    Text += Lines;
  }
}

int32_t TCryptoAPI20_DLL::GetCertSubjectAltNameExt(const CERT_INFO* pCertInfo, void* pBuffer, DWORD& Size) {
  // Hands GetAttribFromExtension's size-query convention straight to the caller.
  return GetAttribFromExtension(pCertInfo, szOID_SUBJECT_ALT_NAME2, pBuffer, Size);
}
