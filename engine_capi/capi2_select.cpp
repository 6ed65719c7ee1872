// Certificates of a system store for the host: the user picks one in the
// Windows selection dialog, or every certificate that passes the switches and
// criteria comes back, each as text with its key container and provider; the
// count of those certificates; and the certificate kept in a key container:
// methods of TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

// Returned when the selection dialog cannot be shown because the library or its function is
// unavailable; once the dialog has run, the result is 0 even if nothing was picked.
constexpr int32_t kNoDialog = -1;
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_UPDATE_KEYID_FLAG
constexpr DWORD kMemoryStoreFlags = 0x2400;

// Read only by CommonNameOf, whose result is used just in debug lines.
const char kCommonNameOID[] = "2.5.4.3";
const char kPoliciesOID[] = "2.5.29.32";
const char kAuthorityKeyIdOID[] = "2.5.29.35";
// Separates the container, provider and PEM parts of one certificate's text, while kBetweenCerts
// puts an empty line between whole certificates in AllCertsText.
const char kLineBreak[] = "\r\n";
const char kBetweenCerts[] = "\r\n\r\n";

// SelectCertDialog appends this name to the system folder path and never loads it by bare name.
const wchar_t kDialogLibrary[] = L"Cryptui.dll";
const char kDialogFunction[] = "CryptUIDlgSelectCertificateFromStore";
const wchar_t kNoLibrary[] = L"Can not load Cryptui.dll";
const wchar_t kActiveWindowError[] = L"SelectCertificate - Error on GetActiveWindow: ";
const wchar_t kOpenStore[] = L"SelectCertificate - FCertOpenStore ";
const wchar_t kOpenMemStore[] = L"SelectCertificate - FCertOpenStore (mem)";
const wchar_t kAddFailed[] = L"IncludeCertificate - FCertAddCertificateContextToStore";
const wchar_t kStartCert[] = L"PrepareSelectCertStore - Start certificate ";
const wchar_t kAddCert[] = L"PrepareSelectCertStore - Add certificate ";
const wchar_t kNotInCriteria[] = L"PrepareSelectCertStore - Certificate is not in select criteria ";
const wchar_t kNoKeys[] = L"PrepareSelectCertStore - certificate have not keys ";
const wchar_t kNoSubject[] = L"PrepareSelectCertStore - certificate not match subject ";
const wchar_t kNotActual[] = L"PrepareSelectCertStore - certificate is not actual ";
const wchar_t kProvInfoLen[] = L"GetCertKeyProvInfo - FCertGetCertificateContextProperty len";
const wchar_t kProvInfo[] = L"GetCertKeyProvInfo - FCertGetCertificateContextProperty";
// In these formats %hs takes the narrow OID or hex text and %ls takes the wide texts.
const wchar_t kSubjectMatch[] = L"CertMatchSubject - \"%hs\":\"%ls\" match \"%ls\"";
const wchar_t kSubjectNoMatch[] = L"CertMatchSubject - \"%hs\":\"%ls\" not match \"%ls\"";
const wchar_t kPolicyHave[] = L"CheckPolicies - have \"%hs\"";
const wchar_t kPolicyMatch[] = L"CheckPolicies - match to \"%ls\"";
const wchar_t kPolicyNoMatch[] = L"CheckPolicies - not match to \"%ls\"";
const wchar_t kToolMatch[] = L"CheckSignTool - %ls match %ls";
const wchar_t kToolNoMatch[] = L"CheckSignTool - %ls not match %ls";
const wchar_t kSkiMatch[] = L"CheckIssuerSKI - %hs match %ls";
const wchar_t kSkiNoMatch[] = L"CheckIssuerSKI - %hs not match %ls";
const wchar_t kExportAcquire[] = L"ExportCertificates - FCryptAcquireContext ";

using TSelectDialogFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                LPCWSTR pwszDisplayString, DWORD dwDontUseColumn, DWORD dwFlags,
                                                void* pvReserved);

