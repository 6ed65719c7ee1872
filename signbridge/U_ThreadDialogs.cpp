#include "U_ThreadDialogs.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "NvText.h"
#include "U_LogFile.h"

namespace {

const UINT WM_APP_RUNCALLS = WM_APP + 1;
// The running call's asker has gone: its box, if it shows one, closes as No.
const UINT WM_APP_WITHDRAW = WM_APP + 2;
const wchar_t kCallWindowClass[] = L"NorvikGuiThreadCalls";

struct TGuiCall {
  const std::function<void()>* Proc = nullptr;
  HANDLE Done = nullptr;
  enum { csQueued, csRunning, csFinished, csRefused } State = csQueued;
  bool Ok = false;
  // Its asker has gone while it ran: the box it shows (Window) is closed as No.
  bool Withdrawn = false;
  // It ended on that: its box was closed (or not shown) for it, or it was
  // told (GuiCallWithdrawn); its answer is not its user's.
  bool EndedWithdrawn = false;
  HWND Window = nullptr;
};

// The hand-over is process-wide by nature: one GUI thread, one queue.
struct TGuiCalls {
  std::mutex Lock;
  std::deque<TGuiCall*> Queue;
  bool Closed = false;
  std::atomic<DWORD> GuiThreadId{0};
  HWND Wnd = nullptr;
  // A call (or a direct run) is in progress on the GUI thread; GUI thread only.
  bool Busy = false;
  // The handed-over call running now (null during a direct run).
  TGuiCall* Current = nullptr;
};

TGuiCalls& Calls() {
  static TGuiCalls C;
  return C;
}

// Calls this thread handed over that were withdrawn (TAskerWatch::WithdrawnCalls).
thread_local unsigned WithdrawnCallCount = 0;

struct TDialogState {
  std::mutex Lock;
  TDialogHook Before;
  TDialogHook After;
  HWND Owner = nullptr;
};

TDialogState& Dialogs() {
  static TDialogState S;
  return S;
}

// Runs one call, keeping any exception on this thread.
bool RunGuarded(const std::function<void()>& Proc) {
  try {
    Proc();
    return true;
  } catch (const std::exception& E) {
    LogException(nullptr, "GUI thread call", E);
  } catch (...) {
    LogMessage(nullptr, "GUI thread call: unknown exception", llError);
  }
  return false;
}

void PostRunCallsMessage(UINT Msg) {
  TGuiCalls& C = Calls();
  if (C.Wnd != nullptr) PostMessageW(C.Wnd, Msg, 0, 0);
}

void PostRunCalls() { PostRunCallsMessage(WM_APP_RUNCALLS); }

// The box the running call shows (GUI thread): a call withdrawn before it
// showed closes it at once. False when the running call is withdrawn.
bool ShowsWindowOfCall(HWND Box) {
  TGuiCalls& C = Calls();
  std::lock_guard Guard(C.Lock);
  if (C.Current == nullptr) return true;
  if (C.Current->Window == nullptr) C.Current->Window = Box;
  if (C.Current->Withdrawn) {
    // Closed at once, for its asker's sake.
    C.Current->EndedWithdrawn = true;
    if (C.Wnd != nullptr) PostMessageW(C.Wnd, WM_APP_WITHDRAW, 0, 0);
    return false;
  }
  return true;
}


// ---- A box that takes no answer at first -------------------------------------
// A box that appears where the user is about to click (a page can ask for a
// double click there) must not take that click: its buttons stay disabled
// for a moment after it appears, and any command it gets meanwhile is
// dropped. Then they are enabled and the default button has the focus.

const wchar_t kBoxProp[] = L"NorvikArmedBox";
const UINT_PTR kArmTimer = 0x4E56;

struct TBoxGuard {
  DWORD DelayMs = 0;
  HWND Box = nullptr;
  WNDPROC OldProc = nullptr;
  bool Armed = false;
  HWND Disabled[4] = {};
  int DisabledCount = 0;
  HWND Default = nullptr;
};

thread_local TBoxGuard* OpeningBox = nullptr;

BOOL CALLBACK DisableButton(HWND W, LPARAM L) {
  auto* G = reinterpret_cast<TBoxGuard*>(L);
  wchar_t Cls[16] = {};
  GetClassNameW(W, Cls, 16);
  if (lstrcmpiW(Cls, L"Button") != 0) return TRUE;
  if ((GetWindowLongW(W, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) G->Default = W;
  if (G->DisabledCount < 4 && IsWindowEnabled(W)) {
    EnableWindow(W, FALSE);
    G->Disabled[G->DisabledCount++] = W;
  }
  return TRUE;
}

void ArmBox(HWND Box, TBoxGuard& G) {
  G.Armed = true;
  for (int i = 0; i < G.DisabledCount; i++) EnableWindow(G.Disabled[i], TRUE);
  if (G.Default != nullptr) SendMessageW(Box, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(G.Default), TRUE);
}

LRESULT CALLBACK ArmedBoxProc(HWND W, UINT Msg, WPARAM Wp, LPARAM Lp) {
  auto* G = static_cast<TBoxGuard*>(GetPropW(W, kBoxProp));
  if (G == nullptr) return DefWindowProcW(W, Msg, Wp, Lp);
  const WNDPROC Old = G->OldProc;
  switch (Msg) {
    case WM_TIMER:
      if (Wp != kArmTimer) break;
      KillTimer(W, kArmTimer);
      ArmBox(W, *G);
      return 0;
    case WM_COMMAND:
      // A click or key that reached a button all the same answers nothing.
      if (!G->Armed) return 0;
      break;
    case WM_NCDESTROY:
      RemovePropW(W, kBoxProp);
      SetWindowLongPtrW(W, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Old));
      G->Box = nullptr;
      break;
  }
  return CallWindowProcW(Old, W, Msg, Wp, Lp);
}

void AdoptBox(HWND Box, TBoxGuard& G) {
  G.Box = Box;
  if (!ShowsWindowOfCall(Box)) return;
  if (G.DelayMs == 0) return;
  SetPropW(Box, kBoxProp, &G);
  G.OldProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(Box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ArmedBoxProc)));
  EnumChildWindows(Box, DisableButton, reinterpret_cast<LPARAM>(&G));
  if (SetTimer(Box, kArmTimer, G.DelayMs, nullptr) == 0) ArmBox(Box, G);
}

