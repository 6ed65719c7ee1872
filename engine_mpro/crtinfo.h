#pragma once
// crtinfo: engine_mpro's reader of certificates, certificate requests and CMS
// signatures. The toolkit signs and encrypts; these structures are read with
// CryptoAPI, bound at run time from advapi32 and crypt32 by TIntelProvider.
// One parser object serves the whole process (IntelProvider()); it is made on
// first use and freed when the library unloads. Its reports (key=value lines)
// are built in crtinfo_reports.cpp.
//
// Result codes: 0 success; a CryptoAPI failure gives the thread's last-error
// value (as a signed number); -1 an object without all its entry points; -2
// the context call raised; -5 an extension buffer too small; -26 CMC data
// without a tagged request; -101 a report element that is absent; -117 a
// caller's buffer too small.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cryp_dll.h"
#include "RGenUtil.h"

using TBytes = std::vector<uint8_t>;

enum : int32_t {
  kCrtInfoNoFunctions = -1,
  kCrtInfoContextRaised = -2,
  kCrtInfoExtensionBufferTooSmall = -5,
  kCrtInfoNoTaggedRequest = -26,
  kCrtInfoElementAbsent = -101,
  kCrtInfoBufferTooSmall = -117,
};

// Name=value lines keyed by attribute OID (compared without regard to case).
// Adding a known name replaces its value; an empty value removes the line.
class TAttributes {
 public:
  void Add(const std::string& Attrib, const std::wstring& Value);
  std::wstring GetAttributeValue(const std::string& Attrib) const;

 private:
  std::vector<std::pair<std::string, std::wstring>> FValues;
};

// The values of a subject or issuer name that the records carry.
struct TCertInfoName {
  std::wstring CN, E, O, OU, L, S, C, T, OGRN, OGRNIP, SNILS, INN, INNLE, DC, STREET;
};

struct TCryptAlgorithm {
  std::string OID;
  std::wstring Parameters;  // grouped hex of the encoded parameters (1 to 200 bytes)
};

struct TCertInfo {
  std::wstring UID;  // serial number, most significant byte first
  TCryptAlgorithm SignAlg;
  TCertInfoName Issuer;
  SYSTEMTIME NotBefore{};
  SYSTEMTIME NotAfter{};
  TCertInfoName Subject;
  TCryptAlgorithm PKeyAlg;
  TBytes PubData;     // the public key without its leading header
  TBytes SigData;     // never filled
  TBytes derSubject;  // encoded subject name
  TBytes derSerial;   // serial bytes as CryptoAPI stores them (least significant first)
};

// A decoded CryptoAPI structure in a heap block aligned for it.
class TDecoded {
 public:
  void Reset(DWORD Size) {
    FSize = Size;
    FData.reset(Size ? new uint64_t[(Size + 7) / 8]() : nullptr);
  }
  void* Data() const { return FData.get(); }
  DWORD Size() const { return FSize; }
  template <class T>
  const T* As() const {
    return static_cast<const T*>(Data());
  }

 private:
  std::unique_ptr<uint64_t[]> FData;
  DWORD FSize = 0;
};

class TIntelProvider : public TCrypto_DLL {
 public:
  TIntelProvider();
  ~TIntelProvider() override;

  int32_t InitCrypto();
  bool IsInitialized() const { return FInitialize; }
  HCRYPTPROV ProviderHandle() const { return FCrypto; }

