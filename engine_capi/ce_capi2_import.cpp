// Import data types of TCryptoAPI20Engine: certificates of correspondents, of
// certification authorities and of the user, revocation lists, the extra
// password callbacks, the need-thread flag, the show-info callback, deletion
// of the user's key, and the certificates that prepare two-phase signing.
#include <cstdint>
#include <string>
#include <vector>

#include "RGenUtil.h"
#include "ce_capi2.h"

namespace {

const wchar_t kOpIncludeCAFile[] = L"IncludeCAFile";
const wchar_t kOpIncludeCRLBuffer[] = L"IncludeCRLBuffer";
const wchar_t kOpPKCashOnly[] = L"IncludePKBufferCashOnly";
const wchar_t kOpCACashOnly[] = L"IncludeCAKeyBufferCashOnly";
const wchar_t kOpSelfCashOnly[] = L"IncludeSelfPKBufferCashOnly";
const wchar_t kOpNeedThread[] = L"ImportNeedThreadFlag";
const wchar_t kOpDeleteSelfKey[] = L"DeleteSelfKey";
const wchar_t kOpInstallCert[] = L"InstallCert";
const wchar_t kOpCRLCacheOnly[] = L"IncludeCRLCaсheOnly";
const wchar_t kOpCertPkcs7Start[] = L"IncludeCertPkcs7Start";
const wchar_t kOpCACertPkcs7Start[] = L"IncludeCACertPkcs7Start";

const wchar_t kCrlMask[] = L"crl*.crl";

// Kinds of the extra password callback (Import type 15).
constexpr int32_t kPasswordCallbackEx = 0;
constexpr int32_t kPasswordCallbackEx2 = 5;

bool IsBadInput(const void* aData, int32_t aDataSize) { return aData == nullptr || aDataSize <= 0; }

}  // namespace

// Type 6: a CA certificate from a file.
int32_t TCryptoAPI20Engine::IncludeCAFile(int32_t aFlags, void* aData) {
  if (aData == nullptr) return kBadArgument;
  return Guarded(kOpIncludeCAFile, [&]() -> int32_t {
    const std::wstring File = static_cast<const wchar_t*>(aData);
    const int32_t Size = GetFileBufferSize(File);
    if (Size <= 0) return kCertFileMissing;
    std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
    int32_t Read = Size;
    if (!ReadFileToBuffer(File, Bytes.data(), Read) || Read <= 0 || Read > Size) return kCertFileMissing;
    return IncludeCABuffer(aFlags, Bytes.data(), Read);
  });
}

// Type 9: a revocation list into the store, and into the CRL folder when the
// identifiers ask for one.
int32_t TCryptoAPI20Engine::IncludeCRLBuffer(int32_t, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  if (Ident.aCRLVerifyDir && (Ident.aCRLPath.empty() || !DirectoryExists(Ident.aCRLPath))) return kNoCRLDir;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpIncludeCRLBuffer, [&]() -> int32_t {
    if (Ident.aCRLVerifyDir) {
      std::wstring Dir = Ident.aCRLPath;
      while (!Dir.empty() && Dir.back() == L'\\') Dir.pop_back();
      const int32_t N = GetNextFileNumber(Dir, kCrlMask);
      if (N <= 0 || !WriteBufferToFile(Dir + L"\\crl" + std::to_wstring(N) + L".crl", aData, aDataSize))
        return kCRLFileNotMoved;
    }
    return CAPI->IncludeCRLBuffer(aData, aDataSize, Ident);
  });
}

// Type 11: a correspondent's certificate into the store only.
int32_t TCryptoAPI20Engine::IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) {
  return Guarded(kOpPKCashOnly, [&]() -> int32_t {
    return InternalIncludePKBuffer(ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir)), aData, aDataSize,
                                   std::wstring(), (aFlags & 1) != 0, false);
  });
}

// Type 12: a CA certificate into the store only; aFlags 1 keeps it out of the
// root store.
int32_t TCryptoAPI20Engine::IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  return Guarded(kOpCACashOnly, [&]() -> int32_t {
    return InternalIncludeCAKeyBuffer(aData, aDataSize, std::wstring(), aFlags == 1, false);
  });
}

// Type 13: the buffer becomes the user's own certificate.
int32_t TCryptoAPI20Engine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpSelfCashOnly, [&]() -> int32_t { return CAPI->LoadSelfCertificate(Ident, aData, aDataSize); });
}

// Type 15: the extended password callbacks; other kinds change nothing.
int32_t TCryptoAPI20Engine::ImportPasswordRequestFunc(int32_t aFlags, void* aData) {
  if (aFlags == kPasswordCallbackEx)
    SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  else if (aFlags == kPasswordCallbackEx2)
    SetOnPasswordRequestEx2(reinterpret_cast<TPassRequestEx2Func>(aData));
  return 0;
}

// Type 16: the worker-thread mode of the shared binding object.
int32_t TCryptoAPI20Engine::ImportNeedThreadFlag(bool aNeedThread) {
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpNeedThread, [&]() -> int32_t { return CAPI->ImportNeedThreadFlag(aNeedThread); });
}

// Type 17: the user's key container deleted after the host's consent.
int32_t TCryptoAPI20Engine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  if (CapiTrim(ParamOf(*this, kParUIDLocation)).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  return Guarded(kOpDeleteSelfKey, [&]() -> int32_t {
    return CAPI->DeleteSelfKey(Ident, FDelKeyRequestFunc, aData, aDataSize, CAPI->LastReq, CAPI->LastLoad);
  });
}

// Type 20: the show-info callback, also for the binding unit.
int32_t TCryptoAPI20Engine::SetShowInfoCallBackFunction(int32_t aFlags, void* aData) {
  TCryptoEngine::SetShowInfoCallBackFunction(aFlags, aData);
  SetCapiShowInfoFunc(FShowInfoFunc);
  return 0;
}

// Type 22: certificate and key link into the user's "MY" store.
int32_t TCryptoAPI20Engine::InstallCert(int32_t, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpInstallCert, [&]() -> int32_t { return CAPI->InstallCertAndKey(aData, aDataSize); });
}

// Type 23: a revocation list into the store only.
int32_t TCryptoAPI20Engine::IncludeCRLCaсheOnly(int32_t, void* aData, int32_t aDataSize) {
  if (IsBadInput(aData, aDataSize)) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpCRLCacheOnly, [&]() -> int32_t { return CAPI->IncludeCRLBuffer(aData, aDataSize, Ident); });
}

// Type 25: a certificate for a key-less binding object (two-phase signing).
int32_t TCryptoAPI20Engine::IncludeCertPkcs7Start(int32_t, void* aData, int32_t aDataSize) {
  return Guarded(kOpCertPkcs7Start, [&]() -> int32_t {
    return InternalIncludePKBuffer(std::wstring(), aData, aDataSize, std::wstring(), true, true);
  });
}

// Type 26: a CA certificate for a key-less binding object.
int32_t TCryptoAPI20Engine::IncludeCACertPkcs7Start(int32_t aFlags, void* aData, int32_t aDataSize) {
  return Guarded(kOpCACertPkcs7Start, [&]() -> int32_t {
    return InternalIncludeCAKeyBuffer(aData, aDataSize, std::wstring(), aFlags == 1, true);
  });
}
