// The process-wide cache of binding objects, keyed by a criteria string made
// from the engine parameters that decide provider, certificates, key
// container and revocation data, and the key-cache thread that releases
// cached signing keys whose time-outs have passed. The library's unload stops
// the thread and frees the cache.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "DbugIntf.h"
#include "ce_capi2.h"

namespace {

// ---- Log lines ----
const wchar_t kSearchLine[] = L"GetCryptoAPI - Search TCryptoAPI20_DLL by Criteria=";
const wchar_t kCreateLine[] = L"GetCryptoAPI - Create new TCryptoAPI20_DLL by Criteria=";
const wchar_t kCreateNilLine[] = L"GetCryptoAPI - TCryptoAPI20_DLL.Create = NIL!";
const wchar_t kThreadStart[] = L"TKeyCacheManagerThread.Execute - start";
const wchar_t kThreadTerminated[] = L"TKeyCacheManagerThread.Execute - Terminated";
const wchar_t kThreadFinish[] = L"TKeyCacheManagerThread.Execute - finish";
const wchar_t kThreadNotStarted[] = L"StartKeyCacheManagerThread - the thread has not started yet";
const wchar_t kThreadNotCreated[] = L"StartKeyCacheManagerThread - CreateThread failed, error %u";
const wchar_t kSweepSkipBusy[] = L"TKeyCacheManagerThread.Execute - key of a busy object skipped: %ls";
const wchar_t kStopStart[] = L"StopKeyCacheManagerThread - start";
const wchar_t kStopFinish[] = L"StopKeyCacheManagerThread - finish";
const wchar_t kStopTimedOut[] = L"StopKeyCacheManagerThread - the thread did not end, objects kept";
const wchar_t kFinalizationStart[] = L"CAPI(CA) finalization start!";
const wchar_t kDestroyStart[] = L"CAPI(CA) Destroy start!";
const wchar_t kDestroyEnd[] = L"CAPI(CA) Destroy end!";
const wchar_t kFinish[] = L"CAPI finish";

const wchar_t kKeyLessPrefix[] = L"Fake Crypto Engine ";
const wchar_t kWithoutValidity[] = L"W/O check validity";
const wchar_t kGetCryptoAPI[] = L"GetCryptoAPI";

constexpr int32_t kDefaultLoadTimeOut = 60;
constexpr int32_t kDefaultRequestTimeOut = 5;
// How long the unload waits for the key-cache thread to finish a pass.
constexpr DWORD kStopWaitMs = 15000;
// How long the creation waits for the new thread to run.
constexpr DWORD kStartWaitMs = 30000;

// The key-cache thread: a started event that the thread sets first, a stop
// event set by the unload, a done event that the thread sets as its last act
// in the library's code, and a park event (never set) on which it then waits
// until the stopping side makes it leave.
struct TKeyCacheManagerThread {
  HANDLE Thread = nullptr;
  HANDLE StartedEvent = nullptr;
  HANDLE StopEvent = nullptr;
  HANDLE DoneEvent = nullptr;
  HANDLE ParkEvent = nullptr;
};

struct TCapiUnit {
  // CAPIObjectsLock: the list, every lookup and creation, every sweep.
  std::mutex ObjectsLock;
  // CAPIObjects: criteria with their binding objects, in creation order.
  std::vector<std::pair<std::wstring, std::unique_ptr<TCryptoAPI20_DLL>>> Objects;
  // Guards the thread's handles; taken inside ObjectsLock, never the reverse.
  std::mutex ThreadLock;
  TKeyCacheManagerThread KeyCacheThread;
  bool ThreadStopped = false;  // never restarted once stopped
  bool Finalized = false;
  TCapiBindingFactory Factory = nullptr;
};

// How the thread is stopped: the library's unload (the code goes away, the
// process goes on), the end of a program that links the engine statically
// (the code stays until the process ends), or a process that is exiting
// (every other thread has been ended already).
enum class TStopKind { Unload, ProgramEnd, ProcessExiting };

bool StopKeyCacheManagerThreadImpl(TStopKind Kind);

void StopThreadAtExit() { StopKeyCacheManagerThreadImpl(TStopKind::ProgramEnd); }

// Made when first used and never destroyed by a static destructor: in a
// program that links the engine statically the key-cache thread may still
// sweep while static objects are destroyed, so the thread is stopped first
// (atexit, registered after the binding's unit lock exists, runs before that
// lock's destructor); in the library the unload does it (DllMain).
TCapiUnit& Unit() {
  static TCapiUnit* U = [] {
    CapiUnitLock();
    auto* P = new TCapiUnit;
    std::atexit(&StopThreadAtExit);
    return P;
  }();
  return *U;
}

TCryptoAPI20_DLL* DefaultBindingFactory(const std::wstring& aProviderName, int32_t LoadKeyTimeOut,
                                        int32_t KeyRequestTimeOut) {
  return new TCryptoAPI20_DLL(aProviderName, LoadKeyTimeOut, KeyRequestTimeOut);
}

bool SameCriteria(const std::wstring& A, const std::wstring& B) {
  return CompareStringOrdinal(A.c_str(), static_cast<int>(A.size()), B.c_str(),
                              static_cast<int>(B.size()), TRUE) == CSTR_EQUAL;
}

DWORD WINAPI KeyCacheManagerThreadProc(void* Arg) {
  auto* T = static_cast<TKeyCacheManagerThread*>(Arg);
  const HANDLE Stop = T->StopEvent;
  const HANDLE Done = T->DoneEvent;
  SetEvent(T->StartedEvent);
  SendDebug(kThreadStart);
  do {
    try {
      SweepCachedKeys();
    } catch (...) {
      // a failed pass is tried again at the next one
    }
  } while (WaitForSingleObject(Stop, kKeyCacheSweepMs) == WAIT_TIMEOUT);
  SendDebug(kThreadTerminated);
  SendDebug(kThreadFinish);
  // The unload waits for the done event, not for the thread's end: a thread
  // ends only under the loader lock, which the unloading thread holds. The
  // library may be unmapped as soon as the unload has seen the event, so the
  // thread must not run one more instruction of ours after it: setting the
  // event and parking in an alertable wait are one system call, and the
  // stopping side then queues ExitThread itself as an APC, which ends the
  // thread from inside that wait (see LeaveParkedThread).
  const HANDLE Park = T->ParkEvent;
  for (;;) SignalObjectAndWait(Done, Park, INFINITE, TRUE);
}

// Ends the parked key-cache thread without its returning into this library:
// ExitThread runs as the thread's APC straight from the system's wait.
void LeaveParkedThread(HANDLE Thread) {
  static const auto ExitThreadApc =
      reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitThread")));
  if (ExitThreadApc != nullptr) QueueUserAPC(ExitThreadApc, Thread, 0);
}

void CloseThreadHandles(TKeyCacheManagerThread& T) {
  for (HANDLE* H : {&T.Thread, &T.StartedEvent, &T.StopEvent, &T.DoneEvent, &T.ParkEvent}) {
    if (*H != nullptr) CloseHandle(*H);
    *H = nullptr;
  }
}

}  // namespace

