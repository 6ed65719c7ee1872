// The bridge benchmark's baseline: the least a Winsock server must do to give
// the bridge's reply. One thread per accepted connection reads one HTTP
// request (request line, header lines, Content-Length body) and answers with
// the same status line and header lines as the bridge, the request body
// echoed, then closes the connection. No origin list, no plug-in, no log.
//
//   baseline_echo.exe PORT
// Listens on 127.0.0.1:PORT until the process is ended; prints "ready" once
// it listens.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

bool SendAll(SOCKET S, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    int n = send(S, Data.data() + done, static_cast<int>(Data.size() - done), 0);
    if (n == SOCKET_ERROR) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The value of a header line "Name: value" (name without letter case), or "".
std::string HeaderValue(const std::string& Head, const char* Name) {
  size_t len = strlen(Name);
  size_t pos = 0;
  while ((pos = Head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (Head.size() - pos > len && _strnicmp(Head.c_str() + pos, Name, len) == 0 && Head[pos + len] == ':') {
      size_t start = Head.find_first_not_of(' ', pos + len + 1);
      size_t end = Head.find("\r\n", pos);
      if (start == std::string::npos || start >= end) return {};
      return Head.substr(start, end - start);
    }
  }
  return {};
}

std::string DateLine() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[80];
  snprintf(text, sizeof text, "Date: %s, %u %s %04u %02u:%02u:%02u +0000", kDays[t.wDayOfWeek % 7], t.wDay,
           kMonths[(t.wMonth + 11) % 12], t.wYear, t.wHour, t.wMinute, t.wSecond);
  return text;
}

void Serve(SOCKET S) {
  std::string data;
  char chunk[16384];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return (void)closesocket(S);
    int n = recv(S, chunk, sizeof chunk, 0);
    if (n <= 0) return (void)closesocket(S);
    data.append(chunk, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, headEnd + 2);
  size_t length = strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
  if (length > kMaxBody) return (void)closesocket(S);
  std::string body = data.substr(headEnd + 4);
  while (body.size() < length) {
    int n = recv(S, chunk, sizeof chunk, 0);
    if (n <= 0) return (void)closesocket(S);
    body.append(chunk, static_cast<size_t>(n));
  }
  body.resize(length);
  std::string origin = HeaderValue(head, "Origin");
  std::string reply = "HTTP/1.0 200\r\n";
  reply += "Access-Control-Allow-Origin: " + (origin.empty() ? std::string("*") : origin) + "\r\n";
  reply += "Access-Control-Allow-Headers: content-type, x-compress\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  reply += "Content-length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n";
  reply += DateLine() + "\r\n";
  reply += "Server: baseline_echo/0.0.0.0\r\n\r\n";
  if (SendAll(S, reply)) SendAll(S, body);
  shutdown(S, SD_SEND);
  closesocket(S);
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: baseline_echo PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    fprintf(stderr, "baseline_echo: cannot listen on %d (%d)\n", port, WSAGetLastError());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    std::thread(Serve, s).detach();
  }
}
