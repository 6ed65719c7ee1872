// The session check of the bridge's connections: a table of the system's
// connections with their owners (injected) decides whether a client belongs
// to this user in this session; the system's own table and process identity.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackClient.h"
#include "U_BlockSocket.h"
#include "U_SessionCheck.h"

namespace {

sockaddr_storage Endpoint(int Family, uint16_t Port) { return LoopbackEndpoint(Family, Port); }

TTcpOwnerRow Row(int Family, uint16_t LocalPort, uint16_t RemotePort, DWORD Pid, DWORD State = MIB_TCP_STATE_ESTAB) {
  TTcpOwnerRow R;
  R.State = State;
  R.Family = Family;
  if (Family == AF_INET6) {
    std::memcpy(R.LocalAddr.data(), &in6addr_loopback, 16);
    R.RemoteAddr = R.LocalAddr;
  } else {
    R.LocalAddr = {127, 0, 0, 1};
    R.RemoteAddr = {127, 0, 0, 1};
  }
  R.LocalPort = LocalPort;
  R.RemotePort = RemotePort;
  R.Pid = Pid;
  return R;
}

// The identity reader of a test: the identities of its table of processes.
TClientSessionCheck::TIdentityReader IdentityReader(const std::map<DWORD, TProcessIdentity>& Identities) {
  return [&Identities](DWORD Pid, TProcessIdentity& I) {
    auto It = Identities.find(Pid);
    if (It == Identities.end()) return false;
    I = It->second;
    return true;
  };
}

const char* Name(TClientVerdict V) {
  switch (V) {
    case TClientVerdict::Own: return "Own";
    case TClientVerdict::OtherSession: return "OtherSession";
    case TClientVerdict::OtherUser: return "OtherUser";
    case TClientVerdict::Unidentified: return "Unidentified";
    case TClientVerdict::OwnerUnknown: return "OwnerUnknown";
  }
  return "?";
}

constexpr uint16_t kServer = 11754, kClient = 50123;
constexpr DWORD kSame = 4001, kOtherSession = 4002, kOtherUser = 4003, kUnreadable = 4004;

TEST(SessionCheck, TableOfClients) {
  const DWORD Own = GetCurrentProcessId();
  const TProcessIdentity Me = CurrentProcessIdentity();
  ASSERT_FALSE(Me.UserSid.empty());
  const std::map<DWORD, TProcessIdentity> Identities = {
      {kSame, {Me.Session, Me.UserSid}},
      {kOtherSession, {Me.Session + 1, Me.UserSid}},
      {kOtherUser, {Me.Session, "S-1-5-21-1111111111-2222222222-3333333333-1001"}},
  };
  struct TCase {
    const char* What;
    int Family;
    std::vector<TTcpOwnerRow> Rows;
    bool TableReadable;
    TClientVerdict Expected;
    DWORD ExpectedPid;
  };
  auto Ours = [&](int F) { return Row(F, kServer, kClient, Own); };
  auto Theirs = [&](int F, DWORD Pid) { return Row(F, kClient, kServer, Pid); };
  // Rows that look like the client's but are another connection: a check
  // that matched them would give another answer.
  auto Decoys = [&](int F) {
    return std::vector<TTcpOwnerRow>{Row(F, kClient, kServer + 1, kOtherUser), Row(F, kClient + 1, kServer, kOtherUser),
                                     Row(F, kServer, 0, Own)};
  };
  auto With = [](std::vector<TTcpOwnerRow> A, std::vector<TTcpOwnerRow> B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  const std::vector<TCase> Cases = {
      {"client of this session", AF_INET, With(Decoys(AF_INET), {Ours(AF_INET), Theirs(AF_INET, kSame)}), true,
       TClientVerdict::Own, kSame},
      {"client in this very process", AF_INET, {Ours(AF_INET), Theirs(AF_INET, Own)}, true, TClientVerdict::Own, Own},
      {"client of another session", AF_INET, With(Decoys(AF_INET), {Theirs(AF_INET, kOtherSession), Ours(AF_INET)}),
       true, TClientVerdict::OtherSession, kOtherSession},
      {"client of another user", AF_INET, {Ours(AF_INET), Theirs(AF_INET, kOtherUser)}, true, TClientVerdict::OtherUser,
       kOtherUser},
      {"client whose process cannot be read", AF_INET, {Ours(AF_INET), Theirs(AF_INET, kUnreadable)}, true,
       TClientVerdict::Unidentified, kUnreadable},
      {"client end missing from the table", AF_INET, With(Decoys(AF_INET), {Ours(AF_INET)}), true,
       TClientVerdict::Unidentified, 0},
      {"client end without owner", AF_INET, {Ours(AF_INET), Theirs(AF_INET, 0)}, true, TClientVerdict::Unidentified, 0},
      {"IPv6 client of another session", AF_INET6, {Ours(AF_INET6), Theirs(AF_INET6, kOtherSession)}, true,
       TClientVerdict::OtherSession, kOtherSession},
      {"IPv6 client of this session", AF_INET6, {Ours(AF_INET6), Theirs(AF_INET6, kSame)}, true, TClientVerdict::Own,
       kSame},
      // The IPv4 rows do not answer for an IPv6 connection.
      {"IPv6 client, IPv4 rows only", AF_INET6, {Ours(AF_INET), Theirs(AF_INET, kOtherSession)}, true,
       TClientVerdict::OwnerUnknown, 0},
      {"owner unknown: no owners in the table (Wine)", AF_INET, {Row(AF_INET, kServer, kClient, 0), Theirs(AF_INET, 0)},
       true, TClientVerdict::OwnerUnknown, 0},
      {"owner unknown: our end missing", AF_INET, {Theirs(AF_INET, kOtherSession)}, true, TClientVerdict::OwnerUnknown,
       0},
      {"owner unknown: table not readable", AF_INET, {}, false, TClientVerdict::OwnerUnknown, 0},
  };
  for (const TCase& C : Cases) {
    TClientSessionCheck Check;
    std::vector<int> Asked;
    Check.SetReaders(
        [&](int Family, std::vector<TTcpOwnerRow>& Rows) {
          Asked.push_back(Family);
          Rows.clear();
          for (const TTcpOwnerRow& R : C.Rows)
            if (R.Family == Family) Rows.push_back(R);
          return C.TableReadable;
        },
        IdentityReader(Identities));
    TClientCheck R = Check.Check(Endpoint(C.Family, kClient), Endpoint(C.Family, kServer));
    EXPECT_STREQ(Name(R.Verdict), Name(C.Expected)) << C.What << ": " << R.Reason;
    EXPECT_EQ(R.Pid, C.ExpectedPid) << C.What;
    EXPECT_EQ(R.Served(), C.Expected == TClientVerdict::Own || C.Expected == TClientVerdict::OwnerUnknown) << C.What;
    EXPECT_EQ(Asked, std::vector<int>{C.Family}) << C.What;
    if (C.Expected != TClientVerdict::Own) {
      EXPECT_FALSE(R.Reason.empty()) << C.What;
    }
  }
}

TEST(SessionCheck, ATableWithoutOwnersIsReadOnceAndNoticedOnce) {
  TClientSessionCheck Check;
  int Reads = 0;
  // (An earlier connection's row beside them changes nothing.)
  std::vector<TTcpOwnerRow> Rows = {Row(AF_INET, kServer, kClient, 0), Row(AF_INET, kClient, kServer, 0),
                                    Row(AF_INET, kServer, kClient, 0, MIB_TCP_STATE_TIME_WAIT)};
  Check.SetReaders(
      [&](int, std::vector<TTcpOwnerRow>& Out) {
        Reads++;
        Out = Rows;
        return true;
      },
      nullptr);
  EXPECT_TRUE(Check.FirstUnknownOwner());
  EXPECT_FALSE(Check.FirstUnknownOwner());
  for (int i = 0; i < 3; i++) {
    TClientCheck R = Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer));
    EXPECT_EQ(R.Verdict, TClientVerdict::OwnerUnknown);
    EXPECT_EQ(R.Cause, TUnknownCause::OwnersUnnamed);
  }
  EXPECT_EQ(Reads, 1);
  EXPECT_TRUE(Check.OwnersUnnamed());
  // New readers start afresh.
  Check.SetReaders(
      [&](int, std::vector<TTcpOwnerRow>& Out) {
        Reads++;
        Out = {Row(AF_INET, kServer, kClient, GetCurrentProcessId()), Row(AF_INET, kClient, kServer, kOtherUser)};
        return true;
      },
      [](DWORD, TProcessIdentity& I) {
        I = {CurrentProcessIdentity().Session, "S-1-5-21-1-2-3-1001"};
        return true;
      });
  EXPECT_FALSE(Check.OwnersUnnamed());
  EXPECT_TRUE(Check.FirstUnknownOwner());
  EXPECT_EQ(Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer)).Verdict, TClientVerdict::OtherUser);
  EXPECT_EQ(Reads, 2);
}

