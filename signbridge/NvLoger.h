// The object that appends text to a log file: a memory buffer, a writer that
// picks the file (numbered sibling when the file already holds data), writes
// the byte order mark and a header into a new file, retries failed writes and
// reports what finally failed; optionally a background writer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "NvDateTime.h"
#include "NvThreads.h"

class ENvLoger : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(ENvLoger)
};

class TNvLoger;
class TNvLogerThread;

class TNvLogerWriter {
 public:
  explicit TNvLogerWriter(TNvLoger* Loger) : Loger(Loger) {}
  // Moves the logger's buffer over and writes it.
  void Flush();
  bool HasData();
  // Writes the writer's buffer with the logger's retries; false when it failed for good.
  bool TryWrite();

  TNvLoger* Loger;
  TDateTime LastDate = 0;
  bool NeedNewFile = true;
  std::string CurrentFileName;
  std::string Buffer;

 private:
  void WriteToFile();
  std::string GetFileName();
  std::string FLastExpanded;  // expansion that gave CurrentFileName
};

class TNvLoger : public TNvThreadSafetyClass {
 public:
  NV_CLASS_NAME(TNvLoger)
  using TErrorEvent = std::function<void(TNvLoger* Sender, const std::exception& E)>;
  // Appends header bytes to a new file's content, after the byte order mark.
  using TWriteHeaderEvent = std::function<void(TNvLoger* Sender, std::string& Stream)>;
  using TExpandFileNameEvent = std::function<void(const std::string& Name, std::string& Result)>;
  using TGetFileNameEvent =
      std::function<void(TNvLoger* Sender, const std::string& CurrentName, std::string& Result)>;

  TNvLoger();
  ~TNvLoger() override;

  // Finest date or time unit of the file name: 0 none, 1 year ... 6 second.
  uint8_t TimeUnit = 0;
  TErrorEvent OnError;
  uint8_t ErrorMode = 1;  // without OnError: 0 message box, 1 keep LastError
  std::string LastError;
  int32_t RetryCount = 5;
  int32_t RetryDelay = 500;  // milliseconds
  int32_t MaxFileSize = 0;   // bytes, 0 for no limit
  bool WriteBOM = true;
  TWriteHeaderEvent OnWriteHeader;
  TExpandFileNameEvent OnExpandFileName;
  bool DeactivateOnError = true;
  TGetFileNameEvent OnGetFileName;

  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value);
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  bool DirectWrite() const { return FDirectWrite; }
  void SetDirectWrite(bool Value);

  virtual void SetDefaults();
  virtual std::string ExpandFileName(const std::string& Name);
  // Appends to the buffer; the caller holds the lock.
  virtual void WriteBuffer(const void* Data, size_t Count);
  // Reports a failure that the retries did not cure.
  void DoError(const std::exception& E);

  std::string GetCurrentFileName() const { return FWriter.CurrentFileName; }
  bool ThreadRunning() const { return FThread != nullptr; }
  TNvLogerWriter& Writer() { return FWriter; }
  std::string& Buffer() { return FBuffer; }

  // The finest unit of the date and time macros in a file name.
  static uint8_t TimeUnitOf(std::string_view Name);

 private:
  friend class TNvLogerThread;
  void StartThread();
  void StopThread();

  std::string FFileName = "C:\\Log.log";
  std::atomic<bool> FActive{false};
  bool FDirectWrite = false;
  TNvLogerWriter FWriter{this};
  std::string FBuffer;
  std::atomic<TNvLogerThread*> FThread{nullptr};
  std::atomic<bool> FThreadTerminate{false};
  std::atomic<DWORD> FThreadId{0};
};
