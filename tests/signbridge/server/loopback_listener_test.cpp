// The listeners hold their port on both loopback addresses; a port held by
// another program on either is an error that the log and the status text
// show; connections from another session are refused before anything is read
// (over HTTPS, right after the handshake).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogTestUtils.h"
#include "LoopbackClient.h"
#include "NvLibUtils.h"
#include "NvText.h"
#include "SbTlsClient.h"
#include "U_BlockSocket.h"
#include "U_PluginHost.h"
#include "U_SessionCheck.h"
#include "U_Settings.h"
#include "U_SslLayer.h"
#include "U_WebServer.h"
#include "server_test_util.h"

namespace {

// The OpenSSL libraries are not beside the test program: the bridge looks for
// them in their own folder too, named before any test starts the web server.
const bool gOpenSslFolderKnown = [] {
  LibManager()->Paths().Add(SB_OPENSSL_DIR);
  return true;
}();

// Sends Request (possibly nothing) and reads the whole reply.
std::string Exchange(int Family, uint16_t Port, const std::string& Request) {
  SOCKET s = ConnectLoopbackOf(Family, Port);
  if (s == INVALID_SOCKET) return "<no connection>";
  if (!Request.empty()) send(s, Request.data(), static_cast<int>(Request.size()), 0);
  std::string reply = ReceiveUntilClosed(s);
  closesocket(s);
  return reply;
}

std::string Post(int Family, uint16_t Port) {
  return Exchange(Family, Port, "POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nContent-Length: 4\r\n\r\nping");
}

size_t Count(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = Text.find(Needle); p != std::string::npos; p = Text.find(Needle, p + 1)) n++;
  return n;
}

// A port free on both loopback addresses. It comes from below the ports that
// systems hand out for port 0 and for outgoing connections (32768 and up on
// Linux, so under Wine; 49152 and up on Windows): a port from there could be
// taken by any connection of another program between this probe and the
// test's own listener (one test saw its IPv4 side taken so). Each process
// starts at a place of its own in the range and goes on from there.
uint16_t FreePort() {
  constexpr unsigned kFirst = 20000, kCount = 12000;
  static unsigned next = (GetCurrentProcessId() * 7919u) % kCount;
  for (unsigned i = 0; i < kCount; i++) {
    const auto port = static_cast<uint16_t>(kFirst + next);
    next = (next + 1) % kCount;
    TLoopbackListener probe;
    if (probe.Listen(port)) return port;
  }
  ADD_FAILURE() << "no port from " << kFirst << " to " << kFirst + kCount - 1 << " is free on both loopback addresses";
  return 0;
}

