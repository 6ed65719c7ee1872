// Key-material cache of a binding object: the own private key, the own
// certificate, the CA certificates, the revocation lists and the public
// certificates are loaded into the toolkit once and kept while they stay
// valid. Every crypto operation holds the cache's read lock from
// LockCryptoOperations to UnLockCryptoOperations; loads take its write lock.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "MProScope.h"
#include "SysUtils.h"

namespace {

// Names passed to the cache's lock and unlock calls. Each begin and its matching end use the same
// name.
const wchar_t kOpLock[] = L"LockCryptoOperations";
const wchar_t kOpLockAfterLoad[] = L"LockCryptoOperations after LoadCryptoDataInCache";
const wchar_t kOpUnLock[] = L"UnLockCryptoOperations";
const wchar_t kOpLoad[] = L"LoadCryptoDataInCache";

const wchar_t kTestStart[] = L"GetCryptodataFromCache - Start";
const wchar_t kTestPub[] = L"GetCryptodataFromCache - PubCryptodataCacheExists!";
const wchar_t kTestStore[] = L"GetCryptodataFromCache - Skip LoadCertStore or CertStoreLoaded!";
const wchar_t kTestNoKey[] = L"GetCryptodataFromCache - do not LoadPrivateKey";
const wchar_t kTestHardware[] =
    L"GetCryptodataFromCache - UseHardwareDigest is On, do not check time out";
const wchar_t kTestValid[] = L"GetCryptodataFromCache - Key is not TimeOut";
// Filled with the time of day of SKeyTimeOut.
const wchar_t kTestExpired[] = L"GetCryptodataFromCache. Timeout SKeyTimeOut=%ls is finised";
const wchar_t kKeyRequired[] = L"IsPrivateKeyRequired for %ls result=%ls";
const wchar_t kPinRequired[] = L"IsTokenPinRequired for %ls result=%ls";
const wchar_t kLogoutMissing[] = L"LogoutToken not supported by %ls";
const wchar_t kLogoutOk[] = L"LogoutToken - success logout from %ls";
const wchar_t kLogoutError[] = L"LogoutToken - error %d logout from %ls";
const wchar_t kLoadMissing[] = L"LoadCryptoDataInCache. Cache not Exist";
const wchar_t kLoadRepaired[] = L"LoadCryptoDataInCache. CryptoParamsForContext Repaired";
const wchar_t kLoadKeyPresent[] = L"LoadCryptoDataInCache. Self Private Key Present";
const wchar_t kLoadRenewed[] = L"LoadCryptoDataInCache. Keys Renewal";
const wchar_t kLoadTimeOut[] = L"LoadCryptoDataInCache. Set SKeyTimeOut=";
const wchar_t kLoadResult[] = L"LoadCryptoDataInCache. Result=%d";
const wchar_t kNoSlot[] = L"No token slot found for ";
const wchar_t kSetRealSecKey[] = L"RepaireCryptoParamsForContext. Set RealSecKey=%ls from %ls";
const wchar_t kSetRealSecDir[] = L"RepaireCryptoParamsForContext. Set RealSecDir=%ls from %ls";
const wchar_t kBeforeLock[] = L"RepaireCryptoParamsForContext - before LockSelfCertificate";
const wchar_t kBeforeAdd[] = L"RepaireCryptoParamsForContext - before FAddCertificateFromBuffer";
const wchar_t kAfterAdd[] = L"RepaireCryptoParamsForContext - after FAddCertificateFromBuffer";
const wchar_t kBeforeUnLock[] = L"RepaireCryptoParamsForContext - before UnLockSelfCertificate";
const wchar_t kAfterUnLock[] = L"RepaireCryptoParamsForContext - after UnLockSelfCertificate";
const wchar_t kCheckFor[] = L"CheckSelfPrivateKeyPresent for ";
const wchar_t kTryMatch[] = L"CheckSelfPrivateKeyPresent. Try call FCertAndPSEPrivateKeysMatch";
const wchar_t kCalledMatch[] = L"CheckSelfPrivateKeyPresent. Called FCertAndPSEPrivateKeysMatch";
const wchar_t kTryMatchBuf[] =
    L"CheckSelfPrivateKeyPresent. Try call FCertAndPSEPrivateKeysMatchBuffer";
const wchar_t kCalledMatchBuf[] =
    L"CheckSelfPrivateKeyPresent. Called FCertAndPSEPrivateKeysMatchBuffer";
const wchar_t kRenewalStart[] = L"KeysRenewal Start ";
const wchar_t kRenewalResult[] = L"KeysRenewal Result=%d";
const wchar_t kAddCAs[] = L"FAddCAs ";
const wchar_t kAddKeyEx[] = L"FAddPSEPrivateKeyEx ";
const wchar_t kAddKeys[] = L"FAddPSEPrivateKeys ";
const wchar_t kAddKeyExOk[] = L"FAddPSEPrivateKeyEx OK ";
const wchar_t kAddKeysOk[] = L"FAddPSEPrivateKeys OK ";
// The one location for which a missing token slot fails the load instead of falling back to
// IniSecDir.
const wchar_t kRutokenLocation[] = L"PKCS11:\\RTPKCS11ECP";
// An FAddCAs result that KeysRenewal accepts as success.
const int32_t kNoCAFileCode = 196;
// Returned by LogoutKeyToken when the toolkit exports no FGetLastTokenError.
const int32_t kNoTokenErrorFunction = -128;

const wchar_t* Word(bool B) { return B ? L"True" : L"False"; }

// Reads the local wall clock and converts it to TDateTime by way of FILETIME.
TDateTime LocalNow() {
  SYSTEMTIME St;
  GetLocalTime(&St);
  FILETIME Ft;
  SystemTimeToFileTime(&St, &Ft);
  return FileTimeToDateTime(Ft);
}

// MProNow reads the clock through this atomic pointer. SetMProClock can swap it in without a lock,
// and passing null restores LocalNow.
std::atomic<TMProClock> gClock{&LocalNow};

// The time of day of a moment in the user's locale format.
std::wstring TimeOfDay(TDateTime Moment) {
  const FILETIME Ft = DateTimeToFileTime(Moment);
  SYSTEMTIME St{};
  FileTimeToSystemTime(&Ft, &St);
  wchar_t Buf[64] = L"";
  // Returns an empty string when the locale formatting fails.
  if (GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &St, nullptr, Buf, 64) <= 0) return std::wstring();
  return Buf;
}

}  // namespace

