// The main window over a server side of the test's own: start-up steps and
// the start timer, idle hiding of the tray icon, second starts, hiding, the
// hidden tabs, and the consent question answered from another thread.
// Needs a display (run by on_display.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fm_Main.h"
#include "Frm_CommonSettings.h"
#include "NvDateTime.h"
#include "NvText.h"
#include "SbTestFiles.h"
#include "U_Settings.h"
#include "U_ThreadDialogs.h"

namespace {

struct TFakeState {
  bool Steps[4] = {true, true, true, true};
  int StepCalls = 0;
  std::atomic<bool> Started{true};
  std::atomic<double> LastConnect{0};
  std::string Ini;
};

class TFakeHost : public TBridgeHost {
 public:
  explicit TFakeHost(TFakeState& S) : FState(S), FSettings(S.Ini) { FSettings.Load(); }
  THostSettings& Settings() override { return FSettings; }
  bool BridgeHostResolves() override { return ++FState.StepCalls, FState.Steps[0]; }
  bool OpenSSLLoaded() override { return ++FState.StepCalls, FState.Steps[1]; }
  bool LoadPlugin() override { return ++FState.StepCalls, FState.Steps[2]; }
  bool UnloadPlugin() override { return true; }
  bool StartServers() override { return ++FState.StepCalls, FState.Steps[3]; }
  void StopServers() override {}
  bool ServersStarted() override { return FState.Started; }
  double LastConnect() override { return FState.LastConnect; }
  std::string StatusText() override { return "Режим: HTTP/HTTPS\nline two"; }

 private:
  TFakeState& FState;
  THostSettings FSettings;
};

void Pump(DWORD Ms) {
  const ULONGLONG End = GetTickCount64() + Ms;
  while (GetTickCount64() < End) {
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      if (Msg.message == WM_QUIT) continue;
      DispatchMessageW(&Msg);
    }
    Sleep(5);
  }
}

bool PumpUntil(const std::function<bool()>& Done, DWORD Ms = 60000) {
  const ULONGLONG End = GetTickCount64() + Ms;
  while (!Done() && GetTickCount64() < End) Pump(10);
  return Done();
}

// The ticks of a window's timers while pumping: how many each timer gave, and
// the timer whose tick made the condition true.
struct TTicks {
  std::map<UINT_PTR, int> Count;
  UINT_PTR Cause = 0;
};

bool PumpCountingTicks(HWND Wnd, const std::function<bool()>& Done, TTicks& Ticks) {
  const ULONGLONG End = GetTickCount64() + 60000;
  while (!Done() && GetTickCount64() < End) {
    MSG Msg;
    while (!Done() && PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      if (Msg.message == WM_QUIT) continue;
      DispatchMessageW(&Msg);
      if (Msg.message != WM_TIMER || Msg.hwnd != Wnd) continue;
      ++Ticks.Count[Msg.wParam];
      if (Done()) Ticks.Cause = Msg.wParam;
    }
    Sleep(5);
  }
  return Done();
}

// Request threads wait on this thread for their questions: it pumps until
// they are done (joining them unpumped would hang both on a slow machine).
void PumpAndJoin(const std::function<bool()>& Done, std::vector<std::thread>& Threads) {
  EXPECT_TRUE(PumpUntil(Done, 60000)) << "the requests took a minute";
  while (!Done()) Pump(10);
  for (auto& T : Threads) T.join();
}

class FmMain : public ::testing::Test {
 protected:
  TTempDir Dir;
  TFakeState State;
  std::unique_ptr<TFmMain> Main;

  void SetUp() override {
    InitGuiThreadCalls();
    State.Ini = Dir / "bridge.ini";
  }
  void TearDown() override {
    if (Main) Main->FreeHost();
    Main.reset();
  }
  void Create(const std::string& IniText = "") {
    if (!IniText.empty()) WriteFileBytes(State.Ini, IniText);
    Main = std::make_unique<TFmMain>([this] { return std::make_unique<TFakeHost>(State); }, nullptr);
    ASSERT_TRUE(IsWindow(Main->Handle()));
  }
};

TEST_F(FmMain, ServersUpHideTheWindowSaveAndFillTheStatusPage) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  EXPECT_TRUE(Main->MainWindowVisible());  // off screen while the start-up runs
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  EXPECT_EQ(State.StepCalls, 4);
  EXPECT_FALSE(Main->StartupFailed());
  EXPECT_FALSE(Main->MainWindowVisible());
  EXPECT_TRUE(Main->TrayTimerOn());
  EXPECT_FALSE(Main->TrayIconVisible());
  EXPECT_EQ(WindowTextOf(Main->StatusMemo()), "Режим: HTTP/HTTPS\r\nline two");
}

