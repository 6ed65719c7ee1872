// Certificate stores and the user's certificate, root and CA certificates:
// the store and PEM routines, including correspondents' certificates, the
// user's certificate, look-ups by UID and serial number, removal, saving to
// files, and the way CA certificates join the root and issuer stores.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// The same combined encoding as in the signing code, used for every decode, find and compare call
// here.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kFileUnreadable = 15;    // certificate file cannot be read
constexpr int32_t kNoCertWithSN = 11;      // no certificate with that serial number
constexpr int32_t kNoUserCert = 24;        // no user certificate
constexpr int32_t kNoUID = 31;             // certificate without a UID
constexpr int32_t kNotInMy = 57;           // certificate not in "MY"
constexpr int32_t kSmallFileSize = 4096;   // files up to this size are read into a local buffer

// "SN" and "QOR_SN" are the two UID locations that IsSerialLocation treats as serial numbers.
const wchar_t kSN[] = L"SN";
const wchar_t kQorSN[] = L"QOR_SN";
// PEM markers that DerToPem wraps around certificates; the CRL pair follows.
const char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";
const char kPemCertEnd[] = "-----END CERTIFICATE-----";
const char kPemCrlBegin[] = "-----BEGIN X509 CRL-----";
const char kPemCrlEnd[] = "-----END X509 CRL-----";
// This prefix plus the serial text forms the name under which FImportedCACerts keeps a CA
// certificate while there is no root store.
const wchar_t kImportedCAPrefix[] = L"IMPORTED_CA_";

// Log and failure texts.
const wchar_t kAddToLocal[] = L"AddCertificateToLocalStore - CertAddCertificateContextToStore";
const wchar_t kAddCrl[] = L"FAddCRLToLocalStore - CertAddCertificateContextToStore";
const wchar_t kIncludeStart[] = L"IncludeCertificateContext - Start ";
const wchar_t kIncludeAdd[] = L"IncludeCertificate - CertAddCertificateContextToStore";
const wchar_t kIncludeAddAgain[] = L"IncludeCertificate Context- CertAddCertificateContextToStore";
const wchar_t kIncludeOk[] = L"IncludeCertificateContext - Include To Store OK: ";
const wchar_t kIncludeDup[] = L"IncludeCertificate - CertDuplicateCertificateContext on import";
const wchar_t kIncludeImport[] = L"IncludeCertificateContext - add cert to include: ";
const wchar_t kLoadSelf[] = L"TCryptoAPI20_DLL.LoadSelfCertificate - %llu: %ls";
const wchar_t kNoUIDText[] = L"RemoveSign - GetUIDFromCertContext";
const wchar_t kGetContext[] = L"1-1. Get context : %d %ls";
const wchar_t kRemoveStart[] = L"REMOVE Cert - Start! %ls-%ls";
const wchar_t kRemoveByRef[] = L"REMOVE Cert - Find abonent To Remove by CCERT_CONTEXT!";
const wchar_t kRemoveByRefNone[] = L"REMOVE Cert - Abonent To Remove not Found by CCERT_CONTEXT!";
const wchar_t kRemoveDelete[] = L"InternalRemoveAbonentFromStore - CertDeleteCertificateFromStore";
const wchar_t kRemoveFound[] = L"REMOVE Cert - Find abonent To Remove!";
const wchar_t kRemoveNone[] = L"REMOVE Cert - Abonent To Remove not Found!";
const wchar_t kRemoveDelStart[] = L"REMOVE Cert - Delete Start!";
const wchar_t kRemoveDelOk[] = L"REMOVE Cert - Delete Ok!";
const wchar_t kRemoveNext[] = L"REMOVE Cert - Find next abonent To Remove: %ls-%ls";
const wchar_t kRemoveNextDone[] = L"REMOVE Cert - Find next finish!";
const wchar_t kRemoveNextFound[] = L"REMOVE Cert - Find next abonent To Remove!";
const wchar_t kRemoveNextNone[] = L"REMOVE Cert - Next Abonent To Remove not Found!";
const wchar_t kSaveList[] = L"SaveCertificatesFromStore - %ls";
const wchar_t kSaveLog[] = L"SaveCertificatesFromStore - %ls: %hs";
const wchar_t kMyOpen[] = L"GetCertFrom_MY_Store - FCertOpenStore";
const wchar_t kAddRootStart[] = L"AddCACertInRoot - Start ";
const wchar_t kAddRootFlags[] = L"AddCACertInRoot - %ls: bRootCert=%ls, bSkipInstallRoot=%ls";
const wchar_t kAddRootSys[] = L"AddCACertInRoot - CertAddCertificateContextToStore(ROOT) ";
const wchar_t kAddRootState[] = L"AddCACertInRoot - %ls: bNewCertInRoot=%ls, bCertInRoot=%ls";
const wchar_t kAddRootNotTrusted[] = L"AddCACertInRoot - Skip add, not found in ROOT/Trust: ";
const wchar_t kAddRootNoStore[] = L"AddCACertInRoot - Skip Cert add to FRootStore=nil ";
const wchar_t kAddRootOwn[] = L"AddCACertInRoot - CertAddCertificateContextToStore(FRootStore) ";
const wchar_t kAddRootOwnOk[] = L"AddCACertInRoot - Cert add to FRootStore ";
const wchar_t kCaListStart[] = L"CheckForCACertAndIncludeItToList Start SN=%ls (%ls)";
const wchar_t kCaListUsage[] = L"CheckForCACertAndIncludeItToList - FCertGetIntendedKeyUsage";
const wchar_t kCaListNotCa[] = L"CheckForCACertAndIncludeItToList - SN=%ls not CertKeyUsages (%d)";
const wchar_t kCaListAdd[] = L"CheckForCACertAndIncludeItToList - FCertAddCertificateContextToStore";
const wchar_t kCaListNotAdded[] = L"CheckForCACertAndIncludeItToList - SN=%ls is not added to FIssuerCertificateStore";
const wchar_t kCaListAdded[] = L"CheckForCACertAndIncludeItToList - FIssuerCertificateList.AddObject SN=%ls (%ls)";
const wchar_t kCaListChain[] = L"CheckForCACertAndIncludeItToList - SN=%ls InitChain Result=%d";
const wchar_t kRootImport[] = L"IncludeNewRootCACertInRootStore - Cert add to import ";

