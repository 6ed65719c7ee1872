// The bridge's local web server: the HTTP exchange of one connection (request,
// route, origin check, reply), the HTTP and HTTPS listeners, the connection
// threads and the start-up diagnostics.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "U_BlockSocket.h"
#include "NvObject.h"

class TDaemonSettings;
class THostSettings;

// The heading of the status page (the application title).
extern const char* const ApplicationTitle;

// Limits of one exchange (the protocol sets none; these keep a request from
// taking unbounded memory or threads).
constexpr size_t kMaxLineLength = 8192;             // request line, each header line
constexpr size_t kMaxHeaderLines = 100;
constexpr int32_t kMaxBodySize = 64 * 1024 * 1024;  // bytes
// The bodies of all requests being read (and held) at once: a request whose
// body would pass it is answered 503 without reading it.
constexpr size_t kMaxBodyBytesInFlight = 128 * 1024 * 1024;
// Body bytes reserved now; for tests: another bound (0 = kMaxBodyBytesInFlight).
size_t BodyBytesInFlight();
void SetBodyBudget(size_t Bytes);
// While the user is asked about a page, what its client sends on (the start
// of the body) is held up to this much, to see a close behind it.
constexpr size_t kMaxHeldWhileDeciding = 32 * 1024;
constexpr int kReadTimeoutMs = 20000;               // each read: no data for this long ends it
// After a reply to a request whose body was left unread, the connection waits
// this long at most for the client to close it.
constexpr int kUnreadBodyLingerMs = 1000;
// A whole request must arrive within a deadline of its own, counted from its
// first bytes (HTTP) or from the start of the TLS handshake: the head (and the
// handshake) within kRequestDeadlineMs, the body at kMinTransferRate at least
// on top of it. (A client that sends nothing is ended by the read time-out.) A reply gets kRequestDeadlineMs
// plus its size at the same rate. A client that trickles bytes is closed there.
constexpr int kRequestDeadlineMs = 20000;
constexpr int64_t kMinTransferRate = 256 * 1024;    // bytes a second
// The request deadline in force: kRequestDeadlineMs. For tests: another one
// (0 = kRequestDeadlineMs again).
int RequestDeadlineMs();
void SetRequestDeadline(int Ms);
// Connection threads: small stacks, reused for the next connection. Past the
// cap (MaxConnections) a connection is refused at once.
constexpr size_t kConnectionStackSize = 256 * 1024;  // reserved per thread
constexpr size_t kConnectionCost = 320 * 1024;       // stack and buffers, for the cap
constexpr size_t kMinConnections = 1024;
// Address space left to the rest of the program (the plug-in, heaps, TLS)
// when the cap is bound by what the address space holds.
constexpr uint64_t kAddressSpaceKept = 256ull * 1024 * 1024;
// Even a process short of address space serves this many connections.
constexpr size_t kFewestConnections = 16;
// The connection cap: as many connections as a sixteenth of the physical
// memory holds (and a quarter of the free address space), at least
// kMinConnections; and never more than the free address space (less
// kAddressSpaceKept) holds at what a connection thread really costs the
// process. That cost is measured, not assumed: a 32-bit thread under Wine
// takes 2 to 3 MiB of the address space whatever stack it asks for, so a
// 32-bit process there runs out of address space long before memory.
// Computed once, when the first listener starts.
size_t MaxConnections();
// The cap for these figures (bytes): the physical memory, the free address
// space, and what one connection thread costs the address space.
size_t ConnectionCapFor(uint64_t TotalPhys, uint64_t AvailVirtual, uint64_t ThreadCost);
// What one connection thread costs the address space: a few threads are
// started as the pool starts them and parked, and the free address space is
// compared before and after; the connection's buffers are added.
uint64_t MeasureConnectionThreadCost();
// For tests: another cap (0 = the computed one again).
void SetMaxConnections(size_t Cap);

using THeaderLines = std::vector<std::string>;