TDateTime MProNow() { return gClock.load()(); }
void SetMProClock(TMProClock Clock) { gClock.store(Clock != nullptr ? Clock : &LocalNow); }

// --- Operation lock --------------------------------------------------------------

bool TMProDLL::LockCryptoOperations(bool NeedPrivateKey, bool NeedCertStore, int32_t& Status,
                                    TDateTime NewSKeyTimeOut) {
  MPro.FClearLastTokenError();
  if (!CheckInitialized(Status)) return false;
  // The read lock is held while the cache is checked. On a true return it stays held until
  // UnLockCryptoOperations.
  CacheBeginRead(kOpLock);
  bool Valid = false;
  try {
    Valid = GetCryptodataFromCache(NeedPrivateKey, NeedCertStore);
  } catch (...) {
    // Releases the lock before rethrowing, so a throw never leaves the read lock held.
    CacheEndRead(kOpLock);
    throw;
  }
  if (Valid) {
    Status = 0;
    return true;
  }
  // The read lock is dropped before the load takes the write lock. After a successful load it is
  // taken again, so every true return holds exactly one read lock.
  CacheEndRead(kOpLock);
  Status = LoadCryptoDataInCache(NeedPrivateKey, NeedCertStore, true, NewSKeyTimeOut);
  // A false return holds no lock, and the caller must not unlock.
  if (Status != 0) return false;
  CacheBeginRead(kOpLockAfterLoad);
  return true;
}

void TMProDLL::UnLockCryptoOperations() { CacheEndRead(kOpUnLock); }

bool TMProDLL::GetCryptodataFromCache(bool NeedPrivateKey, bool NeedCertStore) {
  LogText(kTestStart);
  if (!FPubCryptodataCacheExists) return false;
  LogText(kTestPub);
  // Checks run in order: public cache, certificate store, secret cache, token or file presence,
  // then the key timeout.
  if (NeedCertStore && !IsPubStoreLoaded()) return false;
  LogText(kTestStore);
  if (!NeedPrivateKey) {
    LogText(kTestNoKey);
    return true;
  }
  if (!FSecCryptodataCacheExists || IsPrivateKeyRequired()) return false;
  // With a hardware digest, the key timeout is never checked.
  if (Params.UseHardwareDigest) {
    LogText(kTestHardware);
    return true;
  }
  // The key stays valid while timeout checking is off or the clock is still before SKeyTimeOut.
  if (!UserParams().CheckKeyTimeOut || MProNow() < SKeyTimeOut) {
    LogText(kTestValid);
    return true;
  }
  LogText(FormatW(kTestExpired, TimeOfDay(SKeyTimeOut).c_str()));
  // An expired key also logs out the token. The caller then reloads, which asks for the PIN again.
  LogoutKeyToken();
  return false;
}