// Turns flags into text for the log lines of AddCACertInRoot.
const wchar_t* BoolText(bool B) { return B ? L"True" : L"False"; }

// An exact, case-sensitive match against the two serial-number location texts.
bool IsSerialLocation(const std::wstring& Location) { return Location == kSN || Location == kQorSN; }

// Converts the wide OID text with WideToAnsi into the narrow form that GetNameAttributeByOID
// compares.
std::string OidText(const std::wstring& OID) { return WideToAnsi(OID); }

bool SameTextIgnoringCase(const std::wstring& A, const std::wstring& B) {
  // Compares without case in the user's default locale. Both lengths are passed, so the strings
  // are compared over their full lengths.
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}

// "-----BEGIN ...-----" CR LF, base64 lines, CR LF, "-----END ...-----" and
// one NUL that belongs to the text.
void DerToPem(TCryptoAPI20_DLL& B, const BYTE* pb, DWORD cb, const char* Begin, const char* End, std::string& Text) {
  // Cleared first, so a null input or a failed encode leaves Text empty; callers test for empty
  // text.
  Text.clear();
  if (!pb || cb == 0) return;
  // Three times the input size is given as the work buffer for the base64 lines.
  DWORD Size = cb * 3;  // the work buffer: three times the encoded size
  std::string Lines(Size, '\0');
  // EncodeBase64Lines writes into Lines and sets Size to the length it wrote; a non-zero result
  // leaves Text empty.
  if (B.EncodeBase64Lines(pb, cb, Lines.data(), Size) != 0) return;
  Lines.resize(Size);
  Text = std::string(Begin) + "\r\n" + Lines + "\r\n" + End;
  // The zero is part of Text.size(), so files written with WriteText and the buffer filled by
  // GetCertificateByUID include it.
  Text.push_back('\0');
}

// True when Name can stand as a file name inside a folder: no path
// separators, drive or stream marks, wildcard or control characters, not "."
// or "..", no trailing dot or blank, and not a reserved device name.
bool IsSafeFileName(const std::wstring& Name) {
  // Names longer than 200 characters are refused.
  if (Name.empty() || Name.size() > 200) return false;
  for (wchar_t C : Name)
    if (C < 0x20 || wcschr(L"\\/:*?\"<>|", C)) return false;
  if (Name.back() == L'.' || Name.back() == L' ') return false;
  // The base name is the part before the first dot, with trailing blanks removed. For example,
  // "con.txt" and "CON .cer" both reduce to CON.
  std::wstring Base = Name.substr(0, Name.find(L'.'));
  while (!Base.empty() && Base.back() == L' ') Base.pop_back();
  // Upper-cased so the reserved names match in any case.
  for (auto& C : Base) C = static_cast<wchar_t>(towupper(C));
  static const wchar_t* const kReserved[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* R : kReserved)
    if (Base == R) return false;
  // Refuses COM0 to COM9 and LPT0 to LPT9. For example, "lpt1.cer" is refused, while "COM10" has
  // five characters and passes.
  if (Base.size() == 4 && (Base.compare(0, 3, L"COM") == 0 || Base.compare(0, 3, L"LPT") == 0) &&
      Base[3] >= L'0' && Base[3] <= L'9')
    return false;
  return true;
}

// Removes leading and trailing characters up to and including the space, control characters too.
// For example, a space, a tab, "name" and CR LF give "name".
std::wstring TrimText(const std::wstring& S) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] <= L' ') ++b;
  while (e > b && S[e - 1] <= L' ') --e;
  return S.substr(b, e - b);
}

// Writes every byte of Text, including the trailing zero that DerToPem adds, and returns
// WriteBufferToFile's result.
bool WriteText(const std::wstring& FileName, const std::string& Text) {
  return WriteBufferToFile(FileName, Text.data(), static_cast<int32_t>(Text.size()));
}

}  // namespace

// A certificate's UID as a file name: the UID when it is a plain name, else
// empty (the caller then uses its numbered name), so that a UID taken from
// another party's certificate never leads a file out of its folder.
std::wstring CertFileNameFromUID(const std::wstring& UID) { return IsSafeFileName(UID) ? UID : std::wstring(); }

// ------------------------------------------------------------ small routines

std::wstring TCryptoAPI20_DLL::NameValueText(const CRYPT_DATA_BLOB& V) {
  // The value bytes are read as UTF-16, which is how names decoded with X509_UNICODE_NAME store
  // their values.
  const wchar_t* p = reinterpret_cast<const wchar_t*>(V.pbData);
  // Only whole characters count; an odd last byte is ignored.
  const size_t Max = p ? V.cbData / sizeof(wchar_t) : 0;
  size_t n = 0;
  while (n < Max && p[n] != L'\0') ++n;
  // A null pbData gives an empty text.
  return std::wstring(p ? p : L"", n);
}

// Opened with no provider handle; the caller closes the store.
HCERTSTORE TCryptoAPI20_DLL::OpenSystemStore(const wchar_t* Name) { return CertOpenSystemStoreW(0, Name); }

// Provider types 420 to 423, inclusive.
bool TCryptoAPI20_DLL::IsAvestProviderType(DWORD ProvType) { return ProvType >= 420 && ProvType <= 423; }

// CryptoAPI keeps the serial number least significant byte first, so reversing it gives the usual
// written order in hex. A null context gives empty text.
std::wstring TCryptoAPI20_DLL::SerialText(PCCERT_CONTEXT pCert) {
  std::wstring SN;
  if (pCert)
    ReversedBufferToHexString(pCert->pCertInfo->SerialNumber.pbData,
                              static_cast<int32_t>(pCert->pCertInfo->SerialNumber.cbData), SN);
  return SN;
}

