// Public key objects of the current user: the local store of the user's and
// correspondents' certificates, the root and issuer stores with the
// revocation lists, and the chain engine over them, built from the engine
// settings and kept until those settings or the files they were read from
// change.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kMemoryStoreFlags = CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG;

constexpr int32_t kNoUIDLocation = 20;
constexpr int32_t kNoContainerLocation = 32;
constexpr int32_t kNoUserCert = 24;
constexpr int32_t kNoUID = 31;
constexpr int32_t kNotInMy = 57;
constexpr int32_t kNoCertWithUID = 11;

const wchar_t kRebuild[] = L"InitPublicKeyObjects rebuild on: ";
const wchar_t kOpenStore[] = L"InitPublicKeyObjects - FCertOpenStore";
const wchar_t kRootStoreNil[] = L"InitPublicKeyObjects - FRootStore=Nil";
const wchar_t kAddUser[] = L"InitPublicKeyObjects - FCertAddCertificateContextToStore";
const wchar_t kInitSelf[] = L"InitPublicKeyObjects -  init self certificate";
const wchar_t kNoInitSelf[] = L"InitPublicKeyObjects -  do not init self certificate";

bool IsSerialLocation(const std::wstring& L) { return L == L"SN" || L == L"QOR_SN"; }

// The files the objects are read from, each with its size and time, and the
// folders that hold them: the user's certificate file, the CA folder's
// certificates (unless the system roots serve), the revocation lists and the
// correspondents' certificates (unless the system "MY" store holds them).
// Now: the time the stamps are taken at (0: the system clock).
std::vector<TFileStamp> PublicKeyFileStamps(const TPubKeyIdentifiers& P, uint64_t Now) {
  std::vector<TFileStamp> Stamps;
  if (!P.aCurrentUserCertificate.empty()) AddFileStamp(P.aCurrentUserCertificate, Stamps, Now);
  if (!P.aCACertificate.empty() && AsciiUpperCase(P.aCACertificate) != L"ROOT")
    AddFileStamps(P.aCACertificate, L"cer", true, Stamps, Now);
  if (!P.aCRLPath.empty()) AddFileStamps(P.aCRLPath, L"crl", true, Stamps, Now);
  // (A correspondents' folder that is also the CA folder is looked at once.)
  if (!P.aAbonentCertPath.empty() && AsciiUpperCase(P.aAbonentCertPath) != L"MY" &&
      P.aAbonentCertPath != P.aCACertificate)
    AddFileStamps(P.aAbonentCertPath, L"cer", true, Stamps, Now);
  return Stamps;
}

}  // namespace

HCERTSTORE TCryptoAPI20_DLL::OpenMemoryStore() {
  const HCRYPTPROV Prov = IsAvestProviderType(FProviderType) ? 0 : FProviderHandle.Get();
  return FCertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, Prov, kMemoryStoreFlags, nullptr);
}

