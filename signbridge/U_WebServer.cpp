#include "U_WebServer.h"

#include <objbase.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "NvLibUtils.h"
#include "NvText.h"
#include "NvWinUtils.h"
#include "U_InitSSL.h"
#include "U_LogFile.h"
#include "U_PluginHost.h"
#include "U_SessionCheck.h"
#include "U_Settings.h"
#include "U_SslLayer.h"
#include "U_ThreadDialogs.h"

const char* const ApplicationTitle = "Norvik Plugin Host";

namespace {

const char* const kContentType = "Content-Type: text/html; charset=utf-8";
const char* const kAllowHeaders = "Access-Control-Allow-Headers: content-type, x-compress";

// ---- Routes -----------------------------------------------------------------

std::map<std::string, TRequestProcessor>& RouteTable() {
  static std::map<std::string, TRequestProcessor> table;
  return table;
}

// The handlers whose routes take a request body; every other request's body
// is left unread.
std::set<TRequestProcessor>& BodyRoutes() {
  static std::set<TRequestProcessor> handlers;
  return handlers;
}

bool EndsWithNoCase(const std::string& Text, const std::string& Tail) {
  return Text.size() >= Tail.size() && SameTextAscii(std::string_view(Text).substr(Text.size() - Tail.size()), Tail);
}

std::string JoinLines(const THeaderLines& Lines) {
  std::string out;
  for (size_t i = 0; i < Lines.size(); i++) {
    if (i > 0) out += "\r\n";
    out += Lines[i];
  }
  return out;
}

std::string SizeDetails(size_t Size) { return "Size: " + std::to_string(Size) + " bytes"; }

void HandleOptions(const std::string&, const std::string&, const std::string&, THeaderLines& AHeaders,
                   std::string&, int32_t& AResult) {
  if (CheckOrigin(AHeaders, AResult)) AResult = 200;
}

void HandleCommand(const std::string&, const std::string&, const std::string& Data, THeaderLines& AHeaders,
                   std::string& AReply, int32_t& AResult) {
  if (!CheckOrigin(AHeaders, AResult)) return;
  if (PluginHost != nullptr && PluginHost->ProcessCommand(Data, AReply)) AResult = 200;
}

void HandleStatusPage(const std::string&, const std::string&, const std::string&, THeaderLines& AHeaders,
                      std::string& AReply, int32_t& AResult) {
  AHeaders.clear();
  AReply = std::string("<b>") + ApplicationTitle + "</b><br/><pre>" +
           (PluginHost != nullptr ? PluginHost->StatusText() : std::string()) + "</pre>";
  AResult = 200;
}

// ---- Connection threads -------------------------------------------------------

std::mutex gThreadsLock;
std::list<ThttpThread*> gThreads;

// An object that names the list in the clean-up's log line.
class TConnectionThreadList : public TObject {
 public:
  NV_CLASS_NAME(TThreadList)
};
TConnectionThreadList gThreadListSender;

// Parses a Content-Length value: true with the value for a whole decimal
// number; Huge is set for a number beyond 32 bits.
bool ParseLength(const std::string& Text, int64_t& Value, bool& Huge) {
  Huge = false;
  if (Text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (Text[0] == '+' || Text[0] == '-') {
    negative = Text[0] == '-';
    i = 1;
  }
  if (i == Text.size()) return false;
  int64_t v = 0;
  for (; i < Text.size(); i++) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    if (v < (int64_t(1) << 40)) v = v * 10 + (Text[i] - '0');
  }
  if (v > INT32_MAX) {
    Huge = !negative;
    return negative ? false : true;
  }
  Value = negative ? -v : v;
  return true;
}

}  // namespace

// ---- Routes and origin check ---------------------------------------------------

void RegisterRoute(const std::vector<std::string>& Methods, TRequestProcessor Handler,
                   const std::vector<std::string>& Paths, bool TakesBody) {
  for (const auto& m : Methods) {
    for (const auto& p : Paths) RouteTable()[m + "^" + p] = Handler;
  }
  if (TakesBody) BodyRoutes().insert(Handler);
}

void RegisterBridgeRoutes() {
  RegisterRoute({"OPTIONS"}, HandleOptions, {"*"});
  RegisterRoute({"POST"}, HandleCommand, {"/"}, true);
  RegisterRoute({"GET"}, HandleStatusPage);
}

std::string HeaderValue(const THeaderLines& Lines, const std::string& Name) {
  std::string prefix = Name + ": ";
  for (const auto& line : Lines) {
    if (line.size() < prefix.size() || !SameTextAscii(std::string_view(line).substr(0, prefix.size()), prefix)) {
      continue;
    }
    std::string value = TrimCtl(std::string_view(line).substr(prefix.size()));
    if (!value.empty()) return value;
  }
  return {};
}

std::string AllowOriginValue(const std::string& Origin) {
  if (Origin.empty() || PluginHost == nullptr) return "*";
  std::vector<std::string> origins = PluginHost->Settings()->Server.DomainList().OriginsList();
  if (origins.empty()) return "*";
  std::string host = TDomainList::NormalizeDomain(Origin, false);
  for (const auto& o : origins) {
    if (SameTextAscii(o, host)) return Origin;
  }
  return "null";
}

