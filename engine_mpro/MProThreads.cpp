// Worker threads for token operations: one toolkit call runs on a thread of
// its own while the calling thread waits in 500 ms steps and keeps its
// message queue running, so that the host's windows stay responsive.
//
// The worker works for the calling thread, which may hold the binding's cache
// read lock (a signing does): the worker borrows that read for its whole run
// (lent while the thread is still suspended, ended once it has ended), so the
// host's password callback on it, which may ask the engine for the token ID
// or the checked UID, re-enters the read as the calling thread would instead
// of queueing behind a writer that waits for the calling thread.
//
// A worker reports a failure as a failure: its result starts at a failure
// value (an exception code, or no slot), an exception inside it is caught and
// kept as the binding's last-exception text, and a worker that cannot start
// answers the same way.
#include <windows.h>

#include <memory>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "MProDLL.h"
#include "MProScope.h"
#include "SysUtils.h"

namespace {

const DWORD kWaitStep = 500;
const wchar_t kNoThread[] = L"Worker thread not started: ";
const wchar_t kOpWorker[] = L"Worker thread";

// The platform thread of one call: Execute runs on the new thread; the
// caller fills the fields before Run and reads the result after it.
class TWorkerThread {
 public:
  explicit TWorkerThread(TMProDLL& Binding) : MProDLL(Binding) {}
  virtual ~TWorkerThread() {
    if (FHandle != nullptr) CloseHandle(FHandle);
  }
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Starts the thread and waits for it, serving the caller's messages every
  // wait step. False when the thread could not start (Failure says why).
  bool Run() {
    DWORD Id = 0;
    FHandle = CreateThread(nullptr, 0, &TWorkerThread::ThreadProc, this, CREATE_SUSPENDED, &Id);
    if (FHandle == nullptr) {
      std::wstring Text;
      SystemErrorText(Text);
      Failure = kNoThread + Text;
      return false;
    }
    const bool Lent = MProDLL.CacheLendRead(Id, kOpWorker);
    auto EndLoan = Finally([&] {
      if (Lent) MProDLL.CacheEndLoan(Id, kOpWorker);
    });
    ResumeThread(FHandle);
    while (WaitForSingleObject(FHandle, kWaitStep) == WAIT_TIMEOUT) ProcessMessages();
    return true;
  }
  // Run, and true when the call ended without an exception; otherwise the
  // failure becomes the binding's last error message.
  bool RunClean() {
    if (Run() && Failure.empty()) return true;
    MProDLL.SetLastErrorMessage(Failure);
    return false;
  }

  std::wstring Failure;  // the text of an exception inside the worker

 protected:
  virtual void Execute() = 0;
  TMProDLL& MProDLL;

 private:
  static DWORD WINAPI ThreadProc(void* Self) {
    auto* T = static_cast<TWorkerThread*>(Self);
    try {
      T->Execute();
    } catch (const Exception& E) {
      T->Failure = AnsiToWide(std::string(E.ClassName()) + ": " + E.what());
    } catch (const std::exception& E) {
      T->Failure = AnsiToWide(std::string("Exception: ") + E.what());
    } catch (...) {
      T->Failure = L"Exception: unknown exception";
    }
    return 0;
  }

  // The host application's pending messages, as its own loop would handle
  // them.
  static void ProcessMessages() {
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      if (Msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(Msg.wParam));  // for the host's own loop
        break;
      }
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
  }

  HANDLE FHandle = nullptr;
};

class TSignBufferThread : public TWorkerThread {
 public:
  using TWorkerThread::TWorkerThread;
  void* sign_ctx = nullptr;
  const void* in_buf = nullptr;
  int32_t in_len = 0;
  void** out_buf = nullptr;
  int32_t* out_len = nullptr;
  int32_t detach = 0;
  int32_t ErrorCode = kMProWorkerFailed;

 protected:
  void Execute() override {
    ErrorCode = MPro.FSignBufferEx(sign_ctx, in_buf, in_len, out_buf, out_len, detach);
  }
};

class TMakeCertRequestThread : public TWorkerThread {
 public:
  using TWorkerThread::TWorkerThread;
  const char* ReqFile = nullptr;
  const char* ReqKeyPSEDir = nullptr;
  const char* ReqKeyFile = nullptr;
  const char* SgnKeyPSEDir = nullptr;
  const char* SgnKeyFile = nullptr;
  int32_t CertParamType = 0;
  const void* CertParam1 = nullptr;
  const void* CertParam2 = nullptr;
  int32_t ErrorCode = kMProWorkerFailed;