int32_t TCryptoAPI20_DLL::LoadCertificateFile(const std::wstring& FileName, PCCERT_CONTEXT& pCert) {
  // pCert is null on every failure that happens before the decode.
  pCert = nullptr;
  // The first read uses a local buffer of kSmallFileSize bytes.
  std::vector<BYTE> Buffer(kSmallFileSize);
  int32_t Size = kSmallFileSize;
  // If the first read fails, the file's size decides what happens next. A file no bigger than the
  // first buffer had some other problem, so 15 is returned. For example, a 10000-byte file is read
  // again into a 10000-byte buffer.
  if (!ReadFileToBuffer(FileName, Buffer.data(), Size)) {
    const int32_t Needed = GetFileBufferSize(FileName);
    if (Needed <= kSmallFileSize) return kFileUnreadable;
    Buffer.assign(static_cast<size_t>(Needed), 0);
    Size = Needed;
    if (!ReadFileToBuffer(FileName, Buffer.data(), Size)) return kFileUnreadable;
  }
  // The decode result is returned; the caller frees pCert.
  return FCreateCertContextByBuffer(Buffer.data(), static_cast<DWORD>(Size), pCert);
}

int32_t TCryptoAPI20_DLL::AddCertificateToLocalStore(HCERTSTORE hStore, const std::wstring& FileName,
                                                     PCCERT_CONTEXT& pCert) {
  // On success the caller owns pCert, even if adding it to the store fails.
  const int32_t r = LoadCertificateFile(FileName, pCert);
  if (r != 0) return r;
  // CERT_STORE_ADD_ALWAYS adds a copy even when the store already holds the same certificate.
  if (!FCertAddCertificateContextToStore(hStore, pCert, CERT_STORE_ADD_ALWAYS, nullptr))
    return LastErrorOrCode(kAddToLocal, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::FAddCRLToLocalStore(HCERTSTORE hStore, PCCRL_CONTEXT pCRL) {
  // CERT_STORE_ADD_NEWER keeps an existing CRL that is not older; that case fails the call and is
  // returned as an error.
  if (!FCertAddCRLContextToStore(hStore, pCRL, CERT_STORE_ADD_NEWER, nullptr))
    return LastErrorOrCode(kAddCrl, CapiDefaultErrorCode);
  return 0;
}

void TCryptoAPI20_DLL::CertContextToPem(PCCERT_CONTEXT pCert, std::string& Text) {
  // A null context gives empty text. The CRL routine below does the same.
  if (!pCert) {
    Text.clear();
    return;
  }
  DerToPem(*this, pCert->pbCertEncoded, pCert->cbCertEncoded, kPemCertBegin, kPemCertEnd, Text);
}

void TCryptoAPI20_DLL::CRLContextToPem(PCCRL_CONTEXT pCRL, std::string& Text) {
  if (!pCRL) {
    Text.clear();
    return;
  }
  DerToPem(*this, pCRL->pbCrlEncoded, pCRL->cbCrlEncoded, kPemCrlBegin, kPemCrlEnd, Text);
}

void TCryptoAPI20_DLL::GetNameAttributeByOID(const BYTE* pbName, DWORD cbName, const char* OID, std::wstring& Value) {
  Value.clear();
  // A null or empty OID, a null name, or an unloaded decode function leaves Value empty.
  if (!OID || !*OID || !pbName || !FCryptDecodeObject) return;
  DWORD n = 0;
  // Decoded as a Unicode name, so the values come back as wide text for NameValueText.
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, pbName, cbName, 0, nullptr, &n)) return;
  std::vector<BYTE> Decoded(n);
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, pbName, cbName, 0, Decoded.data(), &n)) return;
  const auto* Info = reinterpret_cast<const CERT_NAME_INFO*>(Decoded.data());
  for (DWORD i = 0; i < Info->cRDN; ++i) {
    const CERT_RDN& Rdn = Info->rgRDN[i];
    for (DWORD j = 0; j < Rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& A = Rdn.rgRDNAttr[j];
      // There is no break, so the last matching attribute wins. For example, a name with two
      // values of the same OID yields the second.
      if (A.pszObjId && strcmp(OID, A.pszObjId) == 0) Value = NameValueText(A.Value);
    }
  }
}

std::wstring TCryptoAPI20_DLL::SubjectAttribute(PCCERT_CONTEXT pCert, const std::wstring& OID) {
  std::wstring Value;
  // A null context gives empty text; the OID is converted to narrow text for the search.
  if (pCert)
    GetNameAttributeByOID(pCert->pCertInfo->Subject.pbData, pCert->pCertInfo->Subject.cbData, OidText(OID).c_str(),
                          Value);
  return Value;
}

bool TCryptoAPI20_DLL::MessageHasCertificates(const void* pbMsg, DWORD cbMsg) {
  // Without the loaded function, the message counts as having no certificates.
  if (!FCryptGetMessageCertificates) return false;
  // CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps the close of this store from releasing FProviderHandle.
  HCERTSTORE Store = FCryptGetMessageCertificates(kEncoding, FProviderHandle.Get(),
                                                  CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                  static_cast<const BYTE*>(pbMsg), cbMsg);
  if (!Store) return false;
  // Owner closes the temporary store on every return.
  TCapiStore Owner(Store, FCertCloseStore);
  // Only whether at least one certificate exists matters; the context found is freed at once.
  PCCERT_CONTEXT First = FCertEnumCertificatesInStore(Store, nullptr);
  if (!First) return false;
  FCertFreeCertificateContext(First);
  return true;
}

BOOL TCryptoAPI20_DLL::CryptMsgControlThunk(HCRYPTMSG hMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara) {
  return FCryptMsgControl(hMsg, dwFlags, dwCtrlType, pvCtrlPara);
}