namespace {
// The decision the exchange on this thread made before reading the body: the
// handler's check gives it again instead of deciding (and asking) twice.
thread_local const THttpExchange::TOriginDecision* gOriginDecision = nullptr;

// The bodies being read or held, all requests together.
std::atomic<size_t> gBodyBytes{0};
std::atomic<size_t> gBodyBudget{0};

bool ReserveBodyBytes(size_t Bytes) {
  size_t budget = gBodyBudget.load();
  if (budget == 0) budget = kMaxBodyBytesInFlight;
  size_t now = gBodyBytes.load();
  do {
    if (Bytes > budget || now > budget - Bytes) return false;
  } while (!gBodyBytes.compare_exchange_weak(now, now + Bytes));
  return true;
}

bool RouteChecksOrigin(TRequestProcessor Handler) { return Handler == HandleOptions || Handler == HandleCommand; }

// The handler of a request, or null with the code: 404 for a path no route
// knows (letter case ignored), 405 for a method the path has no route for.
TRequestProcessor FindRoute(const std::string& Method, const std::string& URI, int32_t& Code) {
  const auto& table = RouteTable();
  std::string tail = "^" + URI;
  if (!std::any_of(table.begin(), table.end(), [&](const auto& kv) { return EndsWithNoCase(kv.first, tail); })) {
    Code = 404;
    return nullptr;
  }
  auto it = table.find(Method + "^" + URI);
  if (it == table.end()) it = table.find(Method + "^*");
  if (it == table.end()) {
    Code = 405;
    return nullptr;
  }
  return it->second;
}
}  // namespace

size_t BodyBytesInFlight() { return gBodyBytes.load(); }

void SetBodyBudget(size_t Bytes) { gBodyBudget = Bytes; }

bool CheckOrigin(THeaderLines& Lines, int32_t& Code) {
  if (gOriginDecision != nullptr && gOriginDecision->Made) {
    Lines = gOriginDecision->Lines;
    if (!gOriginDecision->Trusted) Code = gOriginDecision->Code;
    return gOriginDecision->Trusted;
  }
  std::string origin = HeaderValue(Lines, "origin");
  std::string referer = HeaderValue(Lines, "referer");
  bool trusted = PluginHost != nullptr && PluginHost->Settings()->Server.DomainList().IsTrusted(origin, referer);
  Lines.clear();
  if (!trusted) {
    Code = 403;
    return false;
  }
  Lines.push_back("Access-Control-Allow-Origin: " + AllowOriginValue(origin));
  Lines.push_back(kAllowHeaders);
  return true;
}

// ---- THttpExchange ------------------------------------------------------------

bool THttpExchange::ReadLine(std::string& Line) {
  if (Terminated()) return false;
  if (!FSocket.RecvLine(Line, kReadTimeoutMs, kMaxLineLength)) return false;
  return !Line.empty();
}

bool THttpExchange::ReadRequestLine() {
  std::string line;
  if (!ReadLine(line)) {
    if (FSocket.LastError() == kSockErrLineTooLong) Refuse(414, "Request line too long");
    return false;
  }
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  Method = TrimCtl(std::string_view(line).substr(0, sp));
  std::string rest = TrimCtl(std::string_view(line).substr(sp + 1));
  if (Method.empty() || rest.empty()) return false;
  sp = rest.find(' ');
  URI = TrimCtl(std::string_view(rest).substr(0, sp));
  rest = sp == std::string::npos ? std::string() : TrimCtl(std::string_view(rest).substr(sp + 1));
  if (URI.empty()) return false;
  sp = rest.find(' ');
  Protocol = TrimCtl(std::string_view(rest).substr(0, sp));
  LogMessage(this, "Variables:", llTraffic, "Method=" + Method + "\r\nURI=" + URI + "\r\nProtocol=" + Protocol);
  return true;
}

bool THttpExchange::ReadHeaderLines() {
  HeaderLines.clear();
  if (Protocol.empty()) return true;
  if (Protocol.rfind("HTTP/", 0) != 0) return false;
  std::string line;
  while (ReadLine(line)) {
    if (HeaderLines.size() >= kMaxHeaderLines) {
      Refuse(431, "Too many header lines");
      return false;
    }
    HeaderLines.push_back(line);
  }
  if (FSocket.LastError() == kSockErrLineTooLong) {
    Refuse(431, "Header line too long");
    return false;
  }
  if (FSocket.LastError() != 0) return false;
  LogMessage(this, "Headers:", llTraffic, JoinLines(HeaderLines));
  return true;
}

bool THttpExchange::CheckBodyLength() {
  FBodyLength = -1;
  bool huge = false;
  if (!ParseLength(HeaderValue(HeaderLines, "CONTENT-LENGTH"), FBodyLength, huge)) FBodyLength = -1;
  if (huge || FBodyLength > kMaxBodySize) {
    Refuse(413, "Request body too large");
    return false;
  }
  return true;
}

void THttpExchange::DecideOrigin() {
  FDecision = TOriginDecision();
  int32_t code;
  TRequestProcessor handler = FindRoute(Method, URI, code);
  // Only a route that takes a body has its body read (404, 405 and the
  // status page are answered without it).
  FRouteTakesBody = handler != nullptr && BodyRoutes().count(handler) > 0;
  if (handler == nullptr || !RouteChecksOrigin(handler)) return;
  StageReached(esDeciding, 0);
  {
    // A question about a page that closes its connection is withdrawn.
    TAskerWatch watch([this] { return ClientGone(); });
    FDecision.Lines = HeaderLines;
    FDecision.Code = 500;
    FDecision.Trusted = CheckOrigin(FDecision.Lines, FDecision.Code);
    FDecision.Made = true;
  }
  StageReached(esDecided, 0);
}

