// The bridge's host log: one process-wide logger that every unit writes to
// with a sender, a message, a level and optional details. The log file is
// named by "FileName" in section "Log" of the INI file; without it nothing is
// written.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "NvPluginLogerBase.h"

class THostLoger : public TNvPluginLogerBase {
 public:
  NV_CLASS_NAME(THostLoger)
  // Level 0 writes an Error record, 4 nothing, every other level a Message
  // record; non-empty Details add a Params block.
  void Log(const TObject* Sender, const std::string& Msg, uint8_t Level, const std::string& Details);
};

// Levels the bridge uses.
enum : uint8_t {
  llError = 0,
  llWarning = 1,
  llInfo = 2,
  llTraffic = 3,
  llNone = 4,
  llCleanup = 5,
};

// The process-wide logger (null after the program's clean-up).
THostLoger* HostLoger();
// Puts another logger in place (returns the previous one); for tests, before
// other threads run.
std::unique_ptr<THostLoger> ReplaceHostLoger(std::unique_ptr<THostLoger> Loger);

void LogMessage(const TObject* Sender, const std::string& Msg, uint8_t Level, const std::string& Details = "");
// "Exception <class>: <message>", after Prefix and ": " when Prefix is set; an Error record.
void LogException(const TObject* Sender, const std::string& Prefix, const std::exception& E);

// The INI file shared by the settings and the log.
std::string GetIniFileName();