TEST(LoopbackListener, HoldsItsPortOnBothAddressesExclusively) {
  TLoopbackListener L;
  ASSERT_TRUE(L.Listen(0)) << L.LastError() << " " << L.FailedAddress();
  ASSERT_TRUE(L.HoldsIPv6()) << "this machine has IPv6 loopback";
  EXPECT_FALSE(L.NoIPv6());
  const uint16_t port = L.Port();
  EXPECT_EQ(L.AddressesText(), "127.0.0.1:" + std::to_string(port) + ", [::1]:" + std::to_string(port));
  // Nobody else listens on either address at that port, exclusively or not.
  for (int family : {AF_INET, AF_INET6}) {
    TBlockSocket other;
    EXPECT_FALSE(other.CreateListener(port, family)) << family;
    EXPECT_NE(other.LastError(), 0);
    SOCKET plain = socket(family, SOCK_STREAM, IPPROTO_TCP);
    int len = 0;
    sockaddr_storage at = LoopbackEndpoint(family, port, &len);
    BOOL reuse = TRUE;
    setsockopt(plain, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    EXPECT_NE(bind(plain, reinterpret_cast<sockaddr*>(&at), len), 0) << "bind with SO_REUSEADDR, family " << family;
    closesocket(plain);
  }
  // A client on either address is accepted.
  for (int family : {AF_INET, AF_INET6}) {
    SOCKET c = ConnectLoopbackOf(family, port);
    ASSERT_NE(c, INVALID_SOCKET) << family;
    ASSERT_TRUE(L.CanRead(kGenerousWaitMs)) << family;
    SOCKET a = L.Accept();
    EXPECT_NE(a, INVALID_SOCKET) << family;
    closesocket(a);
    closesocket(c);
  }
}

TEST(LoopbackListener, APortHeldOnEitherAddressIsAnError) {
  for (int held : {AF_INET6, AF_INET}) {
    const uint16_t port = FreePort();
    TBlockSocket other;
    ASSERT_TRUE(other.CreateListener(port, held));
    TLoopbackListener L;
    EXPECT_FALSE(L.Listen(port));
    EXPECT_EQ(L.LastError(), WSAEADDRINUSE) << L.LastErrorDesc();
    EXPECT_EQ(L.FailedAddress(), LoopbackAddressText(held, port));
    // The other address is still held (and served).
    EXPECT_TRUE(L.Holding());
    EXPECT_EQ(L.HoldsIPv6(), held != AF_INET6);
  }
}

TEST(LoopbackListener, ErrorsThatMeanNoIPv6) {
  struct {
    int Code;
    bool NoIPv6;
  } const cases[] = {{WSAEAFNOSUPPORT, true},  {WSAEPFNOSUPPORT, true}, {WSAEPROTONOSUPPORT, true},
                     {WSAESOCKTNOSUPPORT, true}, {WSAEADDRNOTAVAIL, true}, {WSAEADDRINUSE, false},
                     {WSAEACCES, false},         {WSAENOBUFS, false},      {0, false}};
  for (const auto& c : cases) EXPECT_EQ(IsNoIPv6Error(c.Code), c.NoIPv6) << c.Code;
}

// The HTTP listener with the test host: its log, its status and its clients.
class DualListener : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestHost("trusted.example");
    OldLoger = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
  }
  void TearDown() override {
    Daemon.reset();
    ConnectionSessionCheck().SetReaders(nullptr, nullptr);
    StopTestHost();
    ReplaceHostLoger(std::move(OldLoger));
  }
  void Start(uint16_t Port) {
    Settings.InitPort(Port);
    Daemon = std::make_unique<ThttpDaemon>(&Settings, nullptr);
  }
  std::string Log() { return ReadFileBytes(Dir / "log.txt"); }
  // For a failure: the start of a reply and the log.
  std::string Account(const std::string& Reply) {
    return (Reply.empty() ? std::string("closed, no reply") : Reply.substr(0, 300)) + "\nlog:\n" + Log();
  }
  // A trusted POST on Family, answered with Status.
  void ExpectPost(int Family, uint16_t Port, const std::string& Status, const std::string& What = "") {
    const std::string reply = Post(Family, Port);
    EXPECT_EQ(reply.rfind("HTTP/1.0 " + Status + "\r\n", 0), 0u)
        << What << " family " << Family << ": " << Account(reply);
  }

  TTempDir Dir;
  std::unique_ptr<THostLoger> OldLoger;
  TDaemonSettings Settings;
  std::unique_ptr<ThttpDaemon> Daemon;
};

TEST_F(DualListener, ServesOnBothAddresses) {
  const uint16_t port = FreePort();
  Start(port);
  EXPECT_TRUE(Daemon->Listening());
  for (int family : {AF_INET, AF_INET6}) ExpectPost(family, port, "200");
  EXPECT_NE(Log().find("Listening on 127.0.0.1:" + std::to_string(port) + ", [::1]:" + std::to_string(port)),
            std::string::npos)
      << Log();
}

TEST_F(DualListener, APortHeldOnIPv6IsLoggedAndShownAndServedOnIPv4) {
  const uint16_t port = FreePort();
  TBlockSocket squatter;
  ASSERT_TRUE(squatter.CreateListener(port, AF_INET6));
  Start(port);
  EXPECT_FALSE(Daemon->Listening());
  EXPECT_EQ(Daemon->ListenError(), WSAEADDRINUSE);
  EXPECT_EQ(Daemon->FailedAddress(), "[::1]:" + std::to_string(port));
  std::string log = Log();
  EXPECT_NE(log.find("Socket error (10048)"), std::string::npos) << log;
  EXPECT_NE(log.find("[::1]:" + std::to_string(port) + ": "), std::string::npos) << log;
  ExpectPost(AF_INET, port, "200");
}

