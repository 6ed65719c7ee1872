// Checks of CMS signatures and bare signature values, and facts about the
// signer read out of a CMS message (UID, key device, carried certificate,
// signature value): methods of TCryptoAPI20_DLL. A signature counts as valid
// only when the signer's certificate is also in the local store and passes
// the certificate checks that the settings ask for.
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Message and certificate encodings passed together to every decode and verify call of this unit.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kNotSupported = -1;        // aOutType 3
constexpr int32_t kSignerCertMissing = 7;    // no signer certificate
constexpr int32_t kNoUIDLocation = 20;       // aUIDLocation empty
constexpr int32_t kEmptyUID = 31;            // the signer's UID is empty
constexpr int32_t kNoCertNoVerify = 48;      // no certificate carried, verification off

// aOutType 2 returns the signer's certificate report instead of its UID; 3 is refused with
// kNotSupported; any other value returns the UID.
constexpr int32_t kOutReport = 2;
constexpr int32_t kOutUnsupported = 3;
// Longest decoded device octet string that GetSignDeviceFromSign accepts.
constexpr DWORD kMaxDeviceOctets = 1024;

// OID that the first unsigned attribute must carry for GetSignDeviceFromSign to read it.
const char kDeviceAttrOID[] = "2.5.4.5";

// Log and failure texts.
const wchar_t kVsVerify[] = L"VerifySign - CryptVerifyDetachedMessageSignature";
const wchar_t kVsSignerNull[] = L"Signer Context is Null";
const wchar_t kVsUID[] = L"VerifySign - GetUIDFromCertContext";
const wchar_t kVsFree[] = L"VerifySign - CertFreeCertificateContext";
const wchar_t kWoOpen[] = L"VerifySignWOSignerCert - FCryptMsgOpenToDecode ";
const wchar_t kWoUpdateSign[] = L"VerifySignWOSignerCert - FCryptMsgUpdate (sign) ";
const wchar_t kWoUpdateData[] = L"VerifySignWOSignerCert - FCryptMsgUpdate (data) ";
const wchar_t kWoParamLen[] = L"VerifySignWOSignerCert - FCryptMsgGetParam (len) ";
const wchar_t kWoParam[] = L"VerifySignWOSignerCert - FCryptMsgGetParam ";
const wchar_t kWoControl[] = L"VerifySignWOSignerCert - FCryptMsgControl ";
const wchar_t kWoUID[] = L"VerifySignWOSignerCert - GetUIDFromCertContext";
const wchar_t kPureAcquire[] = L"VerifyPureSign - FCryptAcquireContext";
const wchar_t kPureImport[] = L"VerifyPureSign - CryptImportKey";
const wchar_t kPureCreateHash[] = L"VerifyPureSign - FCryptCreateHash";
const wchar_t kPureHashData[] = L"VerifyPureSign - FCryptHashData";
const wchar_t kPureVerify[] = L"VerifyPureSign - FCryptVerifySignature";
const wchar_t kPureUID[] = L"VerifyPureSign - GetUIDFromCertContext";
const wchar_t kUidOpen[] = L"GetSignerUID - FCryptMsgOpenToDecode ";
const wchar_t kUidUpdate[] = L"GetSignerUID - CryptMsgUpdate";
const wchar_t kUidParamLen[] = L"GetSignerUID - FCryptMsgGetParam (len)";
const wchar_t kUidParam[] = L"GetSignerUID - FCryptMsgGetParam";
const wchar_t kDevOpen[] = L"GetSignDeviceFromSign - FCryptMsgOpenToDecode";
const wchar_t kDevUpdate[] = L"GetSignDeviceFromSign - FCryptMsgUpdate";
const wchar_t kDevParamLen[] = L"GetSignDeviceFromSign - FCryptMsgGetParam (len)";
const wchar_t kDevParam[] = L"GetSignDeviceFromSign - FCryptMsgGetParam";
const wchar_t kDevDecodeLen[] = L"GetSignDeviceFromSign - FCryptDecodeObject (len)";
const wchar_t kDevDecode[] = L"GetSignDeviceFromSign - FCryptDecodeObject";
const wchar_t kDevResult[] = L"GetSignDeviceFromSign - Result=%hs";
const wchar_t kCertOpen[] = L"GetSignCert - FCryptMsgOpenToDecode";
const wchar_t kCertUpdate[] = L"GetSignCert - FCryptMsgUpdate";
const wchar_t kCertParamLen[] = L"GetSignCert - FCryptMsgGetParam (len)";
const wchar_t kCertParam[] = L"GetSignCert - FCryptMsgGetParam";
const wchar_t kPureSignOpen[] = L"GetPureSign - FCryptMsgOpenToDecode";
const wchar_t kPureSignUpdate[] = L"GetPureSign - FCryptMsgUpdate";
const wchar_t kPureSignParam[] = L"GetPureSign - FCryptMsgGetParam";