TEST_F(FmMain, EveryStepRunsAndTheErrorStateIsEnteredOnce) {
  State.Steps[0] = false;
  State.Steps[2] = false;
  Create("[Server]\r\nProxyMonitor=0\r\n");
  EXPECT_EQ(State.StepCalls, 4);
  EXPECT_TRUE(Main->StartupFailed());
  EXPECT_TRUE(Main->TabsShown());
  EXPECT_TRUE(Main->TrayIconVisible());
  EXPECT_TRUE(Main->TrayShowsError());
  // The tray timer stays off in the error state.
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  Main->EOnTimerTray();
  EXPECT_FALSE(Main->TrayTimerOn());
  EXPECT_TRUE(Main->TrayIconVisible());
}

TEST_F(FmMain, ServersThatDoNotStartGiveTheErrorStateAfterTenTicks) {
  State.Started = false;
  Create("[Server]\r\nProxyMonitor=0\r\n");
  EXPECT_FALSE(Main->StartupFailed());
  TTicks Ticks;
  ASSERT_TRUE(PumpCountingTicks(Main->Handle(), [&] { return !Main->StartTimerOn(); }, Ticks));
  EXPECT_EQ(Ticks.Count[Ticks.Cause], 10);
  EXPECT_TRUE(Main->StartupFailed());
  EXPECT_TRUE(Main->TrayShowsError());
  EXPECT_FALSE(Main->MainWindowVisible());
}

TEST_F(FmMain, TrayIconFollowsTheIdleTime) {
  struct {
    const char* Box;       // text of the idle-time box
    int SavedIdle;         // the saved idle time
    double SecondsAgo;     // last connection; negative: none yet
    bool Visible;
    bool TimerOn;
    UINT Interval;
  } Cases[] = {
      {"300", 300, -1, false, true, 1000},  // no page connected yet: stays hidden
      {"0", 300, -1, true, true, 1000},
      {"5", 300, 10, false, true, 1000},  // idle longer than the box says
      {"5", 300, 2, true, true, 5000},
      {"", 5, 10, false, true, 1000},  // empty box: the saved idle time counts
      {"", 0, -1, true, true, 1000},
  };
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  for (const auto& C : Cases) {
    Main->Host()->Settings().IdleTime = C.SavedIdle;
    SetWindowTextW(Main->HideIconEdit(), Utf8ToWide(C.Box).c_str());
    State.LastConnect = C.SecondsAgo < 0 ? 0 : Now() - C.SecondsAgo / 86400.0;
    Main->EOnTimerTray();
    EXPECT_EQ(Main->TrayIconVisible(), C.Visible) << "[" << C.Box << "] " << C.SecondsAgo;
    EXPECT_EQ(Main->TrayTimerOn(), C.TimerOn) << "[" << C.Box << "] " << C.SecondsAgo;
    EXPECT_EQ(Main->TrayTimerInterval(), C.Interval) << "[" << C.Box << "] " << C.SecondsAgo;
  }
}

TEST_F(FmMain, IdleTimeZeroShowsTheTrayIconAtTheFirstTick) {
  Create("[Server]\r\nIdleTime=0\r\nProxyMonitor=0\r\n");
  EXPECT_TRUE(Main->TabsShown());  // a setting differs from its default
  EXPECT_FALSE(Main->TrayIconVisible());
  TTicks Ticks;
  ASSERT_TRUE(PumpCountingTicks(Main->Handle(), [&] { return Main->TrayIconVisible(); }, Ticks));
  EXPECT_NE(Ticks.Cause, 0u) << "shown before any tick";
  EXPECT_EQ(Ticks.Count[Ticks.Cause], 1) << "shown at a later tick of its timer";
}

TEST_F(FmMain, CloseAndMinimiseHideSecondStartsShow) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  Main->EOnOtherInstance(1, {"EXIT"});
  EXPECT_TRUE(Main->MainWindowVisible());
  EXPECT_TRUE(Main->TrayIconVisible());
  EXPECT_FALSE(ApplicationTerminated());
  SendMessageW(Main->Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(Main->MainWindowVisible());
  EXPECT_TRUE(IsWindow(Main->Handle()));
  Main->EOnOtherInstance(0, {});
  EXPECT_TRUE(Main->MainWindowVisible());
  ShowWindow(Main->Handle(), SW_MINIMIZE);
  EXPECT_TRUE(PumpUntil([&] { return !Main->MainWindowVisible(); }));
}

