// The HTTP request reader against damaged input: a seeded, bounded loop over
// damaged copies of real requests (a browser's POST of a command, its CORS
// pre-flight, a GET of the status page), each sent over a real loopback
// connection to the bridge's exchange and the socket layer's line reader,
// the sender's side then shut. Nothing may crash or hang; every answer is a
// whole HTTP reply (status line, headers, an empty line, a body of the length
// the headers name), the status line alone (the answer to a request line
// without a protocol), or no answer at all.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <iterator>
#include <string>

#include "../../common/DamagedCopies.h"
#include "LoopbackClient.h"
#include "U_BlockSocket.h"
#include "U_WebServer.h"
#include "server_test_util.h"

namespace {

const char* const kRequests[][2] = {
    {"command POST",
     "POST / HTTP/1.1\r\nHost: localhost:11754\r\nConnection: keep-alive\r\nContent-Length: 27\r\n"
     "Origin: https://trusted.example\r\nContent-Type: text/plain;charset=UTF-8\r\nAccept: */*\r\n"
     "Referer: https://trusted.example/page.html\r\nAccept-Encoding: gzip, deflate\r\n\r\n"
     "{\"cmd\":\"version\",\"id\":\"17\"}"},
    {"pre-flight",
     "OPTIONS / HTTP/1.1\r\nHost: localhost:11754\r\nAccess-Control-Request-Method: POST\r\n"
     "Access-Control-Request-Headers: content-type,x-compress\r\nOrigin: https://trusted.example\r\n\r\n"},
    {"status page", "GET / HTTP/1.1\r\nHost: localhost:11754\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"},
};

// Whether Reply is empty or one whole HTTP reply; the reason when not.
std::string CheckReply(const std::string& Reply) {
  if (Reply.empty()) return {};
  if (Reply.rfind("HTTP/1.", 0) != 0 || Reply.size() < 12 || Reply[8] != ' ') return "no status line";
  for (int i = 9; i < 12; ++i)
    if (Reply[i] < '0' || Reply[i] > '9') return "no status code";
  const size_t End = Reply.find("\r\n\r\n");
  if (End == std::string::npos) {
    const size_t LineEnd = Reply.find("\r\n");
    return LineEnd != std::string::npos && LineEnd + 2 == Reply.size() ? "" : "the headers do not end";
  }
  const std::string Head = Reply.substr(0, End + 2), Body = Reply.substr(End + 4);
  const size_t L = Head.find("\r\nContent-length: ");
  if (L != std::string::npos) {
    const size_t From = L + 18, To = Head.find("\r\n", From);
    if (Head.substr(From, To - From) != std::to_string(Body.size())) return "the body is not as long as named";
  }
  return {};
}

class HttpDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA w;
    WSAStartup(MAKEWORD(2, 2), &w);
    StartTestHost("trusted.example");
  }
  static void TearDownTestSuite() {
    StopTestHost();
    DeleteFileA(JournalPath().c_str());
  }
  void SetUp() override {
    ASSERT_TRUE(Listener.CreateListener(0));
    ASSERT_NE(PluginHost, nullptr);
  }

  // Sends Request, shuts the sending side, lets the exchange answer; the reply.
  std::string Exchange(const damage::Bytes& Request, std::string& Failure) {
    SOCKET Client = ConnectLoopback(Listener.LocalPort());
    if (Client == INVALID_SOCKET || !Listener.CanRead(kGenerousWaitMs)) {
      Failure = "no connection";
      return {};
    }
    {
      TBlockSocket Server(Listener.Accept());
      // A request of a few KiB fits into the socket's buffers at once.
      damage::TGuardedBytes G(Request);
      send(Client, reinterpret_cast<const char*>(G.Data()), static_cast<int>(G.Size()), 0);
      shutdown(Client, SD_SEND);
      THttpExchange Exchange(Server);
      Exchange.ProcessRequest();
    }  // the server side closes
    std::string Reply;
    char Buf[4096];
    DWORD Timeout = kGenerousWaitMs;
    setsockopt(Client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&Timeout), sizeof Timeout);
    for (int n; (n = recv(Client, Buf, sizeof Buf, 0)) > 0;) Reply.append(Buf, static_cast<size_t>(n));
    closesocket(Client);
    return Reply;
  }

  TBlockSocket Listener;
};

TEST_F(HttpDamage, TheRealRequestsAreAnswered) {
  for (const auto& R : kRequests) {
    SCOPED_TRACE(R[0]);
    std::string Failure;
    const std::string Reply = Exchange(damage::Bytes(R[1], R[1] + strlen(R[1])), Failure);
    ASSERT_EQ(Failure, "");
    EXPECT_EQ(Reply.rfind("HTTP/1.0 200\r\n", 0), 0u) << Reply;
    EXPECT_EQ(CheckReply(Reply), "");
  }
}

TEST_F(HttpDamage, DamagedCopiesGetWholeRepliesOrNone) {
  // 150 copies a request, seeded: a failure names the request, seed and copy.
  constexpr uint32_t kCopies = 150, kSeed = 11754;
  int Failures = 0, Answered = 0;
  for (size_t R = 0; R < std::size(kRequests); ++R) {
    const damage::Bytes Fixture(kRequests[R][1], kRequests[R][1] + strlen(kRequests[R][1]));
    for (uint32_t N = 0; N < kCopies && Failures < 10; ++N) {
      const damage::TCopy C = damage::Damaged(Fixture, kSeed + static_cast<uint32_t>(R), N);
      std::string Failure;
      const std::string Reply = Exchange(C.Data, Failure);
      if (Failure.empty()) Failure = CheckReply(Reply);
      if (!Reply.empty()) ++Answered;
      if (!Failure.empty()) {
        ++Failures;
        ADD_FAILURE() << kRequests[R][0] << " copy " << N << " (" << C.What << "): " << Failure << "\n" << Reply;
      }
    }
  }
  EXPECT_GT(Answered, 0);
}

// Requests that once needed care, kept as fixed cases.
TEST_F(HttpDamage, FixedHardCases) {
  const std::string Cases[] = {
      "",
      "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\nOrigin: https://trusted.example\r\n\r\nx",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\nOrigin: https://trusted.example\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 10\r\nOrigin: https://trusted.example\r\n\r\nshort",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
      "POST\r\n\r\n",
      "GET  HTTP/1.1\r\n\r\n",
      "G\0T / HTTP/1.1\r\n\r\n",
      std::string("POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nContent-Length: 3\r\n\r\n\0\0\0", 74),
      "POST / HTTP/1.1\r\n" + std::string(9000, 'a') + "\r\n\r\n",
  };
  for (const std::string& S : Cases) {
    SCOPED_TRACE(::testing::PrintToString(S.substr(0, 80)));
    std::string Failure;
    const std::string Reply = Exchange(damage::Bytes(S.begin(), S.end()), Failure);
    EXPECT_EQ(Failure, "");
    EXPECT_EQ(CheckReply(Reply), "") << Reply;
  }
}

}  // namespace