bool THttpExchange::ReadRequestBody() {
  RequestBody.clear();
  FBodyUnread = false;
  int64_t length = FBodyLength;
  if (length < 0) return true;
  if (Terminated()) return length == 0;
  if (length == 0) return true;
  if (!FRouteTakesBody || (FDecision.Made && !FDecision.Trusted)) {
    // A body no route takes, or a refused page's, is not read.
    FBodyUnread = true;
    return true;
  }
  if (!ReserveBodyBytes(static_cast<size_t>(length))) {
    FBodyUnread = true;
    Refuse(503, "Too many request bodies at once");
    return false;
  }
  FBodyReserved = static_cast<size_t>(length);
  StageReached(esBody, static_cast<size_t>(length));
  // Sized once to the announced length: growing by appends would cost up to
  // twice the body.
  RequestBody.reserve(static_cast<size_t>(length));
  if (!FSocket.RecvExact(RequestBody, static_cast<size_t>(length), kReadTimeoutMs)) return false;
  // The body may carry documents and PINs: the log gets its size only.
  LogMessage(this, "Data:", llTraffic, SizeDetails(RequestBody.size()));
  return true;
}

int32_t THttpExchange::DispatchRequest() {
  int32_t code;
  std::string reply;
  if (TRequestProcessor handler = FindRoute(Method, URI, code)) {
    code = 500;
    handler(Method, URI, RequestBody, HeaderLines, reply, code);
  }
  if (code == 404 || code == 405) HeaderLines.clear();
  HeaderLines.push_back(kContentType);
  LogMessage(this, "Reply: Status = " + std::to_string(code), llTraffic, JoinLines(HeaderLines));
  ReplyBody.clear();
  if (code == 200 && !reply.empty()) {
    ReplyBody = std::move(reply);
    LogMessage(this, "Reply [" + Method + "]: WriteBuffer done.", llTraffic, SizeDetails(ReplyBody.size()));
  }
  return code;
}

void THttpExchange::SendReply(int32_t Code) {
  // The status line and the header lines go out in one send: line by line,
  // each small segment waited for the acknowledgement of the one before.
  std::string head = "HTTP/1.0 " + std::to_string(Code) + "\r\n";
  if (!Protocol.empty()) {
    HeaderLines.push_back("Content-length: " + std::to_string(ReplyBody.size()));
    HeaderLines.push_back("Connection: close");
    HeaderLines.push_back("Date: " + Rfc822DateTime());
    HeaderLines.push_back("Server: " + (PluginHost != nullptr ? PluginHost->ServerName() : std::string()));
    HeaderLines.push_back("");
    for (const auto& line : HeaderLines) head += line + "\r\n";
  }
  bool ok = FSocket.SendBytes(head);
  if (!ok) {
    LogMessage(this, "Error while sending reply (" + std::to_string(FSocket.LastError()) + ")", llError,
               FSocket.LastErrorDesc());
    return;
  }
  if (!ReplyBody.empty() && !FSocket.SendBytes(ReplyBody)) {
    LogMessage(this, "Error while sending reply (" + std::to_string(FSocket.LastError()) + ")", llError,
               FSocket.LastErrorDesc());
  }
}

void THttpExchange::Refuse(int32_t Code, const std::string& Why) {
  FRefusal = Code;
  LogMessage(this, "Request refused: " + Why, llWarning);
}

void THttpExchange::ProcessRequest() {
  FRefusal = 0;
  FDecision = TOriginDecision();
  FBodyLength = -1;
  FBodyUnread = false;
  FRouteTakesBody = false;
  // The body's share of the bound and the decision last as long as the request.
  struct TRequestScope {
    THttpExchange* Exchange;
    const THttpExchange::TOriginDecision* Outer = gOriginDecision;
    ~TRequestScope() {
      gOriginDecision = Outer;
      gBodyBytes -= Exchange->FBodyReserved;
      Exchange->FBodyReserved = 0;
      Exchange->RequestBody.clear();
      Exchange->RequestBody.shrink_to_fit();
    }
  } scope{this};
  gOriginDecision = &FDecision;
  bool ok = ReadRequestLine() && ReadHeaderLines() && CheckBodyLength();
  if (ok) DecideOrigin();
  if (ok && ReadRequestBody()) {
    StageReached(esHandler, 0);
    int32_t code = DispatchRequest();
    StageReached(esReply, ReplyBody.size());
    SendReply(code);
    StageReached(esDone, 0);
    LogMessage(this, "Reply: SendReply done.", llTraffic);
    if (FBodyUnread) LeaveUnreadBody();
  } else if (FRefusal != 0) {
    // A request over the limits gets its status and nothing else.
    HeaderLines.clear();
    ReplyBody.clear();
    if (Protocol.empty()) Protocol = "HTTP/1.0";
    StageReached(esReply, 0);
    SendReply(FRefusal);
    StageReached(esDone, 0);
    if (FBodyUnread) LeaveUnreadBody();
  }
}

// ---- Connection threads ---------------------------------------------------------

namespace {

std::condition_variable gThreadsDone;  // a thread the clean-up waits for is done

// The connection cap.
std::atomic<size_t> gMaxConnections{0};
// A test's request deadline (0: kRequestDeadlineMs).
std::atomic<int> gRequestDeadlineMs{0};

size_t ComputeMaxConnections() {
  uint64_t cost = MeasureConnectionThreadCost();
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return kMinConnections;
  return ConnectionCapFor(m.ullTotalPhys, m.ullAvailVirtual, cost);
}

// The free part of the process's address space, region by region.
uint64_t FreeAddressSpace() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  const auto end = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  uintptr_t at = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  uint64_t free = 0;
  MEMORY_BASIC_INFORMATION mbi{};
  while (at < end && VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == sizeof mbi) {
    if (mbi.State == MEM_FREE) free += mbi.RegionSize;
    uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return free;
}

// Holds a slim reader/writer lock exclusively for a scope.
class TSrwHold {
 public:
  explicit TSrwHold(SRWLOCK& Lock) : FLock(Lock) { AcquireSRWLockExclusive(&FLock); }
  ~TSrwHold() { ReleaseSRWLockExclusive(&FLock); }
  TSrwHold(const TSrwHold&) = delete;
  TSrwHold& operator=(const TSrwHold&) = delete;

