// Key-generation data read back from certificates (the subject as the
// engine's key-generation parameters, for a key renewal), and the readers of
// Avest data that the certificate and request reports show: the BKart text,
// the key parameter of an Avest public key and the usage periods of the
// Avest key-attribute extensions. Methods of TCryptoAPI20_DLL.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "NvStrings.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// Turns certificate and request contents into report text and key-generation parameter lines.
// GetCertKeyGenParams decodes the subject name and maps each known attribute OID to an entry of
// the caller's name list through kParamIndexByOID, writing UTF-8 "Name=Value" lines. The BKart and
// period readers walk extensions by OID and decode matches through DecodeTo and the BKartValue and
// PeriodLines helpers. GetAvestPKeyParamLine imports a public key into a verify-only context of an
// Avest provider and reads one key parameter as text.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const char kCommonNameOID[] = "2.5.4.3";
const wchar_t kCommonNameLocation[] = L"2.5.4.3";
const char kBKartOID[] = "1.3.6.1.4.1.12656.8";
constexpr DWORD kAvestKeyParam = 1001;

const wchar_t kSubjectDecode[] = L"GetSelfKeyGenParams - FCryptDecodeObject";

// The subject attributes that name a key-generation parameter, with the
// index of the parameter's name.
const struct {
  const char* OID;
  size_t Index;
} kParamIndexByOID[] = {
    {"2.5.4.3", 11},           {"1.2.840.113549.1.9.1", 12}, {"2.5.4.10", 13},          {"2.5.4.11", 14},
    {"2.5.4.7", 15},           {"2.5.4.8", 16},              {"2.5.4.6", 17},           {"2.5.4.12", 29},
    {"1.2.643.100.1", 30},     {"1.2.643.100.3", 31},        {"1.2.643.3.131.1.1", 32}, {"1.2.643.100.5", 34},
    {"2.5.4.9", 36},           {"2.5.4.41", 37},             {"2.5.4.4", 38},           {"2.5.4.42", 43},
    {"1.2.643.100.4", 49},
};

// Linear search of kParamIndexByOID by exact OID text; a null OID or one not in the table answers
// false and leaves Index unchanged.
bool KeyGenParamIndexByOID(const char* OID, size_t& Index) {
  if (!OID) return false;
  for (const auto& P : kParamIndexByOID)
    if (strcmp(P.OID, OID) == 0) {
      Index = P.Index;
      return true;
    }
  return false;
}

// Sizes the UTF-8 text with a first WideCharToMultiByte call, then converts into a string of that
// size; a failed size query gives an empty string.
std::string ToUtf8(const std::wstring& S) {
  if (S.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0, nullptr, nullptr);
  std::string Out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), Out.data(), n, nullptr, nullptr);
  return Out;
}

bool DecodeTo(TCryptoAPI20_DLL& B, LPCSTR Type, const void* pb, DWORD cb, std::vector<BYTE>& Out) {
  return B.DecodeObjectTo(Type, pb, cb, 0, Out);
}


// The BMPString value of a BKart extension; false when it does not decode
// (the search ends), Found when it is a BMPString.
bool BKartValue(TCryptoAPI20_DLL& B, const CERT_EXTENSION& Ext, std::wstring& Text, bool& Found) {
  Found = false;
  std::vector<BYTE> Buf;
  if (!DecodeTo(B, X509_NAME_VALUE, Ext.Value.pbData, Ext.Value.cbData, Buf)) return false;
  const auto* V = reinterpret_cast<const CERT_NAME_VALUE*>(Buf.data());
  // Only a BMPString counts as found; any other value type leaves Found false and Text unchanged,
  // so the caller keeps searching.
  if (V->dwValueType == CERT_RDN_BMP_STRING) {
    Text = TCryptoAPI20_DLL::NameValueText(V->Value);
    Found = true;
  }
  return true;
}

