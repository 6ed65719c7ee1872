// Key pairs kept in files on disk (".key" and ".mk" under a folder of a
// "DISK:" location), read back through temporary key containers, and a GOST
// key pair generated and carried into a token container: methods of
// TCryptoAPI20_DLL.
//
// What the files protect: the ".key" file is the provider's private-key blob
// encrypted under a random RC4 export key; the ".mk" file is that export key
// encrypted under an RC4 key derived from the MD5 hash of the password,
// unsalted. An empty password writes the private key in the clear (no
// ".mk"); that happens only when the user leaves the new password empty.
#include <cwchar>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Result codes of this unit.
constexpr int32_t kBadArgument = 23;         // empty password for the key derivation
// Result code set aside for CertMatchKey, which CheckOneKey calls after a successful import.
constexpr int32_t kKeyNotCertificates = 87;  // (CertMatchKey) the key is not the certificate's
constexpr int32_t kFileNotWritten = 89;
constexpr int32_t kFileNotRead = 90;
// TryKeyDir returns this when the ".key" file is absent and no container was made; the
// removable-drive scan treats it as "nothing here", so it never replaces a real failure from an
// earlier folder.
constexpr int32_t kNoKeyFile = 91;
// Returned when the password prompt gives -1, and when ExportKeysInDir is called without
// AskPassword.
constexpr int32_t kNoPassword = 92;
// The ".mk" blob did not import under the password-derived key, so no exchange key exists to open
// the ".key" blob.
constexpr int32_t kBadExchangeKey = 99;
// The ".key" blob did not import into the temporary container.
constexpr int32_t kBadKeyBlob = 100;

// The temporary containers of one folder: its name, then " 1", " 2", ...
constexpr int kMaxTemporaryContainers = 1000;

// CryptoPro values of the transfer into a container.
constexpr ALG_ID kCalgDhElSf = 0xAA24;     // the new key pair
constexpr ALG_ID kCalgDhElEphem = 0xAA25;  // the ephemeral exchange keys
constexpr ALG_ID kCalgProExport = 0x661F;  // KP_ALGID of the agreed keys
constexpr DWORD kKpHashOid = 103;
constexpr DWORD kKpDhOid = 106;
// Used only for the receiver's ephemeral key, which is made in the target container hProv.
constexpr DWORD kPregenFlags = CRYPT_EXPORTABLE | CRYPT_PREGEN;  // 0x41
// Provider parameter set on hProv with the Finish buffer just before the wrapped private key is
// imported.
constexpr DWORD kProvParamKeyImport = 107;

// Both extensions are appended to the same stem by DiskKeyFileNames, so a ".key" file and its
// ".mk" file always sit side by side.
const wchar_t kKeyExt[] = L".key";
const wchar_t kMkExt[] = L".mk";
// Common-name attribute of the certificate subject; its text is passed to the password prompt when
// a key file is read.
const char kCommonNameOID[] = "2.5.4.3";

