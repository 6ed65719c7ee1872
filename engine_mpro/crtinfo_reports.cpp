// The certificate and request reports of the parser: key=value lines, each
// ended by CR LF. The keys, their order, the line breaks and the date and hex
// forms are read by hosts and kept exactly.
#include <cstring>
#include <string>

#include "DbugIntf.h"
#include "SysUtils.h"
#include "crtinfo.h"

namespace {

// Every report line, including the last, ends with this pair; some elements add one more pair to
// leave a blank line between sections.
const wchar_t kCrLf[] = L"\r\n";
const wchar_t kGmt[] = L" (GMT)";
// These context strings are passed to DecodeObject, which puts them in the logged error when a
// decode fails.
const wchar_t kSpkIdDecode[] = L"GetKeySPKId - CryptDecodeObject1";
const wchar_t kSignatureDecode[] = L"GetSignatureReport - CryptDecodeObject";
const wchar_t kReqExtDecode[] = L"GetReqBodyReport - CryptDecodeObject";
const wchar_t kPeriodDecode[] = L"GetPrivateKeyUsagePeriodReport - CryptDecodeObject";
const wchar_t kIdentKindDecode[] = L"GetASN1ObjAsInteger";
const wchar_t kNameValueDecode[] = L"GetNameValueString - CryptDecodeObject";
const wchar_t kAkiDecode[] = L"GetAuthorityKeyIdReport - CryptDecodeObject";
const wchar_t kCrlDpDecode[] = L"GetCRLDistPointsReport - CryptDecodeObject";

// Both encodings are passed to each decode, hash and lookup here, so certificate and message
// structures decode with the same value.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The name lines: key and attribute OID, in report order.
struct TNameKey {
  const wchar_t* Key;
  const char* OID;
};
// The order of this table is the order of the name lines in every report, and each entry gives a
// line whether or not the name holds that attribute. All 15 OIDs differ, so a lookup by OID
// matches at most one key.
const TNameKey kNameKeys[] = {
    {L"CN=", "2.5.4.3"},
    {L"C=", "2.5.4.6"},
    {L"S=", "2.5.4.8"},
    {L"L=", "2.5.4.7"},
    {L"O=", "2.5.4.10"},
    {L"OU=", "2.5.4.11"},
    {L"E=", "1.2.840.113549.1.9.1"},
    {L"T=", "2.5.4.12"},
    {L"OGRN=", "1.2.643.100.1"},
    {L"OGRNIP=", "1.2.643.100.5"},
    {L"SNILS=", "1.2.643.100.3"},
    {L"INN=", "1.2.643.3.131.1.1"},
    {L"INNLE=", "1.2.643.100.4"},
    {L"DC=", "0.9.2342.19200300.100.1.25"},
    {L"ST=", "2.5.4.9"},
};

// Keys of the other-name entries of alternative names, by type OID.
const TNameKey kOtherNameKeys[] = {
    {L"AltT=", "2.5.4.12"},
    {L"AltO=", "2.5.4.10"},
    {L"AltSName=", "2.5.4.4"},
    {L"AltRegAdr=", "2.5.4.26"},
    {L"AltBCat=", "2.5.4.15"},
    {L"AltPhone=", "2.5.4.20"},
    {L"AltDescr=", "2.5.4.13"},
    {L"AltPost=", "2.5.4.19"},
    {L"AltAcNum=", "1.3.6.1.4.1.3670.4.10"},
    {L"AltBic=", "1.3.6.1.4.1.3670.4.11"},
    {L"AltExchAddr=", "1.3.6.1.4.1.3670.4.21"},
    {L"AltNotesAddr=", "1.3.6.1.4.1.3670.4.28"},
    {L"AltPassp=", "1.3.6.1.4.1.3670.4.29"},
};

// The first decoded value of each extension is used. The exceptions are the sign-tool and
// identification-kind extensions, where the last one wins, and the usage-period and
// linked-certificate extensions, which give one set of lines each.
const char kOidKeyUsage[] = "2.5.29.15";
const char kOidEnhKeyUsage[] = "2.5.29.37";
const char kOidSubjectKeyId[] = "2.5.29.14";
const char kOidSubjectAltName[] = "2.5.29.17";
const char kOidIssuerAltName[] = "2.5.29.18";
const char kOidAuthorityKeyId[] = "2.5.29.35";
const char kOidSignTool[] = "1.2.643.100.111";
const char kOidIdentKind[] = "1.2.643.100.114";
const char kOidCrlDistPoints[] = "2.5.29.31";
const char kOidKeyAttributes[] = "2.5.29.2";
const char kOidPrivateKeyUsagePeriod[] = "2.5.29.16";
const char kOidLinkedCR[] = "1.3.6.1.4.1.3670.4.15";
const char kOidLinkedPrevious[] = "1.3.6.1.4.1.10244.4.6";
// This is the same OID as the T= name line; here it is looked for as an other-name entry of the
// subject alternative name.
const char kOidRegKeyNumber[] = "2.5.4.12";
const char kOidExtensionRequest[] = "1.2.840.113549.1.9.14";
const char kOidMsExtensionRequest[] = "1.3.6.1.4.1.311.2.1.14";
const char kOidSha1[] = "1.3.14.3.2.26";

// The size of the buffer that receives a request's decoded information.
constexpr uint32_t kRequestInfoBuffer = 4096;

// Each byte becomes one wide character with no code-page conversion, which is enough for OIDs and
// registered IDs; null gives an empty string.
std::wstring Ascii(const char* S) { return S ? std::wstring(S, S + std::strlen(S)) : std::wstring(); }
std::wstring Wide(LPCWSTR S) { return S ? std::wstring(S) : std::wstring(); }

// Callers pick the line length: 200 for key identifiers, 16 for signatures, 18 for public keys and
// 255 for key-attribute identifiers.
std::wstring Grouped(const void* P, DWORD N, int32_t LineLen) {
  return BufferToHexString(P, static_cast<int32_t>(N), 2, LineLen);
}

// CryptoAPI keeps serial bytes least significant first, so the reversed conversion prints them
// most significant first. For example, stored bytes 01 02 print as the value 0201.
std::wstring SerialHex(const CRYPT_INTEGER_BLOB& B) {
  std::wstring S;
  ReversedBufferToHexString(B.pbData, static_cast<int32_t>(B.cbData), S);
  return S;
}

// This always gives two digits: 5 gives "05". The % 100 keeps a larger value to its last two
// digits.
std::wstring Two(unsigned V) {
  wchar_t B[8];
  swprintf(B, 8, L"%02u", V % 100);
  return B;
}

// dd-mm-yy hh:nn:ss (Long: a four-digit year).
std::wstring DateText(const FILETIME& T, bool Long) {
  SYSTEMTIME S{};
  FileTimeToSystemTime(&T, &S);
  wchar_t Year[8];
  // A short year keeps its last two digits, so 2099 prints as "99".
  swprintf(Year, 8, Long ? L"%04u" : L"%02u", Long ? S.wYear : S.wYear % 100u);
  return Two(S.wDay) + L"-" + Two(S.wMonth) + L"-" + Year + L" " + Two(S.wHour) + L":" + Two(S.wMinute) + L":" +
         Two(S.wSecond);
}

unsigned YearOf(const FILETIME& T) {
  SYSTEMTIME S{};
  FileTimeToSystemTime(&T, &S);
  return S.wYear;
}

// A zero FILETIME marks a date the certificate does not carry; the key report then leaves out both
// date lines.
bool IsZero(const FILETIME& T) { return T.dwLowDateTime == 0 && T.dwHighDateTime == 0; }

// The words of the key-usage flags, "(hex)" after them.
std::wstring KeyUsageToText(uint8_t Flags) {
  static const struct {
    uint8_t Bit;
    const wchar_t* Words;
  } kBits[] = {
      {0x80, L"DigitalSignature;"}, {0x40, L"NonRepudiation;"}, {0x20, L"KeyEncipherment;"},
      {0x10, L"DataEncipherment;"}, {0x08, L"KeyAgreement;"},   {0x04, L"KeyCertSign;"},
      {0x02, L"OffLineCrlSign;CrlSign;"}, {0x01, L"EncipherOnly;"},
  };
  std::wstring S;
  for (const auto& B : kBits)
    if (Flags & B.Bit) S += B.Words;
  // This drops the ';' after the last word, so the hex follows the words directly.
  if (!S.empty()) S.pop_back();
  wchar_t Hex[8];
  // The largest output, "(FF)", fits in the 8-character buffer.
  swprintf(Hex, 8, L"(%X)", static_cast<unsigned>(Flags));
  return S + Hex;
}

// The flags byte of an encoded key-usage value: the fourth byte of a value of
// 4 or 5 bytes; an empty bit string (3 bytes) has no flags set. Other values
// give no text.
bool KeyUsageFlags(const CRYPT_DATA_BLOB& V, uint8_t& Flags) {
  if (V.pbData == nullptr) return false;
  if (V.cbData == 4 || V.cbData == 5) {
    Flags = V.pbData[3];
    return true;
  }
  if (V.cbData == 3 && V.pbData[0] == 0x03 && V.pbData[1] == 0x01) {
    Flags = 0;
    return true;
  }
  return false;
}

// This returns the first extension whose OID matches; a null array or a zero count gives null.
const CERT_EXTENSION* FindFirst(DWORD Count, const CERT_EXTENSION* Ext, const char* OID) {
  for (DWORD i = 0; Ext && i < Count; ++i)
    if (Ext[i].pszObjId && std::strcmp(Ext[i].pszObjId, OID) == 0) return &Ext[i];
  return nullptr;
}

}  // namespace

