// The signing-key cache of the binding object: every operation that needs the
// user's private key opens it through InitSignParam and gives it back through
// ReleaseSignParam. Between operations the object keeps one opened key, with
// reference counts on its handles, until the certificate or the kind of key
// storage changes, a time-out passes, or it is cleared.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

const wchar_t kInitStart[] = L"InitSignParam - start";
const wchar_t kInitFinish[] = L"InitSignParam - finish Result=%d";
const wchar_t kLoadStart[] = L"InitParam - LoadSignKeyInCash start";
const wchar_t kLoadContName[] = L"InitParam - LoadSignKeyInCash GetContainerNameFromCert";
const wchar_t kLoadTryEnter[] = L"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Enter";
const wchar_t kLoadEnter[] = L"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Enter";
const wchar_t kLoadTryLeave[] = L"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Leave";
const wchar_t kLoadLeave[] = L"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Leave";
const wchar_t kLoadReleaseOld[] = L"InitParam - LoadSignKeyInCash FCryptReleaseContext (old)";
const wchar_t kLoadAddRef[] = L"InitParam - LoadSignKeyInCash FCryptContextAddRef";
const wchar_t kLoadAssign[] = L"InitParam - LoadSignKeyInCash Assign Param";
const wchar_t kInitSignFinal[] = L"Init Sign Final";
const wchar_t kResetTry[] = L"ResetCacheKeyOnTimeOut try Critic.BeginWrite";
const wchar_t kResetGot[] = L"ResetCacheKeyOnTimeOut Critic.BeginWrite";
const wchar_t kResetName[] = L"ResetCacheKeyOnTimeOut - ContainerName: ";
const wchar_t kResetEnd[] = L"ResetCacheKeyOnTimeOut Critic.EndWrite";
const wchar_t kCacheOid[] = L"AcquireContextForSignCache - OID=%hs, Algid=%d";
const wchar_t kCacheTranslate[] = L"AcquireContextForSignCache - NCryptTranslateHandle";
const wchar_t kSignDefault[] = L"AcquireContextForSign - Acquired default ContainerName: ";
const wchar_t kSignTrySysRef[] = L"AcquireContextForSign - try to Acquire SysRef Container";
const wchar_t kSignSysRefOk[] = L"AcquireContextForSign - Acquired SysContainerName: ";
const wchar_t kSignSysRefFailed[] = L"AcquireContextForSign - Can not Acquire SysRef Container. ErrorCode=%d";
const wchar_t kCheckTry[] = L"CheckAndAcquireContext - try FCryptAcquireContext ";
const wchar_t kCheckAcquire[] = L"CheckAndAcquireContext - CryptAcquireContext";
const wchar_t kMatchFound[] = L"CertMatchKey - pub key found PKeyAlgOID=%hs";
const wchar_t kMatchKeyData[] = L"CertMatchKey - pub key data\r\n%ls";
const wchar_t kMatchCertKey[] = L"CertMatchKey - cert pub key\r\n%ls";
const wchar_t kMatchYes[] = L"Certificate match key";
const wchar_t kMatchNo[] = L"Certificate do Not match key";
const wchar_t kSysRefInstall[] = L"AcquireContextSysRef - try to install certificate";
const wchar_t kSysRefAcquire[] = L"AcquireContextSysRef - CryptAcquireContext";
const wchar_t kSysRefOk[] = L"AcquireContextSysRef - ContainerName=%ls, ProvName=%ls";
const wchar_t kSysRefOtherKey[] =
    L"AcquireContextSysRef - the key of ContainerName=%ls, ProvName=%ls is not the certificate's";
const wchar_t kProvInfoLen[] = L"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty len";
const wchar_t kProvInfo[] = L"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty";
const wchar_t kProvInfoOk[] = L"GetCertKeyProvInfoEx - ContainerName=%ls, ProvName=%ls, ProvType=%d, dwKeySpec=%d";
const wchar_t kSetCngKey[] = L"SetSignKeyContext - Set CNG KEY";
const wchar_t kSetKey[] = L"SetSignKeyContext - Set KEY";
const wchar_t kSetProperty[] = L"SetSignKeyContext - FCertSetCertificateContextProperty";
const wchar_t kAddRefFailed[] = L"CashCryptContextAddRef - FCryptContextAddRef";
const wchar_t kAddRef[] = L"CashCryptContextAddRef - ContainerName=%ls, FCacheContextCount=%d, FSignKeyContainerThmb=%hs";
const wchar_t kReleaseStart[] =
    L"CashCryptReleaseContext - Start ContainerName=%ls, FCacheContextCount=%d, FSignKeyContainerThmb=%hs";