// Each text names the failing step for LastErrorOrCode, LogLastError or SendDebug, so a logged
// code can be traced to one call.
const wchar_t kDeriveCreateHash[] = L"DeriveKeyFromPassword - FCryptCreateHash";
const wchar_t kDeriveHashData[] = L"DeriveKeyFromPassword - FCryptHashData";
const wchar_t kDeriveKey[] = L"DeriveKeyFromPassword - FCryptDeriveKey";
const wchar_t kDeriveDestroyHash[] = L"DeriveKeyFromPassword - FCryptDestroyHash";
const wchar_t kMasterGenKey[] = L"GetExportMasterKeys - CryptGenKey ExpKey";
const wchar_t kMasterDestroyPsw[] = L"GetExportMasterKeys - CryptDestroyKey PswKey";
const wchar_t kExport1[] = L"ExportOneKey - CryptExportKey1";
const wchar_t kExport2[] = L"ExportOneKey - CryptExportKey2";
const wchar_t kExportNoPassword[] = L"ExportKeysInDir - no password request: key not written";
const wchar_t kExportDestroyExp[] = L"ExportKeysInDir - CryptDestroyKey ExpKey";
const wchar_t kExportDestroyPsw[] = L"ExportKeysInDir - CryptDestroyKey PswKey";
const wchar_t kHashCreate[] = L"HashKeyName - FCryptCreateHash";
const wchar_t kHashData[] = L"HashKeyName - FCryptHashData";
const wchar_t kHashValue[] = L"HashKeyName - FCryptGetHashParam";
const wchar_t kCopyGet1[] = L"CopyDHKeyParam - FGetKeyParam (1)";
const wchar_t kCopyGet2[] = L"CopyDHKeyParam - FGetKeyParam (2)";
const wchar_t kCopySet[] = L"CopyDHKeyParam - FSetKeyParam";
const wchar_t kDiskTry[] = L"CheckAndAcquireContextDisk - try FCryptAcquireContext %ls(%ls): %ls";
const wchar_t kDiskOneKey[] = L"CheckAndAcquireContextDisk - CheckOneKey ";
const wchar_t kDiskAcquire[] = L"CheckAndAcquireContextDisk - CryptAcquireContext";
const wchar_t kDiskImportExp[] = L"CheckAndAcquireContextDisk - FCryptImportKey (ExpKey)";
const wchar_t kDiskImportKey[] = L"CheckAndAcquireContextDisk - FCryptImportKey (CryptKey)";
const wchar_t kDiskDestroyKey[] = L"CheckAndAcquireContextDisk - CryptDestroyKey CryptKey";
const wchar_t kDiskDestroyExp[] = L"CheckAndAcquireContextDisk - CryptDestroyKey ExpKey";
const wchar_t kDiskDestroyPsw[] = L"CheckAndAcquireContextDisk - CryptDestroyKey PswKey";
const wchar_t kDiskDelete[] = L"CheckAndAcquireContextDisk - Delete keys";
const wchar_t kDiskOneKeyResult[] = L"CheckAndAcquireContextDisk - CheckOneKey %ls (Result=%d)";
const wchar_t kGenAcquire[] = L"GenerateKeyAndWriteItInContext - CryptAcquireContext";
const wchar_t kGenKey[] = L"GenerateKeyAndWriteItInContext - CryptGenKey";
const wchar_t kGenReceiver[] = L"GenerateKeyAndWriteItInContext - CryptGenKey DHKeyReceiver";
const wchar_t kGenSender[] = L"GenerateKeyAndWriteItInContext - CryptGenKey DHKeySender";
const wchar_t kGenKpX[] = L"GenerateKeyAndWriteItInContext - CryptSetKeyParam KP_X";
const wchar_t kGenExport1[] = L"GenerateKeyAndWriteItInContext - CryptExportKey1";
const wchar_t kGenExport2[] = L"GenerateKeyAndWriteItInContext - CryptExportKey2";
const wchar_t kGenImport3[] = L"GenerateKeyAndWriteItInContext - CryptImportKey3";
const wchar_t kGenExport4[] = L"GenerateKeyAndWriteItInContext - CryptExportKey4";
const wchar_t kGenExport5[] = L"GenerateKeyAndWriteItInContext - CryptExportKey5";
const wchar_t kGenImport6[] = L"GenerateKeyAndWriteItInContext - CryptImportKey6";
const wchar_t kGenSetAlg[] = L"GenerateKeyAndWriteItInContext - CryptSetKeyParam 1";
const wchar_t kGenExport7[] = L"GenerateKeyAndWriteItInContext - CryptExportKey7";
const wchar_t kGenExport8[] = L"GenerateKeyAndWriteItInContext - CryptExportKey8";
const wchar_t kGenFinish[] = L"GenerateKeyAndWriteItInContext - CryptImport private Key (finish)";
const wchar_t kGenImport[] = L"GenerateKeyAndWriteItInContext - CryptImportKeyInThread";