// A parameter block read with CryptMsgGetParam, aligned for the structures
// that CryptoAPI writes into it.
struct TParamBlock {
  // Storage in 8-byte words, so that structures CryptoAPI writes into the block are aligned.
  std::vector<uint64_t> Words;
  // Capacity in bytes handed to CryptoAPI, which writes back the number of bytes it used.
  DWORD Size = 0;
  void* Data() { return Words.data(); }
  void Allocate(DWORD N) {
    Size = N;
    // Example: N 20 gives 20 / 8 + 1 = 3 words, 24 bytes; N 0 still gives one word, so Data is
    // never null.
    Words.assign(N / sizeof(uint64_t) + 1, 0);
  }
};

// Size query, zero-filled block, value; failures map with default 81.
int32_t ReadMsgParam(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD Param, DWORD Index, TParamBlock& Block,
                     const wchar_t* LenText, const wchar_t* ValueText) {
  DWORD Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, Param, Index, nullptr, &Size)) return B.LastErrorOrCode(LenText, 81);
  Block.Allocate(Size);
  // The size handed in is the one just reported, and the call updates Block.Size to the bytes
  // written.
  if (!B.FCryptMsgGetParam(hMsg, Param, Index, Block.Data(), &Block.Size)) return B.LastErrorOrCode(ValueText, 81);
  return 0;
}

// A message opened for decoding a detached signature with the object's
// verify context; empty when CryptMsgOpenToDecode fails.
TCapiMsg OpenDetachedDecode(TCryptoAPI20_DLL& B) {
  // CMSG_DETACHED_FLAG: the signed content is not inside the signature and is fed by a further
  // update when it is needed.
  TCapiMsg Msg;
  Msg.Reset(B.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, B.FProviderHandle.Get(), nullptr, nullptr),
            B.FCryptMsgClose);
  return Msg;
}

}  // namespace

// ------------------------------------------------------------ signer check

int32_t TCryptoAPI20_DLL::CheckSignerCert(const TPubKeyIdentifiers& PubKeyIdent, PCERT_INFO pSignerId,
                                          PCCERT_CONTEXT pCarried, PCCERT_CONTEXT& pStoreCert) {
  // pStoreCert is set only on success and the caller then owns it; on any failure the store copy
  // is freed here.
  pStoreCert = nullptr;
  PCCERT_CONTEXT Found = nullptr;
  int32_t Result = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, pSignerId, Found);
  TCapiCert StoreCopy(Found, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  // A zero result that finds no certificate means the store does not know the signer.
  if (!StoreCopy) return kSignerCertMissing;
  Result = CheckFoundSignerCert(StoreCopy.Get(), pCarried, PubKeyIdent);
  // Release passes the store copy to the caller instead of freeing it at the end of the scope.
  if (Result == 0) pStoreCert = StoreCopy.Release();
  return Result;
}

