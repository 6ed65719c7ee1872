// PKCS#10 certificate requests of new keys and the extension sets they ask
// for (ordinary providers, CCERT locations, Avest providers): methods of
// TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_requtil.h"
#include "capi2_keywords.h"

using CapiReq::EncodeTwoPass;
using CapiReq::kEncoding;

using namespace CapiKeywords;

namespace {

// CreatePeriodExtensionValue returns this when either of the two times does not parse.
constexpr int32_t kBadPeriodText = 70;  // a period text that does not parse
// CreateAvestSKIAttrib returns this when the hash parameter functions are not loaded.
constexpr int32_t kNoHashParams = 64;   // hash parameters cannot be set
// The size that CreateAvestSKIAttrib reports when there is no provider handle, used as an upper
// bound of the encoded identifier.
constexpr DWORD kAvestSkiUpperBound = 256;
// The algorithm id passed to FCryptCreateHash for the subject key identifier.
constexpr ALG_ID kAvestHashAlg = 0x8028;
// Parameter numbers passed to FCryptSetHashParam for the start vector and for the length.
constexpr DWORD kHashParamInitVector = 1001;
constexpr DWORD kHashParamLength = 1002;
// Passed to FCryptSetHashParam as a CRYPT_DATA_BLOB through kHashParamInitVector.
const BYTE kAvestStartVector[32] = {0x4E, 0x4E, 0x9C, 0x9C, 0x9C, 0x9C, 0x4E, 0x4E, 0x9C, 0x9C, 0x4E,
                                    0x4E, 0x4E, 0x4E, 0x9C, 0x9C, 0x9C, 0x9C, 0x4E, 0x4E, 0x4E, 0x4E,
                                    0x9C, 0x9C, 0x4E, 0x4E, 0x9C, 0x9C, 0x9C, 0x9C, 0x4E, 0x4E};

const char kAvestPKPeriodOID[] = "1.3.6.1.4.1.12656.5.5";
// The same OID that GetCertificateReportLines reads back to print its period lines.
const char kAvestPPKPeriodOID[] = "1.3.6.1.4.1.12656.5.4";
const char kAvestBKartOID[] = "1.3.6.1.4.1.12656.8";

// CreateCertRequest
const wchar_t kExportNotOk[] = L"FCryptExportPublicKeyInfo NOT OK!!!!!!!!!!!!!";
// Used for the failures of both the size query and the filling export.
const wchar_t kExportFailed[] = L"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo";
const wchar_t kErrorLine[] = L"Error!";
const wchar_t kExport1Ok[] = L"FCreateCertRequestString FCryptExportPublicKeyInfo 1 Ok!";
const wchar_t kExport2Ok[] = L"FCreateCertRequestString FCryptExportPublicKeyInfo 2 Ok!";
const wchar_t kSignFailed[] = L"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate";
const wchar_t kSign1Ok[] = L"FCreateCertRequestString FCryptSignAndEncodeCertificate 1 Ok!";
const wchar_t kSign2Failed[] = L"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate2";
const wchar_t kSign2Ok[] = L"FCreateCertRequestString FCryptSignAndEncodeCertificate 2 Ok!";

// CreateContainerNameAndExpirePeriodAttrib
const wchar_t kAddOne[] = L"CreateContainerNameAndExpirePeriodAttrib - AddOneExtension OID=%ls, cbData=%d";
const wchar_t kKeyUsageStep[] = L"CreateContainerNameAndExpirePeriodAttrib - CreateKeyUsageExtension";
const wchar_t kSecretKUStep[] = L"CreateContainerNameAndExpirePeriodAttrib - CreateSecretKUExtension";
const wchar_t kSmimeStep[] = L"CreateContainerNameAndExpirePeriodAttrib - CreateSMIMECapabilitiesExtension";
const wchar_t kTemplateStep[] = L"CreateContainerNameAndExpirePeriodAttrib - fill OID_CERTIFICATE_TEMPLATE";
const wchar_t kNoTemplate[] = L"CreateContainerNameAndExpirePeriodAttrib - NO OID_CERTIFICATE_TEMPLATE";

// CreateAvestSKIAttrib
const wchar_t kSkiExport[] = L"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo";
const wchar_t kSkiBits[] = L"CreateAvestSKIAttrib - CryptEncodeObject X509_BITS";
const wchar_t kSkiCreateHash[] = L"GetAvestSKI - CryptCreateHash(";
const wchar_t kSkiInitVector[] = L"GetAvestSKI - CryptSetHashParam HP_INIT_VECTOR";
const wchar_t kSkiLength[] = L"GetAvestSKI - CryptSetHashParam L";
const wchar_t kSkiHashData[] = L"GetAvestSKI - CryptHashData";
const wchar_t kSkiValueLen[] = L"GetAvestSKI - CryptGetHashParam Length";
const wchar_t kSkiValue[] = L"GetAvestSKI - CryptGetHashParam";

// Two digits at S[Pos], or -1.
int TwoDigits(const std::wstring& S, size_t Pos) {
  // Returns -1 when fewer than two characters remain. For example, "07" gives 7 and "7-" gives -1.
  if (Pos + 2 > S.size()) return -1;
  const wchar_t a = S[Pos], b = S[Pos + 1];
  if (a < L'0' || a > L'9' || b < L'0' || b > L'9') return -1;
  return (a - L'0') * 10 + (b - L'0');
}

// "dd-mm-yy hh:nn:ss" at S[Pos] as a UTC time; years 00-99 are 2000-2099.
bool ParsePeriodTime(const std::wstring& S, size_t Pos, FILETIME& Out) {
  // The format is 17 characters long. For example, "05-03-24 12:30:00" parses as 5 March 2024
  // 12:30:00 UTC.
  if (Pos + 17 > S.size()) return false;
  static const wchar_t Seps[] = {L'-', L'-', L' ', L':', L':'};
  // The offsets of the separators within the 17 characters, matched in pairs against Seps.
  static const size_t SepAt[] = {2, 5, 8, 11, 14};
  for (size_t i = 0; i < 5; ++i)
    if (S[Pos + SepAt[i]] != Seps[i]) return false;
  SYSTEMTIME T{};
  const int d = TwoDigits(S, Pos), m = TwoDigits(S, Pos + 3), y = TwoDigits(S, Pos + 6);
  const int h = TwoDigits(S, Pos + 9), n = TwoDigits(S, Pos + 12), s = TwoDigits(S, Pos + 15);
  // Only digit pairs are checked here. Out-of-range values such as month 13 make
  // SystemTimeToFileTime fail, so false is returned.
  if (d < 0 || m < 0 || y < 0 || h < 0 || n < 0 || s < 0) return false;
  T.wDay = static_cast<WORD>(d), T.wMonth = static_cast<WORD>(m), T.wYear = static_cast<WORD>(2000 + y);
  T.wHour = static_cast<WORD>(h), T.wMinute = static_cast<WORD>(n), T.wSecond = static_cast<WORD>(s);
  return SystemTimeToFileTime(&T, &Out) != FALSE;
}

}  // namespace

