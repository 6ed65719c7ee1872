// The HTTP listener in this process over real loopback connections: Origin and
// Referer are decided (the user asked where due) right after the headers and
// before any body byte is read; open questions are bounded; a question whose
// client has gone is withdrawn; the bodies read at once are bounded as a whole;
// IPv6-literal origins.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestUtils.h"
#include "LoopbackClient.h"
#include "SbSlowUser.h"
#include "U_BlockSocket.h"
#include "U_Settings.h"
#include "U_ThreadDialogs.h"
#include "U_WebServer.h"
#include "server_test_util.h"

namespace {

constexpr DWORD kLongWaitMs = 60000;  // for anything that a busy machine may delay

// A client that sends its request at once and reads the reply on a thread of its own.
class TClient {
 public:
  TClient(uint16_t Port, const std::string& Request) : FSocket(ConnectLoopback(Port, kLongWaitMs)) {
    if (FSocket == INVALID_SOCKET) {
      FDone = true;
      return;
    }
    SendText(FSocket, Request);
    FReader = std::thread([this] {
      std::string r = ReceiveUntilClosed(FSocket);
      std::lock_guard g(FLock);
      FReply = std::move(r);
      FDone = true;
    });
  }
  ~TClient() {
    Close();
    if (FReader.joinable()) FReader.join();
  }
  void Send(const std::string& Text) { SendText(FSocket, Text); }
  // Closes the connection (the reader ends).
  void Close() {
    std::lock_guard g(FLock);
    if (FSocket != INVALID_SOCKET) {
      shutdown(FSocket, SD_BOTH);
      closesocket(FSocket);
      FSocket = INVALID_SOCKET;
    }
  }
  bool Done() const { return FDone; }
  std::string Reply() {
    std::lock_guard g(FLock);
    return FReply;
  }

 private:
  SOCKET FSocket;
  std::thread FReader;
  std::mutex FLock;
  std::string FReply;
  std::atomic<bool> FDone{false};
};

std::string Request(const std::string& Method, const std::string& Origin, int64_t Length) {
  std::string r = Method + " / HTTP/1.1\r\nHost: signbridge.localhost\r\nOrigin: " + Origin + "\r\n";
  if (Length >= 0) r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(Length) + "\r\n";
  return r + "\r\n";
}

std::string Post(uint16_t Port, const std::string& Origin, const std::string& Body) {
  SOCKET s = ConnectLoopback(Port, kLongWaitMs);
  if (s == INVALID_SOCKET) return "<no connection>";
  SendText(s, Request("POST", Origin, static_cast<int64_t>(Body.size())) + Body);
  std::string reply = ReceiveUntilClosed(s);
  closesocket(s);
  return reply;
}

bool IsStatus(const std::string& Reply, int Code) {
  return Reply.rfind("HTTP/1.0 " + std::to_string(Code) + "\r\n", 0) == 0;
}

size_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX m{};
  m.cb = sizeof m;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m);
  return m.PrivateUsage;
}

// A GUI thread of the test that takes the questions one at a time, as the
// main window's does, each in a stand-in box: on screen until the test
// answers it or its asker goes (the call is withdrawn, and the box says No).
class TScreen {
 public:
  explicit TScreen(TDomainListPlus& List) {
    FGui = std::thread([this] {
      InitGuiThreadCalls();
      FReady = true;
      while (!FStop) Pump();
    });
    WaitForCondition([&] { return FReady.load(); });
    List.OnConfirmDomain = [this](const std::string&, const std::string& Domain) {
      bool Yes = false;
      RunOnGuiThread([&] { Yes = Show(Domain); });
      return Yes;
    };
  }
  // Ends the box on screen (No) and the thread: after the list's handler is gone.
  ~TScreen() {
    FStop = true;
    FGui.join();
  }
  // The box on screen takes this answer (one box, one answer).
  void Answer(bool Yes) { FAnswer = Yes ? 1 : 0; }
  std::vector<std::string> Shown() {
    std::lock_guard G(FLock);
    return FShown;
  }