 private:
  SRWLOCK& FLock;
};

// Waits on a condition variable until Deadline (a tick count); false once it has passed.
bool WaitUntil(CONDITION_VARIABLE& Cv, SRWLOCK& Lock, ULONGLONG Deadline) {
  ULONGLONG now = GetTickCount64();
  if (now >= Deadline) return false;
  SleepConditionVariableSRW(&Cv, &Lock, static_cast<DWORD>(std::min<ULONGLONG>(Deadline - now, 0x7fffffff)), 0);
  return true;
}

// Creates a thread with a small stack, as every connection thread is made;
// null when none could be had.
HANDLE CreateSmallThread(LPTHREAD_START_ROUTINE Proc, void* Arg) {
  return CreateThread(nullptr, kConnectionStackSize, Proc, Arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

// Starts a thread with a small stack; false when none could be had.
bool StartSmallThread(LPTHREAD_START_ROUTINE Proc, void* Arg) {
  HANDLE h = CreateSmallThread(Proc, Arg);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// The connection-thread pool. A thread serves one connection after another:
// starting a thread (with the libraries' thread attach and a COM apartment)
// is paid once, not for every request. The listener only queues a connection
// and wakes an idle thread; when none is idle, a spawner thread of the pool
// starts more, so that the listener never waits for a thread start (slow
// under load: milliseconds each, tens of them under Wine on a busy machine).
// The newest connection is served first: a page's request that comes in
// during a flood of connections is not queued behind them. Threads beyond
// kKeptThreads leave after kIdleMs without work.
class TThreadPool {
 public:
  static constexpr size_t kKeptThreads = 2;
  static constexpr DWORD kIdleMs = 5000;

  void Run(ThttpThread* Connection) {
    TSrwHold hold(FLock);
    FQueue.push_back(Connection);
    if (FIdle > 0) WakeConditionVariable(&FWake);
    if (FQueue.size() > FIdle + FStarting) {
      if (!FSpawnerStarted) FSpawnerStarted = StartSmallThread(SpawnerMain, this);
      WakeConditionVariable(&FSpawn);
    }
  }

  // Idle threads leave; returns when every thread has left (the connections
  // are ended before). The pool serves again afterwards.
  void Stop() {
    TSrwHold hold(FLock);
    FStopping = true;
    WakeAllConditionVariable(&FWake);
    while (FThreads > 0) SleepConditionVariableSRW(&FGone, &FLock, INFINITE, 0);
    FStopping = false;
  }

 private:
  static DWORD WINAPI WorkerMain(void* Arg) {
    auto* pool = static_cast<TThreadPool*>(Arg);
    // One apartment for the thread's life: each command then only enters it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      TSrwHold hold(pool->FLock);
      pool->FStarting--;
    }
    while (ThttpThread* c = pool->Next()) c->Run();
    if (SUCCEEDED(com)) CoUninitialize();
    TSrwHold hold(pool->FLock);
    pool->FThreads--;
    WakeAllConditionVariable(&pool->FGone);
    return 0;
  }

  static DWORD WINAPI SpawnerMain(void* Arg) {
    static_cast<TThreadPool*>(Arg)->Spawn();
    return 0;
  }

  // Starts threads while connections wait that no idle or starting thread will take.
  void Spawn() {
    TSrwHold hold(FLock);
    for (;;) {
      while (FQueue.size() <= FIdle + FStarting) SleepConditionVariableSRW(&FSpawn, &FLock, INFINITE, 0);
      FStarting++;
      FThreads++;
      FLiving++;
      ReleaseSRWLockExclusive(&FLock);
      bool started = StartSmallThread(WorkerMain, this);
      AcquireSRWLockExclusive(&FLock);
      if (!started) {
        // Out of memory or threads: the queued connections wait for a thread
        // that becomes free (or for their deadlines).
        FStarting--;
        FThreads--;
        FLiving--;
        WakeAllConditionVariable(&FGone);
        SleepConditionVariableSRW(&FSpawn, &FLock, 100, 0);
      }
    }
  }

  // The next connection for a thread that is done with one; null when it leaves.
  ThttpThread* Next() {
    TSrwHold hold(FLock);
    FIdle++;
    ULONGLONG until = GetTickCount64() + kIdleMs;
    for (;;) {
      if (!FQueue.empty()) {
        ThttpThread* c = FQueue.back();
        FQueue.pop_back();
        FIdle--;
        return c;
      }
      if (FStopping) break;
      if (!WaitUntil(FWake, FLock, until)) {
        // Idle for kIdleMs: the thread leaves, unless it is one of the kept.
        if (FLiving > kKeptThreads) break;
        until = GetTickCount64() + kIdleMs;
      }
    }
    FIdle--;
    FLiving--;
    return nullptr;
  }

  SRWLOCK FLock = SRWLOCK_INIT;
  CONDITION_VARIABLE FWake = CONDITION_VARIABLE_INIT;   // a connection is queued
  CONDITION_VARIABLE FSpawn = CONDITION_VARIABLE_INIT;  // more threads are needed
  CONDITION_VARIABLE FGone = CONDITION_VARIABLE_INIT;   // a thread has ended
  std::deque<ThttpThread*> FQueue;
  size_t FIdle = 0;      // threads waiting for a connection
  size_t FStarting = 0;  // threads started that do not wait yet
  size_t FThreads = 0;   // threads that have not ended
  size_t FLiving = 0;    // threads that have not decided to leave
  bool FStopping = false;
  bool FSpawnerStarted = false;
};

// Made once and never freed: its threads may outlive static destruction.
TThreadPool& ThreadPool() {
  static TThreadPool* pool = new TThreadPool;
  return *pool;
}

// Sockets refused with a 503: the refusal is on its way and the socket is
// half closed; the closer reads what the client still sends (briefly), so
// that closing does not reset the connection before the client has read the
// refusal, then closes it. One thread for all of them, off the listener.
class TRefusalCloser {
 public:
  static constexpr size_t kMaxPending = 1024;  // beyond, closed at once
  static constexpr DWORD kLingerMs = 500;

  void Add(SOCKET S) {
    {
      TSrwHold hold(FLock);
      if (FPending.size() < kMaxPending) {
        FPending.push_back({S, GetTickCount64() + kLingerMs});
        if (!FStarted) FStarted = StartSmallThread(Main, this);
        if (FStarted) {
          WakeConditionVariable(&FWake);
          return;
        }
        FPending.pop_back();
      }
    }
    closesocket(S);
  }

 private:
  struct TPending {
    SOCKET Socket;
    ULONGLONG Until;
  };

  static DWORD WINAPI Main(void* Arg) {
    static_cast<TRefusalCloser*>(Arg)->Loop();
    return 0;
  }

  void Loop() {
    std::vector<TPending> work;
    for (;;) {
      {
        TSrwHold hold(FLock);
        while (FPending.empty() && work.empty()) SleepConditionVariableSRW(&FWake, &FLock, INFINITE, 0);
        work.insert(work.end(), FPending.begin(), FPending.end());
        FPending.clear();
      }
      ULONGLONG now = GetTickCount64();
      char drain[4096];
      for (size_t i = 0; i < work.size();) {
        int n;
        while ((n = recv(work[i].Socket, drain, sizeof drain, 0)) > 0) {
        }
        bool open = n < 0 && WSAGetLastError() == WSAEWOULDBLOCK && now < work[i].Until;
        if (open) {
          i++;
        } else {
          closesocket(work[i].Socket);
          work[i] = work.back();
          work.pop_back();
        }
      }
      if (!work.empty()) Sleep(10);
    }
  }

  SRWLOCK FLock = SRWLOCK_INIT;
  CONDITION_VARIABLE FWake = CONDITION_VARIABLE_INIT;
  std::vector<TPending> FPending;
  bool FStarted = false;
};

TRefusalCloser& RefusalCloser() {
  static TRefusalCloser* closer = new TRefusalCloser;
  return *closer;
}

}  // namespace

// The deadlines of the connections: one thread ends every connection whose
// deadline passes, whatever read or write (the TLS handshake included) it is in.
class TDeadlineWatch {
 public:
  void Set(ThttpThread* C, ULONGLONG Deadline) {
    TSrwHold hold(FLock);
    if (C->FHasDeadline) FDeadlines.erase(C->FDeadlinePos);
    C->FDeadlinePos = FDeadlines.emplace(Deadline, C);
    C->FHasDeadline = true;
    if (!FStarted) FStarted = StartSmallThread(Main, this);
    // Deadlines mostly come in order: the thread is woken only for one
    // earlier than its next look.
    if (Deadline < FNextLook) WakeConditionVariable(&FWake);
  }

  void Clear(ThttpThread* C) {
    TSrwHold hold(FLock);
    if (C->FHasDeadline) FDeadlines.erase(C->FDeadlinePos);
    C->FHasDeadline = false;
  }

 private:
  static DWORD WINAPI Main(void* Arg) {
    static_cast<TDeadlineWatch*>(Arg)->Loop();
    return 0;
  }

  void Loop() {
    TSrwHold hold(FLock);
    for (;;) {
      ULONGLONG now = GetTickCount64();
      while (!FDeadlines.empty() && FDeadlines.begin()->first <= now) {
        ThttpThread* c = FDeadlines.begin()->second;
        FDeadlines.erase(FDeadlines.begin());
        c->FHasDeadline = false;
        // Under the lock: the connection clears its deadline before its socket goes.
        c->Expire();
      }
      FNextLook = FDeadlines.empty() ? now + kRequestDeadlineMs : FDeadlines.begin()->first;
      WaitUntil(FWake, FLock, FNextLook);
    }
  }

  SRWLOCK FLock = SRWLOCK_INIT;
  CONDITION_VARIABLE FWake = CONDITION_VARIABLE_INIT;
  std::multimap<ULONGLONG, ThttpThread*> FDeadlines;
  ULONGLONG FNextLook = 0;
  bool FStarted = false;
};

namespace {

TDeadlineWatch& DeadlineWatch() {
  static TDeadlineWatch* watch = new TDeadlineWatch;
  return *watch;
}

ULONGLONG TransferMs(size_t Bytes) { return static_cast<ULONGLONG>(Bytes) * 1000 / kMinTransferRate; }

}  // namespace

size_t MaxConnections() {
  size_t cap = gMaxConnections.load();
  if (cap != 0) return cap;
  static const size_t computed = ComputeMaxConnections();
  return computed;
}

void SetMaxConnections(size_t Cap) { gMaxConnections = Cap; }

size_t ConnectionCapFor(uint64_t TotalPhys, uint64_t AvailVirtual, uint64_t ThreadCost) {
  uint64_t budget = std::min<uint64_t>(TotalPhys / 16, AvailVirtual / 4);
  uint64_t cap = std::max<uint64_t>(budget / kConnectionCost, kMinConnections);
  ThreadCost = std::max<uint64_t>(ThreadCost, kConnectionCost);
  uint64_t holds = AvailVirtual > kAddressSpaceKept ? (AvailVirtual - kAddressSpaceKept) / ThreadCost : 0;
  cap = std::min(cap, std::max<uint64_t>(holds, kFewestConnections));
  return static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX));
}

