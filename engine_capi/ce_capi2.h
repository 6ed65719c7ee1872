#pragma once
// ce_capi2: TCryptoAPI20Engine, the engine of engine_capi over the Windows
// CryptoAPI ("Ms Crypto API 2.0"). The engine object keeps only its
// parameters and the host's callbacks; every operation takes the binding
// object TCryptoAPI20_DLL that matches its current parameters from one
// process-wide cache (ce_capi2_cache.cpp), fills the identifiers record from
// the parameters (ce_capi2_ident.cpp) and calls the binding. Error texts:
// ce_capi2_errors.cpp; signing, verifying, encrypting and decrypting:
// ce_capi2_messages.cpp.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "HostBuffer.h"
#include "PubKeyTransfer.h"
#include "StrPair.h"
#include "capi2_h.h"
#include "cryptobj.h"

class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  TCryptoAPI20Engine();
  ~TCryptoAPI20Engine() override;

  // ---- Size limits
  int32_t GetMaxEncodeAddition() override;
  int32_t GetMaxSignatureLength() override;
  int32_t GetMaxSignAddition() override;
  int32_t GetMaxPublicKeyTransferSize() override;
  // Characters of a report buffer of the host (terminator included).
  int32_t GetMaxReportSize() override;

  // ---- UIDs of the user
  int32_t GetCurrentUID(wchar_t* CurrentUID) override;
  int32_t GetEncodeUIDBySignUID(wchar_t* SignUID, wchar_t* EncodeUID) override;

  // ---- Error texts
  void GetCryptoErrorString(int32_t ErrorCode, wchar_t* ErrorStr) override;

  // ---- Messages
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   wchar_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     wchar_t* UID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, wchar_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, wchar_t* UID) override;

  // ---- Certificates and revocation lists (ce_capi2_certs.cpp)
  int32_t IncludePublicKey(const wchar_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const wchar_t* aFileName) override;
  int32_t UpdateCertificateCash(const wchar_t* aUID) override;
  int32_t RemoveCertificate(wchar_t* UID) override;
  int32_t IncludeCRL(const wchar_t* aCRLFileName) override;
  // Export ClearCash: drops the binding object's stores, lists, chain
  // engines and cached signing key; silent on every failure.
  void ResetAllKeys() override;

  // ---- Key generation (ce_capi2_keygen.cpp)
  // Both make a new key pair and write its request to "Key gen - Request
  // filename" (the file is left as it was when anything fails).
  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override;
  // A new key pair in a free container of the provider and its request
  // (base64 lines); TokenID receives the token of the new key.
  int32_t GenerateNewKeyInternal(std::string& Request, std::string& TokenID);
  // The "Key gen" parameters into the key-generation record: 0, 13 or 22.
  int32_t FillKeyGenParameters(TKeyGenParameters& KG, bool aIgnoreKeyLengthError);
  int32_t TransPrivateKeyFromFileToTM() override;
  int32_t TransSignatureFromFileToTM() override;

  // ---- Remote key generation (ce_capi2_remote.cpp)
  // A new key pair for the current user and its request, handed over as a
  // transfer signed with the current key.
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  // The same for aNewUID (empty: the current UID with the present time) by
  // the step on entry: 10 or 30 the subject from the "Key gen" parameters,
  // 20 to 29 the request itself, 30 and above a plain transfer. The step is
  // 1 on return.
  int32_t RemoteGenerateStartEx(wchar_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t InternalRemoteGenerateStart(char* Transfer, std::string& TokenID, int32_t& TokenError,
                                      const wchar_t* NewUID, bool MakeNewSubject, bool Raw, bool ForcePlain);
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;
  // Step 20: aPublicKeyTransfer holds the certificate text itself. The step
  // is 1 on return.
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  // The certificate issued for the key of the start (a transfer, or with Raw
  // the certificate text) becomes the user's certificate.
  int32_t InternalRemoteGenerateFinish(const char* Transfer, bool Raw);

  // ---- Parameter information for a host's settings dialog (ce_capi2_paraminfo.cpp)
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override;

  // ---- Added by this class (after the base operations, in this order)
  // The value of the parameter at a 0-based index of the table.
  virtual void GetParam(int32_t index, std::wstring& Value);
  // Rewrites "Include signer cert in sign".
  virtual void SetIncludeSignerCert(const std::wstring& Value);

  // The binding object for the current parameters from the process-wide
  // cache; aCAPI is valid only when the result is 0.
  int32_t GetCryptoAPI(bool aCheckValidity, TCryptoAPI20_DLL*& aCAPI, bool aKeyLess);

  // Shared bodies of the message operations.
  int32_t InternalSignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                           const wchar_t* aUID, bool bInstallCert, bool bIsPkcs7Template);
  int32_t InternalVerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                             wchar_t* aUID, bool aVerifyCert, int32_t aFlags);
  int32_t InternalAddSign(void* mData, int32_t& mSize, int32_t aBufSizeTotal, const wchar_t* aUID,
                          bool IncCertInSign, bool bInstallCert, bool bShowInfo,
                          int32_t aInfoType);

  // Certificate files and the store (ce_capi2_certs.cpp).
  // Adds the certificate file to the binding object's store.
  int32_t InternalIncludePublicKey(const std::wstring& aFile);
  // Writes a certificate or request buffer into aDir; FileName receives the
  // full name written (with aKeepName, FileName names the file on entry).
  int32_t InternalSavePublicKeyBuffer(const std::wstring& aDir, const void* aBuffer, int32_t aSize,
                                      const std::wstring& aName, std::wstring& FileName, bool aKeepName);
  // The certificate block of a public-key transfer written into aDir by
  // InternalSavePublicKeyBuffer under the block's file name (only its last
  // part); a failed block extraction gives its code.
  int32_t SavePublicKeyBufferFromTransfer(const std::wstring& aDir, const char* aTransfer, std::wstring& FileName,
                                          bool aKeepName);
  // A correspondent's certificate from a buffer: a file in aDir named after
  // aName (none when aDir or aName is empty), then the store.
  int32_t InternalIncludePKBuffer(const std::wstring& aDir, const void* aBuffer, int32_t aSize,
                                  const std::wstring& aName, bool aNoVerify, bool aKeyLess);
  // A CA certificate from a buffer: the CA folder (root certificates), the
  // correspondents' folder (others), then the root store and issuer list.
  int32_t InternalIncludeCAKeyBuffer(const void* aBuffer, int32_t aSize, const std::wstring& aName,
                                     bool bSkipInstallRoot, bool aKeyLess);
  // Every other certificate file of UID in the correspondents' folder is
  // moved to its ".old" name.
  void RenameOldAbonentCerts(const std::wstring& UID, const std::wstring& NewFile);

  // Steps 2 to 4 of every operation on keys, certificates or messages: the
  // UID location must be set (20), then the binding object for the current
  // parameters (its code) and the identifiers (aVerifyCert, aFlags).
  int32_t BeginOperation(TCryptoAPI20_DLL*& CAPI, TPubKeyIdentifiers& Ident, bool aVerifyCert, int32_t aFlags);

  // ---- Public-key transfers (ce_capi2_transfers.cpp)
  int32_t GetPublicKeyTransfer(const wchar_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const wchar_t* aFilenames) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, wchar_t* UID) override;
  // The carried data written into aDestPath under the block's file name.
  int32_t SavePublicKeyFromTransfer(const wchar_t* aDestPath, char* aPublicKeyTransfer) override;
  // The carried certificate taken in as a correspondent's or a CA's.
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  // A transfer of Data (DataSize bytes) into Dest, zero-terminated; Dest is
  // left as it was on failure. Signed with the current user's key.
  int32_t PreparePublicKeyTransferByBuffer(const std::wstring& Name, char* Dest, int32_t& TransferSize,
                                           const std::wstring& FileName, int32_t DataSize, const std::string& Data,
                                           bool SignAndPack, bool ForcePlain);
  int32_t PreparePublicKeyTransferByFile(const std::wstring& Name, char* Dest, int32_t& TransferSize,
                                         const std::wstring& FileName, bool SignAndPack);
  // A transfer read into this engine's layout: the signature verified and
  // taken off, every length field checked (23 when one is broken).
  int32_t GetPublicKeyBlockByTransfer(const char* Transfer, TCrProPublicKeyBlock& Block);
  // The request text of Size bytes in Buffer (a field of the packed-request
  // size) replaced by the base64 text of a signed message over it.
  int32_t SignAndPackRequest(char* Buffer, int32_t& Size, bool ForcePlain);
  bool IsVisualTransferMode();
  // Certificate text or DER to DER; empty on any failure.
  void ConvertCertToDer(const void* Data, int32_t Size, std::string& Der);
  // The stored certificate of aUID as PEM text.
  int32_t GetCertificateByUID(const wchar_t* aUID, std::string& CertText);

  // ---- Reports and other public operations (ce_capi2_reports.cpp)
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                               const wchar_t* FileName) override;
  int32_t GetReport(wchar_t* UID, wchar_t* Report) override;
  int32_t GetReportByFile(const wchar_t* aFilename, wchar_t* Report) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, wchar_t* Report) override;
  int32_t GetMaxAdditionEx(const wchar_t* aUIDs) override;
  int32_t CreateDirStructure(const wchar_t* selfcert, const wchar_t* CaCertificates) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                    wchar_t* UID) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      LongBool& aMatchResult) override;
  int32_t ConvertTransferToSignedRequest(char* aRequestTransfer) override;
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t GetUIDByCertIdent(const wchar_t* CertIdent, wchar_t* UID) override;
  int32_t InstallCertsInMyStore(const wchar_t* aEKUoids) override;
  int32_t RegisterOIDInfo(const std::wstring& aOID, const std::wstring& aOIDName) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  // The report of a certificate or request given as bytes (a CMS signed
  // message is unpacked once with TryUnpackCMS) into a host report buffer.
  int32_t InternalGetReportByBuffer(const void* Buf, int32_t Size, wchar_t* Report, bool TryUnpackCMS);
  // The report file of the newly generated key.
  int32_t GetNewKeyReportFileName(std::wstring& FileName);
  // Where remote key generation leaves the new key's report for the user of
  // UID: "RG" + UID + ".txt" in the correspondents' folder, or "RG.txt" there
  // when that is no plain file name. The start writes it, GetReport reads it.
  std::wstring NewKeyReportPath(const std::wstring& UID);
  // A report cut to GetMaxReportSize - 1 characters and terminated.
  void CopyReport(const std::wstring& Text, wchar_t* Report);

  // Stores "TCryptoAPI20Engine." + Method + ": " + class + ": " + message of
  // the exception being handled as the last failure text (call from a catch
  // block only).
  void StoreCurrentException(const wchar_t* Method);

 protected:
  // Runs Body inside the operation guard: an exception stores the failure
  // text for Method and gives 3.
  template <class Fn>
  int32_t Guarded(const wchar_t* Method, Fn Body) {
    try {
      return Body();
    } catch (...) {
      StoreCurrentException(Method);
      return kExceptionCode;
    }
  }

  // Import type 1: a correspondent's certificate from a buffer.
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // Import type 5: a CA certificate from a buffer.
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // The other Import types (ce_capi2_import.cpp).
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override;
  int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ImportPasswordRequestFunc(int32_t aFlags, void* aData) override;
  int32_t ImportNeedThreadFlag(bool aNeedThread) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t SetShowInfoCallBackFunction(int32_t aFlags, void* aData) override;
  int32_t InstallCert(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCRLCaсheOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCertPkcs7Start(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCACertPkcs7Start(int32_t aFlags, void* aData, int32_t aDataSize) override;

  // The error code of the last failed reading of a token serial number.
  int32_t FLastTokenError = 0;

  // ---- ExportObject data types (ce_capi2_export*.cpp). Every copy into the
  // host's buffer is bounded by the capacity the host passed in aDataSize.
  // Signing and CMS (ce_capi2_export.cpp)
  int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                       int32_t& aDataSize) override;
  int32_t ExportPKCS7Content(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize) override;
  int32_t ExportSignData(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t ExportVerifySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportVerifyPureSign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  int32_t ExportPkcs7Start(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportPkcs7Finish(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;
  // Certificates, containers and the provider (ce_capi2_export_certs.cpp)
  int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                    int32_t& aDataSize) override;
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                          int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                            void* aData, int32_t& aDataSize) override;
  int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                            void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize) override;
  int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t ExportAlgSupport(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t FindContainer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                        int32_t& aDataSize) override;
  // Keys, reports and transfers (ce_capi2_export_keys.cpp)
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // A base64 PKCS#10 request replaced by the base64 of an attached CMS
  // message of its DER, signed with the user's key.
  int32_t MakePKSC7FromPKCS10(std::string& Request);
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportCertSNBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                   int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;

 public:
  // ExportObject 27 and 33 (ce_capi2_export_certs.cpp).
  int32_t CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                 bool& Compatible) override;
  int32_t GetTokenID(std::string& sID) override;
  // A raw signature value of Data checked with the key of the certificate
  // Cert; the signer's UID goes into aUID (GetMaxUIDLength characters and
  // the zero at most: a longer one leaves it empty and turns success into 5).
  int32_t InternalVerifyPureSign(const void* Cert, int32_t CertSize, const void* Data, int32_t DataSize,
                                 const void* Sign, int32_t SignSize, wchar_t* aUID, int32_t aFlags);

 protected:

 public:
  // Result codes of the engine that its own steps give.
  static constexpr int32_t kNoLibrary = 1;
  static constexpr int32_t kExceptionCode = 3;
  static constexpr int32_t kTooSmall = 5;
  static constexpr int32_t kFileOperation = 6;
  static constexpr int32_t kNoProvider = 9;
  // 11: no UID given, or no valid certificate of the UID (one code, one text).
  static constexpr int32_t kNoCertWithUID = 11;
  static constexpr int32_t kNullUID = kNoCertWithUID;
  static constexpr int32_t kNoEncryptAlgorithm = 12;
  static constexpr int32_t kBadKeyLength = 13;
  static constexpr int32_t kCertNotWritten = 14;
  static constexpr int32_t kCertFileMissing = 15;
  static constexpr int32_t kReportNotWritten = 16;
  static constexpr int32_t kBadTimeOut = 19;
  static constexpr int32_t kNoUIDLocation = 20;
  static constexpr int32_t kOwnUIDInBuffer = 21;
  static constexpr int32_t kBadExpirePeriod = 22;
  static constexpr int32_t kBadArgument = 23;
  static constexpr int32_t kNoKeyGenName = 25;
  static constexpr int32_t kNoRecipient = 29;
  static constexpr int32_t kNoUID = 31;
  static constexpr int32_t kOwnCertificate = 33;
  static constexpr int32_t kCRLFileMissing = 38;
  static constexpr int32_t kNoCRLDir = 39;
  static constexpr int32_t kCRLFileNotMoved = 40;
  static constexpr int32_t kNoSuchParam = 61;
  static constexpr int32_t kNoAdvapi32 = 62;
  static constexpr int32_t kNoCrypt32 = 63;
  static constexpr int32_t kMissingFunctions = 64;
};

