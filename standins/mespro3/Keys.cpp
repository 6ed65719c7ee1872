// Key containers, key files, passwords, tokens, and the key material that the
// toolkit holds for signing and decryption.
//
// Key file "<name>.key" (little-endian 32-bit numbers):
//   "MP3KEY01", protection (0 none, 1 container password, 2 key-file password),
//   public key length, PUBLICKEYBLOB, salt (16), IV (8), body length, body.
// The body is the PRIVATEKEYBLOB, 3DES-CBC-encrypted under the first 24 bytes of
// SHA-256(salt || password) when the file is protected, else the blob itself.
#include "Keys.h"
#include <algorithm>
#include <cstring>
#include <map>

#include "EphemeralKeys.h"

namespace mp3 {
namespace {

// ReadKeyFile requires these eight bytes at the start of a file, and WriteKeyFile writes them
// first.
const char kMagic[8] = {'M', 'P', '3', 'K', 'E', 'Y', '0', '1'};
// SplitToken compares these against the upper-cased start of a path; the first word that matches
// is used.
const char* const kTokenWords[] = {"ETOKEN", "RUTOKEN", "IKEY", "PKCS11"};

// AskPassword sets this just before calling the key-file password callback, and
// GetKeyFileNameForPassword returns it. A callback running on the same thread therefore sees the
// file being asked for.
thread_local std::string tKeyFileForPassword;

// Guarded by its own mutex, separate from the material lock that guards the loaded keys.
struct KeysState {
  std::mutex lock;
  KeyPtr pending;  // the key made by the last NewKeysGenerationEx
  std::map<std::string, bool> loggedIn;  // token folder (upper case) -> logged in
};
// A function-local static, so it is built on first use whatever the order of static
// initialisation.
KeysState& TheKeys() {
  static KeysState s;
  return s;
}

// Writes little-endian. Example: 0x01020304 becomes 04 03 02 01.
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
// Advances at only when all four bytes are present.
bool GetU32(const Bytes& b, size_t& at, uint32_t& v) {
  if (at + 4 > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  at += 4;
  return true;
}
// Rejects an n larger than the whole buffer before adding it to at. Like GetU32, it advances at
// only on success.
bool GetBytes(const Bytes& b, size_t& at, size_t n, Bytes& out) {
  if (n > b.size() || at + n > b.size()) return false;
  out.assign(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
  at += n;
  return true;
}

// Each char is cast to unsigned char first, because toupper on a negative char value is undefined.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// 3DES key of a password: PLAINTEXTKEYBLOB of SHA-256(salt || password)[0..24].
HCRYPTKEY PasswordKey(const Bytes& salt, const Bytes& iv, const std::string& password) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(AesProvider(), CALG_SHA_256, 0, 0, &h)) return 0;
  CryptHashData(h, salt.data(), static_cast<DWORD>(salt.size()), 0);
  CryptHashData(h, reinterpret_cast<const BYTE*>(password.data()), static_cast<DWORD>(password.size()), 0);
  BYTE digest[32];
  DWORD n = sizeof digest;
  BOOL ok = CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
  CryptDestroyHash(h);
  if (!ok) return 0;
  struct {
    BLOBHEADER hdr;
    DWORD size;
    BYTE key[24];
  } blob{{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_3DES}, 24, {}};
  memcpy(blob.key, digest, 24);
  HCRYPTKEY k = 0;
  if (!CryptImportKey(AesProvider(), reinterpret_cast<BYTE*>(&blob), sizeof blob, 0, 0, &k)) return 0;
  SecureZeroMemory(&blob, sizeof blob);
  SecureZeroMemory(digest, sizeof digest);
  DWORD mode = CRYPT_MODE_CBC;
  // The IV must be one 3DES block of 8 bytes. SealKey makes it that size, and ReadKeyFile reads
  // exactly 8 bytes.
  CryptSetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0);
  CryptSetKeyParam(k, KP_IV, const_cast<BYTE*>(iv.data()), 0);
  return k;
}

bool IsDir(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// An empty string stays empty, so WithSlash("") + name is just the name.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

// Creates the parent folders first. Trailing separators are trimmed, and recursion stops at a
// drive root such as "C:" or at a leading separator. Example: "C:\a\b\" becomes "C:\a\b", which
// first makes "C:\a". The parent call's result is ignored; the final CreateDirectoryA decides, and
// an existing folder counts as success.
bool MakeDirs(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  if (d.empty() || IsDir(d)) return true;
  size_t cut = d.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0 && d[cut - 1] != ':') MakeDirs(d.substr(0, cut));
  return CreateDirectoryA(d.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Loads a PRIVATEKEYBLOB into a fresh ephemeral provider, in both key slots
// (Quirk: low-level CMS signing under Wine was seen to use the signature slot
// whatever key spec the signer names).
KeyPtr ImportPrivate(const Bytes& blob, const Bytes& pub, const std::string& file) {
  if (blob.size() < sizeof(BLOBHEADER)) return nullptr;
  auto k = std::make_shared<LoadedKey>();
  if (!CryptAcquireContextW(&k->prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return nullptr;
  Bytes b = blob;
  for (ALG_ID alg : {static_cast<ALG_ID>(CALG_RSA_KEYX), static_cast<ALG_ID>(CALG_RSA_SIGN)}) {
    reinterpret_cast<BLOBHEADER*>(b.data())->aiKeyAlg = alg;
    HCRYPTKEY h = 0;
    const bool imported = CryptImportKey(k->prov, b.data(), static_cast<DWORD>(b.size()), 0, CRYPT_EXPORTABLE, &h);
    ForgetEphemeralImports();  // the key is this process's alone
    if (!imported) {
      // The plaintext copy is wiped before every return.
      SecureZeroMemory(b.data(), b.size());
      return nullptr;
    }
    CryptDestroyKey(h);
  }
  SecureZeroMemory(b.data(), b.size());
  k->publicBlob = pub;
  k->file = file;
  return k;
}

}  // namespace

// Releases the provider that ImportPrivate acquired for this key.
LoadedKey::~LoadedKey() {
  if (prov) CryptReleaseContext(prov, 0);
}

// Acquired once, through a thread-safe static initialiser. If acquisition fails, 0 is returned
// from then on and the Crypt calls made with it fail.
HCRYPTPROV AesProvider() {
  static HCRYPTPROV prov = [] {
    HCRYPTPROV p = 0;
    CryptAcquireContextW(&p, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
    return p;
  }();
  return prov;
}

// Drops the pending key and every token login flag. Keys already loaded into the material are left
// alone.
void ResetKeys() {
  std::lock_guard<std::mutex> g(TheKeys().lock);
  TheKeys().pending.reset();
  TheKeys().loggedIn.clear();
}

// --- token paths ------------------------------------------------------------

bool SplitToken(const std::string& path, TokenPath& t) {
  std::string up = Upper(path);
  for (const char* w : kTokenWords) {
    size_t n = strlen(w);
    if (up.compare(0, n, w) != 0) continue;
    size_t colon = path.find(':', n);
    if (colon == std::string::npos) return false;
    t.word = w;
    std::string digits = path.substr(n, colon - n);
    t.slot = -1;
    // Slot stays -1 when the text between the word and the colon is empty or is not all digits.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) t.slot = atoi(digits.c_str());
    t.rest = path.substr(colon + 1);
    while (!t.rest.empty() && (t.rest[0] == '\\' || t.rest[0] == '/')) t.rest.erase(0, 1);
    // The process environment as it is now (the C run-time's copy would miss
    // later changes).
    char root[MAX_PATH] = "";
    DWORD got = GetEnvironmentVariableA("MESPRO3_TOKENS", root, MAX_PATH);
    // The folder is empty when the variable is unset, when its value does not fit the buffer (got
    // is then the size it needs), or when there is no slot.
    t.folder = (got > 0 && got < MAX_PATH && t.slot >= 0) ? WithSlash(root) + w + std::to_string(t.slot) : std::string();
    return true;
  }
  return false;
}

// A path that is not a token path comes back unchanged. A token path with no folder comes back
// empty, which callers treat as unusable.
std::string LocalPath(const std::string& path) {
  TokenPath t;
  if (!SplitToken(path, t)) return path;
  if (t.folder.empty()) return std::string();
  return t.rest.empty() ? t.folder : WithSlash(t.folder) + t.rest;
}

// Reads the key from the [token] section of token.ini. A missing file or key gives an empty
// string, and values are cut to 511 characters.
std::string TokenIni(const TokenPath& t, const char* key) {
  char value[512] = "";
  std::string ini = WithSlash(t.folder) + "token.ini";
  GetPrivateProfileStringA("token", key, "", value, sizeof value, ini.c_str());
  return value;
}

bool TokenPresent(const TokenPath& t) {
  return !t.folder.empty() && GetFileAttributesA((WithSlash(t.folder) + "token.ini").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// --- key files --------------------------------------------------------------

bool ReadKeyFile(const std::string& file, KeyFile& k) {
  Bytes b;
  if (!ReadWholeFile(file, b) || b.size() < 8 || memcmp(b.data(), kMagic, 8) != 0) return false;
  size_t at = 8;
  uint32_t prot = 0, pubLen = 0, bodyLen = 0;
  if (!GetU32(b, at, prot) || !GetU32(b, at, pubLen) || !GetBytes(b, at, pubLen, k.pub) ||
      !GetBytes(b, at, 16, k.salt) || !GetBytes(b, at, 8, k.iv) || !GetU32(b, at, bodyLen) ||
      !GetBytes(b, at, bodyLen, k.body))
    return false;
  k.protection = static_cast<int>(prot);
  k.file = file;
  return true;
}

// Mirrors ReadKeyFile. The salt and IV are written without lengths, so they must be 16 and 8 bytes
// for the file to read back; SealKey sets those sizes.
bool WriteKeyFile(const KeyFile& k) {
  Bytes b(kMagic, kMagic + 8);
  PutU32(b, static_cast<uint32_t>(k.protection));
  PutU32(b, static_cast<uint32_t>(k.pub.size()));
  b.insert(b.end(), k.pub.begin(), k.pub.end());
  b.insert(b.end(), k.salt.begin(), k.salt.end());
  b.insert(b.end(), k.iv.begin(), k.iv.end());
  PutU32(b, static_cast<uint32_t>(k.body.size()));
  b.insert(b.end(), k.body.begin(), k.body.end());
  return WriteWholeFile(k.file, b.data(), b.size());
}

// Seals the private blob into k under the password (none: unprotected).
bool SealKey(KeyFile& k, const Bytes& privateBlob, const std::string* password, int protection) {
  k.salt.assign(16, 0);
  k.iv.assign(8, 0);
  if (!password) {
    k.protection = 0;
    k.body = privateBlob;
    return true;
  }
  if (!CryptGenRandom(AesProvider(), 16, k.salt.data()) || !CryptGenRandom(AesProvider(), 8, k.iv.data()))
    return false;
  HCRYPTKEY key = PasswordKey(k.salt, k.iv, *password);
  if (!key) return false;
  Bytes body = privateBlob;
  DWORD len = static_cast<DWORD>(body.size());
  // CBC padding adds 1 to 8 bytes, so 16 bytes of headroom always fits the final block.
  body.resize(body.size() + 16);
  BOOL ok = CryptEncrypt(key, 0, TRUE, 0, body.data(), &len, static_cast<DWORD>(body.size()));
  CryptDestroyKey(key);
  if (!ok) return false;
  body.resize(len);
  k.body = body;
  k.protection = protection;
  return true;
}

// The private blob of k under the password; false for a wrong password.
bool UnsealKey(const KeyFile& k, const std::string& password, Bytes& privateBlob) {
  if (k.protection == 0) {
    privateBlob = k.body;
    return true;
  }
  HCRYPTKEY key = PasswordKey(k.salt, k.iv, password);
  if (!key) return false;
  Bytes body = k.body;
  DWORD len = static_cast<DWORD>(body.size());
  BOOL ok = CryptDecrypt(key, 0, TRUE, 0, body.data(), &len);
  CryptDestroyKey(key);
  if (!ok || len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) || k.pub.size() < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
    SecureZeroMemory(body.data(), body.size());
    return false;
  }
  body.resize(len);
  // The modulus follows the two headers in both blobs: a wrong password that
  // happens to pass the padding check still fails here.
  auto* rsaPriv = reinterpret_cast<const RSAPUBKEY*>(body.data() + sizeof(BLOBHEADER));
  auto* rsaPub = reinterpret_cast<const RSAPUBKEY*>(k.pub.data() + sizeof(BLOBHEADER));
  // Example: a 2048-bit key has a 256-byte modulus, compared from offset 20 (an 8-byte BLOBHEADER
  // plus a 12-byte RSAPUBKEY).
  size_t modBytes = rsaPub->bitlen / 8, off = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  bool same = body[0] == PRIVATEKEYBLOB && rsaPriv->magic == 0x32415352 /* RSA2 */ && rsaPriv->bitlen == rsaPub->bitlen &&
              body.size() >= off + modBytes && k.pub.size() >= off + modBytes &&
              memcmp(body.data() + off, k.pub.data() + off, modBytes) == 0;
  if (!same) {
    SecureZeroMemory(body.data(), body.size());
    return false;
  }
  // Swapping moves the plaintext to the caller without leaving a second copy behind.
  privateBlob.swap(body);
  return true;
}

// Key files of a container: those in its folder and in the folders right
// below it (a key file's container is the folder above the key's own folder).
std::vector<std::string> KeyFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((WithSlash(dir) + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return files;
  std::vector<std::string> below;
  do {
    std::string name = fd.cFileName;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (name != "." && name != "..") below.push_back(WithSlash(dir) + name);
    } else if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".key") == 0) {
      files.push_back(WithSlash(dir) + name);
    }
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  std::sort(files.begin(), files.end());
  std::sort(below.begin(), below.end());
  for (const auto& sub : below) {
    HANDLE s = FindFirstFileA((WithSlash(sub) + "*.key").c_str(), &fd);
    if (s == INVALID_HANDLE_VALUE) continue;
    do {
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(WithSlash(sub) + fd.cFileName);
    } while (FindNextFileA(s, &fd));
    FindClose(s);
  }
  return files;
}

// Turns the certificate's public key into a PUBLICKEYBLOB through the shared provider and compares
// it with the stored blob. The sizes must be equal.
bool SamePublicKey(const Bytes& publicBlob, PCCERT_CONTEXT cert) {
  HCRYPTKEY h = 0;
  if (!CryptImportPublicKeyInfo(AesProvider(), X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &h))
    return false;
  DWORD n = 0;
  CryptExportKey(h, 0, PUBLICKEYBLOB, 0, nullptr, &n);
  Bytes b(n);
  BOOL ok = CryptExportKey(h, 0, PUBLICKEYBLOB, 0, b.data(), &n);
  CryptDestroyKey(h);
  if (!ok || publicBlob.size() != n) return false;
  // Compare from the RSA header on (the algorithm id of the header differs
  // between signature and exchange keys).
  size_t off = sizeof(BLOBHEADER);
  return memcmp(b.data() + off, publicBlob.data() + off, n - off) == 0;
}

// Scans the loaded keys under the material lock and returns the first whose public key matches the
// certificate, or null.
KeyPtr FindKeyForCert(PCCERT_CONTEXT cert) {
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  for (const auto& k : TheMaterial().keys)
    if (SamePublicKey(k->publicBlob, cert)) return k;
  return nullptr;
}

// --- passwords --------------------------------------------------------------

// Asks the callback that belongs to a key file's protection; 0 with the
// password, or 184 when no password was given.
int32_t AskPassword(const KeyFile& k, const std::string& where, int32_t mode, std::string& password) {
  Settings s = SettingsSnapshot();
  MP3PasswordCallback cb = nullptr;
  const char* path = nullptr;
  TokenPath t;
  if (SplitToken(where, t)) {
    int family = t.word == "ETOKEN" ? 0 : t.word == "RUTOKEN" ? 1 : t.word == "PKCS11" ? 2 : 3;
    cb = s.tokenPassword[family];
    path = where.c_str();
  } else if (k.protection == 1) {
    cb = s.psePassword;
    path = where.c_str();
  } else {
    // Key-file passwords are asked without a path; the callback learns the
    // file from GetKeyFileNameForPassword.
    cb = s.keyPassword;
    tKeyFileForPassword = k.file;
  }
  if (!cb) return 184;
  char buffer[257] = {};
  // The mode goes to the callback as is. Opening keys passes 0, while key generation calls its own
  // callback with 1.
  int n = cb(buffer, 256, mode, path);
  if (n <= 0) {
    SecureZeroMemory(buffer, sizeof buffer);
    return 184;
  }
  password.assign(buffer, strnlen(buffer, 256));
  SecureZeroMemory(buffer, sizeof buffer);
  return kOk;
}

// A wrong container password on a non-token path goes to pseError with the container path, and
// nothing is reported if that callback is unset. Any other case goes to keyError: with the file
// name for protection 2, or with the given path otherwise.
void ReportWrongPassword(const KeyFile& k, const std::string& where) {
  Settings s = SettingsSnapshot();
  TokenPath t;
  if (k.protection == 1 && !SplitToken(where, t)) {
    if (s.pseError) s.pseError(kReadPrivateKey, where.c_str());
  } else if (s.keyError) {
    s.keyError(kReadPrivateKey, k.protection == 2 ? k.file.c_str() : where.c_str());
  }
}

// Opens a key file for use: asks its password when it has one.
int32_t OpenKey(const KeyFile& k, const std::string& where, KeyPtr& out) {
  std::string password;
  if (k.protection != 0) {
    if (int32_t rc = AskPassword(k, where, 0, password)) return rc;
  }
  Bytes blob;
  bool ok = UnsealKey(k, password, blob);
  SecureZeroMemory(password.data(), password.size());
  if (!ok) {
    ReportWrongPassword(k, where);
    return kReadPrivateKey;
  }
  out = ImportPrivate(blob, k.pub, k.file);
  SecureZeroMemory(blob.data(), blob.size());
  if (!out) return kReadPrivateKey;
  TokenPath t;
  if (SplitToken(where, t)) {
    out->token = where;
    std::lock_guard<std::mutex> g(TheKeys().lock);
    TheKeys().loggedIn[Upper(t.folder)] = true;
  }
  return kOk;
}

// Applies only to keys loaded through a token path, and only when bit 4 of pkcs7Flags is set. It
// rereads the key file and asks again. The unsealed blob is wiped at once, so the call only proves
// that the password is right.
int32_t ConfirmTokenSignature(const LoadedKey& key) {
  if (key.token.empty() || (SettingsSnapshot().pkcs7Flags & 4u) == 0) return kOk;
  KeyFile k;
  if (!ReadKeyFile(key.file, k)) return kKeyNotLoaded;
  if (k.protection == 0) return kOk;
  std::string password;
  if (int32_t rc = AskPassword(k, key.token, 0, password)) return rc;
  Bytes blob;
  const bool ok = UnsealKey(k, password, blob);
  SecureZeroMemory(password.data(), password.size());
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) {
    ReportWrongPassword(k, key.token);
    return kReadPrivateKey;
  }
  return kOk;
}

// Any loaded key with the same public blob is removed first, so each public key is held once and
// the newest comes last.
void AddLoadedKey(const KeyPtr& k) {
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  auto& keys = TheMaterial().keys;
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const KeyPtr& o) { return o->publicBlob == k->publicBlob; }),
             keys.end());
  keys.push_back(k);
}

// Returns a shared reference that stays valid until the next key generation or ResetKeys.
KeyPtr PendingKey() {
  std::lock_guard<std::mutex> g(TheKeys().lock);
  return TheKeys().pending;
}

}  // namespace mp3

