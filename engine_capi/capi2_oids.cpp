// OID information, algorithm identifiers, the CCERT key signature,
// certificate names as text and provider algorithm support: methods of
// TCryptoAPI20_DLL.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "DerCodec.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Finds CryptoAPI algorithm identifiers for OIDs, signs a DER public key for CCERT, renders
// certificate names as text and tests whether a provider offers an algorithm. Hash choice in
// GetProvHashAlgID goes from the key OID a provider exports, through kPubKeyHashes, then
// kProvTypeHashes by FProviderType, and only last to a lookup of the hash OID. CheckAlgSupportEx
// combines FillOIDInfoList, filtered to one OID with its ALG_ID as the pair's value, with the
// provider's PP_ENUMALGS list. CertNameText serves both subject and issuer, choosing the log texts
// through TNameTexts.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int32_t kNoCertNameToStr = 64;  // CertNameToStr not available

constexpr ALG_ID kGr3411 = 0x801E;
constexpr ALG_ID kGr3411_2012_256 = 0x8021;
constexpr ALG_ID kGr3411_2012_512 = 0x8022;

struct TOidHash {
  const char* OID;
  ALG_ID Hash;
};
// The hash that belongs to a GOST public-key algorithm.
const TOidHash kPubKeyHashes[] = {
    {"1.2.643.7.1.1.1.1", kGr3411_2012_256},  // GOST R 34.10-2012, 256 bits
    {"1.2.643.7.1.1.1.2", kGr3411_2012_512},  // GOST R 34.10-2012, 512 bits
    {"1.3.6.1.4.1.5849.1.1.5", kGr3411},
    {"1.3.6.1.4.1.5849.1.6.2", kGr3411},
    {"1.2.643.2.2.20", kGr3411},  // GOST R 34.10-94
    {"1.2.643.2.2.19", kGr3411},  // GOST R 34.10-2001
};

struct TProvTypeHash {
  DWORD Type;
  ALG_ID Hash;
};
// Used by GetProvHashAlgID only when no public-key OID gives a hash.
const TProvTypeHash kProvTypeHashes[] = {
    {2, kGr3411}, {71, kGr3411}, {75, kGr3411}, {80, kGr3411_2012_256}, {81, kGr3411_2012_512},
};

// Log and failure texts.
const wchar_t kRegisterFailed[] = L"RegisterOIDInfo - FCryptRegisterOIDInfo ";
const wchar_t kEnumAlgFailed[] = L"FillOIDInfoList - FCryptEnumOIDInfo (Alg)";
const wchar_t kEnumNameFailed[] = L"FillOIDInfoList - FCryptEnumOIDInfo (Name)";
const wchar_t kOidInfoAlg[] = L"GetOIDInfoAlg - OID=%hs, ALG_ID=%d";
const wchar_t kAlgNotFound[] = L"GetAlgIDByOID - Algorithm OID=%hs not found";
const wchar_t kAlgFound[] = L"GetAlgIDByOID - For OID=%hs ALG_ID is %d";
const wchar_t kPubKeyHashFound[] = L"GetHashAlgIDByPubKeyAlgOID - For OID=%hs ALG_ID is %d";
const wchar_t kPubKeyHashNone[] = L"GetHashAlgIDByPubKeyAlgOID - For OID=%hs ALG_ID not detected";
const wchar_t kProvHashResult[] = L"GetProvHashAlgID - Result=%d: PKeyAlgOID=%ls, HashOID=%ls, algId=%d";
const wchar_t kCcertDerFailed[] = L"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo";
const wchar_t kCcertDerEncode[] = L"GetDerPublicKeyForCCERTSign - FCryptEncodeObject";
const wchar_t kCcertCreateHash[] = L"CalculateHash for CCERT - FCryptCreateHash";
const wchar_t kCcertHashData[] = L"CalculateHash for CCERT - HashData";
const wchar_t kCcertSignHash[] = L"SignHash for CCERT - FCryptSignHash";
const wchar_t kNameBySubjectSize[] = L"GetCertNameBySubject - DataSize=";
const wchar_t kNameBySubjectData[] = L"GetCertNameBySubject - Data=";
const wchar_t kAlgSupportStart[] = L"CheckAlgSupport - OID=%hs, for provider %ls";
const wchar_t kAlgSupportAcquire[] = L"CheckAlgSupport - FCryptAcquireContext";
const wchar_t kAlgSupportNotFound[] = L"CheckAlgSupport - OID=%hs not found";
const wchar_t kAlgSupportFirst[] = L"CheckAlgSupport - FCryptGetProvParam (FIRST)";
const wchar_t kAlgSupportRead[] = L"CheckAlgSupport - Read AlgID=%d (%hs)";

