/*
 * Declares the shared groundwork of the crypto engines: a lock-guarded holder for failure text, a
 * few free helpers for names, exception text and hint copying, and the base class that concrete
 * engines derive from. Six operations are pure virtual, so TCryptoEngine itself cannot be created
 * and every engine must supply those six; any other virtual operation an engine does not override
 * falls back to the base version. Outside the class hierarchy, the protected operations can be
 * reached only through public members such as Import and ExportObject, which receive a numeric
 * data type together with the host's buffers. State that every engine shares sits in protected
 * fields: the parameter name and value tables, host callback pointers, a window handle, and the
 * root and key template folders.
 */
#pragma once
// TCryptoEngine: the abstract class of every crypto engine object of both
// engine libraries. It keeps what all engines share (last failure text,
// parameter list, host callbacks, root and key template folders), fixes the
// order and signatures of the virtual operations that the exported functions
// and the Import/ExportObject dispatch call, and gives each a base behaviour:
// as a rule -1, "this engine does not support the operation".
//
// The order of the virtual operations is part of the engines' contract: the
// protected operations reached through Import/ExportObject first, then the
// public operations. Engines override what they carry out.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Co_types.h"
#include "RWSyncs.h"

// Thread-safe holder of an engine's last failure text.
class TSyncExceptStr {
 public:
  TSyncExceptStr() = default;
  // Returns by value, so the caller's copy stays intact whatever another thread stores afterwards.
  std::wstring GetLastExceptionInfo();
  void SetLastExceptionInfo(const std::wstring& Value);

 private:
  // Guards ExceptionInfo; being private with no friends, that text is reachable only through the
  // two methods above.
  TRWCriticalSection InfoSyncronizer;
  std::wstring ExceptionInfo;
};

// Process-wide switch set by Import data type 24 of any engine object; read
// by the key renewal of the bindings. False when the library loads.
bool GetINNLESwitch();

// The engine names that ExportObject 27 asks about, by index from 1 (the empty
// text outside 1 to 28).
std::wstring EngineNameByIndex(int32_t Index);

// "Class: message" of the exception being handled (call from a catch block
// only): the engines' exception classes give their own class names.
std::wstring CurrentExceptionText();

// The copy of a parameter hint into a host buffer: aInfoLength holds the
// buffer's capacity in characters on entry and the characters the hint needs
// (terminator included) on return. A null aParamInfo is a size query (0);
// a capacity below the need gives TooSmallCode and copies nothing.
int32_t CopyParamHint(const std::wstring& Hint, void* aParamInfo, int32_t& aInfoLength,
                      int32_t TooSmallCode);

// Cannot be copied, and because the copy operations are user-declared no move operations are
// generated either, so an engine object is only ever used in place, through pointers or
// references.
class TCryptoEngine {
 public:
  TCryptoEngine();
  // Virtual, so deleting an engine through a TCryptoEngine pointer also runs the derived
  // destructor and frees the derived state.
  virtual ~TCryptoEngine();
  TCryptoEngine(const TCryptoEngine&) = delete;
  TCryptoEngine& operator=(const TCryptoEngine&) = delete;

