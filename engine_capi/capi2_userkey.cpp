// The public key of an opened key container and the user's key container:
// public-key export under either key spec, the key spec of a key algorithm,
// the provider's unique container name, token serials in device names, the
// certificate link, new-key readiness and the deletion of the user's key.
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// Message and certificate encodings passed together to the export and encode calls of this unit.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The key algorithm that keeps AT_KEYEXCHANGE on provider type 25.
const char kType25ExchangeOid[] = "1.3.6.1.4.1.6801.1.8.8";
// The one provider type that KeySpecForProvType treats differently from all others.
constexpr DWORD kProvType25 = 25;

// Format texts for SendDebugFmt: %d takes an int, %hs a narrow string and %ls a wide string,
// matching the casts at each call.
const wchar_t kExportCalcSize[] =
    L"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo calc size (dwKeySpec=%d, PKeyAlgOID=%hs)";
const wchar_t kExportCalc[] = L"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo calc";
const wchar_t kExportCalcEx[] = L"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx calc";
const wchar_t kExport[] = L"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo";
const wchar_t kExportEx[] = L"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx";
const wchar_t kExportAsk[] = L"GetPublicKeyFromPrivateKeyEx - try FCryptExportPublicKeyInfo. Ask KeyInfoSize=%d";
const wchar_t kExportOk[] = L"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo OK. New KeyInfoSize=%d";
const wchar_t kExportAlg[] = L"GetPublicKeyFromPrivateKeyEx - GetAlgOIDandParamFromIdentifier: %ls %ls";
const wchar_t kExportFinish[] = L"GetPublicKeyFromPrivateKeyEx - finish Result=";
const wchar_t kCheckInfoSize[] = L"CheckPubKeyInfo - Real min size %d, mem size total %d";
const wchar_t kCheckInfoError[] = L"CheckPubKeyInfo - ERROR. Start address %llx (end %llx), Alg data address %llx (end %llx)";
const wchar_t kDerExport[] = L"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo";
const wchar_t kDerSize[] = L"GetPublicKeyFromPrivateKey - FCryptEncodeObject to get der size";
const wchar_t kDerEncode[] = L"GetDerPublicKeyForCCERTSign - FCryptEncodeObject";

// The longest algorithm parameters given as text; longer ones give none.
constexpr DWORD kMaxAlgParamsBytes = 200;

// The OID text and the parameter bytes of an algorithm identifier, the bytes
// as hex in groups of two bytes ("0500" for an encoded NULL), on one line;
// empty without parameters or with more than kMaxAlgParamsBytes of them.
void AlgorithmIdStrings(const CRYPT_ALGORITHM_IDENTIFIER& Alg, std::wstring& OID, std::wstring& Params) {
  // A missing OID gives an empty text instead of a failed conversion.
  OID = Alg.pszObjId ? AnsiToWide(Alg.pszObjId) : std::wstring();
  const DWORD Len = Alg.Parameters.cbData;
  Params.clear();
  // Only parameters of 1 to kMaxAlgParamsBytes bytes are converted; 0 or 201 bytes, or a null
  // pointer, leave Params empty.
  if (Alg.Parameters.pbData != nullptr && Len >= 1 && Len <= kMaxAlgParamsBytes)
    Params = BufferToHexString(Alg.Parameters.pbData, static_cast<int32_t>(Len), 2, kMaxAlgParamsBytes);
}

}  // namespace

// ------------------------------------------------------------ key specs and names

DWORD TCryptoAPI20_DLL::KeySpecForProvType(const std::string& OID, DWORD ProvType) {
  // On provider type 25 every key algorithm but kType25ExchangeOid uses AT_SIGNATURE, an empty OID
  // included; on every other provider type the answer is AT_KEYEXCHANGE whatever the OID.
  if (ProvType == kProvType25 && OID != kType25ExchangeOid) return AT_SIGNATURE;
  return AT_KEYEXCHANGE;
}

DWORD TCryptoAPI20_DLL::GetKeySpecByKeyAlgOID(const std::string& OID) {
  // The provider type is the one this object was set up with.
  return KeySpecForProvType(OID, FProviderType);
}