const wchar_t kReleasePinFailed[] = L"CashCryptReleaseContext - FCryptSetProvParam PP_KEYEXCHANGE_PIN=nil, ContainerName=";
const wchar_t kReleasePinOk[] =
    L"CashCryptReleaseContext - FCryptSetProvParam PP_KEYEXCHANGE_PIN=nil \u041E\u041A, ContainerName=%ls";
const wchar_t kRelease[] = L"CashCryptReleaseContext - ContainerName=%ls, FCacheContextCount=%d, FSignKeyContainerThmb=%hs";
const wchar_t kDeleteDiskKeys[] = L"DeleteDiskKeyCache - Delete keys";
const wchar_t kSectionTry[] = L"CashCryptReleaseContextInKeySection try Critic.BeginWrite";
const wchar_t kSectionGot[] = L"CashCryptReleaseContextInKeySection Critic.BeginWrite";
const wchar_t kSectionEnd[] = L"CashCryptReleaseContextInKeySection Critic.EndWrite";

constexpr int32_t kNoCertificate = 15;
constexpr int32_t kKeyNotCertificates = 87;
constexpr int32_t kNoKeyProvInfo = 58;
constexpr DWORD kProvParamFullContainerName = 111;
constexpr DWORD kCertNcryptKeySpec = 0xFFFFFFFF;  // CERT_NCRYPT_KEY_SPEC
constexpr ALG_ID kCngOnlyAlgid = 0xFFFFFFFF;      // CALG_OID_INFO_CNG_ONLY
// Days per second as the cache has always counted it.
constexpr long double kDaysPerSecond = 0.000011574L;

enum : int32_t { kRefProv = 1, kRefNProv = 2, kRefNKey = 3 };

// A time-out pair has passed when the time-out is 0 or more than that many
// seconds lie between the two times of day (either way round, so a stamp
// from before midnight counts as about a day old after it).
bool TimeOutPassed(double NowTime, int32_t TimeOut, double Last) {
  if (TimeOut == 0) return true;
  // Times are fractions of a day. For example, a time-out of 30 gives 30 × 0.000011574 ≈ 0.000347.
  // With Last at 0.5 and NowTime at 0.5004, the gap of 0.0004 is larger, so the time-out has
  // passed.
  return std::fabs(static_cast<long double>(NowTime) - Last) > TimeOut * kDaysPerSecond;
}

}  // namespace

// Every cache timestamp comes from here. A clock set in FKeyCacheClock replaces CapiTimeOfDay, so
// time-outs can be driven from outside.
double TCryptoAPI20_DLL::KeyCacheNow() const { return FKeyCacheClock ? FKeyCacheClock() : CapiTimeOfDay(); }

// ------------------------------------------------------------ the thumbprint

namespace {

// SHA-1 of the encoded certificate as 40 upper-case hex digits; empty when
// the hash cannot be had.
std::string CertThumbprint(TCryptoAPI20_DLL& B, PCCERT_CONTEXT pCert) {
  BYTE Hash[20];
  DWORD Size = sizeof Hash;
  if (!B.FCertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, Hash, &Size) || Size != sizeof Hash)
    return {};
  return BufferToHexText(Hash, sizeof Hash, sizeof Hash, sizeof Hash);
}

}  // namespace

// ------------------------------------------------------------ open and release

int32_t TCryptoAPI20_DLL::InitSignParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool bInstallCert, TSignCertParam& SignParam, bool& bNewKey, bool bShowInfo,
                                        int32_t aInfoType) {
  // A zero result means SignParam holds a referenced key. It must be paired with ReleaseSignParam,
  // which drops the reference that CashCryptContextAddRef added for this caller.
  SendDebug(kInitStart);
  const int32_t Result =
      LoadSignKeyInCash(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, SignParam, bNewKey, bShowInfo, aInfoType);
  SendDebugFmt(kInitFinish, Result);
  return Result;
}

void TCryptoAPI20_DLL::ReleaseSignParam(TSignCertParam& SignParam, bool bNewKey, bool bSuccess) {
  // CryptoApiKeyOperation is recursive, so CashCryptReleaseContextInKeySection can take it again
  // here without deadlock.
  std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
  CashCryptReleaseContextInKeySection(SignParam.aSignProv);
  const double Now = KeyCacheNow();
  // The load stamp moves only when this use opened the key, and the request stamp only on success.
  // Both feed IsKeyTimeOut.
  if (bNewKey) LastLoadKeyTime = Now;
  if (bSuccess) LastKeyRequestTime = Now;
}

