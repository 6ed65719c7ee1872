// A Windows client of the bridge for the end-to-end tests: posts a body with
// an Origin to ADDRESS:PORT (127.0.0.1 or ::1) and prints the whole reply.
//   sb_http_post ADDRESS PORT ORIGIN BODY
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The exit code names the step that failed: 2 usage, 3 Winsock start, 4 address, 5 socket or
// connect, 6 empty reply, and 0 once any reply bytes came.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sb_http_post ADDRESS PORT ORIGIN BODY\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts only a literal address, so no name lookup happens, and only the first
  // result is tried.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(argv[1], argv[2], &hints, &list) != 0 || list == nullptr) return 4;
  SOCKET s = socket(list->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
    std::fprintf(stderr, "connect failed: %d\n", WSAGetLastError());
    return 5;
  }
  freeaddrinfo(list);
  DWORD timeout = 30000;
  // The 30-second receive timeout ends the read loop when the server neither sends nor closes.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  const std::string body = argv[4];
  const std::string request = "POST / HTTP/1.1\r\nHost: " + std::string(argv[1]) + "\r\nOrigin: " + argv[3] +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buf[4096];
  int n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  closesocket(s);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return reply.empty() ? 6 : 0;
}