TEST_F(DualListener, APortHeldOnIPv6FailsTheStartAndShowsOnTheStatusText) {
  const uint16_t http = FreePort();
  const uint16_t https = FreePort();
  TBlockSocket squatter;
  ASSERT_TRUE(squatter.CreateListener(http, AF_INET6));
  PluginHost->Settings()->Server_RPC.InitPort(http);
  PluginHost->Settings()->Server_SSL.InitPort(https);
  EXPECT_FALSE(PluginHost->StartServers());
  EXPECT_TRUE(PluginHost->ServersStarted());  // both listener objects exist
  const std::string status = PluginHost->StatusText();
  EXPECT_NE(status.find("Сервер HTTP: ошибка сокета (10048) на [::1]:" + std::to_string(http) + " - "),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("Сервер HTTPS: ошибка"), std::string::npos) << status;
  PluginHost->StopServers();
  squatter.Close();
  // Free again: the start succeeds and the status text has no error line.
  EXPECT_TRUE(PluginHost->StartServers());
  EXPECT_EQ(PluginHost->StatusText().find("ошибка сокета"), std::string::npos);
  PluginHost->StopServers();
}

// The system's table with every connection owned by a process that the
// identity reader places as Stranger says, except the listener's own ends,
// which stay this process's. With EarlierEnds, each established row of the
// listener's own ends has an earlier connection's row of the same addresses
// before and after it, as the system keeps it for a while after a close
// when a client port is used again: TIME_WAIT, process 0.
constexpr DWORD kStranger = 4242;
void InjectStranger(uint16_t ListenerPort, const TProcessIdentity& Stranger, bool EarlierEnds = false) {
  ConnectionSessionCheck().SetReaders(
      [ListenerPort, EarlierEnds](int Family, std::vector<TTcpOwnerRow>& Rows) {
        if (!ReadTcpOwnerTable(Family, Rows)) return false;
        std::vector<TTcpOwnerRow> Out;
        for (TTcpOwnerRow R : Rows) {
          const bool Own = R.LocalPort == ListenerPort;
          R.Pid = Own ? GetCurrentProcessId() : kStranger;
          TTcpOwnerRow Earlier = R;
          Earlier.Pid = 0;
          Earlier.State = MIB_TCP_STATE_TIME_WAIT;
          const bool WithEarlier = EarlierEnds && Own && R.RemotePort != 0 && R.State == MIB_TCP_STATE_ESTAB;
          if (WithEarlier) Out.push_back(Earlier);
          Out.push_back(R);
          if (WithEarlier) Out.push_back(Earlier);
        }
        Rows = std::move(Out);
        return true;
      },
      [Stranger](DWORD Pid, TProcessIdentity& I) {
        if (Pid != kStranger) return false;
        I = Stranger;
        return true;
      });
}

// The clients the session check refuses: one of another session, one of
// another user, each with the log line of its refusal.
struct TStrangerCase {
  const char* What;
  TProcessIdentity Stranger;
  const char* Refusal;
};
std::vector<TStrangerCase> StrangerCases() {
  const TProcessIdentity me = CurrentProcessIdentity();
  return {
      {"another session", {me.Session + 1, me.UserSid}, "Request refused: client of another session"},
      {"another user", {me.Session, "S-1-5-21-1111111111-2222222222-3333333333-1001"},
       "Request refused: client of another user"},
  };
}

