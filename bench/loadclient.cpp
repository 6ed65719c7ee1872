// Linux load client of the bridge benchmark (built natively by scripts/bench).
//
//   loadclient [--trace FILE] [--idle N] BODY_BYTES CONCURRENCY REQUESTS SECONDS SLICES ORIGIN PORT[:PID]...
//   loadclient --free-ports N
//
// For each server (a port on 127.0.0.1, and optionally the Linux process id
// whose resident set is sampled every 20 ms), CONCURRENCY threads each open a
// connection, post one request with a body of BODY_BYTES (plain text that the
// echo plug-in returns unchanged), read the reply to the end of the
// connection, and start again, until REQUESTS requests have been started or
// SECONDS have passed. The servers take turns in SLICES slices of
// REQUESTS/SLICES requests and SECONDS/SLICES seconds each, so that a change
// of the machine's load falls on all of them alike.
//
// With --idle N, N more connections to the server are held open during its
// slices, each having sent half a request line and nothing more (a flood of
// idle clients beside the measured ones); one the server closes is opened
// again. They are opened before the slice starts (and given time to be
// accepted: see SettleAfterFlood) and closed after it; "idle_reopened" counts the reopenings.
//
// A request counts as done only when the reply is "HTTP/1.0 200" with the body
// sent; anything else (refused or reset connection, time-out, other status,
// other body) counts as failed. Latency runs from the connect to the end of
// the reply.
//
// Prints one line per server, in the order given, of key=value pairs:
//   ok failed seconds rps p50_ms p99_ms max_ms [rss_peak_kb rss_end_kb] [idle_reopened] first_error
//
// With --trace FILE, every request and every idle connection opened is
// appended to FILE as a line that starts with its Unix time in microseconds
// and names the client's port, so that it can be found in the server's own
// trace (baseline_echo.exe writes one): "req port=P local=L connect=.. sent=..
// first=.. end=.. bytes=N result=..." (steps in us from the start, -1 when
// not reached), or "idle port=P local=L".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TConfig {
  int Port = 0;
  size_t BodyBytes = 0;
  int Concurrency = 1;
  long Requests = 0;
  double Seconds = 0;
};

struct TWorkerResult {
  std::vector<double> LatenciesMs;
  long Failed = 0;
  std::string FirstError;
};

std::atomic<long> gStarted{0};

FILE* gTrace = nullptr;
std::mutex gTraceLock;

long long UnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int LocalPort(int Fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  return getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : -1;
}

void TraceLine(const std::string& Line) {
  if (!gTrace) return;
  std::lock_guard<std::mutex> hold(gTraceLock);
  fprintf(gTrace, "%s\n", Line.c_str());
  fflush(gTrace);
}

std::string MakeBody(size_t n) {
  // Printable text that does not start with '#' (the plug-in's knobs).
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string b(n, 'x');
  for (size_t i = 0; i < n; i++) b[i] = kAlphabet[(i * 7 + i / 61) % (sizeof kAlphabet - 1)];
  return b;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request on a new connection: empty on success, else why it failed.
std::string OneRequest(const TConfig& C, const std::string& Request, const std::string& Body) {
  // The times of the steps, read only when they are traced (-1 otherwise).
  const long long start = gTrace ? UnixMicros() : 0;
  long long connected = -1, sent = -1, first = -1;
  auto since = [&] { return gTrace ? UnixMicros() - start : -1LL; };
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket: " + std::string(strerror(errno));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(C.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string error;
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "connect: " + std::string(strerror(errno));
  } else if (connected = since(), !SendAll(fd, Request)) {
    error = "send: " + std::string(strerror(errno));
  } else {
    sent = since();
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        error = "recv: " + std::string(strerror(errno));
        break;
      }
      if (first < 0) first = since();
      reply.append(chunk, static_cast<size_t>(n));
    }
    if (error.empty()) {
      size_t head = reply.find("\r\n\r\n");
      if (reply.compare(0, 13, "HTTP/1.0 200\r") != 0) {
        error = "status: " + reply.substr(0, std::min<size_t>(reply.find('\r'), 40));
      } else if (head == std::string::npos || reply.compare(head + 4, std::string::npos, Body) != 0) {
        error = "reply body differs (" + std::to_string(reply.size()) + " bytes)";
      }
    }
  }
  if (gTrace) {
    TraceLine(std::to_string(start) + " req port=" + std::to_string(C.Port) + " local=" + std::to_string(LocalPort(fd)) +
              " connect=" + std::to_string(connected) + " sent=" + std::to_string(sent) + " first=" +
              std::to_string(first) + " end=" + std::to_string(since()) + " bytes=" + std::to_string(reply.size()) +
              " result=" + (error.empty() ? std::string("ok") : error));
  }
  close(fd);
  return error;
}