using namespace mp3;

namespace {

// Records the code as the last error and returns it. Functions that report 0 on failure use
// Fail(code), 0.
int32_t Fail(int32_t code) {
  SetLastErr(code);
  return code;
}

// Finds the key of dir (a container or token path) that belongs to cert.
int32_t MatchKey(PCCERT_CONTEXT cert, const char* pseDir, char* keyFile) {
  if (!pseDir) return Fail(kNullPointer), 0;
  std::string dir = LocalPath(pseDir);
  for (const auto& f : KeyFilesIn(dir)) {
    KeyFile k;
    if (!ReadKeyFile(f, k) || !SamePublicKey(k.pub, cert)) continue;
    KeyPtr loaded;
    if (int32_t rc = OpenKey(k, pseDir, loaded)) return Fail(rc), 0;
    if (keyFile) {
      size_t n = std::min<size_t>(f.size(), 1023);
      memcpy(keyFile, f.data(), n);
      keyFile[n] = 0;
    }
    return 1;
  }
  return Fail(kKeyNotLoaded), 0;
}

}  // namespace

MP3API int32_t CertAndPSEPrivateKeysMatch(const char* certFile, const char* pseDir, char* keyFile) {
  // Returns 0 rather than the Enter code, because this call answers yes or no.
  if (int32_t f = Enter("CertAndPSEPrivateKeysMatch")) return (void)f, 0;
  if (!certFile) return Fail(kNullPointer), 0;
  CertPtr c = LoadCertFile(certFile);
  if (!c) return Fail(kReadCertificate), 0;
  return MatchKey(c->ctx, pseDir, keyFile);
}