// ------------------------------------------------------------ request

int32_t TCryptoAPI20_DLL::CreateCertRequest(HCRYPTPROV& hProv, DWORD dwKeySpec, const void* pbSubject,
                                            DWORD cbSubject, DWORD cAttribute, PCRYPT_ATTRIBUTE rgAttribute,
                                            const std::wstring& RequestType, int32_t UseHardwareDigest,
                                            std::string& Request) {
  // A version 1 request. The Subject blob points at the caller's buffer without copying it, so
  // that buffer must stay alive until the request is signed.
  CERT_REQUEST_INFO Info{};
  Info.dwVersion = CERT_REQUEST_V1;
  Info.Subject = {cbSubject, static_cast<BYTE*>(const_cast<void*>(pbSubject))};
  Info.cAttribute = cAttribute;
  Info.rgAttribute = rgAttribute;

  DWORD KeySize = 0;
  // Size query. It logs twice before returning the failure code.
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, nullptr, &KeySize)) {
    SendDebug(kExportNotOk);
    const int32_t Code = LastErrorOrCode(kExportFailed, CapiDefaultErrorCode);
    SendDebug(kErrorLine + std::to_wstring(Code));
    return Code;
  }
  SendDebug(kExport1Ok);
  // Aligned for the structure.
  std::vector<ULONGLONG> KeyInfo(KeySize / sizeof(ULONGLONG) + 1);
  auto* PubKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(KeyInfo.data());
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, PubKey, &KeySize))
    return LastErrorOrCode(kExportFailed, CapiDefaultErrorCode);
  SendDebug(kExport2Ok);
  // A shallow copy: its pointers still point into KeyInfo, which must live until the second
  // signing call.
  Info.SubjectPublicKeyInfo = *PubKey;

  // RequestType is the signature algorithm OID. Oid must outlive Alg, which points into it.
  std::string Oid = WideToAnsi(RequestType);
  CRYPT_ALGORITHM_IDENTIFIER Alg{};
  Alg.pszObjId = Oid.data();
  DWORD Size = 0;
  // The first pass gets the size of the DER request.
  if (!FCryptSignAndEncodeCertificate(hProv, dwKeySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &Info, &Alg,
                                      nullptr, nullptr, &Size))
    return LastErrorOrCode(kSignFailed, CapiDefaultErrorCode);
  SendDebug(kSign1Ok);
  std::vector<BYTE> Der(Size);

  // The hardware digest steps run only when asked for and when FProviderType is not
  // kProfileProviderType. They run after the size pass and before the signing pass, and any
  // failure aborts.
  if (UseHardwareDigest != 0 && FProviderType != kProfileProviderType) {
    int32_t Result = CheckSignerKeyReader(hProv);
    if (Result != 0) return Result;
    Result = HashRequestOnGenerateKeyForSafeTouchInThread(hProv, &Info);
    if (Result != 0) return Result;
  }

  // Size is updated to the bytes actually written.
  if (!FCryptSignAndEncodeCertificate(hProv, dwKeySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &Info, &Alg,
                                      nullptr, Der.data(), &Size))
    return LastErrorOrCode(kSign2Failed, CapiDefaultErrorCode);
  SendDebug(kSign2Ok);

  DWORD TextSize = 0;
  // Two-pass base64: the size first, then the text into a buffer of that size, which is then cut
  // to the returned length.
  int32_t Result = EncodeBase64Lines(Der.data(), Size, nullptr, TextSize);
  if (Result != 0) return Result;
  std::string Text(TextSize, '\0');
  Result = EncodeBase64Lines(Der.data(), Size, Text.data(), TextSize);
  if (Result != 0) return Result;
  Text.resize(TextSize);
  Request = std::move(Text);
  return 0;
}