 private:
  static void Pump() {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
  }
  bool Show(const std::string& Domain) {
    {
      std::lock_guard G(FLock);
      FShown.push_back(Domain);
    }
    int Answer = -1;
    while (!GuiCallWithdrawn() && !FStop && (Answer = FAnswer.exchange(-1)) < 0) Pump();
    return !GuiCallWithdrawn() && Answer == 1;
  }

  std::thread FGui;
  std::atomic<bool> FReady{false}, FStop{false};
  std::atomic<int> FAnswer{-1};
  std::mutex FLock;
  std::vector<std::string> FShown;
};

class OriginFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestHost("trusted.example;[2001:db8::1]");
    OldLoger = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
    Daemon = StartListenerOnFreePort(Settings);
    Port = static_cast<uint16_t>(Settings.Port);
    ASSERT_NE(Daemon, nullptr);
    std::string Ping;
    ASSERT_TRUE(WaitForCondition([&] {
      Ping = Post(Port, "https://trusted.example", "ping");
      return IsStatus(Ping, 200);
    })) << "the trusted ping: "
        << (Ping.empty() ? "closed, no reply" : Ping.substr(0, 300)) << "\nlog:\n" << Log();
  }
  void TearDown() override {
    SetEvent(User.Release);
    Clients.clear();
    Daemon.reset();
    List().OnConfirmDomain = nullptr;
    Screen.reset();
    StopTestHost();
    SetBodyBudget(0);
    ReplaceHostLoger(std::move(OldLoger));
  }
  TDomainListPlus& List() { return PluginHost->Settings()->Server.DomainList(); }
  TClient& Open(const std::string& Text) {
    Clients.push_back(std::make_unique<TClient>(Port, Text));
    return *Clients.back();
  }
  size_t Answered() {
    size_t n = 0;
    for (auto& c : Clients) n += c->Done();
    return n;
  }
  // For a failure: each client's state and the first line of its reply, the
  // questions the user saw, the open questions and the log.
  std::string Account() {
    std::string out = "open questions " + std::to_string(List().OpenQuestionCount()) + ", requests waiting on one " +
                      std::to_string(List().WaitingRequestCount()) + ", body bytes in flight " +
                      std::to_string(BodyBytesInFlight()) + "\n";
    for (size_t i = 0; i < Clients.size(); i++) {
      const std::string r = Clients[i]->Reply();
      out += "client " + std::to_string(i) + ": " +
             (!Clients[i]->Done() ? "waiting" : r.empty() ? "closed, no reply" : r.substr(0, r.find('\r'))) + "\n";
    }
    {
      std::lock_guard G(User.M);
      for (const auto& d : User.Domains) out += "asked: " + d + "\n";
    }
    if (Screen) {
      for (const auto& d : Screen->Shown()) out += "on screen: " + d + "\n";
    }
    return out + "log:\n" + Log();
  }
  std::string Log() { return ReadFileBytes(Dir / "log.txt"); }

  TTempDir Dir;
  std::unique_ptr<THostLoger> OldLoger;
  TDaemonSettings Settings;
  std::unique_ptr<ThttpDaemon> Daemon;
  uint16_t Port = 0;
  TSlowUser User;
  std::vector<std::unique_ptr<TClient>> Clients;
  std::unique_ptr<TScreen> Screen;  // made by a test that shows its questions
};

constexpr int64_t k60MiB = 60 * 1024 * 1024;

TEST_F(OriginFirst, AnUntrustedBodyIsNeverWaitedForAndTheAnswerComesWithTheUsersNo) {
  User.Attach(List());
  TClient& c = Open(Request("POST", "https://evil.example", k60MiB));
  // The question comes with the headers: not a byte of the body was sent.
  ASSERT_TRUE(WaitForCondition([&] { return User.Asked() == 1; })) << Account();
  EXPECT_FALSE(c.Done()) << Account();
  SetEvent(User.Release);
  ASSERT_TRUE(WaitForCondition([&] { return c.Done(); })) << Account();
  EXPECT_TRUE(IsStatus(c.Reply(), 403)) << c.Reply();
  EXPECT_EQ(c.Reply().find("Access-Control"), std::string::npos);
  EXPECT_EQ(BodyBytesInFlight(), 0u);
}