// Catches the box as its dialog is initialised, before it is shown.
LRESULT CALLBACK OpeningBoxHook(int Code, WPARAM W, LPARAM L) {
  if (Code == HC_ACTION && OpeningBox != nullptr && OpeningBox->Box == nullptr) {
    const auto* M = reinterpret_cast<const CWPRETSTRUCT*>(L);
    if (M->message == WM_INITDIALOG) AdoptBox(M->hwnd, *OpeningBox);
  }
  return CallNextHookEx(nullptr, Code, W, L);
}

// Takes the queued calls one by one; a call that pumps messages (a dialog)
// brings this back here, where Busy keeps the next call waiting.
void RunQueuedCalls() {
  TGuiCalls& C = Calls();
  if (C.Busy) return;
  C.Busy = true;
  while (true) {
    TGuiCall* Call;
    {
      std::lock_guard Guard(C.Lock);
      if (C.Queue.empty()) break;
      Call = C.Queue.front();
      C.Queue.pop_front();
      Call->State = TGuiCall::csRunning;
      C.Current = Call;
    }
    const bool Ok = RunGuarded(*Call->Proc);
    std::lock_guard Guard(C.Lock);
    C.Current = nullptr;
    Call->Ok = Ok;
    Call->State = TGuiCall::csFinished;
    SetEvent(Call->Done);
  }
  C.Busy = false;
}

LRESULT CALLBACK CallWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_APP_RUNCALLS) {
    RunQueuedCalls();
    return 0;
  }
  if (Msg == WM_APP_WITHDRAW) {
    TGuiCalls& C = Calls();
    std::unique_lock Guard(C.Lock);
    HWND Box = C.Current != nullptr && C.Current->Withdrawn ? C.Current->Window : nullptr;
    // A box that its user has closed already keeps the user's answer.
    if (Box == nullptr || !IsWindow(Box)) return 0;
    C.Current->EndedWithdrawn = true;
    Guard.unlock();
    // Handled inside the box's own message loop: it returns No.
    EndDialog(Box, IDNO);
    return 0;
  }
  return DefWindowProcW(Wnd, Msg, W, L);
}