// The element builders over one parser object.
class TCrtReport {
 public:
  // The builder holds only a reference, so the parser must outlive it. It reaches the parser's
  // private decode helpers through the friend declaration.
  explicit TCrtReport(TIntelProvider& P) : P(P) {}

  // Prefix + 15 name lines, always.
  std::wstring NameReport(const CERT_NAME_BLOB& Name, const std::wstring& Prefix) {
    TAttributes A;
    P.DecodeNameAttributes(Name, A);
    std::wstring S;
    for (const TNameKey& K : kNameKeys) S += Prefix + K.Key + A.GetAttributeValue(K.OID) + kCrLf;
    return S;
  }

  // Key + [name + "("] + OID [+ ")"] [+ ", Parameters: " + hex].
  std::wstring AlgorithmLine(const wchar_t* Key, const CRYPT_ALGORITHM_IDENTIFIER& Alg) {
    TCryptAlgorithm A;
    P.GetCryptAlgorithm(A, Alg);
    std::wstring S = Key;
    const std::wstring Name = OidName(A.OID);
    S += Name.empty() ? Ascii(A.OID.c_str()) : Name + L"(" + Ascii(A.OID.c_str()) + L")";
    if (!A.Parameters.empty()) S += L", Parameters: " + A.Parameters;
    return S;
  }

