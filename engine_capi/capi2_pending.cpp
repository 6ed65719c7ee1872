// Placeholders for binding methods whose own files are still being written.
// Each answers the generic failure (or does nothing), so that callers can be
// built and linked meanwhile. A topic's file removes its placeholders when it
// defines the methods.
#include "capi2_h.h"

// ---- the user's key container (capi2_userkey.cpp)
DWORD TCryptoAPI20_DLL::GetKeySpecByKeyAlgOID(const std::string&) { return AT_KEYEXCHANGE; }
void TCryptoAPI20_DLL::GetUniqueContainerName(HCRYPTPROV, std::string& Name) { Name.clear(); }

// ---- key cache (capi2_keycache.cpp)
int32_t TCryptoAPI20_DLL::InitSignParam(const TPubKeyIdentifiers&, int32_t, int32_t, bool, TSignCertParam&, bool& bNewKey,
                                        bool, int32_t) {
  bNewKey = false;
  return CapiDefaultErrorCode;
}
void TCryptoAPI20_DLL::ReleaseSignParam(TSignCertParam&, bool, bool) {}
bool TCryptoAPI20_DLL::IsKeyTimeOut(double, int32_t, int32_t) { return false; }
void TCryptoAPI20_DLL::ResetCacheKeyOnTimeOut(double, int32_t, int32_t) {}
int32_t TCryptoAPI20_DLL::CertMatchKey(HCRYPTPROV, PCCERT_CONTEXT, DWORD&) { return CapiDefaultErrorCode; }
int32_t TCryptoAPI20_DLL::AcquireContextForSign(PCCERT_CONTEXT, const std::wstring&, const std::wstring&,
                                                std::wstring&, HCRYPTPROV& hProv, DWORD&, bool, bool) {
  hProv = 0;
  return CapiDefaultErrorCode;
}

// ---- tokens (capi2_tokens.cpp)
int32_t TCryptoAPI20_DLL::CheckSecretKeyDeviceID(HCRYPTPROV, const std::wstring&, const std::string&, std::string&,
                                                 int32_t& TokenErrorCode, bool) {
  TokenErrorCode = 0;
  return 0;
}
int32_t TCryptoAPI20_DLL::CheckSignerKeyReader(HCRYPTPROV) { return 0; }

// ---- worker threads (capi2_threads.cpp)
int32_t TCryptoAPI20_DLL::ImportNeedThreadFlag(bool aFlag) {
  FNeedThreadFlag = aFlag;
  return 0;
}

// ---- hashing (capi2_hash.cpp)
int32_t TCryptoAPI20_DLL::HashData(const void*, DWORD, const std::string&, int32_t, void*, int32_t&) {
  return CapiDefaultErrorCode;
}

// ---- signing (capi2_sign.cpp)
int32_t TCryptoAPI20_DLL::SignBuffer(const void*, DWORD, bool, void*, int32_t&, const TPubKeyIdentifiers&,
                                     const std::string&, int32_t, int32_t, const std::string&, bool, bool) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::PureSignBuffer(const void*, DWORD, void*, int32_t&, const TPubKeyIdentifiers&,
                                         const std::wstring&, bool, int32_t, int32_t, const std::string&, bool) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::AddSign(void*, DWORD&, DWORD, const TPubKeyIdentifiers&, const std::string&, int32_t, int32_t,
                                  bool, bool, bool, int32_t) {
  return CapiDefaultErrorCode;
}
std::wstring TCryptoAPI20_DLL::GetSignReport(const void*, DWORD) { return {}; }

// ---- verification (capi2_verify.cpp)
int32_t TCryptoAPI20_DLL::VerifySign(const void*, DWORD, const void*, DWORD, const TPubKeyIdentifiers&, int32_t,
                                     std::wstring&, bool&) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::VerifyPureSign(const void*, int32_t, const void*, int32_t, void*, int32_t,
                                         const TPubKeyIdentifiers&, const std::wstring&, bool, std::wstring&) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::GetSignerUID(const void*, DWORD, const TPubKeyIdentifiers&, std::wstring&) {
  return CapiDefaultErrorCode;
}
std::string TCryptoAPI20_DLL::GetSignDeviceFromSign(const void*, DWORD) { return {}; }
int32_t TCryptoAPI20_DLL::GetSignCert(const void*, DWORD, std::string&) { return CapiDefaultErrorCode; }
int32_t TCryptoAPI20_DLL::GetPureSign(const void*, DWORD, int32_t, void*, int32_t&) { return CapiDefaultErrorCode; }