// The signer's UID (or report) by aOutType; FailureText names the caller.
static int32_t SignerResult(TCryptoAPI20_DLL& B, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                            int32_t aOutType, const wchar_t* FailureText, std::wstring& aSignerName) {
  // Cleared first, so a failure never leaves an earlier name behind.
  aSignerName.clear();
  if (aOutType == kOutUnsupported) return kNotSupported;
  if (aOutType == kOutReport) {
    // The certificate's header report followed directly by its report.
    std::wstring Header, Body;
    bool IsCert = false;
    // Both parts are built from the certificate's encoded bytes; the body is made only when the
    // header succeeded, and aSignerName is set only when both did.
    int32_t r = B.GetPublicKeyReportHeaderByCertBuffer(PubKeyIdent, Cert->pbCertEncoded, Cert->cbCertEncoded, Header);
    if (r == 0) r = B.GetPublicKeyReportByCertBuffer(Cert->pbCertEncoded, Cert->cbCertEncoded, IsCert, Body);
    if (r == 0) aSignerName = Header + Body;
    return r;
  }
  B.GetUIDFromCertContext(Cert, PubKeyIdent.aUIDLocation.c_str(), aSignerName);
  // An empty UID is a failure, with kEmptyUID as the fallback code.
  if (aSignerName.empty()) return B.LastErrorOrCode(FailureText, kEmptyUID);
  return 0;
}

// ------------------------------------------------------------ CMS signatures

int32_t TCryptoAPI20_DLL::VerifySign(const void* aBuffer, DWORD aBufSize, const void* aSign, DWORD aSignSize,
                                     const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType,
                                     std::wstring& aSignerName, bool& aSignWOCert) {
  // Checks a detached signature over aBuffer. Without carried certificates it needs aVerifyCert
  // and takes the identifier route, setting aSignWOCert; otherwise the carried signer verifies the
  // signature and must then match a store certificate that passes the checks.
  aSignWOCert = false;
  if (!MessageHasCertificates(aSign, aSignSize)) {
    if (!PubKeyIdent.aVerifyCert) return kNoCertNoVerify;
    const int32_t Result =
        VerifySignWOSignerCert(aBuffer, aBufSize, aSign, aSignSize, PubKeyIdent, aOutType, aSignerName);
    // aSignWOCert is set whatever the identifier route returned.
    aSignWOCert = true;
    return Result;
  }
  if (PubKeyIdent.aUIDLocation.empty()) return kNoUIDLocation;

  CRYPT_VERIFY_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgAndCertEncodingType = kEncoding;
  Para.hCryptProv = FProviderHandle.Get();
  // One detached content block: the whole of aBuffer.
  const BYTE* Blocks[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD Sizes[] = {aBufSize};
  PCCERT_CONTEXT Signer = nullptr;
  if (!CapiQuirks::VerifyDetachedMessageSignature(*this, &Para, 0, static_cast<const BYTE*>(aSign), aSignSize, 1,
                                                  Blocks, Sizes, &Signer)) {
    // A signer context handed back with a failure is freed too.
    const int32_t Result = LastErrorOrCode(kVsVerify, CapiDefaultErrorCode);
    if (Signer) FCertFreeCertificateContext(Signer);
    return Result;
  }
  if (!Signer) {
    SendDebug(kVsSignerNull);
    return kSignerCertMissing;
  }
  // The inner scope frees the store copy before the carried signer is freed.
  int32_t Result;
  {
    PCCERT_CONTEXT StoreCopy = nullptr;
    Result = CheckSignerCert(PubKeyIdent, Signer->pCertInfo, Signer, StoreCopy);
    TCapiCert StoreGuard(StoreCopy, FCertFreeCertificateContext);
    // The UID or report is taken from the carried signer, not from the store copy.
    if (Result == 0) Result = SignerResult(*this, Signer, PubKeyIdent, aOutType, kVsUID, aSignerName);
  }
  // A failure to free the signer replaces the result only when everything before succeeded.
  if (!FCertFreeCertificateContext(Signer) && Result == 0) Result = LastErrorOrCode(kVsFree, CapiDefaultErrorCode);
  return Result;
}

int32_t TCryptoAPI20_DLL::VerifySignWOSignerCert(const void* aBuffer, DWORD aBufSize, const void* aSign,
                                                 DWORD aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                                                 int32_t aOutType, std::wstring& aSignerName) {
  TCapiMsg Msg = OpenDetachedDecode(*this);
  if (!Msg) return LastErrorOrCode(kWoOpen, CapiDefaultErrorCode);
  // The signature goes in first and the detached content second, each as a complete update.
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE))
    return LastErrorOrCode(kWoUpdateSign, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aBuffer), aBufSize, TRUE))
    return LastErrorOrCode(kWoUpdateData, CapiDefaultErrorCode);
  TParamBlock SignerId;
  if (int32_t r = ReadMsgParam(*this, Msg.Get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, SignerId, kWoParamLen, kWoParam))
    return r;

  PCCERT_CONTEXT Found = nullptr;
  // No carried certificate is passed, so the checks run on the store copy alone.
  int32_t Result = CheckSignerCert(PubKeyIdent, static_cast<PCERT_INFO>(SignerId.Data()), nullptr, Found);
  TCapiCert StoreCopy(Found, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  // The signature is checked with the key of the store copy only after that certificate has passed
  // CheckSignerCert.
  if (!CapiQuirks::VerifyDecodedSignature(*this, Msg.Get(), StoreCopy.Get()->pCertInfo,
                                          static_cast<const BYTE*>(aBuffer), aBufSize))
    return LastErrorOrCode(kWoControl, CapiDefaultErrorCode);
  // The name comes from the store copy, as the message carries no certificate.
  return SignerResult(*this, StoreCopy.Get(), PubKeyIdent, aOutType, kWoUID, aSignerName);
}