  std::wstring OidName(const std::string& OID) {
    if (OID.empty()) return std::wstring();
    // Group 0 searches every OID group; the const_cast only matches the parameter type of the
    // lookup.
    PCCRYPT_OID_INFO Info = P.FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(OID.c_str()), 0);
    return Info && Info->pwszName ? std::wstring(Info->pwszName) : std::wstring();
  }

  // Name-value string: PrintableString as 8-bit text, BMPString and
  // UTF8String as their text; other types and failures give nothing.
  std::wstring NameValueString(const CRYPT_DATA_BLOB& Encoded) {
    TDecoded D;
    if (P.DecodeObject(X509_NAME_VALUE, Encoded.pbData, Encoded.cbData, 0, D, kNameValueDecode) != 0)
      return std::wstring();
    const auto* V = D.As<CERT_NAME_VALUE>();
    const CERT_RDN_VALUE_BLOB& B = V->Value;
    switch (V->dwValueType) {
      case CERT_RDN_PRINTABLE_STRING:
        // The 8-bit text goes through AnsiToWide rather than the byte-wise Ascii used for OIDs.
        return AnsiToWide(std::string(reinterpret_cast<const char*>(B.pbData), B.cbData));
      case CERT_RDN_BMP_STRING:
      case CERT_RDN_UTF8_STRING: {
        // CryptoAPI hands both out as UTF-16 text of the machine's order.
        std::wstring S;
        const auto* W = reinterpret_cast<const wchar_t*>(B.pbData);
        // This reads at most cbData / 2 units on Windows' 16-bit wchar_t and stops at the first
        // zero unit.
        for (DWORD i = 0; W && i < B.cbData / sizeof(wchar_t) && W[i] != 0; ++i) S.push_back(W[i]);
        return S;
      }
      default:
        return std::wstring();
    }
  }

  // A missing extension and an unreadable bit string both give -101, so callers cannot tell them
  // apart.
  int32_t KeyUsageText(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    const CERT_EXTENSION* E = FindFirst(Count, Ext, kOidKeyUsage);
    uint8_t Flags = 0;
    if (!E || !KeyUsageFlags(E->Value, Flags)) return kCrtInfoElementAbsent;
    Text = KeyUsageToText(Flags);
    return 0;
  }

  // Each usage becomes "Name(OID);" and the last ';' is dropped. An OID with no known name gives
  // "(OID)". An extension with an empty list gives -101 like an absent one, which also keeps the
  // pop_back from running on empty text.
  int32_t EnhKeyUsageText(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    TDecoded D;
    int32_t Code = P.DecodeExtension(Count, Ext, kOidEnhKeyUsage, D);
    if (Code != 0) return Code;
    const auto* U = D.As<CERT_ENHKEY_USAGE>();
    if (U->cUsageIdentifier == 0) return kCrtInfoElementAbsent;
    Text.clear();
    for (DWORD i = 0; i < U->cUsageIdentifier; ++i) {
      const std::string OID = U->rgpszUsageIdentifier[i] ? U->rgpszUsageIdentifier[i] : "";
      Text += OidName(OID) + L"(" + Ascii(OID.c_str()) + L");";
    }
    Text.pop_back();
    return 0;
  }

  int32_t KeySPKId(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    const CERT_EXTENSION* E = FindFirst(Count, Ext, kOidSubjectKeyId);
    if (!E) return kCrtInfoElementAbsent;
    TDecoded D;
    // The OID string itself is passed as the structure type; CryptoAPI accepts extension OIDs as
    // decode types.
    int32_t Code = P.DecodeObject(kOidSubjectKeyId, E->Value.pbData, E->Value.cbData, 0, D, kSpkIdDecode);
    if (Code != 0) return Code;
    const auto* B = D.As<CRYPT_DATA_BLOB>();
    Text = Grouped(B->pbData, B->cbData, 200);
    return 0;
  }

  // Alternative-name lines of one decoded name.
  std::wstring AltNameEntriesReport(const CERT_ALT_NAME_INFO& A, const std::wstring& Prefix) {
    std::wstring S;
    for (DWORD i = 0; i < A.cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& E = A.rgAltEntry[i];
      std::wstring Line;
      switch (E.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME: Line = L"AltE=" + Wide(E.pwszRfc822Name); break;
        case CERT_ALT_NAME_DNS_NAME: Line = L"AltDNS=" + Wide(E.pwszDNSName); break;
        case CERT_ALT_NAME_URL: Line = L"AltURL=" + Wide(E.pwszURL); break;
        case CERT_ALT_NAME_IP_ADDRESS:
          if (E.IPAddress.cbData) Line = L"AltIP=" + DottedBytes(E.IPAddress);
          break;
        case CERT_ALT_NAME_REGISTERED_ID: Line = L"AltREGID=" + Ascii(E.pszRegisteredID); break;
        case CERT_ALT_NAME_OTHER_NAME:
          if (E.pOtherName && E.pOtherName->pszObjId)
            for (const TNameKey& K : kOtherNameKeys)
              if (std::strcmp(K.OID, E.pOtherName->pszObjId) == 0) {
                // This break leaves only the key-table loop; the next break ends the switch case.
                Line = K.Key + NameValueString(E.pOtherName->Value);
                break;
              }
          break;
        default: break;
      }
      if (!Line.empty()) S += Prefix + Line + kCrLf;
    }
    return S;
  }

  static std::wstring DottedBytes(const CRYPT_DATA_BLOB& B) {
    std::wstring S;
    for (DWORD i = 0; i < B.cbData; ++i) {
      if (i) S += L".";
      S += std::to_wstring(B.pbData[i]);
    }
    return S;
  }

  // This returns -101 when the extension is absent; Prefix "I" marks issuer entries, as in
  // "IAltE=".
  int32_t AltNamesReport(DWORD Count, const CERT_EXTENSION* Ext, const char* OID, const std::wstring& Prefix,
                         std::wstring& Text) {
    TDecoded D;
    int32_t Code = P.DecodeExtension(Count, Ext, OID, D);
    if (Code != 0) return Code;
    Text = AltNameEntriesReport(*D.As<CERT_ALT_NAME_INFO>(), Prefix);
    return 0;
  }

  // The encoded value of the first other name of type 2.5.4.12.
  int32_t RegKeyNumber(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    TDecoded D;
    int32_t Code = P.DecodeExtension(Count, Ext, kOidSubjectAltName, D);
    if (Code != 0) return Code;
    const auto* A = D.As<CERT_ALT_NAME_INFO>();
    for (DWORD i = 0; i < A->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& E = A->rgAltEntry[i];
      if (E.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && E.pOtherName && E.pOtherName->pszObjId &&
          std::strcmp(E.pOtherName->pszObjId, kOidRegKeyNumber) == 0) {
        Text = Grouped(E.pOtherName->Value.pbData, E.pOtherName->Value.cbData, 200);
        return 0;
      }
    }
    return kCrtInfoElementAbsent;
  }

  // Authority-key-identifier lines of one extension value.
  int32_t AuthorityKeyIdReport(const CERT_EXTENSION& E, const std::wstring& Prefix, std::wstring& Text) {
    TDecoded D;
    int32_t Code = P.DecodeObject(kOidAuthorityKeyId, E.Value.pbData, E.Value.cbData, 0, D, kAkiDecode);
    if (Code != 0) return Code;
    const auto* A = D.As<CERT_AUTHORITY_KEY_ID2_INFO>();
    Text.clear();
    if (A->AuthorityCertSerialNumber.cbData)
      Text += Prefix + L"AkiSN=" + SerialHex(A->AuthorityCertSerialNumber) + kCrLf;
    if (A->KeyId.cbData) Text += Prefix + L"AkiKId=" + Grouped(A->KeyId.pbData, A->KeyId.cbData, 200) + kCrLf;
    for (DWORD i = 0; i < A->AuthorityCertIssuer.cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& N = A->AuthorityCertIssuer.rgAltEntry[i];
      if (N.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME)
        Text += NameReport(N.DirectoryName, Prefix + L"AkiSubject");
    }
    return 0;
  }

  // The last sign-tool extension's text.
  int32_t SignTool(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    int32_t Code = kCrtInfoElementAbsent;
    for (DWORD i = 0; i < Count; ++i)
      if (Ext[i].pszObjId && std::strcmp(Ext[i].pszObjId, kOidSignTool) == 0) {
        Text = NameValueString(Ext[i].Value);
        Code = 0;
      }
    return Code;
  }

  // The value of the last identification-kind extension; -1 without one or
  // when it does not decode.
  int32_t IdentKind(DWORD Count, const CERT_EXTENSION* Ext) {
    int32_t Result = -1;
    for (DWORD i = 0; i < Count; ++i)
      if (Ext[i].pszObjId && std::strcmp(Ext[i].pszObjId, kOidIdentKind) == 0) {
        int32_t V = 0;
        // A later extension overrides an earlier one, and if the later one fails to decode the
        // result falls back to -1.
        Result = P.GetASN1ObjAsInteger(Ext[i].Value, V) == 0 ? V : -1;
      }
    return Result;
  }

  // A directory name as "CN=..., O=..." (the keys of the name lines, OIDs
  // for other attributes).
  std::wstring DirectoryNameText(const CERT_NAME_BLOB& Name) {
    TDecoded D;
    DWORD Need = 0;
    if (!P.FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Name.pbData, Name.cbData, 0, nullptr, &Need))
      return std::wstring();
    D.Reset(Need);
    if (!P.FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Name.pbData, Name.cbData, 0, D.Data(), &Need))
      return std::wstring();
    const auto* Info = D.As<CERT_NAME_INFO>();
    std::wstring S;
    for (DWORD i = 0; i < Info->cRDN; ++i)
      for (DWORD j = 0; j < Info->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& A = Info->rgRDN[i].rgRDNAttr[j];
        std::wstring Key = Ascii(A.pszObjId) + L"=";
        for (const TNameKey& K : kNameKeys)
          if (A.pszObjId && std::strcmp(K.OID, A.pszObjId) == 0) Key = K.Key;
        std::wstring Value;
        const auto* W = reinterpret_cast<const wchar_t*>(A.Value.pbData);
        // The value is read the same way as in NameValueString: up to cbData / 2 units, stopping
        // at a zero unit.
        for (DWORD k = 0; W && k < A.Value.cbData / sizeof(wchar_t) && W[k] != 0; ++k) Value.push_back(W[k]);
        if (!S.empty()) S += L", ";
        S += Key + Value;
      }
    return S;
  }

  // Only full-name distribution points are listed. Each entry becomes " Entry" plus CR LF, with a
  // leading space. An extension without full names returns 0 with empty text, which the caller
  // still shows as an empty CRLDp block.
  int32_t CRLDistPointsReport(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    const CERT_EXTENSION* E = FindFirst(Count, Ext, kOidCrlDistPoints);
    if (!E) return kCrtInfoElementAbsent;
    TDecoded D;
    int32_t Code = P.DecodeObject(kOidCrlDistPoints, E->Value.pbData, E->Value.cbData, 0, D, kCrlDpDecode);
    if (Code != 0) return Code;
    const auto* Info = D.As<CRL_DIST_POINTS_INFO>();
    Text.clear();
    for (DWORD i = 0; i < Info->cDistPoint; ++i) {
      const CRL_DIST_POINT_NAME& N = Info->rgDistPoint[i].DistPointName;
      if (N.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
      for (DWORD j = 0; j < N.FullName.cAltEntry; ++j) {
        const CERT_ALT_NAME_ENTRY& A = N.FullName.rgAltEntry[j];
        std::wstring Entry;
        switch (A.dwAltNameChoice) {
          case CERT_ALT_NAME_RFC822_NAME: Entry = L"Rfc822Name=" + Wide(A.pwszRfc822Name); break;
          case CERT_ALT_NAME_DNS_NAME: Entry = L"DNSName=" + Wide(A.pwszDNSName); break;
          case CERT_ALT_NAME_URL: Entry = L"URL=" + Wide(A.pwszURL); break;
          // A registered ID is written with no key, just its OID.
          case CERT_ALT_NAME_REGISTERED_ID: Entry = Ascii(A.pszRegisteredID); break;
          case CERT_ALT_NAME_DIRECTORY_NAME: Entry = L"DirectoryName=" + DirectoryNameText(A.DirectoryName); break;
          case CERT_ALT_NAME_IP_ADDRESS: Entry = L"IPAddress=" + DottedBytes(A.IPAddress); break;
          // This continue applies to the inner entry loop, so other entry kinds give no line.
          default: continue;
        }
        Text += L" " + Entry + kCrLf;
      }
    }
    return 0;
  }

  // "CertSignAlg=" and "CertSign=" of a signed structure (certificate or
  // PKCS #10 request); the signature bytes in the order they are encoded.
  int32_t SignatureReport(const BYTE* Data, DWORD Size, std::wstring& Text) {
    TDecoded D;
    int32_t Code = P.DecodeObject(X509_CERT, Data, Size, CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG, D,
                                  kSignatureDecode);
    if (Code != 0) return Code;
    const auto* S = D.As<CERT_SIGNED_CONTENT_INFO>();
    Text = AlgorithmLine(L"CertSignAlg=", S->SignatureAlgorithm) + kCrLf + L"CertSign=" + kCrLf +
           Grouped(S->Signature.pbData, S->Signature.cbData, 16) + kCrLf;
    return 0;
  }

  // This returns -101 when the key-attributes extension is absent.
  int32_t KeyAttributes(DWORD Count, const CERT_EXTENSION* Ext, TDecoded& D) {
    return P.DecodeExtension(Count, Ext, kOidKeyAttributes, D);
  }

  // "KAKeyID=" and "KASKU=" of the certificate's key attributes.
  int32_t KeyAttributesReport(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    TDecoded D;
    int32_t Code = KeyAttributes(Count, Ext, D);
    if (Code != 0) return Code;
    const auto* K = D.As<CERT_KEY_ATTRIBUTES_INFO>();
    Text.clear();
    if (K->KeyId.cbData) Text += L"KAKeyID=" + Grouped(K->KeyId.pbData, K->KeyId.cbData, 255);
    if (K->IntendedKeyUsage.cbData == 1) {
      if (!Text.empty()) Text += kCrLf;
      Text += L"KASKU=" + KeyUsageToText(K->IntendedKeyUsage.pbData[0]);
    }
    return Text.empty() ? kCrtInfoElementAbsent : 0;
  }

  // "SecNotBefore=" and "SecNotAfter=" of the private-key usage periods.
  // Each bound is named by its own tag ([0] notBefore, [1] notAfter), so that
  // a period with only an end is not shown as its start.
  std::wstring PrivateKeyUsagePeriodReport(DWORD Count, const CERT_EXTENSION* Ext) {
    std::wstring S;
    for (DWORD i = 0; i < Count; ++i) {
      if (!Ext[i].pszObjId || std::strcmp(Ext[i].pszObjId, kOidPrivateKeyUsagePeriod) != 0) continue;
      TDecoded D;
      if (P.DecodeObject(X509_SEQUENCE_OF_ANY, Ext[i].Value.pbData, Ext[i].Value.cbData, 0, D, kPeriodDecode) != 0)
        break;
      const auto* Seq = D.As<CRYPT_SEQUENCE_OF_ANY>();
      for (DWORD j = 0; j < Seq->cValue; ++j) {
        const CRYPT_DER_BLOB& E = Seq->rgValue[j];
        // tag, length 15, YYYYMMDDHHMMSSZ
        if (E.cbData != 17 || (E.pbData[0] != 0x80 && E.pbData[0] != 0x81)) return std::wstring();
        // Bytes 2 to 15 are the 14 digits; the trailing 'Z' is dropped. For example,
        // "20240305140709Z" with tag 0x80 gives "SecNotBefore=05-03-24 14:07:09 (GMT)".
        const std::wstring Digits(E.pbData + 2, E.pbData + 16);
        const std::wstring Date = Digits.substr(6, 2) + L"-" + Digits.substr(4, 2) + L"-" + Digits.substr(2, 2) +
                                  L" " + Digits.substr(8, 2) + L":" + Digits.substr(10, 2) + L":" +
                                  Digits.substr(12, 2);
        S += std::wstring(E.pbData[0] == 0x80 ? L"SecNotBefore=" : L"SecNotAfter=") + Date + kGmt + kCrLf;
      }
    }
    return S;
  }

  // Each linked-certificate extension is read as an authority key identifier, so its lines use the
  // prefix "CR" or "PreviousCert", as in "CRAkiSN=". An extension that does not decode adds
  // nothing.
  std::wstring LinkedCertificatesReport(DWORD Count, const CERT_EXTENSION* Ext) {
    std::wstring S;
    for (DWORD i = 0; i < Count; ++i) {
      if (!Ext[i].pszObjId) continue;
      const wchar_t* Prefix = std::strcmp(Ext[i].pszObjId, kOidLinkedCR) == 0         ? L"CR"
                              : std::strcmp(Ext[i].pszObjId, kOidLinkedPrevious) == 0 ? L"PreviousCert"
                                                                                      : nullptr;
      std::wstring Lines;
      if (Prefix && AuthorityKeyIdReport(Ext[i], Prefix, Lines) == 0) S += Lines;
    }
    return S;
  }

  // SHA-1 of the buffer as 40 upper-case hex digits.
  int32_t HashBuffer(const BYTE* Data, DWORD Size, std::wstring& Hex) {
    if (Data == nullptr) return kCrtInfoElementAbsent;
    // The hash OID is copied into a writable buffer because the OID field of the parameters is not
    // a const pointer.
    char OID[64] = {};
    std::strncpy(OID, kOidSha1, sizeof(OID) - 1);
    CRYPT_HASH_MESSAGE_PARA Para{};
    Para.cbSize = sizeof(Para);
    Para.dwMsgEncodingType = kEncoding;
    Para.hCryptProv = P.ProviderHandle();
    Para.HashAlgorithm.pszObjId = OID;
    const BYTE* Parts[] = {Data};
    DWORD Sizes[] = {Size};
    BYTE Hash[64];
    DWORD HashSize = sizeof(Hash);
    // Quirk: Wine answers a hash of length 0 for a null size of the hashed
    // blob; a real size is passed.
    DWORD BlobSize = 0;
    // TRUE asks for a detached hash, so only the digest is returned in Hash and HashSize.
    if (!P.FCryptHashMessage(&Para, TRUE, 1, Parts, Sizes, nullptr, &BlobSize, Hash, &HashSize))
      return static_cast<int32_t>(GetLastError());
    const std::wstring Text = BufferToHexString(Hash, static_cast<int32_t>(HashSize), HashSize + 1, HashSize + 1);
    // SHA-1 gives 20 bytes, which is 40 hex digits; any longer text is refused with -117 rather
    // than stored.
    if (Text.size() > 40) return kCrtInfoBufferTooSmall;
    Hex = Text;
    return 0;
  }

  // The key text of a request or certificate: "PKeyAlg=", [dates,] "PKey=".
  std::wstring KeyText(const CERT_PUBLIC_KEY_INFO& Key, const std::wstring& Dates) {
    return AlgorithmLine(L"PKeyAlg=", Key.Algorithm) + kCrLf + Dates + L"PKey=" + kCrLf +
           Grouped(Key.PublicKey.pbData, Key.PublicKey.cbData, 18) + kCrLf + kCrLf;
  }

  // Extensions of a request's extension-request attributes, in order.
  struct TReqExtensions {
    // The decoded blocks are owned here, so the extension pointers inside them stay valid for as
    // long as FromRequest reads them. Moving a TDecoded keeps its heap block at the same address.
    std::vector<TDecoded> Lists;
  };
  // Only extension-request attributes, in either OID form, with exactly one value are taken. The
  // first value that fails to decode stops the collection.
  void RequestExtensions(const CERT_REQUEST_INFO& R, TReqExtensions& Out) {
    for (DWORD i = 0; i < R.cAttribute; ++i) {
      const CRYPT_ATTRIBUTE& A = R.rgAttribute[i];
      if (!A.pszObjId || A.cValue != 1 ||
          (std::strcmp(A.pszObjId, kOidExtensionRequest) != 0 && std::strcmp(A.pszObjId, kOidMsExtensionRequest) != 0))
        continue;
      TDecoded D;
      if (P.DecodeObject(X509_EXTENSIONS, A.rgValue[0].pbData, A.rgValue[0].cbData, 0, D, kReqExtDecode) != 0) break;
      Out.Lists.push_back(std::move(D));
    }
  }

  // The text of the first (key usage) or the last (other kinds) list that
  // gives one.
  using TElement = int32_t (TCrtReport::*)(DWORD, const CERT_EXTENSION*, std::wstring&);
  // Text is written only by an element that succeeds, so on -101 the caller's earlier text is left
  // as it was.
  int32_t FromRequest(const TReqExtensions& R, bool First, TElement Element, std::wstring& Text) {
    int32_t Code = kCrtInfoElementAbsent;
    for (const TDecoded& D : R.Lists) {
      const auto* E = D.As<CERT_EXTENSIONS>();
      std::wstring T;
      if ((this->*Element)(E->cExtension, E->rgExtension, T) == 0) {
        Text = T;
        Code = 0;
        if (First) break;
      }
    }
    return Code;
  }

  int32_t ReqAltNames(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    return AltNamesReport(Count, Ext, kOidSubjectAltName, L"", Text);
  }

  // The line order is PKU, SKU, key, signature, alternative names (followed by one blank line),
  // SPKId, then key attributes. PKU comes before SKU here, the reverse of the certificate header.
  std::wstring ReqBodyReport(const CERT_REQUEST_INFO& R, const TBytes& Req) {
    TReqExtensions X;
    RequestExtensions(R, X);
    std::wstring S, T;
    if (FromRequest(X, false, &TCrtReport::EnhKeyUsageText, T) == 0) S += L"PKU=" + T + kCrLf;
    if (FromRequest(X, true, &TCrtReport::KeyUsageText, T) == 0) S += L"SKU=" + T + kCrLf;
    S += KeyText(R.SubjectPublicKeyInfo, std::wstring());
    // Req already holds DER here, because GetCertificateRequestInfoByBuffer replaced any PEM text
    // in it.
    if (SignatureReport(Req.data(), static_cast<DWORD>(Req.size()), T) == 0) S += T;
    if (FromRequest(X, false, &TCrtReport::ReqAltNames, T) == 0) S += T + kCrLf;
    if (FromRequest(X, false, &TCrtReport::KeySPKId, T) == 0) S += L"SPKId=" + T + kCrLf;
    if (FromRequest(X, false, &TCrtReport::ReqKeyAttributes, T) == 0) S += T;
    return S;
  }

  // The request's key attributes when they carry a private-key usage period.
  int32_t ReqKeyAttributes(DWORD Count, const CERT_EXTENSION* Ext, std::wstring& Text) {
    TDecoded D;
    int32_t Code = KeyAttributes(Count, Ext, D);
    if (Code != 0) return Code;
    const auto* K = D.As<CERT_KEY_ATTRIBUTES_INFO>();
    if (!K->pPrivateKeyUsagePeriod) return kCrtInfoElementAbsent;
    Text = L"NotAfter=" + DateText(K->pPrivateKeyUsagePeriod->NotAfter, false) + kGmt + kCrLf + L"NotBefore=" +
           DateText(K->pPrivateKeyUsagePeriod->NotBefore, false) + kGmt;
    if (K->KeyId.cbData) Text += kCrLf + std::wstring(L"KAKeyID=") + Grouped(K->KeyId.pbData, K->KeyId.cbData, 255);
    Text += kCrLf;
    return 0;
  }

 private:
  TIntelProvider& P;
};

