#pragma once
// TMProDLL: the binding object of engine_mpro, one per key and certificate
// configuration, shared by the engine objects of that configuration. It holds
// the configuration, the own certificate, the CA and public certificate
// stores, the locks of the key material, and the key-path helpers.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Co_types.h"
#include "Cryp_dll.h"
#include "RGenUtil.h"
#include "RWSyncs.h"
#include "crtstore.h"
#include "mpro_h.h"

// The configuration of a binding object (filled by the engine).
struct TMProSecKeysParams {
  std::wstring SelfCert;    // own certificate file; empty: held in memory
  std::wstring IniSecDir;   // configured key location
  std::wstring RealSecDir;  // resolved key-container location
  bool UseRealSecKey = false;
  std::wstring RealSecKey;  // resolved key file
  std::wstring PubDir;
  std::wstring CADir;
  std::wstring CRLDir;
  std::wstring CipherAlg;
  std::wstring DigestAlg;
  std::wstring UIDType;  // "SN": by serial number; else by common name
  std::wstring TokenPrefix;
  int32_t TokenSlot = -1;
  std::string ReaderName;
  bool UseHardwareDigest = false;
  bool IncludeCertInSign = false;
  uint32_t CertificateVerifyFlagOnSign = 0;
  bool CheckKeyTimeOut = false;
  std::string TokenID;
  std::wstring Sign_EKU_restriction;
};

// The key location a resolution gives (the fields of the same names in
// TMProSecKeysParams).
struct TMProKeyLocation {
  std::string ReaderName;
  int32_t TokenSlot = -1;
  std::wstring RealSecDir;
  std::wstring RealSecKey;
};

// The location fields of a record, and the record with other ones.
TMProKeyLocation KeyLocationOf(const TMProSecKeysParams& P);
void SetKeyLocationOf(TMProSecKeysParams& P, const TMProKeyLocation& L);

// The per-user fields of the configuration: the ones SetUserParams takes over
// from each engine object that reaches a shared binding object.
struct TMProUserParams {
  bool IncludeCertInSign = false;
  uint32_t CertificateVerifyFlagOnSign = 0;
  bool CheckKeyTimeOut = false;
  std::string TokenID;
  std::wstring Sign_EKU_restriction;
};

// The parameters of one key generation.
struct TMProKeyGenParams {
  bool SetKeyPassword = false;
  std::wstring ReqPath;
  std::wstring NewKeysPath;
  std::wstring NewKeysSlot;
  std::wstring Country, State, Locality, Organization, OrganizationUnit, CommonName, EMail;
  int32_t RequestType = 0;
  std::wstring Title;
  std::wstring NewKeysAlg;
  std::wstring OGRN, SNILS, INN, INNLE, OGRNIP, SURNAME, GIVENNAME, STREETADDRESS;
  int32_t SetSubjectSignTool = 0;
  std::wstring KeyUsage, ExtendedKeyUsage, CertificatePolicy;
  std::string TokenID;
};

// The own certificate held in memory.
struct TCertData {
  void* Buf = nullptr;  // heap copy (std::malloc), owned by the binding object
  int32_t Len = 0;
  std::wstring SN, CN, UID, ExtKeyUsage;
};

// The toolkit's certificate information: 24 pointer-sized slots, of which the
// binding reads the serial number (8-bit text) and the subject common name
// (UTF-8).
struct TMProCertInfo {
  void* Slots[24];
  const char* SerialNumber() const { return static_cast<const char*>(Slots[1]); }
  const char* CommonName() const { return static_cast<const char*>(Slots[18]); }
};
static_assert(sizeof(TMProCertInfo) == 24 * sizeof(void*));