 protected:
  // ---- Operations reached through Import and ExportObject ----
  virtual int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  // The name carries the Cyrillic letter es (U+0441) where "Cache" has its
  // second c, as the log texts of the engines that implement it spell it.
  virtual int32_t IncludeCRLCaсheOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  // The Include and Import operations take their size by value and return only a status, so none
  // of them can report a length back to the caller.
  virtual int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCAFile(int32_t aFlags, void* aData);
  virtual int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t ImportPasswordRequestFunc(int32_t aFlags, void* aData);
  virtual int32_t ImportNeedThreadFlag(bool aNeedThread);
  virtual int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t ImportDelKeyRequestFunc(int32_t aFlags, void* aData);
  virtual int32_t ImportWindowHandle(int32_t aFlags, void* aData);
  virtual int32_t SetShowInfoCallBackFunction(int32_t aFlags, void* aData);
  virtual int32_t ImportINNLESwitch(int32_t aFlags);
  virtual int32_t PSEChangePassword(int32_t aFlags, void* aData, int32_t aDataSize);
  // The Export operations take aDataSize by reference, which lets an override hand a length back
  // to the caller through it after writing to aData.
  virtual int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize);
  // No size travels with aParamData here, unlike ExportCrlReportByBuffer below, so an override
  // gets no length for that buffer from its arguments.
  virtual int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData,
                                        int32_t& aDataSize);
  virtual int32_t ExportCrlReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                          void* aData, int32_t& aDataSize);
  virtual int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize);
  virtual int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                        int32_t& aDataSize);
  virtual int32_t ExportCertSNBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                     void* aData, int32_t& aDataSize);
  virtual int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize);
  virtual int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                         void* aData, int32_t& aDataSize);
  virtual int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                          void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                        void* aData, int32_t& aDataSize);
  virtual int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                         void* aData, int32_t& aDataSize);
  virtual int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize);
  // Base: the key-readiness test (sign and verify a fixed text).
  virtual int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize);
  // Here the argument order changes: aParamData and its size come before aFlags. An override has
  // to repeat each signature exactly, because a derived function with different parameters does
  // not override and the base version stays in effect; marking overrides with override makes the
  // compiler catch the mismatch.
  virtual int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                  void* aData, int32_t& aDataSize);
  // aDataSize is by value here, so unlike the other Export operations no length can come back
  // through it.
  virtual int32_t ExportRandomBuffer(void* aData, int32_t aDataSize);
  virtual int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize,
                                            int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                      void* aData, int32_t& aDataSize);
  // The answer comes back through Compatible, apart from the returned status code, so a caller has
  // to look at both.
  virtual int32_t CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                         bool& Compatible);
  // These also receive aDataType, so one override can branch on the ExportObject code that led to
  // it.
  virtual int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                      int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                     int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize);
  virtual int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData,
                                           int32_t aParamDataSize, int32_t aFlags, void* aData,
                                           int32_t& aDataSize);
  virtual int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData,
                                                  int32_t aParamDataSize, int32_t aFlags,
                                                  void* aData, int32_t& aDataSize);
  virtual int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                       int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize);
  virtual int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                        void* aData, int32_t& aDataSize);
  // From here aFlags leads again, as in the first group of Export operations.
  virtual int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                       void* aData, int32_t& aDataSize);
  virtual int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize);
  virtual int32_t ExportPKCS7Content(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                     void* aData, int32_t& aDataSize);
  virtual int32_t ExportAlgSupport(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                   void* aData, int32_t& aDataSize);
  virtual int32_t ExportPKCS10ToCMS(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                    void* aData, int32_t& aDataSize);
  virtual int32_t ExportIntProExist(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                    void* aData, int32_t& aDataSize);
  // Takes its size by value like the Include operations, so nothing comes back but the status.
  virtual int32_t InstallCert(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t ExportSignData(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize);
  virtual int32_t FindContainer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                void* aData, int32_t& aDataSize);
  virtual int32_t ExportVerifySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                   void* aData, int32_t& aDataSize);
  virtual int32_t ExportVerifyPureSign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                       void* aData, int32_t& aDataSize);
  // Start and Finish are separate slots: an engine that overrides only one of them leaves the
  // other with the base behaviour.
  virtual int32_t ExportPkcs7Start(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                   void* aData, int32_t& aDataSize);
  virtual int32_t ExportPkcs7Finish(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                    void* aData, int32_t& aDataSize);
  virtual int32_t IncludeCertPkcs7Start(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCACertPkcs7Start(int32_t aFlags, void* aData, int32_t aDataSize);

 public:
  // ---- Public operations ----
  virtual void SetPasswordRequest(TPassRequestFunc Value);
  // SetPasswordRequest and this setter are virtual, whereas the Ex2 and TM request setters further
  // down are plain inline assignments that no engine can intercept.
  virtual void SetPasswordRequestEx(TPassRequestExFunc Value);
  // The only setter declared here for FKeyTemplatePath; an override that skips the base call
  // leaves that field as it was.
  virtual void SetKeyTemplatePath(const std::wstring& Value);
  virtual int32_t GetMaxEncodeAddition();
  virtual int32_t GetMaxSignatureLength();
  virtual int32_t GetMaxUIDLength();
  virtual int32_t GetMaxCryptoParamNameLength();
  virtual int32_t GetMaxCryptoParamValueLength();
  virtual int32_t GetMaxErrorStringLength();
  virtual int32_t GetMaxPasswordLength();
  virtual int32_t GetCryptoParamNumber();
  // Name and Value carry no capacity; the only bounds this interface offers for them are the
  // GetMaxCryptoParamNameLength and GetMaxCryptoParamValueLength values above.
  virtual void GetCryptoParamName(int32_t i, wchar_t* Name);
  virtual void GetCryptoParamValue(int32_t i, wchar_t* Value);
  virtual int32_t SetCryptoParamValue(int32_t i, const wchar_t* Value);
  // This and the five other pure operations (GetCurrentUID, EncodeData, DecodeData, SignData,
  // VerifyData) have no base version: an engine that leaves any of them out stays abstract and
  // cannot be created.
  virtual int32_t GetEncodeUIDBySignUID(wchar_t* SignUID, wchar_t* EncodeUID) = 0;
  virtual int32_t GetCurrentUID(wchar_t* CurrentUID) = 0;
  virtual void GetCryptoErrorString(int32_t ErrorCode, wchar_t* ErrorStr);
  // Works on a single buffer with its size by reference, so the size after the call can differ
  // from the size before and any result can only come back in mData.
  virtual int32_t EncodeData(void* mData, int32_t& mSize, wchar_t* UID) = 0;
  virtual int32_t DecodeData(void* mData, int32_t& mSize, wchar_t* UID) = 0;
  // The signature goes to a separate buffer whose length is passed by reference, while the data
  // size is by value.
  virtual int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                           wchar_t* UID) = 0;
  // Both sizes are by value, so verification reports only through the status code.
  virtual int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                             wchar_t* UID) = 0;
  virtual int32_t IncludePublicKey(const wchar_t* aFileName);
  virtual void ResetAllKeys();
  virtual int32_t UpdateCertificateCash(const wchar_t* aUID);
  virtual int32_t RemoveCertificate(wchar_t* UID);
  virtual int32_t IncludeCRL(const wchar_t* aCRLFileName);
  virtual void GetLastErrorMessage(wchar_t* ErrorStr);
  virtual int32_t GenerateNewSSK();
  virtual int32_t GenerateNewSEK();
  virtual bool IsDifferentKeys();
  virtual int32_t IncludePublicEncodeKey(const wchar_t* aFileName);
  virtual int32_t SignFile(const wchar_t* aFileName);
  virtual int32_t VerifyFile(const wchar_t* aFileName, const wchar_t* aUID);
  virtual int32_t RemoveSignaturesFromFile(const wchar_t* aFileName);
  virtual int32_t TransPrivateKeyFromFileToTM();
  virtual int32_t TransSignatureFromFileToTM();
  virtual int32_t GetMaxPublicKeyTransferSize();
  // Transfer texts are narrow char buffers with no size argument, unlike the wide UIDs and paths
  // elsewhere in this interface.
  virtual int32_t RemoteGenerateStart(char* aPublicKeyTransfer);
  virtual int32_t RemoteGenerateFinish(char* aPublicKeyTransfer);
  virtual int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer);
  virtual int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer);
  virtual int32_t GetPublicKeyTransfer(const wchar_t* aUID, char* aPublicKeyTransfer);
  virtual int32_t SavePublicKeyFromTransfer(const wchar_t* aDestPath, char* aPublicKeyTransfer);
  // aStep is by reference, so its value can change between the Start and Finish calls of one
  // exchange.
  virtual int32_t RemoteGenerateStartEx(wchar_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep);
  virtual int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep);
  virtual int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const wchar_t* aFilenames);
  virtual int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer);
  virtual int32_t AddSign(void* mData, int32_t& mSize, wchar_t* UID);
  virtual int32_t RemoveSignature(void* mData, int32_t& mSize, wchar_t* UID);
  virtual int32_t GetMaxSignAddition();
  virtual int32_t GetMaxMultiEncodeAddition(int32_t aUserCount);
  virtual int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr,
                                       int32_t SignSize, const wchar_t* FileName);
  virtual int32_t GetRemoteGenType();
  virtual int32_t GetMaxReportSize();
  virtual int32_t GetReport(wchar_t* UID, wchar_t* Report);
  virtual int32_t GetMaxAdditionEx(const wchar_t* aUIDs);
  virtual int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, wchar_t* UID);
  virtual int32_t GetReportByTransfer(char* aPublicKeyTransfer, wchar_t* Report);
  virtual int32_t GetReportByFile(const wchar_t* aFilename, wchar_t* Report);
  virtual int32_t CreateDirStructure(const wchar_t* selfcert, const wchar_t* CaCertificates);
  virtual int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                            int32_t mSignSize, wchar_t* UID);
  virtual int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                              LongBool& aMatchResult);
  virtual int32_t ConvertTransferToSignedRequest(char* aRequestTransfer);
  virtual int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                           int32_t& aHashSize);
  virtual int32_t ShowCertificate(const wchar_t* aUID);
  virtual int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                              int32_t& aPureSignLen);
  virtual int32_t GetUIDByCertIdent(const wchar_t* CertIdent, wchar_t* UID);
  virtual int32_t InstallCertsInMyStore(const wchar_t* aEKUoids);
  virtual int32_t RegisterOIDInfo(const std::wstring& aOID, const std::wstring& aOIDName);
  virtual int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                               int32_t& aInfoLength);
  // Virtual itself, so an engine can handle a data type before the base dispatch or instead of it.
  virtual int32_t Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize);
  // Codes 27 and 33 are carried out by the base, so an engine that overrides ExportObject keeps
  // them only if it passes those codes on to this base version.
  virtual int32_t ExportObject(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                               int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t GetTokenID(std::string& sID);

  // ---- Not virtual ----
  void SetRootPath(const std::wstring& Value);
  // These return references into the fields, so they follow later changes; a caller that needs the
  // value of a given moment has to copy it.
  const std::wstring& RootPath() const { return FRootPath; }
  const std::wstring& KeyTemplatePath() const { return FKeyTemplatePath; }
  // Every callback field starts as nullptr and nothing here requires it to be set, so callers of
  // these getters have to test for null before calling.
  TPassRequestFunc OnPasswordRequest() const { return FPassReqFunc; }
  TPassRequestExFunc OnPasswordRequestEx() const { return FPassReqExFunc; }
  TPassRequestEx2Func OnPasswordRequestEx2() const { return FPassReqEx2Func; }
  // Not virtual, unlike SetPasswordRequest and SetPasswordRequestEx, so an engine cannot react to
  // this assignment.
  void SetOnPasswordRequestEx2(TPassRequestEx2Func Value) { FPassReqEx2Func = Value; }
  TTMRequestFunc TMRequest() const { return FTMRequestFunc; }
  void SetTMRequest(TTMRequestFunc Value) { FTMRequestFunc = Value; }
  // Always 255, for every engine.
  int32_t GetMaxFilePathLength() const { return 255; }

  // Copies at most aMaxLen characters of aSrc and a terminator into aDest
  // (aMaxLen + 1 characters); false when a pointer is null or aMaxLen <= 0.
  static bool MoveSafe(const wchar_t* aSrc, wchar_t* aDest, int32_t aMaxLen);

  // The root macro replaced by this object's root folder: at the start only,
  // the result upper-cased; anywhere, case kept; at the start with a trailing
  // delimiter added.
  std::wstring ExpandRootMacro(const std::wstring& Path) const;
  std::wstring ExpandRootMacroAll(const std::wstring& Path) const;
  std::wstring ExpandRootMacroWithSlash(const std::wstring& Path) const;

 protected:
  // ExportObject 27 and 33, carried out by the base class.
  int32_t ExportSignAlgCompatible(int32_t aFlags, void* aParamData, void* aData,
                                  int32_t& aDataSize);
  int32_t ExportTokenID(void* aData, int32_t& aDataSize);

  // Kept in a TSyncExceptStr, so storing and reading the failure text from different threads both
  // go through its lock.
  TSyncExceptStr FFiledCause;
  // Two vectors rather than one of pairs: code that adds or removes a name must do the same in
  // FParamValues at the same index, or the pairing by index breaks.
  std::vector<std::wstring> FParamNames;   // in table order
  std::vector<std::wstring> FParamValues;  // entry i belongs to name i
  TPassRequestFunc FPassReqFunc = nullptr;
  TPassRequestExFunc FPassReqExFunc = nullptr;
  TPassRequestEx2Func FPassReqEx2Func = nullptr;
  TShowInfoFunc FShowInfoFunc = nullptr;
  TTMRequestFunc FTMRequestFunc = nullptr;
  TDelKeyRequestFunc FDelKeyRequestFunc = nullptr;
  std::wstring FRootPath;  // ends with "\" unless empty
  HWND FhWindow = nullptr;
  // Starts true, so a new object counts as changed until something resets the flag.
  bool FParamsChanged = true;
  std::wstring FKeyTemplatePath;  // root macro expanded, ends with "\" unless empty
};