int32_t TCryptoAPI20_DLL::LoadSignKeyInCash(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                            int32_t InLastLoad, bool bInstallCert, TSignCertParam& SignParam,
                                            bool& bNewKey, bool bShowInfo, int32_t aInfoType) {
  // This is cleared first, so every early return reports that no new key was opened.
  bNewKey = false;
  SendDebug(kLoadStart);
  PCCERT_CONTEXT Cert = SignParam.aSignCert;
  if (Cert == nullptr) return kNoCertificate;

  const std::wstring& Location = PubKeyIdent.aContainerNameLocation;
  SignParam.KeysOnDisk = TextStartsWith(Location, L"DISK:");
  SendDebug(kLoadContName);
  if (int32_t r = GetContainerNameFromCert(Cert, PubKeyIdent, SignParam.aDir, SignParam.ContainerName, true))
    return r;
  // The thumbprint is what ties the cached key to its certificate. When the hash cannot be had,
  // the container name stands in for it.
  std::string Thumbprint = CertThumbprint(*this, Cert);
  if (Thumbprint.empty()) Thumbprint = WideToAnsi(SignParam.ContainerName);

  // This time is taken before waiting for the lock and is used only for the outdated test. The
  // stamps written later read the clock again.
  const double NowTime = KeyCacheNow();
  SendDebug(kLoadTryEnter);
  std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
  SendDebug(kLoadEnter);
  // Declared after Lock, this object is destroyed first, so the leave messages are logged on every
  // exit path while the lock is still held.
  struct TLeaveLog {
    ~TLeaveLog() {
      SendDebug(kLoadTryLeave);
      SendDebug(kLoadLeave);
    }
  } LeaveLog;

  if (FSignCryptoProv.hProv != 0) {
    if (IsCachedKeyOutdated(Thumbprint, SignParam.KeysOnDisk, PubKeyIdent.UseHardwareDigest, NowTime, InLastReq,
                            InLastLoad)) {
      SendDebug(kLoadReleaseOld);
      // This drops the cache's own reference. The identity fields are cleared only afterwards,
      // because DeleteDiskKeyCache reads FSignKeyContainerName during the release.
      CashCryptReleaseContext(FSignCryptoProv);
      FSignCryptoProv.hProv = 0;
      FSignKeyContainerName.clear();
      FSignKeyContainerThmb.clear();
      FSignReaderName.clear();
      FSignDeviceName.clear();
    }
  }

  if (FSignCryptoProv.hProv == 0) {
    if (bShowInfo) {
      // A nonzero answer from the info check stops the load before any key is opened.
      if (int32_t r = CapiCheckShowInfo(aInfoType, GetCertNameBySubject(CERT_X500_NAME_STR, &Cert->pCertInfo->Subject)))
        return r;
    }
    if (int32_t r = AcquireContextForSignCache(Cert, Location, SignParam.aDir, SignParam.ContainerName,
                                               FSignCryptoProv, false, bInstallCert)) {
      // Clearing the whole set keeps a zero hProv meaning "no cached key" after a failed open.
      FSignCryptoProv = TCryptSignSet{};
      return r;
    }
    bNewKey = true;
    ++FCacheContextCount;  // the cache's own reference
    // The time-outs of the load are remembered, so a later call passing looser time-outs is still
    // held to these in IsKeyTimeOut.
    PreviousLoadKeyTimeOut = InLastLoad;
    LastLoadKeyTime = KeyCacheNow();
    GetKeyReaderName(FSignCryptoProv.hProv, FSignReaderName);
    GetUniqueContainerName(FSignCryptoProv.hProv, FSignDeviceName);
    // A verify context is made only when the identifiers ask for it and at least one time-out is
    // nonzero.
    if (PubKeyIdent.CashVerifyContext && (InLastLoad != 0 || InLastReq != 0))
      CreateVerContextWithSKey(FSignCryptoProv.hProv, FSignCryptoProv.dwKeySpec, SignParam.ContainerName);
  }
  // The identity is written on every call, whether the key was reused or just opened.
  FKeysOnDisk = SignParam.KeysOnDisk;
  FSignKeyContainerName = SignParam.ContainerName;
  FSignKeyContainerThmb = Thumbprint;

  SendDebug(kLoadAddRef);
  // If this fails, the cache still holds its own reference, and the caller gets no key.
  if (int32_t r = CashCryptContextAddRef(FSignCryptoProv)) return r;

  SendDebug(kLoadAssign);
  // The caller gets copies of the cached handles and gives them back through ReleaseSignParam.
  SignParam.aSignProv = FSignCryptoProv;
  // The device name keeps its closing NUL: the key-device attribute of a
  // signature ends with that zero byte.
  AddNamePrefix(FSignReaderName, FSignDeviceName, SignParam.aDeviceInfo);
  // On failure the caller's reference is dropped here, because a nonzero result means the caller
  // never calls ReleaseSignParam.
  if (int32_t r = SetSignKeyContext(Cert, SignParam.aSignKeyContext, SignParam.aSignProv)) {
    CashCryptReleaseContext(SignParam.aSignProv);
    return r;
  }
  SendDebug(kInitSignFinal);
  // The request time-out and request stamp change only once the whole load has succeeded.
  PreviousKeyRequestTimeOut = InLastReq;
  LastKeyRequestTime = KeyCacheNow();
  return 0;
}