// The subject criteria in the order they are compared, with their attributes.
struct TSubjectField {
  // A pointer to member lets the single loop in CertMatchesKeyGenParams read each criterion string
  // of a TCertSelectCriteria.
  std::wstring TCertSelectCriteria::*Field;
  const char* OID;
};
// The first mismatch stops the comparison, so attributes listed after it are neither read nor
// logged.
const TSubjectField kSubjectFields[] = {
    {&TCertSelectCriteria::CN, "2.5.4.3"},
    {&TCertSelectCriteria::C, "2.5.4.6"},
    {&TCertSelectCriteria::S, "2.5.4.8"},
    {&TCertSelectCriteria::L, "2.5.4.7"},
    {&TCertSelectCriteria::O, "2.5.4.10"},
    {&TCertSelectCriteria::OU, "2.5.4.11"},
    {&TCertSelectCriteria::E, "1.2.840.113549.1.9.1"},
    {&TCertSelectCriteria::T, "2.5.4.12"},
    {&TCertSelectCriteria::OGRN, "1.2.643.100.1"},
    {&TCertSelectCriteria::OGRNIP, "1.2.643.100.5"},
    {&TCertSelectCriteria::SNILS, "1.2.643.100.3"},
    {&TCertSelectCriteria::INN, "1.2.643.3.131.1.1"},
    {&TCertSelectCriteria::INNLE, "1.2.643.100.4"},
    {&TCertSelectCriteria::ST, "2.5.4.9"},
    {&TCertSelectCriteria::FIO, "2.5.4.41"},
    {&TCertSelectCriteria::SurName, "2.5.4.4"},
    {&TCertSelectCriteria::GivenName, "2.5.4.42"},
};

// Only a to z are folded, so in SameTextAscii any other letter, including non-Latin ones, must
// match exactly.
wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// CompareText: equal when only ASCII letters differ in case.
bool SameTextAscii(const std::wstring& A, const std::wstring& B) {
  // Strings of different length never match, so a criterion is never matched as a prefix.
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}

std::wstring UpperText(std::wstring S) {
  // CharUpperBuffW folds case by locale rules, non-ASCII letters included, unlike AsciiUpper.
  if (!S.empty()) CharUpperBuffW(S.data(), static_cast<DWORD>(S.size()));
  return S;
}

std::vector<std::wstring> SplitAtSemicolons(const std::wstring& Text) {
  std::vector<std::wstring> Parts;
  DecodeUIDsList(Text.c_str(), Parts);
  return Parts;
}

// A zero date is taken as absent, and IsCertActual skips that bound.
bool IsZero(const FILETIME& T) { return T.dwLowDateTime == 0 && T.dwHighDateTime == 0; }

// The PEM text without the terminator that CertContextToPem counts.
std::string PemWithoutTerminator(TCryptoAPI20_DLL& B, PCCERT_CONTEXT Cert) {
  std::string Pem;
  B.CertContextToPem(Cert, Pem);
  while (!Pem.empty() && Pem.back() == '\0') Pem.pop_back();
  return Pem;
}

std::wstring CommonNameOf(TCryptoAPI20_DLL& B, PCCERT_CONTEXT Cert) {
  std::wstring Name;
  // Stays empty when the subject has no common name.
  B.GetNameAttributeByOID(Cert->pCertInfo->Subject.pbData, Cert->pCertInfo->Subject.cbData, kCommonNameOID, Name);
  return Name;
}

}  // namespace

// ------------------------------------------------------------ selection

int32_t TCryptoAPI20_DLL::SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow,
                                            const TSelectCertParams& Params, const TCertSelectCriteria& KGParam,
                                            const std::wstring& StoreName, const std::wstring& Title,
                                            const std::wstring& DisplayString, std::string& Base64Cert) {
  // Cleared first, so every failure path and a cancelled dialog leave the output empty.
  Base64Cert.clear();
  const std::wstring Name = StoreName.empty() ? L"MY" : StoreName;
  HCERTSTORE Prepared = nullptr;
  // Any nonzero code from preparation is returned unchanged; the store is wrapped only after
  // success.
  if (int32_t r = PrepareSelectCertStore(PubKeyIdent, Params, KGParam, Name, Prepared)) return r;
  // The wrapper closes the prepared store with FCertCloseStore on both return paths.
  TCapiStore Store(Prepared, FCertCloseStore);
  if (Params.bSelectOneCert) return SelectCertDialog(Store.Get(), hWindow, Title, DisplayString, Base64Cert);
  return AllCertsText(Store.Get(), Base64Cert);
}