// Indexes of the parameter table (0-based; the exported numbers are one more).
enum TCapiParamIndex : int32_t {
  kParCryptoProvider = 0,
  kParUserUID = 1,
  kParUserCertFile = 2,
  kParCADir = 3,
  kParAbonentsDir = 4,
  kParHashAlgorithm = 5,
  kParEncryptAlgorithm = 6,
  kParEncryptForUID = 7,
  kParKeyRequestTimeOut = 8,
  kParLastOperationTimeOut = 9,
  kParRequestType = 19,
  kParUIDLocation = 21,
  kParContainerNameLocation = 22,
  kParCRLDir = 23,
  kParIncludeSignerCert = 26,
  kParExportableKey = 27,
  kParSecretKeyCashMethod = 28,
  kParUseHardwareDigest = 33,
  kParVerifyCertOnSign = 35,
  kParTokenID = 45,
  kCapiParamCount = 52,
};

// ---- Host buffers of ExportObject (ce_capi2_export.cpp)

// ---- Text helpers of the engine (Latin letters only change case)
std::wstring CapiTrim(const std::wstring& S);
std::wstring CapiUpper(const std::wstring& S);
// "true", "yes" or "да", Latin letters compared without case.
bool IsTrueText(const std::wstring& S);
// A decimal integer with an optional sign and nothing else.
bool CapiTryStrToInt(const std::wstring& S, int32_t& Value);