// ------------------------------------------------------------ time-outs

// A cached key of another certificate never serves, keys on disk included: a
// second disk certificate must not sign with the first one's key.
bool TCryptoAPI20_DLL::IsCachedKeyOutdated(const std::string& Thumbprint, bool KeysOnDisk, int32_t UseHardwareDigest,
                                           double NowTime, int32_t InLastReq, int32_t InLastLoad) {
  // Any difference in thumbprint or in the disk flag counts as outdated, whatever the time-outs.
  if (FSignKeyContainerThmb != Thumbprint || FKeysOnDisk != KeysOnDisk) return true;
  // With hardware digest the key stays until the sweep releases it.
  return UseHardwareDigest == 0 && IsKeyTimeOut(NowTime, InLastReq, InLastLoad);
}

// The key expires when any one of four pairs has passed: the current and the remembered time-outs,
// each against its own stamp. So the stricter limit wins, and a zero in any of the four makes the
// key expired.
bool TCryptoAPI20_DLL::IsKeyTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad) {
  return TimeOutPassed(NowTime, InLastLoad, LastLoadKeyTime) || TimeOutPassed(NowTime, InLastReq, LastKeyRequestTime) ||
         TimeOutPassed(NowTime, PreviousLoadKeyTimeOut, LastLoadKeyTime) ||
         TimeOutPassed(NowTime, PreviousKeyRequestTimeOut, LastKeyRequestTime);
}

void TCryptoAPI20_DLL::ResetCacheKeyOnTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad) {
  {
    // A cheap look first; the real test follows under the lock.
    std::unique_lock<std::recursive_mutex> Peek(CryptoApiKeyOperation, std::try_to_lock);
    // If the lock is free and there is nothing to release, the method returns at once. A busy lock
    // or an expired key falls through to the blocking wait, after Peek has let go of the lock.
    if (Peek.owns_lock() && (FSignCryptoProv.hProv == 0 || !IsKeyTimeOut(NowTime, InLastReq, InLastLoad))) return;
  }
  SendDebug(kResetTry);
  std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
  SendDebug(kResetGot);
  // The test is repeated with a fresh time, because another thread may have reloaded or released
  // the key while this one waited.
  if (FSignCryptoProv.hProv != 0 && IsKeyTimeOut(KeyCacheNow(), InLastReq, InLastLoad)) {
    SendDebug(kResetName + FSignKeyContainerName);
    // CashCryptReleaseContext zeroes hProv itself. The name is cleared after it so that
    // DeleteDiskKeyCache can still delete a disk container.
    CashCryptReleaseContext(FSignCryptoProv);
    FSignKeyContainerName.clear();
    FSignKeyContainerThmb.clear();
    FSignReaderName.clear();
    FSignDeviceName.clear();
  }
  SendDebug(kResetEnd);
}

// ------------------------------------------------------------ finding the key

int32_t TCryptoAPI20_DLL::AcquireContextForSignCache(PCCERT_CONTEXT pCert, const std::wstring& aContainerNameLocation,
                                                     const std::wstring& aDir, std::wstring& ContainerName,
                                                     TCryptSignSet& SignSet, bool bExportable, bool bInstallCert) {
  // The CNG handles start at zero, so any path that does not translate leaves only the CAPI handle
  // set.
  SignSet.hNProv = 0;
  SignSet.hNKey = 0;
  if (int32_t r = AcquireContextForSign(pCert, aContainerNameLocation, aDir, ContainerName, SignSet.hProv,
                                        SignSet.dwKeySpec, bExportable, bInstallCert))
    return r;
  // Translation to CNG handles happens only when CNG is loaded and the certificate's key algorithm
  // maps to the CNG-only Algid.
  if (!FCNGLoaded) return 0;
  const char* Oid = pCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  PCCRYPT_OID_INFO Info = Oid ? FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(Oid), 0) : nullptr;
  if (Info == nullptr) return 0;
  SendDebugFmt(kCacheOid, Oid, static_cast<int>(Info->Algid));
  if (Info->Algid != kCngOnlyAlgid) return 0;
  const int32_t Status = static_cast<int32_t>(
      NCryptTranslateHandle(&SignSet.hNProv, &SignSet.hNKey, SignSet.hProv, 0, SignSet.dwKeySpec, 0));
  // On success hNProv and hNKey are set alongside hProv.
  if (!NCryptFailed(Status)) return 0;
  // The opened context is not cached: give it back with the failure.
  FCryptReleaseContext(SignSet.hProv, 0);
  SignSet = TCryptSignSet{};
  return LogNCryptError(kCacheTranslate, Status);
}

