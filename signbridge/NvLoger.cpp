/*
 * Buffers log text in memory and writes it to a file through the writer object, either from a
 * background thread or, with DirectWrite, without one. Producers append to the logger's buffer
 * under its lock, and Flush moves that buffer into the writer so the file work runs outside the
 * lock. Each write picks the file name, re-expanding date and time macros when the day or the
 * name's time unit calls for it. It also makes missing directories and picks a unique name when
 * the chosen file already holds data. A failed write is retried RetryCount times, then DoError
 * reports it and by default switches the logger off, which also ends the thread.
 */
#include "NvLoger.h"

#include <algorithm>

#include "NvSysTools.h"
#include "NvText.h"
#include "NvWinUtils.h"

// The background writer: flushes about every 100 ms until asked to end and
// nothing is left; frees itself at the end.
class TNvLogerThread {
 public:
  static void Start(TNvLoger* Loger) {
    // Cleared before the thread starts so that a stop request left over from an earlier StopThread
    // does not end the new loop at once.
    Loger->FThreadTerminate = false;
    auto* T = new TNvLogerThread;
    T->Writer = &Loger->Writer();
    Loger->FThread = T;
    DWORD Id = 0;
    // Reserves a 4 MB stack. The handle is closed right away because the thread is tracked only
    // through FThread and FThreadId, and StopThread waits for FThread to turn null.
    HANDLE H = CreateThread(nullptr, 4 * 1024 * 1024, Proc, T, STACK_SIZE_PARAM_IS_A_RESERVATION, &Id);
    if (!H) {
      Loger->FThread = nullptr;
      delete T;
      return;
    }
    Loger->FThreadId = Id;
    CloseHandle(H);
  }

 private:
  static DWORD WINAPI Proc(void* Param) {
    auto* T = static_cast<TNvLogerThread*>(Param);
    TNvLogerWriter* W = T->Writer;
    TNvLoger* L = W->Loger;
    try {
      // Keeps looping after termination is requested until both buffers are empty, so a stop
      // drains pending text before the thread ends; it sleeps only when idle and not stopping.
      while (!L->FThreadTerminate || W->HasData()) {
        W->Flush();
        if (!W->HasData() && !L->FThreadTerminate) Sleep(100);
      }
    } catch (...) {
    }
    // Clearing FThread last is what releases StopThread's wait loop and lets StartThread create a
    // new thread.
    delete T;
    L->FThread = nullptr;
    return 0;
  }

  TNvLogerWriter* Writer = nullptr;
};

TNvLoger::TNvLoger() { SetDefaults(); }

TNvLoger::~TNvLoger() { SetActive(false); }

void TNvLoger::SetDefaults() {
  TimeUnit = 0;
  FActive = false;
  OnError = nullptr;
  ErrorMode = 1;
  LastError.clear();
  FFileName = "C:\\Log.log";
  RetryCount = 5;
  RetryDelay = 500;
  MaxFileSize = 0;
  FDirectWrite = false;
  WriteBOM = true;
  OnWriteHeader = nullptr;
  OnExpandFileName = nullptr;
  DeactivateOnError = true;
  OnGetFileName = nullptr;
}

// Scans %...% pairs left to right, each closing % ending its token, and keeps the largest unit:
// "Log_%Date%.log" gives 3, "%Date%_%Time%" gives 6, and a token holding a bar adds nothing.
uint8_t TNvLoger::TimeUnitOf(std::string_view Name) {
  uint8_t Unit = 0;
  size_t p = 0;
  while (true) {
    size_t s = Name.find('%', p);
    if (s == std::string_view::npos) break;
    size_t e = Name.find('%', s + 1);
    if (e == std::string_view::npos) break;
    std::string_view Token = Name.substr(s + 1, e - s - 1);
    p = e + 1;
    if (Token.find('|') != std::string_view::npos) continue;  // an explicit format gives no unit
    if (SameTextAscii(Token, "Date")) Unit = std::max<uint8_t>(Unit, 3);
    if (SameTextAscii(Token, "Time") || SameTextAscii(Token, "DateTime")) Unit = std::max<uint8_t>(Unit, 6);
  }
  return Unit;
}

