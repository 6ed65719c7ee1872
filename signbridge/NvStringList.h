// A plain list of 8-bit (UTF-8) texts with the delimited-text and line-text
// forms of the usual string list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "NvObject.h"

class TStringList : public TObject {
 public:
  NV_CLASS_NAME(TStringList)

  char Delimiter = ',';
  char QuoteChar = '"';
  bool CaseSensitive = false;  // ASCII letter case, for IndexOf

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& operator[](int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  const std::vector<std::string>& Items() const { return FItems; }

  int Add(std::string Item);
  void Delete(int Index);
  void Clear() { FItems.clear(); }
  int IndexOf(std::string_view Item) const;

  // Entries joined by Delimiter; an entry holding a character of code 32 or
  // below, the delimiter or the quote character is quoted with inner quotes
  // doubled; a single empty entry is two quote characters.
  std::string GetDelimitedText() const;
  // Read by the same rules; outside quotes characters of code 32 and below
  // also separate entries, and a trailing delimiter adds an empty entry.
  void SetDelimitedText(std::string_view Text);

  // Every entry followed by CR LF; set: lines end at CR LF, LF or CR.
  std::string GetText() const;
  void SetText(std::string_view Text);

 protected:
  std::vector<std::string> FItems;
};