// ---- Criteria and time-outs ----

std::wstring CapiCriteria(TCryptoAPI20Engine& Engine, bool aCheckValidity, bool aKeyLess) {
  if (aKeyLess) return kKeyLessPrefix + CapiTrim(ParamOf(Engine, kParCryptoProvider));
  auto Path = [&Engine](int32_t Index) { return CapiUpper(Engine.ExpandRootMacro(ParamOf(Engine, Index))); };
  std::wstring C = CapiTrim(ParamOf(Engine, kParCryptoProvider));
  C += CapiTrim(ParamOf(Engine, kParUserUID));
  C += UIDLocationToOID(ParamOf(Engine, kParUIDLocation));
  C += Path(kParCADir);
  C += Path(kParUserCertFile);
  C += Path(kParAbonentsDir);
  C += Path(kParContainerNameLocation);
  C += Path(kParCRLDir);
  if (!aCheckValidity) C += kWithoutValidity;
  return C;
}

int32_t ReadKeyTimeOuts(TCryptoAPI20Engine& Engine, int32_t& LoadTimeOut, int32_t& RequestTimeOut) {
  LoadTimeOut = kDefaultLoadTimeOut;
  RequestTimeOut = kDefaultRequestTimeOut;
  const std::wstring Load = CapiTrim(ParamOf(Engine, kParKeyRequestTimeOut));
  if (!Load.empty() && !CapiTryStrToInt(Load, LoadTimeOut)) return TCryptoAPI20Engine::kBadTimeOut;
  const std::wstring Request = CapiTrim(ParamOf(Engine, kParLastOperationTimeOut));
  if (!Request.empty() && !CapiTryStrToInt(Request, RequestTimeOut)) return TCryptoAPI20Engine::kBadTimeOut;
  return 0;
}