// Log prefixes for one caller of CertNameText, so subject and issuer share one routine.
struct TNameTexts {
  const wchar_t* Context;
  const wchar_t* Size;
  const wchar_t* Data;
};
const TNameTexts kSubjectTexts = {L"GetCertName - FCreateCertContextByBuffer Result=", L"GetCertName - DataSize=",
                                  L"GetCertName - Data="};
const TNameTexts kIssuerTexts = {L"GetCertIssuerName - FCreateCertContextByBuffer Result=",
                                 L"GetCertIssuerName - DataSize=", L"GetCertIssuerName - Data="};

// The argument that CryptEnumOIDInfo hands to the callbacks.
struct TOidEnumArg {
  // Null lists every enumerated OID; otherwise only the entry whose OID matches exactly is added.
  const char* Filter;
  TStringPairList* List;
};

// Widens each byte as is, which keeps ASCII OID text intact; null gives an empty string.
std::wstring AsciiToWide(const char* S) { return S ? std::wstring(S, S + strlen(S)) : std::wstring(); }

// Every character at or above 0x80 becomes '?', so such text never matches an ASCII OID.
std::string WideToAscii(const std::wstring& S) {
  std::string R;
  for (wchar_t c : S) R += static_cast<char>(c < 0x80 ? c : '?');
  return R;
}

// The whole text as a 32-bit decimal number (an optional sign, then digits).
bool DecimalValue(const std::string& Text, DWORD& Value) {
  if (Text.empty()) return false;
  // A lone sign, an empty text or any non-digit is rejected, so "+" and "12a" both fail.
  size_t i = (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
  if (i == Text.size()) return false;
  for (size_t k = i; k < Text.size(); ++k)
    if (Text[k] < '0' || Text[k] > '9') return false;
  errno = 0;
  const long long V = std::strtoll(Text.c_str(), nullptr, 10);
  // Values outside the 32-bit signed range fail, e.g. "3000000000".
  if (errno != 0 || V < INT32_MIN || V > INT32_MAX) return false;
  // Negative values wrap through int32_t: "-1" gives 0xFFFFFFFF.
  Value = static_cast<DWORD>(static_cast<int32_t>(V));
  return true;
}

// The provider's public key of one key pair as CERT_PUBLIC_KEY_INFO.
bool ExportPublicKeyInfo(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, DWORD KeySpec, std::vector<BYTE>& Out) {
  // First call measures the CERT_PUBLIC_KEY_INFO; the second fills a buffer of that size.
  DWORD n = 0;
  if (!B.FCryptExportPublicKeyInfo(hProv, KeySpec, kEncoding, nullptr, &n)) return false;
  Out.assign(n, 0);
  return B.FCryptExportPublicKeyInfo(hProv, KeySpec, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(Out.data()),
                                     &n) != FALSE;
}

// The public-key algorithm OID of the key that hProv holds (exchange key
// first, then signature key); empty when neither exports.
std::wstring ProviderKeyAlgOID(TCryptoAPI20_DLL& B, HCRYPTPROV hProv) {
  std::vector<BYTE> Info;
  for (DWORD Spec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)})
    if (ExportPublicKeyInfo(B, hProv, Spec, Info))
      return AsciiToWide(reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(Info.data())->Algorithm.pszObjId);
  return {};
}

}  // namespace

// ------------------------------------------------------------ OID information