// ------------------------------------------------------------ bare values

int32_t TCryptoAPI20_DLL::VerifyPureSign(const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                                         void* pSign, int32_t cSign, const TPubKeyIdentifiers& PubKeyIdent,
                                         const std::wstring& aHashAlgorithm, bool bInvertSign,
                                         std::wstring& aSignerName) {
  // Checks a bare signature value over pData with the public key of the certificate in pCert, then
  // checks that certificate's validity and returns its UID; no CMS message is involved.
  PCCERT_CONTEXT Made = nullptr;
  int32_t Result = FCreateCertContextByBuffer(pCert, static_cast<DWORD>(cCert), Made);
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  // A zero result with no context becomes CapiDefaultErrorCode.
  if (!Cert) return CapiDefaultErrorCode;
  {
    // Declared in this order so that, on leaving the block, the hash and key are destroyed before
    // the provider context that made them, and all before the certificate checks run.
    TCapiProv Prov;
    // CRYPT_VERIFYCONTEXT: no key container, only public-key operations.
    if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, GetProviderNamePtr(), FProviderType,
                              CRYPT_VERIFYCONTEXT))
      return LastErrorOrCode(kPureAcquire, CapiDefaultErrorCode);
    TCapiKey Key;
    // A missing import entry point takes the same error path as a failed import.
    if (!FCryptImportPublicKeyInfo ||
        !FCryptImportPublicKeyInfo(Prov.Get(), kEncoding, &Cert.Get()->pCertInfo->SubjectPublicKeyInfo,
                                   Key.Receive(FCryptDestroyKey)))
      return LastErrorOrCode(kPureImport, CapiDefaultErrorCode);
    TCapiHash Hash;
    // The hash algorithm is chosen from aHashAlgorithm together with the certificate.
    const DWORD AlgId = GetHashAlgIDByOID(Cert.Get(), aHashAlgorithm);
    if (!FCryptCreateHash(Prov.Get(), AlgId, 0, 0, Hash.Receive(FCryptDestroyHash)))
      return LastErrorOrCode(kPureCreateHash, CapiDefaultErrorCode);
    if (!FCryptHashData(Hash.Get(), static_cast<const BYTE*>(pData), static_cast<DWORD>(cData), 0))
      return LastErrorOrCode(kPureHashData, CapiDefaultErrorCode);
    // The signature is reversed in place in the caller's buffer, so pSign comes back changed
    // whenever bInvertSign is set.
    if (bInvertSign) ReverseBytes(pSign, cSign);
    if (!FCryptVerifySignature(Hash.Get(), static_cast<const BYTE*>(pSign), static_cast<DWORD>(cSign), Key.Get(),
                               nullptr, 0))
      return LastErrorOrCode(kPureVerify, CapiDefaultErrorCode);
  }
  // The certificate's validity is checked only after the signature itself has verified.
  Result = CheckCertValidity(Cert.Get(), PubKeyIdent);
  if (Result != 0) return Result;
  GetUIDFromCertContext(Cert.Get(), PubKeyIdent.aUIDLocation.c_str(), aSignerName);
  if (aSignerName.empty()) return LastErrorOrCode(kPureUID, kEmptyUID);
  return 0;
}

