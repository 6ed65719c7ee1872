#include "MProDLL.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "DbugIntf.h"
#include "SysUtils.h"

namespace {

const wchar_t kLogLine[] = L"[%llu] %ls";
const wchar_t kTryInitEnter[] = L"Try FInitCritSect.Enter. ";
const wchar_t kInitEnter[] = L"FInitCritSect.Enter. ";
const wchar_t kInitLeave[] = L"FInitCritSect.Leave. ";
const wchar_t kTryBeginRead[] = L"Try MesproCache.BeginRead. ";
const wchar_t kBeginRead[] = L"MesproCache.BeginRead. ";
const wchar_t kEndRead[] = L"MesproCache.EndRead. ";
const wchar_t kTryBeginWrite[] = L"Try MesproCache.BeginWrite. ";
const wchar_t kBeginWrite[] = L"MesproCache.BeginWrite. ";
const wchar_t kEndWrite[] = L"MesproCache.EndWrite. ";
const wchar_t kLendRead[] = L"MesproCache.LendRead to thread %lu. ";
const wchar_t kEndLoan[] = L"MesproCache.EndLoan of thread %lu. ";

const wchar_t kOpInitialize[] = L"InitializeThreadData";
const wchar_t kInitClearOk[] = L"InitializeThreadData - FClearLastTokenError OK";
const wchar_t kInitKeyPswOk[] = L"InitializeThreadData - InitKeyPasswordState OK";
const wchar_t kInitPkcs7Ok[] = L"InitializeThreadData - FPKCS7Init OK";
const wchar_t kInitCipherOk[] = L"InitializeThreadData - ISetCipherAlgorithm OK";
const wchar_t kInitDigestOk[] = L"InitializeThreadData - ISetDigestAlgorithm OK";
const wchar_t kInitFlagsOk[] = L"InitializeThreadData - FSetPKCS7Flags OK";
const wchar_t kInitVerifyOk[] = L"InitializeThreadData - FSetCertificateVerifyFlags OK";
const wchar_t kInitSetKeyPswOk[] = L"InitializeThreadData - SetKeyPasswordState OK";
const wchar_t kOpDestroy[] = L"Destroy";
const wchar_t kOpLoadSelf[] = L"LoadSelfCertificate";
const wchar_t kOpLockSelf[] = L"LockSelfCertificate";
const wchar_t kOpUnLockSelf[] = L"UnLockSelfCertificate";
const wchar_t kLoadSelfNoEku[] = L"LoadSelfCertificate - Can not GetExtKeyUsageByCert (code %d)";
const wchar_t kCertInfoError[] = L"GetCertInfoEX - ErrorCode=%d";
const wchar_t kCertInfoBufSize[] = L"GetCertInfoBufferEX - Size=%d";
const wchar_t kCertInfoBufBefore[] = L"GetCertInfoBufferEX - before FGetCertificateInfoBufferEx";
const wchar_t kCertInfoBufAfter[] = L"GetCertInfoBufferEX - after FGetCertificateInfoBufferEx";
const wchar_t kCertInfoBufError[] = L"GetCertInfoBufferEX - ErrorCode=%d";
const wchar_t kParseUID[] = L"ParseCertificate. UID=%ls";
const wchar_t kParseSN[] = L"ParseCertificate. SN=%ls";
const wchar_t kParseCN[] = L"ParseCertificate. CN=%ls";
const wchar_t kAddCAOk[] = L"AddCAToStore - OK: SN=%ls";
const wchar_t kAddCAError[] = L"AddCAToStore - FAddCAFromBuffer SN=%ls error %d";
const wchar_t kLoadCAStart[] = L"LoadCACertificate - Start";
const wchar_t kLoadCAParsed[] = L"LoadCACertificate - ParseCertificate OK: UID=%ls, SN=%ls, CN=%ls";
const wchar_t kLoadCAOk[] = L"LoadCACertificate - AddCAToStore OK: SN=%ls";

const uint32_t kPKCS7Flags = 1;
const uint32_t kVerifyFlags = 0x80000000u;
const int32_t kEkuParam = 6;


wchar_t AsciiUpper(wchar_t C) { return (C >= L'a' && C <= L'z') ? C - L'a' + L'A' : C; }

std::wstring UpperText(std::wstring S) {
  for (wchar_t& C : S) C = AsciiUpper(C);
  return S;
}

std::string UpperText(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

// Releases a toolkit buffer at the end of a scope.
struct TToolkitBuffer {
  void* P = nullptr;
  ~TToolkitBuffer() {
    if (P != nullptr && MPro.FFreeBuffer != nullptr) MPro.FFreeBuffer(P);
  }
};

struct TCertInfoHolder {
  TMProCertInfo Info{};
  bool Filled = false;
  ~TCertInfoHolder() {
    if (Filled) MPro.FFreeCertificateInfo(&Info);
  }
};

struct TCertContext {
  void* Ctx = nullptr;
  ~TCertContext() {
    if (Ctx != nullptr) MPro.FMP_FreeCertificateContext(Ctx);
  }
};

void FreeCertData(TCertData& D) {
  if (D.Buf != nullptr) {
    SecureZeroMemory(D.Buf, static_cast<size_t>(D.Len));
    std::free(D.Buf);
  }
  D = TCertData{};
}

}  // namespace

TMProKeyLocation KeyLocationOf(const TMProSecKeysParams& P) {
  TMProKeyLocation L;
  L.ReaderName = P.ReaderName;
  L.TokenSlot = P.TokenSlot;
  L.RealSecDir = P.RealSecDir;
  L.RealSecKey = P.RealSecKey;
  return L;
}

void SetKeyLocationOf(TMProSecKeysParams& P, const TMProKeyLocation& L) {
  P.ReaderName = L.ReaderName;
  P.TokenSlot = L.TokenSlot;
  P.RealSecDir = L.RealSecDir;
  P.RealSecKey = L.RealSecKey;
}

// --- Life -----------------------------------------------------------------------

TMProDLL::TMProDLL(const TMProSecKeysParams& CryptoParams) {
  InitializeCriticalSection(&FInitCritSect);
  LoadMProDLL();
  FIsLibraryLoaded = MProDLLLoaded;
  FIsAllFunctionInited = MProAllFunctionInited;
  Params = CryptoParams;
  FLocation = KeyLocationOf(CryptoParams);
  FLocation.RealSecDir.clear();
  SetKeyLocationOf(Params, TMProKeyLocation{});
  SKeyTimeOut = MProNow();
}

TMProDLL::~TMProDLL() {
  InitSectEnter(kOpDestroy);
  if (FIsPKCS7Inited) {
    if (MPro.FPKCS7Final != nullptr) MPro.FPKCS7Final();
    FIsPKCS7Inited = false;
  }
  InitSectLeave(kOpDestroy);
  DeleteCriticalSection(&FInitCritSect);
  FreeCertData(SelfCertData);
}

// The key-less object's record is replaced on each use: under the cache's
// write lock, then the fields its operation reads under FParamsLock and the
// key location under FLocationLock, one short lock after the other.
void TMProDLL::SetParams(const TMProSecKeysParams& CryptoParams) {
  TWriteLock Cache(MesproCache);
  TMProSecKeysParams Record = CryptoParams;
  const TMProKeyLocation Location = KeyLocationOf(Record);
  SetKeyLocationOf(Record, TMProKeyLocation{});
  {
    std::lock_guard<std::mutex> G(FParamsLock);
    Params = std::move(Record);
  }
  PublishKeyLocation(Location);
}

// Engine objects refresh these fields each time they reach the object, also
// while an operation of another engine object runs on it (or waits for a
// password): only FParamsLock, held for the copy, guards them.
void TMProDLL::SetUserParams(const TMProSecKeysParams& CryptoParams) {
  std::lock_guard<std::mutex> G(FParamsLock);
  Params.IncludeCertInSign = CryptoParams.IncludeCertInSign;
  Params.CertificateVerifyFlagOnSign = CryptoParams.CertificateVerifyFlagOnSign;
  Params.CheckKeyTimeOut = CryptoParams.CheckKeyTimeOut;
  Params.TokenID = CryptoParams.TokenID;
  Params.Sign_EKU_restriction = CryptoParams.Sign_EKU_restriction;
}

TMProSecKeysParams TMProDLL::GetParams() {
  TReadLock Cache(MesproCache);
  TMProSecKeysParams Copy;
  {
    std::lock_guard<std::mutex> G(FParamsLock);
    Copy = Params;
  }
  SetKeyLocationOf(Copy, KeyLocation());
  return Copy;
}

TMProUserParams TMProDLL::UserParams() const {
  std::lock_guard<std::mutex> G(FParamsLock);
  TMProUserParams U;
  U.IncludeCertInSign = Params.IncludeCertInSign;
  U.CertificateVerifyFlagOnSign = Params.CertificateVerifyFlagOnSign;
  U.CheckKeyTimeOut = Params.CheckKeyTimeOut;
  U.TokenID = Params.TokenID;
  U.Sign_EKU_restriction = Params.Sign_EKU_restriction;
  return U;
}

void TMProDLL::GetAlgorithms(std::wstring& CipherAlg, std::wstring& DigestAlg) const {
  std::lock_guard<std::mutex> G(FParamsLock);
  CipherAlg = Params.CipherAlg;
  DigestAlg = Params.DigestAlg;
}

void TMProDLL::LogText(const std::wstring& Text) const {
  if (!IsDebugCallBackSet()) return;
  SendDebugFmt(kLogLine, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)),
               Text.c_str());
}