int32_t TCryptoAPI20_DLL::RegisterOIDInfo(const TCapiOIDinfo& OIDInfo) {
  // cbSize is the size of the whole wrapper, not of the bare CRYPT_OID_INFO; the OID and name
  // pointers refer to OIDInfo's strings, which live for the call. The entry goes into the
  // enhanced-key-usage group; a missing function is reported like a failed call.
  CapiQuirks::TFullCryptOidInfo Full{};
  Full.Info.cbSize = sizeof Full;
  Full.Info.pszOID = OIDInfo.aOID.c_str();
  Full.Info.pwszName = OIDInfo.aOID_name.c_str();
  Full.Info.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  if (!FCryptRegisterOIDInfo || !FCryptRegisterOIDInfo(&Full.Info, 0))
    return LastErrorOrCode(kRegisterFailed, CapiDefaultErrorCode);
  return 0;
}

// Always answers TRUE so enumeration goes on; a skipped or filtered entry, and any exception while
// adding, only leave that entry out.
BOOL WINAPI TCryptoAPI20_DLL::EnumOIDInfoNameCallback(PCCRYPT_OID_INFO pInfo, void* pvArg) {
  try {
    auto* Arg = static_cast<TOidEnumArg*>(pvArg);
    if (!pInfo || !pInfo->pszOID || (Arg->Filter && strcmp(Arg->Filter, pInfo->pszOID) != 0)) return TRUE;
    Arg->List->AddPair(AsciiToWide(pInfo->pszOID), pInfo->pwszName ? pInfo->pwszName : L"");
  } catch (...) {
    // an entry that cannot be added is left out
  }
  return TRUE;
}

// As the name callback, but the pair's value is the ALG_ID in decimal, the form CheckAlgSupportEx
// looks up with FindByTarget.
BOOL WINAPI TCryptoAPI20_DLL::GetOIDInfoAlg(PCCRYPT_OID_INFO pInfo, void* pvArg) {
  try {
    auto* Arg = static_cast<TOidEnumArg*>(pvArg);
    if (!pInfo || !pInfo->pszOID || (Arg->Filter && strcmp(Arg->Filter, pInfo->pszOID) != 0)) return TRUE;
    SendDebugFmt(kOidInfoAlg, pInfo->pszOID, static_cast<int>(pInfo->Algid));
    Arg->List->AddPair(AsciiToWide(pInfo->pszOID), std::to_wstring(static_cast<DWORD>(pInfo->Algid)));
  } catch (...) {
    // an entry that cannot be added is left out
  }
  return TRUE;
}

// Entries are appended to ListOfOID; only when FCryptEnumOIDInfo is missing is the list cleared,
// and that case still returns 0.
int32_t TCryptoAPI20_DLL::FillOIDInfoList(DWORD GroupId, TStringPairList& ListOfOID, bool bFillAlgID,
                                          const char* pszOID) {
  if (!FCryptEnumOIDInfo) {
    ListOfOID.Clear();
    return 0;
  }
  TOidEnumArg Arg{pszOID, &ListOfOID};
  if (!FCryptEnumOIDInfo(GroupId, 0, &Arg, bFillAlgID ? &GetOIDInfoAlg : &EnumOIDInfoNameCallback))
    return LastErrorOrCode(bFillAlgID ? kEnumAlgFailed : kEnumNameFailed, CapiDefaultErrorCode);
  return 0;
}

// A missing function answers FALSE with ERROR_PROC_NOT_FOUND as last error, as a failing API call
// would.
BOOL TCryptoAPI20_DLL::CallCertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                            HCERTCHAINENGINE* phChainEngine) {
  if (!FCertCreateCertificateChainEngine) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return FCertCreateCertificateChainEngine(pConfig, phChainEngine);
}

BOOL TCryptoAPI20_DLL::CallCertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                   LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                                   PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID pvReserved,
                                                   PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (!FCertGetCertificateChain) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return FCertGetCertificateChain(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags,
                                  pvReserved, ppChainContext);
}

// ------------------------------------------------------------ algorithm identifiers

int32_t TCryptoAPI20_DLL::GetAlgIDByOID(const char* pszOID, DWORD& algId) {
  // Decimal text is taken as the ALG_ID itself with no lookup, e.g. "32798" gives 32798; otherwise
  // the OID is looked up in the OID information. A null, empty or unknown OID returns
  // NTE_BAD_ALGID.
  const std::string Oid = pszOID ? pszOID : "";
  if (DecimalValue(Oid, algId)) return 0;
  PCCRYPT_OID_INFO Info =
      (FCryptFindOIDInfo && !Oid.empty())
          ? FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(Oid.c_str()), 0)
          : nullptr;
  if (!Info) {
    SendDebugFmt(kAlgNotFound, Oid.c_str());
    return NTE_BAD_ALGID;
  }
  algId = Info->Algid;
  SendDebugFmt(kAlgFound, Oid.c_str(), static_cast<int>(algId));
  return 0;
}