void TNvLoger::SetFileName(const std::string& Value) {
  TNvLockGuard G(*this);
  // Names equal apart from ASCII case count as unchanged and keep the current file; otherwise the
  // writer must choose its file again on the next write.
  if (SameTextAscii(Value, FFileName)) return;
  FFileName = Value;
  FWriter.NeedNewFile = true;
  FWriter.CurrentFileName.clear();
  TimeUnit = TimeUnitOf(Value);
}

void TNvLoger::SetActive(bool Value) {
  if (FActive == Value) return;
  FActive = Value;
  // With DirectWrite set, no thread runs even while the logger is active.
  if (!Value || FDirectWrite)
    StopThread();
  else
    StartThread();
}

void TNvLoger::SetDirectWrite(bool Value) {
  if (FDirectWrite == Value) return;
  FDirectWrite = Value;
  if (!Value && FActive) StartThread();
}

void TNvLoger::StartThread() {
  if (FThread == nullptr) TNvLogerThread::Start(this);
}

void TNvLoger::StopThread() {
  if (FThread == nullptr) return;
  FThreadTerminate = true;
  // The writer thread itself may end up here (a failed write switches the
  // logger off): it ends by itself once it returns to its loop.
  if (GetCurrentThreadId() == FThreadId) return;
  while (FThread != nullptr) Sleep(100);
}

// The handler receives Result preset to the raw name, so leaving it untouched keeps the name as
// given.
std::string TNvLoger::ExpandFileName(const std::string& Name) {
  if (OnExpandFileName) {
    std::string Result = Name;
    OnExpandFileName(Name, Result);
    return Result;
  }
  return ExpandConfigVars(Name);
}

void TNvLoger::WriteBuffer(const void* Data, size_t Count) {
  if (Count > 0) FBuffer.append(static_cast<const char*>(Data), Count);
}

void TNvLoger::DoError(const std::exception& E) {
  try {
    if (OnError) {
      OnError(this, E);
    } else if (ErrorMode == 0) {
      std::string Text = "Error write log to file \"" + FFileName + "\":\r\n" + E.what();
      std::string Caption = std::string("Object: ") + ClassName();
      MessageBoxW(nullptr, Utf8ToWide(Text).c_str(), Utf8ToWide(Caption).c_str(), MB_OK | MB_ICONERROR);
    } else if (ErrorMode == 1) {
      LastError = E.what();
    }
  } catch (...) {
  }
  // Runs even when the handler throws; on the writer thread, SetActive(false) only flags
  // termination and returns.
  if (DeactivateOnError) SetActive(false);
}

void TNvLogerWriter::Flush() {
  Loger->Lock();
  // The buffer is taken under the lock and written after unlocking, so threads appending new text
  // are not held up by file I/O.
  Buffer = std::move(Loger->Buffer());
  Loger->Buffer().clear();
  Loger->Unlock();
  if (!Buffer.empty()) TryWrite();
}

bool TNvLogerWriter::HasData() {
  if (!Buffer.empty()) return true;
  TNvLockGuard G(*Loger);
  return !Loger->Buffer().empty();
}

bool TNvLogerWriter::TryWrite() {
  // Up to RetryCount attempts; between failures it sleeps RetryDelay ms (negative counts as 0) and
  // forces a new file choice. With 5 and 500 that is up to four 500 ms pauses before DoError; a
  // count of 0 or less makes no attempt and reports nothing.
  const int32_t n = Loger->RetryCount;
  for (int32_t i = 1; i <= n; ++i) {
    try {
      WriteToFile();
      return true;
    } catch (const std::exception& E) {
      if (i == n) {
        Loger->DoError(E);
        return false;
      }
    }
    Sleep(static_cast<DWORD>(std::max<int32_t>(Loger->RetryDelay, 0)));
    NeedNewFile = true;
  }
  return false;
}

