// Encoded values of the extensions that certificate requests carry (key
// usages, S/MIME capabilities, template, extended key usages, key
// attributes, container-name and previous-certificate references), and the
// extensions of new keys: methods of TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_requtil.h"


namespace {

constexpr int32_t kEmptyList = 23;        // no key usage or extended key usage
constexpr int32_t kBadRandomName = 32;    // random name not 16 characters
constexpr int32_t kUnknownKeyUsage = 44;  // a key-usage item that is neither name nor number
constexpr int32_t kNoCapabilities = 88;   // S/MIME list empty while a buffer was passed
constexpr int32_t kBadTemplate = 102;     // malformed template text
constexpr DWORD kRandomNameSize = 31;

// OID under which AddCCertExtensions stores the encoded random-name attribute as a non-critical
// extension.
const char kContainerNameExtOID[] = "1.3.6.1.4.1.10244.4.3";
// SEQUENCE { OID 1.3.6.1.4.1.10244.5.1, OCTET STRING (16) }: everything but
// the 16 name bytes.
const BYTE kRandomNameHead[15] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                  0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};

// Pairs an upper-case key-usage name with its bit in the key-usage byte; ParseKeyUsageNames
// upper-cases each item before comparing it with Name.
struct TKeyUsageName {
  const wchar_t* Name;
  BYTE Bit;
};
// OFFLINECRLSIGN and CRLSIGN both map to 0x02, so either name sets the same bit; every bit here
// lies in one byte, which matches the one-byte blobs built below.
const TKeyUsageName kKeyUsageNames[] = {
    {L"DIGITALSIGNATURE", 0x80}, {L"NONREPUDIATION", 0x40}, {L"KEYENCIPHERMENT", 0x20},
    {L"DATAENCIPHERMENT", 0x10}, {L"KEYAGREEMENT", 0x08},   {L"KEYCERTSIGN", 0x04},
    {L"OFFLINECRLSIGN", 0x02},   {L"CRLSIGN", 0x02},        {L"ENCIPHERONLY", 0x01},
};

const wchar_t kKeyUsageLog[] = L"CreateKeyUsageExtension - Period=%d, KUAttr=%ls";
const wchar_t kKeyUsagePeriodLog[] = L"CreateKeyUsageExtension - NotBefore=%ls, NotAfter=%ls";

// dd-mm-yyyy hh:nn:ss of a UTC time as stored.
std::wstring DateTimeText4(const FILETIME& T) {
  SYSTEMTIME S{};
  FileTimeToSystemTime(&T, &S);
  return FormatW(L"%02u-%02u-%04u %02u:%02u:%02u", S.wDay, S.wMonth, S.wYear, S.wHour, S.wMinute, S.wSecond);
}

// Splits at "(" and ")".
std::vector<std::wstring> SplitAtParens(const std::wstring& S) {
  // Starts with one empty part and opens a new part at each parenthesis. So "1.2.3(5.2)" gives
  // "1.2.3", "5.2" and a trailing empty part (3 parts), and text without parentheses gives 1 part.
  std::vector<std::wstring> Parts(1);
  for (wchar_t c : S) {
    if (c == L'(' || c == L')') Parts.emplace_back();
    else Parts.back() += c;
  }
  return Parts;
}

// Casting to DWORD keeps the low 32 bits of the parsed number; Value is written only when parsing
// succeeds.
bool ToDword(const std::wstring& S, DWORD& Value) {
  long long v = 0;
  if (!CapiReq::ParseDecimal(S, v)) return false;
  Value = static_cast<DWORD>(v);
  return true;
}

}  // namespace

// ------------------------------------------------------------ builders

