#pragma once
// TMProDLL: the binding object of engine_mpro, one per key and certificate
// configuration, shared by the engine objects of that configuration. It holds
// the configuration, the own certificate, the CA and public certificate
// stores, the locks of the key material, and the key-path helpers.
#include <windows.h>

#include <cstdint>
#include <string>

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
// The own certificate carries an excluded extended key usage.
const int32_t kMProEKURestricted = -132;

class TMProDLL : public TCrypto_DLL {
 public:
  explicit TMProDLL(const TMProSecKeysParams& CryptoParams);
  ~TMProDLL() override;

  void SetParams(const TMProSecKeysParams& CryptoParams);
  // Takes over only the per-user fields.
  void SetUserParams(const TMProSecKeysParams& CryptoParams);
  const TMProSecKeysParams& GetParams() const { return Params; }

  // "[address] Text" to the debug sink when a callback is installed.
  void LogText(const std::wstring& Text) const;

  // The toolkit set-up of this object (once; rerun after a failure).
  int32_t InitializeThreadData();
  bool CheckInitialized(int32_t& Status);
  bool IsInitialized() const { return FInitialized; }
  // Sets this object's algorithms and flags in the toolkit; the caller holds
  // TMProSettingsLock for the whole operation (TMProOperationScope does both).
  int32_t ApplyToolkitSettings();

  // Traced locks.
  void InitSectEnter(const std::wstring& Op);
  void InitSectLeave(const std::wstring& Op);
  void CacheBeginRead(const std::wstring& Op);
  void CacheEndRead(const std::wstring& Op);
  void CacheBeginWrite(const std::wstring& Op);
  void CacheEndWrite(const std::wstring& Op);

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

  // Key location of the configuration.
  void GetSecKeyLocation(std::wstring& Path) const;
  void GetKeyContainerDir(std::string& Dir) const;

  TCertificatesStore CertStoreCA;
  TCertificatesStore CertStorePub;

 private:
  bool IsUIDBySerial() const;

  std::wstring FLastError;
  volatile bool FIsPKCS7Inited = false;
  volatile bool FInitialized = false;
  CRITICAL_SECTION FInitCritSect;
  TRWCriticalSection MesproCache;
  volatile bool FSecCryptodataCacheExists = false;
  volatile bool FPubCryptodataCacheExists = false;
  volatile bool FBadKeyPasswordFlag = false;
  volatile bool FNeedThreadFlag = false;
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