 protected:
  void Execute() override {
    ErrorCode = MPro.FMakePSECertificateRequestEx(ReqFile, ReqKeyPSEDir, ReqKeyFile, SgnKeyPSEDir,
                                                  SgnKeyFile, CertParamType, CertParam1, CertParam2);
  }
};

class TGetTokenSlotThread : public TWorkerThread {
 public:
  using TWorkerThread::TWorkerThread;
  std::wstring Path, TokenPrefix;
  int32_t DefaultTokenSlot = -1;
  int32_t TokenSlot = -1;  // no slot until the search answers

 protected:
  void Execute() override { TokenSlot = MProDLL.IGetTokenSlot(Path, TokenPrefix, DefaultTokenSlot); }
};

}  // namespace

int32_t TMProDLL::ImportNeedThreadFlag(bool aFlag) {
  FNeedThreadFlag = aFlag;
  return 0;
}

bool TMProDLL::NeedThreadForDigest() const { return FNeedThreadFlag && Params.UseHardwareDigest; }

int32_t TMProDLL::SignBuffer(void* sign_ctx, const void* in_buf, int32_t in_len, void** out_buf,
                             int32_t* out_len, int32_t detach) {
  if (NeedThreadForDigest())
    return SignBufferInThread(sign_ctx, in_buf, in_len, out_buf, out_len, detach);
  return MPro.FSignBufferEx(sign_ctx, in_buf, in_len, out_buf, out_len, detach);
}

int32_t TMProDLL::MakePSECertificateRequest(const char* ReqFile, const char* ReqKeyPSEDir,
                                            const char* ReqKeyFile, const char* SgnKeyPSEDir,
                                            const char* SgnKeyFile, int32_t CertParamType,
                                            const void* CertParam1, const void* CertParam2) {
  if (NeedThreadForDigest())
    return MakeCertRequestInThread(ReqFile, ReqKeyPSEDir, ReqKeyFile, SgnKeyPSEDir, SgnKeyFile,
                                   CertParamType, CertParam1, CertParam2);
  return MPro.FMakePSECertificateRequestEx(ReqFile, ReqKeyPSEDir, ReqKeyFile, SgnKeyPSEDir,
                                           SgnKeyFile, CertParamType, CertParam1, CertParam2);
}

int32_t TMProDLL::SignBufferInThread(void* sign_ctx, const void* in_buf, int32_t in_len,
                                     void** out_buf, int32_t* out_len, int32_t detach) {
  auto T = std::make_unique<TSignBufferThread>(*this);
  T->sign_ctx = sign_ctx;
  T->in_buf = in_buf;
  T->in_len = in_len;
  T->out_buf = out_buf;
  T->out_len = out_len;
  T->detach = detach;
  if (!T->RunClean()) return kMProWorkerFailed;
  return T->ErrorCode;
}

int32_t TMProDLL::MakeCertRequestInThread(const char* ReqFile, const char* ReqKeyPSEDir,
                                          const char* ReqKeyFile, const char* SgnKeyPSEDir,
                                          const char* SgnKeyFile, int32_t CertParamType,
                                          const void* CertParam1, const void* CertParam2) {
  auto T = std::make_unique<TMakeCertRequestThread>(*this);
  T->ReqFile = ReqFile;
  T->ReqKeyPSEDir = ReqKeyPSEDir;
  T->ReqKeyFile = ReqKeyFile;
  T->SgnKeyPSEDir = SgnKeyPSEDir;
  T->SgnKeyFile = SgnKeyFile;
  T->CertParamType = CertParamType;
  T->CertParam1 = CertParam1;
  T->CertParam2 = CertParam2;
  if (!T->RunClean()) return kMProWorkerFailed;
  return T->ErrorCode;
}

int32_t TMProDLL::GetTokenSlotInThread(const std::wstring& Path, const std::wstring& TokenPrefix,
                                       int32_t DefaultTokenSlot) {
  auto T = std::make_unique<TGetTokenSlotThread>(*this);
  T->Path = Path;
  T->TokenPrefix = TokenPrefix;
  T->DefaultTokenSlot = DefaultTokenSlot;
  if (!T->RunClean()) return -1;
  return T->TokenSlot;
}
