// Signing, verification, encryption and decryption through the toolkit, and
// the public certificates that verification and encryption look signers and
// recipients up in.
//
// Each operation runs as one toolkit operation of its binding object (the
// process-wide settings lock held and the object's algorithms set) inside the
// key-material lock. The toolkit's verification flags and its insert-
// certificate switch are changed for one call and always set back.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "MProScope.h"
#include "SysUtils.h"

namespace {

const wchar_t kSignFlags[] = L"SignData - SetCertificateVerifyFlags %x or %x = %x";
const wchar_t kSignResult[] = L"SignData - Result=%d";
const wchar_t kSignFlagsBack[] = L"SignData - Re SetCertificateVerifyFlags %x";
const wchar_t kInsertOn[] = L"ISignData. InsertCertificateToSign ON";
const wchar_t kInsertOff[] = L"ISignData. InsertCertificateToSign OFF";
const wchar_t kVerifyFlags[] = L"VerifyData - SetCertificateVerifyFlags %x or %x = %x";
const wchar_t kVerifyNewResult[] = L"VerifyData - Set new Result=%d";
const wchar_t kNoSignerCert[] =
    L"CheckSignatureExtKeyUsage - Can not read signer certificate (code %d)";
const wchar_t kNoSignerEku[] =
    L"CheckSignatureExtKeyUsage - Can not GetExtKeyUsageByCert (code %d)";
const wchar_t kNothingToDecrypt[] = L"Data to decrypt is nil";
const wchar_t kCAsCleared[] = L"ClearEngineCash - CertStoreCA.Clear called";
const wchar_t kOpRelaxed[] = L"VerifyDataWOCheckValidity";
const wchar_t kOpClear[] = L"ClearEngineCash";

// Bits VerifyData adds for its single retry, which runs only when one of them is missing: flags
// 0x1 give 0x1 & 0xB = 0x1, not 0xB, so the retry runs with 0x1 | 0xB = 0xB; flags 0xF already
// hold all of them and get no retry.
const uint32_t kRetryFlags = 0xB;
const uint32_t kRelaxedFlags = 0x3;
const int32_t kSignedData = 1;
const int32_t kKindSerial = 2;
const int32_t kKindBuffer = 4;

// The UID into the caller's buffer, which holds kMProMaxUIDLength characters
// and the terminator; a longer UID is cut there.
void CopyUID(const std::wstring& UID, wchar_t* Target) {
  if (Target == nullptr) return;
  const size_t N = std::min(UID.size(), static_cast<size_t>(kMProMaxUIDLength));
  std::memcpy(Target, UID.c_str(), N * sizeof(wchar_t));
  // N is at most kMProMaxUIDLength, so the terminator lands at most in the buffer's last slot; a
  // 40-character UID with a limit of 32 keeps its first 32.
  Target[N] = L'\0';
}

}  // namespace

// --- Signing -------------------------------------------------------------------------

int32_t TMProDLL::SignData(TDateTime NewSKeyTimeOut, void* Data, int32_t Size, void* SignBuf,
                           int32_t& SignSize, bool bTest) {
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  // LockCryptoOperations gets (true, false) here and in DecodeData, (false, true) in VerifyData
  // and GetCertificateByUID, and (true, true) in EncodeData; a false return leaves its reason in
  // Status.
  if (!LockCryptoOperations(true, false, Status, NewSKeyTimeOut)) return Status;
  // Restore is declared after Unlock, so the flags are set back before the key-material lock is
  // released.
  auto Unlock = Finally([&] { UnLockCryptoOperations(); });
  const uint32_t OldFlags = MPro.FGetCertificateVerifyFlags();
  const uint32_t Wanted = UserParams().CertificateVerifyFlagOnSign;
  // Only missing bits count as a change: old 0x5 with wanted 0x4 gives 0x5 & 0x4 = 0x4, so nothing
  // is set or restored; old 0x1 gives 0x0, so 0x5 is set for the call and 0x1 restored after it.
  const bool Changed = (OldFlags & Wanted) != Wanted;
  if (Changed) {
    MPro.FSetCertificateVerifyFlags(OldFlags | Wanted);
    LogText(FormatW(kSignFlags, OldFlags, Wanted, OldFlags | Wanted));
  }
  auto Restore = Finally([&] {
    if (!Changed) return;
    MPro.FSetCertificateVerifyFlags(OldFlags);
    LogText(FormatW(kSignFlagsBack, OldFlags));
  });
  Status = ISignData(Data, Size, SignBuf, SignSize, bTest);
  LogText(FormatW(kSignResult, static_cast<int>(Status)));
  return Status;
}

