#include "U_LogFile.h"

#include <atomic>

namespace {

// The logger is made on first use, at the latest when the program loads
// (before any other thread exists), so that units logging from their own
// start-up code find it whatever order the start-up code runs in. It is freed
// when the program ends; later calls do nothing.
std::atomic<THostLoger*> GHostLoger{nullptr};
std::atomic<bool> GFinished{false};

struct THostLogLifetime {
  THostLogLifetime() {
    auto* L = new THostLoger;
    L->IsActive();
    GHostLoger = L;
  }
  ~THostLogLifetime() {
    GFinished = true;
    delete GHostLoger.exchange(nullptr);
  }
};

THostLoger* CurrentLoger() {
  if (GFinished) return nullptr;
  static THostLogLifetime Lifetime;
  return GHostLoger;
}

const bool GMadeAtLoad = CurrentLoger() != nullptr;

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

THostLoger* HostLoger() { return CurrentLoger(); }

std::unique_ptr<THostLoger> ReplaceHostLoger(std::unique_ptr<THostLoger> Loger) {
  CurrentLoger();
  return std::unique_ptr<THostLoger>(GHostLoger.exchange(Loger.release()));
}

void LogMessage(const TObject* Sender, const std::string& Msg, uint8_t Level, const std::string& Details) {
  THostLoger* L = CurrentLoger();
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