// ------------------------------------------------------------ look-up by UID

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertByUID(const wchar_t* aUID, const wchar_t* aUIDLocation,
                                               PCCERT_CONTEXT aCertContext) {
  // Without the local store, nothing can be found.
  if (!FLocalStore) return nullptr;
  const std::wstring UID = aUID ? aUID : L"";
  const std::wstring Location = aUIDLocation ? aUIDLocation : L"";
  // When a context is given, or the location is a serial-number location, UID is searched as
  // serial text through FindCertBySN.
  if (aCertContext || IsSerialLocation(Location)) {
    PCCERT_CONTEXT Found = FindCertBySN(UID, FLocalStore.Get(), aCertContext);
    SendDebug(Found ? L"FIND CERT BY SN - NOT NULL." : L"FIND CERT BY SN - NULL.");
    return Found;
  }
  PCCERT_CONTEXT Previous = nullptr;
  if (FGlobalCertList) {
    for (const TGlobalCertEntry& E : *FGlobalCertList) {
      // Only the first list entry whose UID matches, ignoring case, is tried; the loop breaks
      // after it.
      if (!SameTextIgnoringCase(E.UID, UID)) continue;
      Previous = FindCertBySN(E.SerialText, FLocalStore.Get(), nullptr);
      // The hit counts only if the subject attribute equals UID exactly. On a mismatch, Previous
      // becomes the starting point of the subject search below, which continues after it and frees
      // it.
      if (Previous && SubjectAttribute(Previous, Location) == UID) return Previous;
      break;
    }
  }
  // The subject-string search hands the previous context back to the call.
  while ((Previous = FCertFindCertificateInStore(FLocalStore.Get(), kEncoding, 0, CERT_FIND_SUBJECT_STR_W,
                                                 UID.c_str(), Previous)) != nullptr) {
    // The subject-string search finds any subject that contains the text, ignoring case. Each
    // candidate is therefore checked for an exact attribute match: for example, UID "ABC" also
    // finds a subject holding "ABCD", which this check rejects. The caller frees the context
    // returned.
    if (SubjectAttribute(Previous, Location) == UID) return Previous;
  }
  return nullptr;
}

void TCryptoAPI20_DLL::AddCertToGlobalCertList(PCCERT_CONTEXT pCert, const std::wstring& UIDLocation) {
  // Serial-number locations need no cache entry, and without a list there is nothing to add.
  if (IsSerialLocation(UIDLocation) || !FGlobalCertList) return;
  const std::wstring SN = SerialText(pCert);
  const std::wstring UID = SubjectAttribute(pCert, UIDLocation);
  // Added only when both texts are non-empty. Duplicates are not checked; FindCertByUID uses the
  // first match.
  if (!SN.empty() && !UID.empty()) FGlobalCertList->push_back({UID, SN});
}

// ------------------------------------------------------------ correspondents

int32_t TCryptoAPI20_DLL::IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen,
                                                   const TPubKeyIdentifiers& PubKeyIdent) {
  // The unit lock is recursive, so the calls below can take it again on the same thread.
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  PCCERT_CONTEXT Cert = nullptr;
  // A negative length is passed as 0.
  const int32_t r = FCreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertLen < 0 ? 0 : aCertLen), Cert);
  if (r != 0) return r;
  // Owner frees the created context after the include; IncludeCertificateContext keeps its own
  // duplicates.
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  return IncludeCertificateContext(Cert, PubKeyIdent);
}