// A route's handler: AResult arrives preset to 500 and AReply empty.
using TRequestProcessor = void (*)(const std::string& Method, const std::string& URI, const std::string& Data,
                                   THeaderLines& AHeaders, std::string& AReply, int32_t& AResult);

// Adds one route for every pair of method and path (a path of "*" is the
// wildcard for its method). Only a route that takes a body has it read; any
// other request's body is left unread.
void RegisterRoute(const std::vector<std::string>& Methods, TRequestProcessor Handler,
                   const std::vector<std::string>& Paths = {"/"}, bool TakesBody = false);
// Registers the bridge's three routes (OPTIONS *, POST /, GET /).
void RegisterBridgeRoutes();

std::string HeaderValue(const THeaderLines& Lines, const std::string& Name);
bool CheckOrigin(THeaderLines& Lines, int32_t& Code);
std::string AllowOriginValue(const std::string& Origin);

// One request over one connection. The socket is given by the connection
// thread (or by a test).
class THttpExchange : public TObject {
 public:
  NV_CLASS_NAME(THttpExchange)
  explicit THttpExchange(TSocketStream& Socket) : FSocket(Socket) {}

  void ProcessRequest();
  virtual bool Terminated() const { return false; }

  THeaderLines HeaderLines;
  std::string RequestBody;
  std::string ReplyBody;
  std::string Method, URI, Protocol;

 protected:
  bool ReadLine(std::string& Line);
  bool ReadRequestLine();
  bool ReadHeaderLines();
  // Refuses (413) a body length that is no number or too large, before anything else is decided.
  bool CheckBodyLength();
  // A route that checks Origin and Referer has them checked (asking the user
  // where due) right after the headers; its handler gets that decision, and
  // a refused request's body is never read. Nor is the body of a request
  // whose route takes none (404, 405, the status page).
  void DecideOrigin();
  bool ReadRequestBody();
  int32_t DispatchRequest();
  void SendReply(int32_t Code);
  // Answers a request that breaks one of the limits, with an empty body.
  void Refuse(int32_t Code, const std::string& Why);
  // Where the exchange is, for the connection's time limits: the origin
  // decision starts (it may wait for the user without a limit) and is made;
  // the body of Bytes is about to be read; the request is in (the handler
  // runs without a limit); a reply of Bytes is about to be sent; done.
  enum TStage { esDeciding, esDecided, esBody, esHandler, esReply, esDone };
  virtual void StageReached(TStage, size_t /*Bytes*/) {}
  // Whether the client has closed the connection (a question about its page
  // is then withdrawn).
  virtual bool ClientGone() { return false; }
  // After a reply to a request whose body was left unread: lets the client
  // read the reply before the connection closes.
  virtual void LeaveUnreadBody() {}

  TSocketStream& FSocket;
  int32_t FRefusal = 0;  // a status to answer at once instead of dispatching

 public:
  // The decision made before the body: whether one was made, its result and
  // the reply's header lines it gave.
  struct TOriginDecision {
    bool Made = false;
    bool Trusted = false;
    int32_t Code = 0;
    THeaderLines Lines;
  };

 protected:
  TOriginDecision FDecision;
  int64_t FBodyLength = -1;    // announced, -1 for none
  bool FRouteTakesBody = false;  // the request's route reads a body
  size_t FBodyReserved = 0;    // of the bodies' bound
  bool FBodyUnread = false;    // a body was announced and left unread
};

// One accepted connection, on a thread of its own that frees itself when done.
// The connection runs on a thread of the connection-thread pool (a thread of
// its own, reused for later connections) and frees itself when done.
class ThttpThread : public THttpExchange {
 public:
  NV_CLASS_NAME(ThttpThread)
  explicit ThttpThread(SOCKET Handle);
  ~ThttpThread() override;
  // Hands the connection to a thread (after the object is fully made).
  void Start();
  bool Terminated() const override { return FTerminated.load(); }
  // Asks the thread to end; a blocked read ends at once.
  void Terminate();
  // The connection's deadline has passed: its reads and writes end at once.
  void Expire();
  // Runs the connection on the calling thread.
  void Run();

