/*
 * Blocking loopback TCP listening and buffered per-connection I/O for the web server, with helpers
 * for Winsock start-up, error texts, IPv4 resolution and RFC 822 dates. TLoopbackListener owns two
 * TBlockSocket listeners, one per loopback family, both on one port. Its CanRead selects over both
 * and records which one is ready, and its Accept then takes a connection from that socket. Each
 * accepted handle becomes a TBlockSocket whose reads share one buffer: FillBuffer appends received
 * bytes (from recv, or from the TLS layer when one is set), and RecvLine, RecvExact and PeerGone
 * consume them from FBufPos onward. Calls record their outcome in LastError and LastErrorDesc.
 */
#include "U_BlockSocket.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "NvText.h"
#include "U_SslLayer.h"

namespace {

// Size of the stack buffer for one recv or TLS read, so a single FillBuffer call adds at most
// 16384 bytes.
constexpr size_t kRecvChunk = 16384;

}  // namespace

bool WinsockReady() {
  // A function-local static is initialised once, and thread-safely. A failed WSAStartup is
  // remembered as false and is not retried on later calls.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string SocketErrorText(int code) {
  std::string text = SysErrorMessage(static_cast<DWORD>(code));
  // Falls back to a numbered text, such as "Error 10061", when the system has no message for the
  // code.
  return text.empty() ? "Error " + std::to_string(code) : text;
}

std::vector<std::string> ResolveIPv4(const std::string& hostName) {
  std::vector<std::string> result;
  // An empty name or unusable Winsock gives an empty list rather than an error.
  if (!WinsockReady() || hostName.empty()) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    bool seen = false;
    // The result list can name the same address more than once. Each address is kept only once, in
    // the order it was first seen.
    for (const auto& r : result) seen = seen || r == text;
    if (!seen) result.emplace_back(text);
  }
  freeaddrinfo(list);
  return result;
}

std::string Rfc822DateTime(const SYSTEMTIME& t, int offsetMinutes) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sign is printed on its own, so both hour and minute fields use the absolute value. For
  // example, -330 gives '-', 05 and 30, which is "-0530".
  int off = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  // wDayOfWeek counts from 0 = Sunday, and wMonth counts from 1. (wMonth + 11) % 12 maps 1 to
  // index 0 ("Jan") and 12 to index 11 ("Dec").
  snprintf(text, sizeof text, "%s, %u %s %04u %02u:%02u:%02u %c%02d%02d", kDays[t.wDayOfWeek % 7],
           t.wDay, kMonths[(t.wMonth + 11) % 12], t.wYear, t.wHour, t.wMinute, t.wSecond,
           offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
  return text;
}

std::string Rfc822DateTime() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION tz;
  DWORD mode = GetTimeZoneInformation(&tz);
  // Windows Bias is UTC minus local time, in minutes, so the offset is its negation. A zone three
  // hours east has Bias -180, which becomes +180 and prints as "+0300".
  LONG bias = tz.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (mode == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return Rfc822DateTime(local, -static_cast<int>(bias));
}

// --- TBlockSocket ------------------------------------------------------------

TBlockSocket::~TBlockSocket() { Close(); }

void TBlockSocket::Close() {
  // The TLS layer is shut down first, while the socket it uses is still open.
  if (FSsl) {
    FSsl->Shutdown();
    FSsl.reset();
  }
  if (FSocket != INVALID_SOCKET) {
    closesocket(FSocket);
    FSocket = INVALID_SOCKET;
  }
}

// A code of 0 clears the description, so success leaves both fields empty.
void TBlockSocket::SetError(int code) { SetError(code, code == 0 ? std::string() : SocketErrorText(code)); }

void TBlockSocket::SetError(int code, std::string desc) {
  FLastError = code;
  FLastErrorDesc = std::move(desc);
}

