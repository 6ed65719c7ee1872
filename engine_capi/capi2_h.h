#pragma once
// capi2_h: TCryptoAPI20_DLL, the one object through which engine_capi reaches
// the Windows CryptoAPI and CNG. It loads advapi32.dll, crypt32.dll and (when
// present) Ncrypt.dll at run time, binds their functions into its own
// function-pointer fields, and opens a verify context of the provider that the
// engine names. The records that travel between the engines and the binding,
// the object and unit locks, the error mapping and the show-info callback live
// here too.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Co_types.h"
#include "StrPair.h"
#include "Cryp_dll.h"
#include "RGenUtil.h"
#include "cng_h.h"

// ------------------------------------------------------------------ handles

// One move-only owner for CryptoAPI handles, closed through the function that
// the binding bound (Traits says which and how). Copies only through an
// explicit duplicate or add-ref of the binding.
template <class Traits>
class TCapiHandle {
 public:
  using Handle = typename Traits::Handle;
  using CloseFn = typename Traits::CloseFn;

  TCapiHandle() = default;
  TCapiHandle(Handle H, CloseFn Close) : FHandle(H), FClose(Close) {}
  ~TCapiHandle() { Reset(); }
  TCapiHandle(TCapiHandle&& Other) noexcept : FHandle(Other.FHandle), FClose(Other.FClose) { Other.FHandle = Handle{}; }
  TCapiHandle& operator=(TCapiHandle&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FHandle = std::exchange(Other.FHandle, Handle{});
      FClose = Other.FClose;
    }
    return *this;
  }
  TCapiHandle(const TCapiHandle&) = delete;
  TCapiHandle& operator=(const TCapiHandle&) = delete;

  Handle Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != Handle{}; }
  // Gives the handle up without closing it (Enum/Find loops hand the previous
  // context back to the call that frees it).
  Handle Release() { return std::exchange(FHandle, Handle{}); }
  void Reset() {
    Handle H = std::exchange(FHandle, Handle{});
    if (H != Handle{} && FClose) Traits::Close(FClose, H);
  }
  void Reset(Handle H, CloseFn Close) {
    Reset();
    FHandle = H;
    FClose = Close;
  }
  // For an out parameter of a CryptoAPI call: closes what is held and answers
  // the address that receives the new handle.
  Handle* Receive(CloseFn Close) {
    Reset();
    FClose = Close;
    return &FHandle;
  }

 private:
  Handle FHandle{};
  CloseFn FClose = nullptr;
};

struct TProvTraits {
  using Handle = HCRYPTPROV;
  using CloseFn = decltype(&::CryptReleaseContext);
  static void Close(CloseFn F, Handle H) { F(H, 0); }
};
struct TKeyTraits {
  using Handle = HCRYPTKEY;
  using CloseFn = decltype(&::CryptDestroyKey);
  static void Close(CloseFn F, Handle H) { F(H); }
};
struct THashTraits {
  using Handle = HCRYPTHASH;
  using CloseFn = decltype(&::CryptDestroyHash);
  static void Close(CloseFn F, Handle H) { F(H); }
};
struct TStoreTraits {
  using Handle = HCERTSTORE;
  using CloseFn = decltype(&::CertCloseStore);
  static void Close(CloseFn F, Handle H) { F(H, 0); }
};
struct TCertTraits {
  using Handle = PCCERT_CONTEXT;
  using CloseFn = decltype(&::CertFreeCertificateContext);
  static void Close(CloseFn F, Handle H) { F(H); }
};
struct TCrlTraits {
  using Handle = PCCRL_CONTEXT;
  using CloseFn = decltype(&::CertFreeCRLContext);
  static void Close(CloseFn F, Handle H) { F(H); }
};
struct TMsgTraits {
  using Handle = HCRYPTMSG;
  using CloseFn = decltype(&::CryptMsgClose);
  static void Close(CloseFn F, Handle H) { F(H); }
};
struct TChainEngineTraits {
  using Handle = HCERTCHAINENGINE;
  using CloseFn = decltype(&::CertFreeCertificateChainEngine);
  static void Close(CloseFn F, Handle H) { F(H); }
};

using TCapiProv = TCapiHandle<TProvTraits>;
using TCapiKey = TCapiHandle<TKeyTraits>;
using TCapiHash = TCapiHandle<THashTraits>;
using TCapiStore = TCapiHandle<TStoreTraits>;
using TCapiCert = TCapiHandle<TCertTraits>;
using TCapiCrl = TCapiHandle<TCrlTraits>;
using TCapiMsg = TCapiHandle<TMsgTraits>;
using TCapiChainEngine = TCapiHandle<TChainEngineTraits>;

// The objects of one certificate check: a chain engine with the stores it
// was made over, each held by a reference of its own. A set is made whole
// under the unit lock and never changed afterwards (its stores may still
// gain certificates and lists, which CryptoAPI's stores take safely from
// several threads); a check takes a reference to the current set under the
// lock and builds its chain outside it. A rebuild of the certificate objects
// makes a new set, and the old one is freed when the last check that holds
// it ends.
struct TCapiChainSet {
  TCapiStore Root;        // the engine's root store (none: the system's roots)
  TCapiStore Issuer;      // the issuer store: CA certificates and revocation lists
  TCapiStore Additional;  // what the engine took as its additional store
  // Declared last, freed first: the engine goes before the stores it was
  // made over. None: the system's default engine.
  TCapiChainEngine Engine;
};
using TCapiChainSetRef = std::shared_ptr<const TCapiChainSet>;

// ------------------------------------------------------------------ records

// The engine's settings for one call; passed by reference as PubKeyIdent and
// never kept by the binding beyond the call.
struct TPubKeyIdentifiers {
  std::wstring aUIDLocation;            // subject attribute OID, or "SN" / "QOR_SN"
  std::wstring aContainerNameLocation;  // location keyword or subject attribute OID
  std::wstring aCACertificate;          // folder of CA certificates
  std::wstring aCurrentUserCertificate; // the user's certificate
  std::wstring aAbonentCertPath;        // folder of correspondents' certificates
  std::wstring aCRLPath;                // folder of revocation lists
  bool aVerifyCert = false;
  bool aVerifyCertIgnoreUntrustedRoot = false;
  bool aVerifyCertOnSign = false;
  bool aRemoveBadCertFromStore = false;
  bool aCRLVerifyChain = false;
  bool aCRLVerifyDir = false;
  bool aCRLVerifyComplete = false;
  bool aCRLVerifyTimeValid = false;
  bool CashVerifyContext = false;
  int32_t aIteratorLocation = 0;
  int32_t UseHardwareDigest = 0;
  bool aZUXKey = false;
};

// The handles of one opened key. An empty set has hProv 0; hNProv/hNKey are
// set only for a key translated to CNG. Released through the key cache only.
struct TCryptSignSet {
  HCRYPTPROV hProv = 0;
  DWORD dwKeySpec = 0;
  NCRYPT_PROV_HANDLE hNProv = 0;
  NCRYPT_KEY_HANDLE hNKey = 0;
};

// The signing certificate with its key, filled by InitSignParam.
struct TSignCertParam {
  PCCERT_CONTEXT aSignCert = nullptr;  // owned by the record's user
  TCryptSignSet aSignProv;             // a reference on the cached key
  CERT_KEY_CONTEXT aSignKeyContext{};  // the key as CERT_KEY_CONTEXT_PROP_ID
  std::string aDeviceInfo;             // key device (token or reader)
  std::wstring aDir;                   // folder of the key files
  std::wstring ContainerName;
  bool KeysOnDisk = false;
};

// The decryption set-up. aDecrParam points into the record itself, so the
// record is neither copied nor moved while it is in use.
struct TDecryptKeyParam {
  TDecryptKeyParam() {
    aDecrParam.cbSize = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
    aDecrParam.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    aDecrParam.cCertStore = 1;
    aDecrParam.rghCertStore = &aDecrStore;
  }
  TDecryptKeyParam(const TDecryptKeyParam&) = delete;
  TDecryptKeyParam& operator=(const TDecryptKeyParam&) = delete;

  TSignCertParam aKeyParam;
  HCERTSTORE aDecrStore = nullptr;  // closed by the decrypting method
  CRYPT_DECRYPT_MESSAGE_PARA aDecrParam{};
};

// One provider of the machine: its name and type.
struct TProviderEntry {
  std::wstring Name;
  DWORD Type = 0;
};
using TProviderList = std::vector<TProviderEntry>;

// Lists of the certificate objects.
struct TCertListEntry {
  std::wstring Name;
  TCapiCert Cert;
};
struct TCrlListEntry {
  std::wstring Name;
  TCapiCrl Crl;
};
struct TGlobalCertEntry {
  std::wstring UID;
  std::wstring SerialText;
};

// An OID with its display name (registration and listing of OID information).
struct TCapiOIDinfo {
  std::string aOID;
  std::wstring aOID_name;
};

// The switches of the certificate listing and selection.
struct TSelectCertParams {
  bool bSelectOneCert = false;        // the Windows dialog picks one certificate
  bool bCheckKey = false;             // only certificates with a key container
  bool bCheckSubject = false;         // only certificates that match the criteria
  bool bActual = false;               // only certificates whose chain verifies
  bool bIgnoreUntrustedRoot = false;  // (bActual) accept an untrusted root
  bool bCheckNotBefore = false;       // (without bActual) drop not yet valid ones
  bool bCheckNotAfter = false;        // (without bActual) drop expired ones
};

// The subject, policy, sign-tool and issuer criteria of the selection: the
// fields of the key-generation parameters that it reads, under their names
// there. An empty field is no criterion. SelectCriteriaOf copies them out of
// any record that carries these fields (the key-generation parameters).
struct TCertSelectCriteria {
  std::wstring CN{}, C{}, S{}, L{}, O{}, OU{}, E{}, T{}, OGRN{}, OGRNIP{}, SNILS{}, INN{}, INNLE{}, ST{}, FIO{},
      SurName{}, GivenName{};
  std::wstring aCertPolicies{};  // policy OIDs separated by ";", all required
  std::wstring aSignTool{};      // pieces separated by ";", one must occur
  std::wstring IssuersSKI{};     // upper-case hex key identifiers separated by ";"
};
template <class TKeyGen>
TCertSelectCriteria SelectCriteriaOf(const TKeyGen& K) {
  return TCertSelectCriteria{K.CN,   K.C,     K.S,   K.L,     K.O,   K.OU,  K.E,       K.T,
                             K.OGRN, K.OGRNIP, K.SNILS, K.INN, K.INNLE, K.ST, K.FIO, K.SurName,
                             K.GivenName, K.aCertPolicies, K.aSignTool, K.IssuersSKI};
}

// Names of the libraries that a binding object loads. Tests name stand-ins.
struct TCapiLibraryNames {
  std::wstring Advapi32 = L"advapi32.dll";
  std::wstring Crypt32 = L"crypt32.dll";
  std::wstring Ncrypt = L"Ncrypt.dll";
};

// ------------------------------------------------ key generation and requests
// (capi2_extlists.cpp, capi2_subject.cpp, capi2_extbuild.cpp,
// capi2_requests.cpp, capi2_keygen.cpp)

