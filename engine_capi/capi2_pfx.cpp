// Keys that already exist: a PFX (PKCS #12) taken apart into disk key files
// and certificate files, the name of a certificate's disk key, the provider's
// version, a new password for disk keys (the old pair kept until the new one
// is in place), and the search over all providers for the container that
// holds a certificate's key, with the link of the certificate to it in "MY":
// methods of TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi_quirks.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

// Result codes of this unit.
constexpr int32_t kNoPfxPassword = 2;
// kNotPfx is returned both for a blob that the PFX check rejects and for a PFX that holds no
// certificate. kFileStepFailed is what SetKeyNewPassword answers when a backup or replace step on
// the key files fails.
constexpr int32_t kFileStepFailed = 6;
constexpr int32_t kNoUserCert = 24;
constexpr int32_t kKeyNotCertificates = 87;
constexpr int32_t kNoPfxImport = 95;
constexpr int32_t kNotPfx = 96;
constexpr int32_t kNoPrivateKey = 97;
constexpr int32_t kKeysNotOnDisk = 98;
constexpr int32_t kNoContainerFound = 103;

// CryptoPro fingerprints of a key and of a container's two keys.
constexpr DWORD kKpFingerprint = 107;
// These are read with CryptGetProvParam from an opened container. CertMatchContainer compares them
// with the kKpFingerprint of the certificate's key imported into the same provider, trying the
// exchange key before the signature key.
constexpr DWORD kPpExchangeKeyFp = 212;
constexpr DWORD kPpSignatureKeyFp = 211;

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kCommonNameOID[] = "2.5.4.3";
// Subfolders of a disk key's folder. SetKeyNewPassword writes the new pair into the first and
// keeps the old one in the second while the current files are replaced.
const wchar_t kNewFolder[] = L"new\\";
const wchar_t kBakFolder[] = L"bak\\";
// Extensions of the two files of one disk key pair, both named by HashKeyName's result.
// SetKeyNewPassword backs up and replaces them in this order.
const wchar_t kKeyExt[] = L".key";
const wchar_t kMkExt[] = L".mk";

const wchar_t kPfx[] = L"TCryptoAPI20_DLL.ExportFromPFX: ";
const wchar_t kPfxNoImport[] = L"No PFXImportCertStore!";
const wchar_t kPfxWrongBlob[] = L"Wrong PFX blob!";
const wchar_t kPfxNoPassword[] = L"No password!";
const wchar_t kPfxNoStore[] = L"TCryptoAPI20_DLL.ExportFromPFX - No CertStore";
const wchar_t kPfxNoKeyCert[] = L"TCryptoAPI20_DLL.ExportFromPFX: ProcessCert - FCryptAcquireCertificatePrivateKey";
const wchar_t kPfxGetUserKey[] = L"CryptGetUserKey";
const wchar_t kPfxThumb[] = L"GetPkeyThmbPrint";
const wchar_t kPfxKeysNotWritten[] = L"TCryptoAPI20_DLL.ExportFromPFX: ExportKeysInDir - %d";
const wchar_t kPfxProvLen[] = L"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName (len)";
const wchar_t kPfxProv[] = L"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName";
const wchar_t kPfxProvName[] = L"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName = ";
const wchar_t kPfxDelete[] = L"TCryptoAPI20_DLL.ExportFromPFX: ProcessCert - FCryptAcquireContext delete ";
const wchar_t kPfxNoCerts[] = L"No certificates in PFX!";
const wchar_t kPfxNoKey[] = L"No private key in PFX!";
const wchar_t kPfxFileNotWritten[] = L"TCryptoAPI20_DLL.ExportFromPFX: certificate file not written ";
const wchar_t kVersionParam[] = L"GetProvVersionEx - CryptGetProvParam";
const wchar_t kVersionAcquire[] = L"GetProvVersion - CryptAcquireContext";
const wchar_t kPswGetUserKey[] = L"SetKeyNewPassword - FCryptGetUserKey";
const wchar_t kPswDestroyKey[] = L"SetKeyNewPassword - FCryptDestroyKey";
const wchar_t kPswDeleteTemp[] = L"SetKeyNewPassword - Delete keys";
const wchar_t kMatchAcquire[] = L"CertMatchContainer - CryptAcquireContext to match";
const wchar_t kMatchImport[] = L"CertMatchContainer - FCryptImportPublicKeyInfo";
const wchar_t kMatchCertLen[] = L"CertMatchContainer - FCryptGetKeyParam CertKeyBlobLen";
const wchar_t kMatchCert[] = L"CertMatchContainer - FCryptGetKeyParam CertKeyBlob";
const wchar_t kMatchKeyLen[] = L"CertMatchContainer - FCryptGetProvParam KeyBlobLen";
const wchar_t kMatchKey[] = L"CertMatchContainer - FCryptGetProvParam KeyBlob";
const wchar_t kMatchNoImport[] = L"CertMatchContainer - no CryptImportPublicKeyInfo, key compared by export";
const wchar_t kFindStart[] = L"ProvFindCertContainer - Start %ls (%d)";
const wchar_t kFindAcquire[] = L"ProvFindCertContainer - FCryptAcquireContext ";
const wchar_t kFindFirst[] = L"ProvFindCertContainer - FCryptGetProvParam (first)";
const wchar_t kFindRead[] = L"ProvFindCertContainer - FCryptGetProvParam ";
const wchar_t kFindContainer[] = L"ProvFindCertContainer - read container %hs";
const wchar_t kFindFound[] = L"ProvFindCertContainer - container is %hs";
const wchar_t kFindNoAlg[] = L"FindCertContainer - Provider \"%ls\" do not support Public Key Algorithm \"%hs\"";