// Reads PP_UNIQUE_CONTAINER by a size query and then the value; when either call fails Name stays
// empty.
void TCryptoAPI20_DLL::GetUniqueContainerName(HCRYPTPROV hProv, std::string& Name) {
  Name.clear();
  DWORD Size = 0;
  if (!FCryptGetProvParam(hProv, PP_UNIQUE_CONTAINER, nullptr, &Size, 0)) return;
  // One extra zero byte beyond the reported size keeps the text terminated even if the provider's
  // value is not.
  std::vector<BYTE> Buf(Size + 1, 0);
  if (!FCryptGetProvParam(hProv, PP_UNIQUE_CONTAINER, Buf.data(), &Size, 0)) return;
  const char* Text = reinterpret_cast<const char*>(Buf.data());
  // At most 255 characters are taken, stopping at the first zero byte.
  Name.assign(Text, strnlen(Text, 255));
  // The string keeps a trailing NUL character of its own, so its size counts that character.
  Name.push_back('\0');
}

// Example: with Prefix P: the name P:Tok_000123\key is cut at the backslash to Tok_000123, after
// the last underscore to 000123, then stripped of leading zeros to 123. No prefix match, no
// backslash after the prefix, or only zeros leave Serial empty.
void TCryptoAPI20_DLL::GetTokenSerialFromDeviceName(const std::string& Prefix, const std::string& DeviceName,
                                                    std::string& Serial) {
  Serial.clear();
  if (!TextStartsWith(DeviceName, Prefix)) return;
  std::string Rest = DeviceName.substr(Prefix.size());
  const size_t Slash = Rest.find('\\');
  if (Slash == std::string::npos) return;
  Rest.resize(Slash);
  const size_t Under = Rest.rfind('_');
  if (Under != std::string::npos) Rest.erase(0, Under + 1);
  const size_t First = Rest.find_first_not_of('0');
  Serial = First == std::string::npos ? std::string() : Rest.substr(First);
}

// ------------------------------------------------------------ public key of a container

int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKey(HCRYPTPROV hProv, void* Buffer, DWORD& Size,
                                                     std::wstring& AlgOID, std::wstring& AlgParams,
                                                     DWORD& dwKeySpec, const std::string& PKeyAlgOID) {
  // The spec derived from the algorithm is tried first; dwKeySpec reports the spec of the last
  // attempt made.
  dwKeySpec = GetKeySpecByKeyAlgOID(PKeyAlgOID);
  const int32_t First = GetPublicKeyFromPrivateKeyEx(hProv, dwKeySpec, Buffer, Size, AlgOID, AlgParams, PKeyAlgOID);
  if (First == 0) return 0;
  // Some providers file the key under the other key spec.
  dwKeySpec = dwKeySpec == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE;
  const int32_t Second = GetPublicKeyFromPrivateKeyEx(hProv, dwKeySpec, Buffer, Size, AlgOID, AlgParams, PKeyAlgOID);
  // When the other spec has no key at all (NTE_NO_KEY) the first attempt's error is returned, as
  // it explains the failure of the expected spec; any other second result, success included, is
  // returned as it is.
  return Second == static_cast<int32_t>(NTE_NO_KEY) ? First : Second;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKeyEx(HCRYPTPROV hProv, DWORD dwKeySpec, void* Buffer, DWORD& Size,
                                                       std::wstring& AlgOID, std::wstring& AlgParams,
                                                       const std::string& PKeyAlgOID) {
  SendDebugFmt(kExportCalcSize, static_cast<int>(dwKeySpec), PKeyAlgOID.c_str());
  // A non-empty PKeyAlgOID selects the Ex export with that OID; an empty one uses the plain
  // export.
  const bool WithOid = !PKeyAlgOID.empty();
  // The cast is needed only because the Ex export takes a non-const LPSTR.
  LPSTR Oid = const_cast<LPSTR>(PKeyAlgOID.c_str());
  auto Export = [&](CERT_PUBLIC_KEY_INFO* Info, DWORD* InfoSize) {
    return WithOid ? FCryptExportPublicKeyInfoEx(hProv, dwKeySpec, kEncoding, Oid, 0, nullptr, Info, InfoSize)
                   : FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, Info, InfoSize);
  };
  int32_t Result = 0;
  DWORD InfoSize = 0;
  // The first call with a null structure only reports the size of the whole block:
  // CERT_PUBLIC_KEY_INFO together with the data its pointers refer to.
  if (!Export(nullptr, &InfoSize)) {
    Result = LastErrorOrCode(WithOid ? kExportCalcEx : kExportCalc, CapiDefaultErrorCode);
  } else {
    std::vector<BYTE> Block(InfoSize, 0);
    SendDebugFmt(kExportAsk, static_cast<int>(InfoSize));
    auto* Info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Block.data());
    if (!Export(Info, &InfoSize)) {
      Result = LastErrorOrCode(WithOid ? kExportEx : kExport, CapiDefaultErrorCode);
    } else {
      SendDebugFmt(kExportOk, static_cast<int>(InfoSize));
      // Only the key bits are compared with Size; a null Buffer is a size query that goes on to
      // report Size and the algorithm texts.
      if (Buffer != nullptr && Size < Info->PublicKey.cbData) {
        Result = CapiBufferTooSmall;
      } else {
        // Parameters that point outside the exported block are not read: then only the OID is
        // taken and AlgParams keeps the value the caller passed in.
        if (CheckPubKeyInfo(Info, static_cast<DWORD>(Block.size()))) {
          AlgorithmIdStrings(Info->Algorithm, AlgOID, AlgParams);
        } else {
          AlgOID = Info->Algorithm.pszObjId ? AnsiToWide(Info->Algorithm.pszObjId) : std::wstring();
        }
        SendDebugFmt(kExportAlg, AlgOID.c_str(), AlgParams.c_str());
        // Size becomes the length of the public key bits, not of the whole exported block.
        Size = Info->PublicKey.cbData;
        if (Buffer != nullptr && Size > 0) std::memcpy(Buffer, Info->PublicKey.pbData, Size);
      }
    }
  }
  SendDebug(kExportFinish + std::to_wstring(Result));
  return Result;
}