UINT MessageBoxFlags(TMsgDlgType Kind, TMsgDlgButtons Buttons, TMsgDlgBtn Default) {
  UINT Flags = 0;
  if ((Buttons & mbYes) && (Buttons & mbNo)) {
    Flags = (Buttons & mbCancel) ? MB_YESNOCANCEL : MB_YESNO;
    if (Default == mbNo) Flags |= MB_DEFBUTTON2;
    if (Default == mbCancel && (Buttons & mbCancel)) Flags |= MB_DEFBUTTON3;
  } else if (Buttons & mbCancel) {
    Flags = MB_OKCANCEL;
    if (Default == mbCancel) Flags |= MB_DEFBUTTON2;
  } else {
    Flags = MB_OK;
  }
  switch (Kind) {
    case TMsgDlgType::mtWarning: Flags |= MB_ICONWARNING; break;
    case TMsgDlgType::mtError: Flags |= MB_ICONERROR; break;
    case TMsgDlgType::mtInformation: Flags |= MB_ICONINFORMATION; break;
    case TMsgDlgType::mtConfirmation: Flags |= MB_ICONQUESTION; break;
    case TMsgDlgType::mtCustom: break;
  }
  return Flags;
}

}  // namespace

// ---- Calls on the GUI thread -------------------------------------------------

void InitGuiThreadCalls() {
  TGuiCalls& C = Calls();
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = CallWndProc;
  Wc.hInstance = Inst;
  Wc.lpszClassName = kCallWindowClass;
  RegisterClassW(&Wc);  // fails harmlessly when registered before
  if (C.Wnd != nullptr) DestroyWindow(C.Wnd);
  C.Wnd = CreateWindowExW(0, kCallWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Inst, nullptr);
  std::lock_guard Guard(C.Lock);
  C.GuiThreadId = GetCurrentThreadId();
  C.Closed = false;
  C.Busy = false;
}

void CloseGuiThreadCalls() {
  TGuiCalls& C = Calls();
  std::lock_guard Guard(C.Lock);
  C.Closed = true;
  for (TGuiCall* Call : C.Queue) {
    Call->State = TGuiCall::csRefused;
    SetEvent(Call->Done);
  }
  C.Queue.clear();
}

bool IsGuiThread() { return Calls().GuiThreadId == GetCurrentThreadId(); }

bool GuiCallWithdrawn() {
  TGuiCalls& C = Calls();
  std::lock_guard Guard(C.Lock);
  if (C.Current == nullptr || !C.Current->Withdrawn) return false;
  // The call has seen it: what it answers from now on is not its user's.
  C.Current->EndedWithdrawn = true;
  return true;
}

bool RunOnGuiThread(const std::function<void()>& Proc, HANDLE AbortEvent) {
  TGuiCalls& C = Calls();
  if (IsGuiThread()) {
    if (C.Closed) return false;
    const bool WasBusy = C.Busy;
    C.Busy = true;
    // A box of a direct run belongs to no handed-over call.
    TGuiCall* Outer;
    {
      std::lock_guard Guard(C.Lock);
      Outer = C.Current;
      C.Current = nullptr;
    }
    const bool Ok = RunGuarded(Proc);
    {
      std::lock_guard Guard(C.Lock);
      C.Current = Outer;
    }
    C.Busy = WasBusy;
    // Calls handed over meanwhile were held back: let them run now.
    if (!WasBusy) PostRunCalls();
    return Ok;
  }

  TGuiCall Call;
  Call.Proc = &Proc;
  Call.Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (Call.Done == nullptr) return false;
  {
    std::lock_guard Guard(C.Lock);
    if (C.Closed || C.Wnd == nullptr) {
      CloseHandle(Call.Done);
      return false;
    }
    C.Queue.push_back(&Call);
  }
  PostRunCalls();

  HANDLE Handles[2] = {Call.Done, AbortEvent};
  const DWORD Count = AbortEvent != nullptr ? 2 : 1;
  const bool Watched = TAskerWatch::Watching();
  DWORD Waited;
  do {
    Waited = WaitForMultipleObjects(Count, Handles, FALSE, Watched ? TAskerWatch::kAskerPollMs : INFINITE);
  } while (Waited == WAIT_TIMEOUT && !TAskerWatch::AskerGone());
  bool Dropped = false;
  if (Waited != WAIT_OBJECT_0) {
    const bool Gone = Waited == WAIT_TIMEOUT;
    std::unique_lock Guard(C.Lock);
    if (Call.State == TGuiCall::csQueued) {
      for (auto It = C.Queue.begin(); It != C.Queue.end(); ++It)
        if (*It == &Call) {
          C.Queue.erase(It);
          break;
        }
      Call.State = TGuiCall::csRefused;
      Dropped = Gone;
    } else if (Gone && Call.State == TGuiCall::csRunning) {
      // A question on screen goes with its asker: closed as No.
      Call.Withdrawn = true;
      PostRunCallsMessage(WM_APP_WITHDRAW);
    }
    Guard.unlock();
    // A call already running is waited for: Proc lives on this thread's stack.
    if (Call.State != TGuiCall::csRefused) WaitForSingleObject(Call.Done, INFINITE);
  }
  // Read once the GUI thread is done with the call (Done is set under the lock).
  if (Dropped || Call.EndedWithdrawn) WithdrawnCallCount++;
  CloseHandle(Call.Done);
  return Call.State == TGuiCall::csFinished && Call.Ok;
}

