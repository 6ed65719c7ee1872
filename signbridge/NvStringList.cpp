/*
 * Stores entries in a vector and converts them to and from one delimited line, quoting entries
 * where needed, and to and from line-separated text.
 */
#include "NvStringList.h"

#include "NvText.h"

namespace {
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

int TStringList::Add(std::string Item) {
  FItems.push_back(std::move(Item));
  return Count() - 1;
}

void TStringList::Delete(int Index) {
  // Indexes out of range are ignored.
  if (Index < 0 || Index >= Count()) return;
  FItems.erase(FItems.begin() + Index);
}

int TStringList::IndexOf(std::string_view Item) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (CaseSensitive ? FItems[i] == Item : SameTextAscii(FItems[i], Item))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::GetDelimitedText() const {
  // Written as two quote characters so that reading it back gives one empty entry instead of none.
  if (FItems.size() == 1 && FItems[0].empty()) return std::string(2, QuoteChar);
  std::string r;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) r += Delimiter;
    const std::string& s = FItems[i];
    bool Quote = false;
    for (char c : s) {
      // With the defaults, entries a b and c give "a b",c, and the entry x"y gives "x""y".
      if (static_cast<unsigned char>(c) <= 32 || c == Delimiter || c == QuoteChar) {
        Quote = true;
        break;
      }
    }
    if (!Quote) {
      r += s;
      continue;
    }
    r += QuoteChar;
    for (char c : s) {
      r += c;
      if (c == QuoteChar) r += c;
    }
    r += QuoteChar;
  }
  return r;
}

void TStringList::SetDelimitedText(std::string_view Text) {
  FItems.clear();
  Text = Text.substr(0, Text.find('\0'));  // a zero character ends the text
  size_t p = 0;
  const size_t n = Text.size();
  while (p < n && IsBlank(Text[p])) ++p;
  // Example: a b,,c, reads as a, b, an empty entry, c and a final empty entry. Blanks split
  // entries, two delimiters enclose an empty one, and a trailing delimiter adds one.
  while (p < n) {
    std::string s;
    if (Text[p] == QuoteChar) {
      // Quoted entry: doubled quotes stand for one; an unclosed quote runs to the end.
      ++p;
      while (p < n) {
        if (Text[p] == QuoteChar) {
          if (p + 1 < n && Text[p + 1] == QuoteChar) {
            s += QuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += Text[p++];
      }
    } else {
      size_t b = p;
      while (p < n && static_cast<unsigned char>(Text[p]) > 32 && Text[p] != Delimiter) ++p;
      s.assign(Text.substr(b, p - b));
    }
    FItems.push_back(std::move(s));
    while (p < n && IsBlank(Text[p])) ++p;
    if (p < n && Text[p] == Delimiter) {
      if (p + 1 == n) FItems.emplace_back();
      do {
        ++p;
      } while (p < n && IsBlank(Text[p]));
    }
  }
}

std::string TStringList::GetText() const {
  std::string r;
  for (const std::string& s : FItems) {
    r += s;
    r += "\r\n";
  }
  return r;
}

void TStringList::SetText(std::string_view Text) {
  FItems.clear();
  size_t p = 0;
  while (p < Text.size()) {
    // CR, LF and CR LF each end one line; a final line break adds no empty entry, and empty text
    // gives no entries.
    size_t e = Text.find_first_of("\r\n", p);
    if (e == std::string_view::npos) {
      FItems.emplace_back(Text.substr(p));
      break;
    }
    FItems.emplace_back(Text.substr(p, e - p));
    p = e + 1;
    if (Text[e] == '\r' && p < Text.size() && Text[p] == '\n') ++p;
  }
}