int32_t TCryptoAPI20_DLL::AcquireContextForSign(PCCERT_CONTEXT pCert, const std::wstring& aContainerNameLocation,
                                                const std::wstring& aDir, std::wstring& ContainerName,
                                                HCRYPTPROV& hProv, DWORD& dwKeySpec, bool bExportable,
                                                bool bInstallCert) {
  hProv = 0;
  // The container location picks the path: SYS_REF uses the certificate's key link, DISK: uses the
  // directory, and anything else tries the named container first and the link second.
  if (TextStartsWith(aContainerNameLocation, L"SYS_REF"))
    return AcquireContextSysRef(pCert, bInstallCert, dwKeySpec, FProviderType, FProviderName, ContainerName, hProv);
  if (TextStartsWith(aContainerNameLocation, L"DISK:"))
    return CheckAndAcquireContextDisk(pCert, aDir, ContainerName, hProv, dwKeySpec, bExportable);

  // If both attempts fail, the first error is returned, and ContainerName keeps its given value.
  const int32_t First = CheckAndAcquireContext(pCert, ContainerName, hProv, dwKeySpec);
  if (First == 0) {
    SendDebug(kSignDefault + ContainerName);
    return 0;
  }
  SendDebug(kSignTrySysRef);
  std::wstring SysName;
  const int32_t Second =
      AcquireContextSysRef(pCert, bInstallCert, dwKeySpec, FProviderType, FProviderName, SysName, hProv);
  if (Second == 0) {
    ContainerName = SysName;
    SendDebug(kSignSysRefOk + ContainerName);
    return 0;
  }
  SendDebugFmt(kSignSysRefFailed, Second);
  hProv = 0;
  return First;
}

int32_t TCryptoAPI20_DLL::CheckAndAcquireContext(PCCERT_CONTEXT pCert, const std::wstring& ContainerName,
                                                 HCRYPTPROV& hProv, DWORD& dwKeySpec) {
  SendDebug(kCheckTry + ContainerName + L" " + FProviderName);
  HCRYPTPROV Prov = 0;
  // Flags of 0 open an existing container. The context is given back when its key is not the
  // certificate's, so hProv is nonzero only on a match.
  if (!FCryptAcquireContext(&Prov, ContainerName.c_str(), GetProviderNamePtr(), FProviderType, 0)) {
    hProv = 0;
    return LastErrorOrCode(kCheckAcquire, CapiDefaultErrorCode);
  }
  if (int32_t r = CertMatchKey(Prov, pCert, dwKeySpec)) {
    FCryptReleaseContext(Prov, 0);
    hProv = 0;
    return r;
  }
  hProv = Prov;
  return 0;
}

int32_t TCryptoAPI20_DLL::CertMatchKey(HCRYPTPROV hProv, PCCERT_CONTEXT pCert, DWORD& dwKeySpec) {
  const CERT_PUBLIC_KEY_INFO& CertKey = pCert->pCertInfo->SubjectPublicKeyInfo;
  const std::string Oid = CertKey.Algorithm.pszObjId ? CertKey.Algorithm.pszObjId : "";
  std::wstring AlgOID, AlgParams;
  DWORD Size = 0;
  // This is the two-call size pattern: the first call with null data only sets Size, and dwKeySpec
  // comes back through the same call.
  if (int32_t r = GetPublicKeyFromPrivateKey(hProv, nullptr, Size, AlgOID, AlgParams, dwKeySpec, Oid)) return r;
  std::vector<BYTE> Key(Size);
  if (int32_t r = GetPublicKeyFromPrivateKey(hProv, Key.data(), Size, AlgOID, AlgParams, dwKeySpec, Oid)) return r;
  Key.resize(Size);
  SendDebugFmt(kMatchFound, Oid.c_str());
  // The hex dumps are built only when a debug callback would receive them.
  if (IsDebugCallBackSet()) {
    SendDebugFmt(kMatchKeyData, BufferToHexString(Key.data(), static_cast<int32_t>(Key.size()), 1, 16).c_str());
    SendDebugFmt(kMatchCertKey,
                 BufferToHexString(CertKey.PublicKey.pbData, static_cast<int32_t>(CertKey.PublicKey.cbData), 1, 16)
                     .c_str());
  }
  // A match needs the exported public key to equal the certificate's key blob in length and in
  // every byte. The empty check keeps memcmp off the data of an empty vector.
  const bool Match = Key.size() == CertKey.PublicKey.cbData &&
                     (Key.empty() || std::memcmp(Key.data(), CertKey.PublicKey.pbData, Key.size()) == 0);
  SendDebug(Match ? kMatchYes : kMatchNo);
  return Match ? 0 : kKeyNotCertificates;
}