// True when the algorithm has no parameters or its parameter bytes lie inside the block of
// InfoSize bytes at Info; otherwise false, after the block and parameter addresses are logged.
bool TCryptoAPI20_DLL::CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, DWORD InfoSize) {
  const CRYPT_OBJID_BLOB& P = Info->Algorithm.Parameters;
  if (P.cbData == 0) return true;
  const uintptr_t Start = reinterpret_cast<uintptr_t>(Info);
  const uintptr_t End = Start + InfoSize;
  const uintptr_t Data = reinterpret_cast<uintptr_t>(P.pbData);
  // Compared as numbers: a provider may hand out an address outside the block.
  if (Data > Start && Data + P.cbData < End) return true;
  const size_t OidLen = Info->Algorithm.pszObjId ? std::strlen(Info->Algorithm.pszObjId) : 0;
  SendDebugFmt(kCheckInfoSize, static_cast<int>(OidLen + Info->PublicKey.cbData + 24 + 1 + P.cbData),
               static_cast<int>(InfoSize));
  SendDebugFmt(kCheckInfoError, static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End),
               static_cast<unsigned long long>(Data), static_cast<unsigned long long>(Data + P.cbData));
  return false;
}

// Exports the container's public key and DER-encodes only its key bits as an X509_BITS bit string;
// a null Buffer returns just the encoded length in Size.
int32_t TCryptoAPI20_DLL::GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, DWORD dwKeySpec, void* Buffer, DWORD& Size) {
  DWORD InfoSize = 0;
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, nullptr, &InfoSize))
    return LastErrorOrCode(kDerExport, CapiDefaultErrorCode);
  std::vector<BYTE> Block(InfoSize, 0);
  auto* Info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Block.data());
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, kEncoding, Info, &InfoSize))
    return LastErrorOrCode(kDerExport, CapiDefaultErrorCode);
  DWORD DerSize = 0;
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &Info->PublicKey, nullptr, &DerSize))
    return LastErrorOrCode(kDerSize, CapiDefaultErrorCode);
  // A buffer that is too small leaves Size as the caller gave it.
  if (Buffer != nullptr && Size < DerSize) return CapiBufferTooSmall;
  Size = DerSize;
  if (Buffer == nullptr) return 0;
  if (!FCryptEncodeObject(kEncoding, X509_BITS, &Info->PublicKey, static_cast<BYTE*>(Buffer), &Size))
    return LastErrorOrCode(kDerEncode, CapiDefaultErrorCode);
  return 0;
}

