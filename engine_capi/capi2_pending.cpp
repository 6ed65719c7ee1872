// Placeholders for binding methods whose own files are still being written.
// Each answers the generic failure (or does nothing), so that callers can be
// built and linked meanwhile. A topic's file removes its placeholders when it
// defines the methods.
#include "capi2_h.h"

// ---- certificate stores (capi2_stores.cpp)

// ---- certificate verification (capi2_chain.cpp)

// ---- public key objects (capi2_pubkeys.cpp)

// ---- passwords (capi2_passwords.cpp)

// ---- container names (capi2_contname.cpp)

// ---- disk keys (capi2_diskkeys.cpp)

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

// ---- envelopes (capi2_envelope.cpp)

// ---- two-phase signing (capi2_twophase.cpp)

// ---- signature removal (capi2_unsign.cpp)
