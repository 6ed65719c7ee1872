// TLS layer of the web server over OpenSSL 3 (the 1.1 API family), loaded at
// run time. The OpenSSL 1.0 libraries and entry points are not supported.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;

// The libraries and entry points bound when the program loads.
struct TOpenSSLBinding {
  using pem_password_cb = int(__cdecl*)(char* buf, int size, int rwflag, void* userdata);

  int(__cdecl* OPENSSL_init_ssl)(uint64_t opts, const void* settings) = nullptr;
  const ssl_method_st*(__cdecl* TLS_server_method)() = nullptr;
  ssl_ctx_st*(__cdecl* SSL_CTX_new)(const ssl_method_st* method) = nullptr;
  void(__cdecl* SSL_CTX_free)(ssl_ctx_st* ctx) = nullptr;
  void(__cdecl* SSL_CTX_set_default_passwd_cb)(ssl_ctx_st* ctx, pem_password_cb cb) = nullptr;
  void(__cdecl* SSL_CTX_set_default_passwd_cb_userdata)(ssl_ctx_st* ctx, void* u) = nullptr;
  int(__cdecl* SSL_CTX_use_certificate_chain_file)(ssl_ctx_st* ctx, const char* file) = nullptr;
  int(__cdecl* SSL_CTX_use_PrivateKey_file)(ssl_ctx_st* ctx, const char* file, int type) = nullptr;
  int(__cdecl* SSL_CTX_check_private_key)(const ssl_ctx_st* ctx) = nullptr;
  int(__cdecl* SSL_CTX_load_verify_locations)(ssl_ctx_st* ctx, const char* caFile, const char* caPath) = nullptr;
  void(__cdecl* SSL_CTX_set_verify)(ssl_ctx_st* ctx, int mode, void* callback) = nullptr;
  ssl_st*(__cdecl* SSL_new)(ssl_ctx_st* ctx) = nullptr;
  void(__cdecl* SSL_free)(ssl_st* ssl) = nullptr;
  int(__cdecl* SSL_set_fd)(ssl_st* ssl, int fd) = nullptr;
  int(__cdecl* SSL_accept)(ssl_st* ssl) = nullptr;
  int(__cdecl* SSL_read)(ssl_st* ssl, void* buf, int num) = nullptr;
  int(__cdecl* SSL_write)(ssl_st* ssl, const void* buf, int num) = nullptr;
  int(__cdecl* SSL_shutdown)(ssl_st* ssl) = nullptr;
  int(__cdecl* SSL_get_error)(const ssl_st* ssl, int ret) = nullptr;

  unsigned long(__cdecl* ERR_get_error)() = nullptr;
  void(__cdecl* ERR_error_string_n)(unsigned long e, char* buf, size_t len) = nullptr;
  void(__cdecl* ERR_clear_error)() = nullptr;

  bool SslLoaded = false;     // every entry point of the TLS library bound
  bool CryptoLoaded = false;  // every entry point of the crypto library bound
  bool Loaded() const { return SslLoaded && CryptoLoaded; }
};

// File names the TLS layer holds for its two libraries.
const std::string& SslLibFileName();
const std::string& CryptoLibFileName();

// Loads and initialises OpenSSL once (later calls answer the first result).
bool InitSSLInterface();
// Releases the libraries at program end.
void DestroySSLInterface();
const TOpenSSLBinding& OpenSSL();

// The server side of one TLS connection over a connected socket.
class TSslServerLayer {
 public:
  TSslServerLayer() = default;
  ~TSslServerLayer();
  TSslServerLayer(const TSslServerLayer&) = delete;
  TSslServerLayer& operator=(const TSslServerLayer&) = delete;

  // Material of the handshake (PEM files) and the key's pass phrase.
  std::string CertCAFile;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string KeyPassword;
  bool VerifyCert = false;

  // Makes the server handshake on the socket; false with LastError set.
  bool Accept(SOCKET s);
  // Like recv/send: bytes moved, 0 when the peer closed, -1 on an error.
  int Read(void* buf, int len);
  // Over a non-blocking socket: bytes moved, 0 when the peer closed (its
  // close alert read), kReadNothingYet when no whole record has come, -1 on
  // an error.
  static constexpr int kReadNothingYet = -2;
  int ReadNow(void* buf, int len);
  int Write(const void* buf, int len);
  void Shutdown();

  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

 private:
  bool Prepare();
  void TakeError(int ret, const char* what);
  static int __cdecl PasswordCallback(char* buf, int size, int rwflag, void* userdata);

  ssl_ctx_st* FCtx = nullptr;
  ssl_st* FSsl = nullptr;
  int FLastError = 0;
  std::string FLastErrorDesc;
};
