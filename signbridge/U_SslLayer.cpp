/*
 * Binds the OpenSSL TLS and crypto entry points at run time into one process-wide table, and
 * drives the server side of a TLS connection through that table. InitSSLInterface must succeed
 * before a TSslServerLayer is used. Accept builds a context and a connection object through
 * Prepare, then handshakes; Read, ReadNow, Write and Shutdown then work on that connection object.
 * Failures leave a code and a text, with any queued library errors, in the layer's last-error
 * fields. DestroySSLInterface unloads both libraries and marks the table unbound.
 */
#include "U_SslLayer.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "NvLibUtils.h"

namespace {

constexpr int kFileTypePem = 1;       // SSL_FILETYPE_PEM
constexpr int kVerifyNone = 0;        // SSL_VERIFY_NONE
constexpr int kErrorWantRead = 2;     // SSL_ERROR_WANT_READ
constexpr int kErrorWantWrite = 3;    // SSL_ERROR_WANT_WRITE
constexpr int kErrorSyscall = 5;      // SSL_ERROR_SYSCALL
constexpr int kErrorZeroReturn = 6;   // SSL_ERROR_ZERO_RETURN
// The whole mask goes as the opts of OPENSSL_init_ssl in LoadBinding; any result there other than
// 1 fails the binding.
constexpr uint64_t kInitLoadStrings = 0x00200000ULL | 0x00000002ULL;

#ifdef _WIN64
// LoadLibraryProcs and UnloadLibrary get these same strings, and the file name accessors below
// return them.
const std::string kSslLib = "libssl-3-x64.dll";
const std::string kCryptoLib = "libcrypto-3-x64.dll";
#else
const std::string kSslLib = "libssl-3.dll";
const std::string kCryptoLib = "libcrypto-3.dll";
#endif

// Shared by every layer; its pointers stay null for any library that failed to bind.
TOpenSSLBinding gBinding;
std::once_flag gInitOnce;
// Written only inside the call_once in InitSSLInterface.
bool gInitResult = false;

template <typename F>
void** Slot(F*& f) {
  // Yields the slot that LoadLibraryProcs fills with the entry point for this typed field.
  return ProcPoint(f);
}

bool LoadBinding() {
  TOpenSSLBinding& b = gBinding;
  // The crypto library first: the TLS library depends on it.
  TProcPoints cryptoPoints = {Slot(b.ERR_get_error), Slot(b.ERR_error_string_n), Slot(b.ERR_clear_error)};
  // Listed in the same order as cryptoPoints.
  TProcNames cryptoNames = {"ERR_get_error", "ERR_error_string_n", "ERR_clear_error"};
  b.CryptoLoaded = LoadLibraryProcs(kCryptoLib, cryptoPoints, cryptoNames, nullptr);

  TProcPoints sslPoints = {
      Slot(b.OPENSSL_init_ssl), Slot(b.TLS_server_method), Slot(b.SSL_CTX_new), Slot(b.SSL_CTX_free),
      Slot(b.SSL_CTX_set_default_passwd_cb), Slot(b.SSL_CTX_set_default_passwd_cb_userdata),
      Slot(b.SSL_CTX_use_certificate_chain_file), Slot(b.SSL_CTX_use_PrivateKey_file),
      Slot(b.SSL_CTX_check_private_key), Slot(b.SSL_CTX_load_verify_locations), Slot(b.SSL_CTX_set_verify),
      Slot(b.SSL_new), Slot(b.SSL_free), Slot(b.SSL_set_fd), Slot(b.SSL_accept), Slot(b.SSL_read),
      Slot(b.SSL_write), Slot(b.SSL_shutdown), Slot(b.SSL_get_error)};
  TProcNames sslNames = {
      "OPENSSL_init_ssl", "TLS_server_method", "SSL_CTX_new", "SSL_CTX_free",
      "SSL_CTX_set_default_passwd_cb", "SSL_CTX_set_default_passwd_cb_userdata",
      "SSL_CTX_use_certificate_chain_file", "SSL_CTX_use_PrivateKey_file",
      "SSL_CTX_check_private_key", "SSL_CTX_load_verify_locations", "SSL_CTX_set_verify",
      "SSL_new", "SSL_free", "SSL_set_fd", "SSL_accept", "SSL_read",
      "SSL_write", "SSL_shutdown", "SSL_get_error"};
  b.SslLoaded = LoadLibraryProcs(kSslLib, sslPoints, sslNames, nullptr);

  // OPENSSL_init_ssl is called only once both libraries report every entry point bound.
  if (!b.Loaded()) return false;
  return b.OPENSSL_init_ssl(kInitLoadStrings, nullptr) == 1;
}

}  // namespace