int32_t TCryptoAPI20_DLL::AcquireContextSysRef(PCCERT_CONTEXT pCert, bool bInstallCert, DWORD& dwKeySpec,
                                               DWORD& ProvType, std::wstring& ProvName, std::wstring& ContainerName,
                                               HCRYPTPROV& hProv) {
  hProv = 0;
  int32_t r = GetCertKeyProvInfoEx(pCert, ContainerName, ProvName, ProvType, dwKeySpec, bInstallCert);
  if (r != 0) {
    if (!bInstallCert) return r;
    // The certificate is linked to the container that holds its key (found
    // over all providers) in "MY", and the link is read back from there.
    SendDebug(kSysRefInstall);
    bool Installed = false;
    // An install failure returns the original lookup error, not the install's error.
    if (InstallCertAndKeyContext(pCert, Installed) != 0) return r;
    r = GetCertKeyProvInfoEx(pCert, ContainerName, ProvName, ProvType, dwKeySpec, false);
    if (r != 0) return r;
  }
  // An empty provider name is passed as null, so the acquire names no provider and relies on
  // ProvType alone.
  if (!FCryptAcquireContext(&hProv, ContainerName.c_str(), ProvName.empty() ? nullptr : ProvName.c_str(), ProvType,
                            0)) {
    hProv = 0;
    return LastErrorOrCode(kSysRefAcquire, CapiDefaultErrorCode);
  }
  // The link is only a name: the container it names must hold the
  // certificate's key (under the linked key spec, or found by CertMatchKey),
  // or another key would sign in the certificate's name.
  if (!KeyUnderSpecIsCertificates(hProv, dwKeySpec, pCert)) {
    // The spec is tried on a copy, so dwKeySpec changes only when CertMatchKey confirms the key.
    DWORD Spec = dwKeySpec;
    if (int32_t m = CertMatchKey(hProv, pCert, Spec)) {
      SendDebugFmt(kSysRefOtherKey, ContainerName.c_str(), ProvName.c_str());
      FCryptReleaseContext(hProv, 0);
      hProv = 0;
      return m;
    }
    dwKeySpec = Spec;
  }
  SendDebugFmt(kSysRefOk, ContainerName.c_str(), ProvName.c_str());
  return 0;
}

bool TCryptoAPI20_DLL::KeyUnderSpecIsCertificates(HCRYPTPROV hProv, DWORD dwKeySpec, PCCERT_CONTEXT pCert) {
  // Only the two CAPI key specs are checked here. Any other spec falls back to CertMatchKey in the
  // caller.
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return false;
  const CERT_PUBLIC_KEY_INFO& CertKey = pCert->pCertInfo->SubjectPublicKeyInfo;
  const std::string Oid = CertKey.Algorithm.pszObjId ? CertKey.Algorithm.pszObjId : "";
  std::wstring AlgOID, AlgParams;
  DWORD Size = 0;
  if (GetPublicKeyFromPrivateKeyEx(hProv, dwKeySpec, nullptr, Size, AlgOID, AlgParams, Oid) != 0) return false;
  std::vector<BYTE> Key(Size);
  if (GetPublicKeyFromPrivateKeyEx(hProv, dwKeySpec, Key.data(), Size, AlgOID, AlgParams, Oid) != 0) return false;
  Key.resize(Size);
  return Key.size() == CertKey.PublicKey.cbData &&
         (Key.empty() || std::memcmp(Key.data(), CertKey.PublicKey.pbData, Key.size()) == 0);
}

