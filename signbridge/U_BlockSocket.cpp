#include "U_BlockSocket.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "NvText.h"
#include "U_SslLayer.h"

namespace {

constexpr size_t kRecvChunk = 16384;

}  // namespace

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string SocketErrorText(int code) {
  std::string text = SysErrorMessage(static_cast<DWORD>(code));
  return text.empty() ? "Error " + std::to_string(code) : text;
}

std::vector<std::string> ResolveIPv4(const std::string& hostName) {
  std::vector<std::string> result;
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
  int off = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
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
  LONG bias = tz.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (mode == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return Rfc822DateTime(local, -static_cast<int>(bias));
}

// --- TBlockSocket ------------------------------------------------------------

TBlockSocket::~TBlockSocket() { Close(); }

void TBlockSocket::Close() {
  if (FSsl) {
    FSsl->Shutdown();
    FSsl.reset();
  }
  if (FSocket != INVALID_SOCKET) {
    closesocket(FSocket);
    FSocket = INVALID_SOCKET;
  }
}

void TBlockSocket::SetError(int code) { SetError(code, code == 0 ? std::string() : SocketErrorText(code)); }

void TBlockSocket::SetError(int code, std::string desc) {
  FLastError = code;
  FLastErrorDesc = std::move(desc);
}

bool TBlockSocket::CreateListener(uint16_t port) {
  SetError(0);
  if (!WinsockReady()) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  FSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (FSocket == INVALID_SOCKET) {
    SetError(WSAGetLastError());
    return false;
  }
  // No other program may bind the same port beside us.
  BOOL exclusive = TRUE;
  setsockopt(FSocket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(FSocket, SOMAXCONN) != 0) {
    SetError(WSAGetLastError());
    return false;
  }
  return true;
}

bool TBlockSocket::SetLinger(bool on, int timeoutMs) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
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
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = select(0, &set, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) {
    SetError(WSAGetLastError());
    return false;
  }
  return n > 0;
}

SOCKET TBlockSocket::Accept() {
  SOCKET s = accept(FSocket, nullptr, nullptr);
  SetError(s == INVALID_SOCKET ? WSAGetLastError() : 0);
  return s;
}

uint16_t TBlockSocket::LocalPort() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void TBlockSocket::SetSslLayer(std::unique_ptr<TSslServerLayer> layer) { FSsl = std::move(layer); }

bool TBlockSocket::SetTimeout(int timeoutMs) {
  // Reads only: writes are bounded by the connection's reply deadline.
  if (timeoutMs == FTimeoutSet || FTimeoutsWatched) return true;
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
  return FBufPos < FBuffer.size() || FillBuffer(timeoutMs);
}

bool TBlockSocket::FillBuffer(int timeoutMs) {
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
  if (n == 0) {
    SetError(WSAECONNRESET);
    return false;
  }
  FBuffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool TBlockSocket::RecvLine(std::string& line, int timeoutMs, size_t maxLen) {
  SetError(0);
  line.clear();
  size_t searchFrom = FBufPos;
  for (;;) {
    size_t lf = FBuffer.find("\r\n", searchFrom);
    if (lf != std::string::npos) {
      if (lf - FBufPos > maxLen) break;
      line.assign(FBuffer, FBufPos, lf - FBufPos);
      FBufPos = lf + 2;
      return true;
    }
    if (FBuffer.size() - FBufPos > maxLen + 1) break;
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
  while (len > 0) {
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
