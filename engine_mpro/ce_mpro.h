#pragma once
// ce_mpro: TMPro2xCryptoEngine, the engine of engine_mpro over the Message-PRO
// toolkit. The engine object keeps only its parameters and the host's
// callbacks; every operation builds the binding's parameter records anew from
// the table (ce_mpro.cpp), takes the binding object for them from one
// process-wide cache (ce_mpro_cache.cpp) and calls it. Signing, verifying,
// encrypting and decrypting: ce_mpro_messages.cpp; error texts:
// ce_mpro_errors.cpp; certificate, CA and CRL folders and reports:
// ce_mpro_certs.cpp; transfers: ce_mpro_transfers.cpp (building and reading)
// and ce_mpro_transfer_ops.cpp; key and remote generation: ce_mpro_keygen.cpp;
// the Import and ExportObject data types: ce_mpro_types.cpp.
#include <windows.h>

#include <cstdint>
#include <string>

#include "MProDLL.h"
#include "PubKeyTransfer.h"
#include "cryptobj.h"

class TMPro2xCryptoEngine : public TCryptoEngine {
 public:
  TMPro2xCryptoEngine();
  ~TMPro2xCryptoEngine() override;

  // ---- Size limits
  int32_t GetMaxEncodeAddition() override;
  int32_t GetMaxSignatureLength() override;
  int32_t GetMaxUIDLength() override;
  int32_t GetMaxCryptoParamNameLength() override;
  int32_t GetMaxCryptoParamValueLength() override;
  int32_t GetMaxErrorStringLength() override;
  int32_t GetMaxPasswordLength() override;
  int32_t GetMaxPublicKeyTransferSize() override;
  int32_t GetMaxSignAddition() override;
  int32_t GetRemoteGenType() override;
  int32_t GetMaxReportSize() override;

  // ---- Own UID (ce_mpro_messages.cpp)
  int32_t GetEncodeUIDBySignUID(wchar_t* SignUID, wchar_t* EncodeUID) override;
  int32_t GetCurrentUID(wchar_t* CurrentUID) override;

  // ---- Error texts (ce_mpro_errors.cpp)
  void GetCryptoErrorString(int32_t ErrorCode, wchar_t* ErrorStr) override;
  void GetLastErrorMessage(wchar_t* ErrorStr) override;

  // ---- Messages (ce_mpro_messages.cpp)
  int32_t EncodeData(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   wchar_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     wchar_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                    wchar_t* UID) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;

  // ---- Public-key transfers: building and reading (ce_mpro_transfers.cpp)
  // A signed transfer text of Name and Data into Transfer (room for
  // GetMaxPublicKeyTransferSize bytes): 0, the signing code, or -102.
  int32_t BuildTransfer(const std::wstring& Name, const void* Data, int32_t DataLen, char* Transfer);
  // The block of a transfer text, its signature checked: 0, -101, the code of
  // RemoveSignature, -102.
  int32_t GetPublicKeyBlockByTransfer(const char* Transfer, TPublicKeyBlockFields& Block);
  // The block's data cut to its first PEM section, when it has one.
  static void TrimBlockToPem(TPublicKeyBlockFields& Block);
  // True when the first armour line of Text (up to its first zero) is that of
  // a request or a PKCS7 message.
  static bool IsRequestText(const std::string& Text);
  // The transfer's data (cut to PEM) written to Dir + "\" + FileName: 0,
  // -101, the reading codes, -107, -102.
  int32_t SaveTransferContent(const std::wstring& Dir, const char* Transfer, const std::wstring& FileName);