namespace {

struct TCostProbe {
  HANDLE Go, Started;
};

DWORD WINAPI ParkedProbe(void* Arg) {
  auto* p = static_cast<TCostProbe*>(Arg);
  ReleaseSemaphore(p->Started, 1, nullptr);
  WaitForSingleObject(p->Go, INFINITE);
  return 0;
}

}  // namespace

uint64_t MeasureConnectionThreadCost() {
  constexpr int kProbes = 4;
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateSemaphoreW(nullptr, 0, kProbes, nullptr);
  uint64_t cost = kConnectionStackSize;
  if (go != nullptr && started != nullptr) {
    TCostProbe probe{go, started};
    HANDLE threads[kProbes];
    int count = 0;
    const uint64_t before = FreeAddressSpace();
    for (; count < kProbes; count++) {
      threads[count] = CreateSmallThread(ParkedProbe, &probe);
      if (threads[count] == nullptr) break;
    }
    for (int i = 0; i < count; i++) WaitForSingleObject(started, INFINITE);
    const uint64_t after = FreeAddressSpace();
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, INFINITE);
    for (int i = 0; i < count; i++) CloseHandle(threads[i]);
    if (count > 0 && before > after) cost = std::max<uint64_t>(cost, (before - after) / count);
  }
  if (go != nullptr) CloseHandle(go);
  if (started != nullptr) CloseHandle(started);
  return cost + (kConnectionCost - kConnectionStackSize);
}

