// Key containers of a provider: listing, finding the container of a
// certificate's key, and installing the certificates that containers carry
// into the current user's "MY" store with their key link: methods of
// TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

// Nothing was offered for installation.
constexpr int32_t kNothingToInstall = -2;

// Both the X.509 and PKCS#7 encoding flags are passed wherever this constant is used, as CryptoAPI
// find calls expect.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// This is the extension read by CertHasEnhancedKeyUsage as a CERT_ENHKEY_USAGE structure.
const char kEnhKeyUsageOID[] = "2.5.29.37";

// These log texts are sent through SendDebug and SendDebugFmt. The %hs items are the ANSI
// container names read from the provider.
const wchar_t kListStart[] = L"GetContainerNamesListEx - Start %ls (%d)";
const wchar_t kListAcquire[] = L"GetContainerNamesListEx - FCryptAcquireContext ";
const wchar_t kListFirst[] = L"GetContainerNamesListEx - FCryptGetProvParam (first)";
const wchar_t kListRead[] = L"GetContainerNamesListEx - FCryptGetProvParam ";
const wchar_t kListContainer[] = L"GetContainerNamesListEx - read container %hs";
const wchar_t kListMatchAcquire[] = L"GetContainerNamesListEx - CryptAcquireContext to match";
const wchar_t kListParamLen[] = L"GetContainerNamesListEx - FCryptGetProvParam CName (len)";
const wchar_t kListParam[] = L"GetContainerNamesListEx - FCryptGetProvParam CName";
const wchar_t kListAddAs[] = L"GetContainerNamesListEx - add container as %hs";
const wchar_t kFromGetUserKey[] = L"GetCertificateFromContainer - FCryptGetUserKey ";
const wchar_t kFromGetKeyParam[] = L"GetCertificateFromContainer - FCryptGetKeyParam ";
const wchar_t kFromDestroyKey[] = L"GetCertificateFromContainer - FCryptDestroyKey";
const wchar_t kInstStart[] = L"InstallCertWithKeyInMyStore - Start: ";
const wchar_t kInstSetProp[] = L"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty";
const wchar_t kInstSetPropOk[] = L"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty OK: ";
const wchar_t kInstOpen[] = L"InstallCertWithKeyInMyStore - FCertOpenSystemStore";
const wchar_t kInstAdd[] = L"InstallCertWithKeyInMyStore - FCertAddCertificateContextToStore";
const wchar_t kInstWith[] = L"InstallCertWithKeyInMyStore - cert with container ";
const wchar_t kInstAlready[] = L" already installed";
const wchar_t kInstInstalled[] = L" installed";
const wchar_t kMyStart[] =
    L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Start. CurrentContainer=%ls, Criteria=%ls, InstallOnlyCurrent=%ls";