bool TCryptoAPI20_DLL::GetHashAlgIDByPubKeyAlgOID(const std::string& PKeyAlgOID, DWORD& algId) {
  for (const TOidHash& E : kPubKeyHashes)
    if (PKeyAlgOID == E.OID) {
      algId = E.Hash;
      SendDebugFmt(kPubKeyHashFound, PKeyAlgOID.c_str(), static_cast<int>(algId));
      return true;
    }
  SendDebugFmt(kPubKeyHashNone, PKeyAlgOID.c_str());
  return false;
}

// The key OID read from hProv overrides PKeyAlgOID. Example: an FProviderType of 80 whose key OID
// is not in kPubKeyHashes gives kGr3411_2012_256, and HashOID is then never used. The log shows
// the arguments, not the OID read.
int32_t TCryptoAPI20_DLL::GetProvHashAlgID(DWORD& algId, HCRYPTPROV hProv, const std::wstring& PKeyAlgOID,
                                           const std::wstring& HashOID) {
  int32_t Result = NTE_BAD_ALGID;
  algId = 0;
  std::wstring KeyOID = PKeyAlgOID;
  if (hProv != 0) {
    std::wstring Read = ProviderKeyAlgOID(*this, hProv);
    if (!Read.empty()) KeyOID = Read;
  }
  bool Found = false;
  if (!KeyOID.empty() && GetHashAlgIDByPubKeyAlgOID(WideToAscii(KeyOID), algId)) {
    Result = 0;
    Found = true;
  }
  for (const TProvTypeHash& E : kProvTypeHashes)
    if (!Found && FProviderType == E.Type) {
      algId = E.Hash;
      Result = 0;
      Found = true;
    }
  if (!Found) Result = GetAlgIDByOID(WideToAscii(HashOID).c_str(), algId);
  SendDebugFmt(kProvHashResult, static_cast<int>(Result), PKeyAlgOID.c_str(), HashOID.c_str(),
               static_cast<int>(algId));
  return Result;
}

// Exports the key pair's public key, DER-encodes its key bits, hashes them with the hash
// GetProvHashAlgID picks for hHashProv and signs with dwKeySpec. CryptSignHash signs with the hash
// provider's key, so hHashProv must hold that key. cbOut gives the capacity and receives the size
// through CopyResultToBuffer, with CapiBufferTooSmall for a short buffer.
int32_t TCryptoAPI20_DLL::SignDerPublicKeyForCCERT(HCRYPTPROV hHashProv, HCRYPTPROV hKeyProv, DWORD dwKeySpec,
                                                   void* pbOut, DWORD& cbOut) {
  // The public key of the key pair, DER-encoded as a BIT STRING.
  std::vector<BYTE> KeyInfo;
  if (!ExportPublicKeyInfo(*this, hKeyProv, dwKeySpec, KeyInfo))
    return LastErrorOrCode(kCcertDerFailed, CapiDefaultErrorCode);
  const auto* Pub = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(KeyInfo.data());
  DWORD DerSize = 0;
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &Pub->PublicKey, nullptr, &DerSize))
    return LastErrorOrCode(kCcertDerEncode, CapiDefaultErrorCode);
  std::vector<BYTE> Der(DerSize);
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &Pub->PublicKey, Der.data(), &DerSize))
    return LastErrorOrCode(kCcertDerEncode, CapiDefaultErrorCode);
  Der.resize(DerSize);

  DWORD algId = 0;
  if (int32_t r = GetProvHashAlgID(algId, hHashProv, L"", L"")) return r;
  TCapiHash Hash;
  if (!FCryptCreateHash(hHashProv, algId, 0, 0, Hash.Receive(FCryptDestroyHash)))
    return LastErrorOrCode(kCcertCreateHash, CapiDefaultErrorCode);
  if (!FCryptHashData(Hash.Get(), Der.data(), static_cast<DWORD>(Der.size()), 0))
    return LastErrorOrCode(kCcertHashData, CapiDefaultErrorCode);
  DWORD SigSize = 0;
  if (!FCryptSignHash(Hash.Get(), dwKeySpec, nullptr, 0, nullptr, &SigSize))
    return LastErrorOrCode(kCcertSignHash, CapiDefaultErrorCode);
  std::vector<BYTE> Sig(SigSize);
  if (!FCryptSignHash(Hash.Get(), dwKeySpec, nullptr, 0, Sig.data(), &SigSize))
    return LastErrorOrCode(kCcertSignHash, CapiDefaultErrorCode);
  Sig.resize(SigSize);

  const std::vector<BYTE> Out = CcertSignatureBlock(Sig.data(), Sig.size());
  int32_t Size = static_cast<int32_t>(cbOut);
  const int32_t r = CopyResultToBuffer(CapiBufferTooSmall, Out.data(), static_cast<int32_t>(Out.size()), Size, pbOut);
  cbOut = static_cast<DWORD>(Size);
  return r;
}