int32_t TCryptoAPI20_DLL::SelectCertDialog(HCERTSTORE Store, HWND hWindow, const std::wstring& Title,
                                           const std::wstring& DisplayString, std::string& Base64Cert) {
  // The dialog's library comes from the system folder only: a copy of that
  // name in the program's or the current folder is never loaded.
  wchar_t System[MAX_PATH];
  const UINT Length = GetSystemDirectoryW(System, MAX_PATH);
  HMODULE Library = nullptr;
  // A result of 0 (failure) or one of MAX_PATH or more (buffer too small) leaves Library null, so
  // kNoDialog is returned.
  if (Length > 0 && Length < MAX_PATH) {
    std::wstring Path(System, Length);
    if (Path.back() != L'\\') Path += L'\\';
    Library = LoadLibraryW((Path + kDialogLibrary).c_str());
  }
  if (!Library) {
    SendDebug(kNoLibrary);
    return kNoDialog;
  }
  int32_t Result = kNoDialog;
  // The cast goes through void* to turn the FARPROC into the dialog's function type.
  auto Select = reinterpret_cast<TSelectDialogFn>(reinterpret_cast<void*>(GetProcAddress(Library, kDialogFunction)));
  if (Select) {
    // With no window given, the calling thread's active window is the parent, and it may itself be
    // null.
    HWND Window = hWindow;
    if (!Window) {
      try {
        Window = GetActiveWindow();
      } catch (const std::exception& E) {
        SendDebug(kActiveWindowError + AnsiToWide(std::string("Exception: ") + E.what()));
        Window = nullptr;
      }
    }
    // Empty title or display text is passed as null so the dialog uses its own defaults.
    PCCERT_CONTEXT Chosen = Select(Store, Window, Title.empty() ? nullptr : Title.c_str(),
                                   DisplayString.empty() ? nullptr : DisplayString.c_str(), 0, 0, nullptr);
    // Set once the dialog has run, so a cancel (null Chosen) still returns 0 with empty
    // Base64Cert.
    Result = 0;
    if (Chosen) {
      GetOneCertTextForSelect(Chosen, Base64Cert);
      // The dialog hands back a context the caller owns; it is freed once the text is built.
      FCertFreeCertificateContext(Chosen);
    }
  }
  // Unloaded only after the dialog has returned, so the function pointer is not used afterwards.
  FreeLibrary(Library);
  return Result;
}