const wchar_t kMyProcess[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=%ls, Flags=%d";
const wchar_t kMyUsagesInstalled[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match and installed";
const wchar_t kMyUsagesNot[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match but NOT installed";
const wchar_t kMyUsagesNoMatch[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY CertKeyUsages not match";
const wchar_t kMyInstalled[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert installed";
const wchar_t kMyNotInstalled[] = L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert NOT installed";
const wchar_t kSslStart[] = L"TCryptoAPI20_DLL.InstallContainerCertsForSSL - start";
const wchar_t kSslObjects[] = L"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetPublicKeyObjects - ";
const wchar_t kSslName[] = L"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNameFromCert - ";
const wchar_t kSslList[] = L"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNamesList";
const wchar_t kSslInstall[] = L"TCryptoAPI20_DLL.InstallContainerCertsForSSL InstallCertsInContainerInMY";

}  // namespace

// The first GetAttribFromExtension call, with a null buffer, asks for the size n, and the second
// fills V. A reported size of 0 returns 0 with Out empty, so callers must test Out.empty() as well
// as the code. Out is cleared first, so any failure also leaves it empty.
int32_t CapiDecodeCertExtension(TCryptoAPI20_DLL& B, const CERT_INFO* Info, const char* OID, std::vector<BYTE>& Out) {
  Out.clear();
  DWORD n = 0;
  if (int32_t r = B.GetAttribFromExtension(Info, OID, nullptr, n)) return r;
  if (n == 0) return 0;
  std::vector<BYTE> V(n);
  if (int32_t r = B.GetAttribFromExtension(Info, OID, V.data(), n)) return r;
  // The second call may report fewer bytes than the first, so V is trimmed to that size before it
  // replaces Out.
  V.resize(n);
  Out.swap(V);
  return 0;
}

// ------------------------------------------------------------ listing

int32_t TCryptoAPI20_DLL::GetContainerNamesListEx(std::vector<std::wstring>& CNameList, const wchar_t* pszProvider,
                                                  DWORD dwProvType, PCCERT_CONTEXT CertContext, DWORD dwParam,
                                                  DWORD& dwKeySpec) {
  // Every container is listed when neither CertContext nor dwParam is given. With CertContext, the
  // search stops at the first container whose key matches the certificate and lists only that one.
  // With dwParam, the value of that provider parameter is listed in place of the container name.
  // dwKeySpec is passed to CertMatchKey.
  SendDebugFmt(kListStart, pszProvider ? pszProvider : L"", static_cast<int>(dwProvType));
  TCapiProv Prov;
  // CRYPT_VERIFYCONTEXT opens the provider without a container, which is enough to enumerate
  // names. Receive registers FCryptReleaseContext, so the handle is released on every return.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, pszProvider, dwProvType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kListAcquire, CapiDefaultErrorCode);
  DWORD BufSize = 0;
  // The null-buffer call with CRYPT_FIRST asks for the size needed for a name. Any failure here
  // returns an error code rather than an empty list.
  if (!FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, nullptr, &BufSize, CRYPT_FIRST))
    return LastErrorOrCode(kListFirst, CapiDefaultErrorCode);
  // One zero byte more than the provider may write keeps every name NUL-terminated.
  std::vector<BYTE> Buf(BufSize + 1, 0);
  DWORD Size = BufSize;
  // This second CRYPT_FIRST call restarts the enumeration and reads the first name into Buf.
  if (!FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, Buf.data(), &Size, CRYPT_FIRST))
    return LastErrorOrCode(kListRead, CapiDefaultErrorCode);
  for (;;) {
    // The name ends at its NUL; the buffer holds one more byte than the
    // provider may write, so it always has one.
    const std::string Name(reinterpret_cast<const char*>(Buf.data()));
    SendDebugFmt(kListContainer, Name.c_str());
    std::string Listed = Name;
    bool Match = true;
    // A container is opened only when it has to be matched against a certificate or a parameter
    // has to be read from it.
    if (CertContext || dwParam) {
      TCapiProv Container;
      const std::wstring WideName = AnsiToWide(Name);
      // Flags 0 opens the named container itself. The ANSI name from the enumeration is widened
      // for the call.
      if (!FCryptAcquireContext(Container.Receive(FCryptReleaseContext), WideName.c_str(), pszProvider, dwProvType,
                                0)) {
        // A container that cannot be opened is only logged. With a certificate it is skipped; with
        // only dwParam its plain name is still listed.
        LastErrorOrCode(kListMatchAcquire, CapiDefaultErrorCode);
        if (CertContext) Match = false;
      } else {
        // Only a CertMatchKey result of exactly 0 counts as a match.
        if (CertContext) Match = CertMatchKey(Container.Get(), CertContext, dwKeySpec) == 0;
        if (Match && dwParam) {
          DWORD ParamSize = 0;
          // Unlike a failed open, a failed parameter read aborts the whole listing with its code.
          // Names pushed before it stay in CNameList.
          if (!FCryptGetProvParam(Container.Get(), dwParam, nullptr, &ParamSize, 0))
            return LastErrorOrCode(kListParamLen, CapiDefaultErrorCode);
          // One extra zero byte terminates the value, which is then read as ANSI text.
          std::vector<BYTE> Value(ParamSize + 1, 0);
          if (!FCryptGetProvParam(Container.Get(), dwParam, Value.data(), &ParamSize, 0))
            return LastErrorOrCode(kListParam, CapiDefaultErrorCode);
          Listed = reinterpret_cast<const char*>(Value.data());
          SendDebugFmt(kListAddAs, Listed.c_str());
        }
      }
    }
    if (Match) {
      CNameList.push_back(AnsiToWide(Listed));
      // With a certificate, the first match ends the search, so at most one name is added.
      if (CertContext) return 0;
    }
    // Each call overwrites Size with the length written, so it is reset to the size found by the
    // first query. Zeroing the buffer keeps a shorter name from carrying bytes of the previous
    // one.
    Size = BufSize;
    std::fill(Buf.begin(), Buf.end(), 0);
    // Any failure of the next-call, the end of the enumeration included, ends the loop with result
    // 0.
    if (!FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, Buf.data(), &Size, 0)) break;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetContainerNamesList(std::vector<std::wstring>& CNameList, PCCERT_CONTEXT CertContext,
                                                DWORD dwParam) {
  // The host-set FContainerNamesSource replaces enumeration only for a plain listing, with no
  // certificate and no parameter.
  if (FContainerNamesSource && !CertContext && dwParam == 0) return FContainerNamesSource(*this, CNameList);
  DWORD KeySpec = 0;
  // The configured provider name and type are used, and the key spec found by matching is dropped.
  return GetContainerNamesListEx(CNameList, GetProviderNamePtr(), FProviderType, CertContext, dwParam, KeySpec);
}

int32_t TCryptoAPI20_DLL::GetContainerNamesListByCert(std::vector<std::wstring>& CNameList, const void* CertBuf,
                                                      int32_t CertSize, DWORD aFlags) {
  // With CertBuf null, Cert stays empty and every container is listed. aFlags is passed on as the
  // provider parameter to report.
  TCapiCert Cert;
  if (CertBuf) {
    PCCERT_CONTEXT Made = nullptr;
    // A negative size is clamped to 0 before the DWORD cast.
    if (int32_t r = FCreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertSize < 0 ? 0 : CertSize), Made))
      return r;
    Cert.Reset(Made, FCertFreeCertificateContext);
  }
  return GetContainerNamesList(CNameList, Cert.Get(), aFlags);
}

// The certificate stored with the dwKeySpec key pair is read as KP_CERTIFICATE, first by a size
// query, then into a buffer, and parsed into a context. On a 0 result the caller owns CertContext
// and must free it with FCertFreeCertificateContext.
int32_t TCryptoAPI20_DLL::GetCertificateFromContainer(HCRYPTPROV hProv, DWORD dwKeySpec, PCCERT_CONTEXT& CertContext) {
  CertContext = nullptr;
  HCRYPTKEY Key = 0;
  if (!FCryptGetUserKey(hProv, dwKeySpec, &Key)) return LastErrorOrCode(kFromGetUserKey, CapiDefaultErrorCode);
  int32_t Result = 0;
  DWORD Size = 0;
  if (!FCryptGetKeyParam(Key, KP_CERTIFICATE, nullptr, &Size, 0)) {
    Result = LastErrorOrCode(kFromGetKeyParam, CapiDefaultErrorCode);
  } else {
    std::vector<BYTE> Der(Size);
    if (!FCryptGetKeyParam(Key, KP_CERTIFICATE, Der.data(), &Size, 0))
      Result = LastErrorOrCode(kFromGetKeyParam, CapiDefaultErrorCode);
    else
      Result = FCreateCertContextByBuffer(Der.data(), Size, CertContext);
  }
  // The key is destroyed on every path after it was obtained. A destroy failure overrides an
  // earlier success, and the context already made is then freed below, so a nonzero result never
  // hands a context to the caller.
  if (!FCryptDestroyKey(Key)) Result = LastErrorOrCode(kFromDestroyKey, CapiDefaultErrorCode);
  if (Result != 0 && CertContext) {
    FCertFreeCertificateContext(CertContext);
    CertContext = nullptr;
  }
  return Result;
}

// ------------------------------------------------------------ usages

bool TCryptoAPI20_DLL::CertHasEnhancedKeyUsage(const CERT_INFO* pCertInfo, const std::string& OID) {
  std::vector<BYTE> Value;
  // A missing, unreadable or empty extension means the usage is absent.
  if (CapiDecodeCertExtension(*this, pCertInfo, kEnhKeyUsageOID, Value) != 0 || Value.empty()) return false;
  const auto* Usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(Value.data());
  // Each identifier is compared as an exact string, and null entries are skipped.
  for (DWORD i = 0; i < Usage->cUsageIdentifier; ++i)
    if (Usage->rgpszUsageIdentifier[i] && OID == Usage->rgpszUsageIdentifier[i]) return true;
  return false;
}

bool TCryptoAPI20_DLL::CertHasAllUsages(const CERT_INFO* pCertInfo, const std::vector<std::wstring>& Criteria) {
  // Every criterion must be present, so an empty list gives true. The extension is decoded anew
  // for each criterion.
  for (const std::wstring& OID : Criteria)
    if (!CertHasEnhancedKeyUsage(pCertInfo, WideToAnsi(OID))) return false;
  return true;
}

// ------------------------------------------------------------ installation

int32_t TCryptoAPI20_DLL::InstallCertWithKeyInMyStore(const std::wstring& ProvName, const std::wstring& ContainerName,
                                                      DWORD dwKeySpec, PCCERT_CONTEXT CertContext, bool& Added,
                                                      DWORD ProvType) {
  // Added turns true only when the store add below succeeds.
  Added = false;
  // An empty ProvName falls back to FProviderName, and a ProvType of 0 to FProviderType.
  const std::wstring Provider = ProvName.empty() ? FProviderName : ProvName;
  CRYPT_KEY_PROV_INFO Info{};
  // These fields point into ContainerName and the local Provider string. The property set below
  // uses them while both are alive.
  Info.pwszContainerName = const_cast<wchar_t*>(ContainerName.c_str());
  Info.pwszProvName = const_cast<wchar_t*>(Provider.c_str());
  Info.dwProvType = ProvType ? ProvType : FProviderType;
  Info.dwKeySpec = dwKeySpec;
  SendDebug(kInstStart + ContainerName + L" " + Provider);
  // The key link is set on the caller's CertContext itself, before the store is opened. It is
  // therefore set even when the certificate is already installed or the add fails.
  if (!FCertSetCertificateContextProperty(CertContext, CERT_KEY_PROV_INFO_PROP_ID, 0, &Info))
    return LastErrorOrCode(kInstSetProp, CapiDefaultErrorCode);
  SendDebug(kInstSetPropOk + ContainerName + L" " + Provider);
  // My closes the store through FCertCloseStore on every return.
  TCapiStore My(OpenSystemStore(L"MY"), FCertCloseStore);
  if (!My) return LastErrorOrCode(kInstOpen, CapiDefaultErrorCode);
  // Already there means this very certificate: one that only shares its
  // issuer and serial number (another key) does not stand for it.
  PCCERT_CONTEXT Found = nullptr;
  // Passing the previous match back continues the search and releases that match. Only the context
  // that breaks out of the loop needs freeing.
  while ((Found = FCertFindCertificateInStore(My.Get(), kEncoding, 0, CERT_FIND_EXISTING, CertContext, Found)) !=
         nullptr) {
    if (Found->cbCertEncoded == CertContext->cbCertEncoded &&
        std::memcmp(Found->pbCertEncoded, CertContext->pbCertEncoded, CertContext->cbCertEncoded) == 0)
      break;
  }
  // An identical certificate already in the store returns 0 with Added still false.
  if (Found) {
    FCertFreeCertificateContext(Found);
    SendDebug(kInstWith + ContainerName + kInstAlready);
    return 0;
  }
  // Exact duplicates were ruled out above, so the certificate is added unconditionally.
  Added = FCertAddCertificateContextToStore(My.Get(), CertContext, CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
  if (!Added) return LastErrorOrCode(kInstAdd, CapiDefaultErrorCode);
  SendDebug(kInstWith + ContainerName + kInstInstalled);
  // A "MY" store that this binding opened before holds the store as it was
  // then: it is opened anew when next needed, so that it sees the addition.
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  FMyStore.Reset();
  return 0;
}

// Criteria is a list of usage OIDs decoded by DecodeUIDsList. The result is the number of
// certificates added, or kNothingToInstall when no install was even attempted. For 3 containers
// where 2 pass the usages and one of those is already in "MY", the result is 1. If the only one
// that passes is already there, the result is 0, not kNothingToInstall.
int32_t TCryptoAPI20_DLL::InstallCertsInContainerInMY(const std::wstring& CurrentContainer, DWORD dwKeySpec,
                                                      const std::vector<std::wstring>& ContainerList,
                                                      const std::wstring& Criteria, bool InstallOnlyCurrent) {
  SendDebugFmt(kMyStart, CurrentContainer.c_str(), Criteria.c_str(), InstallOnlyCurrent ? L"True" : L"False");
  std::vector<std::wstring> Usages;
  DecodeUIDsList(Criteria.c_str(), Usages);
  int32_t Count = 0;
  bool Attempted = false;
  for (const std::wstring& Name : ContainerList) {
    const bool Current = !CurrentContainer.empty() && CurrentContainer == Name;
    // Only the current container is opened without CRYPT_SILENT, so only it may let the provider
    // show user interface.
    const DWORD Flags = Current ? 0 : CRYPT_SILENT;
    // With InstallOnlyCurrent and an empty CurrentContainer nothing is processed, and the result
    // is kNothingToInstall.
    if (InstallOnlyCurrent && !Current) continue;
    SendDebugFmt(kMyProcess, Name.c_str(), static_cast<int>(Flags));
    TCapiProv Container;
    // Containers that cannot be opened or that hold no certificate are skipped without affecting
    // the result.
    if (!FCryptAcquireContext(Container.Receive(FCryptReleaseContext), Name.c_str(), GetProviderNamePtr(),
                              FProviderType, Flags))
      continue;
    PCCERT_CONTEXT Got = nullptr;
    if (GetCertificateFromContainer(Container.Get(), dwKeySpec, Got) != 0 || !Got) continue;
    TCapiCert Cert(Got, FCertFreeCertificateContext);
    bool Added = false;
    if (!Usages.empty()) {
      if (CertHasAllUsages(Cert.Get()->pCertInfo, Usages)) {
        Attempted = true;
        // The install's result code is ignored; only Added is counted.
        InstallCertWithKeyInMyStore(FProviderName, Name, dwKeySpec, Cert.Get(), Added);
        SendDebug(Added ? kMyUsagesInstalled : kMyUsagesNot);
      } else {
        SendDebug(kMyUsagesNoMatch);
      }
    } else {
      Attempted = true;
      InstallCertWithKeyInMyStore(FProviderName, Name, dwKeySpec, Cert.Get(), Added);
      SendDebug(Added ? kMyInstalled : kMyNotInstalled);
    }
    if (Added) ++Count;
  }
  return Count == 0 && !Attempted ? kNothingToInstall : Count;
}

int32_t TCryptoAPI20_DLL::InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent,
                                                      const std::wstring& Criteria) {
  // The user's own certificate, looked up with an empty UID, names the current container. Every
  // container of the provider is then offered its exchange-key certificate. Only the current one
  // is installed when the container-name location is kCcert.
  SendDebug(kSslStart);
  std::wstring CurrentName;
  {
    PCCERT_CONTEXT Found = nullptr;
    const int32_t r = GetPublicKeyObjects(PubKeyIdent, L"", Found, true);
    SendDebug(kSslObjects + std::to_wstring(r));
    if (r == 0 && Found) {
      TCapiCert Cert(Found, FCertFreeCertificateContext);
      std::wstring Dir;
      // Dir is not used here. A failure clears any partial name, so installation goes on without a
      // current container.
      if (GetContainerNameFromCert(Cert.Get(), PubKeyIdent, Dir, CurrentName, false) != 0) CurrentName.clear();
    }
    SendDebug(kSslName + CurrentName);
  }
  std::vector<std::wstring> Containers;
  // A listing failure is reported only as kNothingToInstall; its own code is not returned.
  if (GetContainerNamesList(Containers, nullptr, 0) != 0) return kNothingToInstall;
  SendDebug(kSslList + std::to_wstring(Containers.size()));
  if (Containers.empty()) return kNothingToInstall;
  const int32_t Result = InstallCertsInContainerInMY(CurrentName, AT_KEYEXCHANGE, Containers, Criteria,
                                                     PubKeyIdent.aContainerNameLocation == kCcert);
  SendDebug(kSslInstall + std::to_wstring(Result));
  return Result;
}

void TCryptoAPI20_DLL::ContainerNameFromSubjectAttr(const void* pbSubject, DWORD cbSubject, const wchar_t* AttrOID,
                                                    std::wstring& ContainerName) {
  // The name is cleared first, so a missing attribute leaves it empty. A null AttrOID is read as
  // an empty OID.
  ContainerName.clear();
  const std::string OID = WideToAnsi(AttrOID ? AttrOID : L"");
  GetNameAttributeByOID(static_cast<const BYTE*>(pbSubject), cbSubject, OID.c_str(), ContainerName);
}