TEST_F(FmMain, CtrlAltDShowsTheHiddenTabs) {
  Create("[Server]\r\nIdleTime=300\r\n");  // every setting at its default: tabs hidden
  ASSERT_FALSE(Main->TabsShown());
  MSG Msg{Main->StatusMemo(), WM_KEYDOWN, 'D', 0, 0, {}};
  BYTE Keys[256] = {};
  GetKeyboardState(Keys);
  Keys[VK_CONTROL] = 0x80;
  EXPECT_TRUE(SetKeyboardState(Keys));
  EXPECT_FALSE(Main->PreTranslateMessage(Msg));  // Ctrl alone does nothing
  EXPECT_FALSE(Main->TabsShown());
  Keys[VK_MENU] = 0x80;
  SetKeyboardState(Keys);
  EXPECT_TRUE(Main->PreTranslateMessage(Msg));
  EXPECT_TRUE(Main->TabsShown());
  Keys[VK_CONTROL] = Keys[VK_MENU] = 0;
  SetKeyboardState(Keys);
  // The window is closed before its start timer ticks (no proxy check runs).
}

TEST_F(FmMain, ProxyCheckBoxSavesItsSetting) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  SetWindowTextW(Main->HideIconEdit(), L"");  // an empty box keeps the saved idle time
  SendMessageW(Main->DynamicOptionCheck(), BM_SETCHECK, BST_CHECKED, 0);
  // Proxy off in this prefix: the first check asks nothing.
  Main->EOnClick(TFmMain::TClick::DynamicOption);
  EXPECT_TRUE(Main->ProxyMonitorRunning());
  EXPECT_TRUE(Main->Host()->Settings().ProxyMonitor);
  EXPECT_EQ(Main->Host()->Settings().IdleTime, 300);
  EXPECT_NE(ReadFileBytes(State.Ini).find("ProxyMonitor=1"), std::string::npos);
  SendMessageW(Main->DynamicOptionCheck(), BM_SETCHECK, BST_UNCHECKED, 0);
  Main->EOnClick(TFmMain::TClick::DynamicOption);
  EXPECT_FALSE(Main->ProxyMonitorRunning());
  EXPECT_NE(ReadFileBytes(State.Ini).find("ProxyMonitor=0"), std::string::npos);
}

BOOL CALLBACK CollectBox(HWND W, LPARAM L) {
  wchar_t Cls[16] = {};
  GetClassNameW(W, Cls, 16);
  if (IsWindowVisible(W) && lstrcmpW(Cls, L"#32770") == 0) reinterpret_cast<std::vector<HWND>*>(L)->push_back(W);
  return TRUE;
}

// Answers the message boxes of this process: Yes or No, keeping their texts.
class TBoxAnswerer {
 public:
  explicit TBoxAnswerer(bool Yes) : FYes(Yes), FThread([this] { Loop(); }) {}
  ~TBoxAnswerer() {
    FStop = true;
    FThread.join();
  }
  std::vector<std::string> Texts() {
    std::lock_guard G(FLock);
    return FTexts;
  }
  int MaxOpen() const { return FMaxOpen; }

 private:
  void Loop() {
    while (!FStop) {
      std::vector<HWND> Boxes;
      EnumThreadWindows(GetWindowThreadProcessId(FindWindowW(L"TFmMain", nullptr), nullptr), CollectBox,
                        reinterpret_cast<LPARAM>(&Boxes));
      if (static_cast<int>(Boxes.size()) > FMaxOpen) FMaxOpen = static_cast<int>(Boxes.size());
      if (!Boxes.empty()) {
        // Its text, once the box has it.
        wchar_t Text[1024] = {};
        for (int i = 0; i < 6000 && !GetDlgItemTextW(Boxes[0], 0xFFFF, Text, 1024) && IsWindow(Boxes[0]); ++i)
          Sleep(10);
        {
          std::lock_guard G(FLock);
          FTexts.push_back(WideToUtf8(Text));
        }
        // A consent question takes clicks only once its buttons are enabled.
        const HWND Button = GetDlgItem(Boxes[0], FYes ? IDYES : IDNO);
        while (!FStop && IsWindow(Button) && !IsWindowEnabled(Button)) Sleep(10);
        SendMessageW(Button, BM_CLICK, 0, 0);
        // Gone before this box is looked at again.
        while (!FStop && IsWindow(Boxes[0]) && IsWindowVisible(Boxes[0])) Sleep(10);
      }
      Sleep(50);
    }
  }
  bool FYes;
  std::atomic<bool> FStop{false};
  std::atomic<int> FMaxOpen{0};
  std::mutex FLock;
  std::vector<std::string> FTexts;
  std::thread FThread;
};