// UserCert and its pCertInfo must be valid, and the result is always 0. CertSignAlg comes from
// CERT_INFO only when the full signature does not decode. Otherwise the signature block, with both
// its lines, comes last, after the key attributes.
int32_t TIntelProvider::GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::wstring& aReport) {
  TCrtReport R(*this);
  const CERT_INFO& C = *UserCert->pCertInfo;
  const DWORD N = C.cExtension;
  const CERT_EXTENSION* X = C.rgExtension;
  std::wstring S, T;
  S += R.NameReport(C.Subject, L"");
  S += L"SN=" + SerialHex(C.SerialNumber) + kCrLf;
  S += R.NameReport(C.Issuer, L"I");
  if (R.KeyUsageText(N, X, T) == 0) S += L"SKU=" + T + kCrLf;
  if (R.EnhKeyUsageText(N, X, T) == 0) S += L"PKU=" + T + kCrLf;
  if (R.KeySPKId(N, X, T) == 0) S += L"SPKId=" + T + kCrLf;
  if (R.RegKeyNumber(N, X, T) == 0) S += L"RGKeyNum=" + T + kCrLf;
  if (const CERT_EXTENSION* Aki = FindFirst(N, X, kOidAuthorityKeyId))
    if (R.AuthorityKeyIdReport(*Aki, L"", T) == 0) S += T;
  if (R.SignTool(N, X, T) == 0) S += L"STOOL=" + T + kCrLf;
  const int32_t Kind = R.IdentKind(N, X);
  if (Kind >= 0) S += L"IdentKind=" + std::to_wstring(Kind) + kCrLf;
  if (R.CRLDistPointsReport(N, X, T) == 0) S += std::wstring(L"CRLDp=") + kCrLf + T + kCrLf;
  std::wstring Signature;
  const bool HaveSignature = R.SignatureReport(UserCert->pbCertEncoded, UserCert->cbCertEncoded, Signature) == 0;
  // This keeps the report's CertSignAlg line even when the signed structure cannot be decoded.
  if (!HaveSignature) S += R.AlgorithmLine(L"CertSignAlg=", C.SignatureAlgorithm) + kCrLf;
  if (R.KeyAttributesReport(N, X, T) == 0) S += T + kCrLf;
  if (HaveSignature) S += Signature + kCrLf;
  aReport = S;
  return 0;
}

