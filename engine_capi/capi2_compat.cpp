// Small services for the host: whether the user's key can exchange
// signatures with a correspondent of another engine, random bytes from the
// binding's provider, the public-key algorithm of a certificate, and the DER
// form of a certificate given as DER or text: methods of TCryptoAPI20_DLL.
#include <cstring>

#include "Co_types.h"
#include "DbugIntf.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// kBadArgument is what GetRandomFromMsDRV returns for a null buffer or a zero length, before the
// provider is called.
constexpr int32_t kBadArgument = 23;
// kNoUID is what GetSelfPKeyAlgOID returns when GetCurrentCertName succeeds but gives back an
// empty UID.
constexpr int32_t kNoUID = 31;

// In these log formats, %ls takes the wide engine name and UIDs, %hs the narrow OID strings, and
// %d the result codes, which are cast to int at each call.
const wchar_t kCompatStart[] = L"CheckSignAlgCompatible - Start EngineName=%ls, UID=%ls";
const wchar_t kCompatDest[] = L"CheckSignAlgCompatible - dest GetPKeyAlgOIDByUID Result=%d";
const wchar_t kCompatAlgs[] = L"CheckSignAlgCompatible - SelfPKeyAlg=%hs,DestPKeyAlg=%hs";
const wchar_t kCompatResult[] = L"CheckSignAlgCompatible - Compatible=%ls";
const wchar_t kSelfName[] = L"GetSelfPKeyAlgOID - GetCurrentCertName Result=%d";
const wchar_t kSelfNoUID[] = L"GetSelfPKeyAlgOID - no SelfUID";
const wchar_t kSelfUID[] = L"GetSelfPKeyAlgOID - SelfUID=%ls";
const wchar_t kSelfResult[] = L"GetSelfPKeyAlgOID - self GetPKeyAlgOIDByUID Result=%d, SelfPKeyAlg=%hs";
const wchar_t kRandom[] = L"GetRandomFromMsDRV - FCryptGenRandom";

// The certificate context and its pCertInfo must be non-null. A null algorithm pointer becomes an
// empty string, so callers always get a std::string they own, even after the context is freed.
std::string KeyAlgOIDOf(PCCERT_CONTEXT Cert) {
  const char* Oid = Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return Oid ? Oid : "";
}

}  // namespace

// A decision table keyed by an exact, case-sensitive engine name, and an unknown engine gives
// false. For Message-PRO, a self key of the 2001 or 2012 family is enough whatever the
// correspondent has. For OpenSSL only the own key is tested. ARD Token GOST accepts without
// looking at either OID.
bool TCryptoAPI20_DLL::SignAlgCompatible(const std::wstring& EngineName, const std::string& SelfOID,
                                         const std::string& DestOID) {
  if (EngineName == L"Message-PRO")
    return (IsGostCpAlgOid(SelfOID) && IsGostCpAlgOid(DestOID)) || IsGost2001AlgOid(SelfOID) ||
           IsGost2012AlgOid(SelfOID);
  if (EngineName == L"Ms Crypto API 2.0") {
    // With this lambda a 2001 key and a 2012 key match in either direction: self 2001 with dest
    // 2012 makes both calls true, so the engine is compatible.
    auto Gost2001Or2012 = [](const std::string& O) { return IsGost2001AlgOid(O) || IsGost2012AlgOid(O); };
    return SelfOID == DestOID || (IsRsaAlgOid(SelfOID) && IsRsaAlgOid(DestOID)) ||
           (IsGostCpAlgOid(SelfOID) && IsGostCpAlgOid(DestOID)) ||
           (IsGost2001AlgOid(SelfOID) && IsGost2001AlgOid(DestOID)) ||
           (Gost2001Or2012(SelfOID) && Gost2001Or2012(DestOID));
  }
  if (EngineName == L"OpenSSL") return IsRsaAlgOid(SelfOID);
  if (EngineName == L"ARD Token GOST") return true;
  return false;
}