int32_t TCryptoAPI20_DLL::IncludeCertificate(const wchar_t* aCertFilename, const TPubKeyIdentifiers& PubKeyIdent) {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // The public-key objects are initialised before the file is read, and any error stops the
  // include.
  int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  const std::wstring FileName = aCertFilename ? aCertFilename : L"";
  PCCERT_CONTEXT Cert = nullptr;
  r = LoadCertificateFile(FileName, Cert);
  if (r != 0) return r;
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  r = IncludeCertificateContext(Cert, PubKeyIdent);
  // The file name becomes the CA search criterion. The result of this check is ignored, and the
  // include's result is returned.
  CheckForCACertAndIncludeItToList(FileName, Cert);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeCertificateContext(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent) {
  std::wstring UID;
  // The UID is taken from the location named in the identifiers and is used in the logs and list
  // entries.
  GetUIDFromCertContext(pCert, PubKeyIdent.aUIDLocation.c_str(), UID);
  SendDebug(kIncludeStart + UID);
  if (FLocalStore) {
    // Add, remove, add again. InternalRemoveAbonentFromStore, given pCert, deletes the store
    // certificate found through pCert and drops every FGlobalCertList entry for UID. The second
    // add then puts pCert back, so the list entry added below is the only one for UID.
    if (!FCertAddCertificateContextToStore(FLocalStore.Get(), pCert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      return LastErrorOrCode(kIncludeAdd, CapiDefaultErrorCode);
    const int32_t r = InternalRemoveAbonentFromStore(UID.c_str(), PubKeyIdent.aUIDLocation.c_str(), pCert);
    if (r != 0) return r;
    if (!FCertAddCertificateContextToStore(FLocalStore.Get(), pCert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      return LastErrorOrCode(kIncludeAddAgain, CapiDefaultErrorCode);
    SendDebug(kIncludeOk + UID);
    AddCertToGlobalCertList(pCert, PubKeyIdent.aUIDLocation);
    // Kept for a reading of the objects that changed files alone cause.
    ForgetHostABCert(UID);
    // The earlier entry for the UID is dropped first, so FHostABCerts holds one duplicate per UID,
    // owned by the list.
    FHostABCerts.push_back({UID, TCapiCert(FCertDuplicateCertificateContext(pCert), FCertFreeCertificateContext)});
  } else {
    // Without a local store, the certificate goes into FImportedABCerts, replacing the first entry
    // with the same name ignoring case.
    for (auto It = FImportedABCerts.begin(); It != FImportedABCerts.end(); ++It)
      if (SameTextIgnoringCase(It->Name, UID)) {
        FImportedABCerts.erase(It);
        break;
      }
    PCCERT_CONTEXT Dup = FCertDuplicateCertificateContext(pCert);
    // The earlier entry has already been removed when this failure returns.
    if (!Dup) return LastErrorOrCode(kIncludeDup, CapiDefaultErrorCode);
    FImportedABCerts.push_back({UID, TCapiCert(Dup, FCertFreeCertificateContext)});
    SendDebug(kIncludeImport + UID);
  }
  // The store and list changes above remain even if this check fails.
  if (FVerifyCertificate && PubKeyIdent.aVerifyCertOnSign) return CheckCertValidity(pCert, PubKeyIdent);
  return 0;
}

void TCryptoAPI20_DLL::ForgetHostABCert(const std::wstring& UID) {
  // Removes every entry whose name matches, ignoring case; TCapiCert frees each certificate
  // removed.
  FHostABCerts.erase(std::remove_if(FHostABCerts.begin(), FHostABCerts.end(),
                                    [&](const TCertListEntry& E) { return SameTextIgnoringCase(E.Name, UID); }),
                     FHostABCerts.end());
}

int32_t TCryptoAPI20_DLL::RemoveAbonentFromStore(const wchar_t* UID, const wchar_t* aUIDLocation) {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // A null UID is treated as empty text for the host list.
  ForgetHostABCert(UID ? UID : L"");
  return InternalRemoveAbonentFromStore(UID, aUIDLocation, nullptr);
}

int32_t TCryptoAPI20_DLL::InternalRemoveAbonentFromStore(const wchar_t* UID, const wchar_t* aUIDLocation,
                                                         PCCERT_CONTEXT pCert) {
  const std::wstring U = UID ? UID : L"", L = aUIDLocation ? aUIDLocation : L"";
  SendDebugFmt(kRemoveStart, U.c_str(), L.c_str());
  int32_t Result = 0;
  // With a context given, at most one certificate is deleted.
  if (pCert) {
    PCCERT_CONTEXT Found = FindCertByUID(U.c_str(), L.c_str(), pCert);
    if (Found) {
      SendDebug(kRemoveByRef);
      // The delete call frees the context passed to it, whether or not it succeeds.
      if (!FCertDeleteCertificateFromStore(Found)) Result = LastErrorOrCode(kRemoveDelete, CapiDefaultErrorCode);
    } else {
      SendDebug(kRemoveByRefNone);
    }
  } else {
    // Without a context, the loop deletes matches one by one, searching again after each deletion.
    // It stops at the first failed deletion and keeps that error.
    PCCERT_CONTEXT Found = FindCertByUID(U.c_str(), L.c_str(), nullptr);
    SendDebug(Found ? kRemoveFound : kRemoveNone);
    while (Found) {
      SendDebug(kRemoveDelStart);
      if (!FCertDeleteCertificateFromStore(Found)) {
        Result = LastErrorOrCode(kRemoveDelete, CapiDefaultErrorCode);
        break;
      }
      SendDebug(kRemoveDelOk);
      SendDebugFmt(kRemoveNext, U.c_str(), L.c_str());
      Found = FindCertByUID(U.c_str(), L.c_str(), nullptr);
      SendDebug(kRemoveNextDone);
      SendDebug(Found ? kRemoveNextFound : kRemoveNextNone);
    }
  }
  // The list entries for U are dropped whatever Result is. The loop walks backward so that erasing
  // does not skip an entry.
  if (FGlobalCertList) {
    auto& List = *FGlobalCertList;
    for (size_t i = List.size(); i-- > 0;)
      if (SameTextIgnoringCase(List[i].UID, U)) List.erase(List.begin() + static_cast<ptrdiff_t>(i));
  }
  return Result;
}

// ------------------------------------------------------------ the user's certificate

int32_t TCryptoAPI20_DLL::GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName,
                                               std::wstring& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                                               bool CheckSKeyReady, bool bInstallCert) {
  // Cleared first, so it stays empty unless the key readiness check succeeds.
  ContainerName.clear();
  PCCERT_CONTEXT Cert = nullptr;
  int32_t r = GetPublicKeyObjects(PubKeyIdent, L"", Cert, true);
  // Fallback order: the certificate file named in the identifiers, otherwise the file user
  // certificate, otherwise the imported self certificate. The last two are duplicated under the
  // unit lock.
  if (r != 0) {
    Cert = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      r = LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, Cert);
      // When a file is named, its error is returned rather than the first one.
      if (r != 0) return r;
    } else {
      std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
      if (FFileUserCert)
        Cert = FCertDuplicateCertificateContext(FFileUserCert.Get());
      else if (FImportedSelfCert)
        Cert = FCertDuplicateCertificateContext(FImportedSelfCert.Get());
    }
  }
  if (!Cert) return kNoUserCert;
  // Owner frees the context whichever source it came from.
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  // A serial-number location gives the serial in hex; any other location gives that subject
  // attribute.
  CertName = IsSerialLocation(PubKeyIdent.aUIDLocation) ? SerialText(Cert)
                                                         : SubjectAttribute(Cert, PubKeyIdent.aUIDLocation);
  // The key readiness check runs InitSignParam and, on success, releases the parameters right
  // away. ContainerName is set only on success.
  if (CheckSKeyReady) {
    TSignCertParam Param;
    Param.aSignCert = Cert;
    bool bNewKey = false;
    r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, Param, bNewKey);
    if (r == 0) {
      ContainerName = Param.ContainerName;
      ReleaseSignParam(Param, bNewKey, true);
    }
    if (r != 0) return r;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName,
                                             int32_t InLastReq, int32_t InLastLoad, bool CheckSKeyReady) {
  std::wstring ContainerName;
  // Installing the certificate is off, and the container name is discarded.
  return GetCurrentCertNameEx(PubKeyIdent, CertName, ContainerName, InLastReq, InLastLoad, CheckSKeyReady, false);
}

int32_t TCryptoAPI20_DLL::LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer,
                                              int32_t CertBufferSize) {
  // TCapiKeyOperationGuard is held for the whole call.
  TCapiKeyOperationGuard Locks(*this);
  // The old imported certificate is dropped first, so a failed decode leaves none.
  FImportedSelfCert.Reset();
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r =
      FCreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize < 0 ? 0 : CertBufferSize), Cert);
  if (r == 0 && Cert) FImportedSelfCert.Reset(Cert, FCertFreeCertificateContext);
  // Only when no certificate file is named (blank after trimming) and the file user certificate
  // differs from the new import (FCertCompareCertificate returns false) are the secret key and
  // current certificate cleared.
  if (TrimText(PubKeyIdent.aCurrentUserCertificate).empty() && FFileUserCert && FImportedSelfCert &&
      !FCertCompareCertificate(kEncoding, FFileUserCert.Get()->pCertInfo, FImportedSelfCert.Get()->pCertInfo))
    ClearSecretKeyAndCurrentCert();
  if (FImportedSelfCert) {
    std::wstring UID;
    GetUIDFromCertContext(FImportedSelfCert.Get(), PubKeyIdent.aUIDLocation.c_str(), UID);
    // Logs the context pointer's value together with the UID.
    SendDebugFmt(kLoadSelf, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(FImportedSelfCert.Get())),
                 UID.c_str());
  }
  // Returns the decode result, even after the clearing above.
  return r;
}