// ------------------------------------------------------------ signer data

int32_t TCryptoAPI20_DLL::GetSignerUID(const void* aSign, DWORD aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                                       std::wstring& SignerUID) {
  // The UID is read from the signer identifier inside the message first; only when that gives none
  // is the store searched by serial number and issuer.
  SignerUID.clear();
  TCapiMsg Msg = OpenDetachedDecode(*this);
  if (!Msg) return LastErrorOrCode(kUidOpen, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE)) LogLastError(kUidUpdate);
  TParamBlock SignerId;
  if (int32_t r = ReadMsgParam(*this, Msg.Get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, SignerId, kUidParamLen, kUidParam))
    return r;
  GetUIDFromCertInfo(static_cast<PCERT_INFO>(SignerId.Data()), PubKeyIdent.aUIDLocation.c_str(), SignerUID);
  // The message's own identifier was enough; the store is not consulted.
  if (!SignerUID.empty()) return 0;

  PCCERT_CONTEXT Found = nullptr;
  const int32_t Result = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, static_cast<PCERT_INFO>(SignerId.Data()), Found);
  TCapiCert StoreCopy(Found, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  if (StoreCopy) GetUIDFromCertInfo(StoreCopy.Get()->pCertInfo, PubKeyIdent.aUIDLocation.c_str(), SignerUID);
  // No store copy, or a store copy with an empty UID, both give kEmptyUID.
  return SignerUID.empty() ? kEmptyUID : 0;
}