// Toolkit context kinds: a file name, or a memory buffer.
enum : int32_t { kMProSourceFile = 0, kMProSourceBuffer = 4 };
// No own certificate.
const int32_t kMProNoSelfCertificate = 1003;
// Codes of the message operations and the key-material cache.
const int32_t kMProNoData = 1002;           // no data, or the toolkit returned nothing
const int32_t kMProNoContext = 1004;        // no signing or cipher context
const int32_t kMProKeyNotFound = 1008;      // the own certificate does not belong to the key
const int32_t kMProNotSigned = 127;         // not signed data, or no signature
const int32_t kMProSignerUnknown = 129;     // a signer's certificate is not stored
const int32_t kMProRecipientUnknown = 134;  // a recipient's certificate is not stored
const int32_t kMProNoRecipients = -108;     // the recipient list holds no UID
const int32_t kMProOtherDevice = -131;      // the key is on another token
const int32_t kMProNoTokenSlot = -6;        // no slot for the token location
const int32_t kMProLoadFailed = -102;       // a load that ended without a step's code
const int32_t kMProWorkerFailed = -2;       // an exception (or no start) of a worker thread
const int32_t kMProReaderNoDigest = -9;     // the reader does not compute digests
// Codes of key devices and key generation.
const int32_t kMProCertNotOfKey = -119;       // the certificate is not of the configured key
const int32_t kMProNoTokenSlotForKey = -130;  // no location or no token slot for a container
// Certificate files larger than this are not read.
const int32_t kMProMaxCertificateLength = 16384;
// Capacity of a detached signature, and the growth of an envelope per recipient.
const int32_t kMProDetachedSignatureCapacity = 9216;
const int32_t kMProEncodeGrowth = 1024;
// Characters of a UID that the caller's buffers hold (the terminator not counted).
const int32_t kMProMaxUIDLength = 778;
// The own certificate carries an excluded extended key usage.
const int32_t kMProEKURestricted = -132;

class TMProDLL : public TCrypto_DLL {
 public:
  explicit TMProDLL(const TMProSecKeysParams& CryptoParams);
  ~TMProDLL() override;

  // The configuration's locks. The key location that a resolution gives
  // (ReaderName, TokenSlot, RealSecDir, RealSecKey) is written and copied
  // under FLocationLock, a short lock held for the copy only: a load writes
  // it under the MesproCache write lock, GetTokenID and GetCheckedUID under
  // the read lock, beside the operations that read it. The per-user
  // fields, the UID type and the algorithms are written and read under
  // FParamsLock, which is held for a copy only, so an engine call that
  // refreshes them never waits for a running operation. The other fields are
  // those of the cache's criteria and stay as created (only the key-less
  // object's record is replaced, and its one operation reads the fields of
  // FParamsLock).
  // Replaces the whole record (MesproCache write lock, then FParamsLock).
  void SetParams(const TMProSecKeysParams& CryptoParams);
  // Takes over only the per-user fields (FParamsLock).
  void SetUserParams(const TMProSecKeysParams& CryptoParams);
  // A copy of the record, taken under both locks.
  TMProSecKeysParams GetParams();
  // A copy of the per-user fields.
  TMProUserParams UserParams() const;

  // "[address] Text" to the debug sink when a callback is installed.
  void LogText(const std::wstring& Text) const;

  // The toolkit set-up of this object (once; rerun after a failure).
  int32_t InitializeThreadData();
  bool CheckInitialized(int32_t& Status);
  bool IsInitialized() const { return FInitialized; }
  // Sets this object's algorithms and flags in the toolkit; the caller holds
  // TMProSettingsLock for the whole operation (TMProOperationScope does both).
  int32_t ApplyToolkitSettings();
  // The set-up takes the settings lock and the set-up section: callers that
  // take MesproCache run it (CheckInitialized) before, never under it.

  // Traced locks.
  void InitSectEnter(const std::wstring& Op);
  void InitSectLeave(const std::wstring& Op);
  void CacheBeginRead(const std::wstring& Op);
  void CacheEndRead(const std::wstring& Op);
  void CacheBeginWrite(const std::wstring& Op);
  void CacheEndWrite(const std::wstring& Op);
  // A worker thread that runs a toolkit call for the calling thread borrows
  // that thread's read of the cache for its run, so that the host's password
  // callback on it re-enters the read as the operation's own thread would,
  // also while a writer waits (false when the calling thread reads nothing).
  bool CacheLendRead(DWORD Worker, const std::wstring& Op);
  void CacheEndLoan(DWORD Worker, const std::wstring& Op);
  // The writers that wait for the cache lock (tests see a writer's wait).
  int32_t CacheWaitingWriters();