// The subject, extensions and switches of one key generation or certificate
// request, filled by the engine. Key generation writes TokenID and
// TokenErrorCode back into the caller's record.
struct TKeyGenParameters {
  uint32_t KeyLength = 0;         // bits; the upper 16 bits of the generation flags
  std::wstring CN, C, L, S, O, OU;
  std::wstring E;                 // e-mail address, 8-bit representable only
  std::wstring T;                 // title
  std::wstring OGRN, SNILS, INN, INNLE, OGRNIP;
  std::wstring AltNames;          // "tag=value" entries separated by ";"
  std::wstring ST, FIO, SurName, GivenName;
  std::wstring PKPeriod, PPKPeriod, BKart;  // Avest providers only
  std::wstring aEnrollCertType;
  std::wstring RequestType;       // OID of the request's signature algorithm
  int32_t Period = 0;             // private-key validity in days
  std::wstring aKeyUsageOIDs, aRSAKeyUsageOIDs, aSecretKeyUsages, aSMIMECapabilities, aCertificateTemplate;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  std::string TokenID;            // in and out
  int32_t TokenErrorCode = 0;     // out
  std::wstring aCertPolicies, aSignTool, IssuersSKI;
};

class TCryptoAPI20_DLL;

// A fixed-capacity array of CryptoAPI records in one zero-filled block, laid
// out as CryptoAPI expects, so that the whole array is handed over as it is.
template <class T>
class TCAPIArray {
 public:
  explicit TCAPIArray(int32_t MaxCount);
  ~TCAPIArray();
  TCAPIArray(const TCAPIArray&) = delete;
  TCAPIArray& operator=(const TCAPIArray&) = delete;
  // The record at Index; Index is checked against the capacity
  // ("Out of index (%d of %d)").
  T* GetItem(int32_t Index);
  // Copies Record into the next free place ("Maximum count exceed (%d)" when
  // the array is full).
  void AddItem(const T& Record);
  int32_t Count() const { return FCount; }
  int32_t MaxCount() const { return FMaxCount; }

 protected:
  T* FArray = nullptr;
  int32_t FMaxCount = 0;
  int32_t FCount = 0;
};

extern template class TCAPIArray<CERT_EXTENSION>;
extern template class TCAPIArray<CERT_ALT_NAME_ENTRY>;

// Extensions of a request. The list owns the value bytes; OID texts are kept
// as the pointers the callers pass (constant texts or texts that outlive the
// list).
class TCertExtensionsList : public TCAPIArray<CERT_EXTENSION> {
 public:
  TCertExtensionsList(TCryptoAPI20_DLL* dll, int32_t MaxCount);
  ~TCertExtensionsList();
  void Add(const char* pszObjId, BOOL fCritical, DWORD cbData, const void* pbData, bool bReplace);
  void Add(const CERT_EXTENSION* pExt, bool bReplace);
  bool Replace(const char* pszObjId, BOOL fCritical, DWORD cbData, const void* pbData);
  CERT_EXTENSION* Find(const char* pszObjId);
  // X509_EXTENSIONS of the list (nothing and ValLen 0 when it is empty); a
  // null Value asks for the size.
  int32_t Encode(void* Value, DWORD& ValLen);
  const CERT_EXTENSIONS& Extensions() {
    FExtensions = {static_cast<DWORD>(FCount), FArray};
    return FExtensions;
  }

 private:
  TCryptoAPI20_DLL* Fdll;
  CERT_EXTENSIONS FExtensions{};
};

// Entries of an alternative name; only other names are built here (the list
// owns their records and value bytes).
class TCertAltNamesList : public TCAPIArray<CERT_ALT_NAME_ENTRY> {
 public:
  TCertAltNamesList(TCryptoAPI20_DLL* dll, int32_t MaxCount);
  ~TCertAltNamesList();
  int32_t Add(const std::wstring& Info, DWORD dwAltNameChoice, const wchar_t* pValue, const char* pszObjId,
              DWORD dwValueType);
  int32_t SetValue(CERT_ALT_NAME_ENTRY& Entry, DWORD dwAltNameChoice, const wchar_t* pValue, const char* pszObjId,
                   DWORD dwValueType);
  // The list encoded with pszAltNameOID as the structure type (an empty list
  // too); a null Value asks for the size.
  int32_t Encode(const char* pszAltNameOID, void* Value, DWORD& ValLen);

 private:
  TCryptoAPI20_DLL* Fdll;
  CERT_ALT_NAME_INFO FCertAltNameInfo{};
};

// Name values of these types go to CryptoAPI as 8-bit text (numeric,
// printable, IA5), all others as UTF-16.
bool IsAnsiValueType(DWORD dwValueType);
// The value bytes of a name value of that type, in a new heap block (no
// terminator); free with FreeBlob.
void MakeNameValueBlob(DWORD dwValueType, const wchar_t* Value, CRYPT_DATA_BLOB& Blob);
void CopyToBlob(const void* Data, DWORD Len, CRYPT_DATA_BLOB& Blob);
void FreeBlob(CRYPT_DATA_BLOB& Blob);
// (end of section)

// ------------------------------------------------------------------ binding

class TCryptoAPI20_DLL : public TCrypto_DLL {
 public:
  TCryptoAPI20_DLL(const std::wstring& aProviderName, int32_t LoadKeyTimeOut, int32_t KeyRequestTimeOut);
  TCryptoAPI20_DLL(const std::wstring& aProviderName, int32_t LoadKeyTimeOut, int32_t KeyRequestTimeOut,
                   const TCapiLibraryNames& Libraries);
  ~TCryptoAPI20_DLL() override;

  bool IsProviderLoaded() const { return FIsSelectedProviderLoaded || FIsDefaultProviderLoaded; }

  // The type of the provider named by FProviderName (0 when unknown).
  DWORD GetProviderType();
  // Adds the providers of the machine to the list; 0 or a failure code.
  int32_t FillProviderList(TProviderList& ListOfCSP);
  int32_t GetProviderList(TProviderList& ProviderList);
  // FProviderName for CryptoAPI; null when the name is empty.
  const wchar_t* GetProviderNamePtr() const { return FProviderName.empty() ? nullptr : FProviderName.c_str(); }

  // One CryptMsgGetParam value into a caller buffer: a null pvData asks for
  // the size; a short buffer gets the size and 5.
  int32_t GetMsgParam(HCRYPTMSG hMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, int32_t& pcbData);
  // Moves an opened key into a verify context of its own.
  int32_t CreateVerContextWithSKey(HCRYPTPROV& hProv, DWORD dwKeySpec, const std::wstring& ContainerName);

  // Object lock, then unit lock; released in reverse order.
  void StartKeyOperation();
  void EndKeyOperation();
  // Drop the user's certificate and the cached signing key.
  void ClearSecretKeyAndCurrentCert();
  // Drop the certificate objects and the cached signing key.
  void ClearGlobalObjects();
  void ClearPublicKeyObjects();
  void ClearImportedObjects();

  // The result code of a failed CryptoAPI call: the Windows error, or
  // DefaultCode when the system reports none; logs the failure line.
  int32_t LastErrorOrCode(const std::wstring& Text, int32_t DefaultCode);
  int32_t LogLastError(const std::wstring& Text);