TEST_F(OriginFirst, ThirtyUntrustedBigBodiesAtOnceLeaveMemoryFlat) {
  User.Attach(List());
  const size_t Before = PrivateBytes();
  constexpr size_t N = 30;
  for (size_t i = 0; i < N; i++) Open(Request("POST", "https://u" + std::to_string(i) + ".evil.example", k60MiB));
  // Past the bound on open questions, the rest are refused without one. Once
  // every request is accounted for (answered, or its question before the
  // user), in whatever order a busy machine takes them, the counts are exact.
  ASSERT_TRUE(WaitForCondition([&] { return Answered() + User.Asked() >= N; })) << Account();
  ASSERT_EQ(User.Asked(), kMaxOpenQuestions) << Account();
  ASSERT_EQ(Answered(), N - kMaxOpenQuestions) << Account();
  // Reading a single one of those bodies would cost 60 MiB.
  const size_t During = PrivateBytes();
  EXPECT_LT(During, Before + 16 * 1024 * 1024) << "before " << Before << ", during " << During;
  SetEvent(User.Release);
  ASSERT_TRUE(WaitForCondition([&] { return Answered() == N; })) << Account();
  for (auto& c : Clients) EXPECT_TRUE(IsStatus(c->Reply(), 403)) << c->Reply();
  EXPECT_EQ(User.Asked(), kMaxOpenQuestions);
  EXPECT_EQ(BodyBytesInFlight(), 0u);
  std::string reply = Post(Port, "https://trusted.example", "after the flood");
  EXPECT_TRUE(IsStatus(reply, 200)) << reply.substr(0, 200) << "\n" << Account();
}

TEST_F(OriginFirst, TwentySubdomainsAtOnceRaiseNoMoreQuestionsThanTheBound) {
  User.Attach(List());
  constexpr size_t N = 20;
  for (size_t i = 0; i < N; i++) Open(Request("OPTIONS", "https://s" + std::to_string(i) + ".attacker.example", -1));
  // Every request accounted for (answered, or its question before the user), then the counts are exact.
  ASSERT_TRUE(WaitForCondition([&] { return Answered() + User.Asked() >= N; })) << Account();
  ASSERT_EQ(User.Asked(), kMaxOpenQuestions) << Account();
  ASSERT_EQ(Answered(), N - kMaxOpenQuestions) << Account();
  for (auto& c : Clients) {
    if (c->Done()) {
      EXPECT_TRUE(IsStatus(c->Reply(), 403)) << c->Reply();
    }
  }
  SetEvent(User.Release);
  ASSERT_TRUE(WaitForCondition([&] { return Answered() == N; })) << Account();
  for (auto& c : Clients) EXPECT_TRUE(IsStatus(c->Reply(), 403)) << c->Reply();
  EXPECT_EQ(User.Asked(), kMaxOpenQuestions);
  EXPECT_NE(Log().find("Trusted domain question REFUSED (too many open questions)"), std::string::npos);
}

TEST_F(OriginFirst, ClosingAWaitingClientWithdrawsItsQuestion) {
  // Questions go to a GUI thread of the test, one at a time, as the main window's do.
  std::atomic<bool> Stop{false}, Ready{false};
  std::thread Gui([&] {
    InitGuiThreadCalls();
    Ready = true;
    while (!Stop) {
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
      Sleep(5);
    }
  });
  ASSERT_TRUE(WaitForCondition([&] { return Ready.load(); })) << "the GUI thread did not start";
  List().OnConfirmDomain = [this](const std::string&, const std::string& Domain) {
    bool Yes = false;
    RunOnGuiThread([&] { Yes = User.Ask(Domain); });
    return Yes;
  };
  TClient& first = Open(Request("POST", "https://first.example", 5));
  ASSERT_TRUE(WaitForCondition([&] { return User.Asked() == 1; })) << Account();
  // Its body came with the headers, as a browser sends it, and stays unread:
  // the close is seen behind those bytes.
  TClient& second = Open(Request("POST", "https://second.example", 5) + "hello");
  // The second question waits behind the first, on screen.
  ASSERT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 2; })) << Account();
  second.Close();
  EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 1; }))
      << "the question stayed queued\n" << Account();
  SetEvent(User.Release);
  EXPECT_TRUE(WaitForCondition([&] { return first.Done(); })) << Account();
  EXPECT_TRUE(IsStatus(first.Reply(), 403)) << first.Reply();
  EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 0; })) << Account();
  EXPECT_EQ(User.Domains, std::vector<std::string>{"first.example"});
  EXPECT_TRUE(WaitForCondition(
      [&] { return Log().find("Trusted domain question WITHDRAWN (the page has gone): second.example") != std::string::npos; }))
      << Account();
  Stop = true;
  Gui.join();
}

