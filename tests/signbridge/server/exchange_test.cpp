// The HTTP exchange over a fake socket, with the real routes, the real plug-in
// host and the stand-in plug-in beside the test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "U_BlockSocket.h"
#include "U_PluginHost.h"
#include "U_Settings.h"
#include "U_WebServer.h"
#include "server_test_util.h"

namespace {

// A connection whose peer sent Input and then waits: reads past it time out.
class TFakeSocket : public TSocketStream {
 public:
  // Input is the whole byte stream the peer sent, and Pos marks how much of it has been read so
  // far.
  explicit TFakeSocket(std::string In) : Input(std::move(In)) {}
  // Returns the next CRLF-ended line without its CRLF. A line longer than MaxLen fails with
  // kSockErrLineTooLong, whether or not its end has arrived. An unended rest within the limit is
  // consumed and fails with WSAETIMEDOUT. The timeout argument is not used.
  bool RecvLine(std::string& Line, int, size_t MaxLen) override {
    size_t end = Input.find("\r\n", Pos);
    if (end == std::string::npos) {
      if (Input.size() - Pos > MaxLen) return Fail(kSockErrLineTooLong);
      Pos = Input.size();
      return Fail(WSAETIMEDOUT);
    }
    // The check comes before copying, so an overlong line is never handed out and Pos stays where
    // it was.
    if (end - Pos > MaxLen) return Fail(kSockErrLineTooLong);
    Line = Input.substr(Pos, end - Pos);
    Pos = end + 2;
    // A success clears Error, so LastError always reflects the latest call.
    Error = 0;
    return true;
  }
  // Appends up to Len bytes. A short rest is still appended and consumed before the timeout
  // failure is reported.
  bool RecvExact(std::string& Data, size_t Len, int) override {
    size_t take = std::min(Len, Input.size() - Pos);
    Data.append(Input, Pos, take);
    Pos += take;
    if (take < Len) return Fail(WSAETIMEDOUT);
    Error = 0;
    return true;
  }
  // Never fails. Each call is also kept separately in Sends, so a test can count the writes.
  bool SendBytes(std::string_view Data) override {
    Output.append(Data);
    Sends.emplace_back(Data);
    return true;
  }
  int LastError() const override { return Error; }
  // Gives text only while an error code is set.
  std::string LastErrorDesc() const override { return Error == 0 ? "" : "fake error"; }

  std::string Input, Output;
  std::vector<std::string> Sends;  // one entry per write
  size_t Pos = 0;
  int Error = 0;

 private:
  bool Fail(int Code) {
    Error = Code;
    return false;
  }
};

// Runs one request through a real THttpExchange and returns every byte it sent. An empty result
// means no reply at all.
std::string Exchange(const std::string& Request) {
  TFakeSocket socket(Request);
  THttpExchange exchange(socket);
  exchange.ProcessRequest();
  return socket.Output;
}

// Splits the head of a reply into lines, up to and including the blank line that ends it. For
// "A\r\nB\r\n\r\nbody" it yields "A", "B" and "". Without a blank line, only the complete lines
// are returned.
std::vector<std::string> Lines(const std::string& Reply) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = Reply.find("\r\n", pos);
    if (end == std::string::npos) break;
    out.push_back(Reply.substr(pos, end - pos));
    pos = end + 2;
    if (out.back().empty()) break;
  }
  return out;
}

// The bytes after the first blank line, or an empty string when the head never ends.
std::string Body(const std::string& Reply) {
  size_t end = Reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : Reply.substr(end + 4);
}

// A POST to / with Content-Length taken from Body. Each line in Headers must end with CRLF.
std::string Post(const std::string& Body, const std::string& Headers) {
  return Exchange("POST / HTTP/1.1\r\n" + Headers + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
                  Body);
}

class ExchangeTest : public testing::Test {
 protected:
  // Starts the host once for all tests of the suite, with the list of origins given here. The
  // Origin cases below rely on both names.
  static void SetUpTestSuite() { StartTestHost("trusted.example;other.example:8443"); }
  static void TearDownTestSuite() { StopTestHost(); }
};

