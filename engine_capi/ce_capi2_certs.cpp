// Certificates of correspondents and CAs, and revocation lists, brought into
// the engine's folders and the binding object's store; removal of a
// correspondent; the cache clearing of ClearCash.
//
// Every file name made here from a certificate's UID or from a name that
// came with a buffer stays inside its folder: a name that could leave it (a
// path separator, a drive mark, "..", a device name) is replaced by a neutral
// one. Files are written to a temporary file first and moved into place, so a
// failed write never leaves half a file or loses the one it replaces.
#include <cwchar>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ce_capi2.h"

namespace {

// ---- Operation names of the failure texts ----
const wchar_t kOpIncludePublicKey[] = L"IncludePublicKey";
const wchar_t kOpInternalIncludePublicKey[] = L"InternalIncludePublicKey";
const wchar_t kOpUpdateCertificateCash[] = L"UpdateCertificateCash";
const wchar_t kOpRemoveCertificate[] = L"RemoveCertificate";
const wchar_t kOpIncludeCRL[] = L"IncludeCRL";
const wchar_t kOpSavePublicKeyBuffer[] = L"InternalSavePublicKeyBuffer";
const wchar_t kOpIncludeCAKeyBuffer[] = L"InternalIncludeCAKeyBuffer";
const wchar_t kOpIncludePKBuffer[] = L"IncludePKBuffer";
const wchar_t kOpIncludeCABuffer[] = L"IncludeCABuffer";
const wchar_t kSerialLocation[] = L"SN";

// ---- Debug texts ----
const wchar_t kIncludeStart[] = L"Include PKey - start";
const wchar_t kIncludeInitLib[] = L"Include PKey Init lib - success";
const wchar_t kInitLib[] = L"Init lib - success";
const wchar_t kCertFileExists[] = L"Cert file exist - success";
const wchar_t kInitLocalStore[] = L"Init local store, result: ";
const wchar_t kClearStart[] = L"################# Ms Capi - Clear Cash Start";
const wchar_t kClearEnter[] = L"################# Ms Capi StoreMultiUseSynchronizer - Enter";
const wchar_t kClearLeave[] = L"################# Ms Capi StoreMultiUseSynchronizer - Leave";

// ---- Names ----
const wchar_t kCerExtension[] = L".cer";
const wchar_t kOldExtension[] = L".old";
const wchar_t kRequestExtension[] = L".req";
const wchar_t kCerFiles[] = L"cer";
const wchar_t kRequestEnding[] = L"REQ";
const wchar_t kNoFolderKeyword[] = L"MY";
const wchar_t kRootKeyword[] = L"ROOT";
const wchar_t kCCertKeyword[] = L"CCERT";
const wchar_t kCrlMask[] = L"crl*.crl";
const wchar_t kCrlPrefix[] = L"crl";
const wchar_t kCrlExtension[] = L".crl";
// The base name of a certificate file whose UID cannot stand as a file name.
const wchar_t kNeutralBase[] = L"cer";

// How many numbered names a unique name tries before it gives up.
constexpr int32_t kMaxUniqueNames = 100000;

bool PathExists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool FileExists(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The text after the last "\" or ":".
std::wstring FileNamePart(const std::wstring& Name) {
  const size_t Cut = Name.find_last_of(L"\\:");
  return Cut == std::wstring::npos ? Name : Name.substr(Cut + 1);
}

// Name when it can stand as a file name inside a folder, else the neutral
// name with Extension.
std::wstring InFolderName(const std::wstring& Name, const std::wstring& Extension) {
  return CertFileNameFromUID(Name).empty() ? kNeutralBase + Extension : Name;
}

// Name when Dir + Name is free; else the first free Base + N + Ext (N from
// 0), Ext being the text from the last "."; empty when none is free.
std::wstring MakeUniqueFileName(const std::wstring& Dir, const std::wstring& Name) {
  if (!PathExists(Dir + Name)) return Name;
  const size_t Dot = Name.rfind(L'.');
  const std::wstring Base = Dot == std::wstring::npos ? Name : Name.substr(0, Dot);
  const std::wstring Ext = Dot == std::wstring::npos ? std::wstring() : Name.substr(Dot);
  for (int32_t N = 0; N < kMaxUniqueNames; ++N) {
    const std::wstring Candidate = Base + std::to_wstring(N) + Ext;
    if (!PathExists(Dir + Candidate)) return Candidate;
  }
  return std::wstring();
}

// The whole file, an empty one included; false when it cannot be read.
bool ReadWholeFile(const std::wstring& FileName, std::vector<uint8_t>& Data) {
  const int32_t Needed = GetFileBufferSize(FileName);
  if (Needed <= 0) return false;
  Data.assign(static_cast<size_t>(Needed), 0);
  int32_t Size = Needed;
  if (!ReadFileToBuffer(FileName, Data.data(), Size)) return false;
  Data.resize(static_cast<size_t>(Size));
  return true;
}

// Source copied to Dest through a temporary file that replaces Dest only
// when complete.
bool CopyCertificateFile(const std::wstring& Source, const std::wstring& Dest) {
  std::vector<uint8_t> Data;
  if (!ReadWholeFile(Source, Data)) return false;
  return WriteBufferToFile(Dest, Data.data(), static_cast<int32_t>(Data.size()));
}

// The name a replaced certificate file moves to: its name without the last
// four characters (".cer") and ".old", in the same folder.
std::wstring OldFileName(const std::wstring& File) {
  const std::wstring Name = FileNamePart(File);
  const std::wstring Folder = File.substr(0, File.size() - Name.size());
  const std::wstring Base = Name.size() > 4 ? Name.substr(0, Name.size() - 4) : Name;
  return Folder + InFolderName(Base + kOldExtension, kOldExtension);
}

}  // namespace

// ---- Folders ----

namespace {

// The correspondents' folder with the root macro expanded and a trailing
// "\"; empty when there is none ("MY": certificates live in the stores only,
// or a blank setting).
std::wstring AbonentFolder(TCryptoAPI20Engine& Engine) {
  const std::wstring Dir = ParamOf(Engine, kParAbonentsDir);
  if (CapiTrim(Dir).empty() || CapiUpper(Dir) == kNoFolderKeyword) return std::wstring();
  return Engine.ExpandRootMacroWithSlash(Dir);
}

// The UID of a certificate file at the engine's UID location; empty when the
// file is no readable certificate.
std::wstring FileUID(TCryptoAPI20_DLL& CAPI, const std::wstring& File, const std::wstring& LocationOID) {
  std::wstring UID;
  if (CAPI.GetUIDFromCertFile(File, LocationOID.c_str(), UID) != 0) UID.clear();
  return UID;
}

// The ".cer" files of the folder and its sub-folders.
std::vector<std::wstring> CertificateFiles(const std::wstring& Folder) {
  std::vector<std::wstring> Files;
  FindFilesByExtension(Folder, kCerFiles, Files, true);
  return Files;
}

}  // namespace

// ---- Correspondents' certificates from files ----

int32_t TCryptoAPI20Engine::IncludePublicKey(const wchar_t* aFileName) {
  SendDebug(kIncludeStart);
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  SendDebug(kIncludeInitLib);
  if (aFileName == nullptr) return kCertFileMissing;
  const std::wstring Source = ExpandRootMacro(aFileName);
  if (!FileExists(Source)) return kCertFileMissing;
  return Guarded(kOpIncludePublicKey, [&]() -> int32_t {
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    std::wstring UID;
    if (const int32_t r = CAPI->GetUIDFromCertFile(Source, Location.c_str(), UID)) return r;
    const std::wstring Folder = AbonentFolder(*this);
    std::wstring Target = Source;
    if (!Folder.empty()) {
      const std::wstring Name = MakeUniqueFileName(Folder, InFolderName(UID + kCerExtension, kCerExtension));
      if (Name.empty()) return kCertNotWritten;
      Target = Folder + Name;
      if (!CopyCertificateFile(Source, Target)) return kCertNotWritten;
      TPubKeyIdentifiers Ident;
      InitPubKeyIdentifiers(*this, Ident, true, 0);
      if (CAPI->IsAbonent_InStore(UID.c_str(), Ident)) RenameOldAbonentCerts(UID, Target);
      if (!FileExists(Target)) return kFileOperation;
    }
    const int32_t r = InternalIncludePublicKey(Target);
    if (r != 0 && !Folder.empty()) DeleteFileW(Target.c_str());
    return r;
  });
}

int32_t TCryptoAPI20Engine::IncludePublicEncodeKey(const wchar_t* aFileName) { return IncludePublicKey(aFileName); }

int32_t TCryptoAPI20Engine::InternalIncludePublicKey(const std::wstring& aFile) {
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  SendDebug(kInitLib);
  if (!FileExists(aFile)) return kCertFileMissing;
  SendDebug(kCertFileExists);
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  if (IsDebugCallBackSet()) SendDebug(kInitLocalStore + ParamsDebugText(*this));
  return Guarded(kOpInternalIncludePublicKey,
                 [&]() -> int32_t { return CAPI->IncludeCertificate(aFile.c_str(), Ident); });
}

int32_t TCryptoAPI20Engine::UpdateCertificateCash(const wchar_t* aUID) {
  if (aUID == nullptr || aUID[0] == L'\0' || CapiTrim(ParamOf(*this, kParUIDLocation)).empty())
    return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  std::wstring OwnUID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  if (const int32_t r = GetCurrentUID(OwnUID.data())) return r;
  OwnUID.resize(std::wcslen(OwnUID.c_str()));
  const std::wstring UID = aUID;
  return Guarded(kOpUpdateCertificateCash, [&]() -> int32_t {
    if (UID == OwnUID) {
      ResetAllKeys();
      return 0;
    }
    const std::wstring Folder = AbonentFolder(*this);
    if (Folder.empty()) return 0;
    if (!DirectoryExists(Folder)) return kFileOperation;
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    // The file named after the UID first (only when the UID is a plain file
    // name: a UID from the host never names a file outside the folder).
    if (!CertFileNameFromUID(UID).empty()) {
      const std::wstring Named = Folder + UID + kCerExtension;
      if (FileExists(Named) && FileUID(*CAPI, Named, Location) == UID) return InternalIncludePublicKey(Named);
    }
    for (const std::wstring& File : CertificateFiles(Folder))
      if (FileUID(*CAPI, File, Location) == UID) return InternalIncludePublicKey(File);
    return kNoCertWithUID;
  });
}

int32_t TCryptoAPI20Engine::RemoveCertificate(wchar_t* UID) {
  if (UID == nullptr || UID[0] == L'\0') return kBadArgument;
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  std::wstring OwnUID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  if (const int32_t r = GetCurrentUID(OwnUID.data())) return r;
  OwnUID.resize(std::wcslen(OwnUID.c_str()));
  const std::wstring Removed = UID;
  if (CapiUpper(ParamOf(*this, kParContainerNameLocation)) != kCCertKeyword && Removed == OwnUID)
    return kOwnCertificate;
  return Guarded(kOpRemoveCertificate, [&]() -> int32_t {
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    const std::wstring Folder = AbonentFolder(*this);
    if (!Folder.empty()) {
      for (const std::wstring& File : CertificateFiles(Folder)) {
        if (FileUID(*CAPI, File, Location) != Removed) continue;
        if (!DeleteFileW(File.c_str())) return kFileOperation;
      }
    }
    return CAPI->RemoveAbonentFromStore(Removed.c_str(), Location.c_str());
  });
}

void TCryptoAPI20Engine::RenameOldAbonentCerts(const std::wstring& UID, const std::wstring& NewFile) {
  if (ParamOf(*this, kParUIDLocation).empty()) return;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (GetCryptoAPI(true, CAPI, false) != 0) return;
  const std::wstring Folder = AbonentFolder(*this);
  if (Folder.empty()) return;
  const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
  const std::wstring Kept = CapiUpper(NewFile);
  for (const std::wstring& File : CertificateFiles(Folder)) {
    if (CapiUpper(File) == Kept || FileUID(*CAPI, File, Location) != UID) continue;
    // One move that replaces an older ".old" file: the certificate is never
    // lost between a deletion and a move that fails.
    MoveFileExW(File.c_str(), OldFileName(File).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

// ---- Revocation lists ----

int32_t TCryptoAPI20Engine::IncludeCRL(const wchar_t* aCRLFileName) {
  if (aCRLFileName == nullptr) return kCRLFileMissing;
  std::wstring File = ExpandRootMacro(aCRLFileName);
  if (!FileExists(File)) return kCRLFileMissing;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  if (Ident.aCRLVerifyDir && (Ident.aCRLPath.empty() || !DirectoryExists(Ident.aCRLPath))) return kNoCRLDir;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  return Guarded(kOpIncludeCRL, [&]() -> int32_t {
    if (Ident.aCRLVerifyDir) {
      std::wstring Dir = Ident.aCRLPath;
      while (!Dir.empty() && Dir.back() == L'\\') Dir.pop_back();
      const int32_t N = GetNextFileNumber(Dir, kCrlMask);
      const std::wstring Moved = Dir + L"\\" + kCrlPrefix + std::to_wstring(N) + kCrlExtension;
      if (N <= 0 || !MoveFileExW(File.c_str(), Moved.c_str(), MOVEFILE_COPY_ALLOWED)) return kCRLFileNotMoved;
      File = Moved;
    }
    return CAPI->IncludeCRLinCash(File, Ident);
  });
}

// ---- ClearCash ----

void TCryptoAPI20Engine::ResetAllKeys() {
  try {
    SendDebug(kClearStart);
    if (ParamOf(*this, kParUIDLocation).empty()) return;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (GetCryptoAPI(true, CAPI, false) != 0 || CAPI == nullptr) return;
    SendDebug(kClearEnter);
    CAPI->StartKeyOperation();
    try {
      CAPI->ClearGlobalObjects();
    } catch (...) {
      // the caches stay as they are; ClearCash reports nothing
    }
    CAPI->EndKeyOperation();
    SendDebug(kClearLeave);
  } catch (...) {
    // silent
  }
}

// ---- Certificates from buffers ----

int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const std::wstring& aDir, const void* aBuffer, int32_t aSize,
                                                        const std::wstring& aName, std::wstring& FileName,
                                                        bool aKeepName) {
  return Guarded(kOpSavePublicKeyBuffer, [&]() -> int32_t {
    if (aBuffer == nullptr || aSize < 0) return kBadArgument;
    if (!aKeepName) {
      std::wstring Dir = aDir;
      if (!Dir.empty() && Dir.back() != L'\\') Dir += L'\\';
      std::wstring Name = FileNamePart(aName);
      const bool IsRequest = Name.size() >= 3 && CapiUpper(Name.substr(Name.size() - 3)) == kRequestEnding;
      Name = InFolderName(Name, IsRequest ? kRequestExtension : kCerExtension);
      if (!IsRequest) Name = MakeUniqueFileName(Dir, Name);
      if (Name.empty()) return kCertNotWritten;
      FileName = Dir + Name;
    }
    return WriteBufferToFile(FileName, aBuffer, aSize) ? 0 : kCertNotWritten;
  });
}

int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const std::wstring& aDir, const void* aBuffer, int32_t aSize,
                                                    const std::wstring& aName, bool aNoVerify, bool aKeyLess) {
  if (aBuffer == nullptr || aSize <= 0) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, !aNoVerify, 0);
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, aKeyLess)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  if (AbonentFolder(*this).empty() || aName.empty() || aDir.empty())
    return CAPI->IncludeCertificateBuffer(aBuffer, aSize, Ident);
  std::wstring File;
  if (const int32_t r = InternalSavePublicKeyBuffer(aDir, aBuffer, aSize, aName, File, false)) return r;
  // From here on a refused certificate takes its file away again: the folder
  // is what the store is loaded from.
  auto Refuse = [&File](int32_t Code) {
    DeleteFileW(File.c_str());
    return Code;
  };
  if (ParamOf(*this, kParUIDLocation).empty()) return Refuse(kNoUIDLocation);
  if (!FileExists(File)) return kCertFileMissing;
  const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
  std::wstring UID;
  if (const int32_t r = CAPI->GetUIDFromCertFile(File, Location.c_str(), UID)) return Refuse(r);
  if (UID == ParamOf(*this, kParUserUID)) return Refuse(kOwnUIDInBuffer);
  if (CAPI->IsAbonent_InStore(UID.c_str(), Ident)) RenameOldAbonentCerts(UID, File);
  if (!FileExists(File)) return kFileOperation;
  const int32_t r = InternalIncludePublicKey(File);
  return r == 0 ? 0 : Refuse(r);
}