  // Parsing.
  int32_t GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info);
  int32_t GetCertInfo(TBytes& PubBuf, TCertInfo& Info);
  int32_t GetSignCert(const void* aSign, uint32_t aSignSize, TBytes& Cert);
  int32_t GetSignInfo(const void* aSign, uint32_t aSignSize, TCertInfo& Info);
  bool GetSignUID(const void* aSign, uint32_t aSignSize, std::wstring& UID);
  int32_t GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer, uint32_t& aPKeyBufferSize);
  // The request information (CERT_REQUEST_INFO) of a PKCS #10 request or of
  // the first tagged request of a CMC message; PEM text is decoded and the
  // array then holds the DER bytes. Buffer null: Size := the size needed, 0.
  int32_t GetCertificateRequestInfoByBuffer(TBytes& Req, void* Buffer, uint32_t& Size);

  // Reports (crtinfo_reports.cpp).
  int32_t GetReportByCert(TBytes Cert, std::wstring& aReport);
  int32_t GetReportByReq(TBytes Req, std::wstring& aReport);
  int32_t GetCertIdentKindByBuf(TBytes Cert);
  int32_t GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::wstring& aReport);
  int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::wstring& aReport);

  // The entry points, bound by name (the first two from advapi32).
  decltype(&::CryptAcquireContextW) FCryptAcquireContext = nullptr;
  decltype(&::CryptReleaseContext) FCryptReleaseContext = nullptr;
  decltype(&::CertCreateCertificateContext) FCertCreateCertificateContext = nullptr;
  decltype(&::CertFreeCertificateContext) FCertFreeCertificateContext = nullptr;
  decltype(&::CryptEncodeObject) FCryptEncodeObject = nullptr;
  decltype(&::CryptDecodeObject) FCryptDecodeObject = nullptr;
  decltype(&::CryptMsgOpenToDecode) FCryptMsgOpenToDecode = nullptr;
  decltype(&::CryptMsgClose) FCryptMsgClose = nullptr;
  decltype(&::CryptMsgGetParam) FCryptMsgGetParam = nullptr;
  decltype(&::CryptMsgUpdate) FCryptMsgUpdate = nullptr;
  decltype(&::CryptMsgControl) FCryptMsgControl = nullptr;
  decltype(&::CryptFindOIDInfo) FCryptFindOIDInfo = nullptr;
  decltype(&::CryptHashMessage) FCryptHashMessage = nullptr;

 private:
  friend class TCrtReport;

  int32_t CreateCertContextByBuffer(TBytes& Cert, PCCERT_CONTEXT& Context);
  // Extension OID of CERT_INFO decoded as that OID's structure. Buffer null:
  // Length := the size. A certificate without the extension: Length 0.
  int32_t GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, void* Buffer, DWORD& Length);
  int32_t GetAttribFromExtensions(DWORD Count, const CERT_EXTENSION* Extensions, const char* OID, void* Buffer,
                                  DWORD& Length);
  // Both steps of GetAttribFromExtensions into Out: 0 with Out filled, -101
  // without the extension, else the failure.
  int32_t DecodeExtension(DWORD Count, const CERT_EXTENSION* Extensions, const char* OID, TDecoded& Out);
  // CryptDecodeObject in two steps (size, then the structure); the failure
  // logged with Context and its code returned.
  int32_t DecodeObject(LPCSTR StructType, const BYTE* Data, DWORD Size, DWORD Flags, TDecoded& Out,
                       const wchar_t* Context, const wchar_t* SizeContext = nullptr);
  void DecodeNameAttributes(const CERT_NAME_BLOB& Name, TAttributes& Attributes);
  void GetCertInfoName(const CERT_NAME_BLOB& Name, TCertInfoName& Info);
  void GetCryptAlgorithm(TCryptAlgorithm& Alg, const CRYPT_ALGORITHM_IDENTIFIER& Id);
  int32_t GetASN1ObjAsInteger(const CRYPT_DATA_BLOB& Encoded, int32_t& Value);
  int32_t FGetCertificateRequestByBuffer(const void* Data, uint32_t Length, void* Buffer, uint32_t& Size);
  int32_t FGetCertificateRequestFromCMC(const void* Data, uint32_t Length, void* Buffer, uint32_t& Size);
  int32_t GetCertificateRequestInfo(const void* Data, uint32_t Length, uint32_t& Size, void* Buffer);
  // Opens a message for decoding and passes the whole of Data in one final
  // update (a failed update is only traced); null when the open failed.
  HCRYPTMSG OpenMessage(DWORD Flags, const void* Data, uint32_t Size, const wchar_t* OpenContext,
                        const wchar_t* UpdateContext, int32_t& Code);
  // A message parameter in two steps.
  int32_t MessageParam(HCRYPTMSG Msg, DWORD Param, DWORD Index, TBytes& Out, const wchar_t* SizeContext,
                       const wchar_t* ValueContext);

  bool FInitialize = false;
  HCRYPTPROV FCrypto = 0;
  HMODULE FDLLHandle = nullptr;
  HMODULE FaddDLLHandle = nullptr;
  // The library references of our own (a module found already loaded is not
  // released).
  TLibraryModule FOwnAdvapi;
  TLibraryModule FOwnCrypt32;
};

// "System error %d. %s" of the thread's last error.
std::wstring LastSystemErrorText();
// Sends "Error %d: <Context>. <system text>" and returns the last-error value
// read before anything else ran.
int32_t LogLastError(const std::wstring& Context);
void TraceLastError(const std::wstring& Context);

// A PEM-wrapped or bare base64 text in Data replaced by the bytes it encodes.
bool UnMimeCert(TBytes& Data);
bool UnMimeReq(TBytes& Data);

// Copy of Len bytes at P; empty when P is null or Len <= 0.
TBytes BytesFromBuffer(const void* P, int32_t Len);

// The process-wide parser: LoadProvider makes it (once), FreeProvider frees
// it (library unload). IntelProvider() makes it when it is not there yet.
void LoadProvider();
void FreeProvider();
TIntelProvider& IntelProvider();

int32_t IntelGetReportByCert(const TBytes& Cert, std::wstring& Report);
int32_t IntelGetReportByReq(const TBytes& Req, std::wstring& Report);
int32_t IntelGetCertIdentKindByBuf(const TBytes& Cert);
