#include "U_ThreadDialogs.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "NvText.h"
#include "U_LogFile.h"

namespace {

const UINT WM_APP_RUNCALLS = WM_APP + 1;
const wchar_t kCallWindowClass[] = L"NorvikGuiThreadCalls";

struct TGuiCall {
  const std::function<void()>* Proc = nullptr;
  HANDLE Done = nullptr;
  enum { csQueued, csRunning, csFinished, csRefused } State = csQueued;
  bool Ok = false;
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
};

TGuiCalls& Calls() {
  static TGuiCalls C;
  return C;
}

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

void PostRunCalls() {
  TGuiCalls& C = Calls();
  if (C.Wnd != nullptr) PostMessageW(C.Wnd, WM_APP_RUNCALLS, 0, 0);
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
    }
    const bool Ok = RunGuarded(*Call->Proc);
    std::lock_guard Guard(C.Lock);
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

bool RunOnGuiThread(const std::function<void()>& Proc, HANDLE AbortEvent) {
  TGuiCalls& C = Calls();
  if (IsGuiThread()) {
    if (C.Closed) return false;
    const bool WasBusy = C.Busy;
    C.Busy = true;
    const bool Ok = RunGuarded(Proc);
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
  if (Waited != WAIT_OBJECT_0) {
    std::unique_lock Guard(C.Lock);
    if (Call.State == TGuiCall::csQueued) {
      for (auto It = C.Queue.begin(); It != C.Queue.end(); ++It)
        if (*It == &Call) {
          C.Queue.erase(It);
          break;
        }
      Call.State = TGuiCall::csRefused;
    }
    Guard.unlock();
    // A call already running is waited for: Proc lives on this thread's stack.
    if (Call.State != TGuiCall::csRefused) WaitForSingleObject(Call.Done, INFINITE);
  }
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
  DialogResult = MessageBoxW(Owner, Utf8ToWide(DialogText).c_str(), Utf8ToWide(Caption).c_str(), Flags);
}

int32_t ThreadMessageDlg(const std::string& Msg, TMsgDlgType Kind, TMsgDlgButtons Buttons, TMsgDlgBtn Default) {
  TThreadMessageDlg Dlg;
  Dlg.DialogText = Msg;
  Dlg.DialogKind = Kind;
  Dlg.DialogButtons = Buttons;
  Dlg.DialogDefault = Default;
  Dlg.Run();
  return Dlg.DialogResult;
}