int32_t TCryptoAPI20_DLL::GetCertKeyProvInfoEx(PCCERT_CONTEXT pCert, std::wstring& ContainerName,
                                               std::wstring& ProvName, DWORD& ProvType, DWORD& dwKeySpec,
                                               bool bUseGivenCert) {
  ContainerName.clear();
  TCapiCert Context;
  bool LocalStoreIsMy = false;
  {
    // FLocalStore_Is_MY is read under the unit lock. When it is set, or bUseGivenCert is set, the
    // given certificate is used; otherwise its copy in the MY store is.
    std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
    LocalStoreIsMy = FLocalStore_Is_MY;
  }
  if (LocalStoreIsMy || bUseGivenCert) {
    Context.Reset(FCertDuplicateCertificateContext(pCert), FCertFreeCertificateContext);
  } else {
    PCCERT_CONTEXT Found = nullptr;
    if (int32_t r = GetCertFrom_MY_Store(pCert, Found)) return r;
    Context.Reset(Found, FCertFreeCertificateContext);
  }
  DWORD Size = 0;
  // Both failures log the last error but return kNoKeyProvInfo, so the logged code goes no
  // further.
  if (!FCertGetCertificateContextProperty(Context.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size)) {
    LastErrorOrCode(kProvInfoLen, CapiDefaultErrorCode);
    return kNoKeyProvInfo;
  }
  std::vector<BYTE> Buf(Size);
  if (!FCertGetCertificateContextProperty(Context.Get(), CERT_KEY_PROV_INFO_PROP_ID, Buf.data(), &Size)) {
    LastErrorOrCode(kProvInfo, CapiDefaultErrorCode);
    return kNoKeyProvInfo;
  }
  const auto* Info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(Buf.data());
  // The names point into Buf, so they are copied out before Buf goes out of scope. Null names
  // become empty strings.
  ContainerName = Info->pwszContainerName ? Info->pwszContainerName : L"";
  ProvName = Info->pwszProvName ? Info->pwszProvName : L"";
  ProvType = Info->dwProvType;
  dwKeySpec = Info->dwKeySpec;
  SendDebugFmt(kProvInfoOk, ContainerName.c_str(), ProvName.c_str(), static_cast<int>(ProvType),
               static_cast<int>(dwKeySpec));
  return 0;
}

int32_t TCryptoAPI20_DLL::SetSignKeyContext(PCCERT_CONTEXT pCert, CERT_KEY_CONTEXT& KeyContext,
                                            const TCryptSignSet& SignSet) {
  KeyContext = CERT_KEY_CONTEXT{};
  KeyContext.cbSize = sizeof(CERT_KEY_CONTEXT);
  // A translated CNG key takes precedence over the CAPI handle.
  if (SignSet.hNKey != 0) {
    SendDebug(kSetCngKey);
    KeyContext.hNCryptKey = SignSet.hNKey;
    KeyContext.dwKeySpec = kCertNcryptKeySpec;
  } else {
    SendDebug(kSetKey);
    KeyContext.hCryptProv = SignSet.hProv;
    KeyContext.dwKeySpec = SignSet.dwKeySpec;
  }
  SendDebug(kSetProperty);
  // The certificate never releases the handles: the key cache does.
  if (!FCertSetCertificateContextProperty(pCert, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                          &KeyContext))
    return LastErrorOrCode(kSetProperty, CapiDefaultErrorCode);
  return 0;
}

void TCryptoAPI20_DLL::GetKeyReaderName(HCRYPTPROV hProv, std::string& ReaderName) {
  ReaderName.clear();
  DWORD Size = 0;
  if (hProv == 0 || !FCryptGetProvParam(hProv, kProvParamFullContainerName, nullptr, &Size, 0)) return;
  // The extra zeroed byte keeps the text terminated even if the provider leaves no NUL.
  std::vector<BYTE> Buf(Size + 1, 0);
  if (!FCryptGetProvParam(hProv, kProvParamFullContainerName, Buf.data(), &Size, 0)) return;
  const std::string Text(reinterpret_cast<const char*>(Buf.data()));
  // Only names in device form yield a reader. For example, "\\.\Reader 1\box" gives "Reader 1",
  // and without a further backslash the whole rest is taken.
  if (Text.rfind("\\\\.\\", 0) != 0) return;
  const std::string Rest = Text.substr(4);
  ReaderName = Rest.substr(0, Rest.find('\\'));
}

// ------------------------------------------------------------ reference counts

std::string TCryptoAPI20_DLL::RefHandleKey(int32_t Kind, ULONG_PTR Handle) {
  // The kind is part of the key, so the same value as a CAPI and a CNG handle counts separately.
  // For example, Kind 1 with handle 4660 gives "1_4660".
  return std::to_string(Kind) + "_" + std::to_string(static_cast<unsigned long long>(Handle));
}

void TCryptoAPI20_DLL::AddRefHandle(int32_t Kind, ULONG_PTR Handle) {
  if (Handle == 0) return;
  const std::string Key = RefHandleKey(Kind, Handle);
  for (auto& Entry : FSignCryptoProvReferenseList) {
    if (Entry.first == Key) {
      ++Entry.second;
      return;
    }
  }
  // A new entry starts at 1.
  FSignCryptoProvReferenseList.emplace_back(Key, 1);
}

void TCryptoAPI20_DLL::ReleaseRefHandle(int32_t Kind, ULONG_PTR& Handle) {
  if (Handle == 0) return;
  const std::string Key = RefHandleKey(Kind, Handle);
  for (auto It = FSignCryptoProvReferenseList.begin(); It != FSignCryptoProvReferenseList.end(); ++It) {
    if (It->first != Key) continue;
    // The count holds references beyond the one that opened the handle. An entry at 1 needs two
    // releases: the first lowers it to 0, and the second frees the handle and drops the entry. An
    // unknown handle is only zeroed.
    if (It->second == 0) {
      if (Kind == kRefProv)
        FCryptReleaseContext(Handle, 0);
      else if (NCryptFreeObject)
        NCryptFreeObject(Handle);
      FSignCryptoProvReferenseList.erase(It);
    } else {
      --It->second;
    }
    break;
  }
  Handle = 0;
}

