// A TLS client for the bridge's tests, over the OpenSSL library the bridge
// itself loaded. It checks no certificate: the tests that use it check what
// the server does with a connection, not whom it talks to.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <type_traits>

// The client's entry points of the TLS library.
struct TTlsClientApi {
  const void*(__cdecl* TLS_client_method)() = nullptr;
  void*(__cdecl* SSL_CTX_new)(const void* Method) = nullptr;
  void(__cdecl* SSL_CTX_free)(void* Ctx) = nullptr;
  void*(__cdecl* SSL_new)(void* Ctx) = nullptr;
  void(__cdecl* SSL_free)(void* Ssl) = nullptr;
  int(__cdecl* SSL_set_fd)(void* Ssl, int Fd) = nullptr;
  int(__cdecl* SSL_connect)(void* Ssl) = nullptr;
  int(__cdecl* SSL_write)(void* Ssl, const void* Buf, int Len) = nullptr;
  int(__cdecl* SSL_read)(void* Ssl, void* Buf, int Len) = nullptr;
  int(__cdecl* SSL_shutdown)(void* Ssl) = nullptr;
  bool Bound = false;
};

// Binds the entry points from the TLS library at LibraryPath (the file the
// bridge loaded: the same module, its reference held for the process's life).
inline TTlsClientApi BindTlsClient(const std::wstring& LibraryPath) {
  TTlsClientApi A;
  HMODULE M = LoadLibraryW(LibraryPath.c_str());
  if (M == nullptr) return A;
  auto Bind = [M](auto& Slot, const char* Name) {
    FARPROC P = GetProcAddress(M, Name);
    Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(reinterpret_cast<void*>(P));
    return P != nullptr;
  };
  A.Bound = Bind(A.TLS_client_method, "TLS_client_method") && Bind(A.SSL_CTX_new, "SSL_CTX_new") &&
            Bind(A.SSL_CTX_free, "SSL_CTX_free") && Bind(A.SSL_new, "SSL_new") && Bind(A.SSL_free, "SSL_free") &&
            Bind(A.SSL_set_fd, "SSL_set_fd") && Bind(A.SSL_connect, "SSL_connect") &&
            Bind(A.SSL_write, "SSL_write") && Bind(A.SSL_read, "SSL_read") && Bind(A.SSL_shutdown, "SSL_shutdown");
  return A;
}

// One TLS connection over a connected socket, which it owns.
class TTlsClient {
 public:
  TTlsClient(const TTlsClientApi& Api, SOCKET S) : FApi(Api), FSocket(S) {
    if (!FApi.Bound || FSocket == INVALID_SOCKET) return;
    FCtx = FApi.SSL_CTX_new(FApi.TLS_client_method());
    if (FCtx != nullptr) FSsl = FApi.SSL_new(FCtx);
    if (FSsl != nullptr) FApi.SSL_set_fd(FSsl, static_cast<int>(FSocket));
  }
  ~TTlsClient() {
    if (FSsl != nullptr) FApi.SSL_free(FSsl);
    if (FCtx != nullptr) FApi.SSL_CTX_free(FCtx);
    if (FSocket != INVALID_SOCKET) closesocket(FSocket);
  }
  TTlsClient(const TTlsClient&) = delete;
  TTlsClient& operator=(const TTlsClient&) = delete;

  // The whole handshake; false when it failed.
  bool Handshake() { return FSsl != nullptr && FApi.SSL_connect(FSsl) == 1; }
  bool Send(const std::string& Text) {
    return FSsl != nullptr && FApi.SSL_write(FSsl, Text.data(), static_cast<int>(Text.size())) ==
                                  static_cast<int>(Text.size());
  }
  // Everything the server sends until it closes (with a close alert or not),
  // the connection fails or a receive of the socket times out.
  std::string ReceiveUntilClosed() {
    std::string out;
    char buf[4096];
    int n;
    while (FSsl != nullptr && (n = FApi.SSL_read(FSsl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Sends this side's close alert.
  void Close() {
    if (FSsl != nullptr) FApi.SSL_shutdown(FSsl);
  }

 private:
  const TTlsClientApi& FApi;
  SOCKET FSocket;
  void* FCtx = nullptr;
  void* FSsl = nullptr;
};