  // Key-material cache: both flags cleared, the key expires now.
  void ResetCryptodataCache();
  bool IsSecCryptodataCached() const { return FSecCryptodataCacheExists; }
  bool IsPubCryptodataCached() const { return FPubCryptodataCacheExists; }

  // Own certificate.
  bool LockSelfCertificate(const void*& Buf, int32_t& Len);
  void UnLockSelfCertificate();
  bool CopySelfCertificate(void*& Buf, int32_t& Len);
  int32_t GetSelfCertificateContext(void*& Ctx);
  int32_t LoadSelfCertificate(const void* CertBuffer, int32_t CertSize);
  int32_t GetCurrentUID(std::wstring& UID);
  int32_t AddSelfSigner(void* SignCtx);
  TCertData GetSelfCertData();

  // Certificates.
  int32_t GetCertificateContext(void*& Ctx, int32_t Kind, const void* Source, int32_t Length);
  int32_t GetRequestContext(void*& Ctx, int32_t Kind, const void* Source, int32_t Length);
  bool GetCertInfoEX(const std::wstring& FileName, TMProCertInfo& Info, int32_t& Status);
  bool GetCertInfoBufferEX(const void* Buffer, int32_t Size, TMProCertInfo& Info, int32_t& Status);
  int32_t GetRequestInfoBuf(const void* Buffer, int32_t Size, void*& Info);
  int32_t GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID);
  int32_t GetUIDByCertBuffer(const void* Buffer, int32_t Size, std::wstring& UID);
  int32_t ParseCertificate(const void* CertBuffer, int32_t CertSize, std::wstring& UID,
                           std::wstring& SN, std::wstring& CN);
  int32_t AddCertToStore(const std::wstring& UID, const std::wstring& SN, const void* Buffer,
                         int32_t Size);
  int32_t ReloadCertificate(const void* CertBuffer, int32_t CertSize);
  int32_t AddCAToStore(const std::wstring& SN, const void* Buffer, int32_t Size);
  int32_t LoadCACertificate(const void* CertBuffer, int32_t CertSize);

  // Extended key usage of a certificate, its values joined by ";".
  void GetExtKeyUsageByContext(void* Ctx, std::wstring& EKU);
  int32_t GetExtKeyUsageByCert(const void* Cert, int32_t Ln, std::wstring& EKU);
  int32_t GetExtKeyUsageByCertFile(const std::wstring& CertPath, std::wstring& EKU);

  // Reports of certificates and requests (MProDLL_reports.cpp). Mode 1: the
  // certificate parser's report (crtinfo); any other mode: the report built
  // from the toolkit's own parsing. Report texts are key=value lines.
  int32_t GetFixedCertificateReport(const void* Cert, int32_t Ln, std::wstring& Report, int32_t Mode);
  int32_t GetFixedRequestReport(const void* Req, int32_t Ln, std::wstring& Report, int32_t Mode);
  int32_t IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::wstring& ReportStr);
  // The toolkit's whole text of a certificate or request.
  int32_t GetFixedCertificateText(const void* Cert, int32_t Ln, std::wstring& Report);
  int32_t GetFixedRequestText(const void* Req, int32_t Ln, std::wstring& Report);
  int32_t CertificateAndRequestMatchBuffer(const void* Cert, int32_t CertLen, const void* Req, int32_t ReqLen,
                                           bool& aMatchResult);
  // The first signature value of a signed CMS message. Sign null: SignLen :=
  // its length, 0; a SignLen below it: SignLen := the length, 160.
  int32_t GetSignatureValue(const void* CmsBuf, int32_t CmsLen, void* Sign, int32_t& SignLen);

  // Key location of the configuration (copies taken under FLocationLock).
  void GetSecKeyLocation(std::wstring& Path) const;
  void GetKeyContainerDir(std::string& Dir) const;
  TMProKeyLocation KeyLocation() const;
  // Stores a resolved location; the fields that did not change are not
  // written. True when one did.
  bool PublishKeyLocation(const TMProKeyLocation& Location);

  TCertificatesStore CertStoreCA;
  TCertificatesStore CertStorePub;

  // ---- Message operations and what they rest on: password callbacks, worker
  // threads, the key-material cache, key devices and error texts.
  // (MProPasswords.cpp, MProThreads.cpp, MProKeyCache.cpp, MProTokens.cpp,
  // MProMessages.cpp, MProErrors.cpp)

  // Password callbacks: the host's three callbacks become the process-wide
  // ones, and the binding's password and error functions are registered with
  // the toolkit.
  void SetInternalPasswordCallback(TPassRequestFunc CallBack, TPassRequestExFunc CallBackEx,
                                   TPassRequestEx2Func CallBackEx2);
  // Wrong-password bookkeeping around a key load.
  void InitKeyPasswordState();
  void SetKeyPasswordState();
  bool GetBadKeyPasswordFlag() const { return FBadKeyPasswordFlag; }

  // Worker threads for token operations.
  int32_t ImportNeedThreadFlag(bool aFlag);
  bool GetNeedThreadFlag() const { return FNeedThreadFlag; }
  bool NeedThreadForDigest() const;
  int32_t SignBuffer(void* sign_ctx, const void* in_buf, int32_t in_len, void** out_buf,
                     int32_t* out_len, int32_t detach);
  int32_t MakePSECertificateRequest(const char* ReqFile, const char* ReqKeyPSEDir,
                                    const char* ReqKeyFile, const char* SgnKeyPSEDir,
                                    const char* SgnKeyFile, int32_t CertParamType,
                                    const void* CertParam1, const void* CertParam2);
  int32_t SignBufferInThread(void* sign_ctx, const void* in_buf, int32_t in_len, void** out_buf,
                             int32_t* out_len, int32_t detach);
  int32_t MakeCertRequestInThread(const char* ReqFile, const char* ReqKeyPSEDir,
                                  const char* ReqKeyFile, const char* SgnKeyPSEDir,
                                  const char* SgnKeyFile, int32_t CertParamType,
                                  const void* CertParam1, const void* CertParam2);
  int32_t GetTokenSlotInThread(const std::wstring& Path, const std::wstring& TokenPrefix,
                               int32_t DefaultTokenSlot);

  // Key-material cache and operation locking. After a true
  // LockCryptoOperations the caller holds the cache's read lock and must call
  // UnLockCryptoOperations.
  bool LockCryptoOperations(bool NeedPrivateKey, bool NeedCertStore, int32_t& Status,
                            TDateTime NewSKeyTimeOut);
  void UnLockCryptoOperations();
  bool GetCryptodataFromCache(bool NeedPrivateKey, bool NeedCertStore);
  int32_t LoadCryptoDataInCache(bool NeedPrivateKey, bool NeedCertStore, bool DropPasswords,
                                TDateTime NewSKeyTimeOut);
  // Resolves the key location again and publishes it (PublishKeyLocation);
  // Resolved: the location as resolved. The caller holds MesproCache.
  int32_t RepaireCryptoParamsForContext(bool ResolveSlot, TMProKeyLocation* Resolved = nullptr);
  int32_t CheckSelfPrivateKeyPresent(char* KeyFile);
  int32_t KeysRenewal(bool NeedPrivateKey, bool DropPasswords);
  int32_t AddSelfPrivateKeys(bool DropPasswords);
  bool IsPrivateKeyRequired();
  bool IsTokenPinRequired(const std::wstring& Path);
  bool IsPubStoreLoaded();
  int32_t LogoutKeyToken();
  TDateTime GetSKeyTimeOut() const { return SKeyTimeOut; }

  // Token slots and key devices.
  void BuildSlotPath(const std::wstring& Path, const std::wstring& TokenPrefix,
                     std::wstring& Result, int32_t& Slot);
  int32_t GetTokenSlot(const std::wstring& Path, const std::wstring& TokenPrefix,
                       int32_t DefaultSlot);
  int32_t IGetTokenSlot(const std::wstring& Path, const std::wstring& TokenPrefix,
                        int32_t DefaultSlot);
  int32_t CheckSecretKeyDeviceID(const std::string& TokenPrefix, const std::string& aPath,
                                 std::string& TokenID, bool bGenerate);
  int32_t SyncHardwareDigestFlag();
  int32_t CheckHardwareDigestReader();
  int32_t VerifySigner(TDateTime NewSKeyTimeOut);
  int32_t GetTokenInfoText(const std::wstring& Path, int32_t Kind, std::string& Text);
  int32_t GetTokenReaderName(const std::wstring& Path, std::string& Name);
  int32_t CheckSafeTouchReader(const std::wstring& Path);
  int32_t IGetTokenID(const std::string& aPath, std::string& sID);
  int32_t FileExistsLogged(const wchar_t* Path);

  // ---- Key devices, key generation and container passwords
  // (MProKeyDevices.cpp, MProKeyGen.cpp). Token lines are 8-bit texts of
  // form-encoded UTF-8 items (FormatTokenLine), each ended by ";".
  int32_t GetTokenID(std::string& sID);
  int32_t GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo);
  int32_t GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode);
  int32_t GetSecKeyPath(TDateTime NewSKeyTimeOut, std::string& sPath);
  // The own UID once the key material and, with hardware digest, the device
  // are checked.
  int32_t GetCheckedUID(TDateTime NewSKeyTimeOut, std::wstring& UID);
  // Deletes the own key file after the host's consent (an answer of 1, or no
  // callback); the toolkit's failure to erase it is the result.
  int32_t DeleteSelfKey(TDateTime NewSKeyTimeOut, TDelKeyRequestFunc AskDelKeyRequest, void* aData,
                        int32_t aSize);
  int32_t CheckSignAlgCompatible(TDateTime NewSKeyTimeOut, const std::wstring& EngineName,
                                 const std::wstring& UID, bool& bCompatible);
  int32_t PubKeyAlgOfUID(const std::wstring& UID, std::string& Alg, TDateTime NewSKeyTimeOut);
  // "name=value" CR LF lines (UTF-8) of the subject attributes that map to an
  // engine parameter; ParamNames are the engine's parameter names (0-based).
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                              const std::vector<std::wstring>& ParamNames, std::string& sInfo);
  bool DetectTokenSlotForNewPSE(const std::string& SlotName, std::string& Path);
  // The passwords are taken by value: every copy made here is wiped.
  int32_t CallPSEChangePassword(int32_t aFlags, const std::wstring& PSE_Path, std::wstring OldPsw,
                                std::wstring NewPsw, const TMProKeyGenParams& KeyGenParams);
  int32_t CertificateBufAndPSePrivateKeysMatch(const void* CertBuf, int32_t CertBufSize);
  bool IntProMatchParams(const TMProKeyGenParams& KeyGenParams, bool& bMatchRestritedEKU);
  bool IntProMatchRequest(const void* reqBuff, int32_t reqSize, bool& bMatchRestritedEKU);
  void GetX509AttributeText(const std::wstring& Caller, const void* Subject, int32_t Size,
                            std::wstring& Value, const std::string& OID);
  int32_t GenerateNewSEK(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, bool ChangeSubj,
                         std::wstring& NewUID);
  int32_t GenerateNewSSK(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams);
  int32_t GenerateNewSEKBuffer(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, void* ResBuffer,
                               int32_t& ResBufSize, bool ChangeSubj, std::wstring& NewUID);
  int32_t CertReqToCMS(TDateTime NewSKeyTimeOut, const void* reqBuff, int32_t reqSize, void* cmsBuf,
                       int32_t& cmsSize);
  int32_t SetSubjectFromParams(const TMProKeyGenParams& KeyGenParams);
  int32_t CopySubjectFromSelfCertificate(std::wstring& NewCN);
  int32_t ApplyCertificateExtensions(const TMProKeyGenParams& KeyGenParams);
  int32_t SetKeyUsageText(const std::wstring& Text);
  int32_t AddExtendedKeyUsages(const std::wstring& Text);
  int32_t AddCertificatePolicies(const std::wstring& Text);
  int32_t PrepareNewKeyPaths(TMProKeyGenParams& KeyGenParams, TDateTime NewSKeyTimeOut,
                             std::string& ReqKeyPSEDir, std::string& ReqKeyFile);
  // ---- end of the key-device block

  // Signing, verification, encryption and decryption.
  int32_t SignData(TDateTime NewSKeyTimeOut, void* Data, int32_t Size, void* SignBuf,
                   int32_t& SignSize, bool bTest);
  int32_t VerifyData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size, const void* SignBuf,
                     int32_t SignSize, wchar_t* UID);
  int32_t VerifyDataWOCheckValidity(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size,
                                    const void* SignBuf, int32_t SignSize, wchar_t* UID);
  int32_t EncodeData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size, const wchar_t* UID);
  int32_t DecodeData(TDateTime NewSKeyTimeOut, void* Data, int32_t& Size, wchar_t* UID);
  int32_t GetCRLIssuerName(const std::wstring& CRL_File, std::wstring& Name);
  int32_t GetCertificateByUID(TDateTime NewSKeyTimeOut, const wchar_t* UID, void*& CertBuffer,
                              int32_t& CertSize);
  void ClearEngineCash();
  void RemoveCertificate(const std::wstring& UID);
  bool CheckSelfCertificateLoaded();
  int32_t GetMaxCertificateLength() const { return kMProMaxCertificateLength; }
  void LoadPubCertificateFile(const std::wstring& FileName);
  void LoadPubDirectory();
  void EnsurePubDirectoryLoaded();

  // Error texts and the toolkit's detailed error file.
  void MakeCryptoMessage(wchar_t* aBuffer, int32_t aBufSize, int32_t aMessageID);
  std::wstring GetLastErrorMessage();
  void SetLastErrorMessage(const std::wstring& Text);
  void PrintDetailErrors(const std::wstring& aPath);

 private:
  int32_t ISignData(void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest);
  int32_t IVerifyData(void* Data, int32_t& Size, std::wstring& SignerUID, int32_t SignSize,
                      const void* SignBuf);
  int32_t AddSignersOfMessage(void* SignCtx, const void* Data, std::wstring& SignerUID,
                              int32_t SignSize, const void* SignBuf, int32_t Size);
  int32_t AddSignerCertificate(void* SignCtx, const std::wstring& SN, std::wstring& RealUID);
  int32_t CheckSignatureExtKeyUsage(void* SignCtx, int32_t Index);
  int32_t IEncodeData(void* Data, int32_t& Size, const std::wstring& UIDs);
  int32_t AddRecipients(void* CipherCtx, const std::vector<std::wstring>& UIDList, int32_t& Count);
  int32_t AddRecipientByUID(void* CipherCtx, const std::wstring& UID);
  int32_t IDecodeData(void* Data, int32_t& Size, wchar_t* UID);
  int32_t CopyPubCertificate(const std::wstring& UID, void*& CertBuffer, int32_t& CertSize);
  // The own certificate's common name (from the file or the buffer).
  std::wstring SelfCommonName();

  std::mutex FLastErrorLock;

 public:
  // ---- end of the message-operation block

 private:
  bool IsUIDBySerial() const;
  // The algorithms of the configuration, read under FParamsLock.
  void GetAlgorithms(std::wstring& CipherAlg, std::wstring& DigestAlg) const;

  std::wstring FLastError;
  mutable std::mutex FParamsLock;
  // The key location (see KeyLocation); the location fields of Params stay
  // empty, GetParams fills them in from here.
  mutable std::mutex FLocationLock;
  TMProKeyLocation FLocation;
  volatile bool FIsPKCS7Inited = false;
  volatile bool FInitialized = false;
  CRITICAL_SECTION FInitCritSect;
  TRWCriticalSection MesproCache;
  volatile bool FSecCryptodataCacheExists = false;
  volatile bool FPubCryptodataCacheExists = false;
  std::atomic<bool> FBadKeyPasswordFlag{false};
  std::atomic<bool> FNeedThreadFlag{false};
  TMProSecKeysParams Params;
  TCertData SelfCertData;
  void* FPassReqFunc = nullptr;
  void* FPassReqExFunc = nullptr;
  TDateTime SKeyTimeOut = 0;
};

