// Trusted domains: normalization, the check, and the user's consent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "SbSlowUser.h"
#include "U_ThreadDialogs.h"

#include "../log/LogTestUtils.h"
#include "U_Settings.h"

namespace {

// A scripted user: records every question and answers from a script.
struct TFakeUser {
  // M guards Questions, because OnConfirmDomain can run on several request threads at once while
  // the test body reads the list.
  std::mutex M;
  std::vector<std::pair<std::string, std::string>> Questions;
  bool Answer = true;
  DWORD Delay = 0;

  // Each call records the page and domain under the lock. It then sleeps Delay ms outside the lock
  // and returns Answer, so a delay keeps a question open without blocking readers of Questions.
  void Attach(TDomainListPlus& L) {
    L.OnConfirmDomain = [this](const std::string& Page, const std::string& Domain) {
      {
        std::lock_guard G(M);
        Questions.emplace_back(Page, Domain);
      }
      if (Delay) Sleep(Delay);
      return Answer;
    };
  }
};

}  // namespace

TEST(Domains, NormalizeDomain) {
  struct {
    const char* Text;
    const char *Host, *HostPort;
  } Cases[] = {
      {"  HTTPS://Example.COM:8443/path/x", "example.com", "example.com:8443"},
      {"http://a.b.c/", "a.b.c", "a.b.c"},
      {"Example.com:80/x", "example.com", "example.com:80"},
      {"example.com", "example.com", "example.com"},
      {"\thttp://localhost:11754\r\n", "localhost", "localhost:11754"},
      {"", "", ""},
      // A bracketed IPv6 host is taken whole; its port follows "]:".
      {"http://[2001:db8::1]", "[2001:db8::1]", "[2001:db8::1]"},
      {" HTTPS://[2001:DB8::1]:8443/path", "[2001:db8::1]", "[2001:db8::1]:8443"},
      {"http://[::1]:11754/", "[::1]", "[::1]:11754"},
      {"[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]"},
      {"https://[::ffff:c000:201]:1/", "[::ffff:c000:201]", "[::ffff:c000:201]:1"},
      {"http://[2001:db8::1", "[2001:db8::1", "[2001:db8::1"},  // unclosed: whole, never a prefix
      {"http://192.0.2.1:80", "192.0.2.1", "192.0.2.1:80"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(TDomainList::NormalizeDomain(C.Text, false), C.Host) << C.Text;
    EXPECT_EQ(TDomainList::NormalizeDomain(C.Text, true), C.HostPort) << C.Text;
  }
}

TEST(Domains, ListCheckComparesHostsOnly) {
  TDomainList L;
  // Entries keep their original spelling and drop blank and quoted-blank items. OriginsList
  // lower-cases each host, drops the ports and puts BridgeHostName first.
  L.SetDomains("Good.com;  ;\"  \";bank.ru:8443;  ");
  EXPECT_EQ(L.Entries(), (std::vector<std::string>{"Good.com", "bank.ru:8443"}));  // blanks removed
  EXPECT_EQ(L.OriginsList(), (std::vector<std::string>{BridgeHostName, "good.com", "bank.ru"}));
  struct {
    const char *Origin, *Referer;
    bool Trusted;
  } Cases[] = {
      {"https://good.com", "", true},
      {"HTTPS://GOOD.COM:444", "https://good.com/page?x=1", true},
      {"https://bank.ru", "", true},  // an entry with a port trusts the host on any port
      {"http://bank.ru:1", "", true},
      {"https://good.com.evil.com", "", false},
      {"https://evilgood.com", "", false},
      {"https://good.com.", "", false},
      {"https://good.com", "https://other.com/", false},
      {"", "https://good.com/x", true},
      {"", "", true},  // the plain list has nothing to refuse
      {"null", "", false},
      {"good.com", "", false},  // no scheme: no host
  };
  // Hosts must match exactly: a longer suffix, a prefix or a trailing dot all fail. When both
  // headers are given, each must be trusted. A header without a scheme, or "null", gives no host
  // and is refused.
  for (const auto& C : Cases) EXPECT_EQ(L.IsTrusted(C.Origin, C.Referer), C.Trusted) << C.Origin << " | " << C.Referer;
}

TEST(Domains, BridgeHostNameIsAlwaysTrusted) {
  TDomainListPlus L;
  // BridgeHostName is trusted with an empty list, and it is still trusted after a list is set and
  // then cleared.
  EXPECT_TRUE(L.IsTrusted(std::string("https://") + BridgeHostName + ":11755", ""));
  L.SetDomains("a.com");
  L.SetDomains("");
  EXPECT_TRUE(L.IsTrusted("", std::string("http://") + BridgeHostName + ":11754/status"));
}

TEST(Domains, NoHeadersOrNobodyToAskIsRefused) {
  TDomainListPlus L;
  // Unlike the plain TDomainList, this one refuses a request that has neither header. An unknown
  // host is refused when no OnConfirmDomain handler is set.
  EXPECT_FALSE(L.IsTrusted("", ""));
  EXPECT_FALSE(L.IsTrusted("https://new.com", ""));  // OnConfirmDomain not set
}

TEST(Domains, QuestionAboutTheUntrustedHeaderAndYesAddsIt) {
  struct {
    const char *Origin, *Referer, *Page, *Domain;
    bool Result;
  } Cases[] = {
      // Origin trusted, Referer not: the Referer's domain.
      {"https://good.com", "https://new.com:8080/p", "https://new.com:8080/p", "new.com:8080", true},
      // Referer trusted, Origin not: the Origin's domain, never the trusted Referer's.
      {"https://new.com", "https://good.com/p", "https://new.com", "new.com", true},
      // Only an Origin.
      {"https://new.com:444", "", "https://new.com:444", "new.com:444", true},
      // Both untrusted: the Referer's first; the Origin stays untrusted, so no admission yet.
      {"https://other.com", "https://new.com/p", "https://new.com/p", "new.com", false},
  };
  // In each case exactly one question is asked, about the header that is not trusted, and the
  // Referer comes first when neither is trusted. A yes adds that domain with its port, fires
  // OnNewDomain once and makes the host trusted from then on. In the last case the Origin is still
  // untrusted after the Referer is added, so the result is false.
  for (const auto& C : Cases) {
    TDomainListPlus L;
    L.SetDomains("good.com");
    TFakeUser User;
    User.Attach(L);
    int NewDomains = 0;
    L.OnNewDomain = [&] { ++NewDomains; };
    EXPECT_EQ(L.IsTrusted(C.Origin, C.Referer), C.Result) << C.Origin << " | " << C.Referer;
    ASSERT_EQ(User.Questions.size(), 1u);
    EXPECT_EQ(User.Questions[0].first, C.Page);
    EXPECT_EQ(User.Questions[0].second, C.Domain);
    EXPECT_EQ(L.Entries(), (std::vector<std::string>{"good.com", C.Domain}));
    EXPECT_EQ(NewDomains, 1);
    EXPECT_TRUE(L.IsTrusted(std::string("https://") + C.Domain, ""));
  }
}

TEST(Domains, NoLeavesEverythingAndTheNextRequestAsksAgain) {
  TDomainListPlus L;
  TFakeUser User;
  User.Attach(L);
  User.Answer = false;
  // A no adds nothing and is not remembered, so each request for the page asks again: two calls
  // give two questions.
  EXPECT_FALSE(L.IsTrusted("https://new.com", ""));
  EXPECT_FALSE(L.IsTrusted("https://new.com", ""));
  EXPECT_EQ(User.Questions.size(), 2u);
  EXPECT_EQ(L.Entries().size(), 0u);
  EXPECT_EQ(L.GetDomains(), "");
}

TEST(Domains, PagesWithoutHostAreRefusedWithoutAsking) {
  TDomainListPlus L;
  L.SetDomains("null;file;chrome-extension");  // even when such words are listed
  TFakeUser User;
  User.Attach(L);
  // None of these pages has a usable host: they lack a scheme, use file or an extension scheme,
  // have an empty host or contain a line break. Each is refused in either header and also next to
  // a trusted Origin. No question is asked, even though "null", "file" and "chrome-extension" are
  // listed.
  const char* Pages[] = {"null", "file:///C:/page.html", "chrome-extension://abcdef/x.html",
                         "moz-extension://1234-5678/", "http://", "https:///path", "http://a\nb.com",
                         "new.com"};
  for (const char* P : Pages) {
    EXPECT_FALSE(L.IsTrusted(P, "")) << P;
    EXPECT_FALSE(L.IsTrusted("", P)) << P;
    EXPECT_FALSE(L.IsTrusted("https://good.com", P)) << P;
  }
  EXPECT_EQ(User.Questions.size(), 0u);
}

TEST(Domains, TwoRequestsForOneNewDomainAskOnce) {
  TDomainListPlus L;
  TFakeUser User;
  User.Attach(L);
  User.Delay = 600;  // the question stays open while the second request arrives
  std::atomic<int> Trusted{0};
  auto Request = [&] {
    if (L.IsTrusted("https://new.com", "https://new.com/page")) ++Trusted;
  };
  std::thread A(Request);
  // The second request comes once the first one's question is open.
  for (const ULONGLONG End = GetTickCount64() + 60000; GetTickCount64() < End; Sleep(5)) {
    std::lock_guard G(User.M);
    if (!User.Questions.empty()) break;
  }
  // B starts only after A's question is recorded. It waits for that answer instead of asking its
  // own, so one question serves both requests and both are trusted.
  std::thread B(Request);
  A.join();
  B.join();
  EXPECT_EQ(User.Questions.size(), 1u);
  EXPECT_EQ(Trusted, 2);
  EXPECT_EQ(L.Entries(), (std::vector<std::string>{"new.com"}));
}

TEST(Domains, ExceptionInTheQuestionClosesIt) {
  TDomainListPlus L;
  int Asked = 0;
  L.OnConfirmDomain = [&](const std::string&, const std::string&) -> bool {
    ++Asked;
    throw std::runtime_error("dialog failed");
  };
  // The handler's exception passes out of IsTrusted instead of counting as an answer. The same
  // happens when AskForDomain is called directly, so the handler runs twice and the list stays
  // empty.
  EXPECT_THROW(L.IsTrusted("https://new.com", ""), std::runtime_error);
  EXPECT_TRUE(L.WaitForOpenQuestion("new.com"));  // not pending any more: this caller may ask
  EXPECT_THROW(L.AskForDomain("https://new.com", "new.com"), std::runtime_error);
  EXPECT_TRUE(L.WaitForOpenQuestion("new.com"));
  EXPECT_EQ(Asked, 2);
  EXPECT_EQ(L.Entries().size(), 0u);
}

TEST(Domains, AnswersAreLogged) {
  TTempDir Dir;
  // The host logger is swapped for a test logger that writes into the temporary folder, and the
  // old logger is put back before the records are read.
  auto Old = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
  TDomainListPlus L;
  TFakeUser User;
  User.Attach(L);
  L.IsTrusted("https://yes.com:1", "");
  User.Answer = false;
  L.IsTrusted("https://no.com", "");
  ReplaceHostLoger(std::move(Old));
  // The trace and object ids are built from L's address in the same form the log uses, so the
  // expected text holds on every run. A yes is logged as ADDED with its port, and a no as
  // CANCELED.
  const std::string Id = "TDomainListPlus(0x" + IntToHex(reinterpret_cast<uintptr_t>(&L), 4) + ")";
  const std::string Head = "[TS][TraceID: " + Id + "][ThreadID: 0xT][DataID: Message][ObjectInfo: Object=\"" + Id + "\"]";
  EXPECT_EQ(RecordsOf(Dir / "log.txt"), Head + "40\r\nValue: Trusted domain ADDED: yes.com:1\r\n\r\n" + Head +
                                            "40\r\nValue: Trusted domain CANCELED: no.com\r\n\r\n");
}

TEST(Domains, IPv6LiteralsThroughTheCheck) {
  TDomainListPlus L;
  // Bracketed IPv6 literals are stored whole. OriginsList keeps the brackets and drops the port,
  // just as it does for names.
  L.SetDomains("[2001:db8::1];[::1]:8443;[::ffff:192.0.2.1];192.0.2.7");
  EXPECT_EQ(L.OriginsList(), (std::vector<std::string>{BridgeHostName, "[2001:db8::1]", "[::1]",
                                                      "[::ffff:192.0.2.1]", "192.0.2.7"}));
  TFakeUser User;
  User.Attach(L);
  User.Answer = false;
  struct {
    const char* Origin;
    bool Trusted;
  } Cases[] = {
      {"http://[2001:db8::1]", true},
      {"https://[2001:db8::1]:9000", true},  // any port, as for names
      {"http://[2001:DB8::1]/page", true},
      {"http://[2001:db8::2]", false},       // shares the first group only
      {"http://[2001:db8::1:5]", false},
      {"http://[2001]", false},
      {"http://[::1]", true},
      {"https://[::1]:11755", true},
      {"http://[::2]", false},
      {"http://[::ffff:192.0.2.1]", true},
      {"http://192.0.2.1", false},           // the mapped form and the plain address are different hosts
      {"http://[::ffff:192.0.2.7]", false},
      {"http://192.0.2.7:8080", true},
      {"http://[2001:db8::1]x", false},      // only a port may follow the bracket
      {"http://[2001:db8::1]x:80", false},
      {"http://[]", false},
      {"http://[2001:db8::1", false},        // unclosed
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(L.IsTrusted(C.Origin, ""), C.Trusted) << C.Origin;
    EXPECT_EQ(L.IsTrusted("", C.Origin), C.Trusted) << C.Origin;
  }
  // Malformed literals are refused without a question; well-formed new ones are asked about, whole.
  std::vector<std::string> Asked;
  // Because the user answers no, each well-formed new host is asked about twice, once per header.
  // "[2001:db8::1]x", "[]" and the unclosed bracket raise no question.
  for (const auto& Q : User.Questions) Asked.push_back(Q.second);
  EXPECT_EQ(Asked, (std::vector<std::string>{"[2001:db8::2]", "[2001:db8::2]", "[2001:db8::1:5]", "[2001:db8::1:5]",
                                             "[2001]", "[2001]", "[::2]", "[::2]", "192.0.2.1", "192.0.2.1",
                                             "[::ffff:192.0.2.7]", "[::ffff:192.0.2.7]"}));
}

TEST(Domains, YesToAnIPv6PageTrustsThatAddressOnly) {
  TDomainListPlus L;
  TFakeUser User;
  User.Attach(L);
  // A yes stores the entry with its port, "[2001:db8::5]:8443". The check compares hosts only, so
  // the same address without a port is then trusted with no new question, while "[2001:db8::6]"
  // raises one.
  EXPECT_TRUE(L.IsTrusted("http://[2001:db8::5]:8443", ""));
  ASSERT_EQ(User.Questions.size(), 1u);
  EXPECT_EQ(User.Questions[0].second, "[2001:db8::5]:8443");
  EXPECT_EQ(L.Entries(), (std::vector<std::string>{"[2001:db8::5]:8443"}));
  User.Answer = false;
  EXPECT_TRUE(L.IsTrusted("http://[2001:db8::5]", ""));
  EXPECT_FALSE(L.IsTrusted("http://[2001:db8::6]", ""));
  EXPECT_EQ(User.Questions.size(), 2u);
}

TEST(Domains, OpenQuestionsAreBoundedAndTheRestRefusedWithoutAsking) {
  TDomainListPlus L;
  TSlowUser User;
  User.Attach(L);
  constexpr int N = 20;
  std::atomic<int> Done{0}, Trusted{0};
  std::vector<std::thread> Requests;
  // Twenty requests ask about distinct hosts while TSlowUser holds each question until Release is
  // set. Only kMaxOpenQuestions questions open; the rest return false without asking, and that
  // count of finished requests is what the wait below expects.
  for (int i = 0; i < N; ++i)
    Requests.emplace_back([&, i] {
      if (L.IsTrusted("https://s" + std::to_string(i) + ".attacker.example", "")) ++Trusted;
      ++Done;
    });
  // Those past the bound are answered while the open questions still wait.
  EXPECT_TRUE(WaitForCondition([&] { return Done == N - static_cast<int>(kMaxOpenQuestions); }));
  EXPECT_EQ(User.Asked(), kMaxOpenQuestions);
  EXPECT_EQ(L.OpenQuestionCount(), kMaxOpenQuestions);
  SetEvent(User.Release);
  for (auto& R : Requests) R.join();
  EXPECT_EQ(User.Asked(), kMaxOpenQuestions);
  EXPECT_EQ(Trusted, 0);
  EXPECT_EQ(L.OpenQuestionCount(), 0u);
  // The bound is free again: a new page is asked about.
  EXPECT_FALSE(L.IsTrusted("https://later.example", ""));
  EXPECT_EQ(User.Asked(), kMaxOpenQuestions + 1);
}

TEST(Domains, OneQuestionAHostWhateverThePort) {
  TDomainListPlus L;
  TSlowUser User;
  User.Answer = true;
  User.Attach(L);
  std::atomic<int> Trusted{0}, Waiting{0};
  std::vector<std::thread> Requests;
  // Three pages on one host, on port 1, port 2 and no port, share a single question. The wait
  // needs one question open and two requests seen waiting; after the release all three are
  // trusted, but only one entry is added.
  for (const char* Page : {"https://h.example:1/a", "https://h.example:2/b", "http://h.example/c"})
    Requests.emplace_back([&, Page] {
      // A request that waits for the open question asks its watch again and
      // again; the second look shows it waiting (it asks nothing any more).
      int Looks = 0;
      TAskerWatch Watch([&] {
        if (++Looks == 2) ++Waiting;
        return false;
      });
      if (L.IsTrusted("", Page)) ++Trusted;
    });
  EXPECT_TRUE(WaitForCondition([&] { return User.Asked() == 1 && L.OpenQuestionCount() == 1 && Waiting == 2; }));
  SetEvent(User.Release);
  for (auto& R : Requests) R.join();
  EXPECT_EQ(User.Asked(), 1u);
  EXPECT_EQ(Trusted, 3);
  EXPECT_EQ(L.Entries().size(), 1u);
}

TEST(Domains, AWaitingRequestWhosePageHasGoneStopsWaiting) {
  TDomainListPlus L;
  TSlowUser User;
  User.Attach(L);
  std::thread First([&] { EXPECT_FALSE(L.IsTrusted("https://h.example", "")); });
  ASSERT_TRUE(WaitForCondition([&] { return User.Asked() == 1; }));
  std::atomic<bool> Gone{false}, Done{false};
  std::atomic<int> Looks{0};
  // Second asks about the same host on another port, so it waits on First's open question and
  // calls its watch again and again; returning false keeps it waiting.
  std::thread Second([&] {
    TAskerWatch Watch([&] {
      ++Looks;
      return Gone.load();
    });
    EXPECT_FALSE(L.IsTrusted("https://h.example:8443", ""));
    Done = true;
  });
  // It waits for the open question: it looks at its page again and again.
  EXPECT_TRUE(WaitForCondition([&] { return Looks >= 2; }));
  // Second is still waiting here, not refused.
  EXPECT_FALSE(Done);
  // Once the watch returns true, Second stops waiting and gets false before First's question is
  // answered.
  Gone = true;
  EXPECT_TRUE(WaitForCondition([&] { return Done.load(); }));
  SetEvent(User.Release);
  First.join();
  Second.join();
  EXPECT_EQ(User.Asked(), 1u);
}

TEST(Settings, LogCurrentDescribesTheSettings) {
  TTempDir Dir;
  auto Old = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
  THostSettings S(Dir / "none.ini");
  // LogCurrent writes one record listing every setting. The record gives the length of Details in
  // bytes before the text itself, and the default ports and idle time appear alongside the changed
  // values.
  S.Server.SetDomains("a.com;b.com");
  S.LogFileName = "x.log";
  S.DevMode = true;
  S.LogCurrent();
  ReplaceHostLoger(std::move(Old));
  const std::string R = RecordsOf(Dir / "log.txt");
  const std::string Details =
      " HTTP Port: 11754\r\n HTTPS Port: 11755\r\n Domains: a.com;b.com\r\n Idle time: 300 \xD1\x81\xD0\xB5\xD0\xBA.\r\n"
      " Proxy Monitor: True\r\n Log File Name: x.log\r\n Developer mode ON!: \r\n";
  EXPECT_NE(R.find("Value: Current settings\r\nParams:#1\\" + std::to_string(Details.size()) + "\r\n" + Details), std::string::npos)
      << R;
}
