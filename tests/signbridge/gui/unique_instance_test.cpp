// The single-instance hand-over: the first start listens, a later one hands
// its parameters over; only a well-formed hand-over reaches the handler.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "NvText.h"
#include "U_UniqueInstance.h"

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

TEST(UniqueInstance, PipeNameIsPerUserAndProgram) {
  TUniqueInstance U;
  U.Identifier = "SignBridge.EXE";
  const std::string Name = U.PipeName();
  EXPECT_EQ(Name.rfind("\\\\.\\pipe\\NorvikPluginHost.S-1-", 0), 0u) << Name;
  EXPECT_EQ(Name.substr(Name.size() - 15), ".signbridge.exe");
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

