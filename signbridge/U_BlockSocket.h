// Blocking TCP sockets of the web server: Winsock, CR LF line reads with a
// time-out, exact-length reads, an optional TLS layer, host-name resolution and
// RFC 822 dates.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "U_SslLayer.h"

// What the HTTP exchange needs of a connection; the real socket and the
// tests' fake both implement it.
class TSocketStream {
 public:
  virtual ~TSocketStream() = default;
  // Receives one line ended by CR LF (returned without it). False on a
  // time-out, a socket error, or a line longer than maxLen bytes.
  virtual bool RecvLine(std::string& line, int timeoutMs, size_t maxLen) = 0;
  // Appends exactly len bytes to data; false (keeping what arrived) on a
  // time-out or a socket error.
  virtual bool RecvExact(std::string& data, size_t len, int timeoutMs) = 0;
  virtual bool SendBytes(std::string_view data) = 0;
  virtual int LastError() const = 0;
  virtual std::string LastErrorDesc() const = 0;
};

// Our own code for a line longer than the caller allows.
constexpr int kSockErrLineTooLong = WSAEMSGSIZE;

class TBlockSocket : public TSocketStream {
 public:
  TBlockSocket() = default;
  explicit TBlockSocket(SOCKET handle) : FSocket(handle) {}
  ~TBlockSocket() override;
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  SOCKET Handle() const { return FSocket; }

  // Listener side. Binds to the loopback address of the family (127.0.0.1 or
  // [::1]) and holds the port exclusively; false (closed) when it cannot.
  bool CreateListener(uint16_t port, int family = AF_INET);
  bool SetLinger(bool on, int timeoutMs);
  bool CanRead(int timeoutMs);
  SOCKET Accept();  // INVALID_SOCKET on failure (LastError tells why)
  uint16_t LocalPort() const;

  // Connection side: TLS is switched on by giving the socket a layer before Accept.
  void SetSslLayer(std::unique_ptr<TSslServerLayer> layer);
  TSslServerLayer* SslLayer() { return FSsl.get(); }
  bool SslAccept(int timeoutMs);
  // Waits (at most timeoutMs) until the first bytes have come; false on a
  // time-out, a closed connection or an error.
  bool Prefetch(int timeoutMs);
  // The owner ends reads that take too long by other means (a deadline that
  // shuts the socket down): reads then set no socket time-out (a call to the
  // system each, which a busy machine makes costly).
  void SetTimeoutsWatched(bool watched) { FTimeoutsWatched = watched; }

  // Whether the peer has closed the connection (or it broke), looked at
  // without waiting. Bytes that have come are taken into the buffer, up to
  // maxBuffered bytes not yet consumed, so that a close behind them (a body,
  // a TLS close alert) is seen too; behind more than that, only a close the
  // system reports as a hang-up.
  bool PeerGone(size_t maxBuffered);

  bool RecvLine(std::string& line, int timeoutMs, size_t maxLen) override;
  bool RecvExact(std::string& data, size_t len, int timeoutMs) override;
  bool SendBytes(std::string_view data) override;
  int LastError() const override { return FLastError; }
  std::string LastErrorDesc() const override { return FLastErrorDesc; }

  void Close();

 private:
  bool FillBuffer(int timeoutMs);
  bool SetTimeout(int timeoutMs);
  void SetError(int code);
  void SetError(int code, std::string desc);

  SOCKET FSocket = INVALID_SOCKET;
  std::unique_ptr<TSslServerLayer> FSsl;
  std::string FBuffer;  // received, not yet consumed
  size_t FBufPos = 0;
  int FLastError = 0;
  std::string FLastErrorDesc;
  int FTimeoutSet = -1;
  bool FTimeoutsWatched = false;
  bool FPeerClosed = false;  // PeerGone saw the end of the stream
};

// A listening port on both loopback addresses, 127.0.0.1 and [::1], each held
// exclusively: pages reach the bridge by a name that browsers resolve to
// either. Where the machine has no IPv6, 127.0.0.1 alone.
class TLoopbackListener {
 public:
  TLoopbackListener() = default;
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  // True when the port is held on every loopback address the machine has.
  // Otherwise LastError and FailedAddress tell the first address that could
  // not be had (the other may still be held and served). Port 0: a free port
  // of the system's choice, the same on both.
  bool Listen(uint16_t Port);
  bool SetLinger(bool On, int TimeoutMs);
  // Waits (at most TimeoutMs) for a connection on either address.
  bool CanRead(int TimeoutMs);
  // A waiting connection after CanRead; INVALID_SOCKET when none.
  SOCKET Accept();
  void Close();

  uint16_t Port() const { return FPort; }
  bool Holding() const { return FV4.Handle() != INVALID_SOCKET || FV6.Handle() != INVALID_SOCKET; }
  bool HoldsIPv6() const { return FV6.Handle() != INVALID_SOCKET; }
  // The machine has no IPv6 loopback: 127.0.0.1 alone is all there is.
  bool NoIPv6() const { return FNoIPv6; }
  // "127.0.0.1:11754, [::1]:11754": the addresses held.
  std::string AddressesText() const;
  int LastError() const { return FLastError; }
  std::string LastErrorDesc() const { return FLastErrorDesc; }
  std::string FailedAddress() const { return FFailedAddress; }

 private:
  void Fail(int Family, uint16_t Port, int Code);

  TBlockSocket FV4, FV6;
  bool FReady4 = false, FReady6 = false;
  bool FNoIPv6 = false;
  uint16_t FPort = 0;
  int FLastError = 0;
  std::string FLastErrorDesc, FFailedAddress;
};

// Whether a Winsock code from making or binding an IPv6 socket means that the
// machine has no IPv6 (loopback) at all.
bool IsNoIPv6Error(int Code);
// "127.0.0.1:PORT" or "[::1]:PORT".
std::string LoopbackAddressText(int Family, uint16_t Port);

// Starts Winsock once per process; true when it is usable.
bool WinsockReady();

// The system's text for a Winsock or Windows error code, in UTF-8.
std::string SocketErrorText(int code);

// IPv4 addresses of a host name, in dotted form; empty when it does not resolve.
std::vector<std::string> ResolveIPv4(const std::string& hostName);

// The current local time in RFC 822 form, e.g. "Mon, 7 Dec 2026 14:05:09 +0300".
std::string Rfc822DateTime();
// The same for a given local time and its offset from UTC in minutes (for tests).
std::string Rfc822DateTime(const SYSTEMTIME& local, int offsetMinutes);