// Three requests of one new host (tabs of one site): the first is asked, the
// others wait for that answer. The first page closes while its question is on
// screen: withdrawn, it decides nothing. One of the waiting requests is asked
// in its place, the other waits on, and the user's answer decides for both.
TEST_F(OriginFirst, AWithdrawnQuestionIsAskedAgainForTheRequestsWaitingOnIt) {
  Screen = std::make_unique<TScreen>(List());
  struct {
    bool Yes;
    int Code;
    const char* Logged;
  } const Cases[] = {{true, 200, "Trusted domain ADDED: "}, {false, 403, "Trusted domain CANCELED: "}};
  for (const auto& C : Cases) {
    const std::string Host = std::string(C.Yes ? "yes" : "no") + "-tabs.example";
    const size_t Before = Screen->Shown().size();
    TClient& first = Open(Request("POST", "https://" + Host, 5) + "first");
    ASSERT_TRUE(WaitForCondition([&] { return Screen->Shown().size() == Before + 1; })) << Host << "\n" << Account();
    TClient& second = Open(Request("POST", "https://" + Host, 6) + "second");
    TClient& third = Open(Request("POST", "https://" + Host + ":8443", 5) + "third");
    ASSERT_TRUE(WaitForCondition([&] { return List().WaitingRequestCount() == 2; })) << Host << "\n" << Account();
    first.Close();
    ASSERT_TRUE(WaitForCondition(
        [&] { return Screen->Shown().size() == Before + 2 || second.Done() || third.Done(); }))
        << Host << "\n" << Account();
    ASSERT_EQ(Screen->Shown().size(), Before + 2)
        << Host << ": nobody asked again; second: " << second.Reply().substr(0, 100)
        << "; third: " << third.Reply().substr(0, 100) << "\n" << Log();
    EXPECT_EQ(List().OpenQuestionCount(), 1u) << Host;
    EXPECT_EQ(List().WaitingRequestCount(), 1u) << Host;
    EXPECT_FALSE(second.Done() || third.Done()) << Host << ": answered before the user";
    Screen->Answer(C.Yes);
    ASSERT_TRUE(WaitForCondition([&] { return second.Done() && third.Done(); })) << Host << "\n" << Account();
    EXPECT_TRUE(IsStatus(second.Reply(), C.Code)) << Host << ": " << second.Reply().substr(0, 200);
    EXPECT_TRUE(IsStatus(third.Reply(), C.Code)) << Host << ": " << third.Reply().substr(0, 200);
    EXPECT_EQ(Screen->Shown().size(), Before + 2) << Host << ": asked more than once again";
    EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 0; })) << Host << "\n" << Account();
    EXPECT_EQ(List().WaitingRequestCount(), 0u) << Host;
    // The lines are written once the questions have closed.
    const std::string Lines[] = {"Trusted domain question WITHDRAWN (the page has gone): " + Host + "\r\n",
                                 C.Logged + Screen->Shown().back() + "\r\n"};
    for (const std::string& Line : Lines) {
      EXPECT_TRUE(WaitForCondition([&] { return Log().find(Line) != std::string::npos; })) << Line << Account();
    }
  }
  EXPECT_EQ(Screen->Shown()[0], "yes-tabs.example");
  EXPECT_EQ(Screen->Shown()[2], "no-tabs.example");
}