std::vector<BYTE> CcertSignatureBlock(const BYTE* Signature, size_t Count) {
  // An OCTET STRING, most significant byte first; its length takes the long
  // form from 128 bytes on (512-bit GOST keys give 128-byte signatures).
  std::vector<BYTE> Out{Der::TagOctetString};
  const Der::Bytes Len = Der::EncodeLength(Count);
  Out.insert(Out.end(), Len.begin(), Len.end());
  // CryptSignHash gives its signature least significant byte first, so copying backwards yields
  // the wanted order; a 64-byte signature becomes 04 40 then the 64 bytes, a 128-byte one 04 81 80
  // then the bytes.
  for (size_t i = Count; i > 0; --i) Out.push_back(Signature[i - 1]);
  return Out;
}

// ------------------------------------------------------------ names

std::wstring TCryptoAPI20_DLL::GetCertNameBySubject(DWORD dwStrType, const CERT_NAME_BLOB* Subject) {
  // The first call's count includes the terminating NUL, so n below 1 means no text; the extra
  // character and the wcslen resize drop any trailing NULs.
  if (!FCertNameToStr || !Subject) return {};
  auto* Name = const_cast<CERT_NAME_BLOB*>(Subject);
  const DWORD n = FCertNameToStr(kEncoding, Name, dwStrType, nullptr, 0);
  SendDebug(kNameBySubjectSize + std::to_wstring(n));
  if (n < 1) return {};
  std::wstring Text(n + 1, L'\0');
  FCertNameToStr(kEncoding, Name, dwStrType, Text.data(), n);
  Text.resize(wcslen(Text.c_str()));
  SendDebug(kNameBySubjectData + Text);
  return Text;
}

// Subject in X.500 form, or empty for a null context.
std::wstring TCryptoAPI20_DLL::CertName(PCCERT_CONTEXT pCert) {
  return pCert ? GetCertNameBySubject(CERT_X500_NAME_STR, &pCert->pCertInfo->Subject) : std::wstring();
}

namespace {

// aDataSize gives the capacity in characters, NUL included, and receives the count: only the
// needed size when aData is null, the needed size with CapiBufferTooSmall when it exceeds the
// capacity, otherwise the characters written. A failure of FCreateCertContextByBuffer is passed on
// unchanged.
int32_t CertNameText(TCryptoAPI20_DLL& B, bool Issuer, const TNameTexts& Texts, DWORD dwStrType,
                     const void* CertBuffer, DWORD CertBufferSize, wchar_t* aData, int32_t& aDataSize) {
  if (!B.FCertNameToStr) return kNoCertNameToStr;
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r = B.FCreateCertContextByBuffer(CertBuffer, CertBufferSize, Cert);
  SendDebug(Texts.Context + std::to_wstring(r));
  if (r != 0) return r;
  TCapiCert Owner(Cert, B.FCertFreeCertificateContext);
  CERT_NAME_BLOB* Name = Issuer ? &Cert->pCertInfo->Issuer : &Cert->pCertInfo->Subject;
  // The needed size first: with a short buffer CertNameToStr answers the
  // characters it wrote, not the size it needs, and would pass a cut text.
  const int32_t n = static_cast<int32_t>(B.FCertNameToStr(kEncoding, Name, dwStrType, nullptr, 0));
  SendDebug(Texts.Size + std::to_wstring(n));
  if (!aData) {
    aDataSize = n;
    return 0;
  }
  if (n > aDataSize) {
    aDataSize = n;
    return CapiBufferTooSmall;
  }
  aDataSize = static_cast<int32_t>(B.FCertNameToStr(kEncoding, Name, dwStrType, aData, static_cast<DWORD>(n)));
  SendDebug(Texts.Data + std::wstring(aData));
  return 0;
}

}  // namespace