const std::string& SslLibFileName() { return kSslLib; }
const std::string& CryptoLibFileName() { return kCryptoLib; }

bool InitSSLInterface() {
  // Concurrent first callers wait for the one load. A failed load is kept, so later calls do not
  // retry it.
  std::call_once(gInitOnce, [] { gInitResult = LoadBinding(); });
  return gInitResult;
}

void DestroySSLInterface() {
  UnloadLibrary(kSslLib);
  UnloadLibrary(kCryptoLib);
  // gInitOnce is not reset, so a later InitSSLInterface returns the earlier result without loading
  // again.
  gBinding.SslLoaded = gBinding.CryptoLoaded = false;
}

const TOpenSSLBinding& OpenSSL() { return gBinding; }

// --- TSslServerLayer ---------------------------------------------------------

TSslServerLayer::~TSslServerLayer() {
  const TOpenSSLBinding& b = gBinding;
  // The connection is freed before the context it was made from. The pointer checks cover a
  // library that was never bound.
  if (FSsl != nullptr && b.SSL_free != nullptr) b.SSL_free(FSsl);
  if (FCtx != nullptr && b.SSL_CTX_free != nullptr) b.SSL_CTX_free(FCtx);
}

// Copies at most size bytes of KeyPassword with no terminating NUL and returns the count. For
// example, a 10-byte phrase with size 4 copies 4 bytes and returns 4. rwflag is ignored.
int __cdecl TSslServerLayer::PasswordCallback(char* buf, int size, int, void* userdata) {
  const auto* self = static_cast<const TSslServerLayer*>(userdata);
  if (self == nullptr || buf == nullptr || size <= 0) return 0;
  int n = static_cast<int>(std::min<size_t>(self->KeyPassword.size(), static_cast<size_t>(size)));
  memcpy(buf, self->KeyPassword.data(), static_cast<size_t>(n));
  return n;
}

void TSslServerLayer::TakeError(int ret, const char* what) {
  const TOpenSSLBinding& b = gBinding;
  // SSL_get_error is asked only when a connection exists and ret <= 0. Setup failures pass 1, so
  // their code is 1.
  int code = (FSsl != nullptr && ret <= 0) ? b.SSL_get_error(FSsl, ret) : 1;
  FLastError = code;
  std::string text = what;
  unsigned long e;
  // Drains the whole error queue, one line per entry. Each entry is cut to fit the 256-byte
  // buffer.
  while ((e = b.ERR_get_error()) != 0) {
    char buf[256];
    b.ERR_error_string_n(e, buf, sizeof buf);
    text += "\r\n";
    text += buf;
  }
  if (code == kErrorSyscall) {
    // Appends the Winsock code behind a syscall failure, when one is set.
    int wsa = WSAGetLastError();
    if (wsa != 0) text += "\r\nSocket error " + std::to_string(wsa);
  }
  FLastErrorDesc = text;
}