// Copies the raw subject public key bits of a certificate, with the same rules as above: a null
// Buffer asks for the size, and a short buffer leaves Size unchanged.
int32_t TCryptoAPI20_DLL::GetCertPublicKeyBits(PCCERT_CONTEXT pCert, void* Buffer, DWORD& Size) {
  const CRYPT_BIT_BLOB& Bits = pCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (Buffer != nullptr && Size < Bits.cbData) return CapiBufferTooSmall;
  Size = Bits.cbData;
  if (Buffer != nullptr && Size > 0) std::memcpy(Buffer, Bits.pbData, Size);
  return 0;
}

// ------------------------------------------------------------ the user's key container

namespace {

const wchar_t kInstallAcquire[] = L"InstallCertificateToCurrentKeyContainer - FCryptAcquireContext";
const wchar_t kInstallGetUserKey[] = L"InstallCertificateToCurrentKeyContainer - FCryptGetUserKey";
const wchar_t kInstallSetKeyParam[] = L"InstallCertificateToCurrentKeyContainer - FCryptSetKeyParam";
const wchar_t kInstallDestroyKey[] = L"InstallCertificateToCurrentKeyContainer - FCryptDestroyKey";
const wchar_t kInstallRelease[] = L"InstallCertificateToCurrentKeyContainer - FCryptReleaseContext";
const wchar_t kReadyCreate[] = L"TCryptoAPI20_DLL.CheckNewKeyReady - FCreateCertContextByBuffer ";
const wchar_t kReadyValidity[] = L"TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity ";
const wchar_t kReadyAcquired[] = L"TCryptoAPI20_DLL.CheckNewKeyReady - AcquireContextForSign \u041E\u041A:";
const wchar_t kReadyGetUserKey[] = L"CheckNewKeyReady - FCryptGetUserKey";
const wchar_t kReadyGetUserKeyOk[] = L"TCryptoAPI20_DLL.CheckNewKeyReady - FCryptGetUserKey \u041E\u041A";
const wchar_t kReadySetKeyParam[] = L"CheckNewKeyReady - FCryptSetKeyParam";
const wchar_t kReadySetKeyParamOk[] = L"TCryptoAPI20_DLL.CheckNewKeyReady - FCryptSetKeyParam \u041E\u041A";
const wchar_t kReadyDestroyKey[] = L"CheckNewKeyReady - FCryptDestroyKey";
const wchar_t kDeleteStart[] = L"DeleteSelfKey - start";
const wchar_t kDeleteWhat[] = L"DeleteSelfKey - Delete key %ls from %ls";
const wchar_t kDeleteRefused[] = L"DeleteSelfKey - delete key %ls not confirmed";
const wchar_t kDeleteNoCallback[] = L"DeleteSelfKey - no consent callback, key %ls not deleted";
const wchar_t kDeleteDone[] = L"DeleteSelfKey - key %ls deleted from %ls";
const wchar_t kDeleteFailed[] = L"DeleteSelfKey - CryptAcquireContext CRYPT_DELETEKEYSET";

// Returned by CheckNewKeyReady when acquiring the context for signing ends with
// ERROR_INVALID_PARAMETER.
constexpr int32_t kNewKeyNotUsable = 67;
// Returned by OpenUserKeyOnce when none of its sources gives a certificate.
constexpr int32_t kNoUserCertificate = 24;

}  // namespace