int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const void* aBuffer, int32_t aSize, const std::wstring& aName,
                                                       bool bSkipInstallRoot, bool aKeyLess) {
  if (aBuffer == nullptr || aSize <= 0) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, aKeyLess)) return r;
  return Guarded(kOpIncludeCAKeyBuffer, [&]() -> int32_t {
    if (CAPI->IsRootCACertificate(aBuffer, static_cast<DWORD>(aSize))) {
      const std::wstring CADir = ParamOf(*this, kParCADir);
      if (CapiUpper(CADir) != kRootKeyword && !aName.empty()) {
        std::wstring File;
        if (const int32_t r = InternalSavePublicKeyBuffer(ExpandRootMacroWithSlash(CADir), aBuffer, aSize, aName,
                                                          File, false))
          return r;
      }
    } else {
      InternalIncludePKBuffer(AbonentFolder(*this), aBuffer, aSize, aName, false, false);
    }
    return CAPI->IncludeNewRootCACertInRootStore(Ident, aBuffer, static_cast<DWORD>(aSize), bSkipInstallRoot);
  });
}

// Import type 1 (and 3): the UID at the engine's location names the file.
int32_t TCryptoAPI20Engine::IncludePKBuffer(int32_t, void* aData, int32_t aDataSize) {
  if (aData == nullptr || aDataSize <= 0) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  return Guarded(kOpIncludePKBuffer, [&]() -> int32_t {
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    std::wstring UID;
    if (const int32_t r = CAPI->GetUIDFromCertBuffer(aData, aDataSize, Location.c_str(), UID)) return r;
    return InternalIncludePKBuffer(ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir)), aData, aDataSize,
                                   UID + kCerExtension, false, false);
  });
}

// Import type 5: the serial number names the file.
int32_t TCryptoAPI20Engine::IncludeCABuffer(int32_t, void* aData, int32_t aDataSize) {
  if (aData == nullptr || aDataSize <= 0) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  return Guarded(kOpIncludeCABuffer, [&]() -> int32_t {
    std::wstring UID;
    if (const int32_t r = CAPI->GetUIDFromCertBuffer(aData, aDataSize, kSerialLocation, UID)) return r;
    return InternalIncludeCAKeyBuffer(aData, aDataSize, UID + kCerExtension, false, false);
  });
}