int RequestDeadlineMs() {
  int ms = gRequestDeadlineMs.load();
  return ms > 0 ? ms : kRequestDeadlineMs;
}

void SetRequestDeadline(int Ms) { gRequestDeadlineMs = Ms; }

ThttpThread::ThttpThread(SOCKET Handle)
    : THttpExchange(ConnectionSocket), ConnectionSocket(Handle) {
  // The deadline watch ends reads that wait too long (see Run and StageReached).
  ConnectionSocket.SetTimeoutsWatched(true);
}

ThttpThread::~ThttpThread() = default;

void ThttpThread::Start() {
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    gThreads.push_back(this);
    FListPos = std::prev(gThreads.end());
  }
  ThreadPool().Run(this);
}

void ThttpThread::Interrupt() {
  // A read or write waiting on the client ends at once.
  SOCKET s = ConnectionSocket.Handle();
  if (s != INVALID_SOCKET) {
    shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  }
}

void ThttpThread::Terminate() {
  FTerminated = true;
  Interrupt();
}

void ThttpThread::Expire() {
  FExpired = true;
  Interrupt();
}

void ThttpThread::StageReached(TStage Stage, size_t Bytes) {
  switch (Stage) {
    case esDeciding:
      // The user may take their time over a question.
      DeadlineWatch().Clear(this);
      FDecisionTick = GetTickCount64();
      break;
    case esDecided:
      // The rest of the request gets what was left of its time.
      FStartTick += GetTickCount64() - FDecisionTick;
      DeadlineWatch().Set(this, FStartTick + RequestDeadlineMs());
      break;
    case esBody: {
      ULONGLONG deadline = FStartTick + RequestDeadlineMs() + TransferMs(Bytes);
      DeadlineWatch().Set(this, deadline);
      // A body whose deadline is further off than a read's time-out: each
      // read gives up after kReadTimeoutMs without data as well.
      if (deadline > GetTickCount64() + kReadTimeoutMs) ConnectionSocket.SetTimeoutsWatched(false);
      break;
    }
    case esReply:
      DeadlineWatch().Set(this, GetTickCount64() + RequestDeadlineMs() + TransferMs(Bytes));
      break;
    case esHandler:
    case esDone:
      DeadlineWatch().Clear(this);
      break;
  }
}

bool ThttpThread::ClientOfThisSession() {
  TClientSessionCheck& check = ConnectionSessionCheck();
  // The check's own time is not the client's: a read of the system's table
  // of connections may take longer than a read's time-out on a busy machine
  // (seconds under Wine), and is waited for. The time-out runs afresh after it.
  DeadlineWatch().Clear(this);
  TClientCheck c = check.Check(ConnectionSocket.Handle());
  if (!FTerminated && !FExpired) DeadlineWatch().Set(this, GetTickCount64() + kReadTimeoutMs);
  switch (c.Verdict) {
    case TClientVerdict::Own:
      return true;
    case TClientVerdict::OwnerUnknown:
      // The system naming no owners is logged once; any other cause each
      // time it comes (at most once a minute for each cause).
      if (check.LogUnknownOwner(c.Cause)) {
        LogMessage(this, "Session check: the owner of a connection is not known; such requests are served", llWarning,
                   c.Reason);
      }
      return true;
    case TClientVerdict::OtherSession:
      LogMessage(this, "Request refused: client of another session", llWarning, c.Reason);
      return false;
    case TClientVerdict::OtherUser:
      LogMessage(this, "Request refused: client of another user", llWarning, c.Reason);
      return false;
    case TClientVerdict::Unidentified:
      break;
  }
  LogMessage(this, "Request refused: client not identified", llWarning, c.Reason);
  return false;
}

