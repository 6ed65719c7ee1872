// The bridge benchmark's baseline: the least a Winsock server must do to give
// the bridge's reply. Its listener waits as the bridge's does: select on the
// listening socket with a 1 s time-out, waiting again after each, then accept;
// a failed select or accept pauses 10 ms. One thread per accepted connection (with the
// bridge's small stack reserve) reads one HTTP request (request line, header
// lines, Content-Length body) with blocking reads and answers with the same
// status line and header lines as the bridge, the request body echoed, then
// closes the connection. A connection for which no thread can be had is
// closed, and the server goes on. No origin list, no plug-in, no log.
//
//   baseline_echo.exe PORT [TRACE_FILE]
// Listens on 127.0.0.1:PORT and prints "ready" once it does; runs until the
// process is ended or its listener fails (it then says why on stderr and ends
// with code 1). With TRACE_FILE, each step of each connection is written
// there as a line "<unix time in us> <step> peer=<client port> ...", so that
// a request the load client saw fail can be followed through the server.
// Without it the server makes no call that only the trace needs (the
// client's address is not asked for, no clock is read).
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace {

FILE* gTrace = nullptr;
std::mutex gTraceLock;

// A line's time, taken inside the lock so that the file's lines are in time
// order: Unix time in us.
unsigned long long TraceTime() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000ULL) / 10;
}

// One line of the trace. Lines go to a large buffer that a thread of its own
// writes out every 100 ms, so that tracing costs the connections' threads no
// write of their own; a kill or a crash loses what the buffer then holds (up
// to 100 ms of lines), but std::terminate writes it out first. Called through
// TRACE, which evaluates nothing when there is no trace.
void Trace(const char* Format, ...) {
  char line[256];
  va_list args;
  va_start(args, Format);
  vsnprintf(line, sizeof line, Format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(gTraceLock);
  fprintf(gTrace, "%llu %s\n", TraceTime(), line);
}
#define TRACE(...)                    \
  do {                                \
    if (gTrace) Trace(__VA_ARGS__);   \
  } while (0)

// Writes the buffer out, ending with a line "<time> written": every line
// before it is in the file from then on, so that a reader who finds one
// stamped after a moment has every step traced before that moment.
void WriteTraceOut() {
  std::lock_guard<std::mutex> hold(gTraceLock);
  fprintf(gTrace, "%llu written\n", TraceTime());
  fflush(gTrace);
}

DWORD WINAPI TraceWriter(void*) {
  for (;;) {
    Sleep(100);
    WriteTraceOut();
  }
}

constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxBody = 64 * 1024 * 1024;
// The stack reserve of a connection thread, as the bridge's.
constexpr SIZE_T kStackReserve = 256 * 1024;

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

void Serve(SOCKET S, int Peer) {
  TRACE("thread peer=%d", Peer);
  std::string data;
  char chunk[16384];
  size_t headEnd;
  // Ends the connection early, saying why.
  auto give_up = [&](const char* Why, int Result) {
    TRACE("give-up peer=%d why=%s n=%d err=%d have=%zu", Peer, Why, Result, WSAGetLastError(), data.size());
    closesocket(S);
  };
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return give_up("head-too-long", 0);
    int n = recv(S, chunk, sizeof chunk, 0);
    if (n <= 0) return give_up("head-recv", n);
    data.append(chunk, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, headEnd + 2);
  size_t length = strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
  if (length > kMaxBody) return give_up("body-too-long", 0);
  TRACE("head peer=%d bytes=%zu", Peer, data.size());
  std::string body = data.substr(headEnd + 4);
  while (body.size() < length) {
    int n = recv(S, chunk, sizeof chunk, 0);
    if (n <= 0) return give_up("body-recv", n);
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
  const bool sent = SendAll(S, reply) && SendAll(S, body);
  TRACE("sent peer=%d ok=%d err=%d", Peer, sent ? 1 : 0, sent ? 0 : WSAGetLastError());
  const int down = shutdown(S, SD_SEND);
  TRACE("shutdown peer=%d rc=%d err=%d", Peer, down, down ? WSAGetLastError() : 0);
  const int closed = closesocket(S);
  TRACE("closed peer=%d rc=%d err=%d", Peer, closed, closed ? WSAGetLastError() : 0);
}

struct TConnection {
  SOCKET Socket;
  int Peer;
};

DWORD WINAPI ServeProc(void* Arg) {
  TConnection* c = static_cast<TConnection*>(Arg);
  Serve(c->Socket, c->Peer);
  delete c;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: baseline_echo PORT [TRACE_FILE]\n");
    return 2;
  }
  // Lines end in "\n" alone: the trace is read on Linux.
  if (argc > 2 && !(gTrace = fopen(argv[2], "wb"))) {
    fprintf(stderr, "baseline_echo: cannot write %s\n", argv[2]);
    return 2;
  }
  if (gTrace) {
    setvbuf(gTrace, nullptr, _IOFBF, 1 << 20);
    CloseHandle(CreateThread(nullptr, kStackReserve, TraceWriter, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  }
  std::set_terminate([] {
    if (gTrace) {
      Trace("terminate");
      WriteTraceOut();
    }
    abort();
  });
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
  TRACE("listening port=%d", port);
  printf("ready\n");
  fflush(stdout);
  // A run of failures with one error is traced once as it begins and once,
  // with how many more there were, as it ends.
  const char* failedStep = nullptr;
  int failing = 0;
  unsigned long repeats = 0;
  auto end_failures = [&] {
    if (repeats > 0) TRACE("%s err=%d again=%lu", failedStep, failing, repeats);
    failedStep = nullptr;
    failing = 0;
    repeats = 0;
  };
  for (;;) {
    // As the bridge's listener: wait at most a second for a connection, and
    // wait again when none came.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{1, 0};
    const int n = select(0, &ready, nullptr, nullptr, &wait);
    if (n == 0) continue;
    SOCKET s = INVALID_SOCKET;
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    if (n != SOCKET_ERROR) {
      // The client's address only for the trace.
      s = gTrace ? accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen) : accept(listener, nullptr, nullptr);
    }
    if (s == INVALID_SOCKET) {
      // A failed select or accept: a connection that went before it was
      // taken fails only itself, and a lack of sockets or memory passes: a
      // moment's pause, as the bridge's, for connections to end. A listener that is no longer one ends the
      // server, which says why.
      const int error = WSAGetLastError();
      const char* step = n == SOCKET_ERROR ? "select-failed" : "accept-failed";
      if (error == WSAENOTSOCK || error == WSAEINVAL) {
        if (gTrace) {
          end_failures();
          Trace("%s err=%d", step, error);
          WriteTraceOut();
        }
        fprintf(stderr, "baseline_echo: the listener failed (%s, %d)\n", n == SOCKET_ERROR ? "select" : "accept", error);
        return 1;
      }
      if (error == failing && failedStep && strcmp(step, failedStep) == 0) {
        repeats++;
      } else {
        end_failures();
        TRACE("%s err=%d", step, error);
        failedStep = step;
        failing = error;
      }
      Sleep(10);
      continue;
    }
    if (failedStep) end_failures();
    const int peerPort = gTrace ? ntohs(peer.sin_port) : 0;
    TRACE("accepted peer=%d", peerPort);
    TConnection* c = new TConnection{s, peerPort};
    HANDLE thread = CreateThread(nullptr, kStackReserve, ServeProc, c, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
      TRACE("no-thread peer=%d err=%lu", peerPort, GetLastError());
      closesocket(s);
      delete c;
      continue;
    }
    CloseHandle(thread);
  }
}