int32_t TCryptoAPI20_DLL::GetCertName(DWORD dwStrType, const void* CertBuffer, DWORD CertBufferSize, wchar_t* aData,
                                      int32_t& aDataSize) {
  return CertNameText(*this, false, kSubjectTexts, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

int32_t TCryptoAPI20_DLL::GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, DWORD CertBufferSize,
                                            wchar_t* aData, int32_t& aDataSize) {
  return CertNameText(*this, true, kIssuerTexts, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

// ------------------------------------------------------------ algorithm support

int32_t TCryptoAPI20_DLL::CheckAlgSupportEx(const std::string& aAlgOID, bool& bSupport, const wchar_t* pszProvider,
                                            DWORD dwProvType) {
  // Acquires a verify-only context for the given provider, builds the OID's ALG_ID list and walks
  // PP_ENUMALGS until one ALG_ID matches. An unknown OID or a failed enumeration of OID
  // information returns 0 with bSupport false; only a failed acquire or first algorithm read gives
  // an error code.
  bSupport = false;
  SendDebugFmt(kAlgSupportStart, aAlgOID.c_str(), pszProvider ? pszProvider : L"");
  TCapiProv Prov;
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, pszProvider, dwProvType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kAlgSupportAcquire, CapiDefaultErrorCode);
  TStringPairList Algs;
  if (FillOIDInfoList(0, Algs, true, aAlgOID.c_str()) != 0) return 0;
  if (Algs.GetCount() == 0) {
    SendDebugFmt(kAlgSupportNotFound, aAlgOID.c_str());
    return 0;
  }
  PROV_ENUMALGS Alg{};
  DWORD Size = sizeof Alg;
  if (!FCryptGetProvParam(Prov.Get(), PP_ENUMALGS, reinterpret_cast<BYTE*>(&Alg), &Size, CRYPT_FIRST))
    return LastErrorOrCode(kAlgSupportFirst, CapiDefaultErrorCode);
  do {
    // Forces a terminator into the name before it is logged.
    Alg.szName[sizeof Alg.szName - 1] = '\0';
    SendDebugFmt(kAlgSupportRead, static_cast<int>(Alg.aiAlgid), Alg.szName);
    bSupport = Algs.FindByTarget(std::to_wstring(static_cast<DWORD>(Alg.aiAlgid))) >= 0;
    if (bSupport) break;
    // Size is in and out for each call, so it is reset before the next read.
    Size = sizeof Alg;
  } while (FCryptGetProvParam(Prov.Get(), PP_ENUMALGS, reinterpret_cast<BYTE*>(&Alg), &Size, CRYPT_NEXT));
  return 0;
}

int32_t TCryptoAPI20_DLL::CheckAlgSupport(const std::string& aAlgOID, bool& bSupport) {
  return CheckAlgSupportEx(aAlgOID, bSupport, GetProviderNamePtr(), FProviderType);
}

// Decimal text is returned as the ALG_ID; otherwise the signer's public-key OID is tried in
// kPubKeyHashes, then aHashAlgorithm as an OID. Every failure gives 0, e.g. an empty name with no
// signer certificate.
DWORD TCryptoAPI20_DLL::GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, const std::wstring& aHashAlgorithm) {
  const std::string Hash = WideToAscii(aHashAlgorithm);
  DWORD algId = 0;
  if (DecimalValue(Hash, algId)) return algId;
  if (SignerCert) {
    const char* KeyOid = SignerCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    if (KeyOid && GetHashAlgIDByPubKeyAlgOID(KeyOid, algId)) return algId;
  }
  algId = 0;
  if (GetAlgIDByOID(Hash.c_str(), algId) != 0) return 0;
  return algId;
}