// The system keeps a closed connection's row (TIME_WAIT, process 0) and a
// client port is used again: rows of an earlier connection of the same
// addresses, before or after the live ones, neither switch the check off nor
// stand for either end. Each table is judged on two requests in a row.
TEST(SessionCheck, RowsOfAnEarlierConnectionOfTheSameAddressesDecideNothing) {
  const DWORD Own = GetCurrentProcessId();
  const TProcessIdentity Me = CurrentProcessIdentity();
  const std::map<DWORD, TProcessIdentity> Identities = {
      {kSame, {Me.Session, Me.UserSid}},
      {kOtherSession, {Me.Session + 1, Me.UserSid}},
      {kOtherUser, {Me.Session, "S-1-5-21-1111111111-2222222222-3333333333-1001"}},
  };
  auto Ours = [&](DWORD Pid, DWORD State) { return Row(AF_INET, kServer, kClient, Pid, State); };
  auto Theirs = [&](DWORD Pid, DWORD State) { return Row(AF_INET, kClient, kServer, Pid, State); };
  const DWORD Estab = MIB_TCP_STATE_ESTAB, TimeWait = MIB_TCP_STATE_TIME_WAIT;
  struct TCase {
    const char* What;
    std::vector<TTcpOwnerRow> Rows;
    TClientVerdict Expected;
    TUnknownCause Cause;
  };
  const std::vector<TCase> Cases = {
      {"our earlier end before the live one, client of this session",
       {Ours(0, TimeWait), Ours(Own, Estab), Theirs(kSame, Estab)}, TClientVerdict::Own, TUnknownCause::None},
      {"our earlier end after the live one, client of this session",
       {Ours(Own, Estab), Theirs(kSame, Estab), Ours(0, TimeWait)}, TClientVerdict::Own, TUnknownCause::None},
      {"our earlier end before the live one, client of another user",
       {Ours(0, TimeWait), Theirs(kOtherUser, Estab), Ours(Own, Estab)}, TClientVerdict::OtherUser,
       TUnknownCause::None},
      {"our earlier end after the live one, client of another session",
       {Theirs(kOtherSession, Estab), Ours(Own, Estab), Ours(0, TimeWait)}, TClientVerdict::OtherSession,
       TUnknownCause::None},
      {"the client's earlier end (no owner) after its live one",
       {Ours(Own, Estab), Theirs(kSame, Estab), Theirs(0, TimeWait)}, TClientVerdict::Own, TUnknownCause::None},
      {"the client's earlier end (of this session) after a stranger's live one",
       {Ours(Own, Estab), Theirs(kOtherUser, Estab), Theirs(kSame, TimeWait)}, TClientVerdict::OtherUser,
       TUnknownCause::None},
      {"the client's earlier end (of this session) alone",
       {Ours(Own, Estab), Theirs(kSame, TimeWait)}, TClientVerdict::Unidentified, TUnknownCause::None},
      // The client has sent all it will send: the live connection's ends are
      // half closed, and still tell whose the client is.
      {"a half-closed connection of a stranger beside our earlier end",
       {Ours(Own, MIB_TCP_STATE_CLOSE_WAIT), Ours(0, TimeWait), Theirs(kOtherUser, MIB_TCP_STATE_FIN_WAIT2)},
       TClientVerdict::OtherUser, TUnknownCause::None},
      {"a half-closed connection of this session",
       {Ours(0, TimeWait), Ours(Own, MIB_TCP_STATE_CLOSE_WAIT), Theirs(kSame, MIB_TCP_STATE_FIN_WAIT1)},
       TClientVerdict::Own, TUnknownCause::None},
      // Only the earlier connection is there: the live one is not in the table.
      {"our earlier end alone", {Ours(0, TimeWait), Theirs(kOtherUser, Estab)}, TClientVerdict::OwnerUnknown,
       TUnknownCause::NotInTable},
      {"our end listening", {Row(AF_INET, kServer, 0, Own, MIB_TCP_STATE_LISTEN), Ours(0, MIB_TCP_STATE_CLOSED),
                             Theirs(kOtherUser, Estab)},
       TClientVerdict::OwnerUnknown, TUnknownCause::NotInTable},
  };
  for (const TCase& C : Cases) {
    TClientSessionCheck Check;
    int Reads = 0;
    Check.SetReaders(
        [&](int, std::vector<TTcpOwnerRow>& Out) {
          Reads++;
          Out = C.Rows;
          return true;
        },
        IdentityReader(Identities));
    for (int Request = 1; Request <= 2; Request++) {
      TClientCheck R = Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer));
      EXPECT_STREQ(Name(R.Verdict), Name(C.Expected)) << C.What << ", request " << Request << ": " << R.Reason;
      EXPECT_EQ(static_cast<int>(R.Cause), static_cast<int>(C.Cause)) << C.What << ", request " << Request;
    }
    EXPECT_FALSE(Check.OwnersUnnamed()) << C.What;
    EXPECT_EQ(Reads, 2) << C.What;
  }
}