void Worker(const TConfig& C, const std::string& Request, const std::string& Body, Clock::time_point Deadline,
            TWorkerResult& R) {
  for (;;) {
    if (gStarted.fetch_add(1) >= C.Requests || Clock::now() >= Deadline) break;
    auto t0 = Clock::now();
    std::string error = OneRequest(C, Request, Body);
    auto t1 = Clock::now();
    if (error.empty()) {
      R.LatenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    } else {
      R.Failed++;
      if (R.FirstError.empty()) R.FirstError = error;
    }
  }
}

// A field of /proc/PID/status ("VmRSS:", "Threads:"); -1 when unknown.
long StatusField(int pid, const char* Field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(Field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, Field) == 0) return atol(line.c_str() + n);
  }
  return -1;
}

long RssKb(int pid) { return StatusField(pid, "VmRSS:"); }

// Gives the server time to take in a flood just opened: at least 2 s, and
// while its thread count still changes (both servers start a thread for each
// connection, which under Wine takes a while), up to 30 s.
void SettleAfterFlood(int Pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (Pid <= 0) return;
  long last = StatusField(Pid, "Threads:");
  for (int i = 0; i < 28; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = StatusField(Pid, "Threads:");
    if (now == last) return;
    last = now;
  }
}

double Percentile(const std::vector<double>& Sorted, double P) {
  if (Sorted.empty()) return 0;
  size_t i = static_cast<size_t>(P * static_cast<double>(Sorted.size() - 1) + 0.5);
  return Sorted[std::min(i, Sorted.size() - 1)];
}

// One server's figures over all its slices.
struct TServer {
  int Port = 0;
  int Pid = 0;
  std::vector<double> LatenciesMs;
  long Failed = 0;
  double Seconds = 0;
  long RssPeak = -1, RssEnd = -1;
  long IdleReopened = 0;
  std::string FirstError;
};

// N idle connections to a port, each with half a request line sent; a
// thread opens again any that the server closes, until Stop.
class TIdleFlood {
 public:
  TIdleFlood(int Port, int N, long& Reopened) : FPort(Port), FReopened(Reopened) {
    for (int i = 0; i < N; i++) FFds.push_back(Open());
    FThread = std::thread([this] { Keep(); });
  }
  ~TIdleFlood() {
    FStop = true;
    FThread.join();
    for (int fd : FFds) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  int Open() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(FPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !SendAll(fd, "POST / HT")) {
      close(fd);
      return -1;
    }
    if (gTrace) TraceLine(std::to_string(UnixMicros()) + " idle port=" + std::to_string(FPort) + " local=" + std::to_string(LocalPort(fd)));
    return fd;
  }
  void Keep() {
    std::vector<pollfd> set(FFds.size());
    while (!FStop) {
      for (size_t i = 0; i < FFds.size(); i++) set[i] = {FFds[i], POLLIN, 0};
      poll(set.data(), set.size(), 100);
      for (size_t i = 0; i < FFds.size() && !FStop; i++) {
        // Readable means closed (or answered): open it again.
        if (FFds[i] >= 0 && set[i].revents == 0) continue;
        if (FFds[i] >= 0) close(FFds[i]);
        FFds[i] = Open();
        FReopened++;
      }
    }
  }