// The first call only learns the size, and its result is ignored; the second call's failure is
// returned. A failed thumbprint still returns 0, without the Thmb line.
int32_t TIntelProvider::GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::wstring& aReport) {
  TCrtReport R(*this);
  const CERT_INFO& C = *pUserCert->pCertInfo;
  uint32_t KeySize = 0;
  GetPublicKeyFromCertificate(pUserCert, nullptr, KeySize);
  TBytes Key(KeySize);
  int32_t Code = GetPublicKeyFromCertificate(pUserCert, Key.data(), KeySize);
  if (Code != 0) return Code;
  std::wstring Dates;
  if (!IsZero(C.NotBefore) && !IsZero(C.NotAfter))
    Dates = L"NotAfter=" + DateText(C.NotAfter, YearOf(C.NotAfter) >= 2080) + kGmt + kCrLf + L"NotBefore=" +
            DateText(C.NotBefore, YearOf(C.NotBefore) >= 2100) + kGmt + kCrLf;
  CERT_PUBLIC_KEY_INFO Pk = C.SubjectPublicKeyInfo;
  Pk.PublicKey.pbData = Key.data();
  Pk.PublicKey.cbData = KeySize;
  std::wstring S = R.KeyText(Pk, Dates);
  std::wstring Thumb;
  // Thmb ends the report with no trailing CR LF.
  if (R.HashBuffer(pUserCert->pbCertEncoded, pUserCert->cbCertEncoded, Thumb) == 0) S += L"Thmb=" + Thumb;
  aReport = S;
  return 0;
}

