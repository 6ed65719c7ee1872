// Certificate verification and revocation checks: the two chain engines, the
// chain check with its trust-status codes, the check of the issuer path and
// of revocation information, and the own revocation check against the
// issuer store's lists.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

constexpr int32_t kExceptionCode = 3;         // exception in the plain check
constexpr int32_t kOtherTrustError = 7;       // unlisted trust error; certificate not referenced; other certificate
constexpr int32_t kSignerNotInStore = 47;     // signer certificate not in the store
constexpr int32_t kRevoked = 51;              // revoked by an own revocation list
constexpr int32_t kPartialChain = 65;         // issuer missing
constexpr int32_t kEngineNotFound = 82;       // chain engine creation gave CRYPT_E_NOT_FOUND
constexpr int32_t kRevocationIncomplete = 104;
constexpr int32_t kNoUIDLocation = 20;
constexpr int32_t kNoContainerLocation = 32;
// The issuer walk in a store stops after this many steps: a store whose
// certificates issue each other in a ring has no self-issued end.
constexpr int kMaxIssuerSteps = 32;

constexpr DWORD kRemoveFromCRL = 8;  // CRL reason removeFromCRL
const char kReasonCodeOID[] = "2.5.29.21";

const wchar_t kInitChain[] = L"InitChain - CertCreateCertificateChainEngine";
const wchar_t kInitChainRoot[] = L"InitChain - FRootStore IS:";
const wchar_t kInitChainIssuer[] = L"InitChain - FIssuerCertificateStore IS:";
const wchar_t kInitRoot[] = L"InitChainRoot - CertCreateCertificateChainEngine";
const wchar_t kInitRootIssuer[] = L"InitChainRoot - FIssuerCertificateStore IS:";
const wchar_t kVerifyStart[] = L"VerifyCertEx - VerifySingleCertInLocalStore start! ";
const wchar_t kVerifyNoPara[] = L"VerifyCertEx - no certificate objects read, the default chain engine serves";
const wchar_t kVerifyBegin[] = L"VerifyCertEx - Start verify %ls: ChainFlags=0x%x";
const wchar_t kVerifyEnd[] = L"VerifyCertEx - End verify %ls: %ls, TrustStatus=0x%x";
const wchar_t kGetChain[] = L"VerifySingleCertInLocalStore - CertGetCertificateChain";
const wchar_t kDeleteBad[] = L"VerifySingleCertInLocalStore - CertDeleteCertificateFromStore";
const wchar_t kVerifyDone[] = L"VerifyCertEx - VerifySingleCertInLocalStore finished %ls: %d";
const wchar_t kSingleStart[] = L"VerifySingleCertInLocalStore start! ";
const wchar_t kSingleBegin[] = L"Start verify ";
const wchar_t kSingleError[] = L"VerifyNoStoreCert - error %d to check certificate %ls %ls";
const wchar_t kBySNInit[] = L"InitPublicKeyObjects: ";
const wchar_t kBySNNone[] = L"GetPublicKeyObjectsBySNandIssuer - Can not find certificate ";
const wchar_t kBySNFind[] = L"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore";
const wchar_t kCompleteCount[] = L"CheckCRLComplete - chain Elements count is %d";
const wchar_t kCompleteEnd[] = L"CheckCRLComplete - End cert: ";
const wchar_t kCompleteCA[] = L"CheckCRLComplete - CA cert: %ls";
const wchar_t kCompleteNoInfo[] = L"CheckCRLComplete - no RevocationInfo for %ls";
const wchar_t kCompleteNoCrl[] = L"CheckCRLComplete - no CrlInfo for %ls";
const wchar_t kRevokeFound[] = L"CheckCertRevokeStatus - found CRL:\r\n%ls";
const wchar_t kRevokeBadSig[] = L"CheckCertRevokeStatus - CRL signature is not valid";
const wchar_t kRevokeNotTime[] = L"CheckCertRevokeStatus - CRL is not time valid";
const wchar_t kRevokeFull[] = L"CheckCertRevokeStatus - CRL is full";
const wchar_t kRevokeDelta[] = L"CheckCertRevokeStatus - CRL is delta";
const wchar_t kIsRevoked[] = L"IsCertRevoked - Cert is revoked (RCode=%d): %ls";

// The old (pre-Windows 7) sizes of the parameter blocks: 16 and 40 bytes in
// the 32-bit build.
constexpr DWORD kChainParaSize = sizeof(DWORD) + sizeof(CERT_USAGE_MATCH);
constexpr DWORD kChainConfigSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
#if defined(_WIN32) && !defined(_WIN64)
static_assert(kChainParaSize == 16 && kChainConfigSize == 40);
#endif