MP3API int32_t CertAndPSEPrivateKeysMatchBuffer(const void* cert, int32_t length, const char* pseDir, char* keyFile) {
  if (int32_t f = Enter("CertAndPSEPrivateKeysMatchBuffer")) return (void)f, 0;
  if (!cert || length <= 0) return Fail(kNullPointer), 0;
  CertPtr c = ParseCert(static_cast<const BYTE*>(cert), static_cast<size_t>(length));
  if (!c) return Fail(kDecodeCertificate), 0;
  return MatchKey(c->ctx, pseDir, keyFile);
}

// Asks once, at the first protected file, and that one password is used for every file. Files that
// fail to read or unseal are skipped. The call succeeds if at least one key is imported. If none
// is, the wrong password is reported against the first file.
MP3API int32_t AddPSEPrivateKeys(const char* pseDir, int32_t) {
  if (int32_t f = Enter("AddPSEPrivateKeys")) return f;
  if (!pseDir) return Fail(kNullPointer);
  auto files = KeyFilesIn(LocalPath(pseDir));
  if (files.empty()) return Fail(106);
  // One container password opens every key of the container.
  std::string password;
  bool asked = false;
  int32_t last = kReadPrivateKey, added = 0;
  for (const auto& f : files) {
    KeyFile k;
    if (!ReadKeyFile(f, k)) continue;
    Bytes blob;
    // An unprotected file met before any protected one unseals with the empty password, which
    // UnsealKey ignores for protection 0.
    if (k.protection != 0 && !asked) {
      if (int32_t rc = AskPassword(k, pseDir, 0, password)) return Fail(rc);
      asked = true;
    }
    if (!UnsealKey(k, password, blob)) continue;
    KeyPtr key = ImportPrivate(blob, k.pub, k.file);
    SecureZeroMemory(blob.data(), blob.size());
    if (key) {
      TokenPath t;
      if (SplitToken(pseDir, t)) key->token = pseDir;
      AddLoadedKey(key);
      ++added;
    }
  }
  SecureZeroMemory(password.data(), password.size());
  if (added == 0) {
    KeyFile k;
    if (ReadKeyFile(files[0], k)) ReportWrongPassword(k, pseDir);
    return Fail(last);
  }
  TokenPath t;
  if (SplitToken(pseDir, t)) {
    std::lock_guard<std::mutex> g(TheKeys().lock);
    TheKeys().loggedIn[Upper(t.folder)] = true;
  }
  return kOk;
}