// True only for a path that exists and is not a directory, so a folder named like a key file
// counts as absent.
bool FileExists(const std::wstring& Name) {
  const DWORD A = GetFileAttributesW(Name.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Overwrites an existing destination. SetKeyNewPassword uses it only when no FKeyFileCopy hook is
// set.
bool DefaultKeyFileCopy(const std::wstring& Source, const std::wstring& Dest) {
  return CopyFileW(Source.c_str(), Dest.c_str(), FALSE) != FALSE;
}

// A PFX password kept as long as the import needs it and wiped then.
struct TPfxPassword {
  std::wstring Text;
  // Wiped on every way out of the block that holds it, thrown aborts included, so the text lives
  // only until the store is imported.
  ~TPfxPassword() { TCryptoAPI20_DLL::WipePassword(Text); }
};

// The end of an import with a code (the abort of the import).
struct TPfxAbort {
  // Nonzero in every throw below. ExportFromPFX turns a zero code into an Exception instead of
  // returning it as success.
  int32_t Code;
};

}  // namespace

// ------------------------------------------------------------ PFX import

int32_t TCryptoAPI20_DLL::ExportFromPFX(const CRYPT_DATA_BLOB& AData, const std::wstring& AKeyPath,
                                        const std::wstring& ACertPath, const std::wstring& AChainPath,
                                        std::wstring& ProvName) {
  // Starts empty. It is set from the key's provider info once a key is exported, and cleared again
  // when that export fails.
  ProvName.clear();
  // Logs the text after the method prefix and yields the value to throw, so each throw site gives
  // its code and message in one expression.
  auto Abort = [](int32_t Code, const std::wstring& Text) -> TPfxAbort {
    SendDebug(kPfx + Text);
    return TPfxAbort{Code};
  };
  // Every certificate file this import wrote; removed again when the key of
  // the PFX could not be written, so that no certificate stands without it.
  std::vector<std::wstring> Written;
  auto WriteCertFile = [&](PCCERT_CONTEXT Cert, const std::wstring& FileName) {
    const size_t Slash = FileName.find_last_of(L'\\');
    if (Slash != std::wstring::npos) CreateDirectoryPath(FileName.substr(0, Slash + 1));
    std::string Pem;
    CertContextToPem(Cert, Pem);
    if (WriteBufferToFile(FileName, Pem.data(), static_cast<int32_t>(Pem.size())))
      Written.push_back(FileName);
    else
      SendDebug(kPfxFileNotWritten + FileName);
  };
  // Declared outside the try so that the handlers can free the certificate in hand. The store
  // closes itself when the method ends, whether by return or by throw.
  TCapiStore Store;
  PCCERT_CONTEXT Current = nullptr;
  try {
    if (!FPFXImportCertStore) throw Abort(kNoPfxImport, kPfxNoImport);
    // A copy is made because the PFX calls take a non-const blob pointer.
    CRYPT_DATA_BLOB Blob = AData;
    // The blob check runs only when its function was loaded; without it, the import itself
    // decides.
    if (FPFXIsPFXBlob && !FPFXIsPFXBlob(&Blob)) throw Abort(kNotPfx, kPfxWrongBlob);
    {
      TPfxPassword Password;
      if (PfxPasswordPrompt(Password.Text) <= 0) throw Abort(kNoPfxPassword, kPfxNoPassword);
      // CRYPT_EXPORTABLE lets ExportKeysInDir write the imported keys to disk files below.
      Store.Reset(FPFXImportCertStore(&Blob, Password.Text.c_str(), CRYPT_EXPORTABLE), FCertCloseStore);
      if (!Store) throw TPfxAbort{LastErrorOrCode(kPfxNoStore, CapiDefaultErrorCode)};
    }
    CapiQuirks::RelinkImportedKeys(*this, Store.Get());
    int32_t Position = 0;
    bool KeyFound = false;
    // Each step hands the previous context back to the enumeration, which frees it. At the normal
    // end Current is null, so the handlers free only a certificate held when an abort came
    // mid-loop.
    while ((Current = FCertEnumCertificatesInStore(Store.Get(), Current)) != nullptr) {
      // Position numbers the certificates from one, in store order. For example, the third
      // certificate, if it has no private key, goes to cert_3.cer in the chain folder.
      ++Position;
      HCRYPTPROV KeyProv = 0;
      DWORD KeySpec = 0;
      BOOL CallerFree = FALSE;
      // A certificate whose private key cannot be acquired is treated as part of the chain. It is
      // written as a file and does not end the import.
      if (!FCryptAcquireCertificatePrivateKey(Current, 0, nullptr, &KeyProv, &KeySpec, &CallerFree)) {
        SendDebug(kPfxNoKeyCert);
        std::wstring Folder;
        AddSlash(AChainPath, Folder);
        WriteCertFile(Current, Folder + L"cert_" + std::to_wstring(Position) + L".cer");
        continue;
      }
      TCapiProv OwnedProv;
      // The handle is owned here only when the call says the caller frees it; otherwise this
      // method does not release it.
      if (CallerFree) OwnedProv.Reset(KeyProv, FCryptReleaseContext);
      TCapiKey Key;
      if (!CapiQuirks::GetImportedUserKey(*this, KeyProv, KeySpec, Key.Receive(FCryptDestroyKey)))
        throw TPfxAbort{LastErrorOrCode(kPfxGetUserKey, CapiDefaultErrorCode)};
      const CRYPT_BIT_BLOB& PublicKey = Current->pCertInfo->SubjectPublicKeyInfo.PublicKey;
      std::string KeyName;
      // The disk key's name is derived from the certificate's public key bits. ExportKeyName and
      // SetKeyNewPassword compute the same name the same way.
      if (int32_t r = HashKeyName(PublicKey.pbData, PublicKey.cbData, KeyName)) throw Abort(r, kPfxThumb);
      // Set only after a key and its name were obtained. If no certificate in the PFX reaches this
      // point, the import ends with kNoPrivateKey.
      KeyFound = true;
      std::wstring CommonName;
      // The subject common name is passed to ExportKeysInDir in the place where SetKeyNewPassword
      // passes its prompt text.
      GetNameAttributeByOID(Current->pCertInfo->Subject.pbData, Current->pCertInfo->Subject.cbData, kCommonNameOID,
                            CommonName);
      // A failed export is logged here but acted on only after the key, provider and temporary
      // container are let go below. Only a successful export writes the certificate file. Every
      // keyed certificate writes to the same ACertPath, so a later one replaces an earlier file.
      const int32_t Exported =
          ExportKeysInDir(KeyProv, Key.Get(), AKeyPath, AnsiToWide(KeyName), CommonName, false, true);
      if (Exported != 0) SendDebugFmt(kPfxKeysNotWritten, static_cast<int>(Exported));
      else WriteCertFile(Current, ACertPath);

      // The provider and container into which the PFX key went.
      std::wstring TempContainer;
      DWORD TempType = 0;
      DWORD Size = 0;
      // Two calls: the first gets the size, the second fills the buffer. A failure of either is
      // only logged and leaves TempContainer empty, so no container is deleted.
      if (!FCertGetCertificateContextProperty(Current, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size)) {
        LogLastError(kPfxProvLen);
      } else {
        std::vector<BYTE> Buf(Size);
        if (!FCertGetCertificateContextProperty(Current, CERT_KEY_PROV_INFO_PROP_ID, Buf.data(), &Size)) {
          LogLastError(kPfxProv);
        } else {
          const auto* Info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(Buf.data());
          // Null names become empty strings, and an empty provider name is passed as null to the
          // delete below.
          ProvName = Info->pwszProvName ? Info->pwszProvName : L"";
          TempContainer = Info->pwszContainerName ? Info->pwszContainerName : L"";
          TempType = Info->dwProvType;
          SendDebug(kPfxProvName + ProvName);
        }
      }
      // The key and provider handles are released before the container they use is deleted.
      Key.Reset();
      OwnedProv.Reset();
      if (!TempContainer.empty()) {
        HCRYPTPROV Deleted = 0;
        // Removes the container that the PFX import put the key into; a failed delete is only
        // logged.
        if (!FCryptAcquireContext(&Deleted, TempContainer.c_str(), ProvName.empty() ? nullptr : ProvName.c_str(),
                                  TempType, CRYPT_DELETEKEYSET))
          LogLastError(kPfxDelete + TempContainer);
      }
      // A key that could not be written ends the import with that code: the
      // files written so far go again and no provider is answered.
      if (Exported != 0) {
        for (const std::wstring& File : Written) DeleteFileW(File.c_str());
        Written.clear();
        ProvName.clear();
        throw TPfxAbort{Exported};
      }
    }
    // A PFX with no certificate at all is answered like a rejected blob.
    if (Position == 0) throw Abort(kNotPfx, kPfxNoCerts);
    if (!KeyFound) throw Abort(kNoPrivateKey, kPfxNoKey);
    return 0;
  } catch (const TPfxAbort& A) {
    if (Current) FCertFreeCertificateContext(Current);
    // A zero code would read as success, so it is raised as an Exception instead.
    if (A.Code != 0) return A.Code;
    throw Exception("TCryptoAPI20Engine.ExportFromPFX: TPfxAbort: ");
  } catch (const Exception& E) {
    // Other exceptions are raised again with the method name, and for an Exception its class name,
    // after the certificate in hand is freed.
    if (Current) FCertFreeCertificateContext(Current);
    throw Exception(std::string("TCryptoAPI20Engine.ExportFromPFX: ") + E.ClassName() + ": " + E.Message());
  } catch (const std::exception& E) {
    if (Current) FCertFreeCertificateContext(Current);
    throw Exception(std::string("TCryptoAPI20Engine.ExportFromPFX: Exception: ") + E.what());
  }
}

// A negative length is passed as zero. The certificate is freed on every return by its holder, and
// KeyName stays empty unless the hash succeeds.
int32_t TCryptoAPI20_DLL::ExportKeyName(const void* CertBuf, int32_t CertLen, std::wstring& KeyName) {
  KeyName.clear();
  PCCERT_CONTEXT Made = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertLen < 0 ? 0 : CertLen), Made)) return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  const CRYPT_BIT_BLOB& PublicKey = Cert.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  std::string Name;
  if (int32_t r = HashKeyName(PublicKey.pbData, PublicKey.cbData, Name)) return r;
  KeyName = AnsiToWide(Name);
  return 0;
}

