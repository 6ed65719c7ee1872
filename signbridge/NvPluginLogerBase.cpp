/*
 * Implements the logger base: the tracer is made at construction with direct writing. It is
 * switched on lazily, the first time IsActive runs, using the log file name read from the
 * program's INI file. TraceMessage and TraceError check IsActive and then call Trace, which builds
 * one record. A record is a header line of time stamp, object, thread and data ids, plus an
 * optional body of value and parameter blocks whose byte length ends the header line.
 */
#include "NvPluginLogerBase.h"

#include "NvIniFile.h"
#include "NvText.h"
#include "NvWinUtils.h"

namespace {
// Ordered as TNvLogerTraceType, since TraceTypeToString indexes this table by the kind's numeric
// value.
const char* const kTraceTypeNames[] = {
    "ttStartExecFunction", "ttEndExecFunction", "ttMessage", "ttError",
    "ttSetProperty",       "ttGetProperty",     "ttCreate",  "ttDestroy",
};
const char* const kCRLF = "\r\n";
}  // namespace

std::string TraceTypeToString(TNvLogerTraceType Kind) {
  const auto i = static_cast<size_t>(Kind);
  // A value outside the eight kinds throws instead of reading past the table.
  if (i >= std::size(kTraceTypeNames))
    throw ENvPluginLoger("Wrong TraceType " + std::to_string(i) + " on TraceTypeToString");
  return std::string(kTraceTypeNames[i] + 2);
}

std::string TPluginICTracer::GetHeaderText() {
  return TICTracer::GetHeaderText() +
         "  Host Name:    " + ComputerName() + "\r\n" +
         "  OS Version:   " + OSVersionText() + "\r\n";
}

// Direct writing means no writer thread; a failed write keeps its text in LastError and switches
// tracing off.
TNvPluginLogerBase::TNvPluginLogerBase() {
  FTracer = CreateTracer();
  FTracer->ErrorMode = 1;
  FTracer->SetDirectWrite(true);
  FTracer->DeactivateOnError = true;
}

TNvPluginLogerBase::~TNvPluginLogerBase() = default;

std::unique_ptr<TPluginICTracer> TNvPluginLogerBase::CreateTracer() {
  return std::make_unique<TPluginICTracer>("NorvikPluginTracer",
                                           std::to_string(reinterpret_cast<uintptr_t>(HInstance())));
}

bool TNvPluginLogerBase::IsActive() {
  if (!FTracer) return false;
  // Settings are read at most once; after that the result is just whether the tracer is active.
  if (!FSettingsLoaded) LoadSettings();
  return FSettingsLoaded && FTracer->Active();
}

void TNvPluginLogerBase::LoadSettings() {
  if (FSettingsLoaded) return;
  // Any failure reading or applying the settings is swallowed and still marks them loaded, so a
  // bad entry leaves logging off without a retry on every trace. A tracer that is already active
  // keeps its file.
  try {
    if (!FTracer->Active()) {
      const std::string Name = GetConfiguredFileName();
      if (!Name.empty()) {
        SetLogFileName(Name);
        FTracer->SetActive(true);
      }
    }
  } catch (...) {
  }
  FSettingsLoaded = true;
}

std::string PluginIniFileName() {
  // Example: a module C:\App\Tool.dll looks for C:\App\Tool.ini, and otherwise uses Tool.ini in a
  // fixed folder under %AppData%, whether or not that file exists.
  const std::string Beside = ChangeFileExt(ModuleFileName(), ".ini");
  if (FileExists(Beside)) return Beside;
  return IncludeTrailingBackslash(ExpandConfigVars("%AppData%\\Norvik\\NorvikPlugin")) + ExtractFileName(Beside);
}

std::string TNvPluginLogerBase::GetIniFileName() { return PluginIniFileName(); }

std::string TNvPluginLogerBase::GetIniSection() { return "Log"; }

std::string TNvPluginLogerBase::GetIniKey() { return "FileName"; }

std::string TNvPluginLogerBase::GetConfiguredFileName() {
  const std::string Ini = GetIniFileName();
  // Empty when the INI file or its key is missing, which leaves logging off.
  if (!FileExists(Ini)) return "";
  return ReadIniString(Ini, GetIniSection(), GetIniKey(), "");
}

std::string TNvPluginLogerBase::GetLogFileName() {
  if (!IsActive()) return "";
  return FTracer->FileName();
}

void TNvPluginLogerBase::SetLogFileName(const std::string& Name) {
  // The name cannot change while tracing is active; an empty name is ignored.
  if (Name.empty() || FTracer->Active()) return;
  FTracer->SetFileName(ExpandConfigVars(Name));
}

