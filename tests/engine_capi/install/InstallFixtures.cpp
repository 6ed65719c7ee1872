/*
 * Helpers for the install tests that make RSA key containers with self-signed certificates, look
 * up and remove certificates in the user's MY store, and manage per-process scratch folders. A
 * shim can replace the key- and provider-parameter slots of a TCryptoAPI20_DLL. KP_CERTIFICATE is
 * answered by finding, among certificates registered with ShimKnowsCertificate, the one whose
 * public key matches. Parameter 107 and provider parameters 211 and 212 are answered with a SHA-1
 * of the public key. GKnown is shared between threads under GShimLock, so certificates should be
 * registered before the shimmed calls run and forgotten afterwards. Every other parameter is
 * passed on to the real CryptoAPI function.
 */
#include "InstallFixtures.h"

#include <algorithm>
#include <mutex>

#include "RGenUtil.h"

// The one provider used for every container, verify context and certificate key link made here.
const wchar_t kRsaProvider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

namespace {

std::mutex GShimLock;
// DER copies of the certificates the shim can answer with, searched in the order they were added.
std::vector<TBytes> GKnown;

// The key blob after its BLOBHEADER (RSAPUBKEY and modulus): the same for a
// key in either slot and for the key of a certificate.
bool PublicBody(HCRYPTKEY Key, TBytes& Body) {
  // Two-call pattern: the first export only reports the size. The n < sizeof(BLOBHEADER) check
  // keeps the assign inside the blob.
  DWORD n = 0;
  if (!CryptExportKey(Key, 0, PUBLICKEYBLOB, 0, nullptr, &n)) return false;
  TBytes Blob(n);
  if (!CryptExportKey(Key, 0, PUBLICKEYBLOB, 0, Blob.data(), &n) || n < sizeof(BLOBHEADER)) return false;
  Body.assign(Blob.begin() + sizeof(BLOBHEADER), Blob.begin() + n);
  return true;
}

// Imports the certificate's public key into a verify-only context, with no container, and exports
// it like PublicBody so both byte strings can be compared. Returns false if the DER does not
// parse. The key, the context and the certificate are freed on each path that created them.
bool CertBody(const TBytes& Der, TBytes& Body) {
  PCCERT_CONTEXT C = CertOf(Der);
  if (!C) return false;
  HCRYPTPROV P = 0;
  bool Ok = false;
  if (CryptAcquireContextW(&P, nullptr, kRsaProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    HCRYPTKEY K = 0;
    if (CryptImportPublicKeyInfo(P, X509_ASN_ENCODING, &C->pCertInfo->SubjectPublicKeyInfo, &K)) {
      Ok = PublicBody(K, Body);
      CryptDestroyKey(K);
    }
    CryptReleaseContext(P, 0);
  }
  CertFreeCertificateContext(C);
  return Ok;
}

// Follows the CryptoAPI size protocol. The needed size is always written back, and a null buffer
// is a size query that succeeds. For example, a 20-byte value with *pdwDataLen of 16 sets it to 20
// and fails with ERROR_MORE_DATA.
BOOL Answer(const TBytes& Value, BYTE* pbData, DWORD* pdwDataLen) {
  // Read before the line below overwrites the same in/out length.
  const DWORD Room = *pdwDataLen;
  *pdwDataLen = static_cast<DWORD>(Value.size());
  if (!pbData) return TRUE;
  if (Room < Value.size()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(Value.begin(), Value.end(), pbData);
  return TRUE;
}

// A 20-byte SHA-1 of the public body, computed with the default provider (0).
bool Fingerprint(HCRYPTKEY Key, TBytes& Fp) {
  TBytes Body;
  if (!PublicBody(Key, Body)) return false;
  Fp.assign(20, 0);
  DWORD n = 20;
  return CryptHashCertificate(0, CALG_SHA1, 0, Body.data(), static_cast<DWORD>(Body.size()), Fp.data(), &n) != FALSE;
}

BOOL WINAPI GostLikeGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwParam == KP_CERTIFICATE) {
    TBytes Body;
    if (!PublicBody(hKey, Body)) return FALSE;
    std::lock_guard<std::mutex> Lock(GShimLock);
    for (const TBytes& Der : GKnown) {
      TBytes Other;
      // The first registered certificate with the same key wins. The lock is held for the whole
      // search.
      if (CertBody(Der, Other) && Other == Body) return Answer(Der, pbData, pdwDataLen);
    }
    SetLastError(static_cast<DWORD>(NTE_NOT_FOUND));
    return FALSE;
  }
  // Parameter 107 is answered with the key's fingerprint instead of going to the real call.
  if (dwParam == 107) {
    TBytes Fp;
    if (!Fingerprint(hKey, Fp)) return FALSE;
    return Answer(Fp, pbData, pdwDataLen);
  }
  return CryptGetKeyParam(hKey, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL WINAPI GostLikeGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwParam == 211 || dwParam == 212) {
    HCRYPTKEY Key = 0;
    // 212 takes the exchange key and 211 the signature key. The handle is destroyed before
    // answering either way.
    if (!CryptGetUserKey(hProv, dwParam == 212 ? AT_KEYEXCHANGE : AT_SIGNATURE, &Key)) return FALSE;
    TBytes Fp;
    const bool Ok = Fingerprint(Key, Fp);
    CryptDestroyKey(Key);
    if (!Ok) return FALSE;
    return Answer(Fp, pbData, pdwDataLen);
  }
  return CryptGetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags);
}

}  // namespace