bool TMProDLL::IsPrivateKeyRequired() {
  std::wstring Location;
  GetSecKeyLocation(Location);
  // Compares case-insensitively by upper-casing the location. An empty location always counts as
  // requiring the key.
  const std::wstring Upper = AsciiUpperCase(Location);
  bool Result = true;
  if (Upper.empty())
    Result = true;
  else if (Upper.compare(0, 6, L"PKCS11") == 0)
    Result = IsTokenPinRequired(Upper);
  else
    Result = FileExistsLogged(Upper.c_str()) == 0;
  LogText(FormatW(kKeyRequired, Upper.c_str(), Word(Result)));
  return Result;
}

bool TMProDLL::IsTokenPinRequired(const std::wstring& Path) {
  // Non-token paths and an uninitialized toolkit both answer false.
  if (AsciiUpperCase(Path.substr(0, 6)) != L"PKCS11") return false;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return false;
  const bool Result = MPro.FTokenPinRequired(WideToAnsi(Path).c_str()) != 0;
  LogText(FormatW(kPinRequired, Path.c_str(), Word(Result)));
  return Result;
}

bool TMProDLL::IsPubStoreLoaded() {
  // Reads the flag under the store's own read lock, separate from the cache lock.
  CertStorePub.LockRead();
  const bool Loaded = CertStorePub.IsDirLoaded();
  CertStorePub.UnlockRead();
  return Loaded;
}

int32_t TMProDLL::LogoutKeyToken() {
  // Without a token prefix there is nothing to log out, and the call succeeds.
  if (Params.TokenPrefix.empty()) return 0;
  std::wstring Location;
  GetSecKeyLocation(Location);
  // FLogoutToken is an optional export; when it is absent, logout is only logged.
  if (MPro.FLogoutToken == nullptr) {
    LogText(FormatW(kLogoutMissing, kMProDLLName));
    return 0;
  }
  if (MPro.FLogoutToken(WideToAnsi(Location).c_str()) != 0) {
    LogText(FormatW(kLogoutOk, Location.c_str()));
    return 0;
  }
  const int32_t Code =
      MPro.FGetLastTokenError != nullptr ? MPro.FGetLastTokenError() : kNoTokenErrorFunction;
  LogText(FormatW(kLogoutError, static_cast<int>(Code), Location.c_str()));
  return Code;
}

// --- Load --------------------------------------------------------------------------

int32_t TMProDLL::LoadCryptoDataInCache(bool NeedPrivateKey, bool NeedCertStore, bool DropPasswords,
                                        TDateTime NewSKeyTimeOut) {
  // The whole load runs under the write lock. EndWrite logs the final Result and releases the lock
  // on every return.
  CacheBeginWrite(kOpLoad);
  int32_t Result = kMProLoadFailed;
  auto EndWrite = Finally([&] {
    LogText(FormatW(kLoadResult, static_cast<int>(Result)));
    CacheEndWrite(kOpLoad);
  });
  // Checked again under the write lock, because another thread may have filled the cache after
  // this caller dropped its read lock.
  if (GetCryptodataFromCache(NeedPrivateKey, NeedCertStore)) {
    Result = 0;
    return Result;
  }
  LogText(kLoadMissing);
  TPasswordCache& Cache = MProPasswordCache();
  // Passwords can be cached only while a private key is being loaded. DisableCache turns caching
  // off on every exit.
  if (NeedPrivateKey)
    Cache.Enable();
  else
    Cache.Disable();
  auto DisableCache = Finally([&] { Cache.Disable(); });

  int32_t Code = RepaireCryptoParamsForContext(NeedPrivateKey);
  // Assigning to Result makes EndWrite log the failing code.
  if (Code != 0) return Result = Code;
  LogText(kLoadRepaired);
  if (NeedPrivateKey) {
    // Logging out first makes the key check below start a fresh token session.
    LogoutKeyToken();
    Code = CheckSelfPrivateKeyPresent(nullptr);
    if (Code != 0) return Result = Code;
  }
  LogText(kLoadKeyPresent);
  Code = KeysRenewal(NeedPrivateKey, DropPasswords);
  if (Code != 0) return Result = Code;
  LogText(kLoadRenewed);
  // The secret flag is set only for key loads. SKeyTimeOut is reset on every load, with or without
  // a key.
  if (NeedPrivateKey) FSecCryptodataCacheExists = true;
  FPubCryptodataCacheExists = true;
  SKeyTimeOut = NewSKeyTimeOut;
  LogText(kLoadTimeOut + TimeOfDay(SKeyTimeOut));
  if (NeedCertStore) EnsurePubDirectoryLoaded();
  Result = 0;
  return Result;
}