void TNvPluginLogerBase::TraceMessage(const TObject* Sender, const std::string& Msg,
                                      const std::vector<std::string>& ParamNames,
                                      const std::vector<TVarValue>& ParamValues) {
  if (IsActive()) Trace(Sender, TNvLogerTraceType::ttMessage, Msg, ParamNames, ParamValues);
}

void TNvPluginLogerBase::TraceError(const TObject* Sender, const std::string& Msg,
                                    const std::vector<std::string>& ParamNames,
                                    const std::vector<TVarValue>& ParamValues) {
  if (IsActive()) Trace(Sender, TNvLogerTraceType::ttError, Msg, ParamNames, ParamValues);
}

std::string TNvPluginLogerBase::GetObjectID(const TObject* Sender) {
  if (!Sender) return "";
  // Class name plus the object's address in hex, so two instances of one class get distinct ids.
  return std::string(Sender->ClassName()) + "(0x" + IntToHex(reinterpret_cast<uintptr_t>(Sender), 4) + ")";
}

std::string TNvPluginLogerBase::GetObjectInfo(const TObject* Sender) {
  if (!Sender) return "";
  return "Object=\"" + GetObjectID(Sender) + "\"";
}

std::string TNvPluginLogerBase::ValueText(const TVarValue& Value) {
  // Object values are shown in their Object="..." form; all other values go through ValueToText.
  if (auto* Obj = std::get_if<const TObject*>(&Value)) return GetObjectInfo(*Obj);
  return ::ValueToText(Value);
}

void TNvPluginLogerBase::Trace(const TObject* Sender, TNvLogerTraceType Kind, const std::string& Msg,
                               const std::vector<std::string>& ParamNames,
                               const std::vector<TVarValue>& ParamValues) {
  using TT = TNvLogerTraceType;
  const std::string ObjectID = GetObjectID(Sender);
  const std::string ObjectInfo = GetObjectInfo(Sender);
  const std::string TypeName = TraceTypeToString(Kind);

  std::string DataID;
  // Example DataIDs: ttStartExecFunction with Msg "Open" gives "StartExecFunction Open", and
  // ttCreate for a TFoo sender gives "Create TFoo". Message and error kinds give just the kind,
  // since their text goes in the body.
  switch (Kind) {
    case TT::ttMessage:
    case TT::ttError:
      DataID = TypeName;
      break;
    case TT::ttCreate:
    case TT::ttDestroy:
      DataID = TypeName + " " + (Sender ? Sender->ClassName() : "");
      break;
    default:
      DataID = TypeName + " " + Msg;
      break;
  }

  std::string Body;
  switch (Kind) {
    case TT::ttEndExecFunction:
    case TT::ttGetProperty:
      // Only the first value is used as the result or as the assigned value.
      if (!ParamValues.empty()) Body += TICTracer::FormatBlock("Result", ValueText(ParamValues[0]), "") + kCRLF;
      break;
    case TT::ttSetProperty:
      if (!ParamValues.empty()) Body += TICTracer::FormatBlock("Value", ValueText(ParamValues[0]), "") + kCRLF;
      break;
    case TT::ttMessage:
    case TT::ttError:
      if (!Msg.empty()) Body += TICTracer::FormatBlock("Value", Msg, "") + kCRLF;
      break;
    default:
      break;
  }
  if (Kind == TT::ttStartExecFunction || Kind == TT::ttMessage || Kind == TT::ttError || Kind == TT::ttCreate) {
    std::string P;
    // Runs to the longer of the two lists: names {"A"} with values {1, 2} give A=1 and Param2=2,
    // and a name without a value gets an empty value.
    for (size_t i = 0; i < ParamNames.size() || i < ParamValues.size(); ++i) {
      const std::string PName = i < ParamNames.size() ? ParamNames[i] : "Param" + std::to_string(i + 1);
      const std::string PValue = i < ParamValues.size() ? ValueText(ParamValues[i]) : "";
      P += TICTracer::FormatBlock(PName, PValue, " ") + kCRLF;
    }
    if (!P.empty()) Body += TICTracer::FormatBlock("Params", P, " ");
  }

  std::string Header = TICTracer::TimeStamp(Now());
  if (!ObjectID.empty()) Header += "[TraceID: " + ObjectID + "]";
  Header += "[ThreadID: 0x" + IntToHex(GetCurrentThreadId(), 4) + "]";
  Header += "[DataID: " + DataID + "]";
  Header += "[ObjectInfo: " + ObjectInfo + "]";
  // With a body, the header line ends with the body's byte count and the body follows, so a reader
  // can take the body as one block.
  if (Body.empty())
    FTracer->Write(Header + kCRLF);
  else
    FTracer->Write(Header + std::to_string(Body.size()) + kCRLF, Body.data(), Body.size());
}