// ------------------------------------------------------------ ordinary and CCERT sets

int32_t TCryptoAPI20_DLL::CreateContainerNameAndExpirePeriodAttrib(
    TCertExtensionsList& List, bool ZUXForm, const std::wstring& Name1, const std::wstring& Name2,
    const FILETIME& ValidFrom, const FILETIME& ValidTo, int32_t Period, const std::wstring& aSecretKeyUsages,
    const std::wstring& aSMIMECapabilities, const std::wstring& aCertificateTemplate, const std::wstring& AltNames) {
  // Logs the OID and size, then adds the encoded bytes to List.
  auto AddOneExtension = [&](const char* pszObjId, BOOL fCritical, const std::vector<BYTE>& Value) {
    SendDebugFmt(kAddOne, AnsiToWide(pszObjId).c_str(), static_cast<int>(Value.size()));
    List.Add(pszObjId, fCritical, static_cast<DWORD>(Value.size()), Value.data(), true);
  };
  // The alternative names are added first; a failure there aborts before any other extension.
  int32_t Result = AddAltNamesExtension(List, Name2, ZUXForm, szOID_SUBJECT_ALT_NAME2, AltNames);
  if (Result != 0) return Result;

  std::vector<BYTE> Value;
  // Value is reused by every step below. An empty result means there is nothing to add for that
  // extension.
  Result = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
    return CreateKeyUsageExtension(Name1, Name2, ValidFrom, ValidTo, Period, aSecretKeyUsages, pb, cb);
  });
  if (Result != 0) return Result;
  if (!Value.empty()) {
    SendDebug(kKeyUsageStep);
    AddOneExtension(szOID_KEY_ATTRIBUTES, FALSE, Value);
  }

  if (!aSecretKeyUsages.empty()) {
    SendDebug(kSecretKUStep);
    // Key usage is added as critical and, unlike the other steps, without a check that Value is
    // empty.
    Result = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return CreateSecretKUExtension(aSecretKeyUsages, pb, cb); });
    if (Result != 0) return Result;
    AddOneExtension(szOID_KEY_USAGE, TRUE, Value);
  }

  if (!aSMIMECapabilities.empty()) {
    SendDebug(kSmimeStep);
    Result = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
      return CreateSMIMECapabilitiesExtension(aSMIMECapabilities, pb, cb);
    });
    if (Result != 0) return Result;
    if (!Value.empty()) AddOneExtension(szOID_RSA_SMIMECapabilities, FALSE, Value);
  }

  if (!aCertificateTemplate.empty()) {
    SendDebug(kTemplateStep);
    // CreateCertTemplateExtension decides the criticality through this reference.
    BOOL Critical = FALSE;
    Result = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
      return CreateCertTemplateExtension(aCertificateTemplate, Critical, pb, cb);
    });
    if (Result != 0) return Result;
    if (!Value.empty()) AddOneExtension(szOID_CERTIFICATE_TEMPLATE, Critical, Value);
  } else {
    SendDebug(kNoTemplate);
  }
  return 0;
}

