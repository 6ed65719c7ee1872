// The single-instance hand-over: the first start listens, a later one hands
// its parameters over; only a well-formed hand-over reaches the handler.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "LogTestUtils.h"
#include "NvText.h"
#include "U_SessionCheck.h"
#include "U_UniqueInstance.h"

#include <sddl.h>

namespace {

std::string UniqueId(const char* Name) {
  return std::string(Name) + "." + std::to_string(GetCurrentProcessId()) + ".exe";
}

// A second start on its own thread while the listener polls (as its timer
// does) until the start has ended; the start's answer.
bool HandOver(TUniqueInstance& Listener, const std::vector<std::string>& Params) {
  bool Running = false;
  std::atomic<bool> Done{false};
  std::thread Start([&] {
    TUniqueInstance Second;
    Second.Identifier = Listener.Identifier;
    Running = Second.IsAnotherRunning(Params);
    EXPECT_FALSE(Second.Listening());
    Done = true;
  });
  const ULONGLONG End = GetTickCount64() + 60000;
  while (!Done && GetTickCount64() < End) {
    Listener.Poll();
    Sleep(20);
  }
  Start.join();
  Listener.Poll();
  return Running;
}

TEST(UniqueInstance, SecondStartHandsItsParametersOver) {
  TUniqueInstance First;
  First.Identifier = UniqueId("handover");
  std::vector<std::vector<std::string>> Got;
  First.OnOtherInstance = [&](int Count, const std::vector<std::string>& Params) {
    EXPECT_EQ(Count, static_cast<int>(Params.size()));
    Got.push_back(Params);
  };
  ASSERT_FALSE(First.IsAnotherRunning({}));
  ASSERT_TRUE(First.Listening());

  const std::vector<std::vector<std::string>> Starts = {
      {"exit"}, {}, {"EXIT", "two words", "Параметр"}, {""}};
  for (const auto& Params : Starts) {
    const size_t Before = Got.size();
    EXPECT_TRUE(HandOver(First, Params));
    ASSERT_EQ(Got.size(), Before + 1);
    EXPECT_EQ(Got.back(), Params);
  }
}

TEST(UniqueInstance, OtherProgramsAndEndedInstancesDoNotCount) {
  {
    TUniqueInstance A;
    A.Identifier = UniqueId("first");
    ASSERT_FALSE(A.IsAnotherRunning({}));
    TUniqueInstance B;
    B.Identifier = UniqueId("other");
    EXPECT_FALSE(B.IsAnotherRunning({}));
    EXPECT_NE(A.PipeName(), B.PipeName());
  }
  // The first has ended: a new start runs as the instance.
  TUniqueInstance C;
  C.Identifier = UniqueId("first");
  EXPECT_FALSE(C.IsAnotherRunning({}));
  EXPECT_TRUE(C.Listening());
}

TEST(UniqueInstance, PipeNameIsPerSessionUserAndProgram) {
  TUniqueInstance U;
  U.Identifier = "SignBridge.EXE";
  const std::string Name = U.PipeName();
  DWORD Session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &Session));
  const std::string Sid = CurrentProcessIdentity().UserSid;
  ASSERT_EQ(Sid.rfind("S-1-", 0), 0u);
  EXPECT_EQ(Name, "\\\\.\\pipe\\NorvikPluginHost." + std::to_string(Session) + "." + Sid + ".signbridge.exe");
}

// A pipe of the instance name made by someone else, before this start: the
// start goes on (without a listening end of its own) and says so in the log.
class ForeignPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    OldLoger = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
  }
  void TearDown() override {
    if (Pipe != INVALID_HANDLE_VALUE) CloseHandle(Pipe);
    ReplaceHostLoger(std::move(OldLoger));
  }
  // Creates the instance pipe of Id as its first instance, with the given
  // security descriptor (empty: the default one, as any program gets).
  void Squat(const std::string& Id, const std::wstring& Sddl) {
    TUniqueInstance Names;
    Names.Identifier = Id;
    PSECURITY_DESCRIPTOR Sd = nullptr;
    if (!Sddl.empty()) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(Sddl.c_str(), SDDL_REVISION_1, &Sd, nullptr));
    }
    SECURITY_ATTRIBUTES Sa{sizeof(Sa), Sd, FALSE};
    Pipe = CreateNamedPipeW(Utf8ToWide(Names.PipeName()).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 16, 4096, 0,
                            Sd != nullptr ? &Sa : nullptr);
    if (Sd != nullptr) LocalFree(Sd);
    ASSERT_NE(Pipe, INVALID_HANDLE_VALUE);
  }
  std::string Log() { return ReadFileBytes(Dir / "log.txt"); }

  TTempDir Dir;
  std::unique_ptr<THostLoger> OldLoger;
  HANDLE Pipe = INVALID_HANDLE_VALUE;
};

