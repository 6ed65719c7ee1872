// INI file held in memory: read once at creation, changed in memory, written
// back whole by UpdateFile. Section and key names ignore ASCII letter case;
// values are taken as written (blanks around them dropped, quotes kept).
// The file is UTF-8 without byte order mark (one at the start is skipped on
// reading) with CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "NvObject.h"

class EIniFileError : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(EIniFileError)
};

class TIniFile : public TObject {
 public:
  NV_CLASS_NAME(TIniFile)
  // Reads the file when it exists; a missing or unreadable file gives an
  // empty content.
  explicit TIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }

  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Key) const;
  std::string ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const;
  // Default when absent or not a whole decimal number.
  int32_t ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const;
  // Default when absent or empty; else true exactly when the first character is "1".
  bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

  // Changes the content in memory. A value with a line break would break the
  // file's lines and is refused (EIniFileError).
  void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
  void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);
  void WriteBool(std::string_view Section, std::string_view Key, bool Value);

  // Writes the whole content to a temporary file beside the INI file and then
  // puts it in the file's place, so the file is either the old one or the new
  // one, never a part. Creates missing folders. Raises EIniFileError.
  void UpdateFile();
  // Content changed since it was last read or written to disk.
  bool Modified() const { return FModified; }
  // The content as UpdateFile writes it.
  std::string ContentText() const;

 private:
  struct TLine {
    bool IsValue = false;
    std::string Key, Value;  // for value lines
    std::string Raw;         // other lines (comments, blanks, unparsed)
  };
  struct TSection {
    std::string Name;  // empty for the lines before the first section
    bool HasHeader = false;
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(std::string_view Name) const;
  const TLine* FindLine(std::string_view Section, std::string_view Key) const;
  void Parse(std::string_view Text);

  std::string FFileName;
  std::vector<TSection> FSections;
  bool FModified = false;
};
