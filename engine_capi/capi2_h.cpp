/*
 * Loads the CryptoAPI libraries named by TCapiLibraryNames (advapi32, then ncrypt, then crypt32),
 * binds their entry points into the object's function-pointer fields, and opens a verify-context
 * provider only when every required entry was found. The rest of TCryptoAPI20_DLL builds on those
 * pointers: provider enumeration and type lookup, two-call reads of message parameters, copying a
 * user key into a fresh verify context, and clearing the cached key, certificate and import state.
 * Two recursive mutexes guard key work, the object's CryptoApiKeyOperation and the unit-wide
 * CapiUnitLock, always taken in that order and released in reverse. Failed calls report
 * GetLastError, or a default code when that is 0, and log through SendDebug.
 */
#include "capi2_h.h"

#include <atomic>
#include <cwchar>
#include <string_view>

#include "DbugIntf.h"
#include "capi_quirks.h"

// The 32-bit sizes that hosts and providers see.
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(CRYPT_DECRYPT_MESSAGE_PARA) == 16);
static_assert(sizeof(CERT_KEY_CONTEXT) == 12);
static_assert(sizeof(TCryptSignSet) == 16);
#endif

// ------------------------------------------------------------------ texts

const wchar_t* const CapiDefaultProviderName = L"Microsoft Base Cryptographic Provider v1.0";
// Tried by Construct when opening a requested provider whose name contains "Crypto-Pro" fails.
const wchar_t* const CapiCryptoProFallbackName = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