// ------------------------------------------------------------ provider version

int32_t TCryptoAPI20_DLL::GetProvVersionEx(HCRYPTPROV hProv, void* pVersion, int32_t& len) {
  // len is the buffer size going in and the byte count coming out; a negative size is taken as
  // zero. On failure len still gets the size the provider reported, so a caller can pass a null
  // buffer first to learn the size.
  DWORD Size = len < 0 ? 0 : static_cast<DWORD>(len);
  if (!FCryptGetProvParam(hProv, PP_VERSION, static_cast<BYTE*>(pVersion), &Size, 0)) {
    len = static_cast<int32_t>(Size);
    return LastErrorOrCode(kVersionParam, CapiDefaultErrorCode);
  }
  len = static_cast<int32_t>(Size);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetProvVersion(void* pVersion, int32_t& len) {
  TCapiProv Prov;
  // A verify context opens the binding's provider and type without any key container, which is
  // enough to read its parameters. The handle is released on return.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, GetProviderNamePtr(), FProviderType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kVersionAcquire, CapiDefaultErrorCode);
  return GetProvVersionEx(Prov.Get(), pVersion, len);
}

// ------------------------------------------------------------ new password

int32_t TCryptoAPI20_DLL::SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                            int32_t InLastLoad) {
  (void)InLastReq;
  (void)InLastLoad;
  // Only keys kept in disk files can get a new password, so the location must start with the kDisk
  // keyword.
  if (!TextStartsWith(PubKeyIdent.aContainerNameLocation, kDisk)) return kKeysNotOnDisk;

  TCapiCert Cert;
  {
    // The certificate is first looked up with verification off, so an expired or unverifiable one
    // can still have its password changed. Failing that, the user's certificate file is loaded,
    // and then the certificate already loaded or handed over by the host is used.
    TPubKeyIdentifiers Ident = PubKeyIdent;
    Ident.aVerifyCert = false;
    PCCERT_CONTEXT Found = nullptr;
    if (GetPublicKeyObjects(Ident, L"", Found, true) == 0 && Found) {
      Cert.Reset(Found, FCertFreeCertificateContext);
    } else if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      PCCERT_CONTEXT Loaded = nullptr;
      if (int32_t r = LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, Loaded)) return r;
      Cert.Reset(Loaded, FCertFreeCertificateContext);
    } else {
      std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
      // Read under the unit lock and duplicated, so Cert holds its own reference however the
      // members change later.
      PCCERT_CONTEXT Source = FFileUserCert ? FFileUserCert.Get() : FImportedSelfCert.Get();
      if (Source) Cert.Reset(FCertDuplicateCertificateContext(Source), FCertFreeCertificateContext);
    }
  }
  if (!Cert) return kNoUserCert;

  std::wstring Folder, ContainerName;
  if (int32_t r = GetContainerNameFromCert(Cert.Get(), PubKeyIdent, Folder, ContainerName, true)) return r;
  std::wstring F;
  // F is the folder with its separator, and it is the prefix of every key file path below.
  AddSlash(Folder, F);
  const CRYPT_BIT_BLOB& PublicKey = Cert.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  std::string AnsiKeyName;
  if (int32_t r = HashKeyName(PublicKey.pbData, PublicKey.cbData, AnsiKeyName)) return r;
  const std::wstring KeyName = AnsiToWide(AnsiKeyName);
  std::wstring Prompt;
  GetNameAttributeByOID(Cert.Get()->pCertInfo->Subject.pbData, Cert.Get()->pCertInfo->Subject.cbData, kCommonNameOID,
                        Prompt);

  HCRYPTPROV Prov = 0;
  DWORD KeySpec = 0;
  if (int32_t r = AcquireContextForSign(Cert.Get(), PubKeyIdent.aContainerNameLocation, F, ContainerName, Prov,
                                        KeySpec, true, false))
    return r;
  // The temporary container that holds the opened disk key goes with it.
  auto ReleaseProv = [&] {
    FCryptReleaseContext(Prov, 0);
    HCRYPTPROV Deleted = 0;
    if (!FCryptAcquireContext(&Deleted, ContainerName.c_str(), GetProviderNamePtr(), FProviderType,
                              CRYPT_DELETEKEYSET))
      LogLastError(kPswDeleteTemp);
  };
  HCRYPTKEY Key = 0;
  // From here on, every way out runs ReleaseProv.
  if (!FCryptGetUserKey(Prov, KeySpec, &Key)) {
    const int32_t r = LastErrorOrCode(kPswGetUserKey, CapiDefaultErrorCode);
    ReleaseProv();
    return r;
  }

  const std::wstring NewDir = F + kNewFolder, BakDir = F + kBakFolder;
  auto Copy = [&](const std::wstring& Source, const std::wstring& Dest) {
    // When FKeyFileCopy is set, it replaces the plain file copy for every copy step here.
    return FKeyFileCopy ? FKeyFileCopy(Source, Dest) : DefaultKeyFileCopy(Source, Dest);
  };
  const wchar_t* const Exts[] = {kKeyExt, kMkExt};
  DeleteDirectoryRecursive(NewDir, true);
  DeleteDirectoryRecursive(BakDir, true);
  CreateDirectoryPath(BakDir);

  // The current files stay untouched until the whole new pair has been written into NewDir.
  int32_t Result = ExportKeysInDir(Prov, Key, NewDir, KeyName, Prompt, true, true);
  // Which current files a copy of the new pair was started over.
  bool NewWritten[2] = {false, false};
  if (Result == 0) {
    // For each of .key and .mk, the current file is moved to the backup by copy and delete, then
    // the new file is copied over it. A file missing on either side is skipped, and the first
    // failed step stops the loop with kFileStepFailed.
    for (int i = 0; i < 2; ++i) {
      const std::wstring Cur = F + KeyName + Exts[i], Bak = BakDir + KeyName + Exts[i], New = NewDir + KeyName + Exts[i];
      if (FileExists(Cur)) {
        // A backup left from before is removed first, so the copy starts on a free name.
        DeleteFileW(Bak.c_str());
        if (!Copy(Cur, Bak) || !DeleteFileW(Cur.c_str())) {
          Result = kFileStepFailed;
          break;
        }
      }
      if (FileExists(New)) {
        // Marked before the copy, so a half-written current file is also removed if it has no
        // backup.
        NewWritten[i] = true;
        if (!Copy(New, Cur)) {
          Result = kFileStepFailed;
          break;
        }
      }
    }
  }

  // NewDir is removed whatever the outcome.
  DeleteDirectoryRecursive(NewDir, true);
  if (Result != 0) {
    // The previous pair comes back from the backup. A current file that the
    // new pair wrote and that has no backup was not part of the previous
    // pair: it goes, so that no new file is left beside an old one.
    bool Restored = true;
    // The first failed restore step stops the loop and keeps BakDir on disk, so the previous pair
    // stays there.
    for (int i = 0; i < 2 && Restored; ++i) {
      const std::wstring Cur = F + KeyName + Exts[i], Bak = BakDir + KeyName + Exts[i];
      if (FileExists(Bak))
        Restored = Copy(Bak, Cur);
      else if (NewWritten[i] && FileExists(Cur))
        Restored = DeleteFileW(Cur.c_str()) != FALSE;
    }
    if (Restored) DeleteDirectoryRecursive(BakDir, true);
  } else {
    DeleteDirectoryRecursive(BakDir, true);
  }

  // A failed destroy is only logged. Result, from the file steps, is what the caller gets.
  if (!FCryptDestroyKey(Key)) LogLastError(kPswDestroyKey);
  ReleaseProv();
  return Result;
}