int32_t TMProDLL::ISignData(void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest) {
  MPro.FClearLastTokenError();
  // A test run skips the data check because it returns right after adding the signer and never
  // reads Data.
  if (!bTest && (Data == nullptr || Size <= 0)) return kMProNoData;
  int32_t Status = CheckHardwareDigestReader();
  if (Status != 0) return Status;
  TMProUserParams User = UserParams();
  std::wstring KeyPath;
  GetSecKeyLocation(KeyPath);
  Status = CheckSecretKeyDeviceID(WideToAnsi(Params.TokenPrefix), WideToAnsi(KeyPath),
                                  User.TokenID, false);
  if (Status != 0) return Status;
  void* Ctx = MPro.FGetSignCTX();
  if (Ctx == nullptr) return kMProNoContext;
  const bool Insert = User.IncludeCertInSign;
  // Registered before the switch is turned on, so every later return frees the context and, when
  // Insert is true, sets the switch back to 0 even if turning it on failed.
  auto Free = Finally([&] {
    MPro.FFreeSignCTX(Ctx);
    if (Insert) {
      MPro.FInsertCertificateToSign(0);
      LogText(kInsertOff);
    }
  });
  if (Insert && MPro.FInsertCertificateToSign(1) == 0) LogText(kInsertOn);
  Status = SyncHardwareDigestFlag();
  if (Status != 0) return Status;
  Status = AddSelfSigner(Ctx);
  // A test ends with the status of adding this user as signer, before anything is signed or
  // written.
  if (Status != 0 || bTest) return Status;
  if (SignBuf != nullptr) {
    // Detached: SignSize goes in as SignBuf's room, kMProDetachedSignatureCapacity, and comes back
    // as the signature's length; the last argument is 1 on this path and 0 on the attached one.
    SignSize = kMProDetachedSignatureCapacity;
    void* Out = SignBuf;
    return SignBuffer(Ctx, Data, Size, &Out, &SignSize, 1);
  }
  void* Out = Data;
  return SignBuffer(Ctx, Data, Size, &Out, &SignSize, 0);
}

// --- Verification ----------------------------------------------------------------------

int32_t TMProDLL::VerifyData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size,
                             const void* SignBuf, int32_t SignSize, wchar_t* UID) {
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  if (!LockCryptoOperations(false, true, Status, NewSKeyTimeOut)) return Status;
  std::wstring SignerUID;
  {
    auto Unlock = Finally([&] { UnLockCryptoOperations(); });
    Status = IVerifyData(Data, Size, SignerUID, SignSize, SignBuf);
    if (Status != 0) {
      const uint32_t Flags = MPro.FGetCertificateVerifyFlags();
      // Retried once only when the first attempt failed and the flags lack some kRetryFlags bit;
      // with all of them set the first failure is returned as it is.
      if ((Flags & kRetryFlags) != kRetryFlags) {
        MPro.FSetCertificateVerifyFlags(Flags | kRetryFlags);
        // Built after the set, so the old flags come back when this block ends, before Unlock
        // runs.
        auto Restore = Finally([&] { MPro.FSetCertificateVerifyFlags(Flags); });
        LogText(FormatW(kVerifyFlags, Flags, kRetryFlags, Flags | kRetryFlags));
        // The answer stays a failure whatever the retry gives: an attached
        // message keeps its place in the caller's buffer.
        std::vector<uint8_t> Saved;
        const int32_t SavedSize = Size;
        if (SignBuf == nullptr && Data != nullptr && Size > 0)
          Saved.assign(static_cast<uint8_t*>(Data), static_cast<uint8_t*>(Data) + Size);
        std::wstring RetryUID;
        // RetryUID is dropped: Status is non-zero on entry and only ever replaced by another
        // non-zero code, so no UID is copied after a retry.
        const int32_t Retry = IVerifyData(Data, Size, RetryUID, SignSize, SignBuf);
        // Only a failing retry replaces the code: first 5 and retry 0 keep 5, retry 7 gives 7.
        if (Retry != 0) {
          Status = Retry;
          LogText(FormatW(kVerifyNewResult, static_cast<int>(Status)));
        }
        if (!Saved.empty()) {
          std::memcpy(Data, Saved.data(), Saved.size());
          Size = SavedSize;
        }
      }
    }
  }
  if (Status == 0) CopyUID(SignerUID, UID);
  return Status;
}