double Now() {
  FILETIME Ft;
  GetSystemTimeAsFileTime(&Ft);
  return FileTimeToDateTime(Ft);
}

// The elapsed time as a decimal fraction of a day.
std::wstring Elapsed(double Since) {
  wchar_t Buf[64];
  swprintf(Buf, 64, L"%.10f", Now() - Since);
  return Buf;
}

// The chain parameters of every check: no usage asked for. Each check has
// its own (the call takes them by a non-constant pointer).
CERT_CHAIN_PARA DefaultChainPara() {
  CERT_CHAIN_PARA Para{};
  Para.cbSize = kChainParaSize;
  Para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  return Para;
}

}  // namespace

// ------------------------------------------------------------ status codes

int32_t TCryptoAPI20_DLL::TrustStatusToCode(DWORD Status) {
  if (Status == 0 || Status == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return 0;
  static const struct { DWORD Bit; int32_t Code; } kTable[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, 49},    {CERT_TRUST_IS_NOT_TIME_NESTED, 50},
      {CERT_TRUST_IS_REVOKED, 51},           {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 52},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 53}, {CERT_TRUST_IS_UNTRUSTED_ROOT, 54},
      {CERT_TRUST_IS_CYCLIC, 56},            {CERT_TRUST_IS_PARTIAL_CHAIN, 65},
  };
  int32_t Code = 0;
  DWORD Listed = 0;
  for (const auto& E : kTable) Listed |= E.Bit;
  if ((Status & ~Listed) != 0) Code = kOtherTrustError;
  for (const auto& E : kTable)
    if (Status & E.Bit) Code = E.Code;
  return Code;
}

// ------------------------------------------------------------ chain engines