int32_t TCryptoAPI20_DLL::InitPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, bool bNeedSelfCert) {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  const TPubKeyIdentifiers& P = PubKeyIdent;
  FVerifyCertificate = P.aVerifyCert;
  std::wstring Reasons;
  if (P.aCurrentUserCertificate != FUserCertificate) Reasons += L"1";
  if (P.aUIDLocation != FUIDLocation) Reasons += L"2";
  if (P.aAbonentCertPath != FAbonentCertificate) Reasons += L"3";
  if (P.aCACertificate != FCACertificate) Reasons += L"4";
  if (P.aCRLPath != FCRLPath) Reasons += L"5";
  // Objects read from files are kept only while those files stay as they
  // were: a new revocation list or a replaced certificate is seen at once.
  if (FLocalStore && Reasons.empty() && !FileStampsHold(FPublicKeyFileStamps, FileStampTime())) Reasons += L"6";
  if (!FLocalStore) Reasons += L"7";
  if (bNeedSelfCert && !FFileUserCert) Reasons += L"8";
  if (Reasons.empty()) return 0;
  SendDebug(kRebuild + Reasons);
  if (Reasons == L"6") {
    // Changed files alone: what the host handed over is read in again,
    // before what it handed over since.
    auto Front = [](auto& Into, auto& From) {
      Into.insert(Into.begin(), std::make_move_iterator(From.begin()), std::make_move_iterator(From.end()));
    };
    Front(FImportedABCerts, FHostABCerts);
    Front(FImportedCRLs, FHostCRLs);
    if (!FImportedSelfCert) FImportedSelfCert = std::move(FHostSelfCert);
  }
  FHostABCerts.clear();
  FHostCRLs.clear();
  FHostSelfCert.Reset();
  ClearPublicKeyObjects();
  // Taken before the files are read: a change while they are read is seen
  // by the next call.
  std::vector<TFileStamp> FileStamps = PublicKeyFileStamps(P, FileStampTime());
  FVerifyCertificate = P.aVerifyCert;

  // Every failure from here on leaves the objects cleared.
  auto Fail = [this](int32_t Code) {
    ClearPublicKeyObjects();
    return Code;
  };

  // Local store.
  FLocalStore_Is_MY = AsciiUpperCase(P.aAbonentCertPath) == L"MY";
  HCERTSTORE Local = FLocalStore_Is_MY ? OpenSystemStore(L"MY") : OpenMemoryStore();
  if (!Local) return Fail(LastErrorOrCode(kOpenStore, CapiDefaultErrorCode));
  FLocalStore.Reset(Local, FCertCloseStore);
  if (!IsSerialLocation(P.aUIDLocation)) FGlobalCertList.emplace();

  // Root and issuer stores.
  const bool CaIsRoot = AsciiUpperCase(P.aCACertificate) == L"ROOT";
  if (!CaIsRoot) {
    HCERTSTORE Root = OpenMemoryStore();
    if (!Root) return Fail(LastErrorOrCode(kRootStoreNil, CapiDefaultErrorCode));
    FRootStore.Reset(Root, FCertCloseStore);
  }
  HCERTSTORE Issuer = OpenMemoryStore();
  if (!Issuer) return Fail(LastErrorOrCode(kRootStoreNil, CapiDefaultErrorCode));
  FIssuerCertificateStore.Reset(Issuer, FCertCloseStore);
  FIssuerCertificateList.clear();

  // Revocation lists: the folder, then those the host handed over.
  if (!P.aCRLPath.empty()) {
    std::vector<std::wstring> Files;
    FindFilesByExtension(P.aCRLPath, L"crl", Files, true);
    for (const std::wstring& F : Files) {
      PCCRL_CONTEXT Crl = nullptr;
      if (LoadCRLFile(F, Crl) == 0 && Crl) FAddCRLToLocalStore(FIssuerCertificateStore.Get(), Crl);
      if (Crl) FCertFreeCRLContext(Crl);
    }
    for (TCrlListEntry& E : FImportedCRLs)
      if (E.Crl) FCertAddCRLContextToStore(FIssuerCertificateStore.Get(), E.Crl.Get(), CERT_STORE_ADD_NEWER, nullptr);
    std::move(FImportedCRLs.begin(), FImportedCRLs.end(), std::back_inserter(FHostCRLs));
    FImportedCRLs.clear();
  }

  // CA certificates, with the system store "ROOT" open meanwhile.
  {
    TCapiStore SysRoot(OpenSystemStore(L"ROOT"), FCertCloseStore);
    if (FRootStore) {
      std::vector<std::wstring> Files;
      if (!P.aCACertificate.empty()) FindFilesByExtension(P.aCACertificate, L"cer", Files, true);
      for (const std::wstring& F : Files) {
        PCCERT_CONTEXT Cert = nullptr;
        if (LoadCertificateFile(F, Cert) == 0 && Cert) AddCACert(P, SysRoot.Get(), F, Cert);
        if (Cert) FCertFreeCertificateContext(Cert);
      }
      for (TCertListEntry& E : FImportedCACerts)
        if (E.Cert) AddCACert(P, SysRoot.Get(), L"IMPORTED_CA", E.Cert.Get());
    } else if (SysRoot) {
      PCCERT_CONTEXT Cert = nullptr;
      while ((Cert = FCertEnumCertificatesInStore(SysRoot.Get(), Cert)) != nullptr)
        CheckForCACertAndIncludeItToList(L"ROOT", Cert);
    }
  }

  // Correspondents.
  if (!FLocalStore_Is_MY) {
    std::vector<std::wstring> Files;
    if (!P.aAbonentCertPath.empty()) FindFilesByExtension(P.aAbonentCertPath, L"cer", Files, true);
    for (const std::wstring& F : Files) {
      PCCERT_CONTEXT Cert = nullptr;
      if (AddCertificateToLocalStore(FLocalStore.Get(), F, Cert) == 0 && Cert) {
        AddCertToGlobalCertList(Cert, P.aUIDLocation);
        CheckForCACertAndIncludeItToList(F, Cert);
      }
      if (Cert) FCertFreeCertificateContext(Cert);
    }
    for (TCertListEntry& E : FImportedABCerts) {
      if (!E.Cert) continue;
      FCertAddCertificateContextToStore(FLocalStore.Get(), E.Cert.Get(), CERT_STORE_ADD_ALWAYS, nullptr);
      AddCertToGlobalCertList(E.Cert.Get(), P.aUIDLocation);
      CheckForCACertAndIncludeItToList(L"IMPORTED_AB", E.Cert.Get());
    }
    std::move(FImportedABCerts.begin(), FImportedABCerts.end(), std::back_inserter(FHostABCerts));
    FImportedABCerts.clear();
  } else {
    PCCERT_CONTEXT Cert = nullptr;
    while ((Cert = FCertEnumCertificatesInStore(FLocalStore.Get(), Cert)) != nullptr)
      CheckForCACertAndIncludeItToList(L"MY", Cert);
  }

  // The user's certificate.
  if (!P.aCurrentUserCertificate.empty()) {
    PCCERT_CONTEXT Cert = nullptr;
    const int32_t r = LoadCertificateFile(P.aCurrentUserCertificate, Cert);
    if (r != 0) return Fail(r);
    FFileUserCert.Reset(Cert, FCertFreeCertificateContext);
  } else if (FImportedSelfCert) {
    FFileUserCert = std::move(FImportedSelfCert);
    FHostSelfCert.Reset(FCertDuplicateCertificateContext(FFileUserCert.Get()), FCertFreeCertificateContext);
  }
  if (bNeedSelfCert || FFileUserCert) {
    SendDebug(kInitSelf);
    if (!FFileUserCert) return Fail(kNoUserCert);
    std::wstring UID;
    GetUIDFromCertContext(FFileUserCert.Get(), P.aUIDLocation.c_str(), UID);
    if (UID.empty()) return Fail(kNoUID);
    if (!FLocalStore_Is_MY) {
      if (!FCertAddCertificateContextToStore(FLocalStore.Get(), FFileUserCert.Get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr))
        return Fail(LastErrorOrCode(kAddUser, CapiDefaultErrorCode));
      AddCertToGlobalCertList(FFileUserCert.Get(), P.aUIDLocation);
    } else {
      // Not one that shares only the issuer and serial number: its key
      // link would lend another key.
      PCCERT_CONTEXT InMy = FindCertWithSameKey(FLocalStore.Get(), FFileUserCert.Get());
      if (!InMy) return Fail(kNotInMy);
      FFileUserCert.Reset(InMy, FCertFreeCertificateContext);
    }
  } else {
    SendDebug(kNoInitSelf);
  }

  const int32_t r = InitChain();
  if (r != 0) return Fail(r);

  FUserCertificate = P.aCurrentUserCertificate;
  FUIDLocation = P.aUIDLocation;
  FAbonentCertificate = P.aAbonentCertPath;
  FCACertificate = P.aCACertificate;
  FCRLPath = P.aCRLPath;
  FPublicKeyFileStamps = std::move(FileStamps);
  FVerifyCertificate = P.aVerifyCert;
  if (bNeedSelfCert && P.aVerifyCertOnSign) return CheckCertValidity(FFileUserCert.Get(), P);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UID,
                                              PCCERT_CONTEXT& pCert, bool bNeedSelfCert) {
  pCert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return kNoUIDLocation;
  if (PubKeyIdent.aContainerNameLocation.empty()) return kNoContainerLocation;
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  const int32_t r = InitPublicKeyObjects(PubKeyIdent, bNeedSelfCert);
  if (r != 0) return r;
  if (UID.empty()) {
    if (!FFileUserCert) {
      ClearPublicKeyObjects();
      return kNoUserCert;
    }
    const std::wstring SN = SerialText(FFileUserCert.Get());
    if (SN.empty()) {
      ClearPublicKeyObjects();
      return kNoUID;
    }
    pCert = FindCertByUID(SN.c_str(), L"SN", nullptr);
  } else {
    pCert = FindCertByUID(UID.c_str(), PubKeyIdent.aUIDLocation.c_str(), nullptr);
  }
  return pCert ? 0 : kNoCertWithUID;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, std::wstring& CertName) {
  PCCERT_CONTEXT Cert = nullptr;
  int32_t r = GetPublicKeyObjects(PubKeyIdent, L"", Cert, true);
  if (r != 0) {
    std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
    if (FFileUserCert) {
      Cert = FCertDuplicateCertificateContext(FFileUserCert.Get());
    } else {
      r = LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, Cert);
      if (r != 0) return r;
    }
  }
  if (Cert) {
    CertName = SubjectAttribute(Cert, L"2.5.4.3");
    FCertFreeCertificateContext(Cert);
  }
  return r;
}