// The prompt and the token login use pseDir when it is non-empty, and keyFile otherwise. keyFile
// itself may be a token path.
MP3API int32_t AddPSEPrivateKeyEx(const char* pseDir, int32_t, const char* keyFile, int32_t) {
  if (int32_t f = Enter("AddPSEPrivateKeyEx")) return f;
  if (!keyFile) return Fail(kNullPointer);
  KeyFile k;
  if (!ReadKeyFile(LocalPath(keyFile), k)) return Fail(106);
  KeyPtr key;
  if (int32_t rc = OpenKey(k, pseDir && *pseDir ? pseDir : keyFile, key)) return Fail(rc);
  AddLoadedKey(key);
  return kOk;
}

// Points into this thread's string, which the next key-file prompt on the same thread replaces.
// The result of Enter is ignored.
MP3API const char* GetKeyFileNameForPassword() {
  Enter("GetKeyFileNameForPassword");
  return tKeyFileForPassword.c_str();
}

// Only creates the folder. It refuses a folder that already holds key files, at its top level or
// one level below. A token path must name a token whose token.ini exists.
MP3API int32_t PSE_Generation(const char* pseDir, int32_t, int32_t, int32_t) {
  if (int32_t f = Enter("PSE_Generation")) return f;
  if (!pseDir || !*pseDir) return Fail(kNullPointer);
  TokenPath t;
  if (SplitToken(pseDir, t) && !TokenPresent(t)) return Fail(169);
  std::string dir = LocalPath(pseDir);
  if (dir.empty()) return Fail(169);
  if (!KeyFilesIn(dir).empty()) return Fail(kPseExists);
  return MakeDirs(dir) ? kOk : Fail(179);
}