// The issuer store's certificates without those of the trusted-root store,
// for the chain engine: it meets those among its roots already, and a root
// that it also meets in an additional store is weighed a second time as a
// candidate issuer (under Wine a third of the time of a chain check). Made
// anew with each engine; everything that changes the two stores makes the
// engine anew. Without a root store of its own (the system roots serve) or
// when the store cannot be made: the issuer store itself.
void TCryptoAPI20_DLL::MakeChainIssuerStore(TCapiChainSet& Set) {
  auto IssuerItself = [&] {
    Set.Additional.Reset();
    if (Set.Issuer) Set.Additional.Reset(FCertDuplicateStore(Set.Issuer.Get()), FCertCloseStore);
  };
  if (!Set.Root || !Set.Issuer) return IssuerItself();
  HCERTSTORE Store = OpenMemoryStore();
  if (!Store) return IssuerItself();
  Set.Additional.Reset(Store, FCertCloseStore);
  PCCERT_CONTEXT Cert = nullptr;
  while ((Cert = FCertEnumCertificatesInStore(Set.Issuer.Get(), Cert)) != nullptr) {
    PCCERT_CONTEXT InRoot = FCertFindCertificateInStore(Set.Root.Get(), kEncoding, 0, CERT_FIND_EXISTING, Cert, nullptr);
    if (InRoot) {
      FCertFreeCertificateContext(InRoot);
      continue;
    }
    if (!FCertAddCertificateContextToStore(Store, Cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
      FCertFreeCertificateContext(Cert);
      return IssuerItself();
    }
  }
}

namespace {

// A new set over the stores given (each taken with a reference of its own),
// without an engine yet.
std::shared_ptr<TCapiChainSet> NewChainSet(TCryptoAPI20_DLL& B, HCERTSTORE Root, HCERTSTORE Issuer) {
  auto Set = std::make_shared<TCapiChainSet>();
  if (Root) Set->Root.Reset(B.FCertDuplicateStore(Root), B.FCertCloseStore);
  if (Issuer) Set->Issuer.Reset(B.FCertDuplicateStore(Issuer), B.FCertCloseStore);
  return Set;
}

}  // namespace

int32_t TCryptoAPI20_DLL::InitChain() {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // The current set goes now; a check still running keeps its own reference.
  FChainSet.reset();
  std::shared_ptr<TCapiChainSet> Set = NewChainSet(*this, FRootStore.Get(), FIssuerCertificateStore.Get());
  MakeChainIssuerStore(*Set);
  HCERTSTORE Additional = Set->Additional.Get();
  CERT_CHAIN_ENGINE_CONFIG Config{};
  Config.cbSize = kChainConfigSize;
  Config.hRestrictedRoot = Set->Root.Get();
  Config.cAdditionalStore = Additional ? 1 : 0;
  Config.rghAdditionalStore = Additional ? &Additional : nullptr;
  HCERTCHAINENGINE Engine = nullptr;
  int32_t r = 0;
  if (CallCertCreateCertificateChainEngine(&Config, &Engine)) {
    Set->Engine.Reset(Engine, FCertFreeCertificateChainEngine);
  } else {
    r = LastErrorOrCode(kInitChain, CapiDefaultErrorCode);
    if (r == static_cast<int32_t>(CRYPT_E_NOT_FOUND)) r = kEngineNotFound;
    SendDebug(kInitChainRoot);
    SaveCertificatesFromStore(FRootStore.Get(), L"", L"SN", false);
    SendDebug(kInitChainIssuer);
    SaveCertificatesFromStore(FIssuerCertificateStore.Get(), L"", L"SN", false);
  }
  FChainSet = std::move(Set);
  return r;
}

int32_t TCryptoAPI20_DLL::InitChainRoot() {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  FChainSetRoot.reset();
  std::shared_ptr<TCapiChainSet> Set = NewChainSet(*this, nullptr, FIssuerCertificateStore.Get());
  if (Set->Issuer) Set->Additional.Reset(FCertDuplicateStore(Set->Issuer.Get()), FCertCloseStore);
  HCERTSTORE Additional = Set->Additional.Get();
  CERT_CHAIN_ENGINE_CONFIG Config{};
  Config.cbSize = kChainConfigSize;
  Config.cAdditionalStore = Additional ? 1 : 0;
  Config.rghAdditionalStore = Additional ? &Additional : nullptr;
  int32_t r = 0;
  HCERTCHAINENGINE Engine = nullptr;
  if (CallCertCreateCertificateChainEngine(&Config, &Engine)) {
    Set->Engine.Reset(Engine, FCertFreeCertificateChainEngine);
  } else {
    r = LastErrorOrCode(kInitRoot, CapiDefaultErrorCode);
    if (r == static_cast<int32_t>(CRYPT_E_NOT_FOUND)) r = kEngineNotFound;
  }
  SendDebug(kInitRootIssuer);
  SaveCertificatesFromStore(FIssuerCertificateStore.Get(), L"", L"SN", true);
  FChainSetRoot = std::move(Set);
  return r;
}

TCapiChainSetRef TCryptoAPI20_DLL::CurrentChainSet() {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  if (FChainSet) return FChainSet;
  SendDebug(kVerifyNoPara);
  return std::make_shared<const TCapiChainSet>();
}

TCapiChainSetRef TCryptoAPI20_DLL::CurrentChainSetRoot() {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  if (FChainSetRoot) return FChainSetRoot;
  return std::make_shared<const TCapiChainSet>();
}

// ------------------------------------------------------------ verification

int32_t TCryptoAPI20_DLL::VerifyCertEx(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent,
                                       HCERTCHAINENGINE hChainEngine, HCERTSTORE IssuerStore,
                                       bool EngineHoldsIssuers) {
  try {
    std::wstring SN = SerialText(pCert);
    if (!hChainEngine) SN += L" (hChainEngine=nil)";
    SendDebug(kVerifyStart + SN);
    DWORD Flags = CERT_CHAIN_CACHE_END_CERT;
    if (PubKeyIdent.aCRLVerifyChain)
      Flags |= CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    else if (PubKeyIdent.aCRLVerifyDir)
      Flags |= CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    PCCERT_CONTEXT Ref = pCert ? FCertDuplicateCertificateContext(pCert) : nullptr;
    if (!Ref) return kOtherTrustError;
    TCapiCert RefOwner(Ref, FCertFreeCertificateContext);
    CERT_CHAIN_PARA Para = DefaultChainPara();
    SendDebugFmt(kVerifyBegin, SN.c_str(), static_cast<unsigned>(Flags));
    const double Start = Now();
    PCCERT_CHAIN_CONTEXT Chain = nullptr;
    // Quirk: Wine's revocation check reads lists only from the store handed
    // to this call, not from the engine's additional stores; the issuer
    // store (which holds the lists) is handed over here on every system
    // when revocation is checked. Without a revocation check it goes only to an
    // engine that does not hold it (the engine holds its certificates, the
    // roots among them in its root store): under Wine a store handed to the
    // call costs more than the rest of the chain.
    const bool Revocation = (Flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN)) != 0;
    const HCERTSTORE CallStore =
        Revocation || !(EngineHoldsIssuers && hChainEngine != nullptr) ? IssuerStore : nullptr;
    if (!CallCertGetCertificateChain(hChainEngine, Ref, nullptr, CallStore, &Para, Flags, nullptr, &Chain))
      return LastErrorOrCode(kGetChain, CapiDefaultErrorCode);
    struct TChainOwner {
      TCryptoAPI20_DLL& B;
      PCCERT_CHAIN_CONTEXT C;
      ~TChainOwner() { B.FCertFreeCertificateChain(C); }
    } ChainOwner{*this, Chain};
    const DWORD Raw = Chain->TrustStatus.dwErrorStatus;
    SendDebugFmt(kVerifyEnd, SN.c_str(), Elapsed(Start).c_str(), static_cast<unsigned>(Raw));
    DWORD Status = Raw & ~static_cast<DWORD>(CERT_TRUST_IS_OFFLINE_REVOCATION);
    const bool Untrusted = (Raw & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0;
    if (PubKeyIdent.aVerifyCertIgnoreUntrustedRoot && Untrusted) Status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    int32_t r = TrustStatusToCode(Status);
    if (r == 0 && Untrusted) r = CheckIssuerPathInStore(pCert, IssuerStore);
    if (r == 0 && PubKeyIdent.aCRLVerifyComplete)
      r = CheckCRLComplete(Chain, Untrusted, PubKeyIdent.aCRLVerifyTimeValid, IssuerStore);
    if (PubKeyIdent.aRemoveBadCertFromStore && r != 0) {
      // The deletion releases the reference whatever it answers.
      if (!FCertDeleteCertificateFromStore(RefOwner.Release())) return LastErrorOrCode(kDeleteBad, CapiDefaultErrorCode);
    }
    SendDebugFmt(kVerifyDone, SN.c_str(), static_cast<int>(r));
    return r;
  } catch (const Exception& E) {
    const std::string Message = std::string("Error on TCryptoAPI20_DLL.VerifyCertEx:") + E.ClassName() + ": " + E.Message();
    SendDebug(AnsiToWide(Message));
    throw Exception(Message);
  } catch (const std::exception& E) {
    const std::string Message = std::string("Error on TCryptoAPI20_DLL.VerifyCertEx:Exception: ") + E.what();
    SendDebug(AnsiToWide(Message));
    throw Exception(Message);
  }
}

int32_t TCryptoAPI20_DLL::VerifyCertInLocalChain(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent) {
  // Held to the end of the check: a rebuild meanwhile makes a new set.
  const TCapiChainSetRef Set = CurrentChainSet();
  return VerifyCertEx(pCert, PubKeyIdent, Set->Engine.Get(), Set->Issuer.Get(), static_cast<bool>(Set->Engine));
}

int32_t TCryptoAPI20_DLL::CheckCertValidity(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent) {
  return PubKeyIdent.aVerifyCert ? VerifyCertInLocalChain(pCert, PubKeyIdent) : 0;
}

int32_t TCryptoAPI20_DLL::CheckSameCertValidity(PCCERT_CONTEXT pCert1, PCCERT_CONTEXT pCert2,
                                                const TPubKeyIdentifiers& PubKeyIdent) {
  if (pCert1 && pCert2 && FCertCompareCertificate(kEncoding, pCert1->pCertInfo, pCert2->pCertInfo))
    return CheckCertValidity(pCert1, PubKeyIdent);
  return kOtherTrustError;
}

// The signer's store copy found by GetPublicKeyObjectsBySNandIssuer against
// the certificate the message carries (none: the copy alone). With
// aVerifyCertOnSign the look-up has just checked the copy's chain; the same
// check is not built a second time (it is the larger part of verifying a
// message).
int32_t TCryptoAPI20_DLL::CheckFoundSignerCert(PCCERT_CONTEXT pStored, PCCERT_CONTEXT pCarried,
                                               const TPubKeyIdentifiers& PubKeyIdent) {
  if (!pStored) return kOtherTrustError;
  if (pCarried && !FCertCompareCertificate(kEncoding, pStored->pCertInfo, pCarried->pCertInfo)) return kOtherTrustError;
  if (PubKeyIdent.aVerifyCertOnSign) return 0;
  return CheckCertValidity(pStored, PubKeyIdent);
}

int32_t TCryptoAPI20_DLL::VerifySingleCertInLocalStore(PCCERT_CONTEXT pCert, bool bIgnoreUntrustedRoot) {
  try {
    const std::wstring SN = SerialText(pCert);
    SendDebug(kSingleStart + SN);
    SendDebug(kSingleBegin + SN);
    const double Start = Now();
    const TCapiChainSetRef Set = CurrentChainSetRoot();
    CERT_CHAIN_PARA Para = DefaultChainPara();
    PCCERT_CHAIN_CONTEXT Chain = nullptr;
    if (!CallCertGetCertificateChain(Set->Engine.Get(), pCert, nullptr, nullptr, &Para,
                                     CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                         CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY,
                                     nullptr, &Chain))
      return LastErrorOrCode(kGetChain, CapiDefaultErrorCode);
    const DWORD Raw = Chain->TrustStatus.dwErrorStatus;
    SendDebugFmt(kVerifyEnd, SN.c_str(), Elapsed(Start).c_str(), static_cast<unsigned>(Raw));
    DWORD Status = Raw & ~static_cast<DWORD>(CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (bIgnoreUntrustedRoot && (Raw & CERT_TRUST_IS_UNTRUSTED_ROOT))
      Status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    const int32_t r = TrustStatusToCode(Status);
    if (r != 0) SendDebugFmt(kSingleError, static_cast<int>(r), SN.c_str(), CertName(pCert).c_str());
    FCertFreeCertificateChain(Chain);
    return r;
  } catch (...) {
    return kExceptionCode;
  }
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent,
                                                           PCERT_INFO pSignerInfo, PCCERT_CONTEXT& pCert) {
  pCert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return kNoUIDLocation;
  if (PubKeyIdent.aContainerNameLocation.empty()) return kNoContainerLocation;
  int32_t r = 0;
  {
    std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
    r = InitPublicKeyObjects(PubKeyIdent, false);
    SendDebug(kBySNInit + std::to_wstring(r));
    if (r != 0) return r;
    pCert = FCertFindCertificateInStore(FLocalStore.Get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT, pSignerInfo, nullptr);
    if (!pCert) {
      std::wstring SN;
      ReversedBufferToHexString(pSignerInfo->SerialNumber.pbData,
                                static_cast<int32_t>(pSignerInfo->SerialNumber.cbData), SN);
      SendDebug(kBySNNone + SN);
      return LastErrorOrCode(kBySNFind, kSignerNotInStore);
    }
  }
  // The chain is built outside the lock (the check holds its own set).
  if (PubKeyIdent.aVerifyCertOnSign) {
    r = CheckCertValidity(pCert, PubKeyIdent);
    if (r != 0) {
      FCertFreeCertificateContext(pCert);
      pCert = nullptr;
    }
  }
  return r;
}

// ------------------------------------------------------------ issuer path and revocation

int32_t TCryptoAPI20_DLL::CheckIssuerPathInStore(PCCERT_CONTEXT pCert, HCERTSTORE hStore) {
  if (!pCert) return kPartialChain;
  TCapiCert Walked;  // the issuer the walk itself found
  PCCERT_CONTEXT Current = pCert;
  for (int Step = 0; !IsRootCA(Current); ++Step) {
    if (Step >= kMaxIssuerSteps || !hStore) return kPartialChain;
    PCCERT_CONTEXT Issuer = FCertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_ISSUER_OF, Current, nullptr);
    if (!Issuer) return kPartialChain;
    Walked.Reset(Issuer, FCertFreeCertificateContext);
    Current = Issuer;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::CheckCRLComplete(PCCERT_CHAIN_CONTEXT pChainContext, bool bOwnCheck, bool bTimeValid,
                                           HCERTSTORE IssuerStore) {
  if (!pChainContext || pChainContext->cChain == 0) return kRevocationIncomplete;
  const CERT_SIMPLE_CHAIN* Simple = pChainContext->rgpChain[0];
  SendDebugFmt(kCompleteCount, static_cast<int>(Simple->cElement));
  if (Simple->cElement == 0) return kRevocationIncomplete;
  PCCERT_CONTEXT Subject = Simple->rgpElement[0]->pCertContext;
  SendDebug(kCompleteEnd + CertName(Subject));
  for (DWORD i = 1; i < Simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* E = Simple->rgpElement[i];
    PCCERT_CONTEXT Ca = E->pCertContext;
    const std::wstring CaName = CertName(Ca);
    SendDebugFmt(kCompleteCA, CaName.c_str());
    if (bOwnCheck) {
      const int32_t r = CheckCertRevokeStatus(Subject, Ca, IssuerStore, bTimeValid);
      if (r != 0) return r;
    } else {
      if (!E->pRevocationInfo) {
        SendDebugFmt(kCompleteNoInfo, CaName.c_str());
        return kRevocationIncomplete;
      }
      if (!E->pRevocationInfo->pCrlInfo || !E->pRevocationInfo->fHasFreshnessTime) {
        SendDebugFmt(kCompleteNoCrl, CaName.c_str());
        return kRevocationIncomplete;
      }
    }
    Subject = Ca;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::CheckCertRevokeStatus(PCCERT_CONTEXT pSubjectCert, PCCERT_CONTEXT pIssuerCert,
                                                HCERTSTORE hStore, bool bTimeValid) {
  if (!hStore) return kRevocationIncomplete;
  bool Full = false;
  PCCRL_CONTEXT Previous = nullptr;
  for (;;) {
    DWORD Flags =
        CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_BASE_CRL_FLAG | CERT_STORE_DELTA_CRL_FLAG;
    PCCRL_CONTEXT Crl = CapiQuirks::GetCRLFromStore(*this, hStore, pIssuerCert, Previous, &Flags);
    if (!Crl) break;
    TCapiCrl CrlOwner(Crl, FCertFreeCRLContext);
    const std::wstring Info = L"Issuer=" + CertName(pIssuerCert) + L"\r\nThisUpdate=" +
                              CRLTimeToText(Crl->pCrlInfo->ThisUpdate) + L", NextUpdate=" +
                              CRLTimeToText(Crl->pCrlInfo->NextUpdate);
    SendDebugFmt(kRevokeFound, Info.c_str());
    if (Flags & CERT_STORE_SIGNATURE_FLAG) {
      SendDebug(kRevokeBadSig);
      throw Exception("Error on TCryptoAPI20_DLL.CheckCertRevokeStatus:Exception: CRL signature is not valid:\r\n" +
                      WideToAnsi(Info));
    }
    if (bTimeValid && (Flags & CERT_STORE_TIME_VALIDITY_FLAG)) {
      SendDebug(kRevokeNotTime);
    } else if (!(Flags & CERT_STORE_BASE_CRL_FLAG)) {
      SendDebug(kRevokeFull);
      Full = true;
    } else {
      SendDebug(kRevokeDelta);
    }
    if (IsCertRevoked(pSubjectCert, Crl)) return kRevoked;
    Previous = CrlOwner.Release();  // the next call releases it
  }
  return Full ? 0 : kRevocationIncomplete;
}

bool TCryptoAPI20_DLL::IsCertRevoked(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCRL) {
  PCRL_ENTRY Entry = nullptr;
  if (!FCertFindCertificateInCRL(pCert, pCRL, 0, nullptr, &Entry) || !Entry) return false;
  int32_t Reason = 0;
  if (!GetCRLEntryReasonCode(Entry, Reason)) Reason = 0;
  else if (Reason == static_cast<int32_t>(kRemoveFromCRL)) return false;
  SendDebugFmt(kIsRevoked, static_cast<int>(Reason), CertName(pCert).c_str());
  return true;
}

bool TCryptoAPI20_DLL::GetCRLEntryReasonCode(const CRL_ENTRY* pEntry, int32_t& Reason) {
  if (!pEntry) return false;
  for (DWORD i = 0; i < pEntry->cExtension; ++i) {
    const CERT_EXTENSION& X = pEntry->rgExtension[i];
    if (!X.pszObjId || strcmp(X.pszObjId, kReasonCodeOID) != 0) continue;
    DWORD n = 0;
    if (!FCryptDecodeObject(kEncoding, kReasonCodeOID, X.Value.pbData, X.Value.cbData, 0, nullptr, &n)) continue;
    std::vector<BYTE> V(n);
    if (!FCryptDecodeObject(kEncoding, kReasonCodeOID, X.Value.pbData, X.Value.cbData, 0, V.data(), &n) || n != 4)
      continue;
    int32_t R = 0;
    memcpy(&R, V.data(), 4);
    Reason = R;
    return true;
  }
  return false;
}

std::wstring TCryptoAPI20_DLL::CRLTimeToText(const FILETIME& Time) {
  if (Time.dwLowDateTime == 0 && Time.dwHighDateTime == 0) return L"NULL";
  SYSTEMTIME T{};
  FileTimeToSystemTime(&Time, &T);
  wchar_t Buf[64];
  swprintf(Buf, 64, L"%02u-%02u-%04u %02u:%02u:%02u (GMT)", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute, T.wSecond);
  return Buf;
}