int32_t TMProDLL::VerifyDataWOCheckValidity(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size,
                                            const void* SignBuf, int32_t SignSize, wchar_t* UID) {
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  MPro.FClearLastTokenError();
  std::wstring SignerUID;
  {
    // Runs under the cache's write section instead of LockCryptoOperations; the crypto data is
    // loaded into the cache only when GetCryptodataFromCache finds it missing.
    CacheBeginWrite(kOpRelaxed);
    auto EndWrite = Finally([&] { CacheEndWrite(kOpRelaxed); });
    if (!GetCryptodataFromCache(false, true)) {
      Status = LoadCryptoDataInCache(false, true, true, NewSKeyTimeOut);
      if (Status != 0) return Status;
    }
    const uint32_t Flags = MPro.FGetCertificateVerifyFlags();
    // Unlike VerifyData the bits are ORed in unconditionally and there is no retry; Restore is
    // built after EndWrite, so the flags are set back before the write section ends.
    MPro.FSetCertificateVerifyFlags(Flags | kRelaxedFlags);
    auto Restore = Finally([&] { MPro.FSetCertificateVerifyFlags(Flags); });
    Status = IVerifyData(Data, Size, SignerUID, SignSize, SignBuf);
  }
  if (Status == 0) CopyUID(SignerUID, UID);
  return Status;
}

int32_t TMProDLL::IVerifyData(void* Data, int32_t& Size, std::wstring& SignerUID, int32_t SignSize,
                              const void* SignBuf) {
  MPro.FClearLastTokenError();
  SignerUID.clear();
  if (Data == nullptr) return kMProNoData;
  void* Ctx = MPro.FGetSignCTX();
  if (Ctx == nullptr) return kMProNoContext;
  auto Free = Finally([&] { MPro.FFreeSignCTX(Ctx); });
  std::wstring FirstUID;
  // Each signer's certificate is taken from the public store by serial number and added to the
  // context; FirstUID is the store UID of the first signature's signer.
  int32_t Status = AddSignersOfMessage(Ctx, Data, FirstUID, SignSize, SignBuf, Size);
  if (Status != 0) return Status;
  // The content of an attached message lands in a buffer of the same size
  // and replaces the message only when the signature holds, so that a failed
  // check leaves the caller's message whole (for the retry, and for the
  // caller).
  std::vector<uint8_t> Content;
  int32_t ContentSize = Size;
  if (SignBuf != nullptr) {
    Status = MPro.FCheckBufferSignEx(Ctx, SignBuf, SignSize, nullptr, nullptr, 0, Data, Size);
  } else {
    // At least one byte, so the buffer has storage even for a Size of zero or less.
    Content.assign(static_cast<size_t>(Size > 0 ? Size : 1), 0);
    void* Out = Content.data();
    // ContentSize goes in as Content's room, which equals Size, and comes back as the content's
    // length.
    Status = MPro.FCheckBufferSignEx(Ctx, Data, Size, &Out, &ContentSize, 1, nullptr, Size);
  }
  // When the toolkit counts any signature, the first signature's own status replaces the check's
  // result; only signature 0 is judged, and its EKU is tested only if that status is 0.
  if (MPro.FGetSignatureCount(Ctx) > 0) {
    SignerUID = FirstUID;
    Status = MPro.FGetSignatureStatus(Ctx, 0);
    if (Status == 0) Status = CheckSignatureExtKeyUsage(Ctx, 0);
  }
  if (Status == 0 && SignBuf == nullptr) {
    // The content replaces the message only if it fits the caller's Size bytes: a 300-byte message
    // with 120 bytes of content leaves Size 120; a negative or larger length gives kMProNoData and
    // leaves Data untouched.
    if (ContentSize < 0 || ContentSize > Size) return kMProNoData;
    std::memcpy(Data, Content.data(), static_cast<size_t>(ContentSize));
    Size = ContentSize;
  }
  return Status;
}