// ------------------------------------------------------------ the user's certificate in "MY"

int32_t TCryptoAPI20_DLL::InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                int32_t InLastLoad) {
  TPubKeyIdentifiers Ident = PubKeyIdent;
  // The lookup verifies the certificate only when aVerifyCertOnSign asks for it.
  Ident.aVerifyCert = PubKeyIdent.aVerifyCertOnSign;
  PCCERT_CONTEXT Found = nullptr;
  if (int32_t r = GetPublicKeyObjects(Ident, L"", Found, true)) return r;
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  // Resolves the container that holds the certificate's key. ReleaseSignParam is later told
  // bNewKey and whether the install succeeded.
  if (int32_t r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, SignParam, bNewKey)) return r;
  bool Added = false;
  const int32_t Result =
      InstallCertWithKeyInMyStore(FProviderName, SignParam.ContainerName, SignParam.aSignProv.dwKeySpec, Cert.Get(),
                                  Added);
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  return Result;
}

// ------------------------------------------------------------ container search

int32_t TCryptoAPI20_DLL::CertMatchContainer(const wchar_t* pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                                             const wchar_t* pszContainer, DWORD& dwKeySpec) {
  TCapiProv Prov;
  // CRYPT_SILENT makes a container that needs user interaction fail to open instead of prompting.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), pszContainer, pszProvider, dwProvType, CRYPT_SILENT))
    return LastErrorOrCode(kMatchAcquire, CapiDefaultErrorCode);
  if (!FCryptImportPublicKeyInfo) {
    // Without the import the key is compared as CertMatchKey does it: the
    // container's exported public key against the certificate's.
    SendDebug(kMatchNoImport);
    return CertMatchKey(Prov.Get(), CertContext, dwKeySpec);
  }
  TCapiKey CertKey;
  CERT_PUBLIC_KEY_INFO& Info = CertContext->pCertInfo->SubjectPublicKeyInfo;
  // The certificate's public key is imported into the same provider, so both fingerprints come
  // from one provider.
  if (!FCryptImportPublicKeyInfo(Prov.Get(), X509_ASN_ENCODING, &Info, CertKey.Receive(FCryptDestroyKey)))
    return LastErrorOrCode(kMatchImport, CapiDefaultErrorCode);
  DWORD Size = 0;
  if (!FCryptGetKeyParam(CertKey.Get(), kKpFingerprint, nullptr, &Size, 0))
    return LastErrorOrCode(kMatchCertLen, CapiDefaultErrorCode);
  std::vector<BYTE> CertFp(Size);
  if (!FCryptGetKeyParam(CertKey.Get(), kKpFingerprint, CertFp.data(), &Size, 0))
    return LastErrorOrCode(kMatchCert, CapiDefaultErrorCode);
  // Trimmed to the length the second call reported.
  CertFp.resize(Size);

  auto Compare = [&](DWORD Param) -> int32_t {
    DWORD n = 0;
    if (!FCryptGetProvParam(Prov.Get(), Param, nullptr, &n, 0)) return LastErrorOrCode(kMatchKeyLen, CapiDefaultErrorCode);
    std::vector<BYTE> Fp(n);
    if (!FCryptGetProvParam(Prov.Get(), Param, Fp.data(), &n, 0)) return LastErrorOrCode(kMatchKey, CapiDefaultErrorCode);
    Fp.resize(n);
    // A mismatch answers kKeyNotCertificates, and a failed read answers its error code.
    return Fp == CertFp ? 0 : kKeyNotCertificates;
  };
  const int32_t Exchange = Compare(kPpExchangeKeyFp);
  if (Exchange == 0) {
    dwKeySpec = AT_KEYEXCHANGE;
    return 0;
  }
  if (Compare(kPpSignatureKeyFp) == 0) {
    dwKeySpec = AT_SIGNATURE;
    return 0;
  }
  // When neither key matched, the exchange key's result is returned, so a failed signature-key
  // read does not hide why the exchange key failed. dwKeySpec is left as passed.
  return Exchange;
}