// Name=value of the parameters 0 to 9 for the debug sink, the three paths
// with the root macro expanded, each line after LF CR (ce_capi2_messages.cpp).
std::wstring ParamsDebugText(TCryptoAPI20Engine& Engine);
// The data length of a block that GetPublicKeyBlockByTransfer gave: that
// reader builds the block itself, so the length is within its field; 0
// otherwise.
int32_t BlockDataLength(const TCrProPublicKeyBlock& Block);

// True when OID names one of the subject attributes CN, C, L, S, O, OU or
// e-mail and the record's field of it is empty.
bool IsKeyGenAttrEmpty(const std::string& OID, const TKeyGenParameters& KG);

// The output kind that the text in a verification's UID buffer asks for:
// 1 show the certificate, 2 its report, 3 the certificate; 0 the signer's UID.
int32_t GetVerifyOutType(const wchar_t* aUID);

// ---- Identifiers from the parameters (ce_capi2_ident.cpp)
std::wstring UIDLocationToOID(const std::wstring& Location);
// The name of the parameter at a 0-based index of the full table (empty
// outside it), whatever the engine's own list holds.
const wchar_t* CapiParamName(int32_t Index);
// The value of the parameter at a 0-based index, through GetParam (ce_capi2.cpp).
std::wstring ParamOf(TCryptoAPI20Engine& Engine, int32_t Index);
void InitPubKeyIdentifiers(TCryptoAPI20Engine& Engine, TPubKeyIdentifiers& Ident, bool aVerifyCert,
                           int32_t aFlags);