bool TSslServerLayer::Prepare() {
  const TOpenSSLBinding& b = gBinding;
  FLastError = 0;
  FLastErrorDesc.clear();
  if (!b.Loaded()) {
    FLastError = -1;
    FLastErrorDesc = "OpenSSL libraries not loaded";
    return false;
  }
  // Stale queue entries would otherwise show up in this attempt's error text.
  b.ERR_clear_error();
  FCtx = b.SSL_CTX_new(b.TLS_server_method());
  if (FCtx == nullptr) {
    TakeError(1, "SSL_CTX_new failed");
    return false;
  }
  // The callback is set before the key is loaded, so an encrypted key is opened with KeyPassword
  // through this object.
  b.SSL_CTX_set_default_passwd_cb(FCtx, &PasswordCallback);
  b.SSL_CTX_set_default_passwd_cb_userdata(FCtx, this);
  // Each step is skipped when its file name is empty.
  if (!CertificateFile.empty() && b.SSL_CTX_use_certificate_chain_file(FCtx, CertificateFile.c_str()) != 1) {
    TakeError(1, "Error loading the certificate file");
    return false;
  }
  if (!PrivateKeyFile.empty() &&
      (b.SSL_CTX_use_PrivateKey_file(FCtx, PrivateKeyFile.c_str(), kFileTypePem) != 1 ||
       b.SSL_CTX_check_private_key(FCtx) != 1)) {
    TakeError(1, "Error loading the private key file");
    return false;
  }
  if (!CertCAFile.empty() && b.SSL_CTX_load_verify_locations(FCtx, CertCAFile.c_str(), nullptr) != 1) {
    TakeError(1, "Error loading the CA certificate file");
    return false;
  }
  // With VerifyCert set, the context keeps its default verify mode.
  if (!VerifyCert) b.SSL_CTX_set_verify(FCtx, kVerifyNone, nullptr);
  FSsl = b.SSL_new(FCtx);
  if (FSsl == nullptr) {
    TakeError(1, "SSL_new failed");
    return false;
  }
  return true;
}

bool TSslServerLayer::Accept(SOCKET s) {
  if (!Prepare()) return false;
  const TOpenSSLBinding& b = gBinding;
  if (b.SSL_set_fd(FSsl, static_cast<int>(s)) != 1) {
    TakeError(0, "SSL_set_fd failed");
    return false;
  }
  int ret = b.SSL_accept(FSsl);
  if (ret != 1) {
    TakeError(ret, "TLS handshake failed");
    return false;
  }
  FLastError = 0;
  FLastErrorDesc.clear();
  return true;
}

int TSslServerLayer::Read(void* buf, int len) {
  const TOpenSSLBinding& b = gBinding;
  if (FSsl == nullptr) return -1;
  // Rounds 0 to 16 are tried, so a 17th want-read or want-write in a row is reported as an error.
  for (int round = 0;; round++) {
    int n = b.SSL_read(FSsl, buf, len);
    if (n > 0) return n;
    int err = b.SSL_get_error(FSsl, n);
    if (err == kErrorZeroReturn) return 0;
    // A post-handshake message (a session ticket) may need another round.
    if ((err == kErrorWantRead || err == kErrorWantWrite) && round < 16) continue;
    TakeError(n, "TLS read failed");
    // A receive timeout overrides the code so callers can tell it apart from other failures.
    if (err == kErrorSyscall && WSAGetLastError() == WSAETIMEDOUT) FLastError = WSAETIMEDOUT;
    return -1;
  }
}

int TSslServerLayer::ReadNow(void* buf, int len) {
  const TOpenSSLBinding& b = gBinding;
  if (FSsl == nullptr) return -1;
  // A single attempt. The last-error fields are left untouched.
  int n = b.SSL_read(FSsl, buf, len);
  if (n > 0) return n;
  int err = b.SSL_get_error(FSsl, n);
  if (err == kErrorZeroReturn) return 0;
  if (err == kErrorWantRead || err == kErrorWantWrite) return kReadNothingYet;
  // A reset, or the peer gone without its close alert.
  b.ERR_clear_error();
  return -1;
}

int TSslServerLayer::Write(const void* buf, int len) {
  const TOpenSSLBinding& b = gBinding;
  if (FSsl == nullptr) return -1;
  // Any n <= 0 is an error here, want-write included, after a single attempt.
  int n = b.SSL_write(FSsl, buf, len);
  if (n <= 0) {
    TakeError(n, "TLS write failed");
    return -1;
  }
  return n;
}

void TSslServerLayer::Shutdown() {
  // The result is ignored, and nothing is freed until destruction.
  if (FSsl != nullptr && gBinding.SSL_shutdown != nullptr) gBinding.SSL_shutdown(FSsl);
}