int32_t TMProDLL::AddSignersOfMessage(void* SignCtx, const void* Data, std::wstring& SignerUID,
                                      int32_t SignSize, const void* SignBuf, int32_t Size) {
  const void* Message = SignBuf != nullptr ? SignBuf : Data;
  const int32_t Length = SignBuf != nullptr ? SignSize : Size;
  int32_t Type = 0;
  void* P7 = nullptr;
  // Set up before parsing, so the PKCS#7 context is freed on every return once it exists.
  auto Free = Finally([&] {
    if (P7 != nullptr) MPro.FFreePKCS7CTX(P7);
  });
  if (Message == nullptr || Length <= 0) return kMProNotSigned;
  const int32_t Code = MPro.FGetPKCS7TypeBufferEx(Message, Length, &Type, &P7);
  // A parse error, a type other than signed data or no signature all read as kMProNotSigned.
  if (Code != 0 || Type != kSignedData || MPro.FGetPKCS7SignatureNumber(P7) <= 0)
    return kMProNotSigned;
  int32_t Result = kMProNotSigned;
  // Walks serials until the toolkit yields none, stopping with the code of the first signer that
  // is unknown or cannot be added; with no serial at index 0 the result stays kMProNotSigned.
  for (int32_t Index = 0;; ++Index) {
    TToolkitText Serial{MPro.FGetPKCS7SignatureSerial(P7, Index)};
    if (Serial.P == nullptr) break;
    const std::wstring SN = AnsiToWide(Serial.P);
    std::wstring RealUID;
    Result = AddSignerCertificate(SignCtx, SN, RealUID);
    if (Result != 0) break;
    if (Index == 0) SignerUID = RealUID;
  }
  return Result;
}

int32_t TMProDLL::AddSignerCertificate(void* SignCtx, const std::wstring& SN,
                                       std::wstring& RealUID) {
  const void* Buf = nullptr;
  int32_t Len = 0;
  if (!CertStorePub.LockCertificateEx(SN, Buf, Len, RealUID)) return kMProSignerUnknown;
  // The certificate stays locked until FAddSigner has taken it from Buf.
  auto Unlock = Finally([&] { CertStorePub.UnLockCertificate(); });
  return MPro.FAddSigner(SignCtx, kKindBuffer, Buf, &Len);
}

int32_t TMProDLL::CheckSignatureExtKeyUsage(void* SignCtx, int32_t Index) {
  const std::wstring Restriction = UserParams().Sign_EKU_restriction;
  // With no restriction configured every signer passes and its certificate is not read.
  if (Restriction.empty()) return 0;
  TToolkitBuf Cert;
  int32_t Code = MPro.FGetSignatureCertInBuffer(SignCtx, Index, &Cert.P, &Cert.Len);
  if (Code != 0) {
    LogText(FormatW(kNoSignerCert, static_cast<int>(Code)));
    return Code;
  }
  std::wstring EKU;
  Code = GetExtKeyUsageByCert(Cert.P, Cert.Len, EKU);
  if (Code != 0) {
    LogText(FormatW(kNoSignerEku, static_cast<int>(Code)));
    return Code;
  }
  return IsEKUAllowed(Restriction, EKU) ? 0 : kMProEKURestricted;
}