namespace {

// Format strings for SendDebugFmt; kCannotLoadProvider is not a format and is joined directly with
// the provider name.
const wchar_t kCreateStart[] = L"CryptoAPI20_DLL.Create - Start aProviderName=%ls";
const wchar_t kCannotLoadLibrary[] = L"CryptoAPI20_DLL.Create - can not load %ls";
const wchar_t kCannotLoadProvider[] = L"CryptoAPI20_DLL.Create - can not load provider ";
const wchar_t kCreateFinish[] =
    L"CryptoAPI20_DLL.Create - Finish FProviderName=%ls, FProviderType=%d, FIsAllFunctionInited=%ls";
const wchar_t kDestroyStart[] = L"CryptoAPI20_DLL.Destroy (unload library)!";
const wchar_t kDestroyFinish[] = L"CryptoAPI20_DLL.Destroy finish";
const wchar_t kStartTry[] = L"StartKeyOperation try Critic.BeginWrite";
const wchar_t kStartGot[] = L"StartKeyOperation Critic.BeginWrite";
const wchar_t kEndDone[] = L"EndKeyOperation Critic.EndWrite";
const wchar_t kClearPublicKeyObjects[] = L"ClearPublicKeyObjects!";
const wchar_t kErrorReplaced[] = L"Error %d replaced by %d: %ls";
const wchar_t kEnumProvidersFailed[] = L"GetProviderList - FCryptEnumProviders";
const wchar_t kMsgParamLen[] = L"GetMsgParam - CryptMsgGetParam %d[%d] len";
const wchar_t kMsgParam[] = L"GetMsgParam - CryptMsgGetParam %d[%d]";
const wchar_t kVerCtxGetUserKey[] = L"CreateVerContextWithSKey - FCryptGetUserKey ";
const wchar_t kVerCtxExportKey[] = L"CreateVerContextWithSKey - FCryptExportKey ";
const wchar_t kVerCtxAcquire[] = L"CreateVerContextWithSKey - FCryptAcquireContext";
const wchar_t kVerCtxImport[] = L"CreateVerContextWithSKey - FCryptImportKey";

// The providers added when CryptEnumProviders is not available.
const TProviderEntry kKnownProviders[] = {
    {L"Crypto-Pro Cryptographic Service Provider", 2},
    {L"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
    {L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
    {L"Crypto-Pro GOST R 34.10-94 KC1 CSP", 71},
    {L"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75},
    {L"Microsoft Base Cryptographic Provider v1.0", 1},
    {L"Microsoft Enhanced Cryptographic Provider v1.0", 1},
    {L"Microsoft Strong Cryptographic Provider", 1},
    {L"Dekart RSA Cryptographic Provider v1.0", 1},
    {L"Avest CSP", 420},
    {L"Avest CSP Base", 421},
    {L"Avest CSP Base Demo", 24},
    {L"Avest CSP Bel", 422},
    {L"Avest CSP Bel Pro", 423},
    {L"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
    {L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
    {L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81},
};

// Builds the two-integer debug texts for GetMsgParam in a fixed 128-character buffer.
std::wstring Fmt(const wchar_t* Format, int A, int B) {
  wchar_t Buf[128];
  swprintf(Buf, sizeof Buf / sizeof Buf[0], Format, A, B);
  return Buf;
}

// Compares under the user locale ignoring case; lengths are passed explicitly, so the result is
// CSTR_EQUAL only when both strings match over their full sizes.
bool SameTextIgnoringCase(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}

// Atomic so that the setter and callers on other threads each see a whole pointer; null means no
// host callback.
std::atomic<TShowInfoFunc> GCapiShowInfoFunc{nullptr};

}  // namespace

// ------------------------------------------------------------ unit state

std::recursive_mutex& CapiUnitLock() {
  // Function-local static, so it is built on first use and shared by every object; recursive, so a
  // thread already holding it may take it again.
  static std::recursive_mutex Lock;
  return Lock;
}

void SetCapiShowInfoFunc(TShowInfoFunc Func) { GCapiShowInfoFunc.store(Func); }

// With no callback set the answer is 0, which CapiCheckShowInfo treats as permission to go on.
int32_t CallCapiShowInfoFunc(int32_t aType, const wchar_t* aInfo) {
  TShowInfoFunc Func = GCapiShowInfoFunc.load();
  return Func ? Func(aType, aInfo) : 0;
}

int32_t CapiCheckShowInfo(int32_t aType, const std::wstring& aInfo) {
  // Any nonzero host answer becomes CapiRefusedByHost; only 0 passes through as 0.
  return CallCapiShowInfoFunc(aType, aInfo.c_str()) != 0 ? CapiRefusedByHost : 0;
}

double CapiTimeOfDay() {
  SYSTEMTIME T;
  GetLocalTime(&T);
  // Local time as a fraction of a day, e.g. 12:00:00.000 gives 43200 / 86400 = 0.5 and
  // 06:00:00.000 gives 0.25.
  return (T.wHour * 3600.0 + T.wMinute * 60.0 + T.wSecond + T.wMilliseconds / 1000.0) / 86400.0;
}

// ------------------------------------------------------------ construction

TCryptoAPI20_DLL::TCryptoAPI20_DLL(const std::wstring& aProviderName, int32_t LoadKeyTimeOut,
                                   int32_t KeyRequestTimeOut) {
  // Uses the default-constructed library names.
  Construct(aProviderName, LoadKeyTimeOut, KeyRequestTimeOut, TCapiLibraryNames{});
}

TCryptoAPI20_DLL::TCryptoAPI20_DLL(const std::wstring& aProviderName, int32_t LoadKeyTimeOut,
                                   int32_t KeyRequestTimeOut, const TCapiLibraryNames& Libraries) {
  Construct(aProviderName, LoadKeyTimeOut, KeyRequestTimeOut, Libraries);
}

void TCryptoAPI20_DLL::Construct(const std::wstring& aProviderName, int32_t LoadKeyTimeOut,
                                 int32_t KeyRequestTimeOut, const TCapiLibraryNames& Libraries) {
  SendDebugFmt(kCreateStart, aProviderName.c_str());
  LastReq = KeyRequestTimeOut;
  LastLoad = LoadKeyTimeOut;
  // Both timestamps share one clock reading, so they start out equal.
  LastKeyRequestTime = LastLoadKeyTime = CapiTimeOfDay();
  PreviousKeyRequestTimeOut = KeyRequestTimeOut;
  PreviousLoadKeyTimeOut = LoadKeyTimeOut;

  FDLLHandle = TLibraryModule::Load(Libraries.Advapi32.c_str());
  // Without advapi32 construction stops here: nothing is bound, FIsAllFunctionInited is not
  // assigned and no provider is opened.
  if (!FDLLHandle) {
    SendDebugFmt(kCannotLoadLibrary, Libraries.Advapi32.c_str());
    return;
  }
  FIsLibraryLoaded = true;
  // Entries marked Optional do not count against AllRequiredFound; every other entry must be
  // present.
  const TBindEntry Advapi[] = {
      BindEntry("CryptAcquireContextW", FCryptAcquireContext),
      BindEntry("CryptEnumProvidersW", FCryptEnumProviders, TBindKind::Optional),
      BindEntry("CryptVerifySignatureW", FCryptVerifySignature),
      BindEntry("CryptSignHashW", FCryptSignHash),
      BindEntry("CryptContextAddRef", FCryptContextAddRef, TBindKind::Optional),
      BindEntry("CryptGetProvParam", FCryptGetProvParam),
      BindEntry("CryptReleaseContext", FCryptReleaseContext),
      BindEntry("CryptSetProvParam", FCryptSetProvParam),
      BindEntry("CryptDeriveKey", FCryptDeriveKey),
      BindEntry("CryptDestroyKey", FCryptDestroyKey),
      BindEntry("CryptExportKey", FCryptExportKey),
      BindEntry("CryptGenKey", FCryptGenKey),
      BindEntry("CryptGenRandom", FCryptGenRandom),
      BindEntry("CryptGetKeyParam", FCryptGetKeyParam),
      BindEntry("CryptGetUserKey", FCryptGetUserKey),
      BindEntry("CryptImportKey", FCryptImportKey),
      BindEntry("CryptSetKeyParam", FCryptSetKeyParam),
      BindEntry("CryptDecrypt", FCryptDecrypt),
      BindEntry("CryptEncrypt", FCryptEncrypt),
      BindEntry("CryptCreateHash", FCryptCreateHash),
      BindEntry("CryptDestroyHash", FCryptDestroyHash),
      BindEntry("CryptGetHashParam", FCryptGetHashParam),
      BindEntry("CryptHashData", FCryptHashData),
      BindEntry("CryptSetHashParam", FCryptSetHashParam),
  };
  // A missing name only leaves its field null: no log line.
  bool AllFound = BindFunctions(FDLLHandle.Handle(), Advapi).AllRequiredFound();

  // An ncrypt failure does not stop construction; it only leaves FCNGLoaded false.
  FCNGLoaded = LoadNcryptLibrary(Libraries.Ncrypt);

  FaddDLLHandle = TLibraryModule::Load(Libraries.Crypt32.c_str());
  // Returning here skips crypt32 binding and the assignment of FIsAllFunctionInited, leaving it as
  // it was before Construct.
  if (!FaddDLLHandle) {
    SendDebugFmt(kCannotLoadLibrary, Libraries.Crypt32.c_str());
    return;
  }
  FIsAddLibraryLoaded = true;
  const TBindEntry Crypt32[] = {
      BindEntry("CryptDecodeObject", FCryptDecodeObject),
      BindEntry("CryptEncodeObject", FCryptEncodeObject),
      BindEntry("CryptVerifyCertificateSignature", FCryptVerifyCertificateSignature),
      BindEntry("CertFreeCertificateContext", FCertFreeCertificateContext),
      BindEntry("CertEnumCertificatesInStore", FCertEnumCertificatesInStore),
      BindEntry("CertSetCertificateContextProperty", FCertSetCertificateContextProperty),
      BindEntry("CertGetCertificateContextProperty", FCertGetCertificateContextProperty),
      BindEntry("CryptSignMessage", FCryptSignMessage),
      BindEntry("CryptVerifyMessageSignature", FCryptVerifyMessageSignature),
      BindEntry("CryptVerifyDetachedMessageSignature", FCryptVerifyDetachedMessageSignature),
      BindEntry("CryptAcquireCertificatePrivateKey", FCryptAcquireCertificatePrivateKey),
      BindEntry("CryptEncryptMessage", FCryptEncryptMessage),
      BindEntry("CertAddCertificateContextToStore", FCertAddCertificateContextToStore),
      BindEntry("CryptDecryptMessage", FCryptDecryptMessage),
      BindEntry("CertFindCertificateInStore", FCertFindCertificateInStore),
      BindEntry("CertCloseStore", FCertCloseStore),
      BindEntry("CertCreateCertificateContext", FCertCreateCertificateContext),
      BindEntry("CertOpenSystemStoreW", FCertOpenSystemStore),
      BindEntry("CertNameToStrW", FCertNameToStr, TBindKind::Optional),
      BindEntry("CertOpenStore", FCertOpenStore),
      BindEntry("CertGetStoreProperty", FCertGetStoreProperty),
      BindEntry("CryptExportPublicKeyInfo", FCryptExportPublicKeyInfo),
      BindEntry("CryptExportPublicKeyInfoEx", FCryptExportPublicKeyInfoEx),
      BindEntry("CryptSignAndEncodeCertificate", FCryptSignAndEncodeCertificate),
      BindEntry("CertDuplicateCertificateContext", FCertDuplicateCertificateContext),
      BindEntry("CertDuplicateStore", FCertDuplicateStore),
      BindEntry("CertCreateCertificateChainEngine", FCertCreateCertificateChainEngine),
      BindEntry("CertGetCertificateChain", FCertGetCertificateChain, TBindKind::Optional),
      BindEntry("CertFreeCertificateChainEngine", FCertFreeCertificateChainEngine),
      BindEntry("CertDeleteCertificateFromStore", FCertDeleteCertificateFromStore),
      BindEntry("CertSetStoreProperty", FCertSetStoreProperty),
      BindEntry("CertSaveStore", FCertSaveStore),
      BindEntry("CryptGetMessageCertificates", FCryptGetMessageCertificates),
      BindEntry("CertCompareCertificate", FCertCompareCertificate),
      BindEntry("CertCreateCRLContext", FCertCreateCRLContext),
      BindEntry("CertFindCertificateInCRL", FCertFindCertificateInCRL),
      BindEntry("CertGetCRLFromStore", FCertGetCRLFromStore),
      BindEntry("CertAddCRLContextToStore", FCertAddCRLContextToStore),
      BindEntry("CertFreeCRLContext", FCertFreeCRLContext),
      BindEntry("CertRemoveEnhancedKeyUsageIdentifier", FCertRemoveEnhancedKeyUsageIdentifier),
      BindEntry("CertVerifyCRLRevocation", FCertVerifyCRLRevocation),
      BindEntry("CryptHashMessage", FCryptHashMessage),
      BindEntry("CryptFindOIDInfo", FCryptFindOIDInfo),
      BindEntry("CertGetIntendedKeyUsage", FCertGetIntendedKeyUsage),
      BindEntry("CertFreeCertificateChain", FCertFreeCertificateChain),
      BindEntry("CryptRegisterOIDInfo", FCryptRegisterOIDInfo),
      BindEntry("CryptEnumOIDInfo", FCryptEnumOIDInfo, TBindKind::Optional),
      BindEntry("CertEnumCRLsInStore", FCertEnumCRLsInStore, TBindKind::Optional),
      BindEntry("CryptMsgOpenToDecode", FCryptMsgOpenToDecode),
      BindEntry("CryptMsgOpenToEncode", FCryptMsgOpenToEncode),
      BindEntry("CryptMsgClose", FCryptMsgClose),
      BindEntry("CryptMsgGetParam", FCryptMsgGetParam),
      BindEntry("CryptMsgUpdate", FCryptMsgUpdate),
      BindEntry("CryptMsgControl", FCryptMsgControl),
      BindEntry("CryptHashPublicKeyInfo", FCryptHashPublicKeyInfo, TBindKind::Optional),
      BindEntry("CryptImportPublicKeyInfo", FCryptImportPublicKeyInfo, TBindKind::Optional),
      BindEntry("PFXIsPFXBlob", FPFXIsPFXBlob, TBindKind::Optional),
      BindEntry("PFXImportCertStore", FPFXImportCertStore, TBindKind::Optional),
  };
  // BindFunctions runs before the && test, so crypt32 is bound even when advapi32 already missed a
  // required entry; the flag needs both tables complete.
  AllFound = BindFunctions(FaddDLLHandle.Handle(), Crypt32).AllRequiredFound() && AllFound;
  // The quirk adjustment runs after AllFound is computed, so whatever it changes does not affect
  // FIsAllFunctionInited.
  CapiQuirks::AdjustCrypt32Binding(*this);
  FIsAllFunctionInited = AllFound;

  if (FIsAllFunctionInited) {
    if (!aProviderName.empty()) {
      FProviderName = aProviderName;
      // The type comes from the provider list by name; an unknown name gives 0, which OpenProvider
      // then passes on.
      FProviderType = GetProviderType();
      if (OpenProvider(FProviderName.c_str())) {
        FIsSelectedProviderLoaded = true;
      } else if (aProviderName.find(L"Crypto-Pro") != std::wstring::npos) {
        FProviderName = CapiCryptoProFallbackName;
        FProviderType = GetProviderType();
        FIsSelectedProviderLoaded = OpenProvider(FProviderName.c_str());
      }
    } else {
      // The name is stored for reporting only; OpenProvider gets null, so the default provider of
      // PROV_RSA_FULL is used.
      FProviderName = CapiDefaultProviderName;
      FProviderType = PROV_RSA_FULL;
      FIsDefaultProviderLoaded = OpenProvider(nullptr);
    }
  }
  SendDebugFmt(kCreateFinish, FProviderName.c_str(), static_cast<int>(FProviderType),
               FIsAllFunctionInited ? L"True" : L"False");
}

bool TCryptoAPI20_DLL::LoadNcryptLibrary(const std::wstring& Name) {
  FNcryptDLLHandle = TLibraryModule::Load(Name.c_str());
  if (!FNcryptDLLHandle) {
    SendDebugFmt(kCannotLoadLibrary, Name.c_str());
    return false;
  }
  const TBindEntry Ncrypt[] = {
      BindEntry("NCryptFreeObject", NCryptFreeObject, TBindKind::Optional),
      BindEntry("NCryptTranslateHandle", NCryptTranslateHandle, TBindKind::Optional),
  };
  // Both entries are optional, so the binding result is ignored and readiness is judged from the
  // pointers after the quirk adjustment.
  BindFunctions(FNcryptDLLHandle.Handle(), Ncrypt);
  CapiQuirks::AdjustNcryptBinding(NCryptTranslateHandle);
  // True only when both pointers are set; one without the other counts as not loaded.
  return NCryptFreeObject != nullptr && NCryptTranslateHandle != nullptr;
}

// Opens a verify context of the provider Name (null: the default provider of
// FProviderType). A failure is logged and leaves FProviderHandle 0.
bool TCryptoAPI20_DLL::OpenProvider(const wchar_t* Name) {
  // Built before the call, so nothing runs between the failing acquire and the GetLastError read
  // in LogLastError; it names FProviderName even when Name is null.
  const std::wstring FailureText = kCannotLoadProvider + FProviderName;
  if (FCryptAcquireContext(FProviderHandle.Receive(FCryptReleaseContext), nullptr, Name, FProviderType,
                           CRYPT_VERIFYCONTEXT))
    return true;
  LogLastError(FailureText);
  FProviderHandle.Release();
  return false;
}

// ------------------------------------------------------------ providers

DWORD TCryptoAPI20_DLL::GetProviderType() {
  // Reset first, so every early return leaves the type 0.
  FProviderType = 0;
  if (FProviderName.empty()) return 0;
  TProviderList List;
  // A failed enumeration leaves the type unknown (0): the failure code is no
  // provider type.
  if (FillProviderList(List) != 0) return 0;
  for (const TProviderEntry& P : List) {
    // The first case-insensitive match wins when a name appears more than once.
    if (SameTextIgnoringCase(P.Name, FProviderName)) {
      FProviderType = P.Type;
      break;
    }
  }
  return FProviderType;
}

int32_t TCryptoAPI20_DLL::FillProviderList(TProviderList& ListOfCSP) {
  if (!FCryptEnumProviders) {
    // Without CryptEnumProviders the fixed table is appended and the call always succeeds; the
    // list is appended to, never cleared.
    ListOfCSP.insert(ListOfCSP.end(), std::begin(kKnownProviders), std::end(kKnownProviders));
    return 0;
  }
  int32_t Result = GetProviderList(ListOfCSP);
  // An enumeration that succeeds with no providers also zeroes FProviderType.
  if (Result == 0 && ListOfCSP.empty()) FProviderType = 0;
  return Result;
}

int32_t TCryptoAPI20_DLL::GetProviderList(TProviderList& ProviderList) {
  for (DWORD Index = 0;; ++Index) {
    DWORD Type = 0, Size = 0;
    // Any failure of the size query ends the enumeration with result 0, so the list holds whatever
    // providers were read before it.
    if (!FCryptEnumProviders(Index, nullptr, 0, &Type, nullptr, &Size)) return 0;
    // An index that reports no name size is skipped without adding an entry.
    if (Size == 0) continue;
    // Size is in bytes; e.g. 84 bytes gives 42 + 1 = 43 wide characters, one spare slot beyond the
    // reported size.
    std::wstring Name(Size / sizeof(wchar_t) + 1, L'\0');
    // A failure here returns an error, but entries pushed for earlier indices stay in
    // ProviderList.
    if (!FCryptEnumProviders(Index, nullptr, 0, &Type, Name.data(), &Size))
      return LastErrorOrCode(kEnumProvidersFailed, CapiDefaultErrorCode);
    // Trims at the first null, dropping the terminator and any spare slots.
    Name.resize(wcslen(Name.c_str()));
    ProviderList.push_back({Name, Type});
  }
}

// ------------------------------------------------------------ messages and keys

int32_t TCryptoAPI20_DLL::GetMsgParam(HCRYPTMSG hMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                      int32_t& pcbData) {
  // The first call only measures the parameter; the second reads it into the caller's buffer.
  DWORD Size = 0;
  if (!FCryptMsgGetParam(hMsg, dwParamType, dwIndex, nullptr, &Size))
    return LastErrorOrCode(Fmt(kMsgParamLen, static_cast<int>(dwParamType), static_cast<int>(dwIndex)),
                           CapiDefaultErrorCode);
  // A null buffer turns the call into a size query that succeeds with the needed size.
  if (pvData == nullptr) {
    pcbData = static_cast<int32_t>(Size);
    return 0;
  }
  // A negative or short capacity gets the needed size back, e.g. pcbData 10 with Size 32 returns
  // CapiBufferTooSmall and sets pcbData to 32.
  if (pcbData < 0 || static_cast<DWORD>(pcbData) < Size) {
    pcbData = static_cast<int32_t>(Size);
    return CapiBufferTooSmall;
  }
  DWORD Written = static_cast<DWORD>(pcbData);
  if (!FCryptMsgGetParam(hMsg, dwParamType, dwIndex, pvData, &Written))
    return LastErrorOrCode(Fmt(kMsgParam, static_cast<int>(dwParamType), static_cast<int>(dwIndex)),
                           CapiDefaultErrorCode);
  // Reports the bytes actually written, which may be fewer than the capacity passed in.
  pcbData = static_cast<int32_t>(Written);
  return 0;
}

int32_t TCryptoAPI20_DLL::CreateVerContextWithSKey(HCRYPTPROV& hProv, DWORD dwKeySpec,
                                                   const std::wstring& ContainerName) {
  TCapiKey UserKey;
  // Takes the dwKeySpec key of hProv so that its private blob can be exported and imported into a
  // new verify context that replaces hProv.
  if (!FCryptGetUserKey(hProv, dwKeySpec, UserKey.Receive(FCryptDestroyKey)))
    return LastErrorOrCode(kVerCtxGetUserKey, CapiDefaultErrorCode);
  DWORD BlobSize = 0;
  if (!FCryptExportKey(UserKey.Get(), 0, PRIVATEKEYBLOB, 0, nullptr, &BlobSize))
    return LastErrorOrCode(kVerCtxExportKey, CapiDefaultErrorCode);
  std::vector<BYTE> Blob(BlobSize);
  // The private key blob is wiped before it is freed, on every path.
  struct TWipe {
    std::vector<BYTE>& B;
    ~TWipe() { SecureZeroMemory(B.data(), B.size()); }
  } Wipe{Blob};
  // The second export may shrink BlobSize; the import below uses that updated size.
  if (!FCryptExportKey(UserKey.Get(), 0, PRIVATEKEYBLOB, 0, Blob.data(), &BlobSize))
    return LastErrorOrCode(kVerCtxExportKey, CapiDefaultErrorCode);

  SYSTEMTIME T;
  GetLocalTime(&T);
  wchar_t Stamp[64];
  swprintf(Stamp, 64, L" (%02u-%02u-%04u %02u-%02u-%02u-%u)", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute,
           T.wSecond, T.wMilliseconds);
  // The container name joins ContainerName, this object's address in decimal and a local-time
  // stamp down to milliseconds, so repeated calls ask for distinct names.
  std::wstring Name = ContainerName + std::to_wstring(reinterpret_cast<uintptr_t>(this)) + Stamp;

  TCapiProv NewProv;
  if (!FCryptAcquireContext(NewProv.Receive(FCryptReleaseContext), Name.c_str(), GetProviderNamePtr(), FProviderType,
                            CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
    return LastErrorOrCode(kVerCtxAcquire, CapiDefaultErrorCode);
  TCapiKey Imported;
  if (!FCryptImportKey(NewProv.Get(), Blob.data(), BlobSize, 0, 0, Imported.Receive(FCryptDestroyKey)))
    return LastErrorOrCode(kVerCtxImport, CapiDefaultErrorCode);
  // The old context is released only after the import succeeded; on every earlier failure hProv is
  // returned unchanged.
  FCryptReleaseContext(hProv, 0);
  // Ownership of the new context passes to the caller through hProv.
  hProv = NewProv.Release();
  return 0;
}

// ------------------------------------------------------------ locks and clearing

void TCryptoAPI20_DLL::StartKeyOperation() {
  SendDebug(kStartTry);
  // The object lock comes before the unit lock, the same order as the destructor, and
  // EndKeyOperation releases them in reverse; both unlocks must run on the thread that locked.
  CryptoApiKeyOperation.lock();
  SendDebug(kStartGot);
  CapiUnitLock().lock();
}

void TCryptoAPI20_DLL::EndKeyOperation() {
  CapiUnitLock().unlock();
  CryptoApiKeyOperation.unlock();
  SendDebug(kEndDone);
}

// The key-cache release of the cached signing key; nothing for an empty set.
// An operation that still holds its copy keeps the handles open until it
// gives its reference back.
void TCryptoAPI20_DLL::ReleaseCachedSignKey() { CashCryptReleaseContextInKeySection(FSignCryptoProv); }

// Forgets the file certificate and releases the cached signing key with its names.
void TCryptoAPI20_DLL::ClearSecretKeyAndCurrentCert() {
  FFileUserCert.Reset();
  ClearCachedSignKey();
}

// Public-key state is cleared before the cached signing key.
void TCryptoAPI20_DLL::ClearGlobalObjects() {
  ClearPublicKeyObjects();
  ClearCachedSignKey();
}

// Releases the cached signing key and forgets its container, certificate,
// device and reader.
void TCryptoAPI20_DLL::ClearCachedSignKey() {
  // Recursive, so callers already inside StartKeyOperation or the destructor can enter it again on
  // the same thread.
  std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
  ReleaseCachedSignKey();
  FSignKeyContainerName.clear();
  FSignKeyContainerThmb.clear();
  FSignDeviceName.clear();
  FSignReaderName.clear();
}

// Takes no lock of its own; the destructor calls it while holding both locks.
void TCryptoAPI20_DLL::ClearPublicKeyObjects() {
  SendDebug(kClearPublicKeyObjects);
  FFileUserCert.Reset();
  FLocalStore.Reset();
  FLocalStore_Is_MY = false;
  FGlobalCertList.reset();
  FRootStore.Reset();
  FIssuerCertificateList.clear();
  FIssuerCertificateStore.Reset();
  // Checks still running keep their own references to the sets.
  FChainSet.reset();
  FChainSetRoot.reset();
  FUserCertificate.clear();
  FUIDLocation.clear();
  FAbonentCertificate.clear();
  FCACertificate.clear();
  FCRLPath.clear();
  FPublicKeyFileStamps.clear();
  // Certificate checking is switched back on with the rest of the state.
  FVerifyCertificate = true;
}

// Takes no lock of its own; in the destructor it runs under both locks after ClearGlobalObjects.
void TCryptoAPI20_DLL::ClearImportedObjects() {
  FImportedSelfCert.Reset();
  FImportedCACerts.clear();
  FSkipInstallRootCACerts.clear();
  FImportedABCerts.clear();
  FImportedCRLs.clear();
  FHostSelfCert.Reset();
  FHostABCerts.clear();
  FHostCRLs.clear();
}

// ------------------------------------------------------------ errors

int32_t TCryptoAPI20_DLL::LastErrorOrCode(const std::wstring& Text, int32_t DefaultCode) {
  const int32_t Error = static_cast<int32_t>(GetLastError());
  // A zero error is swapped for DefaultCode, so a failed call never returns 0, which callers read
  // as success; e.g. error 0 with DefaultCode X logs "Error 0 replaced by X" and returns X.
  if (Error == 0) {
    SendDebugFmt(kErrorReplaced, 0, DefaultCode, Text.c_str());
    return DefaultCode;
  }
  SendDebug(FormatErrorLine(Error, Text));
  return Error;
}

// Unlike LastErrorOrCode this returns the raw code, 0 included.
int32_t TCryptoAPI20_DLL::LogLastError(const std::wstring& Text) {
  const int32_t Error = static_cast<int32_t>(GetLastError());
  SendDebug(FormatErrorLine(Error, Text));
  return Error;
}

// ------------------------------------------------------------ destruction

TCryptoAPI20_DLL::~TCryptoAPI20_DLL() {
  SendDebug(kDestroyStart);
  {
    // Same order as StartKeyOperation, so the destructor cannot take the unit lock while another
    // thread holds it and waits for this object's lock.
    std::lock_guard<std::recursive_mutex> ObjectLock(CryptoApiKeyOperation);  // object lock first
    std::lock_guard<std::recursive_mutex> UnitLock(CapiUnitLock());
    ClearGlobalObjects();
    ClearImportedObjects();
  }
  // The provider and store handles are reset before the libraries are unloaded, since the provider
  // handle's release function was bound from advapi32.
  FProviderHandle.Reset();
  FMyStore.Reset();
  FDLLHandle.Reset();
  FaddDLLHandle.Reset();
  FNcryptDLLHandle.Reset();
  FSignCryptoProvReferenseList.clear();
  FProviderName.clear();
  FProviderType = 0;
  SendDebug(kDestroyFinish);
}
