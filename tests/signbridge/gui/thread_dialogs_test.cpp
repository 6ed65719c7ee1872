// Calls handed to the GUI thread: one at a time even when a call pumps
// messages (a dialog), hooks around every dialog, refusal at program end.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SbWait.h"
#include "U_ThreadDialogs.h"

namespace {

// Pumps this (GUI) thread's messages until Done holds or time runs out.
void PumpUntil(const std::function<bool()>& Done, DWORD TimeoutMs = 10000) {
  const ULONGLONG End = GetTickCount64() + TimeoutMs;
  while (!Done() && GetTickCount64() < End) {
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
    Sleep(5);
  }
}

// A dialog that stays open for a while, pumping messages as a modal loop does.
class TFakeDialog : public TThreadDialogBase {
 public:
  std::atomic<int>* Open;
  std::atomic<int>* MaxOpen;
  std::atomic<bool>* Started = nullptr;  // set when it starts, when given
  bool Raise = false;
  bool Ran = false;
  void Execute() override {
    Ran = true;
    if (Started) *Started = true;
    const int Now = ++*Open;
    if (Now > *MaxOpen) *MaxOpen = Now;
    EXPECT_TRUE(IsGuiThread());
    const ULONGLONG End = GetTickCount64() + 80;
    while (GetTickCount64() < End) {
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
      Sleep(2);
    }
    --*Open;
    if (Raise) throw std::runtime_error("dialog failed");
  }
};

class ThreadDialogs : public ::testing::Test {
 protected:
  void SetUp() override { InitGuiThreadCalls(); }
  void TearDown() override { SetThreadDialogHooks(nullptr, nullptr); }
};

TEST_F(ThreadDialogs, DialogsOfSeveralThreadsRunOneAfterAnother) {
  std::atomic<int> Open{0}, MaxOpen{0}, Before{0}, After{0}, Finished{0};
  SetThreadDialogHooks([&] { ++Before; }, [&] { ++After; });
  constexpr int kThreads = 4;
  std::vector<std::thread> Threads;
  std::vector<int> Results(kThreads, -1);
  for (int i = 0; i < kThreads; ++i)
    Threads.emplace_back([&, i] {
      TFakeDialog Dlg;
      Dlg.Open = &Open;
      Dlg.MaxOpen = &MaxOpen;
      Dlg.Raise = i == 1;  // the after-hook runs also when the dialog raised
      Results[i] = Dlg.Run() ? 1 : 0;
      EXPECT_TRUE(Dlg.Ran);
      ++Finished;
    });
  PumpUntil([&] { return Finished == kThreads; }, 60000);
  for (auto& T : Threads) T.join();
  EXPECT_EQ(MaxOpen, 1);
  EXPECT_EQ(Before, kThreads);
  EXPECT_EQ(After, kThreads);
  EXPECT_EQ(Results, (std::vector<int>{1, 0, 1, 1}));
}

TEST_F(ThreadDialogs, GuiThreadRunsDirectlyAndHoldsBackHandedOverCalls) {
  std::atomic<int> Open{0}, MaxOpen{0};
  // The handed-over dialog has started; its Run has returned (and how).
  std::atomic<bool> WorkerStarted{false}, WorkerReturned{false};
  std::atomic<int> WorkerWaits{0};
  bool WorkerOk = false;
  std::thread Worker;
  bool Ok = RunOnGuiThread([&] {
    // While this call runs (and pumps), a call handed over waits.
    Worker = std::thread([&] {
      // A thread whose call waits in the queue looks at its watch now and
      // then: the first look shows the call queued and the GUI thread told.
      TAskerWatch Watch([&] { return ++WorkerWaits, false; });
      TFakeDialog Dlg;
      Dlg.Open = &Open;
      Dlg.MaxOpen = &MaxOpen;
      Dlg.Started = &WorkerStarted;
      WorkerOk = Dlg.Run();
      WorkerReturned = true;
    });
    EXPECT_TRUE(WaitForCondition([&] { return WorkerWaits > 0; }));
    TFakeDialog Dlg;
    Dlg.Open = &Open;
    Dlg.MaxOpen = &MaxOpen;
    Dlg.DoExecute();
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
    EXPECT_FALSE(WorkerStarted) << "the handed-over call ran during the direct one";
  });
  EXPECT_TRUE(Ok);
  PumpUntil([&] { return WorkerReturned.load(); }, 60000);
  Worker.join();
  EXPECT_TRUE(WorkerOk) << "the handed-over call did not run";
  EXPECT_TRUE(WorkerStarted);
  EXPECT_EQ(MaxOpen, 1);
}

TEST_F(ThreadDialogs, ClosingRefusesQueuedAndLaterCalls) {
  std::atomic<int> Returned{0}, Queued{0};
  std::atomic<bool> Ran{false};
  std::vector<std::thread> Threads;
  std::vector<int32_t> Results(3, -1);
  for (int i = 0; i < 3; ++i)
    Threads.emplace_back([&, i] {
      // The first look at the watch shows the call queued.
      bool Looked = false;
      TAskerWatch Watch([&] {
        if (!Looked) Looked = true, ++Queued;
        return false;
      });
      TThreadMessageDlg Dlg;  // never shown: nobody pumps before the close
      Dlg.DialogText = "?";
      Dlg.DialogButtons = mbYes | mbNo;
      EXPECT_FALSE(Dlg.Run());
      Results[i] = Dlg.DialogResult;
      ++Returned;
    });
  EXPECT_TRUE(WaitForCondition([&] { return Queued == 3; }));
  CloseGuiThreadCalls();
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Returned, 3);
  EXPECT_EQ(Results, (std::vector<int32_t>{mrNone, mrNone, mrNone}));
  std::thread Late([&] { EXPECT_FALSE(RunOnGuiThread([&] { Ran = true; })); });
  Late.join();
  // Messages posted before the close run nothing either.
  MSG Msg;
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
  EXPECT_FALSE(Ran);
}

TEST_F(ThreadDialogs, AbortEventWithdrawsAQueuedCall) {
  HANDLE Abort = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::atomic<bool> Ran{false};
  bool Result = true;
  std::thread T([&] { Result = RunOnGuiThread([&] { Ran = true; }, Abort); });
  T.join();
  PumpUntil([] { return false; }, 100);
  EXPECT_FALSE(Result);
  EXPECT_FALSE(Ran);
  CloseHandle(Abort);
}

TEST(ThreadDialogTitles, KindsHaveTheirTitles) {
  EXPECT_EQ(DialogKindTitle(TMsgDlgType::mtConfirmation), "Подтверждение");
  EXPECT_EQ(DialogKindTitle(TMsgDlgType::mtError), "Ошибка");
}

}  // namespace
