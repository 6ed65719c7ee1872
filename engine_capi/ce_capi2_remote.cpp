// Remote key generation in two steps. The start makes a new key pair for the
// current user in a new container and hands its request to the host (the
// request itself, or a transfer signed with the current key that carries the
// request signed once more in its packed-request field). The finish takes
// the certificate that a certification authority issued for that key, checks
// that it belongs to the key, stores it as the user's certificate, rewrites
// the certificate folders from the stores and reloads the binding object so
// that the engine signs with the new key at once.
//
// The start's report file is named after the current UID inside the
// correspondents' folder (NewKeyReportPath); a UID that is no plain file name
// gives the report a neutral name there, under which GetReport finds it.
// The user's old certificate file is never deleted before the new one is
// written: the old contents are copied to their backup name first, and the
// new certificate then replaces the file in one move. Backup names made from
// a certificate's UID stay inside the file's folder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ce_capi2.h"
#include "ce_capi2_keygen.h"

namespace {

const wchar_t kOpRemoteGenerateFinish[] = L"RemoteGenerateFinish";
const wchar_t kOpRemoteGenerateStart[] = L"InternalRemoteGenerateStart";
const wchar_t kOpRemoteGenerateStartEx[] = L"RemoteGenerateStartEx";
const wchar_t kStartExDebugHeader[] = L"RGStartEX: ";
const wchar_t kDebugLineBreak[] = L"\n\r";
const wchar_t kGenStartDebug[] = L"GenNewKey Start";
const wchar_t kCommonNameForContainer[] =
    L"InternalRemoteGenerateStart - new ContainerName not set in params. COMMON_NAME is used for new ContainerName";
const wchar_t kTransferDebug[] = L"InternalRemoteGenerateStart - PublicKeyTransfer is ";
const wchar_t kSysRefLocation[] = L"SYS_REF";
const wchar_t kCCertLocation[] = L"CCERT";
const wchar_t kSerialLocations[][7] = {L"SN", L"QOR_SN"};
const wchar_t kCommonNameOID[] = L"2.5.4.3";
const wchar_t kRequestFileName[] = L"new.req";
// Parameters 1 to 26 (host numbering) go to the debug sink at the start.
constexpr int32_t kDebugParamCount = 26;
// Entry steps of RemoteGenerateStartEx.
constexpr int32_t kStepNewSubject = 10;
constexpr int32_t kStepRawFirst = 20;
constexpr int32_t kStepRawLast = 29;
constexpr int32_t kStepPlainAndNewSubject = 30;
const wchar_t kNoFolderKeyword[] = L"MY";
const wchar_t kRootKeyword[] = L"ROOT";
const wchar_t kCerExtension[] = L".cer";
const wchar_t kOldExtension[] = L".old";
// The step of RemoteGenerateFinishEx that hands over the certificate text.
constexpr int32_t kFinishStepRawCertificate = 20;
// What both extended operations leave in the step on return.
constexpr int32_t kStepDone = 1;

bool PathExists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool FileExists(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folder part of a file name, with its trailing "\" (empty when none).
std::wstring FolderOf(const std::wstring& File) {
  const size_t Cut = File.find_last_of(L"\\/:");
  return Cut == std::wstring::npos ? std::wstring() : File.substr(0, Cut + 1);
}

// The extension from the last "." of the name part (empty when none).
std::wstring ChangeExtension(const std::wstring& File, const std::wstring& Extension) {
  const size_t Dot = File.rfind(L'.');
  const size_t Cut = File.find_last_of(L"\\/:");
  if (Dot == std::wstring::npos || (Cut != std::wstring::npos && Dot < Cut)) return File + Extension;
  return File.substr(0, Dot) + Extension;
}

// Where the user's old certificate file is kept: its folder + UID + ".cer";
// the same name with ".old" when that is the file's own name, or when the
// UID cannot stand as a file name in the folder.
std::wstring OldUserCertName(const std::wstring& File, const std::wstring& UID) {
  const std::wstring Base = CertFileNameFromUID(UID);
  if (Base.empty()) return ChangeExtension(File, kOldExtension);
  const std::wstring Backup = FolderOf(File) + Base + kCerExtension;
  if (CapiUpper(Backup) == CapiUpper(File)) return ChangeExtension(Backup, kOldExtension);
  return Backup;
}

// The folder of a setting emptied (or made) for the stores' certificates.
// False when it cannot be emptied or made.
bool ResetFolder(const std::wstring& Dir) {
  if (PathExists(Dir)) return DeleteDirectoryRecursive(Dir, false);
  return CreateDirectoryPath(Dir);
}

// " (dd-mm-yyyy hh-nn-ss)" of the present local time.
std::wstring NowSuffix() {
  SYSTEMTIME T{};
  GetLocalTime(&T);
  wchar_t Buf[40];
  std::swprintf(Buf, sizeof Buf / sizeof Buf[0], L" (%02u-%02u-%04u %02u-%02u-%02u)", unsigned(T.wDay),
                unsigned(T.wMonth), unsigned(T.wYear), unsigned(T.wHour), unsigned(T.wMinute), unsigned(T.wSecond));
  return Buf;
}

}  // namespace

bool IsKeyGenAttrEmpty(const std::string& OID, const TKeyGenParameters& KG) {
  const struct {
    const char* OID;
    const std::wstring TKeyGenParameters::*Field;
  } Attributes[] = {
      {"2.5.4.3", &TKeyGenParameters::CN},  {"2.5.4.6", &TKeyGenParameters::C},
      {"2.5.4.7", &TKeyGenParameters::L},   {"2.5.4.8", &TKeyGenParameters::S},
      {"2.5.4.10", &TKeyGenParameters::O},  {"2.5.4.11", &TKeyGenParameters::OU},
      {"1.2.840.113549.1.9.1", &TKeyGenParameters::E},
  };
  for (const auto& A : Attributes)
    if (OID == A.OID) return (KG.*A.Field).empty();
  return false;
}

int32_t TCryptoAPI20Engine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  if (const int32_t r = GetCurrentUID(UID.data())) return r;
  std::string TokenID;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, TokenID, FLastTokenError, UID.c_str(), false, false, false);
}