int32_t ApplyKeyTimeOuts(TCryptoAPI20Engine& Engine, TCryptoAPI20_DLL& CAPI) {
  return ReadKeyTimeOuts(Engine, CAPI.LastLoad, CAPI.LastReq);
}

// ---- The cache ----

int32_t TCryptoAPI20Engine::GetCryptoAPI(bool aCheckValidity, TCryptoAPI20_DLL*& aCAPI, bool aKeyLess) {
  aCAPI = nullptr;
  int32_t Result = 0;
  const std::wstring Criteria = CapiCriteria(*this, aCheckValidity, aKeyLess);
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ObjectsLock);
  try {
    TCryptoAPI20_DLL* Found = nullptr;
    for (auto& Entry : U.Objects) {
      if (SameCriteria(Entry.first, Criteria)) {
        Found = Entry.second.get();
        break;
      }
    }
    SendDebug(kSearchLine + Criteria);
    if (Found == nullptr) {
      SendDebug(kCreateLine + Criteria);
      int32_t LoadTimeOut = 0, RequestTimeOut = 0;
      if (ReadKeyTimeOuts(*this, LoadTimeOut, RequestTimeOut) != 0) return kBadTimeOut;
      const TCapiBindingFactory Create = U.Factory ? U.Factory : &DefaultBindingFactory;
      std::unique_ptr<TCryptoAPI20_DLL> Created(
          Create(CapiTrim(ParamOf(*this, kParCryptoProvider)), LoadTimeOut, RequestTimeOut));
      if (!Created) {
        SendDebug(kCreateNilLine);
      } else if (!Created->IsLibraryLoaded()) {
        return kNoAdvapi32;
      } else if (!Created->FIsAddLibraryLoaded) {
        return kNoCrypt32;
      } else if (!Created->IsAllFunctionInited()) {
        return kMissingFunctions;
      } else if (!Created->IsProviderLoaded() || Created->GetProviderType() == 0) {
        return kNoProvider;
      } else {
        Found = Created.get();
        U.Objects.emplace_back(Criteria, std::move(Created));
        StartKeyCacheManagerThread();
      }
    }
    if (Found != nullptr) {
      // The callbacks and time-outs of the engine that reached the object last.
      Found->FPassReqFunc = FPassReqFunc;
      Found->SetInternalPasswordCallback(FPassReqFunc, FPassReqExFunc);
      if (ApplyKeyTimeOuts(*this, *Found) == kBadTimeOut) return kBadTimeOut;
      aCAPI = Found;
    }
    if (aCAPI == nullptr) Result = kNoLibrary;
  } catch (...) {
    StoreCurrentException(kGetCryptoAPI);
    aCAPI = nullptr;
    Result = kExceptionCode;
  }
  return Result;
}

int32_t CapiObjectsCount() {
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ObjectsLock);
  return static_cast<int32_t>(U.Objects.size());
}

void SetCapiBindingFactory(TCapiBindingFactory Factory) {
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ObjectsLock);
  U.Factory = Factory;
}

// ---- The key-cache thread ----

void SweepCachedKeys() {
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ObjectsLock);
  const double Now = CapiTimeOfDay();
  for (auto& [Criteria, Object] : U.Objects) {
    TCryptoAPI20_DLL& B = *Object;
    // Both key locks (object, then unit) are only tried: a thread that holds
    // one may be waiting for a PIN, and the sweep must not stall every engine
    // behind it. The busy object is swept at the next pass.
    if (!B.CryptoApiKeyOperation.try_lock()) {
      SendDebugFmt(kSweepSkipBusy, Criteria.c_str());
      continue;
    }
    if (!CapiUnitLock().try_lock()) {
      B.CryptoApiKeyOperation.unlock();
      SendDebugFmt(kSweepSkipBusy, Criteria.c_str());
      continue;
    }
    try {
      B.ResetCacheKeyOnTimeOut(Now, B.LastReq, B.LastLoad);
    } catch (...) {
      // the key stays cached until a later pass
    }
    CapiUnitLock().unlock();
    B.CryptoApiKeyOperation.unlock();
  }
}