// Counts only an existing non-directory: a folder with the key file's name counts as absent.
bool FileExists(const std::wstring& Name) {
  const DWORD A = GetFileAttributesW(Name.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Locale-aware comparison ignoring case, so "E:\Keys" and "e:\keys" are equal; the drive scan uses
// it to skip the folder it has already tried.
bool SameTextIgnoringCase(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}

// Key material in memory is wiped before it is freed, on every path.
struct TWipedBytes {
  // The destructor zeroes size() bytes before the vector frees them; because it runs on every
  // return, early error returns also wipe the blob.
  std::vector<BYTE> Data;
  ~TWipedBytes() { SecureZeroMemory(Data.data(), Data.size()); }
};

}  // namespace

// ------------------------------------------------------------ password keys

int32_t TCryptoAPI20_DLL::DeriveKeyFromPassword(HCRYPTPROV hProv, const std::wstring& Password, HCRYPTKEY& hKey) {
  // Cleared first, so the caller sees 0 on every failure path.
  hKey = 0;
  // Refused before any provider object is made; GetExportMasterKeys turns an empty password into a
  // clear export before it would get here.
  if (Password.empty()) return kBadArgument;
  HCRYPTHASH Hash = 0;
  // MD5 over the password bytes with no salt: the same password always yields the same RC4 key,
  // which lets the read path rebuild the key the write path used.
  if (!FCryptCreateHash(hProv, CALG_MD5, 0, 0, &Hash)) return LastErrorOrCode(kDeriveCreateHash, CapiDefaultErrorCode);
  // The hash covers the narrow text returned by WideToAnsi, not the UTF-16 characters.
  std::string Ansi = WideToAnsi(Password);
  int32_t Result = 0;
  if (!FCryptHashData(Hash, reinterpret_cast<const BYTE*>(Ansi.data()), static_cast<DWORD>(Ansi.size()), 0))
    Result = LastErrorOrCode(kDeriveHashData, CapiDefaultErrorCode);
  else if (!FCryptDeriveKey(hProv, CALG_RC4, Hash, CRYPT_EXPORTABLE, &hKey)) {
    Result = LastErrorOrCode(kDeriveKey, CapiDefaultErrorCode);
    hKey = 0;
  }
  // The narrow copy is wiped on both the success and the failure path before the hash goes.
  WipePassword(Ansi);
  // A failed destroy is only logged; the result stays that of the derivation.
  if (!FCryptDestroyHash(Hash)) LogLastError(kDeriveDestroyHash);
  return Result;
}

// Gives two keys: a fresh random RC4 key (hExpKey) that will wrap the private key, and the
// password key (hPswKey) that wraps hExpKey. A prompt result of -1 gives kNoPassword; an empty
// password gives 0 with both handles 0; otherwise both handles are set, or both are 0 with an
// error.
int32_t TCryptoAPI20_DLL::GetExportMasterKeys(HCRYPTPROV hProv, const std::wstring& aDir, const std::wstring& aPrompt,
                                              HCRYPTKEY& hExpKey, HCRYPTKEY& hPswKey, bool ChangePassword) {
  hExpKey = 0;
  hPswKey = 0;
  std::wstring Password;
  if (KeyPasswordPrompt(Password, aDir, aPrompt, true, ChangePassword, false) == -1) return kNoPassword;
  // Success with both handles 0: ExportKeysInDir reads this as "write the key in the clear".
  if (Password.empty()) return 0;  // the user chose no password
  int32_t Result = DeriveKeyFromPassword(hProv, Password, hPswKey);
  // Wiped whether or not the derivation succeeded.
  WipePassword(Password);
  if (Result != 0) return Result;
  // A new export key per call, so each ".key" file is wrapped under its own key.
  if (!FCryptGenKey(hProv, CALG_RC4, CRYPT_EXPORTABLE, &hExpKey)) {
    Result = LastErrorOrCode(kMasterGenKey, CapiDefaultErrorCode);
    hExpKey = 0;
    // The password key is dropped too, so the caller never gets one handle without the other.
    if (!FCryptDestroyKey(hPswKey)) LogLastError(kMasterDestroyPsw);
    hPswKey = 0;
  }
  return Result;
}

// ------------------------------------------------------------ writing

int32_t TCryptoAPI20_DLL::ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                       const std::wstring& FileName) {
  // First call asks only for the size, second fills the buffer. The second Size can be smaller, so
  // Size, not Data.size(), is what gets written.
  DWORD Size = 0;
  if (!CapiQuirks::ExportKeyBlob(*this, hKey, hExpKey, dwBlobType, nullptr, &Size))
    return LastErrorOrCode(kExport1, CapiDefaultErrorCode);
  // The blob may be a private key, wrapped or in the clear, so it lives in a wiped buffer.
  TWipedBytes Blob;
  Blob.Data.resize(Size);
  if (!CapiQuirks::ExportKeyBlob(*this, hKey, hExpKey, dwBlobType, Blob.Data.data(), &Size))
    return LastErrorOrCode(kExport2, CapiDefaultErrorCode);
  // WriteBufferToFile writes a temporary file and moves it into place: an
  // existing key file stays as it was when the new one cannot be written.
  if (!WriteBufferToFile(FileName, Blob.Data.data(), static_cast<int32_t>(Size))) return kFileNotWritten;
  return 0;
}