// A table in which this program's own end names another process serves that
// one request and switches nothing off: the next request is judged on its own
// table. Each cause of an unknown owner is logged at most once a minute.
TEST(SessionCheck, AContradictoryTableOnceLeavesTheNextRequestJudged) {
  TClientSessionCheck Check;
  const TProcessIdentity Me = CurrentProcessIdentity();
  int Reads = 0;
  DWORD OwnEnd = kOtherUser;
  Check.SetReaders(
      [&](int, std::vector<TTcpOwnerRow>& Out) {
        Reads++;
        Out = {Row(AF_INET, kServer, kClient, OwnEnd), Row(AF_INET, kClient, kServer, kOtherSession)};
        return true;
      },
      [&](DWORD, TProcessIdentity& I) {
        I = {Me.Session + 1, Me.UserSid};
        return true;
      });
  TClientCheck First = Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer));
  EXPECT_EQ(First.Verdict, TClientVerdict::OwnerUnknown) << First.Reason;
  EXPECT_EQ(First.Cause, TUnknownCause::OwnEndElsewhere);
  EXPECT_NE(First.Reason.find("process " + std::to_string(kOtherUser)), std::string::npos) << First.Reason;
  EXPECT_FALSE(Check.OwnersUnnamed());
  // The same contradiction again is judged (and served) again: still not switched off.
  EXPECT_EQ(Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer)).Cause, TUnknownCause::OwnEndElsewhere);
  OwnEnd = GetCurrentProcessId();
  TClientCheck Next = Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer));
  EXPECT_EQ(Next.Verdict, TClientVerdict::OtherSession) << Next.Reason;
  EXPECT_FALSE(Next.Served());
  EXPECT_EQ(Reads, 3);

  EXPECT_TRUE(Check.LogUnknownOwner(TUnknownCause::OwnEndElsewhere));
  EXPECT_FALSE(Check.LogUnknownOwner(TUnknownCause::OwnEndElsewhere));
  EXPECT_TRUE(Check.LogUnknownOwner(TUnknownCause::NotInTable));
  EXPECT_TRUE(Check.LogUnknownOwner(TUnknownCause::TableUnreadable));
  EXPECT_FALSE(Check.LogUnknownOwner(TUnknownCause::NotInTable));
  // The system naming no owners at all is said once only.
  EXPECT_TRUE(Check.LogUnknownOwner(TUnknownCause::OwnersUnnamed));
  EXPECT_FALSE(Check.LogUnknownOwner(TUnknownCause::OwnersUnnamed));
}

