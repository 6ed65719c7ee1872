// Placeholders for binding methods whose own files are still being written.
// Each answers the generic failure (or does nothing), so that callers can be
// built and linked meanwhile. A topic's file removes its placeholders when it
// defines the methods.
#include "capi2_h.h"

// ---- passwords (capi2_passwords.cpp)
void TCryptoAPI20_DLL::SetInternalPasswordCallback(TPassRequestFunc, TPassRequestExFunc) {}
int32_t TCryptoAPI20_DLL::GetPasswordEx(std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                                        bool) {
  return -1;
}
int32_t TCryptoAPI20_DLL::KeyPasswordPrompt(std::wstring&, const std::wstring&, const std::wstring&, bool, bool, bool) {
  return -1;
}
int32_t TCryptoAPI20_DLL::PfxPasswordPrompt(std::wstring&) { return -1; }

// ---- container names (capi2_contname.cpp)
int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT, const TPubKeyIdentifiers&, std::wstring&,
                                                   std::wstring&, bool) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::IGetContainerNameFromCert(PCCERT_CONTEXT, const std::wstring&, const std::wstring&, int32_t,
                                                    std::wstring&, std::wstring&) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::SysRefContainerName(PCCERT_CONTEXT, std::wstring&) { return CapiDefaultErrorCode; }

// ---- disk keys (capi2_diskkeys.cpp)
int32_t TCryptoAPI20_DLL::CheckAndAcquireContextDisk(PCCERT_CONTEXT, const std::wstring&, std::wstring&, HCRYPTPROV&,
                                                     DWORD&, bool) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::ExportKeysInDir(HCRYPTPROV, HCRYPTKEY, const std::wstring&, const std::wstring&,
                                          const std::wstring&, bool, bool) {
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::HashKeyName(const void*, DWORD, std::string& KeyName) {
  KeyName.clear();
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::GenerateKeyAndWriteItInContext(HCRYPTPROV, DWORD, DWORD, HCRYPTKEY*) {
  return CapiDefaultErrorCode;
}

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
// (defined there)

// ---- hashing (capi2_hash.cpp)
// (defined there)

// ---- signing (capi2_sign.cpp)
// (defined there)

// ---- verification (capi2_verify.cpp)
// (defined there)