// Same folder and stem for both files: with Name "ab12" the pair is Folder + "ab12.key" and Folder
// + "ab12.mk", where Folder is Dir with the separator AddSlash supplies.
void TCryptoAPI20_DLL::DiskKeyFileNames(const std::wstring& Dir, const std::wstring& Name, std::wstring& KeyFile,
                                        std::wstring& MkFile) {
  std::wstring Folder;
  AddSlash(Dir, Folder);
  KeyFile = Folder + Name + kKeyExt;
  MkFile = Folder + Name + kMkExt;
}

// Order: password keys first, then the ".key" file, then the ".mk" file. A failure before the
// files are written leaves the disk untouched, and a failure on the ".mk" removes the ".key" just
// written.
int32_t TCryptoAPI20_DLL::ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, const std::wstring& aDir,
                                          const std::wstring& KeyName, const std::wstring& aPrompt,
                                          bool ChangePassword, bool AskPassword) {
  // A private key is written in the clear only when the user left the new
  // password empty on purpose: without the request no key is written.
  if (!AskPassword) {
    SendDebug(kExportNoPassword);
    return kNoPassword;
  }
  HCRYPTKEY ExpKey = 0, PswKey = 0;
  // A nonzero code here (cancelled prompt, derivation or generation failure) returns before any
  // folder or file is touched; 0 with ExpKey 0 means no password.
  if (int32_t r = GetExportMasterKeys(hProv, aDir, aPrompt, ExpKey, PswKey, ChangePassword)) return r;

  std::wstring KeyFile, MkFile, Folder;
  DiskKeyFileNames(aDir, KeyName, KeyFile, MkFile);
  AddSlash(aDir, Folder);
  // Makes the folder chain before writing; its result is not checked here.
  CreateDirectoryPath(Folder);
  int32_t Result = 0;
  // An existing key file is never overwritten: the result is NTE_EXISTS, and the password keys are
  // still destroyed below.
  if (FileExists(KeyFile)) {
    Result = static_cast<int32_t>(NTE_EXISTS);
  } else {
    // Wrapped under ExpKey; with ExpKey 0 the private-key blob goes to disk unencrypted.
    Result = ExportOneKey(hKey, ExpKey, PRIVATEKEYBLOB, KeyFile);
    if (Result == 0 && ExpKey != 0) {
      // The export key is wrapped under the password key as a SIMPLEBLOB into the ".mk" file.
      Result = ExportOneKey(ExpKey, PswKey, SIMPLEBLOB, MkFile);
      if (Result != 0) DeleteFileW(KeyFile.c_str());  // no half pair
    } else if (Result == 0) {
      // A leftover exchange-key file would make the new key unreadable.
      DeleteFileW(MkFile.c_str());
    }
  }
  // Both keys are destroyed on every path after GetExportMasterKeys succeeded.
  if (ExpKey && !FCryptDestroyKey(ExpKey)) LogLastError(kExportDestroyExp);
  if (PswKey && !FCryptDestroyKey(PswKey)) LogLastError(kExportDestroyPsw);
  return Result;
}