void StartKeyCacheManagerThread() {
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ThreadLock);
  TKeyCacheManagerThread& T = U.KeyCacheThread;
  if (T.Thread != nullptr || U.ThreadStopped) return;
  T.StartedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  T.StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  T.DoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  T.ParkEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (T.StartedEvent != nullptr && T.StopEvent != nullptr && T.DoneEvent != nullptr && T.ParkEvent != nullptr)
    T.Thread = CreateThread(nullptr, 0, &KeyCacheManagerThreadProc, &T, 0, nullptr);
  if (T.Thread == nullptr) {
    SendDebugFmt(kThreadNotCreated, static_cast<unsigned>(GetLastError()));
    CloseThreadHandles(T);
    return;
  }
  // A new thread first passes the loader (under its lock) before it runs the
  // thread's code. An unload that came in between would hold that lock while
  // it waits for the thread, and the thread would then start in the unloaded
  // library: so the thread is seen running before the caller goes on.
  if (WaitForSingleObject(T.StartedEvent, kStartWaitMs) != WAIT_OBJECT_0) SendDebug(kThreadNotStarted);
}

bool IsKeyCacheManagerThreadRunning() {
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ThreadLock);
  return U.KeyCacheThread.Thread != nullptr && WaitForSingleObject(U.KeyCacheThread.DoneEvent, 0) != WAIT_OBJECT_0;
}

namespace {

// Stops the thread; false when it was told to stop but has not finished
// (what it uses must then stay).
bool StopKeyCacheManagerThreadImpl(TStopKind Kind) {
  SendDebug(kStopStart);
  TCapiUnit& U = Unit();
  std::lock_guard<std::mutex> Lock(U.ThreadLock);
  U.ThreadStopped = true;
  TKeyCacheManagerThread& T = U.KeyCacheThread;
  if (T.Thread == nullptr) return true;
  SetEvent(T.StopEvent);
  if (Kind == TStopKind::ProcessExiting) {
    // The system has ended every other thread already; nothing to wait for.
    CloseThreadHandles(T);
    return false;
  }
  if (WaitForSingleObject(T.DoneEvent, kStopWaitMs) != WAIT_OBJECT_0) {
    SendDebug(kStopTimedOut);
    return false;
  }
  if (Kind == TStopKind::ProgramEnd) {
    // The code stays mapped until the process ends, which ends the parked
    // thread in its wait. Made to leave now, the thread would be ending
    // (loader lock, its stack) while the process exits around it: Wine then
    // failed to end the process at times, and its server killed it.
    SendDebug(kStopFinish);
    return true;
  }
  LeaveParkedThread(T.Thread);
  // Quirk: Wine hands the wait's handles to its server again when the APC
  // wakes the thread; closed by then, the wait fails and returns into the
  // unloaded library. The two events stay open for the thread's last wait.
  T.DoneEvent = nullptr;
  T.ParkEvent = nullptr;
  CloseThreadHandles(T);
  SendDebug(kStopFinish);
  return true;
}

}  // namespace

void StopKeyCacheManagerThread(bool bProcessExiting) {
  StopKeyCacheManagerThreadImpl(bProcessExiting ? TStopKind::ProcessExiting : TStopKind::Unload);
}

// ---- Unit end ----

void FinalizeCapiEngineUnit(bool bProcessExiting) {
  TCapiUnit& U = Unit();
  {
    std::lock_guard<std::mutex> Lock(U.ThreadLock);
    if (U.Finalized) return;
    U.Finalized = true;
  }
  SendDebug(kFinalizationStart);
  const bool Stopped =
      StopKeyCacheManagerThreadImpl(bProcessExiting ? TStopKind::ProcessExiting : TStopKind::Unload);
  // When the process exits, the binding objects and the libraries they hold
  // are left to the system: other threads were ended wherever they stood, and
  // the system libraries may be gone already.
  if (bProcessExiting || !Stopped) return;
  ClearOIDLists();
  {
    std::lock_guard<std::mutex> Lock(U.ObjectsLock);
    SendDebug(kDestroyStart);
    while (!U.Objects.empty()) {
      U.Objects.front().second.reset();
      U.Objects.erase(U.Objects.begin());
    }
  }
  SendDebug(kDestroyEnd);
  SendDebug(kFinish);
}

// The library's unload. lpReserved is not null when the process is exiting.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID Reserved) {
  if (Reason == DLL_PROCESS_DETACH) FinalizeCapiEngineUnit(Reserved != nullptr);
  return TRUE;
}