// Failure is ignored, so deleting a container that does not exist is harmless.
void DeleteContainer(const std::wstring& Name) {
  HCRYPTPROV H = 0;
  CryptAcquireContextW(&H, Name.c_str(), kRsaProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

PCCERT_CONTEXT CertOf(const TBytes& Der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
}

TContainerCert MakeContainerCert(const std::wstring& Base, DWORD KeySpec, const std::vector<std::string>& Usages) {
  TContainerCert C;
  // The process id suffix keeps containers of processes running at the same time apart. The delete
  // below clears one left by an earlier run.
  C.Name = Base + L"_" + std::to_wstring(GetCurrentProcessId());
  C.KeySpec = KeySpec;
  DeleteContainer(C.Name);
  HCRYPTPROV H = 0;
  // Each early return hands back C with Ok still false and Der empty.
  if (!CryptAcquireContextW(&H, C.Name.c_str(), kRsaProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return C;
  HCRYPTKEY K = 0;
  // The upper 16 bits carry the key length, 1024 bits. The lower bits carry the flags.
  const bool Made = CryptGenKey(H, KeySpec, (1024u << 16) | CRYPT_EXPORTABLE, &K) != FALSE;
  if (K) CryptDestroyKey(K);
  // The key is kept only once the context that made it is released.
  CryptReleaseContext(H, 0);
  if (!Made) return C;

  const std::wstring Subject = L"CN=" + C.Name;
  // The encoded subject must fit 512 bytes, or CertStrToNameW fails and no certificate is made.
  BYTE NameBuf[512];
  DWORD NameSize = sizeof NameBuf;
  if (!CertStrToNameW(X509_ASN_ENCODING, Subject.c_str(), CERT_X500_NAME_STR, nullptr, NameBuf, &NameSize, nullptr))
    return C;
  CERT_NAME_BLOB NameBlob{NameSize, NameBuf};
  // Names the container and slot whose key signs the certificate, so the certificate is tied to
  // that key.
  CRYPT_KEY_PROV_INFO Prov{};
  Prov.pwszContainerName = const_cast<wchar_t*>(C.Name.c_str());
  Prov.pwszProvName = const_cast<wchar_t*>(kRsaProvider);
  Prov.dwProvType = PROV_RSA_FULL;
  Prov.dwKeySpec = KeySpec;

  std::vector<LPSTR> Ids;
  // The pointers refer into Usages, which outlives every use below.
  for (const std::string& U : Usages) Ids.push_back(const_cast<LPSTR>(U.c_str()));
  CERT_ENHKEY_USAGE Usage{static_cast<DWORD>(Ids.size()), Ids.data()};
  TBytes Encoded;
  CERT_EXTENSION Ext{};
  CERT_EXTENSIONS Exts{0, &Ext};
  // The enhanced key usage extension is built only when usages are given. Otherwise no extensions
  // are passed.
  if (!Usages.empty()) {
    DWORD n = 0;
    CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &Usage, nullptr, &n);
    Encoded.resize(n);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &Usage, Encoded.data(), &n)) return C;
    Ext.pszObjId = const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE);
    Ext.Value = {n, Encoded.data()};
    Exts.cExtension = 1;
  }
  PCCERT_CONTEXT Cert =
      CertCreateSelfSignCertificate(0, &NameBlob, 0, &Prov, nullptr, nullptr, nullptr, Usages.empty() ? nullptr : &Exts);
  if (!Cert) return C;
  // The DER is copied out before the context that owns it is freed.
  C.Der.assign(Cert->pbCertEncoded, Cert->pbCertEncoded + Cert->cbCertEncoded);
  CertFreeCertificateContext(Cert);
  C.Ok = true;
  return C;
}

