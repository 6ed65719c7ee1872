// The HTTP listener in this process over real loopback connections: the
// connection cap, fast refusals past it and their log lines, and the
// connection threads (reused, and gone again after a flood).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LogTestUtils.h"
#include "LoopbackClient.h"
#include "SbWait.h"
#include "U_BlockSocket.h"
#include "U_Settings.h"
#include "U_WebServer.h"
#include "server_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Post(uint16_t Port, const std::string& Body) {
  SOCKET s = ConnectLoopback(Port, kGenerousWaitMs);
  if (s == INVALID_SOCKET) return "<no connection>";
  SendText(s, "POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nContent-Length: " + std::to_string(Body.size()) +
                  "\r\n\r\n" + Body);
  std::string reply = ReceiveUntilClosed(s);
  closesocket(s);
  return reply;
}

size_t ThreadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  size_t n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) n++;
  }
  CloseHandle(snap);
  return n;
}

// The connections of the list that the server has closed (or reset).
size_t ClosedByServer(const std::vector<SOCKET>& Sockets) {
  size_t n = 0;
  for (SOCKET s : Sockets) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    // Held connections get nothing: readable means closed.
    if (select(0, &readable, nullptr, nullptr, &now) != 0) n++;
  }
  return n;
}

size_t Count(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = Text.find(Needle); p != std::string::npos; p = Text.find(Needle, p + 1)) n++;
  return n;
}

// A listener on a free port, the test host with the stand-in plug-in, and a
// log file of the test's own.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestHost("trusted.example");
    OldLoger = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
    Daemon = StartListenerOnFreePort(Settings);
    ASSERT_NE(Daemon, nullptr);
    Port = static_cast<uint16_t>(Settings.Port);
    ASSERT_TRUE(WaitForCondition([&] { return Post(Port, "ping").rfind("HTTP/1.0 200", 0) == 0; }, 60000));
  }
  void TearDown() override {
    for (SOCKET s : Held) closesocket(s);
    Daemon.reset();
    StopTestHost();
    SetMaxConnections(0);
    SetRequestDeadline(0);
    ReplaceHostLoger(std::move(OldLoger));
  }
  // Opens N connections that send half a request line and wait.
  void Hold(size_t N) {
    for (size_t i = 0; i < N; i++) {
      SOCKET s = ConnectLoopback(Port, kGenerousWaitMs);
      ASSERT_NE(INVALID_SOCKET, s);
      SendText(s, "POST / HT");
      Held.push_back(s);
    }
  }
  std::string Log() { return ReadFileBytes(Dir / "log.txt"); }

  TTempDir Dir;
  std::unique_ptr<THostLoger> OldLoger;
  TDaemonSettings Settings;
  std::unique_ptr<ThttpDaemon> Daemon;
  uint16_t Port = 0;
  std::vector<SOCKET> Held;
};

TEST(ConnectionCap, SizedByMemoryAndBoundByWhatTheAddressSpaceHolds) {
  constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB, TiB = 1024 * GiB;
  struct TCase {
    const char* What;
    uint64_t Phys, Avail, ThreadCost;
    size_t Cap;
  } const cases[] = {
      // A 64-bit process: memory sets the cap.
      {"64-bit, 24 GiB of memory", 24 * GiB, 128 * TiB, 3 * MiB, static_cast<size_t>(24 * GiB / 16 / kConnectionCost)},
      {"64-bit, little memory: at least the thousand", 4 * GiB, 128 * TiB, 320 * KiB, kMinConnections},
      // A 32-bit process: the free address space at what a thread takes of it,
      // less what the rest of the program keeps; below the thousand too.
      {"32-bit, 2 GiB, 3 MiB a thread", 24 * GiB, 2 * GiB, 3 * MiB,
       static_cast<size_t>((2 * GiB - kAddressSpaceKept) / (3 * MiB))},
      {"32-bit, 4 GiB, 3 MiB a thread", 24 * GiB, 4 * GiB, 3 * MiB,
       static_cast<size_t>((4 * GiB - kAddressSpaceKept) / (3 * MiB))},
      {"32-bit, 4 GiB, small stacks: a quarter of the space", 24 * GiB, 4 * GiB, 320 * KiB,
       static_cast<size_t>(GiB / kConnectionCost)},
      {"a thread never counts less than a connection", 24 * GiB, 4 * GiB, 0, static_cast<size_t>(GiB / kConnectionCost)},
      {"address space nearly gone", 24 * GiB, 200 * MiB, 3 * MiB, kFewestConnections},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Cap, ConnectionCapFor(c.Phys, c.Avail, c.ThreadCost)) << c.What;
  }
}