// Another user's program that keeps its pipe to itself: this user may not
// open it (the system's own access check, no identity given by the test).
TEST_F(ForeignPipe, APipeThatRefusesThisUserDoesNotStopTheStart) {
  const std::string Id = UniqueId("squat-acl");
  Squat(Id, L"D:P(A;;GA;;;S-1-5-21-1111111111-2222222222-3333333333-1001)");
  TUniqueInstance U;
  U.Identifier = Id;
  HANDLE Probe = CreateFileW(Utf8ToWide(U.PipeName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  if (Probe != INVALID_HANDLE_VALUE) {
    CloseHandle(Probe);
    // Quirk: Wine applies no DACL to a named pipe (docs/wine.md); anywhere
    // else an open that the DACL forbids is a failure of the fixture.
    const bool UnderWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    ASSERT_TRUE(UnderWine) << "a pipe whose DACL leaves this user out was opened";
    GTEST_SKIP() << "Wine applies no DACL to a named pipe";
  }
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(U.IsAnotherRunning({"x"}));
  const std::string L = Log();
  EXPECT_NE(L.find("Single instance: the pipe " + U.PipeName() + " is not this user's"), std::string::npos) << L;
}

// As another user's program would: a server process of another session or of
// another user (Wine runs every process as one user in one session, so the
// identity of the pipe's server process is given by the test).
TEST_F(ForeignPipe, ServerOfAnotherSessionOrUserDoesNotStopTheStart) {
  const TProcessIdentity Me = CurrentProcessIdentity();
  const std::vector<std::pair<std::string, TProcessIdentity>> Others = {
      {"session", {Me.Session + 1, Me.UserSid}},
      {"user", {Me.Session, "S-1-5-21-1111111111-2222222222-3333333333-1001"}},
      {"own", Me},
  };
  for (const auto& [What, Other] : Others) {
    const std::string Id = UniqueId(("squat-" + What).c_str());
    Squat(Id, L"");
    TUniqueInstance U;
    U.Identifier = Id;
    DWORD Asked = 0;
    U.IdentityOf = [&, Other = Other](DWORD Pid, TProcessIdentity& I) {
      Asked = Pid;
      I = Other;
      return true;
    };
    if (What == "own") {
      // Nobody reads the hand-over: the start ends all the same (it found its own instance).
      EXPECT_TRUE(U.IsAnotherRunning({"x"})) << What;
    } else {
      EXPECT_FALSE(U.IsAnotherRunning({"x"})) << What;
      EXPECT_FALSE(U.Listening()) << What;
      const std::string L = Log();
      EXPECT_NE(L.find("Single instance: the pipe " + U.PipeName() + " is not this user's; starting all the same"),
                std::string::npos)
          << L;
      EXPECT_NE(L.find("session " + std::to_string(Other.Session) + ", user " + Other.UserSid), std::string::npos) << L;
    }
    EXPECT_EQ(Asked, GetCurrentProcessId()) << What << ": the pipe's server was not checked";
    CloseHandle(Pipe);
    Pipe = INVALID_HANDLE_VALUE;
  }
}


TEST(UniqueInstance, ForeignMessagesAreIgnored) {
  TUniqueInstance First;
  First.Identifier = UniqueId("foreign");
  int Calls = 0;
  First.OnOtherInstance = [&](int, const std::vector<std::string>&) { ++Calls; };
  ASSERT_FALSE(First.IsAnotherRunning({}));
  // A message without the mark, and one whose last parameter is cut.
  for (const std::string& Data : {std::string("exit\0", 5), std::string("\x01" "exit", 5)}) {
    HANDLE P = CreateFileW(Utf8ToWide(First.PipeName()).c_str(), GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(P, INVALID_HANDLE_VALUE);
    DWORD W = 0;
    WriteFile(P, Data.data(), static_cast<DWORD>(Data.size()), &W, nullptr);
    CloseHandle(P);
    for (int i = 0; i < 20; ++i) {
      First.Poll();
      Sleep(20);
    }
  }
  EXPECT_EQ(Calls, 0);
  // The listener still takes a real hand-over afterwards.
  EXPECT_TRUE(HandOver(First, {"x"}));
  EXPECT_EQ(Calls, 1);
}

TEST(UniqueInstance, PackAndUnpack) {
  std::vector<std::string> P;
  EXPECT_TRUE(TUniqueInstance::Unpack(TUniqueInstance::Pack({"a", "", "b c"}), P));
  EXPECT_EQ(P, (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_TRUE(TUniqueInstance::Unpack(TUniqueInstance::Pack({}), P));
  EXPECT_TRUE(P.empty());
  EXPECT_FALSE(TUniqueInstance::Unpack("", P));
  EXPECT_FALSE(TUniqueInstance::Unpack(std::string("\x01" "a", 2), P));
}

}  // namespace