int32_t TCryptoAPI20_DLL::AllCertsText(HCERTSTORE Store, std::string& Base64Cert) {
  std::string All;
  PCCERT_CONTEXT Cert = nullptr;
  // Passing the previous context as the last argument makes the find call free it, so the loop
  // frees nothing itself; after the last certificate Cert is null.
  while ((Cert = FCertFindCertificateInStore(Store, kEncoding, 0, CERT_FIND_ANY, nullptr, Cert)) != nullptr) {
    std::string One;
    GetOneCertTextForSelect(Cert, One);
    // Two certificates A and B give "A\r\n\r\nB", and an empty store gives an empty string with
    // result 0.
    if (!All.empty()) All += kBetweenCerts;
    All += One;
  }
  Base64Cert = All;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetOneCertTextForSelect(PCCERT_CONTEXT pCert, std::string& Base64Cert) {
  std::wstring Container, Provider;
  // The error code is ignored, so a certificate without key information still yields text, with
  // empty container and provider parts.
  GetCertKeyProvInfo(pCert, Container, Provider);
  // The text is the encoded container name, a line break, the encoded provider name, a line break,
  // then the PEM.
  Base64Cert = MimeEncodeWideString(Container) + kLineBreak + MimeEncodeWideString(Provider) + kLineBreak +
               PemWithoutTerminator(*this, pCert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertKeyProvInfo(PCCERT_CONTEXT pCert, std::wstring& ContainerName,
                                             std::wstring& ProvName) {
  // Cleared first, so an error or an absent property leaves both names empty.
  ContainerName.clear();
  ProvName.clear();
  DWORD Size = 0;
  // The first call, with a null buffer, only asks for the size; a certificate without this
  // property fails here and the code from LastErrorOrCode is returned.
  if (!FCertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size))
    return LastErrorOrCode(kProvInfoLen, CapiDefaultErrorCode);
  if (Size == 0) return 0;
  std::vector<BYTE> Buf(Size);
  if (!FCertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, Buf.data(), &Size))
    return LastErrorOrCode(kProvInfo, CapiDefaultErrorCode);
  // The strings the structure points to are held in the same buffer, so the names are copied out
  // before Buf is released.
  const auto* Info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(Buf.data());
  ContainerName = Info->pwszContainerName ? Info->pwszContainerName : L"";
  ProvName = Info->pwszProvName ? Info->pwszProvName : L"";
  return 0;
}

// ------------------------------------------------------------ the prepared store

int32_t TCryptoAPI20_DLL::PrepareSelectCertStore(const TPubKeyIdentifiers& PubKeyIdent,
                                                 const TSelectCertParams& Params, const TCertSelectCriteria& KGParam,
                                                 const std::wstring& StoreName, HCERTSTORE& Store) {
  // Null on every failure, and the caller owns the store only when 0 is returned.
  Store = nullptr;
  TCapiStore System(OpenSystemStore(StoreName.c_str()), FCertCloseStore);
  if (!System) return LastErrorOrCode(kOpenStore + StoreName, CapiDefaultErrorCode);
  // With no filtering switch set, the system store itself is handed over; Release keeps the
  // wrapper from closing it.
  if (!Params.bCheckKey && !Params.bCheckSubject && !Params.bActual && !Params.bCheckNotBefore &&
      !Params.bCheckNotAfter) {
    Store = System.Release();
    return 0;
  }
  // Chain verification for bActual needs the public key objects and a chain root, which are set up
  // under the unit lock; InitChainRoot runs only while FChainSetRoot is unset.
  if (Params.bActual) {
    std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
    if (int32_t r = InitPublicKeyObjects(PubKeyIdent, false)) return r;
    if (!FChainSetRoot)
      if (int32_t r = InitChainRoot()) return r;
  }
  // Matching certificates are copied into a new memory store, so the caller enumerates only those.
  TCapiStore Memory(FCertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, kMemoryStoreFlags, nullptr),
                    FCertCloseStore);
  if (!Memory) return LastErrorOrCode(kOpenMemStore, CapiDefaultErrorCode);
  PCCERT_CONTEXT Cert = nullptr;
  while ((Cert = FCertFindCertificateInStore(System.Get(), kEncoding, 0, CERT_FIND_ANY, nullptr, Cert)) != nullptr) {
    const std::wstring CN = CommonNameOf(*this, Cert);
    SendDebug(kStartCert + CN);
    // A rejected certificate is just skipped; the next find call frees its context.
    if (!CertInSelectCriteria(Cert, Params, KGParam)) {
      SendDebug(kNotInCriteria + CN);
      continue;
    }
    // REPLACE_EXISTING makes a duplicate certificate replace the earlier copy rather than fail.
    if (!FCertAddCertificateContextToStore(Memory.Get(), Cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      const int32_t r = LastErrorOrCode(kAddFailed, CapiDefaultErrorCode);
      // The early return ends the enumeration, so the current context must be freed here because
      // no further find call will free it.
      FCertFreeCertificateContext(Cert);
      return r;
    }
    SendDebug(kAddCert + CN);
  }
  // The memory store goes to the caller, while the system store wrapper closes the system store on
  // return.
  Store = Memory.Release();
  return 0;
}

bool TCryptoAPI20_DLL::CertInSelectCriteria(PCCERT_CONTEXT pCert, const TSelectCertParams& Params,
                                            const TCertSelectCriteria& KGParam) {
  // The key check passes only when the certificate's key provider property names a nonempty
  // container.
  if (Params.bCheckKey) {
    std::wstring Container, Provider;
    GetCertKeyProvInfo(pCert, Container, Provider);
    if (Container.empty()) {
      SendDebug(kNoKeys + CommonNameOf(*this, pCert));
      return false;
    }
  }
  if (Params.bCheckSubject && !CertMatchesKeyGenParams(pCert, KGParam)) {
    SendDebug(kNoSubject + CommonNameOf(*this, pCert));
    return false;
  }
  // Always called, and it returns true when bActual, bCheckNotBefore and bCheckNotAfter are all
  // false.
  if (!IsCertActual(pCert, Params.bActual, Params.bIgnoreUntrustedRoot, Params.bCheckNotBefore,
                    Params.bCheckNotAfter)) {
    SendDebug(kNotActual + CommonNameOf(*this, pCert));
    return false;
  }
  return true;
}

bool TCryptoAPI20_DLL::IsCertActual(PCCERT_CONTEXT pCert, bool bActual, bool bIgnoreUntrustedRoot,
                                    bool bCheckNotBefore, bool bCheckNotAfter) {
  // With bActual, chain verification alone decides, and both date switches are ignored.
  if (bActual) return VerifySingleCertInLocalStore(pCert, bIgnoreUntrustedRoot) == 0;
  SYSTEMTIME Now{};
  // FSelectClock, when set, supplies the current time in place of GetSystemTime.
  if (FSelectClock)
    FSelectClock(&Now);
  else
    GetSystemTime(&Now);
  FILETIME NowTime{};
  SystemTimeToFileTime(&Now, &NowTime);
  const FILETIME& NotBefore = pCert->pCertInfo->NotBefore;
  const FILETIME& NotAfter = pCert->pCertInfo->NotAfter;
  bool Result = true;
  // A certificate whose NotBefore is tomorrow fails here, and the NotAfter test is then skipped
  // because Result is already false.
  if (bCheckNotBefore && !IsZero(NotBefore) && CompareFileTime(&NowTime, &NotBefore) < 0) Result = false;
  // Only a time strictly after NotAfter fails, so the NotAfter instant itself still counts as
  // valid.
  if (bCheckNotAfter && Result && !IsZero(NotAfter) && CompareFileTime(&NowTime, &NotAfter) > 0) Result = false;
  return Result;
}

// ------------------------------------------------------------ criteria

bool TCryptoAPI20_DLL::CertMatchesKeyGenParams(PCCERT_CONTEXT pCert, const TCertSelectCriteria& KGParam) {
  // Every nonempty subject criterion must match, and empty ones pass.
  for (const TSubjectField& F : kSubjectFields)
    if (!CertMatchSubject(pCert, KGParam.*F.Field, F.OID)) return false;
  // Evaluation stops at the first check that fails.
  return CheckPolicies(pCert, KGParam.aCertPolicies) && CheckSignTool(pCert, KGParam.aSignTool) &&
         CheckIssuerSKI(pCert, KGParam.IssuersSKI);
}

bool TCryptoAPI20_DLL::CertMatchSubject(PCCERT_CONTEXT pCert, const std::wstring& Value, const char* OID) {
  // An empty criterion matches every certificate, even one that lacks the attribute.
  if (Value.empty()) return true;
  std::wstring Have;
  GetNameAttributeByOID(pCert->pCertInfo->Subject.pbData, pCert->pCertInfo->Subject.cbData, OID, Have);
  // A missing attribute never matches a nonempty criterion, and the whole string must be equal
  // apart from ASCII case.
  const bool Match = !Have.empty() && SameTextAscii(Have, Value);
  SendDebugFmt(Match ? kSubjectMatch : kSubjectNoMatch, OID, Have.c_str(), Value.c_str());
  return Match;
}

bool TCryptoAPI20_DLL::CheckPolicies(PCCERT_CONTEXT pCert, const std::wstring& Policies) {
  if (Policies.empty()) return true;
  std::vector<BYTE> Value;
  bool Match = false;
  // A certificate without a decodable policies extension, or with no policies in it, does not
  // match.
  if (CapiDecodeCertExtension(*this, pCert->pCertInfo, kPoliciesOID, Value) == 0 && !Value.empty()) {
    const auto* Info = reinterpret_cast<const CERT_POLICIES_INFO*>(Value.data());
    if (Info->cPolicyInfo > 0) {
      // Each listed policy is cleared when the certificate has it, so every listed policy must be
      // present: for "A;B" a certificate holding only A leaves B and fails, and extra policies in
      // the certificate do not matter.
      std::vector<std::wstring> Required = SplitAtSemicolons(Policies);
      for (DWORD i = 0; i < Info->cPolicyInfo; ++i) {
        const char* Id = Info->rgPolicyInfo[i].pszPolicyIdentifier;
        if (!Id) continue;
        SendDebugFmt(kPolicyHave, Id);
        const std::wstring WideId = AnsiToWide(Id);
        // Identifiers are compared exactly, including case.
        for (std::wstring& R : Required)
          if (R == WideId) R.clear();
      }
      Match = true;
      for (const std::wstring& R : Required)
        if (!R.empty()) Match = false;
    }
  }
  SendDebugFmt(Match ? kPolicyMatch : kPolicyNoMatch, Policies.c_str());
  return Match;
}

bool TCryptoAPI20_DLL::CheckSignTool(PCCERT_CONTEXT pCert, const std::wstring& SignTool) {
  if (SignTool.empty()) return true;
  std::wstring Text;
  GetSignToolText(pCert->pCertInfo, Text);
  // Matching is a case-insensitive substring search in the sign tool text.
  const std::wstring UpperTool = UpperText(Text);
  bool Match = false;
  // A single matching piece is enough, unlike CheckPolicies: for "X;Y", text containing either X
  // or Y matches. Empty pieces are skipped.
  for (const std::wstring& Piece : SplitAtSemicolons(SignTool))
    if (!Piece.empty() && UpperTool.find(UpperText(Piece)) != std::wstring::npos) {
      Match = true;
      break;
    }
  SendDebugFmt(Match ? kToolMatch : kToolNoMatch, Text.c_str(), SignTool.c_str());
  return Match;
}

bool TCryptoAPI20_DLL::CheckIssuerSKI(PCCERT_CONTEXT pCert, const std::wstring& IssuersSKI) {
  if (IssuersSKI.empty()) return true;
  std::vector<BYTE> Value;
  std::string Hex;
  if (CapiDecodeCertExtension(*this, pCert->pCertInfo, kAuthorityKeyIdOID, Value) == 0 && !Value.empty()) {
    const auto* Info = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(Value.data());
    // The authority key identifier of the issuer's key is turned into hex text; without the
    // extension Hex stays empty and nothing matches.
    Hex = BufferToHexText(Info->KeyId.pbData, static_cast<int32_t>(Info->KeyId.cbData), 200, 200);
  }
  const bool Match =
      !Hex.empty() && (L";" + IssuersSKI + L";").find(L";" + AnsiToWide(Hex) + L";") != std::wstring::npos;
  SendDebugFmt(Match ? kSkiMatch : kSkiNoMatch, Hex.c_str(), IssuersSKI.c_str());
  return Match;
}

// ------------------------------------------------------------ counting and container certificates

int32_t TCryptoAPI20_DLL::CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& StoreName,
                                              int32_t& CertCount, const TSelectCertParams& Params,
                                              const TCertSelectCriteria& KGParam) {
  CertCount = 0;
  HCERTSTORE Prepared = nullptr;
  // Same filtering as SelectCertificate, but the store name is used as given, with no "MY"
  // default.
  const int32_t Result = PrepareSelectCertStore(PubKeyIdent, Params, KGParam, StoreName, Prepared);
  if (Result != 0) return Result;
  TCapiStore Store(Prepared, FCertCloseStore);
  PCCERT_CONTEXT Cert = nullptr;
  while ((Cert = FCertFindCertificateInStore(Store.Get(), kEncoding, 0, CERT_FIND_ANY, nullptr, Cert)) != nullptr) {
    // A certificate with no key container is left out of the count whenever bCheckKey is set.
    if (Params.bCheckKey) {
      std::wstring Container, Provider;
      GetCertKeyProvInfo(Cert, Container, Provider);
      if (Container.empty()) continue;
    }
    ++CertCount;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::ExportCertificates(const std::wstring& ContainerName, std::string& Base64Cert) {
  TCapiProv Prov;
  // Opens the named container with this object's provider name and type; Receive lets the wrapper
  // release the context with FCryptReleaseContext.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), ContainerName.c_str(), GetProviderNamePtr(),
                            FProviderType, 0))
    return LastErrorOrCode(kExportAcquire, CapiDefaultErrorCode);
  PCCERT_CONTEXT Got = nullptr;
  // The certificate is looked up under the signature key for kProfileProviderType and under the
  // exchange key for any other provider type.
  const DWORD KeySpec = FProviderType == kProfileProviderType ? AT_SIGNATURE : AT_KEYEXCHANGE;
  if (int32_t r = GetCertificateFromContainer(Prov.Get(), KeySpec, Got)) return r;
  TCapiCert Cert(Got, FCertFreeCertificateContext);
  // Only the PEM is returned, without the container and provider lines that
  // GetOneCertTextForSelect adds.
  Base64Cert = PemWithoutTerminator(*this, Cert.Get());
  return 0;
}