// Resolves the key location and publishes it. The caller holds MesproCache
// (its write lock in a load, its read lock in GetTokenID and GetCheckedUID):
// the resolution runs on a copy, and the location is stored whole under its
// own short lock, only when it changed, so that operations reading it beside
// a token query never see it half-written.
int32_t TMProDLL::RepaireCryptoParamsForContext(bool ResolveSlot, TMProKeyLocation* Resolved) {
  TMProKeyLocation L = KeyLocation();
  // The reader name is rebuilt on each pass, and stays empty when there is no token prefix.
  L.ReaderName.clear();
  std::wstring Location = Params.IniSecDir;
  if (!Params.TokenPrefix.empty() && ResolveSlot) {
    int32_t Slot = L.TokenSlot;
    BuildSlotPath(Params.IniSecDir, Params.TokenPrefix, Location, Slot);
    L.TokenSlot = Slot;
    // A slot of -1 means no token slot was found. The Rutoken location still publishes the
    // location and fails, while others fall back to IniSecDir.
    if (Slot == -1) {
      if (SameTextIgnoreCase(Params.IniSecDir, kRutokenLocation)) {
        LogText(kNoSlot + Params.IniSecDir);
        PublishKeyLocation(L);
        if (Resolved != nullptr) *Resolved = L;
        return kMProNoTokenSlot;
      }
      Location = Params.IniSecDir;
    }
  }
  if (!Params.TokenPrefix.empty()) GetTokenReaderName(Location, L.ReaderName);
  // The resolved location goes to RealSecKey as a single key file, or to RealSecDir as a
  // directory; AddSelfPrivateKeys reads the same field.
  if (Params.UseRealSecKey) {
    L.RealSecKey = Location;
    LogText(FormatW(kSetRealSecKey, Location.c_str(), Params.IniSecDir.c_str()));
  } else {
    L.RealSecDir = Location;
    LogText(FormatW(kSetRealSecDir, Location.c_str(), Params.IniSecDir.c_str()));
  }
  PublishKeyLocation(L);
  if (Resolved != nullptr) *Resolved = L;
  // The own and CA certificates are added only before the first successful load of the public
  // cache.
  if (!FPubCryptodataCacheExists) {
    if (Params.SelfCert.empty()) {
      LogText(kBeforeLock);
      const void* Buf = nullptr;
      int32_t Len = 0;
      if (LockSelfCertificate(Buf, Len)) {
        int32_t Status = 0;
        {
          // The scope closes before the status check, so the self certificate is unlocked even
          // when adding it fails.
          auto Unlock = Finally([&] {
            LogText(kBeforeUnLock);
            UnLockSelfCertificate();
            LogText(kAfterUnLock);
          });
          LogText(kBeforeAdd);
          Status = MPro.FAddCertificateFromBuffer(Buf, Len);
          LogText(kAfterAdd);
        }
        if (Status != 0) return Status;
      }
    }
    // Walks CertStoreCA by index until the lock fails. Results of FAddCAFromBuffer do not stop the
    // loop.
    for (int32_t Index = 0;; ++Index) {
      const void* Buf = nullptr;
      int32_t Len = 0;
      if (!CertStoreCA.LockCertificateByIndex(Index, Buf, Len)) break;
      auto Unlock = Finally([&] { CertStoreCA.UnLockCertificate(); });
      MPro.FAddCAFromBuffer(Buf, Len);
    }
  }
  return 0;
}

std::wstring TMProDLL::SelfCommonName() {
  // A configured certificate file wins over the stored own certificate. If that file cannot be
  // read, the name is empty.
  if (!Params.SelfCert.empty()) {
    TMProCertInfo Info{};
    int32_t Status = 0;
    if (!GetCertInfoEX(Params.SelfCert, Info, Status)) return std::wstring();
    const std::wstring CN = Utf8ToText(Info.CommonName());
    MPro.FFreeCertificateInfo(&Info);
    return CN;
  }
  return GetSelfCertData().CN;
}

