// Base of a program's logger: reads its log file name from the program's INI
// file once, turns each call into a trace record and hands it to its tracer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ICTracer.h"
#include "NvSysTools.h"
#include "NvThreads.h"

class ENvPluginLoger : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(ENvPluginLoger)
};

enum class TNvLogerTraceType : uint8_t {
  ttStartExecFunction,
  ttEndExecFunction,
  ttMessage,
  ttError,
  ttSetProperty,
  ttGetProperty,
  ttCreate,
  ttDestroy,
};
// The kind's name without "tt" (Message, Error, ...).
std::string TraceTypeToString(TNvLogerTraceType Kind);

// The program's INI file: beside the program file (extension ".ini") when it
// exists, else the same name in the maker's folder under the user's
// application data.
std::string PluginIniFileName();

// The tracer of a program's logger: its VersionInfo adds host name and
// Windows version.
class TPluginICTracer : public TICTracer {
 public:
  NV_CLASS_NAME(TPluginICTracer)
  using TICTracer::TICTracer;
  std::string GetHeaderText() override;
};

class TNvPluginLogerBase : public TNvThreadSafetyClass {
 public:
  NV_CLASS_NAME(TNvPluginLogerBase)
  TNvPluginLogerBase();
  ~TNvPluginLogerBase() override;

  virtual bool IsActive();
  virtual std::string GetObjectInfo(const TObject* Sender);
  virtual std::string GetObjectID(const TObject* Sender);
  virtual std::unique_ptr<TPluginICTracer> CreateTracer();
  virtual void LoadSettings();
  virtual std::string GetIniFileName();
  virtual std::string GetIniSection();
  virtual std::string GetIniKey();
  virtual std::string GetConfiguredFileName();
  virtual void Trace(const TObject* Sender, TNvLogerTraceType Kind, const std::string& Msg,
                     const std::vector<std::string>& ParamNames, const std::vector<TVarValue>& ParamValues);

  // The log file name after macro expansion; empty while logging is off.
  std::string GetLogFileName();
  void SetLogFileName(const std::string& Name);
  void TraceMessage(const TObject* Sender, const std::string& Msg,
                    const std::vector<std::string>& ParamNames = {},
                    const std::vector<TVarValue>& ParamValues = {});
  void TraceError(const TObject* Sender, const std::string& Msg,
                  const std::vector<std::string>& ParamNames = {},
                  const std::vector<TVarValue>& ParamValues = {});

  TPluginICTracer* Tracer() { return FTracer.get(); }

 private:
  std::string ValueText(const TVarValue& Value);

  std::unique_ptr<TPluginICTracer> FTracer;
  bool FSettingsLoaded = false;
};