// Cert is taken by value, so any conversion of it by CreateCertContextByBuffer leaves the caller's
// bytes alone. From the moment the context exists, THold frees it on every return.
int32_t TIntelProvider::GetReportByCert(TBytes Cert, std::wstring& aReport) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  PCCERT_CONTEXT Ctx = nullptr;
  int32_t Code = CreateCertContextByBuffer(Cert, Ctx);
  if (Code != 0) return Code;
  struct THold {
    TIntelProvider& P;
    PCCERT_CONTEXT C;
    ~THold() { P.FCertFreeCertificateContext(C); }
  } Hold{*this, Ctx};
  TCrtReport R(*this);
  const CERT_INFO& C = *Ctx->pCertInfo;
  const DWORD N = C.cExtension;
  const CERT_EXTENSION* X = C.rgExtension;
  std::wstring S, T;
  GetPublicKeyReportHeaderByContext(Ctx, S);
  // dwVersion counts from 0, so a version 3 certificate (stored value 2) gives "CertVer=3".
  S += L"CertVer=" + std::to_wstring(C.dwVersion + 1) + kCrLf;
  if (R.AltNamesReport(N, X, kOidSubjectAltName, L"", T) == 0) S += T;
  if (R.AltNamesReport(N, X, kOidIssuerAltName, L"I", T) == 0) S += T;
  S += R.PrivateKeyUsagePeriodReport(N, X);
  S += R.LinkedCertificatesReport(N, X);
  // The key report adds nothing when the public key cannot be read.
  if (GetPublicKeyReportByContext(Ctx, T) == 0) S += T;
  aReport = S;
  return 0;
}