int32_t TCryptoAPI20_DLL::ParseKeyUsageNames(const std::wstring& KUAttr, BYTE& Bits) {
  std::vector<std::wstring> Parts;
  // An empty list is an error (kEmptyList) rather than a zero mask, and Bits is left untouched in
  // that case.
  if (DecodeUIDsList(KUAttr.c_str(), Parts) == 0) return kEmptyList;
  Bits = 0;
  for (const std::wstring& Part : Parts) {
    // Names match case-insensitively through the upper-cased copy, and an item that is no name
    // must be a decimal number.
    const std::wstring Upper = AsciiUpperCase(Part);
    bool Named = false;
    for (const TKeyUsageName& N : kKeyUsageNames) {
      if (Upper == N.Name) {
        Bits |= N.Bit;
        Named = true;
        break;
      }
    }
    if (Named) continue;
    long long Number = 0;
    if (!CapiReq::ParseDecimal(Part, Number)) return kUnknownKeyUsage;
    // A number adds its low byte, e.g. "300" sets 300 & 0xFF = 0x2C; items are ORed together, so
    // DigitalSignature with KeyEncipherment gives 0x80 | 0x20 = 0xA0.
    Bits |= static_cast<BYTE>(Number & 0xFF);
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::CreateSecretKUExtension(const std::wstring& KUAttr, void* pbOut, DWORD& cbOut) {
  BYTE Bits = 0;
  const int32_t Result = ParseKeyUsageNames(KUAttr, Bits);
  if (Result != 0) return Result;
  // A one-byte blob with zero unused bits, so all eight bits from ParseKeyUsageNames are encoded.
  CRYPT_BIT_BLOB Blob{1, &Bits, 0};
  return EncodeExtension(pbOut, cbOut, szOID_KEY_USAGE, &Blob);
}

int32_t TCryptoAPI20_DLL::CreateSMIMECapabilitiesExtension(const std::wstring& Caps, void* pbOut, DWORD& cbOut) {
  TNvANSIStringList Items;
  // An empty capability list answers a size query with 0, so callers can skip the extension;
  // asking to fill a buffer with it gives kNoCapabilities.
  if (DecodeUIDsList(Caps.c_str(), Items) == 0) {
    if (pbOut) return kNoCapabilities;
    cbOut = 0;
    return 0;
  }
  // The OIDs are copied out first so each pszObjId points into Oids, which lives through
  // EncodeExtension; List is value-initialised, so no capability carries parameters.
  std::vector<std::string> Oids;
  for (int32_t i = 0; i < Items.GetCount(); ++i) Oids.push_back(Items.Get(i));
  std::vector<CRYPT_SMIME_CAPABILITY> List(Oids.size());
  for (size_t i = 0; i < Oids.size(); ++i) List[i].pszObjId = Oids[i].data();
  CRYPT_SMIME_CAPABILITIES Value{static_cast<DWORD>(List.size()), List.data()};
  return EncodeExtension(pbOut, cbOut, szOID_RSA_SMIMECapabilities, &Value);
}

int32_t TCryptoAPI20_DLL::CreateCertTemplateExtension(const std::wstring& Template, BOOL& bCritical, void* pbOut,
                                                      DWORD& cbOut) {
  // An empty template means no extension: size 0, success, and bCritical is left as the caller set
  // it.
  if (Template.empty()) {
    cbOut = 0;
    return 0;
  }
  // The text is OID(version);critical. For example, "1.2.3(5.2);1" gives OID 1.2.3, version 5.2
  // and critical. A second part other than exactly "1" is non-critical, and a third part is not
  // read.
  const std::vector<std::wstring> Parts = CapiReq::SplitText(Template, L';');
  if (Parts.size() > 3) return kBadTemplate;
  bCritical = Parts.size() >= 2 && Parts[1] == L"1";
  const std::vector<std::wstring> Pieces = SplitAtParens(Parts[0]);
  if (Pieces.size() > 3) return kBadTemplate;
  std::string Oid = WideToAnsi(Pieces[0]);
  const std::wstring Version = Pieces.size() > 1 ? Pieces[1] : std::wstring();
  CERT_TEMPLATE_EXT Ext{};
  Ext.pszObjId = Oid.data();
  // Without a version the extension states 1.0, with the minor version flagged present.
  if (Version.empty()) {
    Ext.dwMajorVersion = 1;
    Ext.fMinorVersion = TRUE;
    Ext.dwMinorVersion = 0;
  } else {
    const std::vector<std::wstring> Numbers = CapiReq::SplitText(Version, L'.');
    // A major number alone, e.g. "1.2.3(7)", sets 7 and leaves fMinorVersion FALSE from the zeroed
    // Ext, so no minor version is encoded; three numbers or a non-number is kBadTemplate.
    if (Numbers.size() > 2 || !ToDword(Numbers[0], Ext.dwMajorVersion)) return kBadTemplate;
    if (Numbers.size() == 2) {
      if (!ToDword(Numbers[1], Ext.dwMinorVersion)) return kBadTemplate;
      Ext.fMinorVersion = TRUE;
    }
  }
  return EncodeExtension(pbOut, cbOut, szOID_CERTIFICATE_TEMPLATE, &Ext);
}

int32_t TCryptoAPI20_DLL::CreateEnhKeyUsageExtension(const std::wstring& EKUList, void* pbOut, DWORD& cbOut) {
  TNvANSIStringList Items;
  // At least one OID is required; AddEnhKeyUsageExtension avoids this error by skipping empty
  // input.
  if (DecodeUIDsList(EKUList.c_str(), Items) == 0) return kEmptyList;
  std::vector<std::string> Oids;
  for (int32_t i = 0; i < Items.GetCount(); ++i) Oids.push_back(Items.Get(i));
  // Ptrs is filled only after Oids is complete, so no later push_back can move the strings these
  // pointers address.
  std::vector<LPSTR> Ptrs;
  for (std::string& O : Oids) Ptrs.push_back(O.data());
  CERT_ENHKEY_USAGE Usage{static_cast<DWORD>(Ptrs.size()), Ptrs.data()};
  return EncodeExtension(pbOut, cbOut, szOID_ENHANCED_KEY_USAGE, &Usage);
}

int32_t TCryptoAPI20_DLL::CreateKeyUsageExtension(const std::wstring& ContainerName, const std::wstring& Iterator,
                                                  const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t Period,
                                                  const std::wstring& KUAttr, void* pbOut, DWORD& cbOut) {
  SendDebugFmt(kKeyUsageLog, Period, KUAttr.c_str());
  // With neither a period nor key usages there is nothing to encode: size 0 and success.
  if (Period < 1 && KUAttr.empty()) {
    cbOut = 0;
    return 0;
  }
  CERT_KEY_ATTRIBUTES_INFO Info{};
  BYTE Bits = 0;
  if (!KUAttr.empty()) {
    const int32_t Result = ParseKeyUsageNames(KUAttr, Bits);
    if (Result != 0) return Result;
    // IntendedKeyUsage is set only when KUAttr names usages; otherwise the encoded attributes
    // carry no key usage.
    Info.IntendedKeyUsage = {1, &Bits, 0};
  }
  std::wstring KeyId;
  MakeKeyIdText(ContainerName, Iterator, false, KeyId);
  // The key id is the raw wchar_t bytes of the MakeKeyIdText result, without a terminator; KeyId
  // must stay alive until the encode below.
  Info.KeyId = {static_cast<DWORD>(KeyId.size() * sizeof(wchar_t)),
                reinterpret_cast<BYTE*>(const_cast<wchar_t*>(KeyId.data()))};
  // Validity is declared outside the if so the pointer stored in Info is still valid at
  // EncodeExtension; Period only switches the period on, while the dates come from NotBefore and
  // NotAfter.
  CERT_PRIVATE_KEY_VALIDITY Validity{NotBefore, NotAfter};
  if (Period > 0) {
    Info.pPrivateKeyUsagePeriod = &Validity;
    SendDebugFmt(kKeyUsagePeriodLog, DateTimeText4(NotBefore).c_str(), DateTimeText4(NotAfter).c_str());
  }
  return EncodeExtension(pbOut, cbOut, szOID_KEY_ATTRIBUTES, &Info);
}

int32_t TCryptoAPI20_DLL::MakeRandomNameAttribute(const std::wstring& Name16, void* pbOut, DWORD& cbOut) {
  // Follows the size-query convention. A null buffer only reports the fixed 31 bytes (15-byte head
  // plus 16 name bytes), and a short buffer gets that size and CapiBufferTooSmall. The name is
  // checked only after these.
  if (!pbOut) {
    cbOut = kRandomNameSize;
    return 0;
  }
  if (cbOut < kRandomNameSize) {
    cbOut = kRandomNameSize;
    return CapiBufferTooSmall;
  }
  // The length is counted in wide characters, before conversion.
  if (Name16.size() != 16) return kBadRandomName;
  BYTE* Out = static_cast<BYTE*>(pbOut);
  std::memcpy(Out, kRandomNameHead, sizeof kRandomNameHead);
  const std::string Ansi = WideToAnsi(Name16);
  // The converted name is cut or zero-padded to exactly 16 bytes, e.g. a 14-byte conversion leaves
  // the last 2 bytes as 0.
  for (size_t i = 0; i < 16; ++i) Out[sizeof kRandomNameHead + i] = i < Ansi.size() ? static_cast<BYTE>(Ansi[i]) : 0;
  return 0;
}

int32_t TCryptoAPI20_DLL::CreateAuthorityKeyIdExtension(const CERT_INFO* pCertInfo, void* pbOut, DWORD& cbOut) {
  if (!pCertInfo) return kEmptyList;
  CERT_ALT_NAME_ENTRY Issuer{};
  Issuer.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
  // Issuer and serial number are referenced from pCertInfo, not copied, so it must stay valid
  // through the encode; no key identifier is set.
  Issuer.DirectoryName = pCertInfo->Issuer;
  CERT_AUTHORITY_KEY_ID2_INFO Info{};
  Info.AuthorityCertIssuer = {1, &Issuer};
  Info.AuthorityCertSerialNumber = pCertInfo->SerialNumber;
  return EncodeExtension(pbOut, cbOut, szOID_AUTHORITY_KEY_IDENTIFIER2, &Info);
}

// ------------------------------------------------------------ extensions for new keys

int32_t TCryptoAPI20_DLL::AddEnhKeyUsageExtension(TCertExtensionsList& List, const std::wstring& KeyUsageOIDs) {
  if (KeyUsageOIDs.empty()) return 0;
  DWORD Size = 0;
  // The first call, with a null buffer, learns the size; the second fills Value and leaves the
  // written length in Size.
  int32_t Result = CreateEnhKeyUsageExtension(KeyUsageOIDs, nullptr, Size);
  if (Result != 0) return Result;
  std::vector<BYTE> Value(Size);
  Result = CreateEnhKeyUsageExtension(KeyUsageOIDs, Value.data(), Size);
  if (Result != 0) return Result;
  // Replace mode overwrites an earlier extended-key-usage entry instead of adding a second one;
  // the list copies the bytes, so Value may go out of scope.
  List.Add(szOID_ENHANCED_KEY_USAGE, FALSE, Size, Value.data(), true);
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeEnhKeyUsageExtensions(const std::wstring& KeyUsageOIDs, void* pbEncoded,
                                                      DWORD& cbEncoded) {
  // Unlike AddEnhKeyUsageExtension, empty OIDs are not skipped here and give kEmptyList.
  DWORD Size = 0;
  int32_t Result = CreateEnhKeyUsageExtension(KeyUsageOIDs, nullptr, Size);
  if (Result != 0) return Result;
  std::vector<BYTE> Value(Size);
  Result = CreateEnhKeyUsageExtension(KeyUsageOIDs, Value.data(), Size);
  if (Result != 0) return Result;
  // The usage list is wrapped as a one-element, non-critical extension sequence and encoded as
  // X509_EXTENSIONS.
  CERT_EXTENSION Ext{const_cast<char*>(szOID_ENHANCED_KEY_USAGE), FALSE, {Size, Value.data()}};
  CERT_EXTENSIONS Set{1, &Ext};
  return EncodeExtension(pbEncoded, cbEncoded, X509_EXTENSIONS, &Set);
}

int32_t TCryptoAPI20_DLL::AddCCertExtensions(TCertExtensionsList& List, const std::wstring& Name16,
                                             const std::wstring& SecretKeyUsages, const std::wstring& AltNames) {
  // Steps run as alternative names, then the critical key usage if one is given, then the
  // random-name attribute. The first failure returns and leaves earlier entries in List.
  int32_t Result = AddAltNamesExtension(List, L"", false, szOID_SUBJECT_ALT_NAME2, AltNames);
  if (Result != 0) return Result;
  std::vector<BYTE> Value;
  // Value is reused for both encodings because List.Add copies the bytes into its own blob.
  if (!SecretKeyUsages.empty()) {
    Result = CapiReq::EncodeTwoPass(
        Value, [&](void* pb, DWORD& cb) { return CreateSecretKUExtension(SecretKeyUsages, pb, cb); });
    if (Result != 0) return Result;
    List.Add(szOID_KEY_USAGE, TRUE, static_cast<DWORD>(Value.size()), Value.data(), true);
  }
  Result = CapiReq::EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return MakeRandomNameAttribute(Name16, pb, cb); });
  if (Result != 0) return Result;
  // The random-name attribute is always added, non-critical, and replaces any earlier one.
  List.Add(kContainerNameExtOID, FALSE, static_cast<DWORD>(Value.size()), Value.data(), true);
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeBmpStringValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded) {
  // The value is the raw wchar_t bytes of Text, without a terminator, typed as a BMP string.
  CERT_NAME_VALUE V{CERT_RDN_BMP_STRING,
                    {static_cast<DWORD>(Text.size() * sizeof(wchar_t)),
                     reinterpret_cast<BYTE*>(const_cast<wchar_t*>(Text.data()))}};
  return EncodeExtension(pbEncoded, cbEncoded, X509_NAME_VALUE, &V);
}

int32_t TCryptoAPI20_DLL::GetCertExtensionValue(const CERT_INFO* pCertInfo, const char* pszObjId, DWORD& Size,
                                                void* Buffer) {
  // Null arguments and an absent extension both return 0 without touching Size.
  if (!pCertInfo || !pszObjId) return 0;
  int32_t Result = 0;
  for (DWORD i = 0; i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (!Ext.pszObjId || std::strcmp(Ext.pszObjId, pszObjId) != 0) continue;
    // With a null Buffer this is a size query: Size gets the first matching value's length.
    if (!Buffer) {
      Size = Ext.Value.cbData;
      break;
    }
    // A short buffer gets the needed length back in Size, together with CapiBufferTooSmall.
    if (Size < Ext.Value.cbData) {
      Size = Ext.Value.cbData;
      Result = CapiBufferTooSmall;
      break;
    }
    if (Ext.Value.cbData) std::memcpy(Buffer, Ext.Value.pbData, Ext.Value.cbData);
    Size = Ext.Value.cbData;
  }
  return Result;
}