TEST_F(DualListener, ClientsOfAnotherSessionOrUserAreRefusedBeforeAnythingIsRead) {
  const uint16_t port = FreePort();
  Start(port);
  const TProcessIdentity me = CurrentProcessIdentity();
  const int callsBefore = ReadJournal()["calls"];
  const std::vector<TStrangerCase> cases = StrangerCases();
  for (const auto& c : cases) {
    InjectStranger(port, c.Stranger);
    for (int family : {AF_INET, AF_INET6}) {
      // Nothing is sent: the refusal comes all the same, with no header read.
      std::string reply = Exchange(family, port, "");
      EXPECT_EQ(reply.rfind("HTTP/1.0 403\r\n", 0), 0u) << c.What << " " << family << ": " << Account(reply);
      EXPECT_NE(reply.find("Content-length: 0\r\n"), std::string::npos) << reply;
      // A whole request gets the same refusal and reaches no handler.
      ExpectPost(family, port, "403", c.What);
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, c.Refusal), 4u) << log;
  }
  EXPECT_EQ(Count(Log(), "Headers:"), 0u) << "a refused request's headers were read";
  EXPECT_EQ(ReadJournal()["calls"], callsBefore) << "a refused request reached the plug-in";

  // A client of this user in this session is served.
  InjectStranger(port, me);
  for (int family : {AF_INET, AF_INET6}) ExpectPost(family, port, "200");
  EXPECT_EQ(ReadJournal()["calls"], callsBefore + 2);
}

// An earlier connection's rows of the same addresses (process 0) beside the
// listener's own ends switch nothing off: every request is judged, a
// stranger's refused and this session's client served, on both addresses.
// Where the live own end itself has process 0 (as Wine gives it), the check
// is switched off once, and said once.
TEST_F(DualListener, EarlierConnectionsOfTheSameAddressesDoNotSwitchTheCheckOff) {
  const uint16_t port = FreePort();
  Start(port);
  for (const auto& c : StrangerCases()) {
    InjectStranger(port, c.Stranger, true);
    for (int i = 0; i < 2; i++) {
      for (int family : {AF_INET, AF_INET6}) {
        ExpectPost(family, port, "403", c.What);
      }
    }
    EXPECT_FALSE(ConnectionSessionCheck().OwnersUnnamed()) << c.What;
    EXPECT_EQ(Count(Log(), c.Refusal), 4u) << Log();
  }
  InjectStranger(port, CurrentProcessIdentity(), true);
  for (int family : {AF_INET, AF_INET6}) ExpectPost(family, port, "200");
  EXPECT_FALSE(ConnectionSessionCheck().OwnersUnnamed());
  EXPECT_EQ(Count(Log(), "Session check: the owner of a connection is not known"), 0u) << Log();

  // No owners named for live connections either.
  ConnectionSessionCheck().SetReaders(
      [port](int Family, std::vector<TTcpOwnerRow>& Rows) {
        if (!ReadTcpOwnerTable(Family, Rows)) return false;
        std::vector<TTcpOwnerRow> Out;
        for (TTcpOwnerRow R : Rows) {
          R.Pid = 0;
          Out.push_back(R);
          if (R.LocalPort == port && R.State == MIB_TCP_STATE_ESTAB) {
            R.State = MIB_TCP_STATE_TIME_WAIT;
            Out.push_back(R);
          }
        }
        Rows = std::move(Out);
        return true;
      },
      nullptr);
  for (int i = 0; i < 2; i++) {
    for (int family : {AF_INET, AF_INET6}) ExpectPost(family, port, "200");
  }
  EXPECT_TRUE(ConnectionSessionCheck().OwnersUnnamed());
  EXPECT_EQ(Count(Log(), "Session check: the owner of a connection is not known"), 1u) << Log();
}

TEST_F(DualListener, OwnersTheSystemDoesNotNameAreServedAndLoggedOnce) {
  const uint16_t port = FreePort();
  Start(port);
  // The table as the system gives it (Wine names no owners); where the
  // system names them, this process's clients are its own.
  for (int i = 0; i < 3; i++) {
    for (int family : {AF_INET, AF_INET6}) ExpectPost(family, port, "200");
  }
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Request refused"), 0u) << log;
  std::vector<TTcpOwnerRow> rows;
  ASSERT_TRUE(ReadTcpOwnerTable(AF_INET, rows));
  EXPECT_EQ(Count(log, "Session check: the owner of a connection is not known"),
            ConnectionSessionCheck().OwnersUnnamed() ? 1u : 0u)
      << log;
}