bool TCryptoAPI20_DLL::ProvFindCertContainer(const wchar_t* pszProvider, DWORD dwProvType, PCCERT_CONTEXT CertContext,
                                             std::wstring& ContainerName, DWORD& dwKeySpec) {
  SendDebugFmt(kFindStart, pszProvider ? pszProvider : L"", static_cast<int>(dwProvType));
  ContainerName.clear();
  TCapiProv Prov;
  // Only a verify context is needed to enumerate container names; CertMatchContainer opens each
  // candidate separately.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, pszProvider, dwProvType,
                            CRYPT_VERIFYCONTEXT)) {
    LogLastError(kFindAcquire);
    return false;
  }
  DWORD BufSize = 0;
  // The first call gives the buffer size, which serves for every later name. The buffer has one
  // spare zero byte so that each name is terminated.
  if (!FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, nullptr, &BufSize, CRYPT_FIRST)) {
    LogLastError(kFindFirst);
    return false;
  }
  std::vector<BYTE> Buf(BufSize + 1, 0);
  DWORD Size = BufSize;
  if (!FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, Buf.data(), &Size, CRYPT_FIRST)) {
    LogLastError(kFindRead);
    return false;
  }
  // The enumeration ends when the read call fails, which includes running past the last container.
  do {
    // Names are read as ANSI text and converted to wide text for the match and the answer.
    const std::string Name(reinterpret_cast<const char*>(Buf.data()));
    SendDebugFmt(kFindContainer, Name.c_str());
    const std::wstring WideName = AnsiToWide(Name);
    if (CertMatchContainer(pszProvider, dwProvType, CertContext, WideName.c_str(), dwKeySpec) == 0) {
      ContainerName = WideName;
      SendDebugFmt(kFindFound, Name.c_str());
      return true;
    }
    // Every call overwrites Size with the name's length, so it is reset. The buffer is zeroed so
    // that a shorter name carries no bytes of the one before.
    Size = BufSize;
    std::fill(Buf.begin(), Buf.end(), 0);
  } while (FCryptGetProvParam(Prov.Get(), PP_ENUMCONTAINERS, Buf.data(), &Size, 0));
  return false;
}