void ThttpThread::RefuseClient() {
  Protocol = "HTTP/1.0";
  HeaderLines.clear();
  ReplyBody.clear();
  StageReached(esReply, 0);
  SendReply(403);
  StageReached(esDone, 0);
  // The request may still be on its way: closing with it unread would reset
  // the connection before the client has read the refusal.
  LeaveUnreadBody();
}

bool ThttpThread::ClientGone() {
  if (FTerminated || FExpired) return true;
  // Bytes the client sent on (the start of a body) say nothing about whether
  // it is still there: a close behind them counts.
  return ConnectionSocket.PeerGone(kMaxHeldWhileDeciding);
}

void ThttpThread::LeaveUnreadBody() {
  // Closing a socket with unread bytes resets the connection, and the client
  // may lose the reply with it: send the end of the reply first and let the
  // client close (what it still sends is dropped), for a moment at most.
  SOCKET s = ConnectionSocket.Handle();
  if (s == INVALID_SOCKET || FTerminated || FExpired) return;
  shutdown(s, SD_SEND);
  ULONGLONG until = GetTickCount64() + kUnreadBodyLingerMs;
  char drop[4096];
  for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{0, static_cast<long>(std::min<ULONGLONG>(until - now, 100) * 1000)};
    int n = select(0, &readable, nullptr, nullptr, &wait);
    if (n < 0) return;
    if (n == 0) continue;
    if (recv(s, drop, sizeof drop, 0) <= 0) return;
    if (FTerminated) return;
  }
}

void ThttpThread::Execute() {
  try {
    // Another session's or user's client gets its refusal before anything is read.
    if (!ClientOfThisSession()) return RefuseClient();
    // The deadline runs from the first bytes: a client that sends nothing is
    // ended by the read time-out, and a request whose bytes are all there
    // when a busy server gets to it is not cut short by the server's delay.
    if (ConnectionSocket.Prefetch(kReadTimeoutMs)) {
      ArmDeadline();
      ProcessRequest();
    }
  } catch (const std::exception& E) {
    LogException(this, "ThttpThread.Execute", E);
  }
}

void ThttpThread::ArmDeadline() {
  FStartTick = GetTickCount64();
  DeadlineWatch().Set(this, FStartTick + RequestDeadlineMs());
}

void ThttpThread::Run() {
  // The first bytes (or the TLS handshake) within a read's time-out.
  DeadlineWatch().Set(this, GetTickCount64() + kReadTimeoutMs);
  Execute();
  DeadlineWatch().Clear(this);
  if (FExpired) LogMessage(this, "Request deadline passed: connection closed", llTraffic);
  // The socket closes when the object goes: by itself here, or by the
  // clean-up at program end, which owns the connections still in its list.
  bool freeSelf;
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    freeSelf = FFreeOnTerminate;
    if (freeSelf) {
      gThreads.erase(FListPos);
    } else {
      FDone = true;
      gThreadsDone.notify_all();
    }
  }
  if (freeSelf) delete this;
}

void TsslThread::Execute() {
  try {
    bool allowed = ClientOfThisSession();
    // The handshake is within the deadline.
    ArmDeadline();
    if (AcceptTlsConnection()) {
      if (allowed) ProcessRequest();
      else RefuseClient();
    }
  } catch (const std::exception& E) {
    LogException(this, "TsslThread.Execute", E);
  }
}

bool TsslThread::AcceptTlsConnection() {
  LogMessage(this, "Accepting SSL connection ...", llInfo);
  auto layer = std::make_unique<TSslServerLayer>();
  InitSSLConnection(*layer, this);
  ConnectionSocket.SetSslLayer(std::move(layer));
  if (!ConnectionSocket.SslAccept(kReadTimeoutMs)) {
    LogMessage(this, "Error while accepting SSL connection (" + std::to_string(ConnectionSocket.LastError()) + ")",
               llError, ConnectionSocket.LastErrorDesc());
    return false;
  }
  return true;
}

void CleanupConnectionThreads() {
  std::vector<ThttpThread*> threads;
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    if (!gThreads.empty()) {
      LogMessage(&gThreadListSender, "Server threads cleanup: " + std::to_string(gThreads.size()) + " threads.",
                 llCleanup);
    }
    // From here on the connections leave their freeing to us.
    for (ThttpThread* t : gThreads) {
      t->FFreeOnTerminate = false;
      threads.push_back(t);
    }
    gThreads.clear();
  }
  for (ThttpThread* t : threads) t->Terminate();
  for (ThttpThread* t : threads) {
    {
      std::unique_lock<std::mutex> g(gThreadsLock);
      gThreadsDone.wait(g, [t] { return t->FDone; });
    }
    delete t;
  }
  ThreadPool().Stop();
}

size_t ConnectionThreadCount() {
  std::lock_guard<std::mutex> g(gThreadsLock);
  return gThreads.size();
}

// ---- Listeners ----------------------------------------------------------------------

ThttpDaemon::ThttpDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted, bool StartNow)
    : FPort(Settings != nullptr ? Settings->Port : 0), FOnAccepted(std::move(OnAccepted)) {
  if (StartNow) Start();
}

ThttpDaemon::~ThttpDaemon() { Stop(); }

void ThttpDaemon::Start() {
  // The cap is measured before the first connection comes.
  MaxConnections();
  Listen();
  if (FListener.Holding()) FThread = std::thread([this] { Execute(); });
}