// A table in which the listener's own end names another process, once: that
// request is served and the cause logged; the next one is judged on its own
// table (a client of another session: refused), not served unchecked.
TEST_F(DualListener, AContradictoryTableOnceDoesNotSwitchTheCheckOff) {
  const uint16_t port = FreePort();
  Start(port);
  const TProcessIdentity me = CurrentProcessIdentity();
  std::atomic<int> reads{0};
  ConnectionSessionCheck().SetReaders(
      [port, &reads](int Family, std::vector<TTcpOwnerRow>& Rows) {
        if (!ReadTcpOwnerTable(Family, Rows)) return false;
        const bool first = reads++ == 0;
        for (TTcpOwnerRow& R : Rows) {
          R.Pid = R.LocalPort == port && !first ? GetCurrentProcessId() : kStranger;
        }
        return true;
      },
      [me](DWORD Pid, TProcessIdentity& I) {
        if (Pid != kStranger) return false;
        I = {me.Session + 1, me.UserSid};
        return true;
      });
  ExpectPost(AF_INET, port, "200");
  EXPECT_FALSE(ConnectionSessionCheck().OwnersUnnamed());
  for (int family : {AF_INET, AF_INET6}) {
    ExpectPost(family, port, "403");
  }
  const std::string log = Log();
  EXPECT_EQ(Count(log, "names process " + std::to_string(kStranger) + " for this program's own end"), 1u) << log;
  EXPECT_EQ(Count(log, "Request refused: client of another session"), 2u) << log;
}

// Over HTTPS the check comes before the handshake and its verdict after it:
// a client of another session or user completes the handshake, gets its
// refusal over TLS and reaches no handler; a client of this session is served.
TEST_F(DualListener, OverHttpsClientsOfAnotherSessionOrUserAreRefusedAfterTheHandshake) {
  ASSERT_TRUE(OpenSSL().Loaded()) << "OpenSSL libraries from " << SB_OPENSSL_DIR;
  const TTlsClientApi tls = BindTlsClient(Utf8ToWide(LibraryFullPath(SslLibFileName())));
  ASSERT_TRUE(tls.Bound);
  const uint16_t port = FreePort();
  TDaemonSettings settings;
  settings.InitPort(port);
  auto daemon = std::make_unique<TsslDaemon>(&settings, nullptr);
  ASSERT_TRUE(daemon->Listening()) << Log();
  // Sends a trusted POST over TLS and reads the whole reply; Handshook tells
  // whether the handshake was whole.
  auto post = [&](int Family, bool& Handshook) {
    TTlsClient client(tls, ConnectLoopbackOf(Family, port));
    Handshook = client.Handshake();
    if (!Handshook) return std::string();
    client.Send("POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nContent-Length: 4\r\n\r\nping");
    std::string reply = client.ReceiveUntilClosed();
    client.Close();
    return reply;
  };
  const TProcessIdentity me = CurrentProcessIdentity();
  const int callsBefore = ReadJournal()["calls"];
  const std::vector<TStrangerCase> cases = StrangerCases();
  for (const auto& c : cases) {
    InjectStranger(port, c.Stranger);
    for (int family : {AF_INET, AF_INET6}) {
      bool handshook = false;
      const std::string reply = post(family, handshook);
      EXPECT_TRUE(handshook) << c.What << " " << family << "\nlog:\n" << Log();
      // The refusal alone, no body: the connection ends with it.
      EXPECT_EQ(reply.rfind("HTTP/1.0 403\r\n", 0), 0u) << c.What << " " << family << ": " << Account(reply);
      EXPECT_NE(reply.find("Content-length: 0\r\n"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4) << reply;
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, c.Refusal), 2u) << log;
  }
  EXPECT_EQ(Count(Log(), "Headers:"), 0u) << "a refused request's headers were read";
  EXPECT_EQ(ReadJournal()["calls"], callsBefore) << "a refused request reached the plug-in";

  // A client of this user in this session is served over TLS.
  InjectStranger(port, me);
  for (int family : {AF_INET, AF_INET6}) {
    bool handshook = false;
    const std::string reply = post(family, handshook);
    EXPECT_TRUE(handshook) << family << "\nlog:\n" << Log();
    EXPECT_EQ(reply.rfind("HTTP/1.0 200\r\n", 0), 0u) << family << ": " << Account(reply);
  }
  EXPECT_EQ(ReadJournal()["calls"], callsBefore + 2);
  daemon.reset();
}

}  // namespace