TEST_F(OriginFirst, BodiesReadAtOnceAreBoundedAsAWhole) {
  SetBodyBudget(64 * 1024);
  constexpr size_t Size = 40000;
  TClient& slow = Open(Request("POST", "https://trusted.example", Size) + "x");
  ASSERT_TRUE(WaitForCondition([&] { return BodyBytesInFlight() == Size; })) << Account();
  // A second body of that size would pass the bound: 503 before any of it is read.
  TClient& refused = Open(Request("POST", "https://trusted.example", Size));
  ASSERT_TRUE(WaitForCondition([&] { return refused.Done(); })) << Account();
  EXPECT_TRUE(IsStatus(refused.Reply(), 503)) << refused.Reply();
  // A small one fits beside it.
  const std::string small = Post(Port, "https://trusted.example", "small");
  EXPECT_TRUE(IsStatus(small, 200)) << small.substr(0, 200) << "\n" << Account();
  slow.Send(std::string(Size - 1, 'y'));
  ASSERT_TRUE(WaitForCondition([&] { return slow.Done(); })) << Account();
  EXPECT_TRUE(IsStatus(slow.Reply(), 200)) << slow.Reply().substr(0, 200);
  EXPECT_TRUE(WaitForCondition([&] { return BodyBytesInFlight() == 0; })) << Account();
  std::string again = Post(Port, "https://trusted.example", std::string(Size, 'z'));
  EXPECT_TRUE(IsStatus(again, 200)) << again.substr(0, 200) << "\n" << Account();
}

TEST_F(OriginFirst, IPv6LiteralOriginsAreCheckedWhole) {
  // Nobody to ask: an untrusted origin is refused.
  struct {
    const char* Origin;
    int Code;
  } Cases[] = {
      {"http://[2001:db8::1]", 200},
      {"http://[2001:db8::1]:8080", 200},
      {"http://[2001:db8::2]", 403},
      {"http://[2001:db8::1]x", 403},
      {"http://[::1]:11754", 403},
  };
  for (const auto& C : Cases) {
    std::string reply = Post(Port, C.Origin, "v6");
    EXPECT_TRUE(IsStatus(reply, C.Code)) << C.Origin << ": " << reply.substr(0, 200);
    if (C.Code == 200) {
      EXPECT_NE(reply.find(std::string("\r\nAccess-Control-Allow-Origin: ") + C.Origin + "\r\n"), std::string::npos)
          << reply.substr(0, 300);
    }
  }
}

// Requests to routes that take no body (an unknown path, a method the path
// has no route for, the status page) announcing the largest body and sending
// none of it: answered at once, nothing of the bodies' bound reserved, memory
// flat; a trusted command sent while they are open is served.
TEST_F(OriginFirst, RequestsOfRoutesWithoutABodyAreAnsweredWithoutReadingIt) {
  const size_t Before = PrivateBytes();
  struct {
    const char* Line;
    int Code;
  } const Cases[] = {{"POST /x HTTP/1.1", 404}, {"PUT / HTTP/1.1", 405}, {"GET / HTTP/1.1", 200}};
  for (const auto& C : Cases) {
    const std::string Head = std::string(C.Line) +
                             "\r\nHost: signbridge.localhost\r\nOrigin: https://evil.example\r\nContent-Type: "
                             "text/plain\r\nContent-Length: " +
                             std::to_string(kMaxBodySize) + "\r\n\r\n";
    TClient& a = Open(Head);
    TClient& b = Open(Head);
    ASSERT_TRUE(WaitForCondition([&] { return a.Done() && b.Done(); })) << C.Line << "\n" << Account();
    EXPECT_TRUE(IsStatus(a.Reply(), C.Code)) << C.Line << ": " << a.Reply().substr(0, 200);
    EXPECT_TRUE(IsStatus(b.Reply(), C.Code)) << C.Line << ": " << b.Reply().substr(0, 200);
    EXPECT_EQ(BodyBytesInFlight(), 0u) << C.Line;
    std::string reply = Post(Port, "https://trusted.example", "while they are open");
    EXPECT_TRUE(IsStatus(reply, 200)) << C.Line << ": " << reply.substr(0, 200) << "\n" << Account();
  }
  const size_t After = PrivateBytes();
  EXPECT_LT(After, Before + 16 * 1024 * 1024) << "before " << Before << ", after " << After;
  EXPECT_EQ(Log().find("Too many request bodies at once"), std::string::npos);
}