// The period of a key-attribute extension as two lines; false when the value
// does not decode, empty Lines when it carries no period.
bool PeriodLines(TCryptoAPI20_DLL& B, const CERT_EXTENSION& Ext, const std::wstring& Prefix, std::wstring& Lines) {
  std::vector<BYTE> Buf;
  if (!DecodeTo(B, szOID_KEY_ATTRIBUTES, Ext.Value.pbData, Ext.Value.cbData, Buf)) return false;
  const auto* Info = reinterpret_cast<const CERT_KEY_ATTRIBUTES_INFO*>(Buf.data());
  // No usage period returns true with Lines unchanged; the callers have already cleared it.
  if (!Info->pPrivateKeyUsagePeriod) return true;
  const CERT_PRIVATE_KEY_VALIDITY& P = *Info->pPrivateKeyUsagePeriod;
  // With Prefix "P." this gives "P.NotAfter=… (GMT)", a CR-LF, then "P.NotBefore=… (GMT)",
  // NotAfter always first.
  Lines = Prefix + L"NotAfter=" + TCryptoAPI20_DLL::ReportDateTime(P.NotAfter, false) + L" (GMT)\r\n" + Prefix +
          L"NotBefore=" + TCryptoAPI20_DLL::ReportDateTime(P.NotBefore, false) + L" (GMT)";
  return true;
}

}  // namespace

// Fills sInfo with one "Name=Value\r\n" line per subject attribute that has an entry in
// kParamIndexByOID, in the subject's RDN order; Name is ParamNames at the table's index. Returns 0
// or an error code, and throws when an index lies beyond ParamNames.
int32_t TCryptoAPI20_DLL::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                                              const std::vector<std::wstring>& ParamNames,
                                              const TPubKeyIdentifiers& Identifier, std::string& sInfo) {
  PCCERT_CONTEXT Created = nullptr;
  // A negative length is passed on as zero.
  const int32_t r = FCreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertLen < 0 ? 0 : CertLen), Created);
  // A zero result without a context is still treated as a failure, with CapiDefaultErrorCode.
  if (r != 0 || !Created) return r != 0 ? r : CapiDefaultErrorCode;
  // TCapiCert takes the context with FCertFreeCertificateContext as its release, so every return
  // below frees it.
  TCapiCert Cert(Created, FCertFreeCertificateContext);
  const CERT_NAME_BLOB& Subject = Cert.Get()->pCertInfo->Subject;
  DWORD n = 0;
  // First call only measures the decoded CERT_NAME_INFO; the second fills a buffer of that size
  // plus a pointer's width.
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Subject.pbData, Subject.cbData, 0, nullptr, &n))
    return LastErrorOrCode(kSubjectDecode, CapiDefaultErrorCode);
  std::vector<BYTE> Buf(n + sizeof(void*));
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Subject.pbData, Subject.cbData, 0, Buf.data(), &n)) return 0;
  const auto* Name = reinterpret_cast<const CERT_NAME_INFO*>(Buf.data());
  sInfo.clear();
  // Both loops also check the array pointers, so a name with counts but no arrays yields no lines.
  for (DWORD i = 0; Name->rgRDN && i < Name->cRDN; ++i) {
    const CERT_RDN& Rdn = Name->rgRDN[i];
    for (DWORD j = 0; Rdn.rgRDNAttr && j < Rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& A = Rdn.rgRDNAttr[j];
      size_t Index = 0;
      if (!KeyGenParamIndexByOID(A.pszObjId, Index)) continue;
      std::wstring Value = NameValueText(A.Value);
      // Only when the UID location is the common-name OID does the common name get a fresh time:
      // the base from StripDateSuffix plus " (DD-MM-YYYY hh-mm-ss)", taken from FKeyGenDataClock
      // when set, otherwise the local clock.
      if (strcmp(A.pszObjId, kCommonNameOID) == 0 && Identifier.aUIDLocation == kCommonNameLocation) {
        SYSTEMTIME Now{};
        if (FKeyGenDataClock)
          FKeyGenDataClock(Now);
        else
          GetLocalTime(&Now);
        std::wstring Base;
        StripDateSuffix(Value, Base);
        wchar_t Suffix[40];
        swprintf(Suffix, 40, L" (%02u-%02u-%04u %02u-%02u-%02u)", Now.wDay, Now.wMonth, Now.wYear, Now.wHour,
                 Now.wMinute, Now.wSecond);
        Value = Base + Suffix;
      }
      // An index with no name in ParamNames throws EStringListError instead of returning a code.
      if (Index >= ParamNames.size())
        throw EStringListError(FormatA("List index out of bounds (%d)", static_cast<int>(Index)));
      sInfo += ToUtf8(ParamNames[Index]) + "=" + ToUtf8(Value) + "\r\n";
    }
  }
  return 0;
}