bool TCryptoAPI20_DLL::CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent) {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // True if a certificate file is named (its existence is not checked) or a file user certificate
  // is loaded; FImportedSelfCert is not considered.
  return !PubKeyIdent.aCurrentUserCertificate.empty() || static_cast<bool>(FFileUserCert);
}

int32_t TCryptoAPI20_DLL::GetCertificateByUID(const wchar_t* aUID, const TPubKeyIdentifiers& PubKeyIdent,
                                              char* aCertificateBuffer, int32_t& aCertificateBufferSize) {
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r = GetPublicKeyObjects(PubKeyIdent, aUID ? aUID : L"", Cert, true);
  if (r != 0) return r;
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  std::string Text;
  // The PEM text includes its trailing zero, which is counted in n.
  CertContextToPem(Cert, Text);
  const int32_t n = static_cast<int32_t>(Text.size());
  // A null or too small buffer receives only the size needed. For example, n of 1200 with a
  // 1024-byte buffer sets the size to 1200 and returns CapiBufferTooSmall.
  if (n > aCertificateBufferSize || !aCertificateBuffer) {
    aCertificateBufferSize = n;
    return CapiBufferTooSmall;
  }
  memcpy(aCertificateBuffer, Text.data(), static_cast<size_t>(n));
  aCertificateBufferSize = n;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const wchar_t* aUIDLOcation,
                                               std::wstring& UID) {
  PCCERT_CONTEXT Cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(aCertBuf, static_cast<DWORD>(aCertSize < 0 ? 0 : aCertSize), Cert);
  if (r != 0) {
    UID.clear();
    return r;
  }
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  GetUIDFromCertContext(Cert, aUIDLOcation, UID);
  // An empty UID is an error, passed through LastErrorOrCode with kNoUID.
  if (UID.empty()) return LastErrorOrCode(kNoUIDText, kNoUID);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertFile(const std::wstring& aCertFile, const wchar_t* aUIDLOcation,
                                             std::wstring& UID) {
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r = LoadCertificateFile(aCertFile, Cert);
  // Logs the load result and the location before any UID is read.
  SendDebugFmt(kGetContext, static_cast<int>(r), aUIDLOcation ? aUIDLOcation : L"");
  if (r != 0) {
    UID.clear();
    return r;
  }
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  GetUIDFromCertContext(Cert, aUIDLOcation, UID);
  // Unlike the buffer form, an empty UID still returns 0.
  return 0;
}

bool TCryptoAPI20_DLL::IsAbonent_InStore(const wchar_t* aUID, const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r = GetPublicKeyObjects(PubKeyIdent, aUID ? aUID : L"", Cert, true);
  // The context is freed at once; only whether one was found matters.
  if (Cert) FCertFreeCertificateContext(Cert);
  return r == 0 && Cert != nullptr;
}

int32_t TCryptoAPI20_DLL::GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& SN,
                                     std::wstring& UID) {
  PCCERT_CONTEXT User = nullptr;
  // The user's objects must load first; their context is not needed and is freed.
  const int32_t r = GetPublicKeyObjects(PubKeyIdent, L"", User, true);
  if (r != 0) return r;
  if (User) FCertFreeCertificateContext(User);
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // A serial-number search through FindCertByUID using the "SN" location.
  PCCERT_CONTEXT Found = FindCertByUID(SN.c_str(), kSN, nullptr);
  if (!Found) return kNoCertWithSN;
  GetUIDFromCertContext(Found, PubKeyIdent.aUIDLocation.c_str(), UID);
  // FindCertByUID hands back a context that is freed here after the UID is read.
  FCertFreeCertificateContext(Found);
  return 0;
}

// The certificate of Store with the issuer, serial number and public key of
// pCert (freed by the caller), or null. A store can hold several with one
// issuer and serial number (an issuer that gave one serial number twice, a
// test CA made anew under the same names); one with another key is not the
// same certificate: its key link names another key, which would sign in the
// certificate's place.
PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertWithSameKey(HCERTSTORE Store, PCCERT_CONTEXT pCert) {
  // The public key bits of pCert, compared byte for byte with each candidate.
  const CRYPT_BIT_BLOB& Key = pCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  PCCERT_CONTEXT Found = nullptr;
  // Each call frees the context it continues from.
  while ((Found = FCertFindCertificateInStore(Store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, pCert->pCertInfo,
                                              Found)) != nullptr) {
    const CRYPT_BIT_BLOB& FoundKey = Found->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // Equal lengths and equal bytes match; two empty keys also match. The caller frees the context
    // returned. When the search ends, it returns null and there is nothing left to free.
    if (FoundKey.cbData == Key.cbData &&
        (Key.cbData == 0 || std::memcmp(FoundKey.pbData, Key.pbData, Key.cbData) == 0))
      return Found;
  }
  return nullptr;
}

// The "MY" certificate with the same issuer, serial number and public key;
// certificates that share only the issuer and serial number are not it
// (57, as when "MY" has none). FMyStore is opened, searched and dropped
// (InstallCertAndKeyContext) under the unit lock: signing threads reach it at
// the same time.
int32_t TCryptoAPI20_DLL::GetCertFrom_MY_Store(PCCERT_CONTEXT pCert, PCCERT_CONTEXT& pFound) {
  pFound = nullptr;
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  if (!FMyStore) {
    // Opened once and then kept in FMyStore; a failed open is tried again on the next call.
    if (HCERTSTORE My = OpenSystemStore(L"MY")) FMyStore.Reset(My, FCertCloseStore);
  }
  if (!FMyStore) return LastErrorOrCode(kMyOpen, CapiDefaultErrorCode);
  pFound = FindCertWithSameKey(FMyStore.Get(), pCert);
  return pFound ? 0 : kNotInMy;
}

// ------------------------------------------------------------ files