// --- Encryption and decryption ------------------------------------------------------------

int32_t TMProDLL::EncodeData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size, const wchar_t* UID) {
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  if (!LockCryptoOperations(true, true, Status, NewSKeyTimeOut)) return Status;
  auto Unlock = Finally([&] { UnLockCryptoOperations(); });
  return IEncodeData(Data, Size, UID != nullptr ? UID : L"");
}

int32_t TMProDLL::IEncodeData(void* Data, int32_t& Size, const std::wstring& UIDs) {
  MPro.FClearLastTokenError();
  if (Data == nullptr) return kMProNoData;
  void* Ctx = MPro.FGetCipherCTX();
  if (Ctx == nullptr) return kMProNoContext;
  auto Free = Finally([&] { MPro.FFreeCipherCTX(Ctx); });
  std::wstring Recipients = UIDs;
  if (Recipients.empty()) {
    const int32_t Code = GetCurrentUID(Recipients);
    if (Code != 0) return Code;
  }
  std::vector<std::wstring> List;
  if (DecodeUIDsList(Recipients.c_str(), List) == 0) return kMProNoRecipients;
  int32_t Count = 0;
  // Stops at the first unknown or refused UID; those added before it go with the context.
  const int32_t Code = AddRecipients(Ctx, List, Count);
  if (Code != 0) return Code;
  const int32_t OldSize = Size;
  // Room grows by kMProEncodeGrowth per recipient: 3 recipients and 1000 bytes give 1000 + 3 *
  // kMProEncodeGrowth; the ciphertext is written over Data, whose buffer is taken to have that
  // room.
  Size = Size + kMProEncodeGrowth * Count;
  void* Out = Data;
  return MPro.FEncryptBuffer(Ctx, Data, OldSize, &Out, &Size);
}

int32_t TMProDLL::AddRecipients(void* CipherCtx, const std::vector<std::wstring>& UIDList,
                                int32_t& Count) {
  Count = 0;
  for (const std::wstring& UID : UIDList) {
    const int32_t Code = AddRecipientByUID(CipherCtx, UID);
    if (Code != 0) return Code;
    ++Count;
  }
  return 0;
}

int32_t TMProDLL::AddRecipientByUID(void* CipherCtx, const std::wstring& UID) {
  const void* Buf = nullptr;
  int32_t Len = 0;
  // Recipients are found by UID, signers by serial number; an unknown UID gives
  // kMProRecipientUnknown.
  if (!CertStorePub.LockCertificate(UID, Buf, Len)) return kMProRecipientUnknown;
  auto Unlock = Finally([&] { CertStorePub.UnLockCertificate(); });
  return MPro.FAddRecipient(CipherCtx, kKindBuffer, Buf, &Len);
}

int32_t TMProDLL::DecodeData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size, wchar_t* UID) {
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  if (!LockCryptoOperations(true, false, Status, NewSKeyTimeOut)) return Status;
  auto Unlock = Finally([&] { UnLockCryptoOperations(); });
  return IDecodeData(Data, Size, UID);
}

int32_t TMProDLL::IDecodeData(void* Data, int32_t& Size, wchar_t* UID) {
  MPro.FClearLastTokenError();
  if (Data == nullptr) {
    LogText(kNothingToDecrypt);
    return kMProNoData;
  }
  if (UID != nullptr) UID[0] = L'\0';
  void* Out = Data;
  // Decrypts in place: the plaintext goes over Data and Size becomes its length.
  const int32_t Result = MPro.FDecryptBuffer(Data, Size, &Out, &Size);
  // On code 125 while the object's bad-password flag is set, the wrong-password bookkeeping starts
  // afresh.
  if (Result == 125 && FBadKeyPasswordFlag) InitKeyPasswordState();
  return Result;
}