// A question waiting for the GUI thread and one on it (a stand-in for the box,
// which ends when its call is withdrawn) are withdrawn when their clients
// close behind body bytes the bridge has not read: a few, and many (as much
// as it holds while it asks). The pages are not trusted afterwards.
TEST_F(OriginFirst, QuestionsAreWithdrawnWhenClientsCloseBehindUnreadBodies) {
  std::atomic<bool> Stop{false}, Ready{false};
  std::thread Gui([&] {
    InitGuiThreadCalls();
    Ready = true;
    while (!Stop) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
    }
  });
  ASSERT_TRUE(WaitForCondition([&] { return Ready.load(); })) << "the GUI thread did not start";
  std::mutex M;
  std::vector<std::string> OnScreen;
  List().OnConfirmDomain = [&](const std::string&, const std::string& Domain) {
    bool Yes = false;
    RunOnGuiThread([&] {
      {
        std::lock_guard G(M);
        OnScreen.push_back(Domain);
      }
      // On screen until withdrawn; a user who never answers would say Yes.
      while (!GuiCallWithdrawn() && !Stop) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLPOSTMESSAGE);
        MSG Msg;
        while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
      }
      Yes = !GuiCallWithdrawn();
    });
    return Yes;
  };
  auto Shown = [&] {
    std::lock_guard G(M);
    return OnScreen.size();
  };
  struct {
    const char* What;
    size_t BodySize;
  } const Cases[] = {{"a few body bytes", 5}, {"as much as is held while asking", kMaxHeldWhileDeciding}};
  int Round = 0;
  for (const auto& C : Cases) {
    const std::string Shown1 = "r" + std::to_string(Round) + "-screen.example";
    const std::string Queued = "r" + std::to_string(Round) + "-queued.example";
    Round++;
    const size_t ShownBefore = Shown();
    TClient& screen = Open(Request("POST", "https://" + Shown1, static_cast<int64_t>(C.BodySize)));
    ASSERT_TRUE(WaitForCondition([&] { return Shown() == ShownBefore + 1; }))
        << C.What << ": shown " << Shown() << "\n" << Account();
    TClient& queued = Open(Request("POST", "https://" + Queued, static_cast<int64_t>(C.BodySize)));
    ASSERT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 2; }))
        << C.What << ": shown " << Shown() << "\n" << Account();
    // The bodies come after the heads were read, and stay unread.
    queued.Send(std::string(C.BodySize, 'q'));
    queued.Close();
    EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 1; }))
        << C.What << ": stayed queued\n" << Account();
    screen.Send(std::string(C.BodySize, 's'));
    screen.Close();
    EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 0; }))
        << C.What << ": stayed on screen\n" << Account();
    EXPECT_EQ(Shown(), ShownBefore + 1) << C.What << ": the queued question was shown";
    // The line is written once the question has closed.
    for (const std::string& Domain : {Shown1, Queued}) {
      EXPECT_TRUE(WaitForCondition([&] {
        return Log().find("Trusted domain question WITHDRAWN (the page has gone): " + Domain) != std::string::npos;
      })) << C.What << ": " << Domain << "\n" << Account();
    }
  }
  // Nothing was remembered: nobody to ask now, so the pages are refused.
  List().OnConfirmDomain = nullptr;
  for (const char* Origin : {"https://r0-screen.example", "https://r0-queued.example", "https://r1-screen.example"}) {
    const std::string again = Post(Port, Origin, "again");
    EXPECT_TRUE(IsStatus(again, 403)) << Origin << ": " << again.substr(0, 200) << "\n" << Log();
  }
  EXPECT_EQ(BodyBytesInFlight(), 0u);
  Stop = true;
  Gui.join();
}