// The identities the injected readers give: a process of this session, one
// of another session and one of another user.
std::map<DWORD, TProcessIdentity> StrangerIdentities() {
  const TProcessIdentity Me = CurrentProcessIdentity();
  return {
      {kSame, {Me.Session, Me.UserSid}},
      {kOtherSession, {Me.Session + 1, Me.UserSid}},
      {kOtherUser, {Me.Session, "S-1-5-21-1111111111-2222222222-3333333333-1001"}},
  };
}

// Thirty connections, on both address families, checked at once while a read
// of the table lasts until every check has come (a busy machine's read under
// Wine takes seconds): the checks
// that wait together share a read of their family, so thirty cost a few reads
// rather than thirty (which, each slowing the others, passed a connection's
// deadline), and each is still judged on its own client: the strangers the
// table names are refused. A table that can not be read serves them all
// unjudged, as it serves one.
TEST(SessionCheck, ChecksAtOnceShareAFewReadsOfASlowTable) {
  const DWORD Own = GetCurrentProcessId();
  const std::map<DWORD, TProcessIdentity> Identities = StrangerIdentities();
  constexpr int N = 30;
  const DWORD Pids[] = {kSame, kOtherSession, kOtherUser};
  const TClientVerdict Verdicts[] = {TClientVerdict::Own, TClientVerdict::OtherSession, TClientVerdict::OtherUser};
  auto FamilyOf = [](int i) { return i % 2 == 0 ? AF_INET : AF_INET6; };
  auto PortOf = [](int i) { return static_cast<uint16_t>(kClient + i); };
  std::map<int, std::vector<TTcpOwnerRow>> Tables;
  for (int i = 0; i < N; i++) {
    Tables[FamilyOf(i)].push_back(Row(FamilyOf(i), kServer, PortOf(i), Own));
    Tables[FamilyOf(i)].push_back(Row(FamilyOf(i), PortOf(i), kServer, Pids[i % 3]));
  }
  for (bool Readable : {true, false}) {
    TClientSessionCheck Check;
    std::atomic<int> InReader{0}, Decided{0};
    std::mutex M;
    std::map<int, int> Reads;  // by family
    Check.SetReaders(
        [&](int Family, std::vector<TTcpOwnerRow>& Out) {
          {
            std::lock_guard<std::mutex> G(M);
            Reads[Family]++;
          }
          // A read lasts until every check has come: each is reading, waiting
          // for a read or decided.
          InReader++;
          WaitForCondition([&] {
            return static_cast<int>(Check.ChecksWaitingForTable()) + InReader.load() + Decided.load() == N;
          });
          InReader--;
          Out = Tables.at(Family);
          return Readable;
        },
        IdentityReader(Identities));
    std::vector<TClientCheck> Results(N);
    std::vector<ULONGLONG> Took(N);
    std::vector<std::thread> Threads;
    for (int i = 0; i < N; i++) {
      Threads.emplace_back([&, i] {
        const ULONGLONG Start = GetTickCount64();
        Results[i] = Check.Check(Endpoint(FamilyOf(i), PortOf(i)), Endpoint(FamilyOf(i), kServer));
        Took[i] = GetTickCount64() - Start;
        Decided++;
      });
    }
    for (std::thread& T : Threads) T.join();
    std::string Account = std::string(Readable ? "readable" : "unreadable") + " table; reads: IPv4 " +
                          std::to_string(Reads[AF_INET]) + ", IPv6 " + std::to_string(Reads[AF_INET6]) + "\n";
    for (int i = 0; i < N; i++) {
      Account += "check " + std::to_string(i) + ": " + Name(Results[i].Verdict) + " after " +
                 std::to_string(Took[i]) + " ms (" + Results[i].Reason + ")\n";
    }
    for (int i = 0; i < N; i++) {
      if (Readable) {
        EXPECT_STREQ(Name(Results[i].Verdict), Name(Verdicts[i % 3])) << "check " << i << "\n" << Account;
        EXPECT_EQ(Results[i].Pid, Pids[i % 3]) << "check " << i;
      } else {
        EXPECT_EQ(Results[i].Verdict, TClientVerdict::OwnerUnknown) << "check " << i << "\n" << Account;
        EXPECT_EQ(Results[i].Cause, TUnknownCause::TableUnreadable) << "check " << i;
      }
    }
    // Two reads a family: the one under way when the others came, and the
    // one they share (a check held up on its way in may need a third).
    for (int Family : {AF_INET, AF_INET6}) {
      EXPECT_GE(Reads[Family], 1) << Account;
      EXPECT_LE(Reads[Family], 3) << Account;
    }
  }
}