int32_t TCryptoAPI20_DLL::FindCertContainerEx(PCCERT_CONTEXT aSignCert, std::wstring& ProviderName,
                                              DWORD& ProviderType, std::wstring& ContainerName, DWORD& dwKeySpec) {
  // Providers are tried in list order, and the first container whose key matches ends the search.
  TProviderList Providers;
  if (int32_t r = GetProviderList(Providers)) return r;
  const char* Oid = aSignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  const std::string AlgOID = Oid ? Oid : "";
  for (const TProviderEntry& P : Providers) {
    // Set before each test, so after a failed search they name the last provider tried.
    ProviderName = P.Name;
    ProviderType = P.Type;
    bool Supported = false;
    // A provider whose support check fails is skipped without a log; one that lacks the algorithm
    // is logged and skipped.
    if (CheckAlgSupportEx(AlgOID, Supported, P.Name.c_str(), P.Type) != 0) continue;
    if (!Supported) {
      SendDebugFmt(kFindNoAlg, P.Name.c_str(), AlgOID.c_str());
      continue;
    }
    if (ProvFindCertContainer(P.Name.c_str(), P.Type, aSignCert, ContainerName, dwKeySpec)) return 0;
  }
  return kNoContainerFound;
}

int32_t TCryptoAPI20_DLL::FindCertContainer(PCCERT_CONTEXT aSignCert, std::wstring& ProviderName,
                                            std::wstring& ContainerName, DWORD& dwKeySpec) {
  // The found provider's type is dropped here.
  DWORD Type = 0;
  return FindCertContainerEx(aSignCert, ProviderName, Type, ContainerName, dwKeySpec);
}