 protected:
  virtual void Execute();
  void StageReached(TStage Stage, size_t Bytes) override;
  // Whether the client is a program of this user in this session (or its
  // owner cannot be known); a refusal is logged.
  bool ClientOfThisSession();
  // Answers 403 without reading the request.
  void RefuseClient();
  bool ClientGone() override;
  void LeaveUnreadBody() override;
  // The head (and the TLS handshake) within the request deadline from now.
  void ArmDeadline();
  TBlockSocket ConnectionSocket;

 private:
  friend void CleanupConnectionThreads();
  friend class TDeadlineWatch;
  void Interrupt();
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FExpired{false};
  ULONGLONG FStartTick = 0;  // when the deadline was armed (moved on by the time the origin decision took)
  ULONGLONG FDecisionTick = 0;  // when the origin decision started
  // Guarded by the connection-thread list's lock:
  bool FFreeOnTerminate = true;
  bool FDone = false;
  std::list<ThttpThread*>::iterator FListPos;
  // Guarded by the deadline watch's lock:
  bool FHasDeadline = false;
  std::multimap<ULONGLONG, ThttpThread*>::iterator FDeadlinePos;
};

// A TLS connection: the handshake first, then the same exchange.
class TsslThread : public ThttpThread {
 public:
  NV_CLASS_NAME(TsslThread)
  using ThttpThread::ThttpThread;

 protected:
  void Execute() override;
  bool AcceptTlsConnection();
};

// A listener on the loopback address and the port of its settings group.
class ThttpDaemon : public TObject {
 public:
  NV_CLASS_NAME(ThttpDaemon)
  ThttpDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted)
      : ThttpDaemon(Settings, std::move(OnAccepted), true) {}
  ~ThttpDaemon() override;  // stops the thread first

  void Stop();
  // The port it listens on (for the status text and tests).
  int32_t Port() const { return FPort; }
  // Whether it holds its port on every loopback address of the machine (known
  // once it is made). Otherwise the first address it could not have and the
  // socket error; it still serves on the address it holds, if any.
  bool Listening() const { return FListenError == 0; }
  int ListenError() const { return FListenError; }
  const std::string& FailedAddress() const { return FFailedAddress; }

 protected:
  // A derived class starts the thread itself once it is fully made.
  ThttpDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted, bool StartNow);
  void Start();
  void Listen();
  virtual void CreateConnectionThread(SOCKET Handle);
  void Execute();
  // Refuses a connection past the cap without waiting on the client: 503 on
  // HTTP (the socket is closed by the refusal closer), a plain close on HTTPS.
  // Logged at most once a second, with the number refused.
  void RefuseConnection(SOCKET Handle, bool SendBusy);
  void LogRefusals(bool Force);

  int32_t FPort;
  // Made and bound by the constructor, before the thread starts.
  TLoopbackListener FListener;
  int FListenError = 0;
  std::string FFailedAddress;
  size_t FRefused = 0;  // not yet logged; listener thread only
  ULONGLONG FRefusalLogTick = 0;
  std::function<void()> FOnAccepted;
  std::mutex FOnAcceptedLock;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TsslDaemon : public ThttpDaemon {
 public:
  NV_CLASS_NAME(TsslDaemon)
  TsslDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted);

 protected:
  void CreateConnectionThread(SOCKET Handle) override;
};

// The DNS name under which pages reach the bridge; it resolves to this machine.
bool BridgeHostResolves(std::string& Address);
const std::string& HostNameLine();
const std::string& OpenSSLLines();

// Loads OpenSSL, logs the diagnostics and registers the routes (at program
// start); ends the connection threads still running (at program end).
void InitWebServerUnit();
void CleanupConnectionThreads();
size_t ConnectionThreadCount();