bool TBlockSocket::CreateListener(uint16_t port, int family) {
  SetError(0);
  if (!WinsockReady()) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  Close();
  FSocket = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (FSocket == INVALID_SOCKET) {
    SetError(WSAGetLastError());
    return false;
  }
  // Every failure after socket() closes the new handle. A failed CreateListener therefore never
  // leaves a half-set-up listener behind.
  auto fail = [this] {
    SetError(WSAGetLastError());
    closesocket(FSocket);
    FSocket = INVALID_SOCKET;
    return false;
  };
  // No other program may bind the same port beside us: a listener that
  // cannot have the port to itself does not listen.
  BOOL exclusive = TRUE;
  // Must be set before bind. If another socket already holds the port, bind then fails instead of
  // sharing the port.
  if (setsockopt(FSocket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0) {
    return fail();
  }
  sockaddr_storage storage{};
  int len;
  if (family == AF_INET6) {
    // [::1] only, never the IPv4 addresses mapped into IPv6.
    DWORD v6only = 1;
    // IPV6_V6ONLY must also be set before bind.
    if (setsockopt(FSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0) {
      return fail();
    }
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    addr->sin6_addr = in6addr_loopback;
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *addr;
  }
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(FSocket, SOMAXCONN) != 0) {
    return fail();
  }
  return true;
}

bool TBlockSocket::SetLinger(bool on, int timeoutMs) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  // SO_LINGER takes whole seconds, so milliseconds are rounded up. For example, 1500 becomes 2 and
  // 0 stays 0.
  l.l_linger = static_cast<u_short>((timeoutMs + 999) / 1000);
  if (setsockopt(FSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0) {
    SetError(WSAGetLastError());
    return false;
  }
  return true;
}

bool TBlockSocket::CanRead(int timeoutMs) {
  if (FSocket == INVALID_SOCKET) return false;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(FSocket, &set);
  // Milliseconds are split into seconds and microseconds, so 2500 becomes {2, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = select(0, &set, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) {
    SetError(WSAGetLastError());
    return false;
  }
  // Zero means the time-out passed with nothing to read.
  return n > 0;
}

SOCKET TBlockSocket::Accept() {
  SOCKET s = accept(FSocket, nullptr, nullptr);
  // The error is also set on success (to 0), so a stale code never remains after an accept.
  SetError(s == INVALID_SOCKET ? WSAGetLastError() : 0);
  return s;
}

uint16_t TBlockSocket::LocalPort() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  // Returns 0 when the socket has no local name, for example when it is closed. Listen relies on
  // this to detect a failed IPv4 listener.
  if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

void TBlockSocket::SetSslLayer(std::unique_ptr<TSslServerLayer> layer) { FSsl = std::move(layer); }

bool TBlockSocket::SetTimeout(int timeoutMs) {
  // Reads only: writes are bounded by the connection's reply deadline.
  if (timeoutMs == FTimeoutSet || FTimeoutsWatched) return true;
  // FTimeoutSet starts at -1, so the first call always sets the option. Later calls with the same
  // value skip the system call.
  DWORD ms = static_cast<DWORD>(timeoutMs);
  if (setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    SetError(WSAGetLastError());
    return false;
  }
  FTimeoutSet = timeoutMs;
  return true;
}

bool TBlockSocket::SslAccept(int timeoutMs) {
  SetError(0);
  if (!FSsl) {
    // The layer must be given through SetSslLayer before the handshake.
    SetError(WSAEINVAL, "No TLS layer");
    return false;
  }
  // The handshake is bounded by the same time-out as every read.
  if (!SetTimeout(timeoutMs)) return false;
  if (!FSsl->Accept(FSocket)) {
    SetError(FSsl->LastError(), FSsl->LastErrorDesc());
    return false;
  }
  return true;
}

bool TBlockSocket::Prefetch(int timeoutMs) {
  SetError(0);
  // Bytes already buffered and unread satisfy the call at once, without touching the socket.
  return FBufPos < FBuffer.size() || FillBuffer(timeoutMs);
}