int32_t TCryptoAPI20_DLL::CashCryptContextAddRef(const TCryptSignSet& SignSet) {
  // With CryptContextAddRef the provider counts hProv itself. Without it, hProv goes into the same
  // list as the CNG handles, which are always counted there.
  if (FCryptContextAddRef) {
    if (!FCryptContextAddRef(SignSet.hProv, nullptr, 0)) return LastErrorOrCode(kAddRefFailed, CapiDefaultErrorCode);
  } else {
    AddRefHandle(kRefProv, SignSet.hProv);
  }
  AddRefHandle(kRefNProv, SignSet.hNProv);
  AddRefHandle(kRefNKey, SignSet.hNKey);
  ++FCacheContextCount;
  SendDebugFmt(kAddRef, FSignKeyContainerName.c_str(), FCacheContextCount, FSignKeyContainerThmb.c_str());
  return 0;
}

int32_t TCryptoAPI20_DLL::CashCryptReleaseContext(TCryptSignSet& SignSet) {
  SendDebugFmt(kReleaseStart, FSignKeyContainerName.c_str(), FCacheContextCount, FSignKeyContainerThmb.c_str());
  // Copies are passed because ReleaseRefHandle zeroes its argument.
  ULONG_PTR NKey = SignSet.hNKey, NProv = SignSet.hNProv;
  ReleaseRefHandle(kRefNKey, NKey);
  ReleaseRefHandle(kRefNProv, NProv);
  SignSet.hNKey = 0;
  SignSet.hNProv = 0;
  // A set without a CAPI handle leaves FCacheContextCount unchanged.
  if (SignSet.hProv == 0) return 0;
  // A count of 1 means this release drops the last reference.
  if (FCacheContextCount == 1) {
    // The last reference: the provider forgets the PIN before the context goes.
    if (FCryptSetProvParam(SignSet.hProv, PP_KEYEXCHANGE_PIN, nullptr, 0))
      SendDebugFmt(kReleasePinOk, FSignKeyContainerName.c_str());
    else
      LogLastError(kReleasePinFailed + FSignKeyContainerName);
  }
  if (FCryptContextAddRef) {
    FCryptReleaseContext(SignSet.hProv, 0);
  } else {
    ULONG_PTR Prov = SignSet.hProv;
    ReleaseRefHandle(kRefProv, Prov);
  }
  SignSet.hProv = 0;
  --FCacheContextCount;
  SendDebugFmt(kRelease, FSignKeyContainerName.c_str(), FCacheContextCount, FSignKeyContainerThmb.c_str());
  // This runs after every release but acts only for disk keys once the count has reached zero.
  DeleteDiskKeyCache();
  return 0;
}

void TCryptoAPI20_DLL::DeleteDiskKeyCache() {
  if (!FKeysOnDisk || FSignKeyContainerName.empty() || FCacheContextCount > 0) return;
  HCRYPTPROV H = 0;
  // CRYPT_DELETEKEYSET removes the named container from the provider, and H is not used
  // afterwards.
  if (!FCryptAcquireContext(&H, FSignKeyContainerName.c_str(), GetProviderNamePtr(), FProviderType,
                            CRYPT_DELETEKEYSET))
    LogLastError(kDeleteDiskKeys);
}

int32_t TCryptoAPI20_DLL::CashCryptReleaseContextInKeySection(TCryptSignSet& SignSet) {
  // A set with no CAPI handle returns without waiting for the lock.
  if (SignSet.hProv == 0) return 0;
  SendDebug(kSectionTry);
  {
    std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
    CashCryptReleaseContext(SignSet);
    SendDebug(kSectionGot);
  }
  SendDebug(kSectionEnd);
  return 0;
}

// ------------------------------------------------------------ opening the key once

int32_t TCryptoAPI20_DLL::RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT Found = nullptr;
  if (int32_t r = GetPublicKeyObjects(PubKeyIdent, std::wstring(), Found, true)) return r;
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  // The key is opened with zero time-outs and no install, then released at once. The cache keeps
  // it, but the zero time-outs make the next time-out check count it as expired.
  const int32_t Result = InitSignParam(PubKeyIdent, 0, 0, false, SignParam, bNewKey, false, 0);
  if (Result == 0) ReleaseSignParam(SignParam, bNewKey, true);
  return Result;
}