int32_t TMProDLL::CheckSelfPrivateKeyPresent(char* KeyFile) {
  // Starts as not found, so every path that does not confirm a match fails.
  int32_t Result = kMProKeyNotFound;
  std::string Dir;
  GetKeyContainerDir(Dir);
  // Registers the key directory and common name with the password cache before the toolkit opens
  // the key.
  MProPasswordCache().SetName(AnsiToWide(Dir), SelfCommonName());
  LogText(kCheckFor + AnsiToWide(Dir));
  // Any failure clears all cached passwords, so a wrong PIN is not kept.
  auto Forget = Finally([&] {
    if (Result != 0) MProPasswordCache().RemoveAllPasswords();
  });
  if (!Params.SelfCert.empty()) {
    LogText(kTryMatch);
    // A nonzero toolkit result means the certificate and the key match.
    if (MPro.FCertAndPSEPrivateKeysMatch(WideToAnsi(Params.SelfCert).c_str(), Dir.c_str(),
                                         KeyFile) != 0)
      Result = 0;
    LogText(kCalledMatch);
    return Result;
  }
  const void* Buf = nullptr;
  int32_t Len = 0;
  // Without a configured file or a stored own certificate, the result is kMProNoSelfCertificate.
  if (!LockSelfCertificate(Buf, Len)) return Result = kMProNoSelfCertificate;
  auto Unlock = Finally([&] { UnLockSelfCertificate(); });
  LogText(kTryMatchBuf);
  if (MPro.FCertAndPSEPrivateKeysMatchBuffer(Buf, Len, Dir.c_str(), KeyFile) != 0) Result = 0;
  LogText(kCalledMatchBuf);
  return Result;
}

int32_t TMProDLL::KeysRenewal(bool NeedPrivateKey, bool DropPasswords) {
  LogText(kRenewalStart + std::wstring(Word(NeedPrivateKey)));
  int32_t Result = 0;
  // SetKeyPasswordState and the result log run on every exit.
  auto End = Finally([&] {
    SetKeyPasswordState();
    LogText(FormatW(kRenewalResult, static_cast<int>(Result)));
  });
  MPro.FClearLastTokenError();
  if (!CheckInitialized(Result)) return Result;
  InitKeyPasswordState();
  if (NeedPrivateKey) {
    Result = AddSelfPrivateKeys(DropPasswords);
    if (Result != 0) return Result;
  }
  // CAs, the own certificate and CRLs are added only on the first public load. Key renewals after
  // that touch only the private key.
  if (!FPubCryptodataCacheExists) {
    if (!Params.CADir.empty()) {
      LogText(kAddCAs + Params.CADir);
      const int32_t Code = MPro.FAddCAs(WideToAnsi(Params.CADir).c_str());
      // kNoCAFileCode is not a failure.
      if (Code != 0 && Code != kNoCAFileCode) return Result = Code;
    }
    if (!Params.SelfCert.empty()) {
      Result = MPro.FAddCertificate(WideToAnsi(Params.SelfCert).c_str());
      if (Result != 0) return Result;
    }
    if (!Params.CRLDir.empty()) {
      Result = MPro.FAddCRLs(WideToAnsi(Params.CRLDir).c_str());
      if (Result != 0) return Result;
    }
  }
  return Result = 0;
}

int32_t TMProDLL::AddSelfPrivateKeys(bool DropPasswords) {
  const std::wstring CN = SelfCommonName();
  TPasswordCache& Cache = MProPasswordCache();
  const TMProKeyLocation L = KeyLocation();
  int32_t Result = 0;
  // In key-file mode, a single key file is added and both its directory and its path are named in
  // the password cache. Otherwise the whole directory is added.
  if (Params.UseRealSecKey) {
    const std::string KeyFile = WideToAnsi(L.RealSecKey);
    std::string Dir;
    ExtractPSEDir(KeyFile, Dir);
    LogText(kAddKeyEx + L.RealSecKey);
    Cache.SetName(AnsiToWide(Dir), CN);
    Cache.SetName(L.RealSecKey, CN);
    Result = MPro.FAddPSEPrivateKeyEx(Dir.c_str(), 0, KeyFile.c_str(), 0);
    if (Result == 0) LogText(kAddKeyExOk + L.RealSecKey);
  } else {
    const std::string Dir = WideToAnsi(L.RealSecDir);
    LogText(kAddKeys + L.RealSecDir);
    Cache.SetName(L.RealSecDir, CN);
    Result = MPro.FAddPSEPrivateKeys(Dir.c_str(), 0);
    if (Result == 0) LogText(kAddKeysOk + L.RealSecDir);
  }
  // Passwords are kept only after a successful load that did not ask to drop them.
  // LockCryptoOperations always asks.
  if (DropPasswords || Result != 0) Cache.RemoveAllPasswords();
  return Result;
}