namespace {
thread_local TAskerWatch* CurrentAskerWatch = nullptr;
}

TAskerWatch::TAskerWatch(std::function<bool()> Gone) : FGone(std::move(Gone)), FOuter(CurrentAskerWatch) {
  CurrentAskerWatch = this;
}

TAskerWatch::~TAskerWatch() { CurrentAskerWatch = FOuter; }

bool TAskerWatch::Watching() { return CurrentAskerWatch != nullptr; }

bool TAskerWatch::AskerGone() {
  const TAskerWatch* W = CurrentAskerWatch;
  return W != nullptr && W->FGone && W->FGone();
}

unsigned TAskerWatch::WithdrawnCalls() { return WithdrawnCallCount; }

// ---- Thread dialogs ----------------------------------------------------------

void SetThreadDialogHooks(TDialogHook Before, TDialogHook After) {
  TDialogState& S = Dialogs();
  std::lock_guard Guard(S.Lock);
  S.Before = std::move(Before);
  S.After = std::move(After);
}

void SetDialogOwner(HWND Owner) {
  TDialogState& S = Dialogs();
  std::lock_guard Guard(S.Lock);
  S.Owner = Owner;
}

bool TThreadDialog::Run() {
  return RunOnGuiThread([this] { DoExecute(); });
}

void TThreadDialogBase::DoExecute() {
  TDialogHook Before, After;
  {
    TDialogState& S = Dialogs();
    std::lock_guard Guard(S.Lock);
    Before = S.Before;
    After = S.After;
  }
  if (Before) Before();
  struct TAfter {
    const TDialogHook& Hook;
    ~TAfter() {
      if (Hook) Hook();
    }
  } CallAfter{After};
  Execute();
}

std::string DialogKindTitle(TMsgDlgType Kind) {
  switch (Kind) {
    case TMsgDlgType::mtWarning: return "Предупреждение";
    case TMsgDlgType::mtError: return "Ошибка";
    case TMsgDlgType::mtInformation: return "Информация";
    case TMsgDlgType::mtConfirmation: return "Подтверждение";
    case TMsgDlgType::mtCustom: break;
  }
  return "";
}

void TThreadMessageDlg::Execute() {
  HWND Owner;
  {
    TDialogState& S = Dialogs();
    std::lock_guard Guard(S.Lock);
    Owner = S.Owner;
  }
  if (Owner != nullptr && !IsWindowVisible(Owner)) Owner = nullptr;
  UINT Flags = MessageBoxFlags(DialogKind, DialogButtons, DialogDefault) | MB_SETFOREGROUND;
  if (Owner == nullptr) Flags |= MB_TASKMODAL | MB_TOPMOST;
  const std::string Caption = DialogCaption.empty() ? DialogKindTitle(DialogKind) : DialogCaption;
  // An asker that went before its box could show gets No without one.
  if (GuiCallWithdrawn()) {
    DialogResult = mrNo;
    return;
  }
  TBoxGuard Guard;
  Guard.DelayMs = InputDelayMs;
  TBoxGuard* const Outer = OpeningBox;
  OpeningBox = &Guard;
  HHOOK Hook = SetWindowsHookExW(WH_CALLWNDPROCRET, OpeningBoxHook, nullptr, GetCurrentThreadId());
  DialogResult = MessageBoxW(Owner, Utf8ToWide(DialogText).c_str(), Utf8ToWide(Caption).c_str(), Flags);
  if (Hook != nullptr) UnhookWindowsHookEx(Hook);
  OpeningBox = Outer;
  // Withdrawn as the user answered: a Yes does not stand for a page that has
  // gone (the call ends withdrawn); a No stays the user's.
  if (DialogResult != mrNo && GuiCallWithdrawn()) DialogResult = mrNo;
}

int32_t ThreadMessageDlg(const std::string& Msg, TMsgDlgType Kind, TMsgDlgButtons Buttons, TMsgDlgBtn Default,
                         DWORD InputDelayMs) {
  TThreadMessageDlg Dlg;
  Dlg.InputDelayMs = InputDelayMs;
  Dlg.DialogText = Msg;
  Dlg.DialogKind = Kind;
  Dlg.DialogButtons = Buttons;
  Dlg.DialogDefault = Default;
  Dlg.Run();
  return Dlg.DialogResult;
}