int32_t TCryptoAPI20Engine::RemoteGenerateStartEx(wchar_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  if (IsDebugCallBackSet()) {
    std::wstring Text = kStartExDebugHeader;
    for (int32_t k = 1; k <= kDebugParamCount; ++k) Text += kDebugLineBreak + std::to_wstring(k) + L": " + ParamOf(*this, k - 1);
    SendDebug(Text);
  }
  const int32_t Entry = aStep;
  aStep = kStepDone;

  std::wstring NewUID;
  const std::wstring UIDLocation = CapiUpper(ParamOf(*this, kParUIDLocation));
  const bool FromCommonName = UIDLocation == kSerialLocations[0] || UIDLocation == kSerialLocations[1] ||
                              CapiUpper(UIDLocationToOID(ParamOf(*this, kParContainerNameLocation))) == kCCertLocation;
  if (FromCommonName) {
    // The new UID is made from the current certificate's common name.
    const int32_t r = Guarded(kOpRemoteGenerateStartEx, [&]() -> int32_t {
      TCryptoAPI20_DLL* CAPI = nullptr;
      if (const int32_t e = GetCryptoAPI(true, CAPI, false)) return e;
      TPubKeyIdentifiers Ident;
      InitPubKeyIdentifiers(*this, Ident, true, 0);
      std::wstring Name;
      if (const int32_t e = CAPI->GetCurrentCertCN(Ident, Name)) return e;
      if (Name.empty()) return kNoUID;
      MakeContainerBaseName(Name, NewUID);
      return 0;
    });
    if (r != 0) return r;
  } else {
    std::wstring Current(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    if (const int32_t r = GetCurrentUID(Current.data())) return r;
    Current.resize(std::wcslen(Current.c_str()));
    if (Current.empty()) return kNoUID;
    if (aNewUID == nullptr || aNewUID[0] == L'\0') {
      StripDateSuffix(Current, NewUID);
      NewUID += NowSuffix();
    } else {
      NewUID = aNewUID;
    }
  }
  std::string TokenID;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, TokenID, FLastTokenError, NewUID.c_str(),
                                     Entry == kStepNewSubject || Entry == kStepPlainAndNewSubject,
                                     Entry >= kStepRawFirst && Entry <= kStepRawLast, Entry >= kStepPlainAndNewSubject);
}

