/*
 * Sets up a trace logger on top of the base logger. The constructor hooks the base logger's header
 * event to WriteVersionInfo and its error event to WriteErrorLog. It also reads the running module
 * file's version and build time once. Write appends records under the logger's lock, and
 * FormatBlock and TimeStamp build record text for callers.
 */
#include "ICTracer.h"

#include "NvSysTools.h"
#include "NvWinUtils.h"

TICTracer::TICTracer(std::string AName, std::string AID) : Name(std::move(AName)), ID(std::move(AID)) {
  OnWriteHeader = [this](TNvLoger*, std::string& Stream) { WriteVersionInfo(Stream); };
  FullName = ModuleFileName();
  Version = GetFileVersion(FullName);
  BuildTime = FormatDateTime("yyyy.mm.dd hh:nn:ss", FileDateTime(FullName));
  OnError = [this](TNvLoger*, const std::exception& E) { WriteErrorLog(E); };
}

TICTracer::~TICTracer() {
  // Stop a writer thread while this object's header and error handlers still exist.
  SetActive(false);
}

std::string TICTracer::TimeStamp(TDateTime Time) { return FormatDateTime("[yyyy.mm.dd hh:nn:ss:zzz]", Time); }

std::string TICTracer::FormatBlock(std::string_view BlockName, std::string_view Value, std::string_view Indent) {
  // Single-line values stay inline: Name "Res" with Value "ok" gives "Res: ok". In the multi-line
  // form the byte count is the length of the indented text, not of Value.
  if (Value.find("\r\n") == std::string_view::npos)
    return std::string(BlockName) + ": " + std::string(Value);
  const std::string Indented = IndentLines(Value, Indent, "\r\n");
  return std::string(BlockName) + ":#" + std::to_string(Indent.size()) + "\\" +
         std::to_string(Indented.size()) + "\r\n" + Indented;
}

std::string TICTracer::GetHeaderText() {
  return Name + ":\r\n" +
         "  LogType:      " + Name + "\r\n" +
         "  Full name:    " + FullName + "\r\n" +
         "  Version:      " + Version + "\r\n" +
         "  Build time:   " + BuildTime + "\r\n" +
         "  ID:           " + ID + "\r\n";
}

void TICTracer::WriteVersionInfo(std::string& Stream) {
  std::string Text;
  // A set OnGetHeaderText replaces GetHeaderText entirely, and the handler fills Text starting
  // from empty.
  if (OnGetHeaderText)
    OnGetHeaderText(this, Text);
  else
    Text = GetHeaderText();
  // The bridge's texts are UTF-8 already: nothing to convert for the marked file.
  Stream += TimeStamp(Now()) + "VersionInfo\\" + std::to_string(Text.size()) + "\r\n" + Text;
}

void TICTracer::Write(std::string_view Text, const void* Data, size_t Count) {
  if (!Active()) return;
  TNvLockGuard G(*this);
  if (!Active()) return;  // switched off by a failure while this call waited
  WriteBuffer(Text.data(), Text.size());
  // Without data, only Text is written and no CR LF is added.
  if (Count > 0) {
    WriteBuffer(Data, Count);
    WriteBuffer("\r\n", 2);
  }
  if (DirectWrite()) Writer().Flush();
}

std::string TICTracer::ErrorLogFileName() const {
  return ExpandConfigVars(std::string("%Temp%\\Norvik\\") + ClassName() + "\\Error.log");
}

void TICTracer::WriteErrorLog(const std::exception& E) {
  try {
    const std::string Path = ErrorLogFileName();
    // If the folder cannot be created, the message is dropped. The whole body is inside a
    // catch-all because it runs from the logger's error event, so no new exception leaves that
    // event.
    if (!ForceDirectories(ExtractFileDir(Path))) return;
    AppendTextLine(Path, TimeStamp(Now()) + "->Error write to file \"" + GetCurrentFileName() + "\" : " + E.what());
  } catch (...) {
  }
}