  // ---- certificates and requests from buffers and files (capi2_certs.cpp)
  // Two-call protocol for the request decoders and encoders: a null output
  // asks for the size (result 0); a short one gets the size and 5.
  int32_t FCreateCertContextByBuffer(const void* CertBuffer, DWORD CertBufferSize, PCCERT_CONTEXT& pCert);
  int32_t FCreateCertContextByBase64Buffer(const void* CertBuffer, DWORD CertBufferSize, PCCERT_CONTEXT& pCert);
  int32_t FGetCertificateRequestByBuffer(const void* pbReq, DWORD cbReq, void* pReqInfo, DWORD& cbReqInfo);
  int32_t FGetCertificateRequestFromCMC(const void* pbMsg, DWORD cbMsg, void* pReqInfo, DWORD& cbReqInfo);
  int32_t DecodeCertRequest(const void* pb, DWORD cb, void* pReqInfo, DWORD& cbReqInfo);
  int32_t DecodeCertRequestText(const void* pb, DWORD cb, void* pReqInfo, DWORD& cbReqInfo);
  int32_t DecodeCertRequestFile(const std::wstring& FileName, void* pReqInfo, DWORD& cbReqInfo);
  int32_t GetUIDFromReqFile(const std::wstring& aReqFile, const wchar_t* aUIDLocation, std::wstring& UID);
  int32_t GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const wchar_t* aUIDLocation, std::wstring& UID);
  int32_t InsertNewUIDInEncodedSubject(const std::wstring& NewUID, const wchar_t* OID, const void* pbName,
                                       DWORD cbName, void* pbOut, DWORD& cbOut);
  int32_t InternalEncodeSubject(const CERT_NAME_INFO& NameInfo, void* pbOut, DWORD& cbOut);
  // Base64 in lines of 76 characters joined by CR LF, no terminator; the
  // two-call protocol with cbOut as the capacity in bytes.
  int32_t EncodeBase64Lines(const void* pData, DWORD cbData, void* pOut, DWORD& cbOut);

  // ---- certificate UIDs (capi2_certs.cpp)
  void GetUIDFromCertInfo(const CERT_INFO* pCertInfo, const wchar_t* aUIDLocation, std::wstring& UID);
  void GetUIDFromCertContext(PCCERT_CONTEXT pCert, const wchar_t* aUIDLocation, std::wstring& UID);
  // A context that the caller frees, or null.
  PCCERT_CONTEXT FindCertBySN(const std::wstring& SN, HCERTSTORE hStore, PCCERT_CONTEXT pRefCert);

  // ---- OID information (capi2_oids.cpp)
  int32_t RegisterOIDInfo(const TCapiOIDinfo& OIDInfo);
  int32_t FillOIDInfoList(DWORD GroupId, TStringPairList& ListOfOID, bool bFillAlgID, const char* pszOID);
  static BOOL WINAPI EnumOIDInfoNameCallback(PCCRYPT_OID_INFO pInfo, void* pvArg);
  static BOOL WINAPI GetOIDInfoAlg(PCCRYPT_OID_INFO pInfo, void* pvArg);
  BOOL CallCertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig, HCERTCHAINENGINE* phChainEngine);
  BOOL CallCertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                   HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                   LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);

  // ---- algorithm identifiers and the CCERT key signature (capi2_oids.cpp)
  int32_t GetAlgIDByOID(const char* pszOID, DWORD& algId);
  bool GetHashAlgIDByPubKeyAlgOID(const std::string& PKeyAlgOID, DWORD& algId);
  int32_t GetProvHashAlgID(DWORD& algId, HCRYPTPROV hProv, const std::wstring& PKeyAlgOID, const std::wstring& HashOID);
  int32_t SignDerPublicKeyForCCERT(HCRYPTPROV hHashProv, HCRYPTPROV hKeyProv, DWORD dwKeySpec, void* pbOut,
                                   DWORD& cbOut);

  // ---- certificate names and algorithm support (capi2_oids.cpp)
  std::wstring GetCertNameBySubject(DWORD dwStrType, const CERT_NAME_BLOB* Subject);
  std::wstring CertName(PCCERT_CONTEXT pCert);
  // aDataSize: capacity and result in UTF-16 characters, terminator included.
  int32_t GetCertName(DWORD dwStrType, const void* CertBuffer, DWORD CertBufferSize, wchar_t* aData,
                      int32_t& aDataSize);
  int32_t GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, DWORD CertBufferSize, wchar_t* aData,
                            int32_t& aDataSize);
  int32_t CheckAlgSupportEx(const std::string& aAlgOID, bool& bSupport, const wchar_t* pszProvider, DWORD dwProvType);
  int32_t CheckAlgSupport(const std::string& aAlgOID, bool& bSupport);
  DWORD GetHashAlgIDByOID(PCCERT_CONTEXT SignerCert, const std::wstring& aHashAlgorithm);

  // ---- key-container names from random data and certificates (capi2_containers.cpp)
  int32_t GetRandom16ContainerName(std::wstring& Name);
  void GetContainerNameFromSKI(PCCERT_CONTEXT pCert, std::wstring& Name);
  void GetContainerNameFromExtension(const CERT_INFO* pCertInfo, std::string& Name);
  int32_t GetKeyContainerNameStr(const CERT_INFO* pCertInfo, std::wstring& Name);
  int32_t GetContainerNameFromDirName(const CERT_INFO* pCertInfo, std::wstring& Name);

  // ---- certificate stores and the user's certificate, root and CA certificates (capi2_stores.cpp)
  static HCERTSTORE OpenSystemStore(const wchar_t* Name);
  static bool IsAvestProviderType(DWORD ProvType);
  int32_t LoadCertificateFile(const std::wstring& FileName, PCCERT_CONTEXT& pCert);
  int32_t GetCertFrom_MY_Store(PCCERT_CONTEXT pCert, PCCERT_CONTEXT& pFound);
  PCCERT_CONTEXT FindCertWithSameKey(HCERTSTORE Store, PCCERT_CONTEXT pCert);
  void GetNameAttributeByOID(const BYTE* pbName, DWORD cbName, const char* OID, std::wstring& Value);
  bool MessageHasCertificates(const void* pbMsg, DWORD cbMsg);
  BOOL CryptMsgControlThunk(HCRYPTMSG hMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
  int32_t GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName, int32_t InLastReq,
                             int32_t InLastLoad, bool CheckSKeyReady);
  // The serial number as upper-case hex, most significant byte first.
  std::wstring SerialText(PCCERT_CONTEXT pCert);
  // A decoded Unicode name value as text. Quirk: Wine's crypt32 counts the
  // terminating zero character in cbData; the text ends at the first zero.
  static std::wstring NameValueText(const CRYPT_DATA_BLOB& V);
  // The value of the subject attribute OID (text of digits and dots).
  std::wstring SubjectAttribute(PCCERT_CONTEXT pCert, const std::wstring& OID);
  int32_t IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t IncludeCertificate(const wchar_t* aCertFilename, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName,
                               std::wstring& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                               bool CheckSKeyReady, bool bInstallCert);
  int32_t LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer, int32_t CertBufferSize);
  bool CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent);
  // PEM text with its final NUL; a null buffer or one below the size gets 5
  // and the size.
  int32_t GetCertificateByUID(const wchar_t* aUID, const TPubKeyIdentifiers& PubKeyIdent, char* aCertificateBuffer,
                              int32_t& aCertificateBufferSize);
  int32_t GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const wchar_t* aUIDLOcation,
                               std::wstring& UID);
  int32_t GetUIDFromCertFile(const std::wstring& aCertFile, const wchar_t* aUIDLOcation, std::wstring& UID);
  bool IsAbonent_InStore(const wchar_t* aUID, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& SN, std::wstring& UID);
  int32_t RemoveAbonentFromStore(const wchar_t* UID, const wchar_t* aUIDLocation);
  // Drops the host's correspondent certificates of UID from FHostABCerts.
  void ForgetHostABCert(const std::wstring& UID);
  void SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCRLsToDisk(const std::wstring& DestPath);
  int32_t IncludeCertificateContext(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t InternalRemoveAbonentFromStore(const wchar_t* UID, const wchar_t* aUIDLocation, PCCERT_CONTEXT pCert);
  void SaveCertificatesFromStore(HCERTSTORE hStore, const std::wstring& DestPath, const std::wstring& UIDLocation,
                                 bool bListOnly);
  void AddCertToGlobalCertList(PCCERT_CONTEXT pCert, const std::wstring& UIDLocation);
  int32_t AddCertificateToLocalStore(HCERTSTORE hStore, const std::wstring& FileName, PCCERT_CONTEXT& pCert);
  int32_t FAddCRLToLocalStore(HCERTSTORE hStore, PCCRL_CONTEXT pCRL);
  // PEM text ending in one NUL that counts in its length; empty on failure.
  void CertContextToPem(PCCERT_CONTEXT pCert, std::string& Text);
  void CRLContextToPem(PCCRL_CONTEXT pCRL, std::string& Text);
  // The certificate of FLocalStore whose UID is aUID (freed by the caller).
  PCCERT_CONTEXT FindCertByUID(const wchar_t* aUID, const wchar_t* aUIDLocation, PCCERT_CONTEXT aCertContext);
  bool IsRootCA(PCCERT_CONTEXT pCertContext);
  bool IsRootCACertificate(const void* aCertBuffer, DWORD aCertBufferLen);
  void AddSkipInstallRoot(const std::wstring& SN);
  void DelSkipInstallRoot(const std::wstring& SN);
  bool IsSkipInstallRoot(const std::wstring& SN);
  int32_t AddCACertInRoot(const TPubKeyIdentifiers& Param, HCERTSTORE inRoot, PCCERT_CONTEXT pCertContext);
  int32_t AddCACert(const TPubKeyIdentifiers& Param, HCERTSTORE inRoot, const std::wstring& SearchCriteria,
                    PCCERT_CONTEXT pCertContext);
  int32_t IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                          DWORD aCertBufferLen, bool bSkipInstallRoot);
  int32_t IncludeNewCACertInList(const std::wstring& aFilename);
  int32_t CheckForCACertAndIncludeItToList(const std::wstring& SearchCriteria, PCCERT_CONTEXT pCert);
  // (end of section)

  // ---- certificate verification and revocation checks (capi2_chain.cpp)
  // The chain check of the settings (none without aVerifyCert). It takes
  // the current chain set under the unit lock and builds the chain outside
  // it: callers need not hold the lock.
  int32_t CheckCertValidity(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t CheckSameCertValidity(PCCERT_CONTEXT pCert1, PCCERT_CONTEXT pCert2, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t CheckFoundSignerCert(PCCERT_CONTEXT pStored, PCCERT_CONTEXT pCarried, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent, PCERT_INFO pSignerInfo,
                                           PCCERT_CONTEXT& pCert);
  // Make a new current set (FChainSet, FChainSetRoot) over the current
  // stores; under the unit lock. A set whose engine could not be made is
  // kept without one (the failure is answered).
  int32_t InitChain();
  int32_t InitChainRoot();
  // The current set under the unit lock: FChainSet, or, while the
  // certificate objects are not read, a set of nothing (the default engine).
  TCapiChainSetRef CurrentChainSet();
  TCapiChainSetRef CurrentChainSetRoot();
  // One chain check with hChainEngine (null: the system's default engine)
  // and the issuer store IssuerStore; EngineHoldsIssuers when the engine was
  // made over that store. The caller keeps both alive for the call.
  int32_t VerifyCertEx(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent, HCERTCHAINENGINE hChainEngine,
                       HCERTSTORE IssuerStore, bool EngineHoldsIssuers);
  int32_t VerifyCertInLocalChain(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifySingleCertInLocalStore(PCCERT_CONTEXT pCert, bool bIgnoreUntrustedRoot);
  int32_t CheckCRLComplete(PCCERT_CHAIN_CONTEXT pChainContext, bool bOwnCheck, bool bTimeValid,
                           HCERTSTORE IssuerStore);
  int32_t CheckCertRevokeStatus(PCCERT_CONTEXT pSubjectCert, PCCERT_CONTEXT pIssuerCert, HCERTSTORE hStore,
                                bool bTimeValid);
  bool IsCertRevoked(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCRL);
  bool GetCRLEntryReasonCode(const CRL_ENTRY* pEntry, int32_t& Reason);
  static std::wstring CRLTimeToText(const FILETIME& Time);
  // Answers 65 when an issuer is missing or the walk does not end at a
  // self-issued certificate within a bounded number of steps.
  int32_t CheckIssuerPathInStore(PCCERT_CONTEXT pCert, HCERTSTORE hStore);
  // The result code of a chain's error status (0 for none or revocation
  // status unknown alone).
  static int32_t TrustStatusToCode(DWORD Status);
  // Set.Additional: the issuer store's certificates that are not in the
  // root store, the additional store of the chain engine.
  void MakeChainIssuerStore(TCapiChainSet& Set);
  // (end of section)

  // ---- revocation lists and their reports (capi2_crls.cpp)
  int32_t IncludeCRLinCash(const std::wstring& CRLFileName, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen, const TPubKeyIdentifiers& PubKeyIdent);
  // The encoded issuer name of a list file; a null buffer asks for the size.
  int32_t FGetCRLIssuer(const std::wstring& aCRLFile, void* aIssuerBlob, DWORD& aIssuerBlobSize);
  int32_t GetCRLReportByFile(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UserCRLFile, bool bAddRList,
                             bool bHexNum, std::wstring& Report);
  int32_t GetCRLReportByBuffer(const TPubKeyIdentifiers& PubKeyIdent, const void* CrlBuffer, int32_t CrlSize,
                               bool bAddRList, bool bHexNum, std::wstring& Report);
  int32_t GetCRLsReport(const TPubKeyIdentifiers& PubKeyIdent, bool bAddRList, bool bHexNum, std::wstring& Report);
  int32_t LoadCRLFile(const std::wstring& FileName, PCCRL_CONTEXT& pCRL);
  int32_t FCreateCRLContextByBase64Buffer(const void* Buffer, DWORD Size, PCCRL_CONTEXT& pCRL);
  void BuildCRLReport(const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT pCRL, bool bAddRList, bool bHexNum,
                      std::wstring& Report);
  bool CheckCRLSignatureByIssuerList(const BYTE* pbCRL, DWORD cbCRL);
  void IncludeCRLContext(PCCRL_CONTEXT pCRL);
  // (end of section)

  // ---- public key objects of the current user (capi2_pubkeys.cpp)
  int32_t InitPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, bool bNeedSelfCert);
  // A new reference (freed by the caller) to the certificate of UID, or to
  // the user's own certificate when UID is empty.
  int32_t GetPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UID, PCCERT_CONTEXT& pCert,
                              bool bNeedSelfCert);
  int32_t GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName);
  // A memory store with the binding's provider (none for the Avest types).
  HCERTSTORE OpenMemoryStore();
  // (end of section)

  // ---- password requests and the on-screen keyboard (capi2_passwords.cpp)
  void SetInternalPasswordCallback(TPassRequestFunc CallBack, TPassRequestExFunc CallBackEx);
  int32_t GetPasswordEx(std::wstring& Password, const std::wstring& Title, const std::wstring& Prompt,
                        const std::wstring& Hint, bool bNewPassword);
  int32_t KeyPasswordPrompt(std::wstring& Password, const std::wstring& Location, const std::wstring& KeyName,
                            bool bNewPassword, bool bChangePassword, bool bMismatch);
  int32_t PfxPasswordPrompt(std::wstring& Password);
  // Overwrites the characters with zeros (SecureZeroMemory) and empties the
  // text; every password and its 8-bit form go this way once used.
  static void WipePassword(std::wstring& Password);
  static void WipePassword(std::string& Password);
  // (end of section)

  // ---- key container name from the certificate (capi2_contname.cpp)
  int32_t GetContainerNameFromCert(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent, std::wstring& aDir,
                                   std::wstring& ContainerName, bool bTryCommonName);
  int32_t IGetContainerNameFromCert(PCCERT_CONTEXT pCert, const std::wstring& aUIDLocation,
                                    const std::wstring& aContainerNameLocation, int32_t aIteratorLocation,
                                    std::wstring& aDir, std::wstring& ContainerName);
  int32_t SysRefContainerName(PCCERT_CONTEXT pCert, std::wstring& ContainerName);
  // "profile://" + Name + "/?sn=" + the serial number in hex (always 0).
  int32_t ProfileContainerName(const std::wstring& Name, PCCERT_CONTEXT pCert, std::wstring& Result);
  // The container iterator recorded in a certificate (0 when none): with
  // IteratorLocation 1 the subject's unstructured name first, then the
  // title other-name of the alternative name, then the unstructured name.
  int32_t GetIteratorFromCert(const CERT_INFO* pCertInfo, int32_t IteratorLocation, int32_t& Iterator);
  // The prefix test of the location keywords: only ASCII letters are
  // compared without regard to case; an empty prefix matches.
  static bool TextStartsWith(const std::wstring& S, const std::wstring& Prefix);
  static bool TextStartsWith(const std::string& S, const std::string& Prefix);
  // Name, plus a blank and Suffix when Suffix is not empty and does not
  // begin with "0"; with bBase64 that text in the 8-bit code page, base64.
  static void MakeKeyIdText(const std::wstring& Name, const std::wstring& Suffix, bool bBase64, std::wstring& Text);
  static void EncodeKeyIdText(const std::wstring& Name, const std::wstring& Suffix, std::wstring& Text);
  // (end of section)

  // ---- disk key containers, key export and key generation into a container (capi2_diskkeys.cpp)
  int32_t CheckAndAcquireContextDisk(PCCERT_CONTEXT pCert, const std::wstring& aDir, std::wstring& ContainerName,
                                     HCRYPTPROV& hProv, DWORD& dwKeySpec, bool bExportable);
  int32_t ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, const std::wstring& aDir, const std::wstring& KeyName,
                          const std::wstring& aPrompt, bool ChangePassword, bool AskPassword);
  int32_t HashKeyName(const void* pData, DWORD DataLen, std::string& KeyName);
  int32_t GenerateKeyAndWriteItInContext(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwFlags, HCRYPTKEY* phKey);
  // RC4 key (exportable) derived from the MD5 hash of the password in the
  // 8-bit code page, unsalted; 23 for an empty password.
  int32_t DeriveKeyFromPassword(HCRYPTPROV hProv, const std::wstring& Password, HCRYPTKEY& hKey);
  // Asks for a new password (with confirmation) and makes the password key
  // and a fresh RC4 export key; both 0 when the user chose no password, 92
  // when the request was cancelled.
  int32_t GetExportMasterKeys(HCRYPTPROV hProv, const std::wstring& aDir, const std::wstring& aPrompt,
                              HCRYPTKEY& hExpKey, HCRYPTKEY& hPswKey, bool ChangePassword);
  // One key blob (under hExpKey, or plain for 0) written to a new file; 89
  // when the file cannot be written.
  int32_t ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, const std::wstring& FileName);
  // Dir (with "\" added) + Name + ".key" and ".mk".
  static void DiskKeyFileNames(const std::wstring& Dir, const std::wstring& Name, std::wstring& KeyFile,
                               std::wstring& MkFile);
  int32_t CopyDHKeyParam(DWORD dwParam, HCRYPTKEY hSrcKey, HCRYPTKEY hDstKey);
  // (end of section)

  // ---- public key of a key container, the user's key container (capi2_userkey.cpp)
  // AT_KEYEXCHANGE, except AT_SIGNATURE for provider type 25 and any key
  // algorithm but "1.3.6.1.4.1.6801.1.8.8" (the binding's provider type).
  DWORD GetKeySpecByKeyAlgOID(const std::string& OID);
  static DWORD KeySpecForProvType(const std::string& OID, DWORD ProvType);
  // PP_UNIQUE_CONTAINER with one NUL character appended (part of the value);
  // empty on failure.
  void GetUniqueContainerName(HCRYPTPROV hProv, std::string& Name);
  // The serial in a token's key device name after Prefix (upper case): the
  // part up to the next "", after its last "_", without leading zeros.
  static void GetTokenSerialFromDeviceName(const std::string& Prefix, const std::string& DeviceName,
                                           std::string& Serial);
  // The public key bits of the container. A null Buffer asks for the size;
  // Size is the capacity, a short one gives 5 and stays unchanged. The first
  // tries both key specs (dwKeySpec ends as the one that held the key).
  int32_t GetPublicKeyFromPrivateKey(HCRYPTPROV hProv, void* Buffer, DWORD& Size, std::wstring& AlgOID,
                                     std::wstring& AlgParams, DWORD& dwKeySpec, const std::string& PKeyAlgOID);
  int32_t GetPublicKeyFromPrivateKeyEx(HCRYPTPROV hProv, DWORD dwKeySpec, void* Buffer, DWORD& Size,
                                       std::wstring& AlgOID, std::wstring& AlgParams, const std::string& PKeyAlgOID);
  // The algorithm parameters lie inside the exported block (or are empty).
  static bool CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, DWORD InfoSize);
  // The key bits as a DER BIT STRING.
  int32_t GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, DWORD dwKeySpec, void* Buffer, DWORD& Size);
  int32_t GetCertPublicKeyBits(PCCERT_CONTEXT pCert, void* Buffer, DWORD& Size);
  // Writes the user's certificate into its container's key (KP_CERTIFICATE).
  int32_t InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& PubKeyIdent);
  // Checks the certificate issued for a new key and links it to the key: 67
  // when the key container does not answer to it.
  int32_t CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize, const TPubKeyIdentifiers& PubKeyIdent,
                           bool bInstallCert);
  // Deletes the user's key container once the host's callback answers 1;
  // another answer leaves it (0); without a callback 92.
  int32_t DeleteSelfKey(const TPubKeyIdentifiers& PubKeyIdent, TDelKeyRequestFunc AskDelKeyRequest, void* aData,
                        int32_t aSize, int32_t InLastReq, int32_t InLastLoad);
  int32_t SetKeyCertificate(HCRYPTKEY hKey, PCCERT_CONTEXT pCert, const wchar_t* FailureText);
  int32_t OpenUserKeyOnce(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName, std::wstring& ContainerName,
                          int32_t InLastReq, int32_t InLastLoad);
  // (end of section)

  // ---- signing-key acquisition and key cache (capi2_keycache.cpp)
  // Opens (or takes from the cache) the user's signing key; bNewKey answers
  // whether this call opened it. Pair with ReleaseSignParam on every path
  // after success.
  int32_t InitSignParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                        bool bInstallCert, TSignCertParam& SignParam, bool& bNewKey, bool bShowInfo = false,
                        int32_t aInfoType = 0);
  void ReleaseSignParam(TSignCertParam& SignParam, bool bNewKey, bool bSuccess);
  bool IsKeyTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad);
  void ResetCacheKeyOnTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad);
  int32_t CertMatchKey(HCRYPTPROV hProv, PCCERT_CONTEXT pCert, DWORD& dwKeySpec);
  // The container's key under dwKeySpec (AT_KEYEXCHANGE or AT_SIGNATURE) is
  // the certificate's public key.
  bool KeyUnderSpecIsCertificates(HCRYPTPROV hProv, DWORD dwKeySpec, PCCERT_CONTEXT pCert);
  int32_t AcquireContextForSign(PCCERT_CONTEXT pCert, const std::wstring& aContainerNameLocation,
                                const std::wstring& aDir, std::wstring& ContainerName, HCRYPTPROV& hProv,
                                DWORD& dwKeySpec, bool bExportable, bool bInstallCert);
  // Finds the user's certificate and opens its key once (it stays cached
  // until the next sweep).
  int32_t RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent);
  int32_t LoadSignKeyInCash(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                            bool bInstallCert, TSignCertParam& SignParam, bool& bNewKey, bool bShowInfo,
                            int32_t aInfoType);
  int32_t AcquireContextForSignCache(PCCERT_CONTEXT pCert, const std::wstring& aContainerNameLocation,
                                     const std::wstring& aDir, std::wstring& ContainerName, TCryptSignSet& SignSet,
                                     bool bExportable, bool bInstallCert);
  int32_t CheckAndAcquireContext(PCCERT_CONTEXT pCert, const std::wstring& ContainerName, HCRYPTPROV& hProv,
                                 DWORD& dwKeySpec);
  int32_t AcquireContextSysRef(PCCERT_CONTEXT pCert, bool bInstallCert, DWORD& dwKeySpec, DWORD& ProvType,
                               std::wstring& ProvName, std::wstring& ContainerName, HCRYPTPROV& hProv);
  // The key-provider information of the certificate (in "MY" unless the local
  // store is "MY" or bUseGivenCert); 58 when it has none.
  int32_t GetCertKeyProvInfoEx(PCCERT_CONTEXT pCert, std::wstring& ContainerName, std::wstring& ProvName,
                               DWORD& ProvType, DWORD& dwKeySpec, bool bUseGivenCert);
  // Whether the cached key may not serve a request for the certificate of
  // Thumbprint (a changed certificate or storage kind, or a time-out).
  bool IsCachedKeyOutdated(const std::string& Thumbprint, bool KeysOnDisk, int32_t UseHardwareDigest, double NowTime,
                           int32_t InLastReq, int32_t InLastLoad);
  int32_t SetSignKeyContext(PCCERT_CONTEXT pCert, CERT_KEY_CONTEXT& KeyContext, const TCryptSignSet& SignSet);
  int32_t CashCryptContextAddRef(const TCryptSignSet& SignSet);
  int32_t CashCryptReleaseContext(TCryptSignSet& SignSet);
  int32_t CashCryptReleaseContextInKeySection(TCryptSignSet& SignSet);
  void DeleteDiskKeyCache();
  // The reader of the key's fully qualified container name; empty when the
  // provider does not tell.
  void GetKeyReaderName(HCRYPTPROV hProv, std::string& ReaderName);
  // Reference counts of handles that CryptoAPI does not count (kind 1 hProv,
  // 2 hNProv, 3 hNKey).
  void AddRefHandle(int32_t Kind, ULONG_PTR Handle);
  void ReleaseRefHandle(int32_t Kind, ULONG_PTR& Handle);
  static std::string RefHandleKey(int32_t Kind, ULONG_PTR Handle);
  // The time of day the key cache goes by; tests set a clock of their own.
  double KeyCacheNow() const;
  double (*FKeyCacheClock)() = nullptr;
  // (end of section)

  // ---- token serials, key readers and SafeTouch (capi2_tokens.cpp)
  int32_t CheckSecretKeyDeviceID(HCRYPTPROV hProv, const std::wstring& ProvName, const std::string& DeviceName,
                                 std::string& TokenID, int32_t& TokenErrorCode, bool bReadAlways);
  // 0 when the key may be used for hardware hashing, 75 otherwise.
  int32_t CheckSignerKeyReader(HCRYPTPROV hProv);
  // The token serial of a key's device; PKCS#11 codes in TokenErrorCode.
  int32_t IGetTokenID(HCRYPTPROV hProv, const std::wstring& ProvName, const std::string& DeviceName,
                      int32_t& TokenErrorCode, std::string& sID);
  // The token serial of the user's key.
  int32_t GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                     int32_t& TokenErrorCode, std::string& sID);
  // The eToken reader slot of the key's container, or -1.
  int32_t GetSignerSecretKeyReaderSlot(HCRYPTPROV hProv);
  static bool IsCheckDeviceProvider(const std::wstring& ProviderName);
  // The reader hashes the encoded request (SafeTouch); the value is not kept.
  int32_t CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* CertReqInfo);
  // The slot digit before the reader's "" in a fully qualified container
  // name ("\\.\reader\container"), or -1.
  static int32_t ReaderSlotFromFullName(const std::string& FullName);
  // (end of section)

  // ---- worker threads for token providers (capi2_threads.cpp)
  int32_t ImportNeedThreadFlag(bool aFlag);
  // The need-thread flag is set and the provider name, upper-cased, contains
  // "TOKEN": the ...InThread calls then run on a worker thread while the
  // calling thread handles its window messages; otherwise directly.
  bool IsThreadedTokenProvider() const;
  // CryptImportKey's result; a failure's error is not carried over from the
  // worker.
  BOOL CryptImportKeyInThread(HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY* phKey);
  // CryptSignMessage's result; LastError is 0 on success, else the error
  // mapped (LastErrorOrCode, default 81) on the thread that made the call.
  BOOL CryptSignMessageInThread(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                                const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                                DWORD* pcbSignedBlob, int32_t& LastError);
  // CalculateHashForSafeTouch's result (the reader hashes the request).
  int32_t HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto, const CERT_REQUEST_INFO* CertReqInfo);
  // (end of section)

  // ---- hashing (capi2_hash.cpp)
  int32_t HashData(const void* aBuffer, DWORD aBufSize, const std::string& aHashAlgorithm, int32_t aOutType,
                   void* aHashBuffer, int32_t& aHashSize);
  // (end of section)

  // ---- CMS signing and the signing-time report (capi2_sign.cpp)
  int32_t SignBuffer(const void* aBuffer, DWORD aBufSize, bool bIsPkcs7Template, void* aSign, int32_t& aSignSize,
                     const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                     int32_t InLastLoad, const std::string& TokenID, bool IncCertInSign, bool bInstallCert);
  // The CryptSignMessage step of SignBuffer: a detached signature made with
  // the key that SignParam borrows (its certificate carries the key context);
  // aSignSize is the capacity on entry and the length (or the needed size
  // with 5) on exit.
  int32_t SignMessage(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                      const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, bool IncCertInSign,
                      TSignCertParam& SignParam, int32_t cAuthAttr, PCRYPT_ATTRIBUTE rgAuthAttr, int32_t cUnauthAttr,
                      PCRYPT_ATTRIBUTE rgUnauthAttr);
  int32_t PureSignBuffer(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                         const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& aHashAlgorithm, bool bInvertSign,
                         int32_t InLastReq, int32_t InLastLoad, const std::string& TokenID, bool bInstallCert);
  int32_t AddSign(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal, const TPubKeyIdentifiers& PubKeyIdent,
                  const std::string& aHashAlgorithm, int32_t InLastReq, int32_t InLastLoad, bool IncCertInSign,
                  bool bInstallCert, bool bShowInfo, int32_t aInfoType);
  std::wstring GetSignReport(const void* aSign, DWORD aSignSize);
  // (end of section)

  // ---- signature verification and signer data (capi2_verify.cpp)
  int32_t VerifySign(const void* aBuffer, DWORD aBufSize, const void* aSign, DWORD aSignSize,
                     const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, std::wstring& aSignerName,
                     bool& aSignWOCert);
  // A detached signature that carries no certificate, checked against the
  // local store's copy of the signer's certificate.
  int32_t VerifySignWOSignerCert(const void* aBuffer, DWORD aBufSize, const void* aSign, DWORD aSignSize,
                                 const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, std::wstring& aSignerName);
  // The checks of a signer certificate that a message carried (pCarried; null
  // when it carried none) against its store copy found by pSignerId (issuer
  // and serial number): equal certificates (7 otherwise) and the certificate
  // checks. The store copy goes to pStoreCert (freed by the caller) on success.
  int32_t CheckSignerCert(const TPubKeyIdentifiers& PubKeyIdent, PCERT_INFO pSignerId, PCCERT_CONTEXT pCarried,
                          PCCERT_CONTEXT& pStoreCert);
  int32_t VerifyPureSign(const void* pCert, int32_t cCert, const void* pData, int32_t cData, void* pSign, int32_t cSign,
                         const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& aHashAlgorithm, bool bInvertSign,
                         std::wstring& aSignerName);
  int32_t GetSignerUID(const void* aSign, DWORD aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                       std::wstring& SignerUID);
  std::string GetSignDeviceFromSign(const void* aSign, DWORD aSignSize);
  int32_t GetSignCert(const void* aSign, DWORD aSignSize, std::string& CertString);
  int32_t GetPureSign(const void* aSign, DWORD aSignSize, int32_t aOutType, void* aPureSign, int32_t& aPureSignLen);
  // (end of section)

  // ---- message encryption and decryption (capi2_envelope.cpp)
  // aBufSizeTotal: the capacity of aBuffer in bytes (the caller's data plus
  // the documented addition).
  int32_t EncryptBuffer(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal, const std::string& EncryptAlg,
                        const std::wstring& aSubjectNameFor, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                        int32_t InLastLoad, bool bInstallCert);
  int32_t DecryptBuffer(void* aBuffer, DWORD& aBufSize, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                        int32_t InLastLoad, const std::string& EncryptAlgOID);
  // The user's certificate and key and a store that carries them, for
  // DecryptBuffer; on success the caller closes aDecrStore, releases the key
  // (ReleaseSignParam with bNewKey) and frees the certificate.
  int32_t InitDecryptParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                           const char* EncryptAlgOID, TDecryptKeyParam& aDecryptParams, bool& bNewKey,
                           bool bInstallCert);
  // The store of aDecryptParams for the certificate and key already in
  // aKeyParam (closed again on failure).
  int32_t PrepareDecryptStore(TDecryptKeyParam& aDecryptParams);
  // The encryption step of EncryptBuffer once the recipients are known: the
  // message replaces the data in aBuffer only when it fits in aBufSizeTotal,
  // else 5 with the needed size in aBufSize.
  int32_t EncryptForRecipients(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal, const std::string& EncryptAlg,
                               HCRYPTPROV hProv, std::vector<PCCERT_CONTEXT>& Recipients);
  // The decryption step of DecryptBuffer with a prepared set-up.
  int32_t DecryptWithParam(void* aBuffer, DWORD& aBufSize, TDecryptKeyParam& aDecryptParams);
  // (end of section)

  // ---- two-phase signing (capi2_twophase.cpp)
  int32_t Pkcs7Start(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                     const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UID, const std::string& aHashAlgorithm);
  int32_t Pkcs7Complete(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize, bool IncCertInSign,
                        TSignCertParam& SignParam, int32_t cAuthAttr, PCRYPT_ATTRIBUTE rgAuthAttr, int32_t cUnauthAttr,
                        PCRYPT_ATTRIBUTE rgUnauthAttr);
  // The template for a given certificate.
  int32_t Pkcs7Prepare(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize, PCCERT_CONTEXT aSignCert,
                       const std::string& aHashAlgorithm);
  // (end of section)

  // ---- signature removal (capi2_unsign.cpp)
  int32_t RemoveSign(void* aBuffer, DWORD& aBufSize, const TPubKeyIdentifiers& PubKeyIdent, std::wstring& aSignerName);
  // RemoveSign for a message that carries no certificate: the signer is the
  // local store's copy.
  int32_t RemoveSignWOSignerCert(void* aBuffer, DWORD& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                 std::wstring& aSignerName);
  int32_t RemoveSignFromCMSDer(void* aBuffer, DWORD& aBufSize);
  int32_t RemoveSignFromCMS(void* inBuffer, DWORD& inBufSize);
  // (end of section)

  // ---- key generation and certificate requests (capi2_subject.cpp,
  // capi2_extbuild.cpp, capi2_requests.cpp, capi2_keygen.cpp)
  // Encoders: a null output asks for the size; see each for a short buffer.
  int32_t FCreateEncodedSubject(const TKeyGenParameters& aKGParam, const wchar_t* Iterator, void* pbEncoded,
                                DWORD& cbEncoded);
  int32_t EncodeCertAltNames(const std::wstring& ContainerText, bool ZUXForm, const std::wstring& AltNames,
                             const char* pszAltNameOID, void* pbEncoded, DWORD& cbEncoded);
  int32_t AddAltNamesExtension(TCertExtensionsList& List, const std::wstring& ContainerText, bool ZUXForm,
                               const char* pszOID, const std::wstring& AltNames);
  int32_t EncodeCertName(const wchar_t* pValue, DWORD dwValueType, void* pbEncoded, DWORD& cbEncoded);
  int32_t MakeZUXContainerNameValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded);
  int32_t CreateEncodeContainerNameValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded);
  int32_t EncodeExtension(void* pbEncoded, DWORD& cbEncoded, const char* lpszStructType, const void* pvStructInfo);
  void GetASN1ObjAsString(const void* pbEncoded, DWORD cbEncoded, std::wstring& Text);
  static void BytesAsDottedNumbers(const void* pb, DWORD cb, std::wstring& Text);
  void GetPrivateKeyUsagePeriodLines(const CERT_INFO* pCertInfo, std::wstring& Lines);

  // Request extension builders.
  static int32_t ParseKeyUsageNames(const std::wstring& KUAttr, BYTE& Bits);
  int32_t CreateSecretKUExtension(const std::wstring& KUAttr, void* pbOut, DWORD& cbOut);
  int32_t CreateSMIMECapabilitiesExtension(const std::wstring& Caps, void* pbOut, DWORD& cbOut);
  int32_t CreateCertTemplateExtension(const std::wstring& Template, BOOL& bCritical, void* pbOut, DWORD& cbOut);
  int32_t CreateEnhKeyUsageExtension(const std::wstring& EKUList, void* pbOut, DWORD& cbOut);
  int32_t CreateKeyUsageExtension(const std::wstring& ContainerName, const std::wstring& Iterator,
                                  const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t Period,
                                  const std::wstring& KUAttr, void* pbOut, DWORD& cbOut);
  static int32_t MakeRandomNameAttribute(const std::wstring& Name16, void* pbOut, DWORD& cbOut);
  int32_t CreateAuthorityKeyIdExtension(const CERT_INFO* pCertInfo, void* pbOut, DWORD& cbOut);

  // Extensions for new keys.
  int32_t AddEnhKeyUsageExtension(TCertExtensionsList& List, const std::wstring& KeyUsageOIDs);
  int32_t EncodeEnhKeyUsageExtensions(const std::wstring& KeyUsageOIDs, void* pbEncoded, DWORD& cbEncoded);
  int32_t AddCCertExtensions(TCertExtensionsList& List, const std::wstring& Name16,
                             const std::wstring& SecretKeyUsages, const std::wstring& AltNames);
  int32_t EncodeBmpStringValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded);
  static int32_t GetCertExtensionValue(const CERT_INFO* pCertInfo, const char* pszObjId, DWORD& Size, void* Buffer);

  // Request extensions of the ordinary, CCERT and Avest paths.
  int32_t CreateContainerNameAndExpirePeriodAttrib(TCertExtensionsList& List, bool ZUXForm, const std::wstring& Name1,
                                                   const std::wstring& Name2, const FILETIME& ValidFrom,
                                                   const FILETIME& ValidTo, int32_t Period,
                                                   const std::wstring& aSecretKeyUsages,
                                                   const std::wstring& aSMIMECapabilities,
                                                   const std::wstring& aCertificateTemplate,
                                                   const std::wstring& AltNames);
  int32_t CreateAvestExtensions(HCRYPTPROV hProv, DWORD dwKeySpec, const std::wstring& DeviceSerial,
                                const TKeyGenParameters& aKGParam, void* pbEncoded, DWORD& cbEncoded);
  int32_t CreateAvestSKIAttrib(HCRYPTPROV hProv, DWORD dwKeySpec, void* pbEncoded, DWORD& cbEncoded);
  int32_t CreatePeriodExtensionValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded);
  int32_t CreateBKartExtensionValue(const std::wstring& Text, void* pbEncoded, DWORD& cbEncoded);

  // The signed PKCS#10 request of the new key in hProv as base64 lines;
  // Request changes only on success.
  int32_t CreateCertRequest(HCRYPTPROV& hProv, DWORD dwKeySpec, const void* pbSubject, DWORD cbSubject,
                            DWORD cAttribute, PCRYPT_ATTRIBUTE rgAttribute, const std::wstring& RequestType,
                            int32_t UseHardwareDigest, std::string& Request);

  // New key pairs.
  int32_t GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber, std::string& Request,
                          const wchar_t* aContainerNameLocation, int32_t IteratorLocation);
  int32_t GenerateNewKeysAvest(TKeyGenParameters& aKGParam, DWORD dwKeySpec, int32_t DeviceSerialNumber,
                               const wchar_t* aContainerNameLocation, const void* pbNameEncoded, DWORD cbNameEncoded,
                               const std::wstring& aUserUID, const FILETIME& ValidFrom, const FILETIME& ValidTo,
                               std::string& RequestStr);
  int32_t InternalKeyGen(HCRYPTPROV OldKeyProv, DWORD dwKeySpec, bool KeysOnDisk, const std::wstring& KeyDir,
                         const wchar_t* ContainerName, const std::wstring& DeviceSerial, const void* pbSubject,
                         DWORD cbSubject, DWORD cAttribute, PCRYPT_ATTRIBUTE rgAttribute, PCERT_EXTENSIONS pExtensions,
                         TKeyGenParameters& aKGParam, const FILETIME* pNow, const FILETIME* pEnd,
                         std::string& Request, std::wstring& KeyReport);
  int32_t StartSetupReadersOnKeyGen(const TKeyGenParameters& aKGParam, bool& CarrierSet, std::wstring& ContainerName);
  int32_t FinishSetupReadersOnKeyGen(bool CarrierSet);
  int32_t FindSafeTouchReader(std::string& Reader);

  // The free container name iterator.
  int32_t GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam, const wchar_t* aContainerNameLocation);
  int32_t GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                               const wchar_t* aContainerNameLocation);
  // Tests put a list of their own in place of the provider's plain container
  // listing (GetContainerNamesList without certificate and parameter).
  int32_t (*FContainerNamesSource)(TCryptoAPI20_DLL& Binding, std::vector<std::wstring>& Names) = nullptr;

  // ---- key renewal for the current user (capi2_renewal.cpp, capi2_avest_renewal.cpp)
  // A new key pair in a new container with a request whose subject,
  // alternative names and extensions come from the user's certificate (or
  // from aKGParam with MakeNewSubject). aKGParam keeps the subject fields,
  // INN/INNLE and key usages the call settled on.
  int32_t GenerateNewKeysForCurrentUser(const std::wstring& aNewUID, TKeyGenParameters& aKGParam,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool MakeNewSubject, std::string& RequestStr, std::wstring& NextKeyReportStr);
  // The 17 subject fields of Param from the certificate's subject.
  void GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert);
  // The subject with the UID at aUIDLocation replaced by aNewUID (a copy
  // when the UID stays or sits in the serial number); a null pNewSubject
  // asks for the size, a short NewSubjectLen gets the size and 5.
  int32_t MakeNewSubjectForRegenKey(const std::wstring& aNewUID, const wchar_t* aUIDLocation,
                                    const std::wstring& aCurrentUID, const void* pSubject, DWORD SubjectLen,
                                    void* pNewSubject, DWORD& NewSubjectLen);
  // One renewal attempt per provider family; NTE_EXISTS asks the caller to
  // try the next iterator.
  int32_t InternalGenerateNewKeysForCurrentUser(const std::wstring& aNewUID, const TSignCertParam& SignCertParam,
                                                int32_t Iterator, TKeyGenParameters& aKGParam,
                                                const TPubKeyIdentifiers& PubKeyIdent, const FILETIME* pNow,
                                                const FILETIME* pEnd, const void* pSubject, DWORD SubjectLen,
                                                std::string& RequestStr, std::wstring& NextKeyReportStr);
  int32_t InternalGenerateNewKeysForTumarUser(const std::wstring& aNewUID, const TSignCertParam& SignCertParam,
                                              int32_t Iterator, TKeyGenParameters& aKGParam,
                                              const wchar_t* aContainerNameLocation,
                                              const wchar_t* aCurrentUserCertificate, const FILETIME* pNow,
                                              const FILETIME* pEnd, const void* pSubject, DWORD SubjectLen,
                                              std::string& RequestStr, std::wstring& NextKeyReportStr);
  int32_t InternalGenerateNewKeysForAvestUser(const std::wstring& aNewUID, const TSignCertParam& SignCertParam,
                                              int32_t Iterator, TKeyGenParameters& aKGParam,
                                              const wchar_t* aCurrentUserCertificate,
                                              const wchar_t* aContainerNameLocation, const FILETIME* pNow,
                                              const FILETIME* pEnd, const void* pSubject, DWORD SubjectLen,
                                              std::string& RequestStr, std::wstring& NextKeyReportStr);
  // The new container's name of a Tumar or Avest renewal: for TITLE made of
  // the certificate's common name (Iterator then 0), random for CCERT, the
  // text after FIXED_NAME:, else the subject attribute the location names;
  // 32 when that gives no name.
  int32_t RenewalContainerName(const CERT_INFO* Info, const std::wstring& Location, const void* pSubject,
                               DWORD SubjectLen, int32_t& Iterator, std::wstring& ContainerName);
  // (end of section)
  // ---- text reports of certificates, public keys, extensions and requests;
  //      alternative-name lines; key-generation data from certificates
  //      (capi2_reports.cpp, capi2_extreports.cpp, capi2_keygendata.cpp)
  // Report lines are key "=" value CR LF (UTF-16); every value read out of a
  // certificate or request is bounded by its decoded length, and an extension
  // that does not decode leaves its lines out of the report.
  int32_t GetPublicKeyReport(const std::wstring& aUID, const TPubKeyIdentifiers& PubKeyIdent, std::wstring& aReport);
  int32_t GetPublicKeyReportByCertBuffer(const void* CertBuffer, DWORD CertBufferSize, bool& bCert,
                                         std::wstring& aReport);
  int32_t GetPublicKeyReportHeaderByCertBuffer(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer,
                                               DWORD CertBufferSize, std::wstring& aReport);
  int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT pCert, std::wstring& Report);
  int32_t GetCertificateReportLines(const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT pCert,
                                    std::wstring& aReport);
  void GetNameReportLines(const void* pbName, DWORD cbName, const std::wstring& Prefix, std::wstring& Lines);
  void AppendNameAttributeLines(const void* pbName, DWORD cbName, const char* OID, const std::wstring& FullKey,
                                std::wstring& Lines);
  void FormatPublicKeyInfoLines(const void* pKeyBits, DWORD cbKeyBits, const std::wstring& AlgOID,
                                const std::wstring& AlgParams, const FILETIME& NotBefore, const FILETIME& NotAfter,
                                std::wstring& Text);
  void GetAlgorithmIdStrings(const CRYPT_ALGORITHM_IDENTIFIER& AlgId, std::wstring& OID, std::wstring& Params);
  void FormatAlgorithmLine(const std::wstring& Prefix, const std::wstring& OID, const std::wstring& Params,
                           std::wstring& Line);
  int32_t GetSignatureLines(const void* pbEncoded, DWORD cbEncoded, std::wstring& Lines);
  int32_t GetSignatureLinesByBuffer(const void* Buffer, DWORD Size, std::wstring& Lines);
  int32_t GetCertThumbprint(PCCERT_CONTEXT pCert, std::string& Thumb);
  // The first extension OID decoded with the OID as the structure type: a
  // null pbOut asks for the size (0); a short cbOut gets the size and 5; an
  // absent extension gives cbOut 0 and 0; a decoding failure its code.
  int32_t GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, void* pbOut, DWORD& cbOut);
  // The text of a verification result code for the "CheckMsg=" line.
  static std::wstring CheckMsgText(int32_t Code);
  // dd-mm-yy hh:nn:ss of the UTC time as stored, or dd-mm-yyyy with a
  // four-digit year.
  static std::wstring ReportDateTime(const FILETIME& Time, bool FourDigitYear);

  // Extension readers (certificates): 0 with a value, 4 when absent, or the
  // decoding failure's code.
  int32_t GetCertKeyUsageText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetCertEnhKeyUsageText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetKeySPKId(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetRGKeyNum(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetSignToolText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetIdentKind(const CERT_INFO* pCertInfo, int32_t& Value);
  int32_t GetCRLDistPointsText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetCertPoliciesText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetCertAuthorityKeyIdLines(const CERT_INFO* pCertInfo, std::wstring& Text);
  void GetCertKeyAttributesLines(const CERT_INFO* pCertInfo, std::wstring& Text);
  void GetCertReferenceLines(const CERT_INFO* pCertInfo, std::wstring& Text);
  // Extension readers (requests): an empty text means no value.
  void GetRequestKeyUsageText(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  int32_t GetRequestEnhKeyUsageText(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  void GetRequestSPKIdLine(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  void GetRequestAltNameLines(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  void GetRequestKeyAttributesLines(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  // Request reports: the bytes are DER (PKCS#10 or CMC) or PEM/base64.
  int32_t GetPublicKeyReportByRequestBuffer(const void* RequestBuffer, DWORD RequestBufferSize, bool& bReq,
                                            std::wstring& aReport);
  int32_t GetPublicKeyReportHeaderByRequestBuffer(const void* RequestBuffer, DWORD RequestBufferSize,
                                                  std::wstring& aReport);
  // Shared value forms of the extension readers.
  static void KeyUsageToText(BYTE Bits, std::wstring& Text);
  int32_t EnhKeyUsageToText(const CERT_ENHKEY_USAGE& Usage, std::wstring& Text);
  void GetAuthorityKeyIdLines(const CERT_AUTHORITY_KEY_ID2_INFO& Info, const std::wstring& Prefix,
                              std::wstring& Lines);
  int32_t GetASN1ObjAsInteger(const void* pbData, DWORD cbData, int32_t& Value);

  // Alternative-name lines: the subject's without a prefix, the issuer's
  // with "I".
  void AltNameInfoToText(const CERT_ALT_NAME_INFO* pAltNameInfo, const std::wstring& Prefix, std::wstring& Text);
  void GetCertAltNamesText(const CERT_INFO* pCertInfo, std::wstring& Text);
  int32_t GetCertSubjectAltNameExt(const CERT_INFO* pCertInfo, void* pBuffer, DWORD& Size);

  // Key-generation data: the subject as ParamNames[index] "=" value CR LF
  // lines (UTF-8); the Avest readers give empty texts on every failure.
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<std::wstring>& ParamNames,
                              const TPubKeyIdentifiers& Identifier, std::string& sInfo);
  void GetBKartFromCert(const CERT_INFO* pCertInfo, std::wstring& Text);
  void GetBKartFromRequest(const CERT_REQUEST_INFO* pReqInfo, std::wstring& Text);
  void GetAvestPKeyParamLine(const CERT_PUBLIC_KEY_INFO* pPublicKeyInfo, std::wstring& Line);
  void GetPeriodLinesFromCert(const std::string& OID, const std::wstring& Prefix, const CERT_INFO* pCertInfo,
                              std::wstring& Lines);
  void GetPeriodLinesFromRequest(const std::string& OID, const std::wstring& Prefix,
                                 const CERT_REQUEST_INFO* pReqInfo, std::wstring& Lines);
  // CryptDecodeObject through the binding into Out (aligned for the
  // structure), size first; false with the call's last error.
  bool DecodeObjectTo(LPCSTR StructType, const void* pbEncoded, DWORD cbEncoded, DWORD Flags,
                      std::vector<BYTE>& Out);
  // Calls Visit for each extension of the request's extension attributes
  // ("1.2.840.113549.1.9.14", with bMsOid also "1.3.6.1.4.1.311.2.1.14"; one
  // value each), in order, until Visit answers true. False when an attribute
  // does not decode (the reader then ends without a value).
  bool ForEachRequestExtension(const CERT_REQUEST_INFO* pReqInfo, bool bMsOid,
                               const std::function<bool(const CERT_EXTENSION&)>& Visit);
  // The clock of the renewed common name (local time); tests set their own.
  void (*FKeyGenDataClock)(SYSTEMTIME& Now) = nullptr;
  // ---- key containers and certificate installation (capi2_contlist.cpp)
  // Container names of a provider (null: the default of the type). With
  // CertContext only the first container whose key is the certificate's is
  // listed (dwKeySpec: the slot that held it); with dwParam each name is
  // replaced by that provider parameter of the container.
  int32_t GetContainerNamesListEx(std::vector<std::wstring>& CNameList, const wchar_t* pszProvider, DWORD dwProvType,
                                  PCCERT_CONTEXT CertContext, DWORD dwParam, DWORD& dwKeySpec);
  int32_t GetContainerNamesList(std::vector<std::wstring>& CNameList, PCCERT_CONTEXT CertContext, DWORD dwParam);
  int32_t GetContainerNamesListByCert(std::vector<std::wstring>& CNameList, const void* CertBuf, int32_t CertSize,
                                      DWORD aFlags);
  // The certificate kept with the container's key (KP_CERTIFICATE).
  int32_t GetCertificateFromContainer(HCRYPTPROV hProv, DWORD dwKeySpec, PCCERT_CONTEXT& CertContext);
  bool CertHasAllUsages(const CERT_INFO* pCertInfo, const std::vector<std::wstring>& Criteria);
  bool CertHasEnhancedKeyUsage(const CERT_INFO* pCertInfo, const std::string& OID);
  // Links the certificate to the container (key-provider information) and
  // adds it to "MY" unless it is there already (Added false, result 0).
  // ProvType 0 means the binding's provider type.
  int32_t InstallCertWithKeyInMyStore(const std::wstring& ProvName, const std::wstring& ContainerName,
                                      DWORD dwKeySpec, PCCERT_CONTEXT CertContext, bool& Added, DWORD ProvType = 0);
  // The number of certificates added; -2 when none was offered.
  int32_t InstallCertsInContainerInMY(const std::wstring& CurrentContainer, DWORD dwKeySpec,
                                      const std::vector<std::wstring>& ContainerList, const std::wstring& Criteria,
                                      bool InstallOnlyCurrent);
  int32_t InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& Criteria);
  void ContainerNameFromSubjectAttr(const void* pbSubject, DWORD cbSubject, const wchar_t* AttrOID,
                                    std::wstring& ContainerName);
  // (end of section)

  // ---- PFX import, key passwords and container matching (capi2_pfx.cpp)
  int32_t ExportFromPFX(const CRYPT_DATA_BLOB& AData, const std::wstring& AKeyPath, const std::wstring& ACertPath,
                        const std::wstring& AChainPath, std::wstring& ProvName);
  int32_t ExportKeyName(const void* CertBuf, int32_t CertLen, std::wstring& KeyName);
  int32_t GetProvVersionEx(HCRYPTPROV hProv, void* pVersion, int32_t& len);
  int32_t GetProvVersion(void* pVersion, int32_t& len);
  int32_t SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);
  int32_t InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);
  int32_t CertMatchContainer(const wchar_t* pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                             const wchar_t* pszContainer, DWORD& dwKeySpec);
  bool ProvFindCertContainer(const wchar_t* pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                             std::wstring& ContainerName, DWORD& dwKeySpec);
  int32_t FindCertContainer(PCCERT_CONTEXT aSignCert, std::wstring& ProviderName, std::wstring& ContainerName,
                            DWORD& dwKeySpec);
  // FindCertContainer that also answers the type of the provider found.
  int32_t FindCertContainerEx(PCCERT_CONTEXT aSignCert, std::wstring& ProviderName, DWORD& ProviderType,
                              std::wstring& ContainerName, DWORD& dwKeySpec);
  int32_t FindContainer(const void* CertData, int32_t CertSize, std::wstring& ProviderName,
                        std::wstring& ContainerName, DWORD& dwKeySpec);
  int32_t InstallCertAndKeyContext(PCCERT_CONTEXT aSignCert, bool& bInstalled);
  int32_t InstallCertAndKey(const void* CertData, int32_t CertSize);
  // The file steps of the password change between the pair in F and the new
  // pair in F + "new\" (tests replace it to inject a failure): copy Source
  // over Dest. True on success.
  bool (*FKeyFileCopy)(const std::wstring& Source, const std::wstring& Dest) = nullptr;
  // (end of section)

  // ---- certificate listing and selection (capi2_select.cpp)
  int32_t SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow, const TSelectCertParams& Params,
                            const TCertSelectCriteria& KGParam, const std::wstring& StoreName,
                            const std::wstring& Title, const std::wstring& DisplayString, std::string& Base64Cert);
  int32_t CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& StoreName,
                              int32_t& CertCount, const TSelectCertParams& Params,
                              const TCertSelectCriteria& KGParam);
  int32_t GetOneCertTextForSelect(PCCERT_CONTEXT pCert, std::string& Base64Cert);
  int32_t GetCertKeyProvInfo(PCCERT_CONTEXT pCert, std::wstring& ContainerName, std::wstring& ProvName);
  int32_t ExportCertificates(const std::wstring& ContainerName, std::string& Base64Cert);
  // The store that the selection works on: the system store itself when no
  // switch filters, else a memory store of the certificates that pass.
  int32_t PrepareSelectCertStore(const TPubKeyIdentifiers& PubKeyIdent, const TSelectCertParams& Params,
                                 const TCertSelectCriteria& KGParam, const std::wstring& StoreName,
                                 HCERTSTORE& Store);
  bool CertInSelectCriteria(PCCERT_CONTEXT pCert, const TSelectCertParams& Params,
                            const TCertSelectCriteria& KGParam);
  bool CertMatchesKeyGenParams(PCCERT_CONTEXT pCert, const TCertSelectCriteria& KGParam);
  bool CertMatchSubject(PCCERT_CONTEXT pCert, const std::wstring& Value, const char* OID);
  bool CheckPolicies(PCCERT_CONTEXT pCert, const std::wstring& Policies);
  bool CheckSignTool(PCCERT_CONTEXT pCert, const std::wstring& SignTool);
  bool CheckIssuerSKI(PCCERT_CONTEXT pCert, const std::wstring& IssuersSKI);
  bool IsCertActual(PCCERT_CONTEXT pCert, bool bActual, bool bIgnoreUntrustedRoot, bool bCheckNotBefore,
                    bool bCheckNotAfter);
  int32_t SelectCertDialog(HCERTSTORE Store, HWND hWindow, const std::wstring& Title,
                           const std::wstring& DisplayString, std::string& Base64Cert);
  int32_t AllCertsText(HCERTSTORE Store, std::string& Base64Cert);
  // The time the date switches compare with (tests set a clock of their own).
  void (*FSelectClock)(SYSTEMTIME* Now) = nullptr;
  // (end of section)

  // ---- signature-algorithm compatibility, random data and DER certificates (capi2_compat.cpp)
  int32_t CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const std::wstring& EngineName,
                                 const std::wstring& UID, bool& bCompatible);
  int32_t GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID);
  int32_t GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& Identifier, const std::wstring& UID, std::string& PKeyAlgOID);
  int32_t GetPKeyAlgOIDByCert(const void* CertBuff, DWORD CertSize, std::string& PKeyAlgOID);
  int32_t GetRandomFromMsDRV(void* Buffer, DWORD BufLen);
  int32_t GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                    int32_t& DerBufferSize);
  // The decision of CheckSignAlgCompatible for two public-key algorithm OIDs.
  static bool SignAlgCompatible(const std::wstring& EngineName, const std::string& SelfOID,
                                const std::string& DestOID);
  // (end of section)

  // ---- locks and state flags
  std::recursive_mutex CryptoApiKeyOperation;  // the object lock
  bool FIsAddLibraryLoaded = false;
  bool FIsSelectedProviderLoaded = false;
  bool FIsDefaultProviderLoaded = false;
  bool FNeedThreadFlag = false;
  bool FCNGLoaded = false;

  // ---- library handles (freed last, in the order advapi32, crypt32, Ncrypt)
  TLibraryModule FDLLHandle;
  TLibraryModule FaddDLLHandle;
  TLibraryModule FNcryptDLLHandle;
  TPassRequestFunc FPassReqFunc = nullptr;

  // ---- provider
  std::wstring FProviderName;
  DWORD FProviderType = 0;
  TCapiProv FProviderHandle;

  // ---- certificate objects
  TCapiCert FFileUserCert;
  TCapiStore FLocalStore;
  std::optional<std::vector<TGlobalCertEntry>> FGlobalCertList;
  bool FLocalStore_Is_MY = false;
  TCapiStore FMyStore;
  TCapiStore FRootStore;
  std::vector<TCertListEntry> FIssuerCertificateList;
  TCapiStore FIssuerCertificateStore;
  TCapiCert FImportedSelfCert;
  std::vector<TCertListEntry> FImportedCACerts;
  std::vector<std::wstring> FSkipInstallRootCACerts;
  std::vector<TCertListEntry> FImportedABCerts;
  std::vector<TCrlListEntry> FImportedCRLs;
  std::wstring FUserCertificate, FUIDLocation, FAbonentCertificate, FCACertificate, FCRLPath;
  // The files the objects were read from and their folders, with sizes and
  // times (a change rebuilds the objects).
  std::vector<TFileStamp> FPublicKeyFileStamps;
  // The clock (FILETIME units) by which the stamps are taken and looked at
  // again; null: the system clock (tests set a clock of their own).
  uint64_t (*FFileStampClock)() = nullptr;
  uint64_t FileStampTime() const { return FFileStampClock ? FFileStampClock() : 0; }
  // What the host handed over (imported or included) since the objects were
  // last read for new settings: read in again when changed files alone make
  // the objects be read anew.
  TCapiCert FHostSelfCert;
  std::vector<TCertListEntry> FHostABCerts;
  std::vector<TCrlListEntry> FHostCRLs;
  bool FVerifyCertificate = true;

  // ---- chain engines (the current sets; read and replaced under the unit
  // lock only, see TCapiChainSet)
  // Over the CA folder's roots (the system's when the CA folder is "ROOT").
  TCapiChainSetRef FChainSet;
  // Over the system's roots, for the certificate selection and reports.
  TCapiChainSetRef FChainSetRoot;

  // ---- signing-key cache (guarded by the object lock)
  TCryptSignSet FSignCryptoProv;
  std::wstring FSignKeyContainerName;
  std::string FSignKeyContainerThmb, FSignDeviceName, FSignReaderName;
  // RefHandleKey text and the references beyond the first.
  std::vector<std::pair<std::string, int32_t>> FSignCryptoProvReferenseList;
  bool FKeysOnDisk = false;
  int32_t FCacheContextCount = 0;
  double LastKeyRequestTime = 0;  // time of day as a fraction of a day
  int32_t PreviousKeyRequestTimeOut = 0;
  double LastLoadKeyTime = 0;
  int32_t PreviousLoadKeyTimeOut = 0;

  // ---- bound functions
  decltype(&::CryptAcquireContextW) FCryptAcquireContext = nullptr;
  decltype(&::CryptGetProvParam) FCryptGetProvParam = nullptr;
  decltype(&::CryptReleaseContext) FCryptReleaseContext = nullptr;
  decltype(&::CryptSetProvParam) FCryptSetProvParam = nullptr;
  decltype(&::CryptDeriveKey) FCryptDeriveKey = nullptr;
  decltype(&::CryptDestroyKey) FCryptDestroyKey = nullptr;
  decltype(&::CryptExportKey) FCryptExportKey = nullptr;
  decltype(&::CryptGenKey) FCryptGenKey = nullptr;
  decltype(&::CryptGenRandom) FCryptGenRandom = nullptr;
  decltype(&::CryptGetKeyParam) FCryptGetKeyParam = nullptr;
  decltype(&::CryptGetUserKey) FCryptGetUserKey = nullptr;
  decltype(&::CryptImportKey) FCryptImportKey = nullptr;
  decltype(&::CryptSetKeyParam) FCryptSetKeyParam = nullptr;
  decltype(&::CryptDecrypt) FCryptDecrypt = nullptr;
  decltype(&::CryptEncrypt) FCryptEncrypt = nullptr;
  decltype(&::CryptCreateHash) FCryptCreateHash = nullptr;
  decltype(&::CryptDestroyHash) FCryptDestroyHash = nullptr;
  decltype(&::CryptGetHashParam) FCryptGetHashParam = nullptr;
  decltype(&::CryptHashData) FCryptHashData = nullptr;
  decltype(&::CryptSetHashParam) FCryptSetHashParam = nullptr;
  decltype(&::CryptSignHashW) FCryptSignHash = nullptr;
  decltype(&::CryptVerifySignatureW) FCryptVerifySignature = nullptr;
  decltype(&::CryptEnumProvidersW) FCryptEnumProviders = nullptr;
  TNCryptFreeObject NCryptFreeObject = nullptr;
  TNCryptTranslateHandle NCryptTranslateHandle = nullptr;
  decltype(&::CryptDecodeObject) FCryptDecodeObject = nullptr;
  decltype(&::CryptEncodeObject) FCryptEncodeObject = nullptr;
  decltype(&::CryptVerifyCertificateSignature) FCryptVerifyCertificateSignature = nullptr;
  decltype(&::CertFreeCertificateContext) FCertFreeCertificateContext = nullptr;
  decltype(&::CertEnumCertificatesInStore) FCertEnumCertificatesInStore = nullptr;
  decltype(&::CertSetCertificateContextProperty) FCertSetCertificateContextProperty = nullptr;
  decltype(&::CertGetCertificateContextProperty) FCertGetCertificateContextProperty = nullptr;
  decltype(&::CryptSignMessage) FCryptSignMessage = nullptr;
  decltype(&::CryptVerifyMessageSignature) FCryptVerifyMessageSignature = nullptr;
  decltype(&::CryptVerifyDetachedMessageSignature) FCryptVerifyDetachedMessageSignature = nullptr;
  decltype(&::CryptAcquireCertificatePrivateKey) FCryptAcquireCertificatePrivateKey = nullptr;
  decltype(&::CryptEncryptMessage) FCryptEncryptMessage = nullptr;
  decltype(&::CertAddCertificateContextToStore) FCertAddCertificateContextToStore = nullptr;
  // Bound by name, but points to the message-based decryption of the quirks
  // unit (capi_quirks.h): the system function is never called.
  decltype(&::CryptDecryptMessage) FCryptDecryptMessage = nullptr;
  decltype(&::CertFindCertificateInStore) FCertFindCertificateInStore = nullptr;
  decltype(&::CertCloseStore) FCertCloseStore = nullptr;
  decltype(&::CertCreateCertificateContext) FCertCreateCertificateContext = nullptr;
  decltype(&::CertOpenSystemStoreW) FCertOpenSystemStore = nullptr;
  decltype(&::CertOpenStore) FCertOpenStore = nullptr;
  decltype(&::CertGetStoreProperty) FCertGetStoreProperty = nullptr;
  decltype(&::CertSetStoreProperty) FCertSetStoreProperty = nullptr;
  decltype(&::CryptExportPublicKeyInfo) FCryptExportPublicKeyInfo = nullptr;
  decltype(&::CryptExportPublicKeyInfoEx) FCryptExportPublicKeyInfoEx = nullptr;
  decltype(&::CryptSignAndEncodeCertificate) FCryptSignAndEncodeCertificate = nullptr;
  decltype(&::CertDuplicateCertificateContext) FCertDuplicateCertificateContext = nullptr;
  decltype(&::CertDuplicateStore) FCertDuplicateStore = nullptr;
  decltype(&::CertCreateCertificateChainEngine) FCertCreateCertificateChainEngine = nullptr;
  decltype(&::CertGetCertificateChain) FCertGetCertificateChain = nullptr;
  decltype(&::CertFreeCertificateChainEngine) FCertFreeCertificateChainEngine = nullptr;
  decltype(&::CertDeleteCertificateFromStore) FCertDeleteCertificateFromStore = nullptr;
  decltype(&::CertSaveStore) FCertSaveStore = nullptr;
  decltype(&::CryptGetMessageCertificates) FCryptGetMessageCertificates = nullptr;
  decltype(&::CertNameToStrW) FCertNameToStr = nullptr;
  decltype(&::CryptContextAddRef) FCryptContextAddRef = nullptr;
  decltype(&::CertCompareCertificate) FCertCompareCertificate = nullptr;
  decltype(&::CertCreateCRLContext) FCertCreateCRLContext = nullptr;
  decltype(&::CertFindCertificateInCRL) FCertFindCertificateInCRL = nullptr;
  decltype(&::CertGetCRLFromStore) FCertGetCRLFromStore = nullptr;
  decltype(&::CertAddCRLContextToStore) FCertAddCRLContextToStore = nullptr;
  decltype(&::CertFreeCRLContext) FCertFreeCRLContext = nullptr;
  decltype(&::CertRemoveEnhancedKeyUsageIdentifier) FCertRemoveEnhancedKeyUsageIdentifier = nullptr;
  decltype(&::CertVerifyCRLRevocation) FCertVerifyCRLRevocation = nullptr;
  decltype(&::CryptHashMessage) FCryptHashMessage = nullptr;
  decltype(&::CryptFindOIDInfo) FCryptFindOIDInfo = nullptr;
  decltype(&::CertGetIntendedKeyUsage) FCertGetIntendedKeyUsage = nullptr;
  decltype(&::CertFreeCertificateChain) FCertFreeCertificateChain = nullptr;
  decltype(&::CryptRegisterOIDInfo) FCryptRegisterOIDInfo = nullptr;
  decltype(&::CryptEnumOIDInfo) FCryptEnumOIDInfo = nullptr;
  decltype(&::CertEnumCRLsInStore) FCertEnumCRLsInStore = nullptr;
  decltype(&::CryptMsgOpenToDecode) FCryptMsgOpenToDecode = nullptr;
  decltype(&::CryptMsgOpenToEncode) FCryptMsgOpenToEncode = nullptr;
  decltype(&::CryptMsgClose) FCryptMsgClose = nullptr;
  decltype(&::CryptMsgGetParam) FCryptMsgGetParam = nullptr;
  decltype(&::CryptMsgUpdate) FCryptMsgUpdate = nullptr;
  decltype(&::CryptMsgControl) FCryptMsgControl = nullptr;
  decltype(&::CryptHashPublicKeyInfo) FCryptHashPublicKeyInfo = nullptr;
  decltype(&::CryptImportPublicKeyInfo) FCryptImportPublicKeyInfo = nullptr;
  decltype(&::PFXIsPFXBlob) FPFXIsPFXBlob = nullptr;
  decltype(&::PFXImportCertStore) FPFXImportCertStore = nullptr;

  // ---- time-outs given to Create
  int32_t LastReq = 0;
  int32_t LastLoad = 0;

 private:
  void Construct(const std::wstring& aProviderName, int32_t LoadKeyTimeOut, int32_t KeyRequestTimeOut,
                 const TCapiLibraryNames& Libraries);
  bool LoadNcryptLibrary(const std::wstring& Name);
  bool OpenProvider(const wchar_t* Name);
  void ReleaseCachedSignKey();
  void ClearCachedSignKey();
};