// --- Set-up and settings -----------------------------------------------------------

int32_t TMProDLL::ApplyToolkitSettings() {
  int32_t Status = 0;
  std::wstring Cipher, Digest;
  GetAlgorithms(Cipher, Digest);
  std::string Name;
  if (TextToAnsi(Cipher, Name) && !CheckMProResult(Status, ISetCipherAlgorithm(Name), L""))
    return Status;
  if (TextToAnsi(Digest, Name) && !CheckMProResult(Status, ISetDigestAlgorithm(Name), L""))
    return Status;
  if (!CheckMProResult(Status, MPro.FSetPKCS7Flags(kPKCS7Flags), L"")) return Status;
  CheckMProResult(Status, MPro.FSetCertificateVerifyFlags(kVerifyFlags), L"");
  return Status;
}

int32_t TMProDLL::InitializeThreadData() {
  if (FInitialized) return 0;
  // The set-up is one toolkit operation: its settings must not mix with
  // another object's. The settings lock comes first, as in every operation
  // (settings lock, then the object's set-up section); no caller holds
  // MesproCache here.
  TMProSettingsLock Settings;
  InitSectEnter(kOpInitialize);
  int32_t Status = 0;
  auto Finish = [&] {
    SetKeyPasswordState();
    LogText(kInitSetKeyPswOk);
    InitSectLeave(kOpInitialize);
  };
  try {
    if (!FInitialized) {
      do {
        MPro.FClearLastTokenError();
        LogText(kInitClearOk);
        InitKeyPasswordState();
        LogText(kInitKeyPswOk);
        if (!CheckMProResult(Status, MPro.FPKCS7Init(0, 0), L"")) break;
        LogText(kInitPkcs7Ok);
        FIsPKCS7Inited = true;
        std::wstring Cipher, Digest;
        GetAlgorithms(Cipher, Digest);
        std::string Name;
        if (TextToAnsi(Cipher, Name) && !CheckMProResult(Status, ISetCipherAlgorithm(Name), L""))
          break;
        LogText(kInitCipherOk);
        if (TextToAnsi(Digest, Name) &&
            !CheckMProResult(Status, ISetDigestAlgorithm(Name), L""))
          break;
        LogText(kInitDigestOk);
        if (!CheckMProResult(Status, MPro.FSetPKCS7Flags(kPKCS7Flags), L"")) break;
        LogText(kInitFlagsOk);
        if (!CheckMProResult(Status, MPro.FSetCertificateVerifyFlags(kVerifyFlags), L"")) break;
        LogText(kInitVerifyOk);
        FInitialized = true;
      } while (false);
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
  return Status;
}

bool TMProDLL::CheckInitialized(int32_t& Status) {
  Status = InitializeThreadData();
  return Status == 0;
}

TMProOperationScope::TMProOperationScope(TMProDLL& Binding, int32_t& Status) {
  if (Binding.CheckInitialized(Status)) Status = Binding.ApplyToolkitSettings();
}

// --- Traced locks -------------------------------------------------------------------

void TMProDLL::InitSectEnter(const std::wstring& Op) {
  LogText(kTryInitEnter + Op);
  EnterCriticalSection(&FInitCritSect);
  LogText(kInitEnter + Op);
}

void TMProDLL::InitSectLeave(const std::wstring& Op) {
  LeaveCriticalSection(&FInitCritSect);
  LogText(kInitLeave + Op);
}

void TMProDLL::CacheBeginRead(const std::wstring& Op) {
  LogText(kTryBeginRead + Op);
  MesproCache.BeginRead();
  LogText(kBeginRead + Op);
}

void TMProDLL::CacheEndRead(const std::wstring& Op) {
  MesproCache.EndRead();
  SendDebug(kEndRead + Op);
}

void TMProDLL::CacheBeginWrite(const std::wstring& Op) {
  LogText(kTryBeginWrite + Op);
  MesproCache.BeginWrite();
  LogText(kBeginWrite + Op);
}

void TMProDLL::CacheEndWrite(const std::wstring& Op) {
  MesproCache.EndWrite();
  LogText(kEndWrite + Op);
}

bool TMProDLL::CacheLendRead(DWORD Worker, const std::wstring& Op) {
  if (!MesproCache.LendRead(Worker)) return false;
  LogText(FormatW(kLendRead, static_cast<unsigned long>(Worker)) + Op);
  return true;
}

void TMProDLL::CacheEndLoan(DWORD Worker, const std::wstring& Op) {
  MesproCache.EndLoan(Worker);
  LogText(FormatW(kEndLoan, static_cast<unsigned long>(Worker)) + Op);
}

int32_t TMProDLL::CacheWaitingWriters() { return MesproCache.WaitingWriters(); }

void TMProDLL::ResetCryptodataCache() {
  FSecCryptodataCacheExists = false;
  FPubCryptodataCacheExists = false;
  SKeyTimeOut = MProNow();
}

// --- Own certificate ------------------------------------------------------------------

bool TMProDLL::LockSelfCertificate(const void*& Buf, int32_t& Len) {
  CacheBeginRead(kOpLockSelf);
  if (SelfCertData.Buf != nullptr && SelfCertData.Len > 0) {
    Buf = SelfCertData.Buf;
    Len = SelfCertData.Len;
    return true;
  }
  CacheEndRead(kOpLockSelf);
  Buf = nullptr;
  Len = 0;
  return false;
}

void TMProDLL::UnLockSelfCertificate() { CacheEndRead(kOpUnLockSelf); }

bool TMProDLL::CopySelfCertificate(void*& Buf, int32_t& Len) {
  Buf = nullptr;
  Len = 0;
  const void* P = nullptr;
  int32_t N = 0;
  if (!LockSelfCertificate(P, N)) return false;
  Buf = DuplicateBuffer(P, N);
  if (Buf != nullptr) Len = N;
  UnLockSelfCertificate();
  return Buf != nullptr;
}

TCertData TMProDLL::GetSelfCertData() {
  CacheBeginRead(kOpLockSelf);
  TCertData D = SelfCertData;
  D.Buf = nullptr;
  CacheEndRead(kOpUnLockSelf);
  return D;
}

int32_t TMProDLL::GetSelfCertificateContext(void*& Ctx) {
  Ctx = nullptr;
  if (!Params.SelfCert.empty()) {
    const std::string File = WideToAnsi(Params.SelfCert);
    return GetCertificateContext(Ctx, kMProSourceFile, File.c_str(), 0);
  }
  const void* Buf = nullptr;
  int32_t Len = 0;
  if (!LockSelfCertificate(Buf, Len)) return kMProNoSelfCertificate;
  int32_t Status = 0;
  try {
    Status = GetCertificateContext(Ctx, kMProSourceBuffer, Buf, Len);
  } catch (...) {
    UnLockSelfCertificate();
    throw;
  }
  UnLockSelfCertificate();
  return Status;
}

int32_t TMProDLL::LoadSelfCertificate(const void* CertBuffer, int32_t CertSize) {
  std::wstring UID, SN, CN;
  int32_t Status = ParseCertificate(CertBuffer, CertSize, UID, SN, CN);
  if (Status != 0) return Status;
  CacheBeginWrite(kOpLoadSelf);
  try {
    if (UID != SelfCertData.UID || SN != SelfCertData.SN) {
      // The new certificate replaces the old one only when it is complete:
      // a failure keeps the old certificate and the key material with it.
      std::wstring EKU;
      Status = GetExtKeyUsageByCert(CertBuffer, CertSize, EKU);
      if (Status != 0) {
        LogText(FormatW(kLoadSelfNoEku, static_cast<int>(Status)));
      } else {
        TCertData New;
        New.Buf = DuplicateBuffer(CertBuffer, CertSize);
        if (New.Buf == nullptr) throw EOutOfMemory("Out of memory");
        New.Len = CertSize;
        New.UID = UID;
        New.SN = SN;
        New.CN = CN;
        New.ExtKeyUsage = EKU;
        FreeCertData(SelfCertData);
        SelfCertData = New;
        AddCertToStore(UID, SN, CertBuffer, CertSize);
        ResetCryptodataCache();
      }
    }
  } catch (...) {
    CacheEndWrite(kOpLoadSelf);
    throw;
  }
  CacheEndWrite(kOpLoadSelf);
  return Status;
}

int32_t TMProDLL::GetCurrentUID(std::wstring& UID) {
  UID.clear();
  if (!Params.SelfCert.empty()) return GetUIDByCertFile(Params.SelfCert, UID);
  const void* Buf = nullptr;
  int32_t Len = 0;
  if (!LockSelfCertificate(Buf, Len)) return kMProNoSelfCertificate;
  int32_t Status = 0;
  try {
    Status = GetUIDByCertBuffer(Buf, Len, UID);
  } catch (...) {
    UnLockSelfCertificate();
    throw;
  }
  UnLockSelfCertificate();
  return Status;
}

int32_t TMProDLL::AddSelfSigner(void* SignCtx) {
  const std::wstring Restriction = UserParams().Sign_EKU_restriction;
  if (!Params.SelfCert.empty()) {
    const std::string File = WideToAnsi(Params.SelfCert);
    if (!Restriction.empty()) {
      std::wstring EKU;
      int32_t Status = GetExtKeyUsageByCertFile(Params.SelfCert, EKU);
      if (Status != 0) return Status;
      if (!IsEKUAllowed(Restriction, EKU)) return kMProEKURestricted;
    }
    return MPro.FAddSigner(SignCtx, 0, File.c_str(), nullptr);
  }
  const void* Buf = nullptr;
  int32_t Len = 0;
  if (!LockSelfCertificate(Buf, Len)) return kMProNoSelfCertificate;
  int32_t Status = kMProEKURestricted;
  try {
    if (IsEKUAllowed(Restriction, SelfCertData.ExtKeyUsage)) {
      const std::string Serial = WideToAnsi(SelfCertData.SN);
      Status = MPro.FAddSigner(SignCtx, 2, Serial.c_str(), nullptr);
    }
  } catch (...) {
    UnLockSelfCertificate();
    throw;
  }
  UnLockSelfCertificate();
  return Status;
}

// --- Certificates -----------------------------------------------------------------------

bool TMProDLL::IsUIDBySerial() const {
  std::lock_guard<std::mutex> G(FParamsLock);
  return Params.UIDType == L"SN";
}

int32_t TMProDLL::GetCertificateContext(void*& Ctx, int32_t Kind, const void* Source,
                                        int32_t Length) {
  Ctx = nullptr;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  Ctx = MPro.FMP_GetCertificateContext(Kind, Source, Length);
  return Ctx != nullptr ? 0 : MPro.FGetMessageProLastError();
}

int32_t TMProDLL::GetRequestContext(void*& Ctx, int32_t Kind, const void* Source, int32_t Length) {
  Ctx = nullptr;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  Ctx = MPro.FMP_GetRequestContext(Kind, Source, Length);
  return Ctx != nullptr ? 0 : MPro.FGetMessageProLastError();
}

bool TMProDLL::GetCertInfoEX(const std::wstring& FileName, TMProCertInfo& Info, int32_t& Status) {
  std::memset(&Info, 0, sizeof(Info));
  MPro.FClearLastTokenError();
  if (!CheckInitialized(Status)) return false;
  const std::string File = WideToAnsi(FileName);
  if (CheckMProResult(Status, MPro.FGetCertificateInfoEx(File.c_str(), &Info), L"")) return true;
  MPro.FFreeCertificateInfo(&Info);
  std::memset(&Info, 0, sizeof(Info));
  LogText(FormatW(kCertInfoError, static_cast<int>(Status)));
  return false;
}

bool TMProDLL::GetCertInfoBufferEX(const void* Buffer, int32_t Size, TMProCertInfo& Info,
                                   int32_t& Status) {
  std::memset(&Info, 0, sizeof(Info));
  MPro.FClearLastTokenError();
  if (!CheckInitialized(Status)) return false;
  LogText(FormatW(kCertInfoBufSize, static_cast<int>(Size)));
  LogText(kCertInfoBufBefore);
  const int32_t Code = MPro.FGetCertificateInfoBufferEx(Buffer, Size, &Info);
  LogText(kCertInfoBufAfter);
  if (CheckMProResult(Status, Code, L"")) return true;
  MPro.FFreeCertificateInfo(&Info);
  std::memset(&Info, 0, sizeof(Info));
  LogText(FormatW(kCertInfoBufError, static_cast<int>(Status)));
  return false;
}

int32_t TMProDLL::GetRequestInfoBuf(const void* Buffer, int32_t Size, void*& Info) {
  Info = nullptr;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  return MPro.FGetRequestInfoBuffer(Buffer, Size, &Info);
}

int32_t TMProDLL::GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID) {
  UID.clear();
  if (IsUIDBySerial()) {
    const std::string File = WideToAnsi(FileName);
    TToolkitBuffer Serial{MPro.FGetCertificateSerial(File.c_str())};
    if (Serial.P == nullptr) return MPro.FGetMessageProLastError();
    UID = AnsiToWide(static_cast<const char*>(Serial.P));
    return 0;
  }
  TCertInfoHolder H;
  int32_t Status = 0;
  if (!GetCertInfoEX(FileName, H.Info, Status)) return Status;
  H.Filled = true;
  UID = Utf8ToText(H.Info.CommonName());
  return 0;
}

int32_t TMProDLL::GetUIDByCertBuffer(const void* Buffer, int32_t Size, std::wstring& UID) {
  UID.clear();
  if (IsUIDBySerial()) {
    TToolkitBuffer Serial{MPro.FGetCertificateSerialBuffer(Buffer, Size)};
    if (Serial.P == nullptr) return MPro.FGetMessageProLastError();
    UID = AnsiToWide(static_cast<const char*>(Serial.P));
    return 0;
  }
  TCertInfoHolder H;
  int32_t Status = 0;
  if (!GetCertInfoBufferEX(Buffer, Size, H.Info, Status)) return Status;
  H.Filled = true;
  UID = Utf8ToText(H.Info.CommonName());
  return 0;
}

int32_t TMProDLL::ParseCertificate(const void* CertBuffer, int32_t CertSize, std::wstring& UID,
                                   std::wstring& SN, std::wstring& CN) {
  UID.clear();
  SN.clear();
  CN.clear();
  TCertInfoHolder H;
  int32_t Status = 0;
  if (!GetCertInfoBufferEX(CertBuffer, CertSize, H.Info, Status)) return Status;
  H.Filled = true;
  SN = H.Info.SerialNumber() ? AnsiToWide(H.Info.SerialNumber()) : std::wstring();
  CN = Utf8ToText(H.Info.CommonName());
  UID = IsUIDBySerial() ? SN : CN;
  LogText(FormatW(kParseUID, UID.c_str()));
  LogText(FormatW(kParseSN, SN.c_str()));
  LogText(FormatW(kParseCN, CN.c_str()));
  return 0;
}

int32_t TMProDLL::AddCertToStore(const std::wstring& UID, const std::wstring& SN,
                                 const void* Buffer, int32_t Size) {
  CertStorePub.AddCertificate(UID, SN, Buffer, Size);
  return 0;
}

int32_t TMProDLL::ReloadCertificate(const void* CertBuffer, int32_t CertSize) {
  std::wstring UID, SN, CN;
  int32_t Status = ParseCertificate(CertBuffer, CertSize, UID, SN, CN);
  if (Status != 0) return Status;
  return AddCertToStore(UID, SN, CertBuffer, CertSize);
}

int32_t TMProDLL::AddCAToStore(const std::wstring& SN, const void* Buffer, int32_t Size) {
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  if (CheckMProResult(Status, MPro.FAddCAFromBuffer(Buffer, Size), L"")) {
    CertStoreCA.AddCertificate(SN, SN, Buffer, Size);
    LogText(FormatW(kAddCAOk, SN.c_str()));
  } else {
    LogText(FormatW(kAddCAError, SN.c_str(), static_cast<int>(Status)));
  }
  return Status;
}

int32_t TMProDLL::LoadCACertificate(const void* CertBuffer, int32_t CertSize) {
  LogText(kLoadCAStart);
  std::wstring UID, SN, CN;
  int32_t Status = ParseCertificate(CertBuffer, CertSize, UID, SN, CN);
  if (Status != 0) return Status;
  LogText(FormatW(kLoadCAParsed, UID.c_str(), SN.c_str(), CN.c_str()));
  Status = AddCAToStore(SN, CertBuffer, CertSize);
  if (Status == 0) LogText(FormatW(kLoadCAOk, SN.c_str()));
  return Status;
}

void TMProDLL::GetExtKeyUsageByContext(void* Ctx, std::wstring& EKU) {
  EKU.clear();
  for (int32_t Index = 0;; ++Index) {
    void* Value = nullptr;
    int32_t Length = 0;
    if (MPro.FMP_GetCertificateContextParam(Ctx, kEkuParam, Index, &Value, &Length) != 0) break;
    TToolkitBuffer Hold{Value};
    std::string Text;
    if (Value != nullptr && Length > 0) {
      Text.assign(static_cast<const char*>(Value), static_cast<size_t>(Length));
      Text.resize(std::strlen(Text.c_str()));
    }
    if (Text.empty()) continue;
    if (!EKU.empty()) EKU += L";";
    EKU += Utf8ToText(Text.c_str());
  }
}

int32_t TMProDLL::GetExtKeyUsageByCert(const void* Cert, int32_t Ln, std::wstring& EKU) {
  EKU.clear();
  TCertContext C;
  int32_t Status = GetCertificateContext(C.Ctx, kMProSourceBuffer, Cert, Ln);
  if (Status != 0) return Status;
  GetExtKeyUsageByContext(C.Ctx, EKU);
  return 0;
}

int32_t TMProDLL::GetExtKeyUsageByCertFile(const std::wstring& CertPath, std::wstring& EKU) {
  EKU.clear();
  TCertContext C;
  const std::string File = WideToAnsi(CertPath);
  int32_t Status = GetCertificateContext(C.Ctx, kMProSourceFile, File.c_str(), 0);
  if (Status != 0) return Status;
  GetExtKeyUsageByContext(C.Ctx, EKU);
  return 0;
}

// --- Key and token paths ------------------------------------------------------------------

TMProKeyLocation TMProDLL::KeyLocation() const {
  std::lock_guard<std::mutex> G(FLocationLock);
  return FLocation;
}

bool TMProDLL::PublishKeyLocation(const TMProKeyLocation& Location) {
  std::lock_guard<std::mutex> G(FLocationLock);
  bool Changed = false;
  if (FLocation.ReaderName != Location.ReaderName) FLocation.ReaderName = Location.ReaderName, Changed = true;
  if (FLocation.TokenSlot != Location.TokenSlot) FLocation.TokenSlot = Location.TokenSlot, Changed = true;
  if (FLocation.RealSecDir != Location.RealSecDir) FLocation.RealSecDir = Location.RealSecDir, Changed = true;
  if (FLocation.RealSecKey != Location.RealSecKey) FLocation.RealSecKey = Location.RealSecKey, Changed = true;
  return Changed;
}

void TMProDLL::GetSecKeyLocation(std::wstring& Path) const {
  const TMProKeyLocation L = KeyLocation();
  Path = Params.UseRealSecKey ? L.RealSecKey : L.RealSecDir;
}

void TMProDLL::GetKeyContainerDir(std::string& Dir) const {
  const TMProKeyLocation L = KeyLocation();
  if (Params.UseRealSecKey)
    ExtractPSEDir(WideToAnsi(L.RealSecKey), Dir);
  else
    Dir = WideToAnsi(L.RealSecDir);
}

bool IsEKUAllowed(const std::wstring& Restrictions, const std::wstring& EKU) {
  if (EKU.empty() || Restrictions.empty()) return true;
  std::vector<std::wstring> Items;
  DecodeUIDsList(Restrictions.c_str(), Items);
  const std::wstring Values = L";" + EKU + L";";
  for (const std::wstring& Item : Items)
    if (Values.find(L";" + Item + L";") != std::wstring::npos) return false;
  return true;
}

namespace {

// Beginnings of token paths and the prefix each gives, in the order tested.
struct TTokenPrefixRow {
  const wchar_t* Start;
  const wchar_t* Prefix;
};
const TTokenPrefixRow kTokenPrefixes[] = {
    {L"ETOKEN:", L"ETOKEN"},
    {L"RUTOKEN:", L"RUTOKEN"},
    {L"IKEY:", L"IKEY"},
    {L"PKCS11:\\RTPKCS11ECP", L"PKCS11:\\RTPKCS11ECP"},
    {L"PKCS11:\\ETPKCS11G", L"PKCS11:\\JCPKCS11"},
    {L"PKCS11:\\JCPKCS11", L"PKCS11:\\JCPKCS11"},
};

// The device words a token path begins with, in the order tested.
const char* const kTokenWords[] = {"ETOKEN", "RUTOKEN", "IKEY", "PKCS11"};

}  // namespace

void TokenPrefixFromPath(const std::wstring& Path, std::wstring& Prefix) {
  Prefix.clear();
  for (const TTokenPrefixRow& Row : kTokenPrefixes)
    if (StartsWithText(Path, Row.Start)) {
      Prefix = Row.Prefix;
      return;
    }
}

void NormalizeTokenPath(const std::wstring& Path, std::wstring& Result) {
  Result = UpperText(Path);
  if (!StartsWithText(Path, L"PKCS11")) return;
  const std::wstring From = L"ETPKCS11G", To = L"JCPKCS11";
  for (size_t P = Result.find(From); P != std::wstring::npos; P = Result.find(From, P + To.size()))
    Result.replace(P, From.size(), To);
}

bool StartsWithText(const std::wstring& Text, const std::wstring& Prefix) {
  return UpperText(Text).compare(0, Prefix.size(), Prefix) == 0 && Text.size() >= Prefix.size();
}

bool IsTokenPath(const std::wstring& Path) {
  for (const char* Word : kTokenWords)
    if (StartsWithText(Path, AnsiToWide(Word))) return true;
  return false;
}

bool SplitTokenPath(const std::string& Path, std::string& Prefix, std::string& Rest, int32_t& Slot) {
  Prefix.clear();
  Rest.clear();
  Slot = -1;
  const std::string Upper = UpperText(Path);
  for (const char* Word : kTokenWords) {
    const size_t N = std::strlen(Word);
    if (Upper.compare(0, N, Word) != 0) continue;
    Prefix = Word;
    const size_t Colon = Path.find(':');
    if (Colon != std::string::npos && Colon >= N) {
      int32_t Value = 0;
      Slot = TryParseInt(AnsiToWide(Path.substr(N, Colon - N)), Value) ? Value : -1;
      Rest = Path.substr(Colon + 1);
    }
    return true;
  }
  return false;
}

void ExtractPSEDir(const std::string& Path, std::string& Dir) {
  Dir.clear();
  const size_t Last = Path.find_last_of("\\/");
  if (Last == std::string::npos || Last == 0) return;
  size_t End = Last;
  if (UpperText(Path.substr(0, 6)) != "PKCS11") {
    const size_t Before = Path.find_last_of("\\/", Last - 1);
    if (Before != std::string::npos && Before != 0) End = Before;
  }
  Dir = Path.substr(0, End + 1);
}