MP3API int32_t PSE31_Generation(const char* pseDir, int32_t a, int32_t b, int32_t c) {
  if (int32_t f = Enter("PSE31_Generation")) return f;
  return PSE_Generation(pseDir, a, b, c);
}

// The name is stored as given; any non-empty text is accepted.
MP3API int32_t SetNewKeysAlgorithm(const char* name) {
  if (int32_t f = Enter("SetNewKeysAlgorithm")) return f;
  // Every GOST parameter set of the toolkit is accepted by name; the keys made
  // are RSA-2048 (CryptoAPI here has no GOST).
  if (!name || !*name) return Fail(kKeyAlgorithm);
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().newKeysAlg = name;
  return kOk;
}

// When both are given, keyFile wins, and its password is used instead of the container one. The
// key file is named from the first 8 bytes of the SHA-1 of the public blob, passed through Hex.
// The new key becomes the pending key; it is not added to the loaded keys.
MP3API int32_t NewKeysGenerationEx(const char* pseDir, const char* psePassword, const char* keyFile,
                                   const char* keyPassword, int32_t) {
  if (int32_t f = Enter("NewKeysGenerationEx")) return f;
  if ((!pseDir || !*pseDir) && (!keyFile || !*keyFile)) return Fail(kNullPointer);
  const bool toFile = keyFile && *keyFile;
  const char* given = toFile ? keyPassword : psePassword;
  const std::string where = toFile ? keyFile : pseDir;
  TokenPath t;
  if (SplitToken(where, t) && !TokenPresent(t)) return Fail(169);

  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return Fail(kKeyGeneration);
  Bytes priv, pub;
  DWORD n = 0;
  // The key length in bits goes in the upper 16 bits of the flags.
  bool ok = CryptGenKey(prov, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key) &&
            CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n);
  if (ok) {
    priv.resize(n);
    ok = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, priv.data(), &n);
    priv.resize(n);
  }
  if (ok && CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n)) {
    pub.resize(n);
    ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, pub.data(), &n);
  }
  if (key) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  if (!ok) return Fail(kKeyGeneration);

  KeyFile k;
  k.pub = pub;
  if (toFile) {
    k.file = LocalPath(keyFile);
  } else {
    std::string dir = LocalPath(pseDir);
    if (dir.empty() || !MakeDirs(dir)) return Fail(179);
    BYTE id[20];
    DWORD idn = sizeof id;
    CryptHashCertificate(0, CALG_SHA1, 0, pub.data(), static_cast<DWORD>(pub.size()), id, &idn);
    k.file = WithSlash(dir) + Hex(id, 8, false) + ".key";
  }
  // An empty password text asks the new-password callback; none leaves the
  // key without a password.
  std::string password;
  // A null password means no protection. An empty text asks the newKeyPassword callback with mode
  // 1 and the destination path. Any other text is used as is.
  const std::string* pw = nullptr;
  if (given) {
    password = given;
    if (password.empty()) {
      Settings s = SettingsSnapshot();
      if (!s.newKeyPassword) return Fail(184);
      char buffer[257] = {};
      int got = s.newKeyPassword(buffer, 256, 1, where.c_str());
      if (got <= 0) return Fail(184);
      password.assign(buffer, strnlen(buffer, 256));
      SecureZeroMemory(buffer, sizeof buffer);
    }
    pw = &password;
  }
  bool sealed = SealKey(k, priv, pw, toFile ? 2 : 1);
  SecureZeroMemory(password.data(), password.size());
  // The key is imported before the file is written, so a failed import leaves no file on disk.
  KeyPtr loaded = sealed ? ImportPrivate(priv, pub, k.file) : nullptr;
  SecureZeroMemory(priv.data(), priv.size());
  if (!sealed || !loaded) return Fail(kKeyGeneration);
  if (!WriteKeyFile(k)) return Fail(kWriteKey);
  std::lock_guard<std::mutex> g(TheKeys().lock);
  TheKeys().pending = loaded;
  return kOk;
}

