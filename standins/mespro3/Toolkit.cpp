// Process and thread state of the stand-in, its memory and text helpers, and
// the start-up, settings and test-control exports.
#include "Toolkit.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace mp3 {
namespace {

// Thread-local, so each thread reads only the error codes set on that same thread, including fault
// codes from Enter.
thread_local int32_t tLastError = 0;
thread_local int32_t tTokenError = 0;

// Per-export state keyed by export name: call counts, fault codes from MP3Test_FailCall and delays
// from MP3Test_DelayCall. One mutex guards all of it.
struct Calls {
  std::mutex lock;
  std::map<std::string, int32_t> counts;
  std::map<std::string, int32_t> faults;
  std::map<std::string, int32_t> delays;
  std::string log;  // the call log of MP3Test_CallLog
};

// The exports whose settings the call log records.
const char* const kLoggedCalls[] = {"SignBufferEx", "EncryptBuffer", "DecryptBuffer", "CheckBufferSignEx"};
// Created on first use, which also means it exists before any export touches it.
Calls& TheCalls() {
  static Calls c;
  return c;
}

// Names the stand-in accepts for SetCipherAlgorithm / SetDigestAlgorithm.
// GOST names are accepted and recorded; the stand-in's cryptography then uses
// 3DES and SHA-256 in their place (CryptoAPI has no GOST here).
const char* const kCiphers[] = {"RUS-GAMMAR", "GOST-28147-89-ParamSetISO", "kuznyechik-ctracpkm",
                                "kuznyechik-ctracpkm-omac", "magma-ctracpkm", "magma-ctracpkm-omac",
                                "DES-EDE3-CBC"};
// Checked by exact, case-sensitive comparison. DigestOid maps only the SHA names, and every other
// accepted name falls back to SHA-256.
const char* const kDigests[] = {"R3410-R3411", "GOST3411-12-256", "GOST3411-12-512", "SHA1",
                                "SHA256", "SHA384", "SHA512"};

}  // namespace

void SetLastErr(int32_t code) { tLastError = code; }
int32_t LastErr() { return tLastError; }
void SetTokenErr(int32_t code) { tTokenError = code; }
int32_t TokenErr() { return tTokenError; }

// Runs for every export, including ones that ignore its result, so counts, delays and last-error
// updates apply even there. The Calls lock is taken before SettingsLock inside it; other code that
// holds both must take them in the same order.
int32_t Enter(const char* name) {
  int32_t delay = 0;
  int32_t fault = 0;
  {
    Calls& c = TheCalls();
    std::lock_guard<std::mutex> g(c.lock);
    ++c.counts[name];
    auto it = c.faults.find(name);
    if (it != c.faults.end()) fault = it->second;
    auto d = c.delays.find(name);
    if (d != c.delays.end()) delay = d->second;
    for (const char* logged : kLoggedCalls)
      if (strcmp(logged, name) == 0) {
        // The log records the settings in force when the call starts, before the export changes or
        // reads anything.
        Settings s = SettingsSnapshot();
        char line[256];
        snprintf(line, sizeof line, "%s thread=%lu cipher=%s digest=%s verifyflags=%x pkcs7flags=%x\r\n", name,
                 static_cast<unsigned long>(GetCurrentThreadId()), s.cipher.c_str(), s.digest.c_str(), s.verifyFlags,
                 s.pkcs7Flags);
        c.log += line;
      }
  }
  // The sleep happens after the Calls lock is released, so a delayed call doesn't stall other
  // threads' Enter calls.
  if (delay > 0) Sleep(static_cast<DWORD>(delay));
  if (fault != 0) {
    tLastError = fault;
    return fault;
  }
  return 0;
}

// Settings are shared by all threads and guarded by SettingsLock. Being recursive, that lock lets
// a holder call SettingsSnapshot again.
Settings& TheSettings() {
  static Settings s;
  return s;
}
std::recursive_mutex& SettingsLock() {
  static std::recursive_mutex m;
  return m;
}
// Returns a copy taken under the lock, so callers can read several fields consistently without
// holding it.
Settings SettingsSnapshot() {
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  return TheSettings();
}

