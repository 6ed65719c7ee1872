#include "U_LogFile.h"

namespace {

// Made when the program loads (before any other thread), freed when it ends.
THostLoger* GHostLoger = nullptr;

struct THostLogLifetime {
  THostLogLifetime() {
    GHostLoger = new THostLoger;
    GHostLoger->IsActive();
  }
  ~THostLogLifetime() {
    THostLoger* L = GHostLoger;
    GHostLoger = nullptr;
    delete L;
  }
} GHostLogLifetime;

}  // namespace

void THostLoger::Log(const TObject* Sender, const std::string& Msg, uint8_t Level, const std::string& Details) {
  if (Level == llNone || !IsActive()) return;
  std::vector<std::string> Names;
  if (!Details.empty()) Names.push_back(Details);
  if (Level == llError)
    TraceError(Sender, Msg, Names);
  else
    TraceMessage(Sender, Msg, Names);
}

THostLoger* HostLoger() { return GHostLoger; }

std::unique_ptr<THostLoger> ReplaceHostLoger(std::unique_ptr<THostLoger> Loger) {
  std::unique_ptr<THostLoger> Old(GHostLoger);
  GHostLoger = Loger.release();
  return Old;
}

void LogMessage(const TObject* Sender, const std::string& Msg, uint8_t Level, const std::string& Details) {
  THostLoger* L = GHostLoger;
  if (!L) return;
  try {
    L->Log(Sender, Msg, Level, Details);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void LogException(const TObject* Sender, const std::string& Prefix, const std::exception& E) {
  std::string Text = std::string("Exception ") + ExceptionClassName(E) + ": " + E.what();
  if (!Prefix.empty()) Text = Prefix + ": " + Text;
  LogMessage(Sender, Text, llError);
}

std::string GetIniFileName() { return PluginIniFileName(); }