// Turns bytes (the certificate's public key on the read path) into a file stem: the SHA-1 digest
// as hex text, so the same key always maps to the same file name.
int32_t TCryptoAPI20_DLL::HashKeyName(const void* pData, DWORD DataLen, std::string& KeyName) {
  KeyName.clear();
  // TCapiHash destroys the hash through FCryptDestroyHash when it goes out of scope, so the early
  // returns do not leak it.
  TCapiHash Hash;
  // Uses the object's own provider, not a per-key container.
  if (!FCryptCreateHash(FProviderHandle.Get(), CALG_SHA1, 0, 0, Hash.Receive(FCryptDestroyHash)))
    return LastErrorOrCode(kHashCreate, CapiDefaultErrorCode);
  if (!FCryptHashData(Hash.Get(), static_cast<const BYTE*>(pData), DataLen, 0))
    return LastErrorOrCode(kHashData, CapiDefaultErrorCode);
  BYTE Digest[20];
  DWORD Size = sizeof Digest;
  if (!FCryptGetHashParam(Hash.Get(), HP_HASHVAL, Digest, &Size, 0))
    return LastErrorOrCode(kHashValue, CapiDefaultErrorCode);
  // The 20-byte digest (Size as returned by the provider) becomes the hex text.
  KeyName = BufferToHexText(Digest, static_cast<int32_t>(Size), static_cast<int32_t>(Size), static_cast<int32_t>(Size));
  return 0;
}

// ------------------------------------------------------------ reading