TEST(ConnectionCap, ThisProcessesThreadsAreMeasured) {
  // At least the stack asked for and the buffers; what Wine's 32-bit threads
  // really take (2 to 3 MiB) is caught by the listener test below.
  const uint64_t cost = MeasureConnectionThreadCost();
  EXPECT_GE(cost, kConnectionCost);
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  ASSERT_TRUE(GlobalMemoryStatusEx(&m));
  EXPECT_LE(MaxConnections(), ConnectionCapFor(m.ullTotalPhys, m.ullAvailVirtual + 64 * cost, cost))
      << "cost " << cost << " bytes, free address space " << m.ullAvailVirtual;
}

TEST_F(Listener, PastTheCapSilentClientsAreRefusedAtOnceAndLoggedOncePerSecond) {
  SetMaxConnections(4);
  Hold(4);
  ASSERT_TRUE(WaitForCondition([] { return ConnectionThreadCount() == 4; }, 60000));
  // Clients past the cap that send nothing and never close (all of them stay
  // open until every refusal is read): the listener waits on none of them, so
  // each gets its refusal. A listener that waited for a silent client would
  // leave the rest without a reply until the client's receive time-out.
  auto t0 = Clock::now();
  std::vector<SOCKET> silent;
  for (int i = 0; i < 30; i++) silent.push_back(ConnectLoopback(Port, kGenerousWaitMs));
  for (SOCKET s : silent) {
    std::string reply = ReceiveUntilClosed(s);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.0 503\r\n", 0)) << reply;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Lingering on each refusal on the listener thread (half a second each, as
  // the refusal closer does off it) would hold each of the 29 after the first
  // back behind the one before.
  EXPECT_LT(ms, 29 * 500) << "30 refusals took " << ms << " ms";
  for (SOCKET s : silent) closesocket(s);
  // A client that sends its request gets the refusal too.
  EXPECT_EQ(0u, Post(Port, "over the cap").rfind("HTTP/1.0 503\r\n", 0));
  // The log: one line for the first refusal and at most one a second after it.
  Sleep(1200);
  Post(Port, "one more");  // past the second: its line carries the rest
  std::string log = Log();
  auto logged = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  size_t lines = Count(log, "Too many connections: refused");
  EXPECT_GE(lines, 1u);
  // Lines a second apart at least (by a tick count of some milliseconds'
  // grain), within the time since the first refusal.
  EXPECT_LE(lines, 2u + static_cast<size_t>(logged / 1000)) << log;
  EXPECT_LT(lines, 30u) << log;
  EXPECT_NE(std::string::npos, log.find(" connection(s) refused at 4 connections")) << log;

  // Once the held connections are gone, requests are served again.
  for (SOCKET s : Held) closesocket(s);
  Held.clear();
  EXPECT_TRUE(WaitForCondition([&] { return Post(Port, "again").rfind("HTTP/1.0 200", 0) == 0; }, 60000));
}

#if !defined(_WIN64)
// In a 32-bit process the address space sets the cap (a 64-bit one's cap is
// set by memory, thousands; the flood tests hold a thousand there): the
// process keeps what it promises. Every connection up to the cap gets a
// thread of its own, none is ended meanwhile, and the next one is refused.
// A cap past what the address space holds leaves the connections beyond its
// last thread waiting in silence.
TEST_F(Listener, EveryConnectionUpToTheCapGetsAThreadAndTheNextIsRefused) {
  const size_t cap = MaxConnections();
  ASSERT_GT(cap, 0u);
  std::printf("cap %zu connections, a connection thread takes %llu KiB of the address space\n", cap,
              static_cast<unsigned long long>(MeasureConnectionThreadCost() >> 10));
  // The idle figure: the served ping's thread is one of the pool's kept ones.
  const size_t idle = ThreadsOfThisProcess();
  SetRequestDeadline(10 * 60 * 1000);
  Hold(cap);
  auto seen = [&] {
    return std::to_string(ThreadsOfThisProcess()) + " threads (" + std::to_string(idle) + " idle), " +
           std::to_string(ConnectionThreadCount()) + " connections of the cap " + std::to_string(cap) + ", " +
           std::to_string(ClosedByServer(Held)) + " held ones closed by the server";
  };
  // (The two threads the pool keeps may serve two of them.)
  EXPECT_TRUE(WaitForCondition([&] { return ThreadsOfThisProcess() + 2 >= idle + cap; }, 180000)) << seen();
  EXPECT_EQ(cap, ConnectionThreadCount()) << seen();
  EXPECT_EQ(0u, ClosedByServer(Held)) << seen();
  const std::string reply = Post(Port, "past the cap");
  EXPECT_EQ(0u, reply.rfind("HTTP/1.0 503\r\n", 0)) << reply << "; " << seen();
  const std::string line = " connection(s) refused at " + std::to_string(cap) + " connections";
  EXPECT_TRUE(WaitForCondition([&] { return Log().find(line) != std::string::npos; }, 60000)) << Log();
  for (SOCKET s : Held) closesocket(s);
  Held.clear();
  EXPECT_TRUE(WaitForCondition([&] { return Post(Port, "again").rfind("HTTP/1.0 200", 0) == 0; }, 60000)) << seen();
}
#endif

TEST_F(Listener, ThreadsAreReusedAndLeaveAfterAFlood) {
  // One connection after another is served by the same few threads.
  for (int i = 0; i < 5; i++) ASSERT_EQ(0u, Post(Port, "x").rfind("HTTP/1.0 200", 0));
  // The idle figure once the served connections have let go of their threads
  // and the count has settled (unchanged over ten looks in a row).
  size_t idle = 0;
  int same = 0;
  ASSERT_TRUE(WaitForCondition([&] {
    const size_t now = ThreadsOfThisProcess();
    same = ConnectionThreadCount() == 0 && now == idle ? same + 1 : 0;
    idle = now;
    return same >= 10;
  })) << ThreadsOfThisProcess() << " threads, " << ConnectionThreadCount() << " connection threads";
  // (A thread that has closed its connection may not be idle again yet when
  // the next request comes: a few more are fine, one per request is not.)
  for (int i = 0; i < 20; i++) ASSERT_EQ(0u, Post(Port, "y").rfind("HTTP/1.0 200", 0));
  EXPECT_LE(ThreadsOfThisProcess(), idle + 5);

  // A flood of idle connections: the pool grows to take them all in (slowly
  // on a busy machine) ... Their request deadline lies far past the time a
  // busy machine takes to take them in (the test closes them itself), so
  // that the server ends none of them by itself while the test looks.
  SetRequestDeadline(10 * 60 * 1000);
  Hold(300);
  ASSERT_TRUE(WaitForCondition([] { return ConnectionThreadCount() >= 300; }, 60000)) << ConnectionThreadCount();
  // ... and a flood that comes again finds its threads there, so that it is
  // taken in long before its connections' request deadline.
  for (SOCKET s : Held) closesocket(s);
  Held.clear();
  ASSERT_TRUE(WaitForCondition([] { return ConnectionThreadCount() == 0; }, 60000)) << ConnectionThreadCount();
  Hold(300);
  ASSERT_TRUE(WaitForCondition([] { return ConnectionThreadCount() >= 300; }, 60000)) << ConnectionThreadCount();
  // A trusted client beside it is served while the whole flood is still
  // held: its reply comes before the server has ended any held connection.
  // Served behind the flood, it would get its turn only when a held
  // connection ended (at its deadline: the server closes it then), and that
  // connection is found closed once the reply is in; or, with the deadline
  // this far off, it gets no reply within the client's wait at all.
  ASSERT_EQ(ClosedByServer(Held), 0u) << "held connections were ended before the request was sent ("
                                      << ConnectionThreadCount() << " connection threads)";
  const auto sent = Clock::now();
  std::string reply = Post(Port, "beside the flood");
  const auto replyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  const size_t closedByThen = ClosedByServer(Held);
  const std::string seen = "after " + std::to_string(replyMs) + " ms, " + std::to_string(closedByThen) + " of " +
                           std::to_string(Held.size()) + " held connections closed by the server, " +
                           std::to_string(ConnectionThreadCount()) + " connection threads, " +
                           std::to_string(ThreadsOfThisProcess()) + " threads; reply [" + reply + "]";
  EXPECT_EQ(0u, reply.rfind("HTTP/1.0 200", 0)) << "no answer to the request beside the flood: " << seen;
  EXPECT_EQ(closedByThen, 0u) << "the request was answered only once held connections had been ended: " << seen;
  // The flood has threads of its own (the pool starts them one after another:
  // on a busy machine it may not have reached one per connection yet).
  EXPECT_TRUE(WaitForCondition([&] { return ThreadsOfThisProcess() >= idle + 50; }, 60000))
      << ThreadsOfThisProcess() << " threads, " << idle << " before";
  // Once they are gone, their threads leave too.
  for (SOCKET s : Held) closesocket(s);
  Held.clear();
  EXPECT_TRUE(WaitForCondition([] { return ConnectionThreadCount() == 0; }, 60000)) << ConnectionThreadCount();
  EXPECT_TRUE(WaitForCondition([&] { return ThreadsOfThisProcess() <= idle + 5; }, 90000))
      << ThreadsOfThisProcess() << " threads, " << idle << " before";
}

}  // namespace
