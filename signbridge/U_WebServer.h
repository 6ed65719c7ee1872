// The bridge's local web server: the HTTP exchange of one connection (request,
// route, origin check, reply), the HTTP and HTTPS listeners, the connection
// threads and the start-up diagnostics.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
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
constexpr size_t kMaxConnections = 64;              // connection threads at once
constexpr int kReadTimeoutMs = 20000;

using THeaderLines = std::vector<std::string>;

// A route's handler: AResult arrives preset to 500 and AReply empty.
using TRequestProcessor = void (*)(const std::string& Method, const std::string& URI, const std::string& Data,
                                   THeaderLines& AHeaders, std::string& AReply, int32_t& AResult);

// Adds one route for every pair of method and path (a path of "*" is the
// wildcard for its method).
void RegisterRoute(const std::vector<std::string>& Methods, TRequestProcessor Handler,
                   const std::vector<std::string>& Paths = {"/"});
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
  bool ReadRequestBody();
  int32_t DispatchRequest();
  void SendReply(int32_t Code);
  // Answers a request that breaks one of the limits, with an empty body.
  void Refuse(int32_t Code, const std::string& Why);

  TSocketStream& FSocket;
  int32_t FRefusal = 0;  // a status to answer at once instead of dispatching
};

// One accepted connection, on a thread of its own that frees itself when done.
class ThttpThread : public THttpExchange {
 public:
  NV_CLASS_NAME(ThttpThread)
  explicit ThttpThread(SOCKET Handle);
  ~ThttpThread() override;
  // Starts the thread (after the object is fully made).
  void Start();
  bool Terminated() const override { return FTerminated.load(); }
  // Asks the thread to end; a blocked read ends at once.
  void Terminate();

 protected:
  virtual void Execute();
  void Run();
  TBlockSocket ConnectionSocket;

 private:
  friend void CleanupConnectionThreads();
  std::atomic<bool> FTerminated{false};
  bool FFreeOnTerminate = true;  // guarded by the connection-thread list's lock
  std::thread FThread;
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

 protected:
  // A derived class starts the thread itself once it is fully made.
  ThttpDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted, bool StartNow);
  void Start();
  virtual void CreateConnectionThread(SOCKET Handle);
  void Execute();

  int32_t FPort;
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