const char* DigestOid() {
  std::string d = SettingsSnapshot().digest;
  if (d == "SHA1") return szOID_OIWSEC_sha1;
  if (d == "SHA384") return szOID_NIST_sha384;
  if (d == "SHA512") return szOID_NIST_sha512;
  return szOID_NIST_sha256;
}

void* NewBuffer(const void* data, size_t size) {
  // One extra zero byte is always allocated, so text results are terminated, and size 0 still
  // gives a valid 1-byte block. The block comes from the process heap and is released with
  // DeleteBuffer or the FreeBuffer export.
  auto* p = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 1));
  if (p && data && size) memcpy(p, data, size);
  return p;
}
char* NewText(const std::string& text) { return static_cast<char*>(NewBuffer(text.data(), text.size())); }
void DeleteBuffer(void* p) {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

// With *out null the result is copied into a new buffer that the caller must free. Otherwise the
// caller's buffer is used if big enough. If it is too small, the needed size comes back instead:
// outLength 10 for a 16-byte result gives *outLength 16 and kBufferTooSmall.
int32_t PutOutput(const Bytes& result, void** out, int32_t* outLength) {
  if (!out || !outLength) return kNullPointer;
  const auto needed = static_cast<int32_t>(result.size());
  if (!*out) {
    *out = NewBuffer(result.data(), result.size());
    *outLength = needed;
    return kOk;
  }
  if (*outLength < needed) {
    *outLength = needed;
    return kBufferTooSmall;
  }
  if (!result.empty()) memmove(*out, result.data(), result.size());
  *outLength = needed;
  return kOk;
}

bool ReadWholeFile(const std::string& path, Bytes& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Files of 1 << 28 bytes (256 MiB) or more are refused. An empty file succeeds with empty data
  // and no ReadFile call.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart < (1 << 28);
  if (ok) {
    data.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = data.empty() || (ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) && got == data.size());
  }
  CloseHandle(h);
  return ok;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  // CREATE_ALWAYS replaces any existing file. A zero size leaves an empty file and still counts as
  // success.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  bool ok = size == 0 || (WriteFile(h, data, static_cast<DWORD>(size), &put, nullptr) && put == size);
  CloseHandle(h);
  return ok;
}

std::wstring Wide(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  // The length comes from a first call; if conversion fails, n is 0 and the result is empty.
  int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return w;
}
std::string Narrow(const std::wstring& text, UINT codePage) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::string ToUtf8(const std::wstring& text) { return Narrow(text, CP_UTF8); }

// High nibble first, two characters per byte; byte 0x3C gives "3C" or "3c".
std::string Hex(const BYTE* p, size_t n, bool upper) {
  static const char* kU = "0123456789ABCDEF";
  static const char* kL = "0123456789abcdef";
  const char* d = upper ? kU : kL;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Cert::~Cert() {
  if (ctx) CertFreeCertificateContext(ctx);
}

bool PemOrDer(const BYTE* p, size_t n, const char* label, Bytes& der) {
  std::string head = std::string("-----BEGIN ") + label + "-----";
  std::string text(reinterpret_cast<const char*>(p), n);
  size_t at = text.find(head);
  if (at == std::string::npos) {
    der.assign(p, p + n);
    // Input without the PEM header is taken as DER only if it starts with 0x30, the SEQUENCE tag.
    // der is filled even when this returns false.
    return n > 0 && p[0] == 0x30;
  }
  size_t from = at + head.size();
  // A BEGIN line with no END after it fails. The base64 between them is decoded with CryptoAPI,
  // which accepts line breaks.
  size_t to = text.find("-----END", from);
  if (to == std::string::npos) return false;
  std::string body = text.substr(from, to - from);
  DWORD size = 0;
  if (!CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr))
    return false;
  der.resize(size);
  return CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, der.data(), &size,
                              nullptr, nullptr) != FALSE;
}

std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
  // CryptoAPI keeps the serial little-endian; the text is big-endian without
  // the sign byte.
  Bytes be(serial.pbData, serial.pbData + serial.cbData);
  std::reverse(be.begin(), be.end());
  size_t skip = 0;
  while (skip + 1 < be.size() && be[skip] == 0) ++skip;
  return Hex(be.data() + skip, be.size() - skip);
}