void TCryptoAPI20_DLL::SaveCertificatesFromStore(HCERTSTORE hStore, const std::wstring& DestPath,
                                                 const std::wstring& UIDLocation, bool bListOnly) {
  if (!hStore) return;
  // Numbers the fallback names from 1. The number advances only when a certificate is logged or
  // written, so a failed write reuses it.
  int n = 1;
  PCCERT_CONTEXT Cert = nullptr;
  // Each enumeration call frees the context it continues from.
  while ((Cert = FCertEnumCertificatesInStore(hStore, Cert)) != nullptr) {
    if (bListOnly) {
      // With bListOnly set, the certificates are only logged by name, and no UID or PEM text is
      // built.
      SendDebugFmt(kSaveList, CertName(Cert).c_str());
      continue;
    }
    std::wstring UID;
    GetUIDFromCertContext(Cert, UIDLocation.c_str(), UID);
    // The UID is used when CertFileNameFromUID accepts it; otherwise the name is "cer" followed by
    // the number.
    std::wstring Name = CertFileNameFromUID(UID);
    if (Name.empty()) Name = L"cer" + std::to_wstring(n);
    std::string Text;
    CertContextToPem(Cert, Text);
    // A certificate whose PEM text is empty is skipped.
    if (Text.empty()) continue;
    // An empty destination path logs the PEM text instead of writing a file.
    if (DestPath.empty()) {
      SendDebugFmt(kSaveLog, Name.c_str(), Text.c_str());
      ++n;
    } else if (WriteText(DestPath + L"\\" + Name + L".cer", Text)) {
      ++n;
    }
  }
}

void TCryptoAPI20_DLL::SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  // The file user certificate is saved under its UID or "cer0"; the store numbering starts at 1,
  // so the names do not clash.
  if (FFileUserCert) {
    std::wstring UID;
    GetUIDFromCertContext(FFileUserCert.Get(), PubKeyIdent.aUIDLocation.c_str(), UID);
    std::wstring Name = CertFileNameFromUID(UID);
    if (Name.empty()) Name = L"cer0";
    std::string Text;
    CertContextToPem(FFileUserCert.Get(), Text);
    // Written only when a path is set; the store's certificates follow.
    if (!Text.empty() && !PubKeyIdent.aAbonentCertPath.empty())
      WriteText(PubKeyIdent.aAbonentCertPath + L"\\" + Name + L".cer", Text);
  }
  // With an empty path, SaveCertificatesFromStore logs the store's certificates instead of writing
  // them.
  SaveCertificatesFromStore(FLocalStore.Get(), PubKeyIdent.aAbonentCertPath, PubKeyIdent.aUIDLocation, false);
}

void TCryptoAPI20_DLL::SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  // With the "SN" location, each CA file is named by its serial text, when CertFileNameFromUID
  // accepts it.
  SaveCertificatesFromStore(FRootStore.Get(), PubKeyIdent.aCACertificate, kSN, false);
}

void TCryptoAPI20_DLL::SaveCRLsToDisk(const std::wstring& DestPath) {
  if (!FCertEnumCRLsInStore || DestPath.empty() || !FIssuerCertificateStore) return;
  // The files are crl0, crl1 and so on; the number advances only after a successful write.
  int n = 0;
  PCCRL_CONTEXT Crl = nullptr;
  while ((Crl = FCertEnumCRLsInStore(FIssuerCertificateStore.Get(), Crl)) != nullptr) {
    std::string Text;
    CRLContextToPem(Crl, Text);
    if (!Text.empty() && WriteText(DestPath + L"\\crl" + std::to_wstring(n) + L".crl", Text)) ++n;
  }
}

// ------------------------------------------------------------ root and CA certificates

bool TCryptoAPI20_DLL::IsRootCA(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return false;
  const CERT_NAME_BLOB& I = pCertContext->pCertInfo->Issuer;
  const CERT_NAME_BLOB& S = pCertContext->pCertInfo->Subject;
  // Self-issued test: the encoded issuer and subject are equal byte for byte. Signatures are not
  // checked.
  return I.cbData == S.cbData && (I.cbData == 0 || memcmp(I.pbData, S.pbData, I.cbData) == 0);
}

bool TCryptoAPI20_DLL::IsRootCACertificate(const void* aCertBuffer, DWORD aCertBufferLen) {
  PCCERT_CONTEXT Cert = nullptr;
  // A buffer that does not decode counts as not a root.
  if (FCreateCertContextByBuffer(aCertBuffer, aCertBufferLen, Cert) != 0 || !Cert) return false;
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  return IsRootCA(Cert);
}

void TCryptoAPI20_DLL::AddSkipInstallRoot(const std::wstring& SN) {
  // Not added if already present, ignoring case.
  if (!IsSkipInstallRoot(SN)) FSkipInstallRootCACerts.push_back(SN);
}

void TCryptoAPI20_DLL::DelSkipInstallRoot(const std::wstring& SN) {
  // Removes the first entry that matches, ignoring case.
  for (auto It = FSkipInstallRootCACerts.begin(); It != FSkipInstallRootCACerts.end(); ++It)
    if (SameTextIgnoringCase(*It, SN)) {
      FSkipInstallRootCACerts.erase(It);
      return;
    }
}

bool TCryptoAPI20_DLL::IsSkipInstallRoot(const std::wstring& SN) {
  for (const std::wstring& S : FSkipInstallRootCACerts)
    if (SameTextIgnoringCase(S, SN)) return true;
  return false;
}