// A read under way when a check comes may have begun before the check's
// connection was there: the check waits for the next read. The table changes
// between reads (the client's port goes from another user's process to one of
// this session): the check that began the read is judged on the first, the
// ones that came while it ran on the second.
TEST(SessionCheck, ACheckThatComesDuringAReadIsJudgedOnTheNextOne) {
  const DWORD Own = GetCurrentProcessId();
  const std::map<DWORD, TProcessIdentity> Identities = StrangerIdentities();
  TClientSessionCheck Check;
  std::atomic<int> Reads{0};
  std::atomic<bool> FirstBegun{false};
  HANDLE Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(Release, nullptr);
  Check.SetReaders(
      [&](int Family, std::vector<TTcpOwnerRow>& Out) {
        const int Read = ++Reads;
        if (Read == 1) {
          FirstBegun = true;
          WaitForSingleObject(Release, kGenerousWaitMs);
        }
        Out = {Row(Family, kServer, kClient, Own), Row(Family, kClient, kServer, Read == 1 ? kOtherUser : kSame)};
        return true;
      },
      IdentityReader(Identities));
  auto CheckClient = [&] { return Check.Check(Endpoint(AF_INET, kClient), Endpoint(AF_INET, kServer)); };
  TClientCheck First;
  std::thread Starter([&] { First = CheckClient(); });
  const bool Begun = WaitForCondition([&] { return FirstBegun.load(); });
  constexpr int kLater = 5;
  std::vector<TClientCheck> Later(kLater);
  std::vector<std::thread> Threads;
  for (int i = 0; i < kLater; i++) {
    Threads.emplace_back([&, i] {
      Later[i] = CheckClient();
    });
  }
  // While the first read is held each of them waits for the next read, or
  // (the fault) has begun a read of its own.
  const bool AllIn = WaitForCondition([&] {
    return static_cast<int>(Check.ChecksWaitingForTable()) + Reads.load() - 1 == kLater;
  });
  const int ReadsWhileHeld = Reads.load();
  const size_t WaitingWhileHeld = Check.ChecksWaitingForTable();
  SetEvent(Release);
  Starter.join();
  for (std::thread& T : Threads) T.join();
  CloseHandle(Release);
  ASSERT_TRUE(Begun) << "the first check read no table";
  EXPECT_TRUE(AllIn) << "of " << kLater << " later checks " << WaitingWhileHeld << " waited and "
                     << ReadsWhileHeld - 1 << " read while the first read was held";
  EXPECT_STREQ(Name(First.Verdict), "OtherUser") << First.Reason;
  for (int i = 0; i < kLater; i++) {
    EXPECT_STREQ(Name(Later[i].Verdict), "Own") << "check " << i << " that came during the first read: "
                                                << Later[i].Reason;
  }
  // None read beside the first read; together they took one more (a check
  // held up on its way in may have needed another).
  EXPECT_EQ(ReadsWhileHeld, 1);
  EXPECT_LE(Reads.load(), 3);
}