// ------------------------------------------------------------ Avest

int32_t TCryptoAPI20_DLL::CreateAvestExtensions(HCRYPTPROV hProv, DWORD dwKeySpec, const std::wstring& DeviceSerial,
                                                const TKeyGenParameters& aKGParam, void* pbEncoded,
                                                DWORD& cbEncoded) {
  struct TRow {
    const char* OID;
    BOOL Critical;
    std::vector<BYTE> Value;
  };
  std::vector<TRow> Rows;
  // At most seven rows: four always and three optional.
  Rows.reserve(7);
  int32_t Result = 0;

  // 1: the serial as the title other-name of the alternative name.
  {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) {
      // A one-entry names list holding only the device serial.
      TCertAltNamesList Names(this, 1);
      const int32_t r = Names.Add(L"DeviceSerial", CERT_ALT_NAME_OTHER_NAME, DeviceSerial.c_str(), kTitleOID,
                                  CERT_RDN_PRINTABLE_STRING);
      return r != 0 ? r : Names.Encode(szOID_SUBJECT_ALT_NAME2, pb, cb);
    });
    if (Result != 0) return Result;
    Rows.push_back({szOID_SUBJECT_ALT_NAME2, FALSE, std::move(V)});
  }
  // 2: extended key usages (an empty list fails).
  {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) { return CreateEnhKeyUsageExtension(aKGParam.aKeyUsageOIDs, pb, cb); });
    if (Result != 0) return Result;
    Rows.push_back({szOID_ENHANCED_KEY_USAGE, FALSE, std::move(V)});
  }
  // 3: key usage.
  if (!aKGParam.aSecretKeyUsages.empty()) {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) { return CreateSecretKUExtension(aKGParam.aSecretKeyUsages, pb, cb); });
    if (Result != 0) return Result;
    Rows.push_back({szOID_KEY_USAGE, TRUE, std::move(V)});
  }
  // 4: the subject key identifier (an upper bound of its size without a key).
  {
    // The first call only sizes the buffer. With hProv zero no fill call is made, so the row keeps
    // Size bytes as allocated.
    DWORD Size = 0;
    Result = CreateAvestSKIAttrib(hProv, dwKeySpec, nullptr, Size);
    if (Result != 0) return Result;
    std::vector<BYTE> V(Size);
    if (hProv != 0) {
      Result = CreateAvestSKIAttrib(hProv, dwKeySpec, V.data(), Size);
      if (Result != 0) return Result;
      V.resize(Size);
    }
    Rows.push_back({szOID_SUBJECT_KEY_IDENTIFIER, FALSE, std::move(V)});
  }
  // 5 to 7: the periods and the card text, when given.
  const std::wstring PK = CapiReq::TrimText(aKGParam.PKPeriod);
  const std::wstring PPK = CapiReq::TrimText(aKGParam.PPKPeriod);
  const std::wstring BKart = CapiReq::TrimText(aKGParam.BKart);
  if (!PK.empty()) {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) { return CreatePeriodExtensionValue(PK, pb, cb); });
    if (Result != 0) return Result;
    Rows.push_back({kAvestPKPeriodOID, FALSE, std::move(V)});
  }
  if (!PPK.empty()) {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) { return CreatePeriodExtensionValue(PPK, pb, cb); });
    if (Result != 0) return Result;
    Rows.push_back({kAvestPPKPeriodOID, FALSE, std::move(V)});
  }
  if (!BKart.empty()) {
    std::vector<BYTE> V;
    Result = EncodeTwoPass(V, [&](void* pb, DWORD& cb) { return CreateBKartExtensionValue(BKart, pb, cb); });
    if (Result != 0) return Result;
    Rows.push_back({kAvestBKartOID, FALSE, std::move(V)});
  }

  // Table is built only after every row is in place, so the pointers into each R.Value stay valid
  // until the set is encoded.
  std::vector<CERT_EXTENSION> Table;
  for (TRow& R : Rows)
    Table.push_back({const_cast<char*>(R.OID), R.Critical, {static_cast<DWORD>(R.Value.size()), R.Value.data()}});
  CERT_EXTENSIONS Set{static_cast<DWORD>(Table.size()), Table.data()};
  return EncodeExtension(pbEncoded, cbEncoded, X509_EXTENSIONS, &Set);
}