CertPtr ParseCert(const BYTE* p, size_t n) {
  auto c = std::make_shared<Cert>();
  // The serial text is computed once here, so FindCertBySerial can compare strings without
  // decoding again.
  if (!p || !PemOrDer(p, n, "CERTIFICATE", c->der)) return nullptr;
  c->ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, c->der.data(),
                                        static_cast<DWORD>(c->der.size()));
  if (!c->ctx) return nullptr;
  c->serial = SerialText(c->ctx->pCertInfo->SerialNumber);
  return c;
}

CertPtr LoadCertFile(const std::string& path) {
  Bytes data;
  if (!ReadWholeFile(path, data)) return nullptr;
  return ParseCert(data.data(), data.size());
}

int32_t CertFromKind(int32_t kind, const void* data, const int32_t* length, CertPtr& cert) {
  if (!data) return kNullPointer;
  // Kind 0 reads a file path, 2 looks up a loaded certificate by serial, and 4 parses bytes of the
  // given length. Any other kind gives kReadCertificate.
  switch (kind) {
    case 0:
      cert = LoadCertFile(static_cast<const char*>(data));
      return cert ? kOk : kReadCertificate;
    case 2:
      cert = FindCertBySerial(static_cast<const char*>(data));
      return cert ? kOk : kReadCertificate;
    case 4:
      if (!length || *length <= 0) return kNullPointer;
      cert = ParseCert(static_cast<const BYTE*>(data), static_cast<size_t>(*length));
      return cert ? kOk : kDecodeCertificate;
    default:
      return kReadCertificate;
  }
}

std::string NameText(const CERT_NAME_BLOB& name) {
  // The size query counts the terminating zero, which is removed before the UTF-8 conversion.
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, nullptr, 0);
  std::wstring w(n, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, w.data(), n);
  if (!w.empty() && w.back() == L'\0') w.pop_back();
  return ToUtf8(w);
}

Material& TheMaterial() {
  static Material m;
  return m;
}
std::recursive_mutex& MaterialLock() {
  static std::recursive_mutex m;
  return m;
}
// Clears loaded material and the key state together, under the material lock.
void ResetMaterial() {
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  TheMaterial() = Material{};
  ResetKeys();
}

CertPtr FindCertBySerial(const std::string& serial) {
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  // Serial comparison ignores case, and the first matching certificate wins.
  for (const auto& c : TheMaterial().certs)
    if (_stricmp(c->serial.c_str(), serial.c_str()) == 0) return c;
  return nullptr;
}

}  // namespace mp3

using namespace mp3;

// ---------------------------------------------------------------------------
// Start-up, errors, memory

MP3API int32_t ClearLastTokenError() {
  if (int32_t f = Enter("ClearLastTokenError")) return f;
  SetTokenErr(0);
  return kOk;
}

MP3API int32_t GetLastTokenError() {
  // Returns the token error itself, not a status, so a fault injected through Enter is not
  // returned here.
  Enter("GetLastTokenError");
  return TokenErr();
}