// Writes the certificate into the key (KP_CERTIFICATE) from a copy of its
// bytes; the provider may keep the pointer only during the call.
int32_t TCryptoAPI20_DLL::SetKeyCertificate(HCRYPTKEY hKey, PCCERT_CONTEXT pCert, const wchar_t* FailureText) {
  std::vector<BYTE> Copy(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
  if (!FCryptSetKeyParam(hKey, KP_CERTIFICATE, Copy.data(), 0)) return LastErrorOrCode(FailureText, CapiDefaultErrorCode);
  return 0;
}

// Finds the user's certificate, opens the key container named from it, and writes the certificate
// into the key of the spec its algorithm selects. Once the context is acquired, the key and
// context are released whatever happened before.
int32_t TCryptoAPI20_DLL::InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT Found = nullptr;
  if (int32_t r = GetPublicKeyObjects(PubKeyIdent, std::wstring(), Found, true)) return r;
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  std::wstring Dir, ContainerName;
  if (int32_t r = GetContainerNameFromCert(Cert.Get(), PubKeyIdent, Dir, ContainerName, true)) return r;
  HCRYPTPROV hProv = 0;
  // Flags 0 open an existing container by name, with this object's provider name and type.
  if (!FCryptAcquireContext(&hProv, ContainerName.c_str(), GetProviderNamePtr(), FProviderType, 0))
    return LastErrorOrCode(kInstallAcquire, CapiDefaultErrorCode);
  int32_t Result = 0;
  const char* Oid = Cert.Get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  HCRYPTKEY hKey = 0;
  // A certificate without an algorithm OID is looked up as the empty OID.
  if (!FCryptGetUserKey(hProv, GetKeySpecByKeyAlgOID(Oid ? Oid : ""), &hKey)) {
    Result = LastErrorOrCode(kInstallGetUserKey, CapiDefaultErrorCode);
  } else {
    Result = SetKeyCertificate(hKey, Cert.Get(), kInstallSetKeyParam);
    // A failing clean-up call is the answer.
    if (!FCryptDestroyKey(hKey)) Result = LastErrorOrCode(kInstallDestroyKey, CapiDefaultErrorCode);
  }
  if (!FCryptReleaseContext(hProv, 0)) Result = LastErrorOrCode(kInstallRelease, CapiDefaultErrorCode);
  return Result;
}

// Checks that a newly issued certificate works with its key: the buffer is parsed and validated,
// the container named from it is acquired for signing, and the certificate is then written into
// the key. The first failing step's code is returned.
int32_t TCryptoAPI20_DLL::CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize,
                                           const TPubKeyIdentifiers& PubKeyIdent, bool bInstallCert) {
  PCCERT_CONTEXT Made = nullptr;
  // A negative size is passed as 0.
  int32_t r = FCreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize < 0 ? 0 : CertBufferSize), Made);
  SendDebug(kReadyCreate + std::to_wstring(r));
  if (r != 0) return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  r = CheckCertValidity(Cert.Get(), PubKeyIdent);
  SendDebug(kReadyValidity + std::to_wstring(r));
  if (r != 0) return r;
  std::wstring Dir, ContainerName;
  if (int32_t e = GetContainerNameFromCert(Cert.Get(), PubKeyIdent, Dir, ContainerName, true)) return e;
  HCRYPTPROV hProv = 0;
  DWORD KeySpec = 0;
  r = AcquireContextForSign(Cert.Get(), PubKeyIdent.aContainerNameLocation, Dir, ContainerName, hProv, KeySpec, false,
                            bInstallCert);
  // ERROR_INVALID_PARAMETER from the acquire becomes kNewKeyNotUsable; every other code passes
  // through unchanged.
  if (r == ERROR_INVALID_PARAMETER) return kNewKeyNotUsable;
  if (r != 0) return r;
  SendDebug(kReadyAcquired + ContainerName);
  int32_t Result = 0;
  // For the provider types this check selects, the certificate is not written into the key and the
  // result stays 0.
  if (!IsAvestProviderType(FProviderType)) {
    HCRYPTKEY hKey = 0;
    if (!FCryptGetUserKey(hProv, KeySpec, &hKey)) {
      Result = LastErrorOrCode(kReadyGetUserKey, CapiDefaultErrorCode);
    } else {
      SendDebug(kReadyGetUserKeyOk);
      Result = SetKeyCertificate(hKey, Cert.Get(), kReadySetKeyParam);
      if (Result == 0) SendDebug(kReadySetKeyParamOk);
      // A failure to destroy the key handle replaces the result of writing the certificate.
      if (!FCryptDestroyKey(hKey)) Result = LastErrorOrCode(kReadyDestroyKey, CapiDefaultErrorCode);
    }
  }
  // The outcome of releasing the context is not looked at here, unlike in
  // InstallCertificateToCurrentKeyContainer.
  FCryptReleaseContext(hProv, 0);
  return Result;
}