void ThttpDaemon::Listen() {
  // Bound here, not on the thread: whoever starts the listener knows at once
  // whether it holds its port.
  if (!(FPort > 0 && FPort <= 65535 && FListener.Listen(static_cast<uint16_t>(FPort)))) {
    FListenError = FListener.LastError() != 0 ? FListener.LastError() : WSAEINVAL;
    FFailedAddress = FListener.FailedAddress();
    std::string where = FFailedAddress.empty() ? "port " + std::to_string(FPort) : FFailedAddress;
    LogMessage(this, "Socket error (" + std::to_string(FListenError) + ")", llError,
               where + ": " + SocketErrorText(FListenError));
  }
  if (!FListener.Holding()) return;
  // Accepted connections take it over: a reply still being sent is not cut off.
  FListener.SetLinger(true, 10000);
  LogMessage(this, "Listening on " + FListener.AddressesText() + (FListener.NoIPv6() ? " (no IPv6 on this machine)" : ""),
             llInfo);
}

void ThttpDaemon::Stop() {
  {
    std::lock_guard<std::mutex> g(FOnAcceptedLock);
    FOnAccepted = nullptr;
  }
  FTerminated = true;
  if (FThread.joinable()) FThread.join();
  FListener.Close();
}

void ThttpDaemon::Execute() {
  try {
    while (!FTerminated) {
      if (!FListener.CanRead(1000) || FTerminated) {
        LogRefusals(false);
        continue;
      }
      SOCKET s = FListener.Accept();
      if (s == INVALID_SOCKET) {
        // Out of sockets or memory: a moment for connections to end.
        Sleep(10);
        continue;
      }
      CreateConnectionThread(s);
      std::lock_guard<std::mutex> g(FOnAcceptedLock);
      if (FOnAccepted) FOnAccepted();
    }
    LogRefusals(true);
  } catch (const std::exception& E) {
    LogException(this, "ThttpDaemon.Execute", E);
  }
}

void ThttpDaemon::RefuseConnection(SOCKET Handle, bool SendBusy) {
  // No call here may wait on the client: closing returns at once (no
  // lingering), and the refusal goes out without blocking.
  linger off{};
  setsockopt(Handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
  if (SendBusy) {
    u_long nonBlocking = 1;
    ioctlsocket(Handle, FIONBIO, &nonBlocking);
    static const char kBusy[] = "HTTP/1.0 503\r\nContent-length: 0\r\nConnection: close\r\n\r\n";
    send(Handle, kBusy, sizeof kBusy - 1, 0);
    shutdown(Handle, SD_SEND);
    RefusalCloser().Add(Handle);
  } else {
    closesocket(Handle);
  }
  FRefused++;
  LogRefusals(false);
}

void ThttpDaemon::LogRefusals(bool Force) {
  if (FRefused == 0) return;
  ULONGLONG now = GetTickCount64();
  if (!Force && FRefusalLogTick != 0 && now - FRefusalLogTick < 1000) return;
  LogMessage(this, "Too many connections: refused", llWarning,
             std::to_string(FRefused) + " connection(s) refused at " + std::to_string(MaxConnections()) +
                 " connections");
  FRefused = 0;
  FRefusalLogTick = now;
}

void ThttpDaemon::CreateConnectionThread(SOCKET Handle) {
  if (ConnectionThreadCount() >= MaxConnections()) return RefuseConnection(Handle, true);
  (new ThttpThread(Handle))->Start();
}

TsslDaemon::TsslDaemon(const TDaemonSettings* Settings, std::function<void()> OnAccepted)
    : ThttpDaemon(Settings, std::move(OnAccepted), false) {
  PrepareSSLData(this);
  Start();
}

void TsslDaemon::CreateConnectionThread(SOCKET Handle) {
  if (ConnectionThreadCount() >= MaxConnections()) return RefuseConnection(Handle, false);
  (new TsslThread(Handle))->Start();
}

// ---- Start-up diagnostics ---------------------------------------------------------------

bool BridgeHostResolves(std::string& Address) {
  std::vector<std::string> list = ResolveIPv4(BridgeHostName);
  if (list.empty()) return false;
  Address = list.front();
  return true;
}

const std::string& HostNameLine() {
  static const std::string line = [] {
    std::string address;
    char text[256];
    if (BridgeHostResolves(address)) {
      snprintf(text, sizeof text, "Адрес %s (%s) доступен!", BridgeHostName, address.c_str());
    } else {
      snprintf(text, sizeof text, "Адрес %s НЕ доступен!", BridgeHostName);
    }
    return std::string(text);
  }();
  return line;
}

namespace {

std::string LibraryLine(const std::string& FileName) {
  std::string path = LibraryFullPath(FileName);
  bool loaded = !path.empty();
  std::string state = loaded ? "загружена" : "не загружена";
  if (!loaded) path = SearchLibraryPath(FileName);
  if (!path.empty() && FileExists(path)) {
    return "\t[" + state + "] " + path + " (" + GetFileVersion(path) + ")";
  }
  return "\t" + FileName + " не найдена!";
}

}  // namespace

const std::string& OpenSSLLines() {
  static const std::string lines = [] {
    std::string text = OpenSSL().Loaded() ? "Библиотеки OpenSSL загружены" : "Библиотеки OpenSSL не загружены!";
    text += ":";
    text += "\r\n" + LibraryLine(SslLibFileName());
    text += "\r\n" + LibraryLine(CryptoLibFileName());
    return text;
  }();
  return lines;
}

void InitWebServerUnit() {
  WinsockReady();
  InitSSLInterface();
  LogMessage(nullptr, HostNameLine(), llInfo);
  LogMessage(nullptr, OpenSSLLines(), llInfo);
  RegisterBridgeRoutes();
}