int32_t TCryptoAPI20_DLL::CheckAndAcquireContextDisk(PCCERT_CONTEXT pCert, const std::wstring& aDir,
                                                     std::wstring& ContainerName, HCRYPTPROV& hProv,
                                                     DWORD& dwKeySpec, bool bExportable) {
  // Only the subject public-key bits are hashed; the rest of the certificate does not affect the
  // file name.
  const CRYPT_BIT_BLOB& PublicKey = pCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  std::string AnsiName;
  if (int32_t r = HashKeyName(PublicKey.pbData, PublicKey.cbData, AnsiName)) return r;
  const std::wstring Name = AnsiToWide(AnsiName);
  SendDebugFmt(kDiskTry, aDir.c_str(), FProviderName.c_str(), Name.c_str());

  // One key file: imported into a new temporary container and matched with
  // the certificate; on failure the container is deleted again.
  auto CheckOneKey = [&](const std::wstring& KeyFile, const std::wstring& MkFile) -> int32_t {
    SendDebug(kDiskOneKey + KeyFile);
    hProv = 0;
    // Temporary container names: the first try uses no suffix, then "1", "2" and so on while the
    // name exists. If two names exist, i = 2 is used. Any other error ends at once; after 1000
    // tries the last NTE_EXISTS code is returned.
    for (int i = 0;; ++i) {
      EncodeKeyIdText(aDir, i == 0 ? std::wstring() : std::to_wstring(i), ContainerName);
      if (FCryptAcquireContext(&hProv, ContainerName.c_str(), GetProviderNamePtr(), FProviderType, CRYPT_NEWKEYSET))
        break;
      hProv = 0;
      const int32_t r = LastErrorOrCode(kDiskAcquire, CapiDefaultErrorCode);
      if (r != static_cast<int32_t>(NTE_EXISTS) || i + 1 >= kMaxTemporaryContainers) return r;
    }
    // Starts as kFileNotRead, so a failed read returns from the inner block with that code.
    int32_t Result = kFileNotRead;
    HCRYPTKEY Key = 0, ExpKey = 0, PswKey = 0;
    // Inner block whose early returns keep Result as set; the file buffers are wiped when it ends,
    // before the key handles are destroyed.
    [&] {
      TWipedBytes KeyData, MkData;
      if (!ReadFileToBytes(KeyFile, KeyData.Data)) return;
      // The ".mk" file is read only when present; without it ExpKey stays 0 and the ".key" blob is
      // imported as a clear key.
      if (FileExists(MkFile) && !ReadFileToBytes(MkFile, MkData.Data)) return;
      if (!MkData.Data.empty()) {
        std::wstring KeyName, Password;
        // The subject's common name is the key name shown by the password prompt.
        GetNameAttributeByOID(pCert->pCertInfo->Subject.pbData, pCert->pCertInfo->Subject.cbData, kCommonNameOID,
                              KeyName);
        if (KeyPasswordPrompt(Password, aDir, KeyName, false, bExportable, false) == -1) {
          Result = kNoPassword;
          return;
        }
        Result = DeriveKeyFromPassword(hProv, Password, PswKey);
        WipePassword(Password);
        if (Result != 0) return;
        // Unwrapping the ".mk" blob under the password key yields the export key that opens the
        // ".key" blob.
        if (!CapiQuirks::ImportKeyBlob(*this, hProv, MkData.Data.data(), static_cast<DWORD>(MkData.Data.size()),
                                       PswKey, 0, &ExpKey)) {
          LogLastError(kDiskImportExp);
          ExpKey = 0;
          Result = kBadExchangeKey;
          return;
        }
      }
      // The key is marked exportable only when bExportable is set.
      if (!CapiQuirks::ImportKeyBlob(*this, hProv, KeyData.Data.data(), static_cast<DWORD>(KeyData.Data.size()),
                                     ExpKey, bExportable ? CRYPT_EXPORTABLE : 0, &Key)) {
        LogLastError(kDiskImportKey);
        Key = 0;
        Result = kBadKeyBlob;
        return;
      }
      Result = 0;
    }();
    // Only the handles go; the imported key pair stays in the container, which CertMatchKey checks
    // next through hProv.
    if (Key && !FCryptDestroyKey(Key)) LogLastError(kDiskDestroyKey);
    if (ExpKey && !FCryptDestroyKey(ExpKey)) LogLastError(kDiskDestroyExp);
    if (PswKey && !FCryptDestroyKey(PswKey)) LogLastError(kDiskDestroyPsw);
    // Checks the container's key against the certificate and fills dwKeySpec.
    if (Result == 0) Result = CertMatchKey(hProv, pCert, dwKeySpec);
    // On any failure the temporary container is released and deleted, so failed tries leave no
    // containers and free their names. On success hProv and ContainerName pass to the caller.
    if (Result != 0) {
      FCryptReleaseContext(hProv, 0);
      hProv = 0;
      HCRYPTPROV Deleted = 0;
      if (!FCryptAcquireContext(&Deleted, ContainerName.c_str(), GetProviderNamePtr(), FProviderType,
                                CRYPT_DELETEKEYSET))
        LogLastError(kDiskDelete);
    }
    SendDebugFmt(kDiskOneKeyResult, KeyFile.c_str(), static_cast<int>(Result));
    return Result;
  };
  // Builds the two file names for one folder; with no ".key" file it returns kNoKeyFile without
  // creating a container.
  auto TryKeyDir = [&](const std::wstring& Dir) -> int32_t {
    std::wstring KeyFile, MkFile;
    DiskKeyFileNames(Dir, Name, KeyFile, MkFile);
    if (!FileExists(KeyFile)) return kNoKeyFile;
    return CheckOneKey(KeyFile, MkFile);
  };

  int32_t Result = TryKeyDir(aDir);
  if (Result == 0) return 0;
  // The same path on every removable drive.
  const size_t Slash = aDir.find(L'\\');
  if (Slash == std::wstring::npos) return Result;
  const std::wstring Rest = aDir.substr(Slash + 1);
  for (wchar_t Letter = L'a'; Letter <= L'z'; ++Letter) {
    const std::wstring Root = std::wstring(1, Letter) + L":\\";
    // Only removable drives are probed; GetDriveTypeW takes the "x:\" root form.
    if (GetDriveTypeW(Root.c_str()) != DRIVE_REMOVABLE) continue;
    const std::wstring Candidate = Root + Rest;
    // The folder already tried as aDir is skipped.
    if (SameTextIgnoringCase(Candidate, aDir)) continue;
    const int32_t r = TryKeyDir(Candidate);
    if (r == 0) return 0;
    // A real failure replaces the kept result, while kNoKeyFile never does. aDir kNoKeyFile, E:
    // kBadKeyBlob, F: kNoKeyFile returns kBadKeyBlob.
    if (r != kNoKeyFile) Result = r;
  }
  return Result;
}