int32_t TIntelProvider::GetReportByReq(TBytes Req, std::wstring& aReport) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  TDecoded Info;
  // Info is a zero-filled 4096-byte block, aligned for CERT_REQUEST_INFO, that receives the
  // decoded request.
  Info.Reset(kRequestInfoBuffer);
  uint32_t Size = kRequestInfoBuffer;
  int32_t Code = GetCertificateRequestInfoByBuffer(Req, Info.Data(), Size);
  if (Code != 0) return Code;
  const auto* R = Info.As<CERT_REQUEST_INFO>();
  TCrtReport Rep(*this);
  // The request report is the 15 subject name lines followed by the body lines.
  aReport = Rep.NameReport(R->Subject, L"") + Rep.ReqBodyReport(*R, Req);
  return 0;
}

// Every failure gives -1, the same value as a certificate without the extension. The context is
// freed before returning.
int32_t TIntelProvider::GetCertIdentKindByBuf(TBytes Cert) {
  if (!FIsAllFunctionInited) return -1;
  PCCERT_CONTEXT Ctx = nullptr;
  if (CreateCertContextByBuffer(Cert, Ctx) != 0) return -1;
  TCrtReport R(*this);
  const int32_t Kind = R.IdentKind(Ctx->pCertInfo->cExtension, Ctx->pCertInfo->rgExtension);
  FCertFreeCertificateContext(Ctx);
  return Kind;
}