  // ---- Certificate files and caches (ce_mpro_certs.cpp)
  int32_t GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID);
  int32_t UpdateCertCashByBuffer(const void* CertBuffer, int32_t CertSize);
  int32_t UpdateCertCashByFile(const std::wstring& FileName);
  int32_t InternalIncludePublicKey(const std::wstring& Dir, const std::wstring& FileName, bool MoveFile);

  // ---- Certificates, CRLs, folders and reports: overrides (ce_mpro_certs.cpp)
  int32_t IncludePublicKey(const wchar_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const wchar_t* aFileName) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  int32_t UpdateCertificateCash(const wchar_t* aUID) override;
  int32_t RemoveCertificate(wchar_t* UID) override;
  void ResetAllKeys() override;
  int32_t IncludeCRL(const wchar_t* aCRLFileName) override;
  int32_t CreateDirStructure(const wchar_t* selfcert, const wchar_t* CaCertificates) override;
  int32_t GetReport(wchar_t* UID, wchar_t* Report) override;
  int32_t GetReportByFile(const wchar_t* aFilename, wchar_t* Report) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, wchar_t* Report) override;

  // ---- Transfers, key generation and remote generation: overrides
  // (ce_mpro_transfer_ops.cpp, ce_mpro_keygen.cpp)
  int32_t GetPublicKeyTransfer(const wchar_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const wchar_t* aFilenames) override;
  int32_t SavePublicKeyFromTransfer(const wchar_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, wchar_t* UID) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      LongBool& aMatchResult) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize) override;
  int32_t GenerateNewSEK() override;
  int32_t GenerateNewSSK() override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t RemoteGenerateStartEx(wchar_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;
  int32_t TransPrivateKeyFromFileToTM() override;
  int32_t TransSignatureFromFileToTM() override;
  // The first half of a remote generation once the own UID is known: a new
  // key pair and its request, as a transfer or (Raw) as PEM text.
  int32_t RemoteGenerateRequest(bool ChangeSubj, bool Raw, char* aPublicKeyTransfer);
  // Data over a transfer block's data field: -102 with a failure text of Method.
  int32_t RefuseOversize(const wchar_t* Method);

  // ---- Import and ExportObject data types: overrides (ce_mpro_types.cpp)
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ImportNeedThreadFlag(bool aNeedThread) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t PSEChangePassword(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                  void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                              void* aData, int32_t& aDataSize) override;
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                 bool& Compatible) override;
  int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                           int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                           int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                              int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                             int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                void* aData, int32_t& aDataSize) override;
  int32_t ExportPKCS10ToCMS(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;
  int32_t ExportIntProExist(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;
  int32_t GetTokenID(std::string& sID) override;
  // The signing context of an installed bank client whose certificate
  // matches Request (when given) or KeyGenParams (refilled from the table
  // first): 0, or -132 when its certificate carries an excluded extended key
  // usage, with Binding set; -140, -141, -142 (no match), the binding's codes.
  int32_t FindIntProContext(TMProDLL*& Binding, TMProKeyGenParams* KeyGenParams,
                            const std::wstring& SearchDir, const void* Request,
                            int32_t RequestSize);
  // Body(binding) inside the operation guard after GetBinding; with
  // DetailErrors a nonzero result writes the binding's detailed errors.
  template <class Fn>
  int32_t WithBinding(const wchar_t* Method, bool Keyless, bool DetailErrors, Fn Body);
  // No matching signing context of a bank client.
  static constexpr int32_t kNoIntProContext = -142;

  // ---- Parameter hints for a host's settings dialog
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;

  // ---- The parameter table turned into the binding's records
  void BuildKeysParams(TMProSecKeysParams& Params);
  void BuildKeysParamsFromContext(TMProSecKeysParams& Params, const std::wstring& PSeDir,
                                  const std::wstring& PSeSecretKey, const std::wstring& Certificate);
  void BuildKeyGenParams(TMProKeyGenParams& Params);
  // Steps both key records share.
  void BuildKeyLocation(TMProSecKeysParams& Params);
  void BuildSignOptions(TMProSecKeysParams& Params);
  // Now plus "Private keys timeout" seconds (local time).
  TDateTime KeyDeadline();
  // "Report mode" as a number, 0 when it is not one.
  int32_t ReportMode();
  // The binding's detailed errors into the file of "Detail error file".
  void PrintEngineDetailErrors(TMProDLL& Binding);

  // ---- The binding object (ce_mpro_cache.cpp)
  // The cached binding object for Params: 0 and Binding set, or -100, -127,
  // -128, -102. The host's password callbacks reach the binding each time.
  int32_t GetCryptoAPI(TMProDLL*& Binding, const TMProSecKeysParams& Params, bool Keyless);
  // The same for the current parameters.
  int32_t GetBinding(TMProDLL*& Binding, bool Keyless);

  // The value of the parameter with a table number (1-based).
  const std::wstring& Param(int32_t Number) const;

  // The two verifications: arguments, binding object, the binding's Call,
  // the signer's UID into the host's buffer.
  using TVerifyCall = int32_t (TMProDLL::*)(TDateTime, void*, int32_t&, const void*, int32_t, wchar_t*);
  int32_t VerifyWith(const wchar_t* Method, TVerifyCall Call, void* mData, int32_t mSize,
                     void* mSignData, int32_t mSignSize, wchar_t* UID);

  // Stores Prefix + exception class + ": " + message of the exception being
  // handled as the last failure text (call from a catch block only).
  void StoreCurrentException(const std::wstring& Prefix);

  // Result codes of the engine's own steps.
  static constexpr int32_t kNotInitialized = -100;
  static constexpr int32_t kBadArgument = -101;
  static constexpr int32_t kExceptionCode = -102;
  static constexpr int32_t kStringLength = -103;
  static constexpr int32_t kNoSuchParam = -126;
  static constexpr int32_t kNoLibrary = -127;
  static constexpr int32_t kMissingFunctions = -128;

 protected:
  // Import type 15: the extra password callbacks.
  int32_t ImportPasswordRequestFunc(int32_t aFlags, void* aData) override;

  // Runs Body inside the operation guard: an exception stores the failure
  // text "TMPro2xCryptoEngine." + Method + ": ..." and gives -102.
  template <class Fn>
  int32_t Guarded(const wchar_t* Method, Fn Body) {
    try {
      return Body();
    } catch (...) {
      StoreCurrentException(std::wstring(L"TMPro2xCryptoEngine.") + Method + L": ");
      return kExceptionCode;
    }
  }
};

// Numbers of the parameter table (as the host numbers them).
enum TMProParam : int32_t {
  kMpCurrentCert = 1,
  kMpCertDir = 2,
  kMpPrivateDir = 3,
  kMpCipherAlg = 4,
  kMpDigestAlg = 5,
  kMpRequestFile = 9,
  kMpCountry = 11,
  kMpDetailErrorFile = 18,
  kMpEncryptForUID = 19,
  kMpUIDType = 20,
  kMpRequestType = 21,
  kMpKeysTimeout = 22,
  kMpNewKeysPath = 23,
  kMpTitle = 24,
  kMpCADir = 25,
  kMpCRLDir = 26,
  kMpNewKeysAlg = 28,
  kMpHardwareDigest = 29,
  kMpOGRN = 30,
  kMpSNILS = 31,
  kMpINN = 32,
  kMpOGRNIP = 33,
  kMpPrivateKeyMode = 34,
  kMpVerifyFlag = 35,
  kMpSurname = 36,
  kMpGivenName = 37,
  kMpStreet = 38,
  kMpSubjectSignTool = 39,
  kMpIncludeCert = 40,
  kMpKeyUsage = 41,
  kMpExtKeyUsage = 42,
  kMpPolicies = 43,
  kMpNewKeysSlot = 44,
  kMpTokenID = 45,
  kMpSetKeysPassword = 46,
  kMpReportMode = 47,
  kMpSignEKU = 48,
  kMpINNLE = 49,
  kMproParamCount = 49,
};

// The criteria string of the binding-object cache.
std::wstring MProCriteria(const TMProSecKeysParams& P, bool Keyless);

// For tests: the number of cached binding objects.
int32_t MProObjectsCount();