  int FPort;
  long& FReopened;
  std::vector<int> FFds;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

void RunSlice(const TConfig& C, const std::string& Request, const std::string& Body, TServer& S) {
  std::atomic<bool> sampling{S.Pid > 0};
  std::thread sampler;
  if (S.Pid > 0) {
    sampler = std::thread([&] {
      while (sampling.load()) {
        S.RssPeak = std::max(S.RssPeak, RssKb(S.Pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  gStarted = 0;
  std::vector<TWorkerResult> results(static_cast<size_t>(C.Concurrency));
  std::vector<std::thread> workers;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(C.Seconds));
  for (int i = 0; i < C.Concurrency; i++) {
    workers.emplace_back(Worker, std::cref(C), std::cref(Request), std::cref(Body), deadline, std::ref(results[i]));
  }
  for (auto& w : workers) w.join();
  S.Seconds += std::chrono::duration<double>(Clock::now() - start).count();
  if (sampler.joinable()) {
    sampling = false;
    sampler.join();
    S.RssEnd = RssKb(S.Pid);
    S.RssPeak = std::max(S.RssPeak, S.RssEnd);
  }
  for (auto& r : results) {
    S.LatenciesMs.insert(S.LatenciesMs.end(), r.LatenciesMs.begin(), r.LatenciesMs.end());
    S.Failed += r.Failed;
    if (S.FirstError.empty()) S.FirstError = r.FirstError;
  }
}

// N distinct free ports on the loopback address, held open together so that
// none is handed out twice.
int PrintFreePorts(int N) {
  std::vector<int> fds;
  for (int i = 0; i < N; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 1;
    }
    printf("%s%d", i ? " " : "", ntohs(addr.sin_port));
    fds.push_back(fd);
  }
  printf("\n");
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--free-ports") == 0) return PrintFreePorts(atoi(argv[2]));
  int idle = 0;
  if (argc > 2 && strcmp(argv[1], "--trace") == 0) {
    if (!(gTrace = fopen(argv[2], "a"))) {
      fprintf(stderr, "loadclient: cannot write %s\n", argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc > 2 && strcmp(argv[1], "--idle") == 0) {
    idle = atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 8) {
    fprintf(stderr, "usage: loadclient [--trace FILE] [--idle N] BODY_BYTES CONCURRENCY REQUESTS SECONDS SLICES ORIGIN PORT[:PID]...\n");
    return 2;
  }
  TConfig C;
  C.BodyBytes = strtoul(argv[1], nullptr, 10);
  C.Concurrency = std::max(1, atoi(argv[2]));
  const int slices = std::max(1, atoi(argv[5]));
  C.Requests = std::max(1L, atol(argv[3]) / slices);
  C.Seconds = atof(argv[4]) / slices;
  const std::string origin = argv[6];
  std::vector<TServer> servers;
  for (int i = 7; i < argc; i++) {
    TServer s;
    s.Port = atoi(argv[i]);
    if (const char* colon = strchr(argv[i], ':')) s.Pid = atoi(colon + 1);
    servers.push_back(s);
  }

  const std::string body = MakeBody(C.BodyBytes);
  for (int slice = 0; slice < slices; slice++) {
    for (auto& s : servers) {
      C.Port = s.Port;
      std::string request = "POST / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(s.Port) + "\r\nOrigin: " + origin +
                            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
      std::unique_ptr<TIdleFlood> flood;
      if (idle > 0) {
        flood = std::make_unique<TIdleFlood>(s.Port, idle, s.IdleReopened);
        SettleAfterFlood(s.Pid);
      }
      RunSlice(C, request, body, s);
    }
  }

  for (auto& s : servers) {
    std::vector<double>& all = s.LatenciesMs;
    std::sort(all.begin(), all.end());
    printf("ok=%zu failed=%ld seconds=%.3f rps=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f", all.size(), s.Failed,
           s.Seconds, s.Seconds > 0 ? static_cast<double>(all.size()) / s.Seconds : 0.0, Percentile(all, 0.50),
           Percentile(all, 0.99), all.empty() ? 0.0 : all.back());
    if (s.Pid > 0) printf(" rss_peak_kb=%ld rss_end_kb=%ld", s.RssPeak, s.RssEnd);
    if (idle > 0) printf(" idle_reopened=%ld", s.IdleReopened);
    for (char& ch : s.FirstError) {
      if (ch == ' ') ch = '_';
    }
    printf(" first_error=%s\n", s.FirstError.empty() ? "-" : s.FirstError.c_str());
  }
  return 0;
}