std::string GetHashAlgOID(TCryptoAPI20Engine& Engine);
std::string GetEncryptAlgOID(TCryptoAPI20Engine& Engine);
std::string GetRequestTypeOID(TCryptoAPI20Engine& Engine);

// The process-wide OID lists: one per CryptoAPI OID group.
enum class TCapiOIDList { Hash, Encrypt, Sign, EKU };
// The list's current contents (empty until filled); a filled list never
// changes, so the caller reads it without a lock.
std::shared_ptr<const TStringPairList> GetOIDList(TCapiOIDList List);
// Fills the list once per process from the CryptoAPI's group GroupId.
void FillOIDInfoCache(TCryptoAPI20Engine& Engine, DWORD GroupId, TCapiOIDList List);
// Name -> OID by a list: "name (oid)" gives the oid; a name the list knows its
// oid; anything else the name itself.
void LookupOIDByName(TCapiOIDList List, const std::wstring& Name, std::string& OID);

// ---- Binding-object cache and key-cache thread (ce_capi2_cache.cpp)
// The criteria string that keys the cache.
std::wstring CapiCriteria(TCryptoAPI20Engine& Engine, bool aCheckValidity, bool aKeyLess);
int32_t ReadKeyTimeOuts(TCryptoAPI20Engine& Engine, int32_t& LoadTimeOut, int32_t& RequestTimeOut);
int32_t ApplyKeyTimeOuts(TCryptoAPI20Engine& Engine, TCryptoAPI20_DLL& CAPI);
void StartKeyCacheManagerThread();
void StopKeyCacheManagerThread(bool bProcessExiting);
// One pass of the key-cache thread over the cached binding objects. A binding
// object whose key lock another thread holds is skipped until the next pass.
void SweepCachedKeys();
// Milliseconds between two passes of the key-cache thread.
constexpr DWORD kKeyCacheSweepMs = 10000;
// Stops the thread and frees the cache and the OID lists (the library's
// unload). When the process is exiting, nothing is awaited or freed.
void FinalizeCapiEngineUnit(bool bProcessExiting);
// Frees the contents of the four OID lists (part of the unit's end).
void ClearOIDLists();

// For tests: the number of cached binding objects, whether the key-cache
// thread runs, and a replacement of the binding object's creation.
int32_t CapiObjectsCount();
bool IsKeyCacheManagerThreadRunning();
using TCapiBindingFactory = TCryptoAPI20_DLL* (*)(const std::wstring& aProviderName,
                                                  int32_t LoadKeyTimeOut,
                                                  int32_t KeyRequestTimeOut);
void SetCapiBindingFactory(TCapiBindingFactory Factory);