bool TBlockSocket::FillBuffer(int timeoutMs) {
  // Consumed bytes are dropped before appending, so the buffer holds only unread data and FBufPos
  // returns to 0. RecvLine relies on this reset.
  if (FBufPos > 0) {
    FBuffer.erase(0, FBufPos);
    FBufPos = 0;
  }
  if (FSocket == INVALID_SOCKET) {
    SetError(WSAENOTSOCK);
    return false;
  }
  if (!SetTimeout(timeoutMs)) return false;
  char chunk[kRecvChunk];
  int n;
  if (FSsl) {
    n = FSsl->Read(chunk, sizeof chunk);
    if (n < 0) {
      SetError(FSsl->LastError(), FSsl->LastErrorDesc());
      return false;
    }
  } else {
    n = recv(FSocket, chunk, sizeof chunk, 0);
    if (n == SOCKET_ERROR) {
      SetError(WSAGetLastError());
      return false;
    }
  }
  // An orderly close by the peer (0 bytes) is reported as WSAECONNRESET, so callers see it as a
  // failed read.
  if (n == 0) {
    SetError(WSAECONNRESET);
    return false;
  }
  FBuffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool TBlockSocket::PeerGone(size_t maxBuffered) {
  // FPeerClosed stays set once seen. Later calls answer at once without polling.
  if (FPeerClosed || FSocket == INVALID_SOCKET) return true;
  WSAPOLLFD p{};
  p.fd = FSocket;
  p.events = POLLRDNORM;
  // A time-out of 0 makes WSAPoll only look, never wait.
  int n = WSAPoll(&p, 1, 0);
  if (n == SOCKET_ERROR) return true;
  if (n == 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable: bytes, or the end of the stream behind bytes not read yet.
  // What has come is taken (without waiting) until the end shows or the
  // buffer holds maxBuffered bytes.
  if (FBufPos > 0) {
    FBuffer.erase(0, FBufPos);
    FBufPos = 0;
  }
  u_long on = 1, off = 0;
  // Non-blocking mode is switched on only for this draining loop and switched back off below. This
  // lets recv return WSAEWOULDBLOCK instead of waiting.
  if (ioctlsocket(FSocket, FIONBIO, &on) != 0) return false;
  bool gone = false;
  char chunk[kRecvChunk];
  // One byte past the bound at most: a close right behind a full buffer shows.
  while (FBuffer.size() <= maxBuffered) {
    // Reads at most enough to reach maxBuffered + 1 unread bytes. With maxBuffered 100 and 100
    // bytes buffered, room is 1, and the loop ends after that byte.
    int room = static_cast<int>(std::min(sizeof chunk, maxBuffered + 1 - FBuffer.size()));
    int r;
    if (FSsl) {
      r = FSsl->ReadNow(chunk, room);
      if (r == TSslServerLayer::kReadNothingYet) break;
    } else {
      r = recv(FSocket, chunk, room, 0);
      if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) break;
    }
    // Zero bytes means the stream ended. Any other failure also counts the peer as gone.
    if (r <= 0) {
      gone = true;
      break;
    }
    FBuffer.append(chunk, static_cast<size_t>(r));
  }
  ioctlsocket(FSocket, FIONBIO, &off);
  FPeerClosed = gone;
  return gone;
}

bool TBlockSocket::RecvLine(std::string& line, int timeoutMs, size_t maxLen) {
  SetError(0);
  line.clear();
  size_t searchFrom = FBufPos;
  for (;;) {
    size_t lf = FBuffer.find("\r\n", searchFrom);
    if (lf != std::string::npos) {
      // Measured from FBufPos, so the CR LF itself is not counted against maxLen.
      if (lf - FBufPos > maxLen) break;
      line.assign(FBuffer, FBufPos, lf - FBufPos);
      FBufPos = lf + 2;
      return true;
    }
    // A line of maxLen bytes plus its CR can still be pending while its LF is awaited. With maxLen
    // 4, "abcd\r" (5 bytes) keeps waiting, but "abcde\r" (6 bytes) fails.
    if (FBuffer.size() - FBufPos > maxLen + 1) break;
    // Counted before FillBuffer, which moves the unread bytes to the front. pending - 1 is then
    // the position of a possible CR at the old end.
    size_t pending = FBuffer.size() - FBufPos;
    if (!FillBuffer(timeoutMs)) return false;
    // A CR may end the previous chunk and its LF start this one.
    searchFrom = pending > 0 ? pending - 1 : 0;
  }
  SetError(kSockErrLineTooLong, "Line too long");
  return false;
}

bool TBlockSocket::RecvExact(std::string& data, size_t len, int timeoutMs) {
  SetError(0);
  // Room for all of it at once: no growth on the way (a copy each time).
  data.reserve(data.size() + len);
  while (len > 0) {
    // New bytes are fetched only when the buffer is fully consumed. Each pass takes whatever is
    // available, up to the remaining len.
    if (FBufPos == FBuffer.size() && !FillBuffer(timeoutMs)) return false;
    size_t take = std::min(len, FBuffer.size() - FBufPos);
    data.append(FBuffer, FBufPos, take);
    FBufPos += take;
    len -= take;
  }
  return true;
}

bool TBlockSocket::SendBytes(std::string_view data) {
  SetError(0);
  while (!data.empty()) {
    // Sends at most 1 MiB (1048576 bytes) per call so the length fits in an int. Partial sends are
    // handled by dropping the sent prefix and looping.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n;
    if (FSsl) {
      n = FSsl->Write(data.data(), chunk);
      if (n <= 0) {
        SetError(FSsl->LastError(), FSsl->LastErrorDesc());
        return false;
      }
    } else {
      n = send(FSocket, data.data(), chunk, 0);
      if (n == SOCKET_ERROR) {
        SetError(WSAGetLastError());
        return false;
      }
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// --- TLoopbackListener ---------------------------------------------------------

bool IsNoIPv6Error(int Code) {
  // No IPv6 stack (the family or protocol is unknown), or one without the
  // loopback address.
  return Code == WSAEAFNOSUPPORT || Code == WSAEPFNOSUPPORT || Code == WSAEPROTONOSUPPORT ||
         Code == WSAESOCKTNOSUPPORT || Code == WSAEADDRNOTAVAIL;
}

std::string LoopbackAddressText(int Family, uint16_t Port) {
  return (Family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(Port);
}

bool TLoopbackListener::Listen(uint16_t Port) {
  Close();
  // A port chosen by the system on 127.0.0.1 may be taken on [::1]: another
  // one is tried then.
  const int attempts = Port == 0 ? 20 : 1;
  for (int i = 0; i < attempts; i++) {
    // Close also clears FLastError and FPort, so each attempt starts without the previous
    // attempt's failure.
    Close();
    if (!FV4.CreateListener(Port, AF_INET)) {
      Fail(AF_INET, Port, FV4.LastError());
    }
    // With a system-chosen port, the IPv6 listener must use the port the IPv4 one was given.
    // Without an IPv4 socket there is no such port, and a result of 0 ends the call.
    uint16_t port = FV4.Handle() != INVALID_SOCKET ? FV4.LocalPort() : Port;
    FPort = port;
    if (port == 0) return false;
    if (!FV6.CreateListener(port, AF_INET6)) {
      if (IsNoIPv6Error(FV6.LastError())) {
        FNoIPv6 = true;
      } else {
        if (Port == 0 && FV6.LastError() == WSAEADDRINUSE && FLastError == 0 && i + 1 < attempts) continue;
        Fail(AF_INET6, port, FV6.LastError());
      }
    }
    break;
  }
  return FLastError == 0;
}

void TLoopbackListener::Fail(int Family, uint16_t Port, int Code) {
  // Because only the first failure is kept, a later IPv6 failure does not overwrite an IPv4 one.
  if (FLastError != 0) return;  // the first problem is the one reported
  FLastError = Code != 0 ? Code : WSAEINVAL;
  FFailedAddress = LoopbackAddressText(Family, Port);
  FLastErrorDesc = SocketErrorText(FLastError);
}

std::string TLoopbackListener::AddressesText() const {
  std::string text;
  for (const TBlockSocket* s : {&FV4, &FV6}) {
    if (s->Handle() == INVALID_SOCKET) continue;
    if (!text.empty()) text += ", ";
    // Both entries use FPort, since both listeners hold the same port.
    text += LoopbackAddressText(s == &FV4 ? AF_INET : AF_INET6, FPort);
  }
  return text;
}

bool TLoopbackListener::SetLinger(bool On, int TimeoutMs) {
  bool ok = true;
  for (TBlockSocket* s : {&FV4, &FV6}) {
    // The call comes before && ok, so every held socket is set even after one fails.
    if (s->Handle() != INVALID_SOCKET) ok = s->SetLinger(On, TimeoutMs) && ok;
  }
  return ok;
}

bool TLoopbackListener::CanRead(int TimeoutMs) {
  FReady4 = FReady6 = false;
  fd_set set;
  FD_ZERO(&set);
  if (FV4.Handle() != INVALID_SOCKET) FD_SET(FV4.Handle(), &set);
  if (FV6.Handle() != INVALID_SOCKET) FD_SET(FV6.Handle(), &set);
  // With no socket held, it sleeps for the time-out, so a loop polling CanRead does not spin.
  if (set.fd_count == 0) {
    Sleep(static_cast<DWORD>(TimeoutMs));
    return false;
  }
  timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  int n = select(0, &set, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR || n == 0) return false;
  // The ready flags are kept for Accept. A select that returns both lets two Accept calls follow
  // one CanRead.
  FReady4 = FV4.Handle() != INVALID_SOCKET && FD_ISSET(FV4.Handle(), &set);
  FReady6 = FV6.Handle() != INVALID_SOCKET && FD_ISSET(FV6.Handle(), &set);
  return FReady4 || FReady6;
}

SOCKET TLoopbackListener::Accept() {
  // The IPv4 listener is served first.
  TBlockSocket* from = FReady4 ? &FV4 : FReady6 ? &FV6 : nullptr;
  if (from == nullptr) return INVALID_SOCKET;
  (FReady4 ? FReady4 : FReady6) = false;
  return from->Accept();
}

void TLoopbackListener::Close() {
  FV4.Close();
  FV6.Close();
  FReady4 = FReady6 = false;
  // Every field returns to its initial state, so a later Listen starts with no recorded error.
  FNoIPv6 = false;
  FLastError = 0;
  FLastErrorDesc.clear();
  FFailedAddress.clear();
  FPort = 0;
}