int32_t TCryptoAPI20Engine::InternalRemoteGenerateStart(char* Transfer, std::string& TokenID, int32_t& TokenError,
                                                        const wchar_t* NewUID, bool MakeNewSubject, bool Raw,
                                                        bool ForcePlain) {
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TKeyGenParameters KG;
  if (const int32_t r = FillKeyGenParameters(KG, false)) return r;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (Transfer == nullptr) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);

  return Guarded(kOpRemoteGenerateStart, [&]() -> int32_t {
    std::string Request;
    std::wstring Report;
    {
      TCapiKeyOperationGuard KeyOperation(*CAPI);
      SendDebug(kGenStartDebug);
      if (CapiUpper(Ident.aContainerNameLocation) == kSysRefLocation)
        Ident.aContainerNameLocation = UIDLocationToOID(L"CN");
      if (MakeNewSubject && IsKeyGenAttrEmpty(WideToAnsi(Ident.aContainerNameLocation), KG)) {
        Ident.aContainerNameLocation = kCommonNameOID;
        SendDebug(kCommonNameForContainer);
      }
      const int32_t r = CAPI->GenerateNewKeysForCurrentUser(NewUID ? NewUID : L"", KG, Ident, CAPI->LastReq,
                                                            CAPI->LastLoad, MakeNewSubject, Request, Report);
      if (r != 0) return r;
      TokenID = KG.TokenID;
      TokenError = KG.TokenErrorCode;
    }

    if (Raw) {
      // The request text and its terminator must fit the host's buffer.
      if (Request.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize())) return kTooSmall;
      std::memcpy(Transfer, Request.c_str(), Request.size() + 1);
    } else {
      std::wstring Current(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
      if (const int32_t r = GetCurrentUID(Current.data())) return r;
      int32_t Size = 0;
      if (const int32_t r = PreparePublicKeyTransferByBuffer(Current.c_str(), Transfer, Size, kRequestFileName,
                                                             static_cast<int32_t>(Request.size()), Request, true,
                                                             ForcePlain))
        return r;
    }
    if (IsDebugCallBackSet()) SendDebug(kTransferDebug + AnsiToWide(Transfer));

    if (ParamOf(*this, kParUserCertFile).empty()) return 0;
    std::wstring Current(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    if (const int32_t r = GetCurrentUID(Current.data())) return r;
    Current.resize(std::wcslen(Current.c_str()));
    const std::wstring File = NewKeyReportPath(Current);
    // GetReport reads at most GetMaxReportSize bytes of it.
    const size_t Chars = std::min(Report.size(), static_cast<size_t>(GetMaxReportSize()) / sizeof(wchar_t));
    if (!WriteBufferToFile(File, Report.data(), static_cast<int32_t>(Chars * sizeof(wchar_t))))
      return kReportNotWritten;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinish(char* aPublicKeyTransfer) {
  return InternalRemoteGenerateFinish(aPublicKeyTransfer, false);
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  const int32_t Result = InternalRemoteGenerateFinish(aPublicKeyTransfer, aStep == kFinishStepRawCertificate);
  aStep = kStepDone;
  return Result;
}

int32_t TCryptoAPI20Engine::InternalRemoteGenerateFinish(const char* Transfer, bool Raw) {
  return Guarded(kOpRemoteGenerateFinish, [&]() -> int32_t {
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    Ident.aVerifyCert = Ident.aVerifyCertOnSign;
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
    if (Transfer == nullptr) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;

    // The certificate: the text itself, or the data of the transfer's block.
    std::string Certificate;
    if (Raw) {
      Certificate.assign(Transfer, std::strlen(Transfer));
      std::wstring UID;
      if (const int32_t r = CAPI->GetUIDFromCertBuffer(Certificate.data(), static_cast<int32_t>(Certificate.size()),
                                                       Ident.aUIDLocation.c_str(), UID))
        return r;
    } else {
      std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
      if (const int32_t r = GetUIDByPublicKeyTransfer(const_cast<char*>(Transfer), UID.data())) return r;
      TCrProPublicKeyBlock Block;
      if (const int32_t r = GetPublicKeyBlockByTransfer(Transfer, Block)) return r;
      const int32_t Length = BlockDataLength(Block);
      if (Length == 0) return kBadArgument;
      Certificate.assign(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Length));
    }
    const int32_t CertSize = static_cast<int32_t>(Certificate.size());

    {
      std::wstring Current(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
      if (const int32_t r = GetCurrentUID(Current.data())) return r;
    }
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;

    TCapiKeyOperationGuard KeyOperation(*CAPI);
    // The certificate must belong to the key made by the start.
    if (const int32_t r = CAPI->CheckNewKeyReady(Certificate.data(), CertSize, Ident, false)) return r;
    if (CapiUpper(ParamOf(*this, kParAbonentsDir)) == kNoFolderKeyword) {
      if (const int32_t r = CAPI->IncludeCertificateBuffer(Certificate.data(), CertSize, Ident)) return r;
    }

    // Folders and the user's certificate file: any failure here is 6.
    try {
      const std::wstring CADir = ParamOf(*this, kParCADir);
      if (!CADir.empty() && CapiUpper(CADir) != kRootKeyword) {
        if (!ResetFolder(ExpandRootMacroWithSlash(CADir))) return kFileOperation;
        CAPI->SaveCACertificatesToDisk(Ident);
      }
      const std::wstring AbonentsDir = ParamOf(*this, kParAbonentsDir);
      if (!AbonentsDir.empty() && CapiUpper(AbonentsDir) != kNoFolderKeyword) {
        if (!ResetFolder(ExpandRootMacroWithSlash(AbonentsDir))) return kFileOperation;
        CAPI->SaveAbonentsCertificatesToDisk(Ident);
      }
      if (!Ident.aCRLPath.empty()) {
        if (!ResetFolder(ExpandRootMacroWithSlash(Ident.aCRLPath))) return kFileOperation;
        CAPI->SaveCRLsToDisk(Ident.aCRLPath);
      }
      const std::wstring& UserFile = Ident.aCurrentUserCertificate;
      if (!UserFile.empty()) {
        if (FileExists(UserFile)) {
          // The old certificate is kept under its UID before the new one
          // replaces the file.
          std::wstring OldUID;
          if (CAPI->GetUIDFromCertFile(UserFile, Ident.aUIDLocation.c_str(), OldUID) == 0 &&
              !CopyFileW(UserFile.c_str(), OldUserCertName(UserFile, OldUID).c_str(), FALSE))
            return kFileOperation;
        } else {
          const std::wstring Folder = FolderOf(UserFile);
          if (!Folder.empty() && !PathExists(Folder) && !CreateDirectoryPath(Folder)) return kFileOperation;
        }
        if (!WriteBufferToFile(UserFile, Certificate.data(), CertSize)) return kFileOperation;
      }
    } catch (...) {
      return kFileOperation;
    }

    // The binding works with the new key from here on.
    if (!Ident.aCurrentUserCertificate.empty()) {
      CAPI->ClearGlobalObjects();
      const int32_t r = CAPI->RemoteGenerateCreateLocalStore(Ident);
      CAPI->ClearGlobalObjects();
      if (r != 0) return r;
    } else {
      CAPI->ClearSecretKeyAndCurrentCert();
      if (const int32_t r = CAPI->LoadSelfCertificate(Ident, Certificate.data(), CertSize)) {
        CAPI->ClearGlobalObjects();
        return r;
      }
      if (const int32_t r = CAPI->RemoteGenerateCreateLocalStore(Ident)) return r;
    }
    return 0;
  });
}