TEST(SessionCheck, ThisProcessIdentity) {
  TProcessIdentity I;
  ASSERT_TRUE(ReadProcessIdentity(GetCurrentProcessId(), I));
  EXPECT_EQ(I.UserSid.rfind("S-1-", 0), 0u) << I.UserSid;
  DWORD Session = 0xffffffff;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &Session));
  EXPECT_EQ(I.Session, Session);
  EXPECT_EQ(CurrentProcessIdentity().UserSid, I.UserSid);
  TProcessIdentity None;
  EXPECT_FALSE(ReadProcessIdentity(0xfffffff0, None));
}

// The system's table holds both ends of a loopback connection (on IPv4 and
// IPv6) under their ports, established, and once the client has closed its
// sending side, half closed (our end CLOSE_WAIT, the client's FIN_WAIT2);
// their owner is this process where the system names owners (Wine names
// none: process 0). The check finds our own end in both.
TEST(SessionCheck, TheSystemTableHoldsBothEndsOfAConnection) {
  // The states of the client's end and of the server's end, 0 where the table has none.
  auto States = [](int Family, uint16_t ClientPort, uint16_t Port, DWORD& ServerSidePid) {
    std::pair<DWORD, DWORD> Found{0, 0};
    std::vector<TTcpOwnerRow> Rows;
    EXPECT_TRUE(ReadTcpOwnerTable(Family, Rows));
    for (const TTcpOwnerRow& R : Rows) {
      EXPECT_EQ(R.Family, Family);
      if (R.LocalPort == ClientPort && R.RemotePort == Port) Found.first = R.State;
      if (R.LocalPort == Port && R.RemotePort == ClientPort) {
        Found.second = R.State;
        ServerSidePid = R.Pid;
      }
    }
    return Found;
  };
  for (int Family : {AF_INET, AF_INET6}) {
    TBlockSocket Listener;
    ASSERT_TRUE(Listener.CreateListener(0, Family)) << Family << ": " << Listener.LastError();
    const uint16_t Port = Listener.LocalPort();
    SOCKET Client = ConnectLoopbackOf(Family, Port);
    ASSERT_NE(Client, INVALID_SOCKET);
    ASSERT_TRUE(Listener.CanRead(kGenerousWaitMs));
    SOCKET Accepted = Listener.Accept();
    ASSERT_NE(Accepted, INVALID_SOCKET);
    sockaddr_storage Mine{};
    int Len = sizeof Mine;
    getsockname(Client, reinterpret_cast<sockaddr*>(&Mine), &Len);
    const uint16_t ClientPort =
        ntohs(Family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Mine)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&Mine)->sin_port);

    DWORD ServerSidePid = 1;
    const std::pair<DWORD, DWORD> Established{MIB_TCP_STATE_ESTAB, MIB_TCP_STATE_ESTAB};
    EXPECT_EQ(States(Family, ClientPort, Port, ServerSidePid), Established) << Family;
    EXPECT_TRUE(ServerSidePid == 0 || ServerSidePid == GetCurrentProcessId()) << ServerSidePid;
    // The check with the system's readers serves its own process's client.
    const TClientVerdict Expected = ServerSidePid == 0 ? TClientVerdict::OwnerUnknown : TClientVerdict::Own;
    const TUnknownCause Cause = ServerSidePid == 0 ? TUnknownCause::OwnersUnnamed : TUnknownCause::None;
    {
      TClientSessionCheck Check;
      TClientCheck R = Check.Check(Accepted);
      EXPECT_TRUE(R.Served()) << Name(R.Verdict) << ": " << R.Reason;
      EXPECT_EQ(R.Verdict, Expected) << R.Reason;
      EXPECT_EQ(static_cast<int>(R.Cause), static_cast<int>(Cause)) << R.Reason;
    }

    // The client has sent all it will send.
    ASSERT_EQ(shutdown(Client, SD_SEND), 0);
    const std::pair<DWORD, DWORD> HalfClosed{MIB_TCP_STATE_FIN_WAIT2, MIB_TCP_STATE_CLOSE_WAIT};
    EXPECT_TRUE(WaitForCondition([&] { return States(Family, ClientPort, Port, ServerSidePid) == HalfClosed; }))
        << Family << ": " << States(Family, ClientPort, Port, ServerSidePid).first << ", "
        << States(Family, ClientPort, Port, ServerSidePid).second;
    {
      TClientSessionCheck Check;
      TClientCheck R = Check.Check(Accepted);
      EXPECT_EQ(R.Verdict, Expected) << "half closed: " << R.Reason;
      EXPECT_EQ(static_cast<int>(R.Cause), static_cast<int>(Cause)) << "half closed: " << R.Reason;
    }
    closesocket(Accepted);
    closesocket(Client);
  }
}

}  // namespace
