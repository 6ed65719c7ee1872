// Dialogs that any thread may raise: they run on the GUI thread, one after
// another, while the asking thread waits; and the hand-over of a call to the
// GUI thread that they and the registry monitor use.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "NvObject.h"

// ---- Calls on the GUI thread -------------------------------------------------

// Makes the calling thread the GUI thread of the hand-over (creates its
// message-only window). Call once before any other thread hands calls over.
void InitGuiThreadCalls();
// Refuses every call handed over from now on and every call still queued
// (they return false without running); the calls' waiting threads go on.
// Calls already refused stay refused until InitGuiThreadCalls runs again.
void CloseGuiThreadCalls();
bool IsGuiThread();
// On the GUI thread, inside a handed-over call: whether its asker has gone
// and the call is withdrawn (a message box it shows is closed as No; a call
// that waits on something else ends itself: a posted message wakes it).
// Once it has said so, the call's answer counts as withdrawn, not as its
// user's (TAskerWatch::WithdrawnCalls): a call that ends on its own answer
// (a click) without having looked again stays answered, whenever its asker
// goes.
bool GuiCallWithdrawn();

// Runs Proc on the GUI thread and waits until it has returned: directly when
// called on the GUI thread, else queued behind the calls handed over before
// it. Calls run one at a time: one that is running (a dialog, say) finishes
// before the next one starts, even when the first pumps messages. False when
// the call did not run (closed, or AbortEvent signalled before it started) or
// raised (the exception is logged on the GUI thread and goes no further).
bool RunOnGuiThread(const std::function<void()>& Proc, HANDLE AbortEvent = nullptr);

// The one a thread asks for (a page waiting for its request): while a watch
// lives on a thread, the calls it hands to the GUI thread are withdrawn once
// Gone says that one has left (asked every kAskerPollMs): a queued call is
// dropped; a running one that shows a message box has its box closed as No
// (and is waited for).
class TAskerWatch {
 public:
  static constexpr DWORD kAskerPollMs = 250;
  explicit TAskerWatch(std::function<bool()> Gone);
  ~TAskerWatch();
  TAskerWatch(const TAskerWatch&) = delete;
  TAskerWatch& operator=(const TAskerWatch&) = delete;
  // Whether the calling thread watches its asker.
  static bool Watching();
  // Whether the calling thread's asker has gone (false without a watch).
  static bool AskerGone();
  // How many calls the calling thread handed to the GUI thread were
  // withdrawn: dropped before they ran because the asker had gone, or ended
  // on their withdrawal (their box closed, or never shown, because it had;
  // see GuiCallWithdrawn). Compare before and after a call; a call that its
  // user answered is not counted, though the asker went just after.
  static unsigned WithdrawnCalls();

 private:
  std::function<bool()> FGone;
  TAskerWatch* FOuter;
};

// ---- Thread dialogs ----------------------------------------------------------

using TDialogHook = std::function<void()>;
// Called on the GUI thread before and after every thread dialog; the main
// window sets them at creation and clears them at destruction.
void SetThreadDialogHooks(TDialogHook Before, TDialogHook After);

class TThreadDialog : public TObject {
 public:
  NV_CLASS_NAME(TThreadDialog)
  virtual void DoExecute() = 0;
  virtual void Execute() = 0;
  // Runs DoExecute on the GUI thread (see RunOnGuiThread); false when it did
  // not run to its end.
  bool Run();
};

class TThreadDialogBase : public TThreadDialog {
 public:
  NV_CLASS_NAME(TThreadDialogBase)
  // Before-hook, Execute, after-hook (also when Execute raised).
  void DoExecute() override;
};

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint32_t { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
using TMsgDlgButtons = uint32_t;
// Modal results (the values of IDOK, IDCANCEL, IDYES, IDNO).
enum : int32_t { mrNone = 0, mrOk = IDOK, mrCancel = IDCANCEL, mrYes = IDYES, mrNo = IDNO };

class TThreadMessageDlg : public TThreadDialogBase {
 public:
  NV_CLASS_NAME(TThreadMessageDlg)
  std::string DialogCaption;
  std::string DialogText;
  TMsgDlgType DialogKind = TMsgDlgType::mtInformation;
  TMsgDlgButtons DialogButtons = mbOK;
  // The button that Enter and Space press (0: the first one).
  TMsgDlgBtn DialogDefault = static_cast<TMsgDlgBtn>(0);
  // For this long after the box appears its buttons are disabled and it takes
  // no answer (no click or key lands on it unmeant); 0: none.
  DWORD InputDelayMs = 0;
  int32_t DialogResult = mrNone;
  void Execute() override;
};

// A modal message box with an empty caption (the kind's own title), shown on
// the GUI thread; mrNone when it could not be shown.
int32_t ThreadMessageDlg(const std::string& Msg, TMsgDlgType Kind, TMsgDlgButtons Buttons,
                         TMsgDlgBtn Default = static_cast<TMsgDlgBtn>(0), DWORD InputDelayMs = 0);

// The title a message box of the kind gets when its caption is empty.
std::string DialogKindTitle(TMsgDlgType Kind);
// The window the message boxes belong to (null: none); set by the main window.
void SetDialogOwner(HWND Owner);