// One toolkit operation of a binding object: holds the process-wide settings
// lock for its life, runs the object's set-up and sets its algorithms and
// flags. Status is 0 when the operation may go on.
class TMProOperationScope {
 public:
  TMProOperationScope(TMProDLL& Binding, int32_t& Status);
  TMProOperationScope(const TMProOperationScope&) = delete;
  TMProOperationScope& operator=(const TMProOperationScope&) = delete;

 private:
  TMProSettingsLock FLock;
};

// True when EKU is empty, Restrictions is empty, or no ";"-separated item of
// Restrictions is among the values of EKU.
bool IsEKUAllowed(const std::wstring& Restrictions, const std::wstring& EKU);

// Key and token paths.
void TokenPrefixFromPath(const std::wstring& Path, std::wstring& Prefix);
void NormalizeTokenPath(const std::wstring& Path, std::wstring& Result);
bool StartsWithText(const std::wstring& Text, const std::wstring& Prefix);
bool IsTokenPath(const std::wstring& Path);
bool SplitTokenPath(const std::string& Path, std::string& Prefix, std::string& Rest, int32_t& Slot);
void ExtractPSEDir(const std::string& Path, std::string& Dir);

// ---- Message operations block: process-wide parts ----

// The clock of the key-material cache (local time); tests set their own.
using TMProClock = TDateTime (*)();
TDateTime MProNow();
void SetMProClock(TMProClock Clock);