// The user's certificate (from the public key objects, else the certificate
// file or the loaded one), its UID, and its key opened once through the key
// cache, which gives the container name.
int32_t TCryptoAPI20_DLL::OpenUserKeyOnce(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName,
                                          std::wstring& ContainerName, int32_t InLastReq, int32_t InLastLoad) {
  // ContainerName is cleared first, so it is empty on every failure.
  ContainerName.clear();
  PCCERT_CONTEXT Found = nullptr;
  // A failed store lookup is not final: the certificate file named in the identifiers is tried,
  // else the object's own file certificate, else its imported one.
  if (GetPublicKeyObjects(PubKeyIdent, std::wstring(), Found, true) != 0) {
    // Reset so that only a certificate from one of the fallbacks is used.
    Found = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      if (int32_t r = LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, Found)) return r;
    } else {
      // The unit lock is held while one of the object's certificates is read and duplicated; the
      // duplicate belongs to this method and Cert frees it.
      std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
      PCCERT_CONTEXT Own = FFileUserCert ? FFileUserCert.Get() : FImportedSelfCert.Get();
      if (Own) Found = FCertDuplicateCertificateContext(Own);
    }
  }
  if (Found == nullptr) return kNoUserCertificate;
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  // CertName is only used for logging by DeleteSelfKey; an empty UID does not stop this method.
  GetUIDFromCertContext(Cert.Get(), PubKeyIdent.aUIDLocation.c_str(), CertName);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  // InitSignParam opens the key and names its container; ReleaseSignParam runs once the name has
  // been copied out.
  if (int32_t r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, SignParam, bNewKey, false, 0)) return r;
  ContainerName = SignParam.ContainerName;
  ReleaseSignParam(SignParam, bNewKey, true);
  return 0;
}

// Deletes the user's key container only after the host agrees: the key is opened once, the host is
// asked, the cached key is dropped, then the container is deleted.
int32_t TCryptoAPI20_DLL::DeleteSelfKey(const TPubKeyIdentifiers& PubKeyIdent, TDelKeyRequestFunc AskDelKeyRequest,
                                        void* aData, int32_t aSize, int32_t InLastReq, int32_t InLastLoad) {
  SendDebug(kDeleteStart);
  std::wstring CertName, ContainerName;
  // Opening the key once proves access to it.
  if (int32_t r = OpenUserKeyOnce(PubKeyIdent, CertName, ContainerName, InLastReq, InLastLoad)) return r;
  SendDebugFmt(kDeleteWhat, CertName.c_str(), ContainerName.c_str());
  // The user's key goes only with the host's consent: without a consent
  // callback nothing is deleted.
  if (AskDelKeyRequest == nullptr) {
    SendDebugFmt(kDeleteNoCallback, ContainerName.c_str());
    return CapiRefusedByHost;
  }
  // Only an answer of exactly 1 counts as consent; any other answer returns 0, the same code as a
  // finished deletion.
  if (AskDelKeyRequest(ContainerName.c_str(), aData, aSize) != 1) {
    SendDebugFmt(kDeleteRefused, ContainerName.c_str());
    return 0;
  }
  // The cached key was opened from this container: it goes first, so that
  // no open context can serve (or write back) the deleted key.
  ClearCachedSignKey();
  HCRYPTPROV hProv = 0;
  // With CRYPT_DELETEKEYSET the named container is deleted and no context is left open, so nothing
  // is released afterwards.
  if (!FCryptAcquireContext(&hProv, ContainerName.c_str(), GetProviderNamePtr(), FProviderType, CRYPT_DELETEKEYSET))
    return LastErrorOrCode(kDeleteFailed, CapiDefaultErrorCode);
  SendDebugFmt(kDeleteDone, CertName.c_str(), ContainerName.c_str());
  return 0;
}