// Only path / is routed, and other paths get 404 even for OPTIONS. The method must match exactly,
// so "get" gets 405 like PUT. The status line says HTTP/1.0 even when 1.1 was asked.
TEST_F(ExchangeTest, RoutesByPathIgnoringCaseAndByMethodExactly) {
  struct Case {
    const char* Request;
    const char* Status;
  } cases[] = {
      {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404"},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 405"},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 405"},
      {"OPTIONS /anything HTTP/1.0\r\nOrigin: https://trusted.example\r\n\r\n", "HTTP/1.0 404"},
      {"OPTIONS / HTTP/1.0\r\nOrigin: https://trusted.example\r\n\r\n", "HTTP/1.0 200"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Lines(Exchange(c.Request));
    ASSERT_FALSE(lines.empty()) << c.Request;
    EXPECT_EQ(c.Status, lines[0]) << c.Request;
  }
}

// Refusals for a wrong path, a wrong method and an unlisted origin all share the same shape. Each
// has seven lines: status, four fixed headers, Server and the blank line. None has a CORS header
// or an echoed request header such as X-Secret, and the body is empty.
TEST_F(ExchangeTest, RefusalsCarryOnlyTheFixedHeadersAndNoBody) {
  const char* requests[] = {
      "GET /index.html HTTP/1.1\r\nOrigin: https://trusted.example\r\nX-Secret: 1\r\n\r\n",
      "PUT / HTTP/1.1\r\nOrigin: https://trusted.example\r\nX-Secret: 1\r\n\r\n",
      "POST / HTTP/1.1\r\nOrigin: https://evil.example\r\nX-Secret: 1\r\nContent-Length: 2\r\n\r\nhi",
  };
  for (const char* r : requests) {
    std::string reply = Exchange(r);
    std::vector<std::string> lines = Lines(reply);
    ASSERT_EQ(7u, lines.size()) << reply;
    EXPECT_EQ("Content-Type: text/html; charset=utf-8", lines[1]);
    EXPECT_EQ("Content-length: 0", lines[2]);
    EXPECT_EQ("Connection: close", lines[3]);
    EXPECT_EQ(0u, lines[4].rfind("Date: ", 0));
    EXPECT_EQ(0u, lines[5].rfind("Server: ", 0));
    EXPECT_EQ("", Body(reply));
  }
}

// Small writes one after another wait for each other's acknowledgement on a
// TCP connection: the head of the reply goes out whole, then the body.
TEST_F(ExchangeTest, ReplyHeadGoesOutInOneWriteAndTheBodyInAnother) {
  // An HTTP/1.0 POST with a 5-byte body from a listed origin must take exactly two writes.
  TFakeSocket socket("POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 5\r\n\r\nhello");
  THttpExchange exchange(socket);
  exchange.ProcessRequest();
  ASSERT_EQ(2u, socket.Sends.size()) << socket.Output;
  EXPECT_EQ(0u, socket.Sends[0].rfind("HTTP/1.0 200\r\n", 0));
  // The only CRLFCRLF in the first write is its last four bytes, so that write ends exactly at the
  // blank line.
  EXPECT_EQ(socket.Sends[0].size() - 4, socket.Sends[0].find("\r\n\r\n"));
  EXPECT_EQ("hello", socket.Sends[1]);
}

// The listed Origin is echoed in Access-Control-Allow-Origin. The answer "hello" has length 5, and
// the Server line carries the test program's name and version.
TEST_F(ExchangeTest, TrustedCommandIsAnsweredWithHeadersInTheFixedOrder) {
  std::string reply = Post("hello", "Origin: https://trusted.example\r\n");
  std::vector<std::string> lines = Lines(reply);
  ASSERT_EQ(9u, lines.size()) << reply;
  EXPECT_EQ("HTTP/1.0 200", lines[0]);
  EXPECT_EQ("Access-Control-Allow-Origin: https://trusted.example", lines[1]);
  EXPECT_EQ("Access-Control-Allow-Headers: content-type, x-compress", lines[2]);
  EXPECT_EQ("Content-Type: text/html; charset=utf-8", lines[3]);
  EXPECT_EQ("Content-length: 5", lines[4]);
  EXPECT_EQ("Connection: close", lines[5]);
  EXPECT_EQ(0u, lines[6].rfind("Date: ", 0));
  EXPECT_EQ("Server: signbridge_server_test/0.0.0.0", lines[7]);
  EXPECT_EQ("hello", Body(reply));
}

TEST_F(ExchangeTest, OriginCheckRefusesEveryUntrustedShape) {
  struct Case {
    const char* Headers;
    const char* Status;
  } cases[] = {
      {"", "HTTP/1.0 403"},
      {"Origin: \r\n", "HTTP/1.0 403"},
      {"Origin:    \r\nReferer: \r\n", "HTTP/1.0 403"},
      {"Origin: null\r\n", "HTTP/1.0 403"},
      {"Origin: https://evil.example\r\n", "HTTP/1.0 403"},
      {"Origin: https://trusted.example.evil.example\r\n", "HTTP/1.0 403"},
      {"Origin: https://eviltrusted.example\r\n", "HTTP/1.0 403"},
      {"Origin: https://evil.example/trusted.example\r\n", "HTTP/1.0 403"},
      {"Origin: https://trusted.example\r\nReferer: https://evil.example/page\r\n", "HTTP/1.0 403"},
      {"Origin: https://evil.example\r\nReferer: https://trusted.example/page\r\n", "HTTP/1.0 403"},
      {"Origin: file://\r\n", "HTTP/1.0 403"},
      {"Referer: https://trusted.example/page.html\r\n", "HTTP/1.0 200"},
      {"Origin: HTTPS://Trusted.Example:9999\r\n", "HTTP/1.0 200"},
      {"origin: https://other.example\r\n", "HTTP/1.0 200"},
      {"Origin: https://signbridge.localhost\r\n", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Lines(Post("x", c.Headers));
    ASSERT_FALSE(lines.empty()) << c.Headers;
    EXPECT_EQ(c.Status, lines[0]) << c.Headers;
  }
}

// A request line without a version gets a bare status line followed by the status page, with no
// headers at all.
TEST_F(ExchangeTest, BareRequestLineGetsStatusLineAndPageWithoutHeaders) {
  std::string reply = Exchange("GET /\r\n");
  ASSERT_EQ(0u, reply.rfind("HTTP/1.0 200\r\n<b>Norvik Plugin Host</b><br/><pre>", 0)) << reply;
  EXPECT_EQ(std::string::npos, reply.find("Content-Type"));
  EXPECT_NE(std::string::npos, reply.find("</pre>"));
}

// Request headers such as Accept are not copied into the page, and Content-Type appears once. The
// body also carries a non-ASCII label from the page text.
TEST_F(ExchangeTest, StatusPageCarriesExactlyOneContentType) {
  std::string reply = Exchange("GET / HTTP/1.0\r\nAccept: */*\r\n\r\n");
  size_t first = reply.find("Content-Type:");
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, reply.find("Content-Type:", first + 1));
  EXPECT_EQ(std::string::npos, reply.find("Accept:"));
  EXPECT_NE(std::string::npos, Body(reply).find("Библиотека: "));
}

// Each of these ends the exchange with no bytes sent. The last two run into the fake socket's
// timeout: the body is shorter than Content-Length, and the blank line never comes.
TEST_F(ExchangeTest, MalformedOrIncompleteRequestsGetNoReply) {
  const char* requests[] = {
      "GET / FOO/1.0\r\n\r\n",   // protocol not HTTP/
      "GET / http/1.0\r\n\r\n",  // letter case counts
      "GET\r\n\r\n",             // no path
      "\r\n",                    // empty request line
      "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 10\r\n\r\nshort",
      "GET / HTTP/1.0\r\nHost: x\r\n",  // headers never end
  };
  for (const char* r : requests) EXPECT_EQ("", Exchange(r)) << r;
}

// Each limit gives a status with an empty body. A request line over kMaxLineLength gives 414. A
// header line over that length, or more than kMaxHeaderLines headers, gives 431. A Content-Length
// of 100000000, or one beyond 32 bits, gives 413.
TEST_F(ExchangeTest, OversizedRequestsAreRefusedWithAStatus) {
  std::string longPath(kMaxLineLength + 10, 'a');
  std::string manyHeaders;
  // i runs up to kMaxHeaderLines inclusive, which gives one header more than the limit.
  for (size_t i = 0; i <= kMaxHeaderLines; i++) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string Request;
    const char* Status;
  } cases[] = {
      {"GET /" + longPath + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414"},
      {"GET / HTTP/1.0\r\nX-Long: " + longPath + "\r\n\r\n", "HTTP/1.0 431"},
      {"GET / HTTP/1.0\r\n" + manyHeaders + "\r\n", "HTTP/1.0 431"},
      {"POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.0 413"},
      {"POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.0 413"},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(c.Request);
    std::vector<std::string> lines = Lines(reply);
    ASSERT_FALSE(lines.empty()) << c.Status;
    EXPECT_EQ(c.Status, lines[0]);
    EXPECT_EQ("", Body(reply));
  }
}

// Each command must come back with its status and body. The failure and exception cases give 500
// with an empty body. "#short:6" gives 6 bytes, of which only "ab" are not zero. The plain text at
// the end is echoed, which shows the host still answers after the failures.
TEST_F(ExchangeTest, PluginOutcomesMapToStatusAndBody) {
  struct Case {
    std::string Command;
    const char* Status;
    std::string Body;
  } cases[] = {
      {"", "HTTP/1.0 200", ""},
      {"#zero", "HTTP/1.0 200", ""},
      {"#fail1", "HTTP/1.0 500", ""},
      {"#fail2", "HTTP/1.0 500", ""},
      {"#raise", "HTTP/1.0 500", ""},
      {"#raise2", "HTTP/1.0 500", ""},
      {"#short:6", "HTTP/1.0 200", std::string("ab\0\0\0\0", 6)},
      {"#apartment", "HTTP/1.0 200", "STA"},
      {"after a fault the plug-in still answers", "HTTP/1.0 200", "after a fault the plug-in still answers"},
  };
  for (const auto& c : cases) {
    std::string reply = Post(c.Command, "Origin: https://trusted.example\r\n");
    std::vector<std::string> lines = Lines(reply);
    ASSERT_FALSE(lines.empty()) << c.Command;
    EXPECT_EQ(c.Status, lines[0]) << c.Command;
    EXPECT_EQ(c.Body, Body(reply)) << c.Command;
  }
}

TEST_F(ExchangeTest, LargeReplyArrivesWhole) {
  // A Referer alone grants access here. The 300000 bytes arrive in full and match Content-length.
  // The last byte is 'A' + 299999 % 26 = 'A' + 11, which is 'L'.
  std::string reply = Post("#large:300000", "Referer: https://trusted.example/\r\n");
  std::string body = Body(reply);
  ASSERT_EQ(300000u, body.size());
  EXPECT_EQ('A', body[0]);
  EXPECT_EQ('A' + 299999 % 26, body[299999]);
  EXPECT_NE(std::string::npos, reply.find("Content-length: 300000\r\n"));
}

// The zone argument is in minutes: 180 gives +0300 and -90 gives -0130. The day is not padded,
// while hours, minutes and seconds are. The weekday comes from wDayOfWeek.
TEST(Rfc822, FormatsDayMonthAndZone) {
  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDayOfWeek = 1;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 3;
  EXPECT_EQ("Mon, 7 Dec 2026 09:05:03 +0300", Rfc822DateTime(t, 180));
  EXPECT_EQ("Mon, 7 Dec 2026 09:05:03 -0130", Rfc822DateTime(t, -90));
}

}  // namespace