// The toolkit's password and error functions (its callback forms).
int __cdecl KeyPasswordCallback(char* Buffer, int32_t Size, int32_t Mode, const char* Path);
int __cdecl PSEPasswordCallback(char* Buffer, int32_t Size, int32_t Mode, const char* Path);
int __cdecl KeyErrorCallback(int32_t Code, const char* Path);
int __cdecl PSEErrorCallback(int32_t Code, const char* Path);
// One password request of the toolkit: the length written into Buffer, or 0
// or less for none.
int32_t PasswordCallbackEx(char* Buffer, int32_t Size, int32_t Mode, bool bPSE, const char* Path);
// The prompt of a key or token, then GetPasswordEx.
int32_t GetPaswordForTokenEx(std::wstring& Psw, int32_t Size, const std::string& Path, bool bNew,
                             bool bPSE, const std::wstring& Name);
// The password from the first source there is: the host's callbacks, else
// the dialog library; its length, or -1.
int32_t GetPasswordEx(std::wstring& Psw, int32_t Size, const std::wstring& Prompt, bool bFileKey,
                      bool bPSE);
int32_t RequestPinCode(const std::wstring& Prompt, std::wstring& Psw, int32_t Size, bool bFileKey);
int32_t ShowPasswordForm(const std::wstring& Caption, const std::wstring& PromptLine,
                         const std::wstring& Hint, bool bFileKey, int32_t MaxLength,
                         std::wstring& Psw);