// Every key file must open with the old password. Files are rewritten one at a time, so a failure
// stops the loop after earlier files already carry the new password.
MP3API int32_t PSE_ChangePassword(const char* pseDir, const char* oldPassword, const char* newPassword) {
  if (int32_t f = Enter("PSE_ChangePassword")) return f;
  if (!pseDir) return Fail(kNullPointer);
  std::string dir = LocalPath(pseDir);
  auto files = KeyFilesIn(dir);
  if (files.empty()) return Fail(106);
  std::string oldPw = oldPassword ? oldPassword : "";
  std::string newPw = newPassword ? newPassword : "";
  for (const auto& f : files) {
    KeyFile k;
    Bytes blob;
    if (!ReadKeyFile(f, k)) return Fail(kReadPrivateKey);
    if (!UnsealKey(k, oldPw, blob)) return Fail(kReadPrivateKey);
    // A null new password writes the key unprotected, because SealKey sets protection 0. Otherwise
    // a formerly unprotected key becomes a container key, with protection 1.
    int prot = k.protection == 0 ? 1 : k.protection;
    bool ok = SealKey(k, blob, newPassword ? &newPw : nullptr, prot) && WriteKeyFile(k);
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return Fail(kWriteKey);
  }
  return kOk;
}

// Token paths are resolved first; one that cannot be resolved counts as missing.
MP3API int32_t FileExists(const char* path) {
  if (Enter("FileExists")) return 0;
  if (!path) return 0;
  std::string local = LocalPath(path);
  return !local.empty() && GetFileAttributesA(local.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

// Overwrites the file with zeros of the same length before deleting it. The result of that write
// is ignored; only the delete decides the return.
MP3API int32_t EraseAndRemoveFile(const char* path) {
  if (int32_t f = Enter("EraseAndRemoveFile")) return f;
  if (!path) return Fail(kNullPointer);
  std::string local = LocalPath(path);
  Bytes data;
  if (ReadWholeFile(local, data)) {
    std::fill(data.begin(), data.end(), 0);
    WriteWholeFile(local, data.data(), data.size());
  }
  return DeleteFileA(local.c_str()) ? kOk : Fail(kRemoveFile);
}

// --- tokens -------------------------------------------------------------------

MP3API int32_t GetTokenInfo(const char* path, int32_t kind, char* buffer, int32_t* length) {
  if (int32_t f = Enter("GetTokenInfo")) return f;
  if (!path || !length) return Fail(kNullPointer);
  TokenPath t;
  if (!SplitToken(path, t) || !TokenPresent(t)) {
    SetTokenErr(169);
    return Fail(169);
  }
  const char* key = kind == 1 ? "name" : kind == 2 ? "serial" : kind == 3 ? "slot" : nullptr;
  if (!key) return Fail(kParamNotFound);
  std::string value = TokenIni(t, key);
  auto n = static_cast<int32_t>(value.size());
  if (!buffer) {
    *length = n;
    return kOk;
  }
  int32_t put = std::min(n, *length);
  if (put > 0) memcpy(buffer, value.data(), static_cast<size_t>(put));
  if (put < *length) buffer[put] = 0;
  *length = n;
  return kOk;
}

// Returns 1 for a token that is unknown, absent or not logged in. The map lookup inserts a false
// entry for a folder never seen before.
MP3API int32_t TokenPinRequired(const char* path) {
  if (Enter("TokenPinRequired")) return 1;
  TokenPath t;
  if (!path || !SplitToken(path, t) || !TokenPresent(t)) return 1;
  std::lock_guard<std::mutex> g(TheKeys().lock);
  return TheKeys().loggedIn[Upper(t.folder)] ? 0 : 1;
}

// Only clears the login flag; keys already loaded from the token stay loaded.
MP3API int32_t LogoutToken(const char* path) {
  if (Enter("LogoutToken")) return 0;
  TokenPath t;
  if (!path || !SplitToken(path, t) || !TokenPresent(t)) {
    SetTokenErr(169);
    SetLastErr(169);
    return 0;
  }
  std::lock_guard<std::mutex> g(TheKeys().lock);
  TheKeys().loggedIn[Upper(t.folder)] = false;
  return 1;
}

// The reader-list probes of inserted tokens: answered, never used.
MP3API int32_t eTokenInserted(int32_t) { return Enter("eTokenInserted"), 0; }
MP3API int32_t ruTokenInserted(int32_t) { return Enter("ruTokenInserted"), 0; }
MP3API int32_t PKCS11TokenInserted(int32_t) { return Enter("PKCS11TokenInserted"), 0; }
MP3API int32_t iKeyInserted(int32_t) { return Enter("iKeyInserted"), 0; }