int32_t TCryptoAPI20_DLL::AddCACertInRoot(const TPubKeyIdentifiers& Param, HCERTSTORE inRoot,
                                          PCCERT_CONTEXT pCertContext) {
  const std::wstring SN = SerialText(pCertContext);
  SendDebug(kAddRootStart + SN);
  const bool Skip = IsSkipInstallRoot(SN);
  const bool Root = IsRootCA(pCertContext);
  SendDebugFmt(kAddRootFlags, SN.c_str(), BoolText(Root), BoolText(Skip));
  bool NewInRoot = false, InRootAlready = false;
  // Only a self-issued certificate whose serial is not on the skip list goes to the system ROOT
  // store, or to inRoot when one is given.
  if (Root && !Skip) {
    // inRoot is used when given. Otherwise ROOT is opened here and closed again below.
    HCERTSTORE Store = inRoot ? inRoot : OpenSystemStore(L"ROOT");
    if (Store) {
      // CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS when the certificate is already present.
      NewInRoot = FCertAddCertificateContextToStore(Store, pCertContext, CERT_STORE_ADD_NEW, nullptr) != FALSE;
      if (!NewInRoot) {
        const int32_t Code = LastErrorOrCode(kAddRootSys + SN, CapiDefaultErrorCode);
        // Both flags are only logged. InRootAlready is true after a new add or when the
        // certificate already exists.
        InRootAlready = Code == static_cast<int32_t>(CRYPT_E_EXISTS);
      } else {
        InRootAlready = true;
      }
      if (!inRoot) FCertCloseStore(Store, 0);
    }
  }
  SendDebugFmt(kAddRootState, SN.c_str(), BoolText(NewInRoot), BoolText(InRootAlready));
  if (Root && !Skip) {
    // Verification against the issuer store. A failure returns before the own root store is
    // touched, whatever happened with ROOT.
    const int32_t r = VerifyCertEx(pCertContext, Param, nullptr, FIssuerCertificateStore.Get(), false);
    if (r != 0) {
      SendDebug(kAddRootNotTrusted + SN);
      return r;
    }
  }
  // Non-root certificates pass through with 0. A skipped root is not added to FRootStore, and if
  // FRootStore is absent only a log line is written.
  if (Root) {
    if (!FRootStore) {
      SendDebug(kAddRootNoStore + SN);
    } else if (!Skip) {
      // ADD_NEW here returns the error when FRootStore already holds the certificate.
      if (!FCertAddCertificateContextToStore(FRootStore.Get(), pCertContext, CERT_STORE_ADD_NEW, nullptr))
        return LastErrorOrCode(kAddRootOwn + SN, CapiDefaultErrorCode);
      SendDebug(kAddRootOwnOk + SN);
    }
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::AddCACert(const TPubKeyIdentifiers& Param, HCERTSTORE inRoot,
                                    const std::wstring& SearchCriteria, PCCERT_CONTEXT pCertContext) {
  // The CA list check runs even when the root add fails; its result is ignored.
  const int32_t r = AddCACertInRoot(Param, inRoot, pCertContext);
  CheckForCACertAndIncludeItToList(SearchCriteria, pCertContext);
  return r;
}

int32_t TCryptoAPI20_DLL::CheckForCACertAndIncludeItToList(const std::wstring& SearchCriteria, PCCERT_CONTEXT pCert) {
  const std::wstring SN = SerialText(pCert);
  SendDebugFmt(kCaListStart, SN.c_str(), SearchCriteria.c_str());
  BYTE Usage = 0;
  // Reads only the first byte of the key usage bits.
  if (!FCertGetIntendedKeyUsage(kEncoding, pCert->pCertInfo, &Usage, 1))
    return LastErrorOrCode(kCaListUsage, CapiDefaultErrorCode);
  // Only certificates with the certificate-signing or CRL-signing bit join the issuer store.
  if ((Usage & (CERT_KEY_CERT_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE)) == 0) {
    SendDebugFmt(kCaListNotCa, SN.c_str(), static_cast<int>(Usage));
    return 0;
  }
  // Without the issuer store (the public-key objects are not loaded) there
  // is nothing to join.
  if (!FIssuerCertificateStore) return 0;
  const bool Added =
      FCertAddCertificateContextToStore(FIssuerCertificateStore.Get(), pCert, CERT_STORE_ADD_NEW, nullptr) != FALSE;
  if (!Added) {
    const int32_t r = LastErrorOrCode(kCaListAdd, CapiDefaultErrorCode);
    // An existing copy is not an error. It is not listed again, but the chain is still rebuilt.
    if (r != static_cast<int32_t>(CRYPT_E_EXISTS)) {
      SendDebugFmt(kCaListNotAdded, SN.c_str());
      return r;
    }
  } else {
    // A list entry, with its own duplicate of the certificate, is made only on a new add.
    FIssuerCertificateList.push_back(
        {SearchCriteria, TCapiCert(FCertDuplicateCertificateContext(pCert), FCertFreeCertificateContext)});
    SendDebugFmt(kCaListAdded, SN.c_str(), SearchCriteria.c_str());
  }
  // The chain is rebuilt after each CA certificate, and that result is returned.
  const int32_t r = InitChain();
  SendDebugFmt(kCaListChain, SN.c_str(), static_cast<int>(r));
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                                          DWORD aCertBufferLen, bool bSkipInstallRoot) {
  PCCERT_CONTEXT Cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(aCertBuffer, aCertBufferLen, Cert);
  if (r != 0) return r;
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  const std::wstring SN = SerialText(Cert);
  // The skip list and the certificate lists below are changed under the unit lock.
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // The caller's choice is recorded per serial number, and it also decides later calls to
  // AddCACertInRoot.
  if (bSkipInstallRoot)
    AddSkipInstallRoot(SN);
  else
    DelSkipInstallRoot(SN);
  // Without FRootStore, the certificate is kept in FImportedCACerts under the prefix plus its
  // serial, once per name ignoring case, and 0 is returned.
  if (!FRootStore) {
    const std::wstring Name = kImportedCAPrefix + SN;
    bool Held = false;
    for (const TCertListEntry& E : FImportedCACerts) Held = Held || SameTextIgnoringCase(E.Name, Name);
    if (!Held)
      FImportedCACerts.push_back({Name, TCapiCert(FCertDuplicateCertificateContext(Cert), FCertFreeCertificateContext)});
    SendDebug(kRootImport + SN);
    return 0;
  }
  r = AddCACertInRoot(Param, nullptr, Cert);
  // The issuer store is joined, with "ROOT" as the criterion, only after a successful root add.
  if (r == 0 && FIssuerCertificateStore) r = CheckForCACertAndIncludeItToList(L"ROOT", Cert);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeNewCACertInList(const std::wstring& aFilename) {
  PCCERT_CONTEXT Cert = nullptr;
  const int32_t r = LoadCertificateFile(aFilename, Cert);
  if (r != 0) return r;
  TCapiCert Owner(Cert, FCertFreeCertificateContext);
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // The check's result is ignored; once the file loads, 0 is returned.
  if (FIssuerCertificateStore) CheckForCACertAndIncludeItToList(aFilename, Cert);
  return 0;
}