// StartKeyOperation for the life of the guard: the object lock, then the unit
// lock; released in reverse order also when an exception passes. Methods that
// work under the unit lock and must touch the key cache take this one too, so
// that no thread waits for the object lock while it holds the unit lock.
class TCapiKeyOperationGuard {
 public:
  explicit TCapiKeyOperationGuard(TCryptoAPI20_DLL& Binding) : FBinding(Binding) { FBinding.StartKeyOperation(); }
  ~TCapiKeyOperationGuard() { FBinding.EndKeyOperation(); }
  TCapiKeyOperationGuard(const TCapiKeyOperationGuard&) = delete;
  TCapiKeyOperationGuard& operator=(const TCapiKeyOperationGuard&) = delete;

 private:
  TCryptoAPI20_DLL& FBinding;
};

// ------------------------------------------------------------ unit state

// The unit lock: one per process, re-entrant; always taken after the object
// lock of a binding object.
std::recursive_mutex& CapiUnitLock();

void SetCapiShowInfoFunc(TShowInfoFunc Func);
// The host's answer, or 0 when no callback is set.
int32_t CallCapiShowInfoFunc(int32_t aType, const wchar_t* aInfo);
// Asks the host before key media are touched: 0 to go on, CapiRefusedByHost
// when the host answers nonzero.
int32_t CapiCheckShowInfo(int32_t aType, const std::wstring& aInfo);
// The result code of an operation that the host's show-info answer refused.
constexpr int32_t CapiRefusedByHost = 92;
// The default result of a failed CryptoAPI call that reports no error.
constexpr int32_t CapiDefaultErrorCode = 81;
// Output buffer too small; the needed size is returned.
constexpr int32_t CapiBufferTooSmall = 5;
// How many container names a key generation (the engine's and the renewal's)
// tries while the provider answers that the container exists (NTE_EXISTS);
// that answer is returned after the last one.
constexpr int32_t CapiMaxContainerExistsTries = 100;

// The provider opened for an empty provider name, and the CryptoPro fallback.
extern const wchar_t* const CapiDefaultProviderName;
extern const wchar_t* const CapiCryptoProFallbackName;

// Time of day as a fraction of a day (the key cache's time stamps).
double CapiTimeOfDay();

// A certificate's UID as a file name inside a folder: the UID when it is a
// plain file name, else empty (capi2_stores.cpp).
std::wstring CertFileNameFromUID(const std::wstring& UID);

// A key-container name from random bytes: one of 0-9, A-Z a byte,
// the byte times 36 divided by 256.
std::wstring RandomBytesToContainerName(const BYTE* Bytes, size_t Count);
// The CCERT key signature: 04, the length of the signature (DER length,
// long form from 128 bytes on), then the signature bytes in reverse order
// (CryptSignHash gives them least significant byte first).
std::vector<BYTE> CcertSignatureBlock(const BYTE* Signature, size_t Count);

// The first extension of the certificate with that OID, decoded with the OID
// as the structure type; 0 with Out empty when there is none, else the
// decoding failure's code.
int32_t CapiDecodeCertExtension(TCryptoAPI20_DLL& B, const CERT_INFO* Info, const char* OID, std::vector<BYTE>& Out);