// ------------------------------------------------------------ key transfer into a container

int32_t TCryptoAPI20_DLL::CopyDHKeyParam(DWORD dwParam, HCRYPTKEY hSrcKey, HCRYPTKEY hDstKey) {
  // Size query, then the value, then the same bytes set on the destination; FCryptSetKeyParam
  // takes no length, so the provider reads the value by its own format.
  DWORD Size = 0;
  if (!FCryptGetKeyParam(hSrcKey, dwParam, nullptr, &Size, 0)) return LastErrorOrCode(kCopyGet1, CapiDefaultErrorCode);
  std::vector<BYTE> Value(Size);
  if (!FCryptGetKeyParam(hSrcKey, dwParam, Value.data(), &Size, 0))
    return LastErrorOrCode(kCopyGet2, CapiDefaultErrorCode);
  if (!FCryptSetKeyParam(hDstKey, dwParam, Value.data(), 0)) return LastErrorOrCode(kCopySet, CapiDefaultErrorCode);
  return 0;
}

// Makes the new key pair in a verify-only context, then moves it into hProv wrapped. An ephemeral
// key in each context (receiver in hProv, sender in Temp) takes the other's public blob, so both
// sides hold an agreed key with the same KP_ALGID. The private key is exported under the sender's
// agreed key and imported into hProv under the receiver's, so it never enters the container in the
// clear.
int32_t TCryptoAPI20_DLL::GenerateKeyAndWriteItInContext(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwFlags,
                                                         HCRYPTKEY* phKey) {
  (void)dwKeySpec;  // named by the caller's log only
  HCRYPTPROV Temp = 0;
  HCRYPTKEY NewKey = 0, Receiver = 0, Sender = 0, ReceiverAgreed = 0, SenderAgreed = 0;
  std::vector<BYTE> SenderPublic, ReceiverPublic;
  // Holds the wrapped private key; wiped when the routine ends.
  TWipedBytes Wrapped;
  // Each step ends the routine with its code; the clean-up below runs always.
  auto Run = [&]() -> int32_t {
    // A verify context has no stored container, so NewKey exists only until Temp is released.
    if (!FCryptAcquireContext(&Temp, nullptr, GetProviderNamePtr(), FProviderType, CRYPT_VERIFYCONTEXT)) {
      Temp = 0;
      return LastErrorOrCode(kGenAcquire, CapiDefaultErrorCode);
    }
    // CRYPT_EXPORTABLE is forced onto the caller's flags because the key must be exported below.
    if (!FCryptGenKey(Temp, kCalgDhElSf, dwFlags | CRYPT_EXPORTABLE, &NewKey))
      return LastErrorOrCode(kGenKey, CapiDefaultErrorCode);
    if (!FCryptGenKey(hProv, kCalgDhElEphem, kPregenFlags, &Receiver))
      return LastErrorOrCode(kGenReceiver, CapiDefaultErrorCode);
    if (!FCryptGenKey(Temp, kCalgDhElEphem, CRYPT_EXPORTABLE, &Sender))
      return LastErrorOrCode(kGenSender, CapiDefaultErrorCode);
    // The receiver takes the sender's hash and DH parameters, then KP_X is set with no value; both
    // happen before any public blob is exported.
    if (int32_t r = CopyDHKeyParam(kKpHashOid, Sender, Receiver)) return r;
    if (int32_t r = CopyDHKeyParam(kKpDhOid, Sender, Receiver)) return r;
    if (!FCryptSetKeyParam(Receiver, KP_X, nullptr, 0)) return LastErrorOrCode(kGenKpX, CapiDefaultErrorCode);

    DWORD Size = 0;
    if (!FCryptExportKey(Sender, 0, PUBLICKEYBLOB, 0, nullptr, &Size))
      return LastErrorOrCode(kGenExport1, CapiDefaultErrorCode);
    SenderPublic.resize(Size);
    if (!FCryptExportKey(Sender, 0, PUBLICKEYBLOB, 0, SenderPublic.data(), &Size))
      return LastErrorOrCode(kGenExport2, CapiDefaultErrorCode);
    // Agreed key on the container side: the sender's public blob imported under the receiver key.
    if (!FCryptImportKey(hProv, SenderPublic.data(), Size, Receiver, 0, &ReceiverAgreed))
      return LastErrorOrCode(kGenImport3, CapiDefaultErrorCode);
    Size = 0;
    if (!FCryptExportKey(Receiver, 0, PUBLICKEYBLOB, 0, nullptr, &Size))
      return LastErrorOrCode(kGenExport4, CapiDefaultErrorCode);
    ReceiverPublic.resize(Size);
    if (!FCryptExportKey(Receiver, 0, PUBLICKEYBLOB, 0, ReceiverPublic.data(), &Size))
      return LastErrorOrCode(kGenExport5, CapiDefaultErrorCode);
    // The mirror agreement in Temp: the receiver's public blob imported under the sender key.
    if (!FCryptImportKey(Temp, ReceiverPublic.data(), Size, Sender, 0, &SenderAgreed))
      return LastErrorOrCode(kGenImport6, CapiDefaultErrorCode);

    // Both agreed keys get the same algorithm, so a blob wrapped by one can be unwrapped by the
    // other.
    const ALG_ID Export = kCalgProExport;
    if (!FCryptSetKeyParam(SenderAgreed, KP_ALGID, reinterpret_cast<const BYTE*>(&Export), 0))
      return LastErrorOrCode(kGenSetAlg, CapiDefaultErrorCode);
    if (!FCryptSetKeyParam(ReceiverAgreed, KP_ALGID, reinterpret_cast<const BYTE*>(&Export), 0))
      return LastErrorOrCode(kGenSetAlg, CapiDefaultErrorCode);

    Size = 0;
    // Size query and then the export of the new key wrapped under the sender's agreed key.
    if (!FCryptExportKey(NewKey, SenderAgreed, PRIVATEKEYBLOB, 0, nullptr, &Size))
      return LastErrorOrCode(kGenExport7, CapiDefaultErrorCode);
    Wrapped.Data.resize(Size);
    if (!FCryptExportKey(NewKey, SenderAgreed, PRIVATEKEYBLOB, 0, Wrapped.Data.data(), &Size))
      return LastErrorOrCode(kGenExport8, CapiDefaultErrorCode);

    BYTE Finish[20] = {4};
    if (!FCryptSetProvParam(hProv, kProvParamKeyImport, Finish, 0))
      return LastErrorOrCode(kGenFinish, CapiDefaultErrorCode);
    // A token provider takes the key on a worker thread (the need-thread flag).
    if (!CryptImportKeyInThread(hProv, Wrapped.Data.data(), Size, ReceiverAgreed, 0, phKey))
      return LastErrorOrCode(kGenImport, CapiDefaultErrorCode);
    return 0;
  };
  const int32_t Result = Run();
  // Zero handles are skipped and destroy failures are ignored; Temp is released only after its
  // keys are destroyed.
  for (HCRYPTKEY K : {SenderAgreed, ReceiverAgreed, Sender, Receiver, NewKey})
    if (K) FCryptDestroyKey(K);
  if (Temp) FCryptReleaseContext(Temp, 0);
  return Result;
}
