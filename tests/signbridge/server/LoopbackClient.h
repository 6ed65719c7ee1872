// A test client's connection to a port of this machine's loopback address.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

#include "../common/SbWait.h"

// INVALID_SOCKET when nobody accepts; ReceiveTimeoutMs above 0 bounds each
// receive on the socket.
inline SOCKET ConnectLoopback(uint16_t Port, DWORD ReceiveTimeoutMs = 0) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (ReceiveTimeoutMs > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ReceiveTimeoutMs), sizeof ReceiveTimeoutMs);
  return s;
}

// The loopback address of a family (127.0.0.1 or [::1]) with a port; Length
// is the size the address takes.
inline sockaddr_storage LoopbackEndpoint(int Family, uint16_t Port, int* Length = nullptr) {
  sockaddr_storage S{};
  if (Family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&S);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(Port);
    if (Length != nullptr) *Length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&S);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(Port);
    if (Length != nullptr) *Length = sizeof *a;
  }
  return S;
}

// A connection to a port of the loopback address of Family, each receive
// bounded by a generous time (well past the bridge's own 20 s deadline of a
// request, which ends a connection the bridge keeps waiting); INVALID_SOCKET
// when nobody accepts.
inline SOCKET ConnectLoopbackOf(int Family, uint16_t Port) {
  int len = 0;
  sockaddr_storage to = LoopbackEndpoint(Family, Port, &len);
  SOCKET s = socket(Family, SOCK_STREAM, IPPROTO_TCP);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  DWORD timeout = kGenerousWaitMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

// Sends a text in one call (loopback takes it whole).
inline void SendText(SOCKET S, const std::string& Text) {
  send(S, Text.data(), static_cast<int>(Text.size()), 0);
}

// Everything the other end sends until it closes.
inline std::string ReceiveUntilClosed(SOCKET S) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = recv(S, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