// Returns the text of the first signer's first unsigned attribute when it carries kDeviceAttrOID
// and its first value decodes as an octet string ending in a zero byte; every other case returns
// an empty string, and failing CryptoAPI calls are only logged.
std::string TCryptoAPI20_DLL::GetSignDeviceFromSign(const void* aSign, DWORD aSignSize) {
  std::string Result;
  TCapiMsg Msg = OpenDetachedDecode(*this);
  if (!Msg) {
    LogLastError(kDevOpen);
    return Result;
  }
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE)) {
    LogLastError(kDevUpdate);
    return Result;
  }
  TParamBlock Attrs;
  DWORD Size = 0;
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &Size)) {
    LogLastError(kDevParamLen);
    return Result;
  }
  Attrs.Allocate(Size);
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, Attrs.Data(), &Attrs.Size)) {
    LogLastError(kDevParam);
    return Result;
  }
  // A block smaller than the attribute list header holds no list.
  if (Attrs.Size < sizeof(CRYPT_ATTRIBUTES)) return Result;
  const CRYPT_ATTRIBUTES* List = static_cast<const CRYPT_ATTRIBUTES*>(Attrs.Data());
  if (List->cAttr == 0) return Result;
  // Only the first attribute and its first value are looked at; later ones are ignored.
  const CRYPT_ATTRIBUTE& First = List->rgAttr[0];
  if (First.pszObjId == nullptr || std::strcmp(First.pszObjId, kDeviceAttrOID) != 0 || First.cValue == 0)
    return Result;
  const CRYPT_ATTR_BLOB& Value = First.rgValue[0];
  DWORD BlobSize = 0;
  if (!FCryptDecodeObject(kEncoding, X509_OCTET_STRING, Value.pbData, Value.cbData, 0, nullptr, &BlobSize)) {
    LogLastError(kDevDecodeLen);
    return Result;
  }
  TParamBlock Octets;
  Octets.Allocate(BlobSize);
  if (!FCryptDecodeObject(kEncoding, X509_OCTET_STRING, Value.pbData, Value.cbData, 0, Octets.Data(), &Octets.Size)) {
    LogLastError(kDevDecode);
    return Result;
  }
  const CRYPT_DATA_BLOB* Data = static_cast<const CRYPT_DATA_BLOB*>(Octets.Data());
  // The octet string must be 1 to kMaxDeviceOctets bytes and end in a zero byte to be taken as a C
  // string. Example: TOKEN1 followed by a zero byte, 7 bytes, gives TOKEN1; the same 6 letters
  // without the zero give an empty result.
  if (Data->cbData >= 1 && Data->cbData <= kMaxDeviceOctets && Data->pbData[Data->cbData - 1] == 0)
    Result = reinterpret_cast<const char*>(Data->pbData);
  SendDebugFmt(kDevResult, Result.c_str());
  return Result;
}

// Returns the certificate at index 0 of those carried in the signature as PEM text; CertString
// stays empty on every failure.
int32_t TCryptoAPI20_DLL::GetSignCert(const void* aSign, DWORD aSignSize, std::string& CertString) {
  CertString.clear();
  TCapiMsg Msg = OpenDetachedDecode(*this);
  if (!Msg) return LastErrorOrCode(kCertOpen, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE))
    return LastErrorOrCode(kCertUpdate, CapiDefaultErrorCode);
  TParamBlock Der;
  if (int32_t r = ReadMsgParam(*this, Msg.Get(), CMSG_CERT_PARAM, 0, Der, kCertParamLen, kCertParam)) return r;
  PCCERT_CONTEXT Made = nullptr;
  const int32_t Result = FCreateCertContextByBuffer(Der.Data(), Der.Size, Made);
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  if (!Cert) return CapiDefaultErrorCode;
  CertContextToPem(Cert.Get(), CertString);
  return 0;
}

// Takes the first signer's encrypted digest, the raw signature value, out of a detached signature
// and hands it to CopyResultToBufferByOutType, which shapes it by aOutType and uses
// CapiBufferTooSmall as its too-small code.
int32_t TCryptoAPI20_DLL::GetPureSign(const void* aSign, DWORD aSignSize, int32_t aOutType, void* aPureSign,
                                      int32_t& aPureSignLen) {
  TCapiMsg Msg = OpenDetachedDecode(*this);
  if (!Msg) return LastErrorOrCode(kPureSignOpen, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE))
    return LastErrorOrCode(kPureSignUpdate, CapiDefaultErrorCode);
  std::vector<BYTE> Value;
  // Index 0: only the first signer's value is read.
  if (!CapiQuirks::GetEncryptedDigest(*this, Msg.Get(), 0, Value))
    return LastErrorOrCode(kPureSignParam, CapiDefaultErrorCode);
  return CopyResultToBufferByOutType(CapiBufferTooSmall, Value.data(), static_cast<int32_t>(Value.size()),
                                     aPureSignLen, aPureSign, aOutType);
}