int32_t TCryptoAPI20_DLL::CreateAvestSKIAttrib(HCRYPTPROV hProv, DWORD dwKeySpec, void* pbEncoded, DWORD& cbEncoded) {
  // Returns -1 when FCryptHashPublicKeyInfo is not loaded.
  if (!FCryptHashPublicKeyInfo) return -1;
  // Without a provider, only the upper bound is reported and nothing is written.
  if (hProv == 0) {
    cbEncoded = kAvestSkiUpperBound;
    return 0;
  }
  DWORD KeySize = 0;
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, nullptr, &KeySize))
    return LastErrorOrCode(kSkiExport, CapiDefaultErrorCode);
  std::vector<ULONGLONG> KeyInfo(KeySize / sizeof(ULONGLONG) + 1);
  auto* PubKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(KeyInfo.data());
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, PubKey, &KeySize))
    return LastErrorOrCode(kSkiExport, CapiDefaultErrorCode);
  DWORD BitsSize = 0;
  // The key bits are hashed in their X509_BITS encoding, not as raw bytes. Both the export and the
  // encoding use two calls, size then fill.
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &PubKey->PublicKey, nullptr, &BitsSize))
    return LastErrorOrCode(kSkiBits, CapiDefaultErrorCode);
  std::vector<BYTE> Bits(BitsSize);
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &PubKey->PublicKey, Bits.data(), &BitsSize))
    return LastErrorOrCode(kSkiBits, CapiDefaultErrorCode);

  TCapiHash Hash;
  // The hash is created on FProviderHandle, not on hProv. TCapiHash destroys it with
  // FCryptDestroyHash.
  if (!FCryptCreateHash(FProviderHandle.Get(), kAvestHashAlg, 0, 0, Hash.Receive(FCryptDestroyHash)))
    return LastErrorOrCode(kSkiCreateHash, CapiDefaultErrorCode);
  if (!FCryptSetHashParam || !FCryptGetHashParam) return kNoHashParams;
  CRYPT_DATA_BLOB Vector{sizeof kAvestStartVector, const_cast<BYTE*>(kAvestStartVector)};
  // The start vector blob is passed by address.
  if (!FCryptSetHashParam(Hash.Get(), kHashParamInitVector, reinterpret_cast<BYTE*>(&Vector), 0))
    return LastErrorOrCode(kSkiInitVector, CapiDefaultErrorCode);
  DWORD Length = 160;
  if (!FCryptSetHashParam(Hash.Get(), kHashParamLength, reinterpret_cast<BYTE*>(&Length), 0))
    return LastErrorOrCode(kSkiLength, CapiDefaultErrorCode);
  if (!FCryptHashData(Hash.Get(), Bits.data(), BitsSize, 0)) return LastErrorOrCode(kSkiHashData, CapiDefaultErrorCode);
  DWORD HashSize = 0;
  // Two calls: the size of the hash value, then the value itself.
  if (!FCryptGetHashParam(Hash.Get(), HP_HASHVAL, nullptr, &HashSize, 0))
    return LastErrorOrCode(kSkiValueLen, CapiDefaultErrorCode);
  std::vector<BYTE> HashValue(HashSize);
  if (!FCryptGetHashParam(Hash.Get(), HP_HASHVAL, HashValue.data(), &HashSize, 0))
    return LastErrorOrCode(kSkiValue, CapiDefaultErrorCode);
  CRYPT_DATA_BLOB Ski{HashSize, HashValue.data()};
  // The hash value is encoded as the subject key identifier blob.
  return EncodeExtension(pbEncoded, cbEncoded, szOID_SUBJECT_KEY_IDENTIFIER, &Ski);
}

// Text holds two times, at offsets 0 and 20, and the three characters between them are not
// checked. For example, "01-01-24 00:00:00 - 31-12-25 23:59:59" gives 1 Jan 2024 to 31 Dec 2025.
int32_t TCryptoAPI20_DLL::CreatePeriodExtensionValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded) {
  CERT_PRIVATE_KEY_VALIDITY Period{};
  if (!ParsePeriodTime(Text, 0, Period.NotBefore) || !ParsePeriodTime(Text, 20, Period.NotAfter))
    return kBadPeriodText;
  CERT_KEY_ATTRIBUTES_INFO Info{};
  Info.pPrivateKeyUsagePeriod = &Period;
  // Encoded as key attributes with only the private key usage period set.
  return EncodeExtension(pbEncoded, cbEncoded, szOID_KEY_ATTRIBUTES, &Info);
}

int32_t TCryptoAPI20_DLL::CreateBKartExtensionValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded) {
  // The text is encoded as a BMP string value.
  return EncodeBmpStringValue(Text, pbEncoded, cbEncoded);
}