// Text receives the first BKart extension whose value is a BMPString; non-BMP values are skipped,
// and the first one that fails to decode ends the search with Text empty.
void TCryptoAPI20_DLL::GetBKartFromCert(const CERT_INFO* pCertInfo, std::wstring& Text) {
  Text.clear();
  for (DWORD i = 0; pCertInfo && pCertInfo->rgExtension && i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (!Ext.pszObjId || strcmp(Ext.pszObjId, kBKartOID) != 0) continue;
    bool Found = false;
    if (!BKartValue(*this, Ext, Text, Found) || Found) return;
  }
}

// Same search over the request's extensions; the lambda answers true to end the walk and false to
// go on.
void TCryptoAPI20_DLL::GetBKartFromRequest(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text) {
  Text.clear();
  ForEachRequestExtension(pReqInfo, false, [&](const CERT_EXTENSION& Ext) {
    if (!Ext.pszObjId || strcmp(Ext.pszObjId, kBKartOID) != 0) return false;
    bool Found = false;
    return !BKartValue(*this, Ext, Text, Found) || Found;
  });
}

// Line becomes "PkeyParam=" plus the text of key parameter kAvestKeyParam, or stays empty when the
// import function, the key info or an Avest provider type is missing, or any step fails.
void TCryptoAPI20_DLL::GetAvestPKeyParamLine(const CERT_PUBLIC_KEY_INFO* pPublicKeyInfo, std::wstring& Line) {
  Line.clear();
  if (!FCryptImportPublicKeyInfo || !pPublicKeyInfo || !IsAvestProviderType(FProviderType)) return;
  HCRYPTPROV Prov = 0;
  // A verify-only context suffices because only a public key is imported.
  if (!FCryptAcquireContext(&Prov, nullptr, GetProviderNamePtr(), FProviderType, CRYPT_VERIFYCONTEXT)) return;
  TCapiProv Context(Prov, FCryptReleaseContext);
  TCapiKey Key;
  if (!FCryptImportPublicKeyInfo(Prov, X509_ASN_ENCODING, const_cast<PCERT_PUBLIC_KEY_INFO>(pPublicKeyInfo),
                                 Key.Receive(FCryptDestroyKey)))
    return;
  DWORD n = 0;
  // First query gives the size; a zero size leaves Line empty.
  if (!FCryptGetKeyParam(Key.Get(), kAvestKeyParam, nullptr, &n, 0) || n == 0) return;
  std::vector<BYTE> Value(n + 1, 0);
  if (!FCryptGetKeyParam(Key.Get(), kAvestKeyParam, Value.data(), &n, 0)) return;
  // The value is cut to the returned length and given a NUL of its own, so the text ends even when
  // the provider's value carries no terminator.
  Value.resize(n);
  Value.push_back(0);
  Line = L"PkeyParam=" + AnsiToWide(reinterpret_cast<const char*>(Value.data()));
}

// Every extension with the given OID is decoded in turn; a decode failure stops the walk, and when
// several carry a period, Lines holds the last one.
void TCryptoAPI20_DLL::GetPeriodLinesFromCert(const std::string& OID, const std::wstring& Prefix,
                                              const CERT_INFO* pCertInfo, std::wstring& Lines) {
  Lines.clear();
  for (DWORD i = 0; pCertInfo && pCertInfo->rgExtension && i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (!Ext.pszObjId || OID != Ext.pszObjId) continue;
    if (!PeriodLines(*this, Ext, Prefix, Lines)) return;
  }
}

// Unlike the certificate reader, the walk ends at the first matching extension that yields period
// lines or fails to decode.
void TCryptoAPI20_DLL::GetPeriodLinesFromRequest(const std::string& OID, const std::wstring& Prefix,
                                                 const CERT_REQUEST_INFO* pReqInfo, std::wstring& Lines) {
  Lines.clear();
  ForEachRequestExtension(pReqInfo, false, [&](const CERT_EXTENSION& Ext) {
    if (!Ext.pszObjId || OID != Ext.pszObjId) return false;
    if (!PeriodLines(*this, Ext, Prefix, Lines)) return true;
    return !Lines.empty();
  });
}