// The on-screen-keyboard dialog library "NvVK.DLL": beside this module first,
// then the system's search without the current folder.
bool LoadNvVK();
void UnloadNvVK();
// Set while a container password is being changed (only logged here).
void SetOnChangePassword(bool Value);
// The key file the toolkit named for the last request without a path, and
// whether a wrong password was reported for it during the current load.
std::string GetLastPasswordKeyPath();
bool GetBadPasswordPending();

// The toolkit's code texts (Russian), with the fallback for unknown codes.
void ToolkitErrorText(int32_t Code, std::wstring& Text);

// ---- Key devices and key generation: process-wide parts ----
// Token line items: UTF-8, then letters, digits and ! $ ' ( ) * - . @ _ kept,
// a blank as "+", every other byte as "%" and two lower-case hex digits.
std::string FormEncodeItem(const std::string& Ansi);
std::string FormatTokenLine(const std::string& SerialNo, const std::string& DeviceType,
                            const std::string& DeviceName, const std::string& DevicePath, int32_t SlotID,
                            const std::string& ReaderName);
void AlgNameToOID(const std::string& Name, std::string& OID);
// The engine parameter index (0-based) of a subject attribute, -1 for none.
int32_t ParamIndexOfOID(const std::string& OID);
// " (dd-mm-yyyy hh-nn-ss)" of the current local time.
std::wstring MProDateSuffix();
// name(number) items of the extension lists.
void ParseNameNumber(const std::wstring& Item, int32_t& Number, std::wstring& Name);
void NewKeysAlgorithmName(const std::wstring& IndexText, const std::string& Default, std::string& Name);
uint32_t MProRequestFlags(int32_t RequestType, bool UseHardwareDigest);
// Set by the engine's import of the legal-entity INN flag: the own
// certificate's INN is then copied into a request as the legal entity's INN.
void SetLegalEntityINNFlag(bool Value);
bool GetLegalEntityINNFlag();