TEST_F(FmMain, ConsentQuestionFromRequestThreads) {
  Create("[Server]\r\nProxyMonitor=0\r\nDomains=known.example\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  TDomainListPlus& List = Main->Host()->Settings().Server.DomainList();
  const std::string Question =
      "Страница \"https://new.example:8443/page\" пытается получить доступ к крипто-плагину.\r\nРазрешить и "
      "добавить домен \"new.example:8443\" в список доверенных?";

  {
    // No: refused, nothing remembered.
    TBoxAnswerer Answer(false);
    bool Trusted = true;
    std::atomic<bool> Done{false};
    std::vector<std::thread> Request;
    Request.emplace_back([&] {
      Trusted = List.IsTrusted("", "https://new.example:8443/page");
      Done = true;
    });
    PumpAndJoin([&] { return Done.load(); }, Request);
    EXPECT_FALSE(Trusted);
    ASSERT_EQ(Answer.Texts().size(), 1u);
    EXPECT_EQ(Answer.Texts()[0], Question);
    EXPECT_EQ(ReadFileBytes(State.Ini).find("new.example"), std::string::npos);
    EXPECT_FALSE(Main->MainWindowVisible());  // shown for the question only
  }
  {
    // Yes, with two requests of the same new domain at once: one question.
    TBoxAnswerer Answer(true);
    std::atomic<int> Done{0}, TrustedCount{0};
    std::vector<std::thread> Requests;
    for (int i = 0; i < 2; ++i)
      Requests.emplace_back([&] {
        if (List.IsTrusted("", "https://new.example:8443/page")) ++TrustedCount;
        ++Done;
      });
    PumpAndJoin([&] { return Done == 2; }, Requests);
    // The save runs on this thread.
    PumpUntil([&] { return ReadFileBytes(State.Ini).find("new.example:8443") != std::string::npos; });
    EXPECT_EQ(TrustedCount, 2);
    EXPECT_EQ(Answer.Texts().size(), 1u);
    EXPECT_EQ(Answer.MaxOpen(), 1);
    EXPECT_NE(ReadFileBytes(State.Ini).find("Domains=known.example;new.example:8443"), std::string::npos)
        << ReadFileBytes(State.Ini);
    EXPECT_EQ(TFrmCommonSettings::LinesToDomains(WindowTextOf(Main->DomainsFrame()->Memo())),
              "known.example;new.example:8443");
  }
  {
    // Questions about several domains come one after another.
    TBoxAnswerer Answer(false);
    std::atomic<int> Done{0};
    std::vector<std::thread> Requests;
    for (const char* Origin : {"https://a.example", "https://b.example", "https://c.example"})
      Requests.emplace_back([&, Origin] {
        EXPECT_FALSE(List.IsTrusted(Origin, ""));
        ++Done;
      });
    PumpAndJoin([&] { return Done == 3; }, Requests);
    EXPECT_EQ(Answer.Texts().size(), 3u);
    EXPECT_EQ(Answer.MaxOpen(), 1);
  }
}

// The button that Enter and Space press. Under Wine DM_GETDEFID answers the
// first button whatever the box's default: the default is the button styled
// BS_DEFPUSHBUTTON.
bool IsDefaultButton(HWND Box, int Id) {
  HWND B = GetDlgItem(Box, Id);
  return B != nullptr && (GetWindowLongW(B, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

TEST_F(FmMain, ConsentQuestionDefaultsToNo) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  TDomainListPlus& List = Main->Host()->Settings().Server.DomainList();
  // Reads the open box's buttons, then answers it No.
  std::atomic<int> Seen{0};  // 1: No is the default and Yes is not; 2: otherwise
  std::atomic<bool> StopReader{false};
  std::thread Reader([&] {
    const DWORD GuiThread = GetWindowThreadProcessId(Main->Handle(), nullptr);
    while (!StopReader) {
      std::vector<HWND> Boxes;
      EnumThreadWindows(GuiThread, CollectBox, reinterpret_cast<LPARAM>(&Boxes));
      if (!Boxes.empty() && GetDlgItem(Boxes[0], IDNO) != nullptr) {
        Seen = IsDefaultButton(Boxes[0], IDNO) && !IsDefaultButton(Boxes[0], IDYES) ? 1 : 2;
        // It takes the click once its buttons are enabled.
        while (!StopReader && IsWindow(Boxes[0]) && !IsWindowEnabled(GetDlgItem(Boxes[0], IDNO))) Sleep(10);
        SendMessageW(GetDlgItem(Boxes[0], IDNO), BM_CLICK, 0, 0);
        return;
      }
      Sleep(50);
    }
  });
  std::atomic<bool> Done{false}, Trusted{true};
  std::vector<std::thread> Request;
  Request.emplace_back([&] {
    Trusted = List.IsTrusted("https://default.example", "");
    Done = true;
  });
  PumpAndJoin([&] { return Done.load(); }, Request);
  StopReader = true;
  Reader.join();
  EXPECT_EQ(Seen, 1) << "the consent question's default button is not No";
  EXPECT_FALSE(Trusted);
}

// What the test's hook on this (the GUI) thread saw as a message box was
// initialised, the moment before it shows: its buttons, and a click on Yes
// and an Enter there at once (a page's lured double click).
struct TAppearance {
  HWND Box = nullptr;
  int YesEnabled = -1, NoEnabled = -1;
  bool OpenAfterClick = false;
};
TAppearance Appeared;

LRESULT CALLBACK WatchBoxes(int Code, WPARAM W, LPARAM L) {
  const auto* M = reinterpret_cast<const CWPRETSTRUCT*>(L);
  if (Code == HC_ACTION && M->message == WM_INITDIALOG && Appeared.Box == nullptr &&
      GetDlgItem(M->hwnd, IDYES) != nullptr) {
    const HWND Box = M->hwnd;
    Appeared.Box = Box;
    Appeared.YesEnabled = IsWindowEnabled(GetDlgItem(Box, IDYES)) ? 1 : 0;
    Appeared.NoEnabled = IsWindowEnabled(GetDlgItem(Box, IDNO)) ? 1 : 0;
    const HWND Yes = GetDlgItem(Box, IDYES);
    SendMessageW(Yes, BM_CLICK, 0, 0);
    // Queued before any tick of a timer: the box's loop takes them first.
    PostMessageW(Yes, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    PostMessageW(Yes, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
    PostMessageW(Box, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(Box, WM_CHAR, 'y', 0);
    Appeared.OpenAfterClick = IsWindow(Box) != FALSE;
  }
  return CallNextHookEx(nullptr, Code, W, L);
}

// The consent question takes no answer for a moment after it appears: its
// buttons are disabled as it shows (a click and keys sent then answer
// nothing), enabled afterwards with No the default.
TEST_F(FmMain, ConsentQuestionTakesNoAnswerUntilItsButtonsAreEnabled) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  TDomainListPlus& List = Main->Host()->Settings().Server.DomainList();
  Appeared = TAppearance();
  HHOOK Hook = SetWindowsHookExW(WH_CALLWNDPROCRET, WatchBoxes, nullptr, GetCurrentThreadId());
  ASSERT_NE(Hook, nullptr);
  // Waits until the box's buttons are enabled, then answers No.
  std::atomic<int> Enabled{0};  // 1: both enabled on the box that appeared, No the default
  std::atomic<bool> StopReader{false};
  std::thread Reader([&] {
    const DWORD GuiThread = GetWindowThreadProcessId(Main->Handle(), nullptr);
    while (!StopReader) {
      std::vector<HWND> Boxes;
      EnumThreadWindows(GuiThread, CollectBox, reinterpret_cast<LPARAM>(&Boxes));
      if (!Boxes.empty() && GetDlgItem(Boxes[0], IDNO) != nullptr) {
        const HWND Box = Boxes[0];
        while (!StopReader && IsWindow(Box) &&
               !(IsWindowEnabled(GetDlgItem(Box, IDYES)) && IsWindowEnabled(GetDlgItem(Box, IDNO))))
          Sleep(10);
        if (!IsWindow(Box)) return;
        Enabled = IsDefaultButton(Box, IDNO) ? 1 : 2;
        SendMessageW(GetDlgItem(Box, IDNO), BM_CLICK, 0, 0);
        return;
      }
      Sleep(20);
    }
  });
  std::atomic<bool> Done{false}, Trusted{true};
  std::vector<std::thread> Request;
  Request.emplace_back([&] {
    Trusted = List.IsTrusted("https://lured.example", "");
    Done = true;
  });
  PumpAndJoin([&] { return Done.load(); }, Request);
  StopReader = true;
  Reader.join();
  UnhookWindowsHookEx(Hook);
  ASSERT_NE(Appeared.Box, nullptr) << "no box appeared";
  EXPECT_EQ(Appeared.YesEnabled, 0) << "Yes took clicks as the box appeared";
  EXPECT_EQ(Appeared.NoEnabled, 0) << "No took clicks as the box appeared";
  EXPECT_TRUE(Appeared.OpenAfterClick) << "a click on Yes as it appeared closed the box";
  EXPECT_EQ(Enabled, 1) << "the buttons were never enabled (or No is not the default)";
  EXPECT_FALSE(Trusted) << "a click or key sent as the box appeared answered it";
  EXPECT_EQ(ReadFileBytes(State.Ini).find("lured.example"), std::string::npos);
}

// A question on screen whose asker goes (a page that closed its connection)
// is closed as No and nothing is remembered.
TEST_F(FmMain, AQuestionOnScreenIsWithdrawnWhenItsAskerGoes) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  TDomainListPlus& List = Main->Host()->Settings().Server.DomainList();
  std::atomic<bool> Gone{false};
  std::atomic<HWND> Shown{nullptr};
  std::atomic<bool> StopReader{false};
  std::thread Reader([&] {
    const DWORD GuiThread = GetWindowThreadProcessId(Main->Handle(), nullptr);
    while (!StopReader && Shown.load() == nullptr) {
      std::vector<HWND> Boxes;
      EnumThreadWindows(GuiThread, CollectBox, reinterpret_cast<LPARAM>(&Boxes));
      if (!Boxes.empty()) {
        Shown = Boxes[0];
        Gone = true;  // the page goes while its question is on screen
        return;
      }
      Sleep(20);
    }
  });
  std::atomic<bool> Done{false}, Trusted{true};
  std::vector<std::thread> Request;
  Request.emplace_back([&] {
    TAskerWatch Watch([&] { return Gone.load(); });
    Trusted = List.IsTrusted("https://gone.example", "");
    Done = true;
  });
  PumpAndJoin([&] { return Done.load(); }, Request);
  StopReader = true;
  Reader.join();
  ASSERT_NE(Shown.load(), nullptr) << "the question was never on screen";
  EXPECT_FALSE(IsWindow(Shown.load()));
  EXPECT_FALSE(Trusted);
  EXPECT_FALSE(Main->MainWindowVisible());  // shown for the question only
  EXPECT_EQ(ReadFileBytes(State.Ini).find("gone.example"), std::string::npos);
  // Asked again: a new question, answered No here.
  TBoxAnswerer Answer(false);
  std::atomic<bool> Again{false};
  Request.clear();
  Request.emplace_back([&] {
    EXPECT_FALSE(List.IsTrusted("https://gone.example", ""));
    Again = true;
  });
  PumpAndJoin([&] { return Again.load(); }, Request);
  EXPECT_EQ(Answer.Texts().size(), 1u);
}

TFmMain* ExitTarget = nullptr;
void CALLBACK ExitWhenAsked(HWND, UINT, UINT_PTR Id, DWORD) {
  if (FindWindowW(L"#32770", nullptr) == nullptr) return;
  KillTimer(nullptr, Id);
  ExitTarget->EOnOtherInstance(1, {"exit"});
}

TEST_F(FmMain, ExitAnswersOpenQuestionsNo) {
  Create("[Server]\r\nProxyMonitor=0\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Main->StartTimerOn(); }));
  TDomainListPlus& List = Main->Host()->Settings().Server.DomainList();
  // Once a question is open, a second start says "exit"; the timer's
  // procedure runs inside the box's own message loop.
  ExitTarget = Main.get();
  const UINT_PTR Timer = SetTimer(nullptr, 0, 200, ExitWhenAsked);
  ASSERT_NE(Timer, 0u);
  std::atomic<int> Done{0}, Trusted{0};
  std::vector<std::thread> Requests;
  for (const char* Origin : {"https://x.example", "https://y.example"})
    Requests.emplace_back([&, Origin] {
      if (List.IsTrusted(Origin, "")) ++Trusted;
      ++Done;
    });
  MSG Msg;
  while (GetMessageW(&Msg, nullptr, 0, 0) > 0) DispatchMessageW(&Msg);
  for (auto& R : Requests) R.join();
  EXPECT_TRUE(ApplicationTerminated());
  EXPECT_EQ(Done, 2);
  EXPECT_EQ(Trusted, 0);
}

}  // namespace