int32_t TCryptoAPI20_DLL::CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const std::wstring& EngineName,
                                                 const std::wstring& UID, bool& bCompatible) {
  // It is cleared first so that every early return leaves "not compatible".
  bCompatible = false;
  SendDebugFmt(kCompatStart, EngineName.c_str(), UID.c_str());
  std::string SelfOID, DestOID;
  // The own key is looked up before the correspondent's. A failure here is returned unchanged and
  // the UID is never searched.
  if (int32_t r = GetSelfPKeyAlgOID(Identifier, SelfOID)) return r;
  const int32_t r = GetPKeyAlgOIDByUID(Identifier, UID, DestOID);
  SendDebugFmt(kCompatDest, static_cast<int>(r));
  if (r != 0) return r;
  SendDebugFmt(kCompatAlgs, SelfOID.c_str(), DestOID.c_str());
  // This is reached only when both lookups gave 0, so a 0 result means the decision is in
  // bCompatible.
  bCompatible = SignAlgCompatible(EngineName, SelfOID, DestOID);
  SendDebugFmt(kCompatResult, bCompatible ? L"True" : L"False");
  return 0;
}

int32_t TCryptoAPI20_DLL::GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID) {
  std::wstring SelfUID;
  // The trailing 0, 0, false arguments ask only for the UID of the current certificate.
  const int32_t r = GetCurrentCertName(Identifier, SelfUID, 0, 0, false);
  SendDebugFmt(kSelfName, static_cast<int>(r));
  if (r != 0) return r;
  // An empty UID would make GetPKeyAlgOIDByUID search with no identifier, so it becomes kNoUID
  // instead.
  if (SelfUID.empty()) {
    SendDebug(kSelfNoUID);
    return kNoUID;
  }
  SendDebugFmt(kSelfUID, SelfUID.c_str());
  const int32_t Result = GetPKeyAlgOIDByUID(Identifier, SelfUID, PKeyAlgOID);
  SendDebugFmt(kSelfResult, static_cast<int>(Result), PKeyAlgOID.c_str());
  return Result;
}

int32_t TCryptoAPI20_DLL::GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& Identifier, const std::wstring& UID,
                                             std::string& PKeyAlgOID) {
  PCCERT_CONTEXT Found = nullptr;
  // On failure the code of GetPublicKeyObjects is passed through and PKeyAlgOID is left as it was.
  if (int32_t r = GetPublicKeyObjects(Identifier, UID, Found, false)) return r;
  // Cert owns the found context and frees it through FCertFreeCertificateContext on return. This
  // happens after the OID has been copied out by KeyAlgOIDOf.
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  PKeyAlgOID = KeyAlgOIDOf(Cert.Get());
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPKeyAlgOIDByCert(const void* CertBuff, DWORD CertSize, std::string& PKeyAlgOID) {
  PCCERT_CONTEXT Made = nullptr;
  // Parsing the buffer is left to FCreateCertContextByBuffer. Its code is returned as is, and the
  // context is owned by Cert only after success.
  if (int32_t r = FCreateCertContextByBuffer(CertBuff, CertSize, Made)) return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  PKeyAlgOID = KeyAlgOIDOf(Cert.Get());
  return 0;
}

int32_t TCryptoAPI20_DLL::GetRandomFromMsDRV(void* Buffer, DWORD BufLen) {
  if (!Buffer || BufLen == 0) return kBadArgument;
  // Every byte of Buffer is filled through the binding's provider handle. A failure is logged with
  // kRandom and mapped by LastErrorOrCode to the last error or CapiDefaultErrorCode.
  if (!FCryptGenRandom(FProviderHandle.Get(), BufLen, static_cast<BYTE*>(Buffer)))
    return LastErrorOrCode(kRandom, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                                    int32_t& DerBufferSize) {
  PCCERT_CONTEXT Made = nullptr;
  // A negative size is clamped to 0 before the DWORD cast, so it cannot wrap into a huge length.
  if (int32_t r = FCreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize < 0 ? 0 : CertBufferSize),
                                             Made))
    return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  const int32_t DerLength = static_cast<int32_t>(Cert.Get()->cbCertEncoded);
  // With DerBuffer null, only the length is reported and 0 is returned: this is the size query of
  // a two-call protocol.
  if (DerBuffer) {
    // For a 1200-byte DER and DerBufferSize 1000, the result is CapiBufferTooSmall with
    // DerBufferSize set to 1200. A second call with 1200 copies the bytes.
    if (DerBufferSize < 0 || DerBufferSize < DerLength) {
      DerBufferSize = DerLength;
      return CapiBufferTooSmall;
    }
    std::memcpy(DerBuffer, Cert.Get()->pbCertEncoded, static_cast<size_t>(DerLength));
  }
  DerBufferSize = DerLength;
  return 0;
}