MP3API int32_t SetInputCodePage(int32_t codePage) {
  if (int32_t f = Enter("SetInputCodePage")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().inputCodePage = codePage;
  return kOk;
}

MP3API int32_t SetOutputCodePage(int32_t codePage) {
  if (int32_t f = Enter("SetOutputCodePage")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().outputCodePage = codePage;
  return kOk;
}

MP3API int32_t ClearBuffer(const char* text) {
  if (int32_t f = Enter("ClearBuffer")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().clearBuffer = text ? text : "";
  return kOk;
}

MP3API int32_t PKCS7Init(int32_t, int32_t) {
  if (int32_t f = Enter("PKCS7Init")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  ++TheSettings().pkcs7Inits;
  return kOk;
}

MP3API int32_t PKCS7Final() {
  if (int32_t f = Enter("PKCS7Final")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  // The init counter never drops below zero, however many extra PKCS7Final calls come in.
  if (TheSettings().pkcs7Inits > 0) --TheSettings().pkcs7Inits;
  return kOk;
}

MP3API int32_t GetMessageProLastError() {
  Enter("GetMessageProLastError");
  return LastErr();
}

MP3API int32_t FreeBuffer(void* buffer) {
  if (int32_t f = Enter("FreeBuffer")) return f;
  DeleteBuffer(buffer);
  return kOk;
}

MP3API int32_t PrintDetailErrors(const char* path) {
  if (int32_t f = Enter("PrintDetailErrors")) return f;
  // The path is checked after Enter, so a null path still counts as a call. A write failure gives
  // 114.
  if (!path || !*path) return kNullPointer;
  char line[128];
  snprintf(line, sizeof line, "mespro3: last error %d, last token error %d\r\n", static_cast<int>(LastErr()),
           static_cast<int>(GetLastTokenError()));
  return WriteWholeFile(path, line, strlen(line)) ? kOk : 114;
}

// ---------------------------------------------------------------------------
// Algorithms and flags

MP3API int32_t SetCipherAlgorithm(const char* name) {
  if (int32_t f = Enter("SetCipherAlgorithm")) return f;
  // A null or unknown name leaves the setting unchanged and records kCipherAlg as the last error.
  // GOST names are stored as given.
  if (name)
    for (const char* c : kCiphers)
      if (strcmp(c, name) == 0) {
        std::lock_guard<std::recursive_mutex> g(SettingsLock());
        TheSettings().cipher = name;
        return kOk;
      }
  SetLastErr(kCipherAlg);
  return kCipherAlg;
}

MP3API int32_t SetDigestAlgorithm(const char* name) {
  if (int32_t f = Enter("SetDigestAlgorithm")) return f;
  if (name)
    for (const char* d : kDigests)
      if (strcmp(d, name) == 0) {
        std::lock_guard<std::recursive_mutex> g(SettingsLock());
        TheSettings().digest = name;
        return kOk;
      }
  SetLastErr(kDigestAlg);
  return kDigestAlg;
}

MP3API uint32_t GetPKCS7Flags() {
  // Returns the flags, not a status, so an injected fault only shows up through
  // GetMessageProLastError.
  Enter("GetPKCS7Flags");
  return SettingsSnapshot().pkcs7Flags;
}

MP3API int32_t SetPKCS7Flags(uint32_t flags) {
  if (int32_t f = Enter("SetPKCS7Flags")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().pkcs7Flags = flags;
  return kOk;
}

MP3API int32_t SetCertificateVerifyFlags(uint32_t flags) {
  if (int32_t f = Enter("SetCertificateVerifyFlags")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().verifyFlags = flags;
  return kOk;
}

MP3API uint32_t GetCertificateVerifyFlags() {
  Enter("GetCertificateVerifyFlags");
  return SettingsSnapshot().verifyFlags;
}

MP3API int32_t SetCertificateRequestFlags(uint32_t flags) {
  if (int32_t f = Enter("SetCertificateRequestFlags")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().requestFlags = flags;
  return kOk;
}

MP3API int32_t InsertCertificateToSign(int32_t on) {
  if (int32_t f = Enter("InsertCertificateToSign")) return f;
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  TheSettings().insertCert = on != 0;
  return kOk;
}

// ---------------------------------------------------------------------------
// Callbacks

#define MP3_SETTER(Name, field)                                \
  MP3API int32_t Name(decltype(Settings::field) fn) {          \
    if (int32_t f = Enter(#Name)) return f;                    \
    std::lock_guard<std::recursive_mutex> g(SettingsLock());   \
    TheSettings().field = fn;                                  \
    return kOk;                                                \
  }
// Each MP3_SETTER use defines one export that stores a callback in the named Settings field. The
// parameter type is taken from that field with decltype, so the two always match.
MP3_SETTER(SetKeysPasswordCallbackFun, keyPassword)
MP3_SETTER(SetKeysNewPasswordCallbackFun, newKeyPassword)
MP3_SETTER(SetPSEPasswordCallbackFun, psePassword)
MP3_SETTER(SetPrivateKeyErrorCallbackFun, keyError)
MP3_SETTER(SetPSEErrorCallbackFun, pseError)
#undef MP3_SETTER

#define MP3_TOKEN_SETTER(Name, index)                          \
  MP3API int32_t Name(MP3PasswordCallback fn) {                \
    if (int32_t f = Enter(#Name)) return f;                    \
    std::lock_guard<std::recursive_mutex> g(SettingsLock());   \
    TheSettings().tokenPassword[index] = fn;                   \
    return kOk;                                                \
  }
MP3_TOKEN_SETTER(Set_eTokenPasswordCallbackFun, 0)
MP3_TOKEN_SETTER(Set_ruTokenPasswordCallbackFun, 1)
MP3_TOKEN_SETTER(Set_PKCS11TokenPasswordCallbackFun, 2)
MP3_TOKEN_SETTER(Set_iKeyPasswordCallbackFun, 3)
#undef MP3_TOKEN_SETTER

// ---------------------------------------------------------------------------
// TEST CONTROLS: exports of the stand-in only; the real toolkit has none.

MP3API int32_t MP3Test_FailCall(const char* name, int32_t code) {
  // Test controls skip Enter, so they are never counted, delayed or faulted. A null name clears
  // every fault, and code 0 removes just one.
  Calls& c = TheCalls();
  std::lock_guard<std::mutex> g(c.lock);
  if (!name) {
    c.faults.clear();
    return kOk;
  }
  if (code == 0)
    c.faults.erase(name);
  else
    c.faults[name] = code;
  return kOk;
}

MP3API int32_t MP3Test_CallCount(const char* name) {
  Calls& c = TheCalls();
  std::lock_guard<std::mutex> g(c.lock);
  // A null name is looked up as the empty string.
  auto it = c.counts.find(name ? name : "");
  return it == c.counts.end() ? 0 : it->second;
}

MP3API int32_t MP3Test_Settings(char* buffer, int32_t* size) {
  // With a null buffer only the needed size, including the terminating zero, is reported.
  // Otherwise the text goes into the caller's buffer through PutOutput, which never allocates here
  // because p isn't null. Text longer than 1023 characters is cut off by snprintf.
  if (!size) return kNullPointer;
  Settings s = SettingsSnapshot();
  char text[1024];
  snprintf(text, sizeof text,
           "cipher=%s\r\ndigest=%s\r\nnewkeysalg=%s\r\nclearbuffer=%s\r\npkcs7flags=%u\r\nverifyflags=%u\r\n"
           "requestflags=%u\r\ninsertcert=%d\r\ninputcodepage=%d\r\noutputcodepage=%d\r\npkcs7init=%d\r\n",
           s.cipher.c_str(), s.digest.c_str(), s.newKeysAlg.c_str(), s.clearBuffer.c_str(), s.pkcs7Flags,
           s.verifyFlags, s.requestFlags, s.insertCert ? 1 : 0, static_cast<int>(s.inputCodePage),
           static_cast<int>(s.outputCodePage), static_cast<int>(s.pkcs7Inits));
  Bytes out(text, text + strlen(text) + 1);
  if (!buffer) {
    *size = static_cast<int32_t>(out.size());
    return kOk;
  }
  void* p = buffer;
  return PutOutput(out, &p, size);
}

MP3API int32_t MP3Test_DelayCall(const char* name, int32_t milliseconds) {
  if (!name) return kNullPointer;
  Calls& c = TheCalls();
  std::lock_guard<std::mutex> g(c.lock);
  // A zero or negative delay removes the entry rather than storing it.
  if (milliseconds <= 0)
    c.delays.erase(name);
  else
    c.delays[name] = milliseconds;
  return kOk;
}

MP3API int32_t MP3Test_CallLog(char* buffer, int32_t* size) {
  if (!size) return kNullPointer;
  std::string text;
  {
    Calls& c = TheCalls();
    std::lock_guard<std::mutex> g(c.lock);
    // The log is copied so the Calls lock is released before any output work.
    text = c.log;
  }
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  if (!buffer) {
    *size = static_cast<int32_t>(out.size());
    return kOk;
  }
  void* p = buffer;
  return PutOutput(out, &p, size);
}

// Resets the call state, the settings and the material in separate blocks, so no two of these
// locks are held at once.
MP3API int32_t MP3Test_Reset() {
  {
    Calls& c = TheCalls();
    std::lock_guard<std::mutex> g(c.lock);
    c.faults.clear();
    c.counts.clear();
    c.delays.clear();
    c.log.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> g(SettingsLock());
    TheSettings() = Settings{};
  }
  ResetMaterial();
  return kOk;
}
