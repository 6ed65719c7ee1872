// Placeholders for binding methods whose own files are still being written.
// Each answers the generic failure (or does nothing), so that callers can be
// built and linked meanwhile. A topic's file removes its placeholders when it
// defines the methods.
#include "capi2_h.h"

// ---- passwords (capi2_passwords.cpp)
void TCryptoAPI20_DLL::SetInternalPasswordCallback(TPassRequestFunc, TPassRequestExFunc) {}
// Answers -1, not CapiDefaultErrorCode, as both prompts below do; the output string is left as it
// was passed.
int32_t TCryptoAPI20_DLL::GetPasswordEx(std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                                        bool) {
  return -1;
}
int32_t TCryptoAPI20_DLL::KeyPasswordPrompt(std::wstring&, const std::wstring&, const std::wstring&, bool, bool, bool) {
  return -1;
}
// Answers -1 and leaves the string as passed. ExportFromPFX takes any result of zero or less as no
// password and ends the import with its no-password code.
int32_t TCryptoAPI20_DLL::PfxPasswordPrompt(std::wstring&) { return -1; }

// ---- container names (capi2_contname.cpp)
int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT, const TPubKeyIdentifiers&, std::wstring&,
                                                   std::wstring&, bool) {
  // Leaves both output names as passed. SetKeyNewPassword returns this code before any key file is
  // touched.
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
  // The provider handle and key spec are left as passed, so a caller that starts with a zero
  // handle still holds zero after this failure.
  return CapiDefaultErrorCode;
}
// A nonzero answer makes ExportFromPFX delete the certificate files it wrote and end with this
// code. It makes SetKeyNewPassword skip every file step, so the current key files stay as they
// were.
int32_t TCryptoAPI20_DLL::ExportKeysInDir(HCRYPTPROV, HCRYPTKEY, const std::wstring&, const std::wstring&,
                                          const std::wstring&, bool, bool) {
  return CapiDefaultErrorCode;
}
// Clears the name first so that no stale text is read after the failure. ExportFromPFX,
// ExportKeyName and SetKeyNewPassword each return this code when it is nonzero.
int32_t TCryptoAPI20_DLL::HashKeyName(const void*, DWORD, std::string& KeyName) {
  KeyName.clear();
  return CapiDefaultErrorCode;
}
int32_t TCryptoAPI20_DLL::GenerateKeyAndWriteItInContext(HCRYPTPROV, DWORD, DWORD, HCRYPTKEY*) {
  return CapiDefaultErrorCode;
}

// ---- worker threads (capi2_threads.cpp)
int32_t TCryptoAPI20_DLL::ImportNeedThreadFlag(bool aFlag) {
  // Stores the flag in FNeedThreadFlag and reports success with zero.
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
// An empty report is the only answer, and there is no error code to tell it apart from a report
// that is really empty.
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
// Answers an empty device name, with no code to tell a failure apart.
std::string TCryptoAPI20_DLL::GetSignDeviceFromSign(const void*, DWORD) { return {}; }
int32_t TCryptoAPI20_DLL::GetSignCert(const void*, DWORD, std::string&) { return CapiDefaultErrorCode; }
// The output length is left as passed.
int32_t TCryptoAPI20_DLL::GetPureSign(const void*, DWORD, int32_t, void*, int32_t&) { return CapiDefaultErrorCode; }