// --- Certificates ------------------------------------------------------------------------

int32_t TMProDLL::GetCRLIssuerName(const std::wstring& CRL_File, std::wstring& Name) {
  Name.clear();
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  TToolkitText Issuer{MPro.FGetCRLIssuer(WideToAnsi(CRL_File).c_str())};
  if (Issuer.P == nullptr) return kMProNoData;
  Name = AnsiToWide(Issuer.P);
  return 0;
}

int32_t TMProDLL::GetCertificateByUID(TDateTime NewSKeyTimeOut, const wchar_t* UID,
                                      void*& CertBuffer, int32_t& CertSize) {
  CertBuffer = nullptr;
  CertSize = 0;
  if (UID == nullptr) return kMProNoData;
  int32_t Status = 0;
  TMProOperationScope Op(*this, Status);
  if (Status != 0) return Status;
  if (!LockCryptoOperations(false, true, Status, NewSKeyTimeOut)) return Status;
  auto Unlock = Finally([&] { UnLockCryptoOperations(); });
  return CopyPubCertificate(UID, CertBuffer, CertSize);
}

int32_t TMProDLL::CopyPubCertificate(const std::wstring& UID, void*& CertBuffer, int32_t& CertSize) {
  return CertStorePub.CopyCertificate(UID, CertBuffer, CertSize) ? 0 : kMProRecipientUnknown;
}

void TMProDLL::ClearEngineCash() {
  {
    CacheBeginWrite(kOpClear);
    auto EndWrite = Finally([&] { CacheEndWrite(kOpClear); });
    // Cached crypto data and the toolkit's CAs are dropped only when the cache exists, inside the
    // write section.
    if (FSecCryptodataCacheExists) {
      ResetCryptodataCache();
      MPro.FClearCAs();
    }
  }
  // The CA store is cleared in every case, after the write section ends.
  CertStoreCA.Clear();
  LogText(kCAsCleared);
}

void TMProDLL::RemoveCertificate(const std::wstring& UID) { CertStorePub.RemoveCertificate(UID); }

bool TMProDLL::CheckSelfCertificateLoaded() {
  if (!Params.SelfCert.empty()) return true;
  const void* Buf = nullptr;
  int32_t Len = 0;
  if (!LockSelfCertificate(Buf, Len)) return false;
  // Only the length matters: the lock is released at once, and an empty certificate counts as not
  // loaded.
  UnLockSelfCertificate();
  return Len > 0;
}

void TMProDLL::LoadPubCertificateFile(const std::wstring& FileName) {
  std::vector<uint8_t> Buf(static_cast<size_t>(kMProMaxCertificateLength));
  int32_t Size = kMProMaxCertificateLength;
  // An unreadable, empty or unparsable file is skipped without an error.
  if (!ReadFileToBuffer(FileName, Buf.data(), Size) || Size <= 0) return;
  std::wstring UID, SN, CN;
  if (ParseCertificate(Buf.data(), Size, UID, SN, CN) != 0) return;
  AddCertToStore(UID, SN, Buf.data(), Size);
}

void TMProDLL::LoadPubDirectory() {
  if (!Params.SelfCert.empty()) LoadPubCertificateFile(Params.SelfCert);
  if (Params.PubDir.empty()) return;
  for (const wchar_t* Ext : {L"cer", L"pem"}) {
    std::vector<std::wstring> Files;
    FindFilesByExtension(Params.PubDir, Ext, Files, false);
    for (const std::wstring& File : Files) LoadPubCertificateFile(File);
  }
}

void TMProDLL::EnsurePubDirectoryLoaded() {
  CertStorePub.LockRead();
  auto Unlock = Finally([&] { CertStorePub.UnlockRead(); });
  if (CertStorePub.IsDirLoaded()) return;
  CertStorePub.StartDirLoad();
  try {
    LoadPubDirectory();
  } catch (...) {
    CertStorePub.RollBackDirLoad();
    throw;
  }
  CertStorePub.CommitDirLoad();
}
