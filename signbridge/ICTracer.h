// Trace logger: a log writer whose new files start with a VersionInfo record,
// and whose final write failures go to an Error.log under the temporary folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "NvDateTime.h"
#include "NvLoger.h"

class TICTracer : public TNvLoger {
 public:
  NV_CLASS_NAME(TICTracer)
  using TGetHeaderTextEvent = std::function<void(TICTracer* Sender, std::string& Text)>;

  TICTracer(std::string Name, std::string ID);
  ~TICTracer() override;

  std::string Name, ID, Version, FullName, BuildTime;
  TGetHeaderTextEvent OnGetHeaderText;

  // Appends the VersionInfo record to a new file's content.
  virtual void WriteVersionInfo(std::string& Stream);
  virtual std::string GetHeaderText();

  // Appends Text, and when Count > 0 the Count bytes of Data and CR LF, as
  // one step; in direct mode the record is in the file when this returns.
  void Write(std::string_view Text, const void* Data = nullptr, size_t Count = 0);

  // "Name: Value", or for a value with CR LF pairs the value with Indent in
  // front of every line after "Name:#<indent length>\<byte length>" CR LF.
  static std::string FormatBlock(std::string_view Name, std::string_view Value, std::string_view Indent);
  // "[yyyy.mm.dd hh:nn:ss:zzz]"
  static std::string TimeStamp(TDateTime Time);

  // Where the fallback error log of this tracer goes.
  std::string ErrorLogFileName() const;

 private:
  void WriteErrorLog(const std::exception& E);
};
