// Remote key generation: the finish step, which takes the certificate that a
// certification authority issued for the key made by the start step, checks
// that it belongs to that key, stores it as the user's certificate, rewrites
// the certificate folders from the stores and reloads the binding object so
// that the engine signs with the new key at once.
//
// The user's old certificate file is never deleted before the new one is
// written: the old contents are copied to their backup name first, and the
// new certificate then replaces the file in one move. Backup names made from
// a certificate's UID stay inside the file's folder.
#include <cstring>
#include <string>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ce_capi2.h"
#include "ce_capi2_keygen.h"

namespace {

const wchar_t kOpRemoteGenerateFinish[] = L"RemoteGenerateFinish";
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

}  // namespace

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
      const int32_t Length = Block.DataLength;
      if (Length <= 0 || static_cast<size_t>(Length) > sizeof(Block.Data)) return kBadArgument;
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