// A user who clicks No and closes the page at once. The stand-in box takes the
// click and, before it returns No, the page ends its side of the connection
// (the end of stream that a closed tab gives the bridge; this test can still
// read the reply): when the box returns, its asker has gone. The No is the
// user's all the same, not a withdrawal: it decides for the request of the
// host that waits for it, nobody is asked again, both are refused, and the
// log says CANCELED.
TEST_F(OriginFirst, ANoClickedAsThePageClosesDecidesForTheRequestsWaitingOnIt) {
  struct TState {
    std::mutex M;
    std::vector<std::string> Shown;
    std::atomic<bool> Stop{false}, Ready{false}, Clicked{false};
    SOCKET First = INVALID_SOCKET;
    std::thread Gui;
    std::vector<std::string> OnScreen() {
      std::lock_guard G(M);
      return Shown;
    }
  };
  // Shared with the list's handler, which a request thread may still hold
  // when the test ends early.
  const auto S = std::make_shared<TState>();
  struct TEnd {
    std::shared_ptr<TState> S;
    ~TEnd() {
      S->Stop = true;
      if (S->Gui.joinable()) S->Gui.join();
      if (S->First != INVALID_SOCKET) closesocket(S->First);
    }
  } End{S};
  auto Pump = [] {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
  };
  S->Gui = std::thread([S = S.get(), Pump] {
    InitGuiThreadCalls();
    S->Ready = true;
    while (!S->Stop) Pump();
  });
  ASSERT_TRUE(WaitForCondition([&] { return S->Ready.load(); }));
  List().OnConfirmDomain = [S, Pump](const std::string&, const std::string& Domain) {
    bool Yes = false;
    RunOnGuiThread([&] {
      {
        std::lock_guard G(S->M);
        S->Shown.push_back(Domain);
      }
      // On screen until the user clicks (the box never looks at its page).
      while (!S->Clicked && !S->Stop) Pump();
      // No is clicked and the page closes before the box has returned.
      if (S->Clicked) shutdown(S->First, SD_SEND);
      Yes = false;
    });
    return Yes;
  };
  const std::string Host = "no-as-it-closes.example";
  S->First = ConnectLoopback(Port, kLongWaitMs);
  ASSERT_NE(S->First, INVALID_SOCKET);
  SendText(S->First, Request("POST", "https://" + Host, 5) + "first");
  ASSERT_TRUE(WaitForCondition([&] { return S->OnScreen().size() == 1; })) << Log();
  TClient& second = Open(Request("POST", "https://" + Host + ":8443", 6) + "second");
  ASSERT_TRUE(WaitForCondition([&] { return List().WaitingRequestCount() == 1; })) << Account();
  S->Clicked = true;
  const std::string FirstReply = ReceiveUntilClosed(S->First);
  ASSERT_TRUE(WaitForCondition([&] { return second.Done(); })) << Account();
  EXPECT_TRUE(IsStatus(FirstReply, 403)) << FirstReply.substr(0, 200);
  EXPECT_TRUE(IsStatus(second.Reply(), 403)) << second.Reply().substr(0, 200);
  const std::vector<std::string> Shown = S->OnScreen();
  EXPECT_EQ(Shown, std::vector<std::string>{Host}) << "asked " << Shown.size() << " times; log:\n" << Log();
  EXPECT_TRUE(WaitForCondition([&] { return List().OpenQuestionCount() == 0; })) << Account();
  EXPECT_EQ(List().WaitingRequestCount(), 0u);
  // The line is written once the question has closed.
  const std::string Canceled = "Trusted domain CANCELED: " + Host + "\r\n";
  EXPECT_TRUE(WaitForCondition([&] { return Log().find(Canceled) != std::string::npos; })) << Log();
  EXPECT_EQ(Log().find("Trusted domain question WITHDRAWN"), std::string::npos) << Log();
}

}  // namespace