void ShimKnowsCertificate(const TBytes& Der) {
  std::lock_guard<std::mutex> Lock(GShimLock);
  GKnown.push_back(Der);
}

void ShimForgetCertificates() {
  std::lock_guard<std::mutex> Lock(GShimLock);
  GKnown.clear();
}

// Only these two slots of B are overwritten. B keeps them until something sets them back.
void InstallGostLikeSlots(TCryptoAPI20_DLL& B) {
  B.FCryptGetKeyParam = GostLikeGetKeyParam;
  B.FCryptGetProvParam = GostLikeGetProvParam;
}

// CERT_FIND_EXISTING matches this exact certificate. The caller frees the returned context. Null
// comes back when the store cannot be opened, the DER does not parse, or there is no match.
PCCERT_CONTEXT FindInMy(const TBytes& Der) {
  HCERTSTORE My = CertOpenSystemStoreW(0, L"MY");
  if (!My) return nullptr;
  PCCERT_CONTEXT C = CertOf(Der);
  PCCERT_CONTEXT Found =
      C ? CertFindCertificateInStore(My, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, C, nullptr)
        : nullptr;
  if (C) CertFreeCertificateContext(C);
  CertCloseStore(My, 0);
  return Found;
}

void RemoveFromMy(const TBytes& Der) {
  HCERTSTORE My = CertOpenSystemStoreW(0, L"MY");
  if (!My) return;
  PCCERT_CONTEXT C = CertOf(Der);
  // Each search restarts from the beginning. CertDeleteCertificateFromStore frees the context it
  // is given, so looping removes every copy.
  for (;;) {
    PCCERT_CONTEXT Found =
        C ? CertFindCertificateInStore(My, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, C, nullptr)
          : nullptr;
    if (!Found) break;
    CertDeleteCertificateFromStore(Found);
  }
  if (C) CertFreeCertificateContext(C);
  CertControlStore(My, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(My, 0);
}

bool ReadKeyProvInfo(PCCERT_CONTEXT Cert, std::wstring& Container, std::wstring& Provider, DWORD& Type,
                     DWORD& KeySpec) {
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return false;
  TBytes Buf(n);
  if (!CertGetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, Buf.data(), &n)) return false;
  // The structure's string pointers point into Buf, so they are copied into the outputs here. A
  // null name becomes an empty string.
  const auto* Info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(Buf.data());
  Container = Info->pwszContainerName ? Info->pwszContainerName : L"";
  Provider = Info->pwszProvName ? Info->pwszProvName : L"";
  Type = Info->dwProvType;
  KeySpec = Info->dwKeySpec;
  return true;
}

std::wstring ScratchFolder(const std::wstring& Name) {
  wchar_t Temp[MAX_PATH];
  GetTempPathW(MAX_PATH, Temp);
  // The path is the temp folder plus capi_install_<pid>\\Name\\. The trailing backslash lets
  // FilesIn append "*" directly.
  const std::wstring F = std::wstring(Temp) + L"capi_install_" + std::to_wstring(GetCurrentProcessId()) + L"\\" +
                         Name + L"\\";
  // Deleting first means every call returns an empty folder.
  DeleteDirectoryRecursive(F, true);
  CreateDirectoryPath(F);
  return F;
}

void RemoveScratch(const std::wstring& Folder) { DeleteDirectoryRecursive(Folder, true); }

bool FileThere(const std::wstring& Name) {
  const DWORD A = GetFileAttributesW(Name.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Folder must end with a backslash. Subfolders, "." and ".." included, are skipped. A missing
// folder gives an empty list.
std::vector<std::wstring> FilesIn(const std::wstring& Folder) {
  std::vector<std::wstring> Names;
  WIN32_FIND_DATAW D;
  HANDLE h = FindFirstFileW((Folder + L"*").c_str(), &D);
  if (h == INVALID_HANDLE_VALUE) return Names;
  do {
    if (!(D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) Names.push_back(D.cFileName);
  } while (FindNextFileW(h, &D));
  FindClose(h);
  // Sorted so tests can compare against a fixed list.
  std::sort(Names.begin(), Names.end());
  return Names;
}
