// The blocking socket layer over real loopback connections.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>

#include "LoopbackClient.h"
#include "U_BlockSocket.h"

namespace {

// A listener and one accepted connection whose peer is Client.
struct Pair {
  // Port 0 lets the system pick a free port, which LocalPort then reports so that ConnectLoopback
  // can reach this listener.
  TBlockSocket Listener;
  SOCKET Client = INVALID_SOCKET;
  std::unique_ptr<TBlockSocket> Server;
  Pair() {
    EXPECT_TRUE(Listener.CreateListener(0));
    Client = ConnectLoopback(Listener.LocalPort());
    // The test waits until the listener is readable, meaning a connection is pending, and only
    // then calls Accept.
    EXPECT_TRUE(Listener.CanRead(kGenerousWaitMs));
    Server = std::make_unique<TBlockSocket>(Listener.Accept());
  }
  ~Pair() {
    // Only the raw client handle is closed here; Server and then Listener are destroyed after this
    // body, in reverse order of declaration.
    if (Client != INVALID_SOCKET) closesocket(Client);
  }
  void Send(const std::string& Data) { send(Client, Data.data(), static_cast<int>(Data.size()), 0); }
};

TEST(BlockSocket, LinesSplitAcrossSendsAndExactReads) {
  Pair p;
  // The CRLF ending the first line is split across two sends, with 50 ms pauses between them, so
  // RecvLine must join one line from separate reads.
  std::thread writer([&] {
    p.Send("GET / HTTP/1.0\r");
    Sleep(50);
    p.Send("\nHost: x\r\n\r\n01234");
    Sleep(50);
    p.Send("56789");
  });
  std::string line;
  ASSERT_TRUE(p.Server->RecvLine(line, kGenerousWaitMs, 100));
  EXPECT_EQ("GET / HTTP/1.0", line);
  ASSERT_TRUE(p.Server->RecvLine(line, kGenerousWaitMs, 100));
  EXPECT_EQ("Host: x", line);
  ASSERT_TRUE(p.Server->RecvLine(line, kGenerousWaitMs, 100));
  // The blank line that ends the headers comes back empty. The "01234" that arrived in the same
  // send is kept for RecvExact, which then waits for "56789".
  EXPECT_EQ("", line);
  std::string body;
  EXPECT_TRUE(p.Server->RecvExact(body, 10, kGenerousWaitMs));
  EXPECT_EQ("0123456789", body);
  writer.join();
}

TEST(BlockSocket, TimeOutAndOverlongLineFail) {
  Pair p;
  p.Send("partial");
  std::string line;
  // The last argument, 100, bounds the line length. "partial" never gets its CRLF, so the 300 ms
  // wait runs out and LastError reports WSAETIMEDOUT.
  EXPECT_FALSE(p.Server->RecvLine(line, 300, 100));
  EXPECT_EQ(WSAETIMEDOUT, p.Server->LastError());

  Pair q;
  q.Send(std::string(300, 'x') + "\r\n");
  // The 300 characters exceed the bound of 100, so the read fails with kSockErrLineTooLong even
  // though a CRLF does follow.
  EXPECT_FALSE(q.Server->RecvLine(line, kGenerousWaitMs, 100));
  EXPECT_EQ(kSockErrLineTooLong, q.Server->LastError());

  Pair r;
  r.Send("abc");
  std::string data;
  EXPECT_FALSE(r.Server->RecvExact(data, 10, 300));
  EXPECT_EQ("abc", data);  // what arrived is kept
}

TEST(BlockSocket, PortInUseIsRefused) {
  TBlockSocket first;
  ASSERT_TRUE(first.CreateListener(0));
  TBlockSocket second;
  // A second listener on the port the first one holds is refused with WSAEADDRINUSE, and a
  // description text is available for that error.
  EXPECT_FALSE(second.CreateListener(first.LocalPort()));
  EXPECT_EQ(WSAEADDRINUSE, second.LastError());
  EXPECT_FALSE(second.LastErrorDesc().empty());
}

TEST(BlockSocket, ResolvesLocalhostToLoopback) {
  std::vector<std::string> list = ResolveIPv4("localhost");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ("127.0.0.1", list.front());
  // A name under the reserved .invalid domain resolves to an empty list.
  EXPECT_TRUE(ResolveIPv4("no-such-host.invalid").empty());
}

}  // namespace