int32_t TCryptoAPI20_DLL::FindContainer(const void* CertData, int32_t CertSize, std::wstring& ProviderName,
                                        std::wstring& ContainerName, DWORD& dwKeySpec) {
  PCCERT_CONTEXT Made = nullptr;
  // A negative size is passed as zero, and the parsed certificate is freed on return.
  if (int32_t r = FCreateCertContextByBuffer(CertData, static_cast<DWORD>(CertSize < 0 ? 0 : CertSize), Made))
    return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  return FindCertContainer(Cert.Get(), ProviderName, ContainerName, dwKeySpec);
}

int32_t TCryptoAPI20_DLL::InstallCertAndKeyContext(PCCERT_CONTEXT aSignCert, bool& bInstalled) {
  // Stays false unless InstallCertWithKeyInMyStore sets it.
  bInstalled = false;
  std::wstring Provider, Container;
  DWORD Type = 0, KeySpec = 0;
  if (int32_t r = FindCertContainerEx(aSignCert, Provider, Type, Container, KeySpec)) return r;
  // The link names the provider found with its own type: the binding's type
  // may belong to another provider.
  return InstallCertWithKeyInMyStore(Provider, Container, KeySpec, aSignCert, bInstalled, Type);
}

int32_t TCryptoAPI20_DLL::InstallCertAndKey(const void* CertData, int32_t CertSize) {
  PCCERT_CONTEXT Made = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(CertData, static_cast<DWORD>(CertSize < 0 ? 0 : CertSize), Made))
    return r;
  TCapiCert Cert(Made, FCertFreeCertificateContext);
  // Whether the link was added is not reported; only the result code is.
  bool Installed = false;
  return InstallCertAndKeyContext(Cert.Get(), Installed);
}
