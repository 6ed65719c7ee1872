// A test client's connection to a port of this machine's loopback address.
#pragma once

#include <winsock2.h>

#include <cstdint>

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