std::string TNvLogerWriter::GetFileName() {
  // Clears NeedNewFile on every return path, so one request for a new file leads to exactly one
  // fresh name choice.
  struct TResetNeedNewFile {
    bool& Flag;
    ~TResetNeedNewFile() { Flag = false; }
  } Reset{NeedNewFile};

  // The handler decides the name only when a new file is needed; otherwise the macro rules below
  // apply.
  if (NeedNewFile && Loger->OnGetFileName) {
    if (CurrentFileName.empty()) CurrentFileName = Loger->FileName();
    std::string Result = CurrentFileName;
    Loger->OnGetFileName(Loger, CurrentFileName, Result);
    return Result;
  }
  const uint8_t Unit = Loger->TimeUnit;
  if (Unit == 0 && !NeedNewFile && !CurrentFileName.empty()) return CurrentFileName;
  // Units 1 to 3 recompute when the day changes, units 4 and above re-expand on every write, and
  // unit 0 only when a new file is needed.
  bool Recompute = NeedNewFile || CurrentFileName.empty() || Unit >= 4;
  if (Unit >= 1 && Unit <= 3) {
    const TDateTime Day = DateOf(Now());
    Recompute = Recompute || Day != LastDate;
    LastDate = Day;
  }
  if (!Recompute) return CurrentFileName;
  std::string Expanded = Loger->ExpandFileName(Loger->FileName());
  // A name with time macros that still expands to the same text keeps its
  // file: that file holds this run's records, not another run's.
  if (!NeedNewFile && !CurrentFileName.empty() && Expanded == FLastExpanded) return CurrentFileName;
  FLastExpanded = Expanded;
  // A newly chosen name whose file already has content gets a unique name instead, so nothing is
  // appended to it.
  CurrentFileName = IsEmptyFile(Expanded) ? Expanded : UniqueFileName(Expanded);
  return CurrentFileName;
}

void TNvLogerWriter::WriteToFile() {
  const std::string Name = GetFileName();
  CurrentFileName = Name;
  bool IsNew;
  try {
    // A file whose state cannot be read is treated as new.
    IsNew = IsEmptyFile(Name);
  } catch (...) {
    IsNew = true;
  }
  if (IsNew) {
    const std::string Dir = ExtractFileDir(Name);
    // Directories are made only for a new file; an existing file implies its folder exists.
    if (!Dir.empty() && !ForceDirectories(Dir)) {
      DWORD Err = GetLastError();
      throw ENvLoger("Error create directory \"" + Dir + "\" : " + SysErrorMessage(Err));
    }
  }
  try {
    // A new file is created or truncated; an existing one is opened and written at its end. Both
    // are shared with other readers and writers.
    HANDLE F = CreateFileW(Utf8ToWide(Name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, IsNew ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (F == INVALID_HANDLE_VALUE) {
      DWORD Err = GetLastError();
      if (IsNew) throw EFCreateError("Cannot create file \"" + Name + "\". " + SysErrorMessage(Err));
      throw EFOpenError("Cannot open file \"" + Name + "\". " + SysErrorMessage(Err));
    }
    struct TCloser {
      HANDLE H;
      ~TCloser() { CloseHandle(H); }
    } Closer{F};
    std::string Data;
    if (IsNew) {
      if (Loger->WriteBOM) Data = "\xEF\xBB\xBF";
      if (Loger->OnWriteHeader) Loger->OnWriteHeader(Loger, Data);
    } else {
      LARGE_INTEGER Zero{};
      SetFilePointerEx(F, Zero, nullptr, FILE_END);
    }
    Data += Buffer;
    DWORD Written = 0;
    if (!WriteFile(F, Data.data(), static_cast<DWORD>(Data.size()), &Written, nullptr) ||
        Written != Data.size()) {
      DWORD Err = GetLastError();
      throw EWriteError("Stream write error. " + SysErrorMessage(Err));
    }
    // The buffer is emptied only after every byte was written, so a retry sends the same text
    // again.
    Buffer.clear();
    if (Loger->MaxFileSize > 0) {
      LARGE_INTEGER Size{};
      GetFileSizeEx(F, &Size);
      // Once the file reaches MaxFileSize, the next write goes to a freshly chosen file.
      NeedNewFile = Size.QuadPart >= Loger->MaxFileSize;
    }
  } catch (const std::exception& E) {
    // Every failure is rewrapped with the file name, which DoError's message then carries.
    throw ENvLoger("Error write to file \"" + Name + "\": " + E.what());
  }
}
