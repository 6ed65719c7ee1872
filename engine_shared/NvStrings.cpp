/*
 * Implements TNvANSIStrings, a list of byte strings with attached objects, and TNvANSIStringList,
 * a concrete list stored in a vector with optional sorting, duplicate handling and ownership of
 * its objects. TNvANSIStrings builds its text forms (lines, delimited text, name=value pairs) on a
 * few primitives it calls, such as Get, GetCount, Insert, Delete, GetObject and PutObject, which
 * TNvANSIStringList supplies. Batch operations wrap their work in BeginUpdate/EndUpdate through
 * TUpdateGuard, and TNvANSIStringList raises its OnChanging/OnChange handlers only outside
 * updates. The buffered string classes append into a preallocated buffer and track the used length
 * with a one-based CurPos.
 */
#include "NvStrings.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {
const char kListIndexError[] = "List index out of bounds (%d)";
const char kListCapacityError[] = "List capacity out of bounds (%d)";
const char kSortedListError[] = "Operation not allowed on sorted list";
const char kDuplicateString[] = "String list does not allow duplicates";
const char kArrayLengthsDiffer[] = "Length of Strings and Objects arrays must be equal";
const int32_t kDefaultBuffSizeIncrement = 102400;

// Locale comparison in the ANSI code page: below 0, 0 or above 0.
int32_t AnsiCompare(const std::string& S1, const std::string& S2, bool IgnoreCase) {
  // CompareStringA returns 1, 2 or 3 for less, equal and greater, so subtracting 2 gives -1, 0 or
  // 1.
  return CompareStringA(LOCALE_USER_DEFAULT, IgnoreCase ? NORM_IGNORECASE : 0, S1.data(),
                        static_cast<int>(S1.size()), S2.data(), static_cast<int>(S2.size())) -
         2;
}

// Control characters and space count as blank; zero does not.
bool IsBlank(unsigned char C) { return C >= 1 && C <= 32; }

// Keeps a list inside BeginUpdate/EndUpdate for the life of the guard.
class TUpdateGuard {
 public:
  // The destructor ends the update even when the guarded code throws.
  explicit TUpdateGuard(TNvANSIStrings& Strings) : FStrings(Strings) { FStrings.BeginUpdate(); }
  ~TUpdateGuard() { FStrings.EndUpdate(); }
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

 private:
  TNvANSIStrings& FStrings;
};
}  // namespace

// --- TNvANSIStringsEnumerator ---------------------------------------------

bool TNvANSIStringsEnumerator::MoveNext() {
  // The count is read on each call, so items added or removed during the loop change where it
  // stops.
  if (FIndex >= FStrings->GetCount() - 1) return false;
  ++FIndex;
  return true;
}

std::string TNvANSIStringsEnumerator::GetCurrent() const { return FStrings->Get(FIndex); }

// --- TNvANSIStrings ---------------------------------------------------------

void TNvANSIStrings::Assign(const TNvANSIStrings& Source) {
  // Assigning a list to itself would clear the source before copying it, so it returns at once.
  if (&Source == this) return;
  TUpdateGuard update(*this);
  Clear();
  // FDefined is copied together with the settings, so a default the source never set stays unset
  // here too.
  FDefined = Source.FDefined;
  FNameValueSeparator = Source.FNameValueSeparator;
  FQuoteChar = Source.FQuoteChar;
  FDelimiter = Source.FDelimiter;
  FLineBreak = Source.FLineBreak;
  FStrictDelimiter = Source.FStrictDelimiter;
  AddStrings(Source);
}

TObject* TNvANSIStrings::GetObject(int32_t) const { return nullptr; }

std::string TNvANSIStrings::GetTextStr() const {
  const std::string lb = CurrentLineBreak();
  std::string out;
  const int32_t n = GetCount();
  // Every line, the last one included, is followed by the line break. With the default break, "a"
  // and "b" give "a\r\nb\r\n".
  for (int32_t i = 0; i < n; ++i) {
    out += Get(i);
    out += lb;
  }
  return out;
}

void TNvANSIStrings::Put(int32_t Index, const std::string& S) {
  // Keeps the item's object by deleting the item and reinserting it at the same index;
  // TNvANSIStringList overrides this.
  TObject* obj = GetObject(Index);
  Delete(Index);
  InsertObject(Index, S, obj);
}

void TNvANSIStrings::PutObject(int32_t, TObject*) {}
void TNvANSIStrings::SetCapacity(int32_t) {}
void TNvANSIStrings::SetUpdateState(bool) {}

void TNvANSIStrings::SetTextStr(const std::string& Value) {
  TUpdateGuard update(*this);
  Clear();
  const std::string lb = GetLineBreak();
  const size_t len = Value.size();
  // A final line break adds no empty line. For example, "a\r\rb" gives "a", "" and "b".
  if (lb == "\r\n") {
    // CR LF, LF alone and CR alone each end a line.
    size_t p = 0;
    while (p < len) {
      size_t start = p;
      while (p < len && Value[p] != '\r' && Value[p] != '\n') ++p;
      Add(Value.substr(start, p - start));
      if (p < len && Value[p] == '\r') ++p;
      if (p < len && Value[p] == '\n') ++p;
    }
  } else if (!lb.empty()) {
    size_t p = 0;
    while (p < len) {
      // A custom break splits at each exact occurrence, and a text that ends in the break adds no
      // empty last line.
      size_t hit = Value.find(lb, p);
      if (hit == std::string::npos) {
        Add(Value.substr(p));
        break;
      }
      Add(Value.substr(p, hit - p));
      p = hit + lb.size();
    }
  } else if (len != 0) {
    Add(Value);
  }
}

int32_t TNvANSIStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  return AnsiCompare(S1, S2, true);
}

int32_t TNvANSIStrings::Add(const std::string& S) {
  const int32_t index = GetCount();
  Insert(index, S);
  return index;
}

int32_t TNvANSIStrings::AddObject(const std::string& S, TObject* AObject) {
  const int32_t index = Add(S);
  PutObject(index, AObject);
  return index;
}

void TNvANSIStrings::AddStrings(const TNvANSIStrings& Strings) {
  TUpdateGuard update(*this);
  const int32_t n = Strings.GetCount();
  for (int32_t i = 0; i < n; ++i) AddObject(Strings.Get(i), Strings.GetObject(i));
}

void TNvANSIStrings::AddStrings(const std::vector<std::string>& Strings) {
  TUpdateGuard update(*this);
  for (const std::string& s : Strings) Add(s);
}

void TNvANSIStrings::AddStrings(const std::vector<std::string>& Strings,
                                const std::vector<TObject*>& Objects) {
  if (Strings.size() != Objects.size()) throw EArgumentOutOfRangeException(kArrayLengthsDiffer);
  TUpdateGuard update(*this);
  for (size_t i = 0; i < Strings.size(); ++i) AddObject(Strings[i], Objects[i]);
}

void TNvANSIStrings::Exchange(int32_t Index1, int32_t Index2) {
  TUpdateGuard update(*this);
  std::string s = Get(Index1);
  TObject* o = GetObject(Index1);
  Put(Index1, Get(Index2));
  PutObject(Index1, GetObject(Index2));
  Put(Index2, s);
  PutObject(Index2, o);
}

char* TNvANSIStrings::GetText() const {
  const std::string text = GetTextStr();
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  // The caller frees the block with std::free; it includes the terminator.
  if (out == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

int32_t TNvANSIStrings::IndexOf(const std::string& S) const {
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i)
    if (CompareStrings(Get(i), S) == 0) return i;
  return -1;
}

int32_t TNvANSIStrings::IndexOfName(const std::string& Name) const {
  const std::string sep = CurrentNameValueSeparator();
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i) {
    const std::string s = Get(i);
    // The name is the text before the first separator. It is compared through CompareStrings, so
    // case is ignored in the base class.
    const size_t p = s.find(sep);
    if (p != std::string::npos && CompareStrings(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

int32_t TNvANSIStrings::IndexOfObject(const TObject* AObject) const {
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i)
    if (GetObject(i) == AObject) return i;
  return -1;
}

void TNvANSIStrings::InsertObject(int32_t Index, const std::string& S, TObject* AObject) {
  Insert(Index, S);
  PutObject(Index, AObject);
}

void TNvANSIStrings::LoadFromFile(const std::wstring& FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TNvANSIStrings::LoadFromStream(TStream& Stream) {
  TUpdateGuard update(*this);
  const int64_t size = Stream.GetSize() - Stream.GetPosition();
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (!text.empty()) Stream.ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
  SetTextStr(text);
}

void TNvANSIStrings::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  TUpdateGuard update(*this);
  const std::string s = Get(CurIndex);
  TObject* o = GetObject(CurIndex);
  PutObject(CurIndex, nullptr);  // so that an owning list does not free it
  Delete(CurIndex);
  InsertObject(NewIndex, s, o);
}

void TNvANSIStrings::SaveToFile(const std::wstring& FileName) const {
  TFileStream stream(FileName, fmCreate);
  SaveToStream(stream);
}

void TNvANSIStrings::SaveToStream(TStream& Stream) const {
  const std::string text = GetTextStr();
  if (!text.empty()) Stream.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

void TNvANSIStrings::SetText(const char* Text) { SetTextStr(Text != nullptr ? Text : ""); }

void TNvANSIStrings::BeginUpdate() {
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TNvANSIStrings::EndUpdate() {
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

bool TNvANSIStrings::Equals(const TNvANSIStrings& Strings) const {
  const int32_t n = GetCount();
  if (n != Strings.GetCount()) return false;
  for (int32_t i = 0; i < n; ++i)
    if (Get(i) != Strings.Get(i)) return false;
  return true;
}

std::string TNvANSIStrings::GetName(int32_t Index) const {
  const std::string s = Get(Index);
  const size_t p = s.find(CurrentNameValueSeparator());
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TNvANSIStrings::GetValue(const std::string& Name) const {
  const int32_t i = IndexOfName(Name);
  if (i < 0) return std::string();
  const std::string s = Get(i);
  // The value starts after the length of Name plus the separator. An entry with nothing after the
  // separator gives an empty string.
  const size_t from = Name.size() + CurrentNameValueSeparator().size();
  return from < s.size() ? s.substr(from) : std::string();
}

void TNvANSIStrings::SetValue(const std::string& Name, const std::string& Value) {
  int32_t i = IndexOfName(Name);
  // An empty value deletes the entry. An absent name first appends a placeholder, which Put then
  // overwrites.
  if (!Value.empty()) {
    if (i < 0) i = Add(std::string());
    Put(i, Name + GetNameValueSeparator() + Value);
  } else if (i >= 0) {
    Delete(i);
  }
}

std::string TNvANSIStrings::GetValueFromIndex(int32_t Index) const {
  if (Index < 0) return std::string();
  const std::string s = Get(Index);
  const std::string sep = CurrentNameValueSeparator();
  const size_t p = s.find(sep);
  return p == std::string::npos ? std::string() : s.substr(p + sep.size());
}

void TNvANSIStrings::SetValueFromIndex(int32_t Index, const std::string& Value) {
  if (!Value.empty()) {
    // A negative Index appends an empty item. Its name is empty, so the item becomes the separator
    // followed by Value.
    if (Index < 0) Index = Add(std::string());
    Put(Index, GetName(Index) + GetNameValueSeparator() + Value);
  } else if (Index >= 0) {
    Delete(Index);
  }
}

std::vector<std::string> TNvANSIStrings::ToStringArray() const {
  std::vector<std::string> out;
  const int32_t n = GetCount();
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out.push_back(Get(i));
  return out;
}

std::vector<TObject*> TNvANSIStrings::ToObjectArray() const {
  std::vector<TObject*> out;
  const int32_t n = GetCount();
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out.push_back(GetObject(i));
  return out;
}

std::string TNvANSIStrings::GetDelimitedText() {
  const int32_t n = GetCount();
  const char quote = GetQuoteChar();
  const char delim = GetDelimiter();
  const bool strict = GetStrictDelimiter();
  // A single empty item is written as two quotes, so parsing gives one empty item back rather than
  // none.
  if (n == 1 && Get(0).empty()) return std::string(2, quote);
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    const std::string s = Get(i);
    bool needQuote = false;
    // An item is quoted when it holds a zero byte, the quote, the delimiter or, unless strict, any
    // byte from 1 to 32. For example, items ab, c"d and x y give ab,"c""d","x y".
    for (unsigned char c : s) {
      if (c == 0 || c == static_cast<unsigned char>(quote) ||
          c == static_cast<unsigned char>(delim) || (!strict && IsBlank(c))) {
        needQuote = true;
        break;
      }
    }
    if (i > 0) out += delim;
    if (needQuote) {
      out += quote;
      for (char c : s) {
        // A quote inside the item is doubled.
        if (c == quote) out += quote;
        out += c;
      }
      out += quote;
    } else {
      out += s;
    }
  }
  return out;
}

void TNvANSIStrings::SetDelimitedText(const std::string& Value) {
  TUpdateGuard update(*this);
  Clear();
  const char quote = GetQuoteChar();
  const char delim = GetDelimiter();
  const bool strict = GetStrictDelimiter();
  // A zero byte ends the text, as it would a C string.
  const size_t len = std::strlen(Value.c_str());
  auto at = [&](size_t p) -> unsigned char {
    return p < len ? static_cast<unsigned char>(Value[p]) : 0;
  };
  size_t p = 0;
  if (!strict)
    while (IsBlank(at(p))) ++p;
  while (at(p) != 0) {
    std::string piece;
    // Inside quotes, a doubled quote stands for one quote and the first single quote closes the
    // piece. Text right after the closing quote starts a new piece, so "ab"cd gives ab and cd.
    if (Value[p] == quote) {
      ++p;
      while (at(p) != 0) {
        if (Value[p] == quote) {
          if (at(p + 1) == static_cast<unsigned char>(quote)) {
            piece += quote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        piece += Value[p++];
      }
    } else {
      const size_t start = p;
      while (at(p) != 0 && Value[p] != delim && (strict || at(p) > 32)) ++p;
      piece = Value.substr(start, p - start);
    }
    Add(piece);
    if (!strict)
      while (IsBlank(at(p))) ++p;
    if (at(p) != 0 && Value[p] == delim) {
      // A delimiter at the very end adds an empty last item, so "a," gives a and an empty item.
      if (at(p + 1) == 0) Add(std::string());
      ++p;
      if (!strict)
        while (IsBlank(at(p))) ++p;
    }
  }
}

std::string TNvANSIStrings::GetCommaText() {
  // The fields and FDefined are saved so the temporary comma and quote are not kept as set. They
  // are restored on both the normal and the exception path.
  const uint32_t defined = FDefined;
  const char delim = FDelimiter;
  const char quote = FQuoteChar;
  SetDelimiter(',');
  SetQuoteChar('"');
  std::string out;
  try {
    out = GetDelimitedText();
  } catch (...) {
    FDelimiter = delim;
    FQuoteChar = quote;
    FDefined = defined;
    throw;
  }
  FDelimiter = delim;
  FQuoteChar = quote;
  FDefined = defined;
  return out;
}

void TNvANSIStrings::SetCommaText(const std::string& Value) {
  const uint32_t defined = FDefined;
  const char delim = FDelimiter;
  const char quote = FQuoteChar;
  SetDelimiter(',');
  SetQuoteChar('"');
  try {
    SetDelimitedText(Value);
  } catch (...) {
    FDelimiter = delim;
    FQuoteChar = quote;
    FDefined = defined;
    throw;
  }
  FDelimiter = delim;
  FQuoteChar = quote;
  FDefined = defined;
}

char TNvANSIStrings::GetDelimiter() {
  // Each getter fills in its default the first time (",", "\r\n", the double quote, "=", not
  // strict) and marks it as set in FDefined. Each setter marks its flag even when the value is
  // unchanged.
  if (!(FDefined & sdDelimiter)) SetDelimiter(',');
  return FDelimiter;
}

void TNvANSIStrings::SetDelimiter(char Value) {
  if (FDelimiter != Value || !(FDefined & sdDelimiter)) {
    FDefined |= sdDelimiter;
    FDelimiter = Value;
  }
}

std::string TNvANSIStrings::GetLineBreak() {
  if (!(FDefined & sdLineBreak)) SetLineBreak("\r\n");
  return FLineBreak;
}

void TNvANSIStrings::SetLineBreak(const std::string& Value) {
  if (FLineBreak != Value || !(FDefined & sdLineBreak)) {
    FDefined |= sdLineBreak;
    FLineBreak = Value;
  }
}

char TNvANSIStrings::GetQuoteChar() {
  if (!(FDefined & sdQuoteChar)) SetQuoteChar('"');
  return FQuoteChar;
}

void TNvANSIStrings::SetQuoteChar(char Value) {
  if (FQuoteChar != Value || !(FDefined & sdQuoteChar)) {
    FDefined |= sdQuoteChar;
    FQuoteChar = Value;
  }
}

std::string TNvANSIStrings::GetNameValueSeparator() {
  if (!(FDefined & sdNameValueSeparator)) SetNameValueSeparator("=");
  return FNameValueSeparator;
}

void TNvANSIStrings::SetNameValueSeparator(const std::string& Value) {
  if (FNameValueSeparator != Value || !(FDefined & sdNameValueSeparator)) {
    FDefined |= sdNameValueSeparator;
    FNameValueSeparator = Value;
  }
}

bool TNvANSIStrings::GetStrictDelimiter() {
  if (!(FDefined & sdStrictDelimiter)) SetStrictDelimiter(false);
  return FStrictDelimiter;
}

void TNvANSIStrings::SetStrictDelimiter(bool Value) {
  if (FStrictDelimiter != Value || !(FDefined & sdStrictDelimiter)) {
    FDefined |= sdStrictDelimiter;
    FStrictDelimiter = Value;
  }
}

// --- TNvANSIStringList ------------------------------------------------------

TNvANSIStringList::~TNvANSIStringList() {
  // The handlers are cleared first, so destruction raises no events. Owned objects are freed only
  // after the list is empty.
  FOnChange = nullptr;
  FOnChanging = nullptr;
  std::vector<TObject*> owned;
  if (FOwnsObject)
    for (int32_t i = 0; i < FCount; ++i) owned.push_back(FList[static_cast<size_t>(i)].FObject);
  FList.clear();
  FCount = 0;
  for (TObject* o : owned) delete o;
}

void TNvANSIStringList::CheckIndex(int32_t Index) const {
  // The message includes the offending index.
  if (Index < 0 || Index >= FCount) throw EStringListError(FormatA(kListIndexError, Index));
}

void TNvANSIStringList::Assign(const TNvANSIStrings& Source) {
  TNvANSIStrings::Assign(Source);
  // The items are copied under this list's own sorted and duplicates settings; only then are the
  // source's flags copied.
  if (auto* list = dynamic_cast<const TNvANSIStringList*>(&Source)) {
    FCaseSensitive = list->FCaseSensitive;
    FDuplicates = list->FDuplicates;
    FSorted = list->FSorted;
  }
}

std::string TNvANSIStringList::Get(int32_t Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)].FString;
}

TObject* TNvANSIStringList::GetObject(int32_t Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)].FObject;
}

void TNvANSIStringList::Put(int32_t Index, const std::string& S) {
  // Replacing a string in a sorted list could break its order, so it is refused.
  if (FSorted) throw EStringListError(kSortedListError);
  CheckIndex(Index);
  Changing();
  FList[static_cast<size_t>(Index)].FString = S;
  Changed();
}

void TNvANSIStringList::PutObject(int32_t Index, TObject* AObject) {
  CheckIndex(Index);
  Changing();
  FList[static_cast<size_t>(Index)].FObject = AObject;
  Changed();
}

void TNvANSIStringList::SetCapacity(int32_t NewCapacity) {
  // Slots beyond FCount hold default items, and the capacity can never drop below the count.
  if (NewCapacity < FCount) throw EStringListError(FormatA(kListCapacityError, NewCapacity));
  FList.resize(static_cast<size_t>(NewCapacity));
  FCapacity = NewCapacity;
}

void TNvANSIStringList::SetUpdateState(bool Updating) {
  // BeginUpdate calls this before raising its count from zero, and EndUpdate calls it after
  // lowering the count back to zero. This maps those two moments onto Changing and Changed.
  if (Updating)
    Changing();
  else
    Changed();
}

int32_t TNvANSIStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  return AnsiCompare(S1, S2, !FCaseSensitive);
}

int32_t TNvANSIStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

int32_t TNvANSIStringList::AddObject(const std::string& S, TObject* AObject) {
  int32_t index = 0;
  if (!FSorted) {
    index = FCount;
  } else if (Find(S, index)) {
    switch (FDuplicates) {
      case dupIgnore: return index;
      case dupError: throw EStringListError(kDuplicateString);
      case dupAccept: break;
    }
  }
  InsertItem(index, S, AObject);
  return index;
}

void TNvANSIStringList::Clear() {
  // An empty list returns at once and raises no events.
  if (FCount == 0) return;
  Changing();
  std::vector<TObject*> owned;
  if (FOwnsObject)
    for (int32_t i = 0; i < FCount; ++i) owned.push_back(FList[static_cast<size_t>(i)].FObject);
  // FCount is zeroed before SetCapacity(0), because SetCapacity raises when the capacity would
  // fall below the count.
  FCount = 0;
  SetCapacity(0);
  for (TObject* o : owned) delete o;
  Changed();
}

void TNvANSIStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  Changing();
  TObject* owned = FOwnsObject ? FList[static_cast<size_t>(Index)].FObject : nullptr;
  for (int32_t i = Index; i < FCount - 1; ++i)
    FList[static_cast<size_t>(i)] = std::move(FList[static_cast<size_t>(i) + 1]);
  --FCount;
  // The vacated last slot is reset so it holds no string or object.
  FList[static_cast<size_t>(FCount)] = TNvANSIStringItem();
  delete owned;
  Changed();
}

void TNvANSIStringList::ExchangeItems(int32_t Index1, int32_t Index2) {
  // Does no index checks and raises no events; QuickSort and Exchange use it.
  std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

void TNvANSIStringList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  ExchangeItems(Index1, Index2);
  Changed();
}

int32_t TNvANSIStringList::IndexOf(const std::string& S) const {
  if (!FSorted) return TNvANSIStrings::IndexOf(S);
  int32_t index;
  return Find(S, index) ? index : -1;
}

void TNvANSIStringList::Insert(int32_t Index, const std::string& S) {
  InsertObject(Index, S, nullptr);
}

void TNvANSIStringList::InsertObject(int32_t Index, const std::string& S, TObject* AObject) {
  if (FSorted) throw EStringListError(kSortedListError);
  // Index may equal FCount, which appends.
  if (Index < 0 || Index > FCount) throw EStringListError(FormatA(kListIndexError, Index));
  InsertItem(Index, S, AObject);
}

void TNvANSIStringList::Grow() {
  int32_t delta;
  // The capacity grows by a quarter above 64 slots, by 16 above 8, and by 4 otherwise: 0, 4, 8,
  // 12, 28, 44, 60, 76, 95.
  if (FCapacity > 64)
    delta = FCapacity / 4;
  else if (FCapacity > 8)
    delta = 16;
  else
    delta = 4;
  SetCapacity(FCapacity + delta);
}

void TNvANSIStringList::InsertItem(int32_t Index, const std::string& S, TObject* AObject) {
  Changing();
  // Changing fires before the slots move, and the items from Index upward shift up one slot.
  if (FCount == FCapacity) Grow();
  for (int32_t i = FCount; i > Index; --i)
    FList[static_cast<size_t>(i)] = std::move(FList[static_cast<size_t>(i) - 1]);
  FList[static_cast<size_t>(Index)].FString = S;
  FList[static_cast<size_t>(Index)].FObject = AObject;
  ++FCount;
  Changed();
}

void TNvANSIStringList::Changed() {
  if (UpdateCount() == 0 && FOnChange) FOnChange(this);
}

void TNvANSIStringList::Changing() {
  if (UpdateCount() == 0 && FOnChanging) FOnChanging(this);
}

bool TNvANSIStringList::Find(const std::string& S, int32_t& Index) const {
  bool result = false;
  int32_t low = 0;
  int32_t high = FCount - 1;
  while (low <= high) {
    // When S is absent, Index gets the insertion point. For example, for "a", "c" and S = "b":
    // middle 0 gives low 1, middle 1 gives high 0, and Index is 1.
    const int32_t middle = static_cast<int32_t>(static_cast<uint32_t>(low + high) >> 1);
    const int32_t c = CompareStrings(FList[static_cast<size_t>(middle)].FString, S);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) {
        result = true;
        // Without dupAccept the search stops at the first equal item it meets. With dupAccept it
        // keeps searching leftward to the first of the equal items.
        if (FDuplicates != dupAccept) low = middle;
      }
    }
  }
  Index = low;
  return result;
}

void TNvANSIStringList::Sort() {
  CustomSort([](TNvANSIStringList* List, int32_t Index1, int32_t Index2) {
    return List->CompareStrings(List->FList[static_cast<size_t>(Index1)].FString,
                                List->FList[static_cast<size_t>(Index2)].FString);
  });
}

void TNvANSIStringList::CustomSort(const TANSIStringListSortCompare& Compare) {
  // A sorted list is left alone, which is why SetSorted sorts before setting FSorted.
  if (FSorted || FCount < 2) return;
  Changing();
  QuickSort(0, FCount - 1, Compare);
  Changed();
}

void TNvANSIStringList::QuickSort(int32_t L, int32_t R, const TANSIStringListSortCompare& Compare) {
  int32_t i;
  do {
    i = L;
    int32_t j = R;
    // p is the pivot index and follows the pivot item when that item is exchanged. The left part
    // is sorted by recursion, the right part by the next pass of the outer loop.
    int32_t p = static_cast<int32_t>(static_cast<uint32_t>(L + R) >> 1);
    do {
      while (Compare(this, i, p) < 0) ++i;
      while (Compare(this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (L < j) QuickSort(L, j, Compare);
    L = i;
  } while (i < R);
}

void TNvANSIStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  if (Value) Sort();
  FSorted = Value;
}

void TNvANSIStringList::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  if (FSorted) {
    // Re-sorts the list with the new comparison.
    SetSorted(false);
    SetSorted(true);
  }
}

// --- Buffered strings -------------------------------------------------------

namespace {
template <typename Str>
void GrowAndAppend(Str& Storage, int32_t& CurPos, int32_t Increment, const Str& Value) {
  // CurPos is the one-based position of the next character, so CurPos - 1 characters are in use
  // and Storage.size() is the capacity. When the free room (capacity - CurPos + 1) is too small,
  // the buffer grows by the value's length plus Increment. For example, capacity 102400 with
  // 102399 used and 5 to add grows to 204805. replace then overwrites exactly len characters, so
  // the size stays equal to the capacity.
  if (Value.empty()) return;
  const int32_t len = static_cast<int32_t>(Value.size());
  const int32_t capacity = static_cast<int32_t>(Storage.size());
  if (len > capacity - CurPos + 1) Storage.resize(static_cast<size_t>(len + capacity + Increment));
  Storage.replace(static_cast<size_t>(CurPos - 1), Value.size(), Value);
  CurPos += len;
}

template <typename Str>
void ResizeUsed(Str& Storage, int32_t& CurPos, int32_t Value) {
  Storage.resize(static_cast<size_t>(Value < 0 ? 0 : Value));
  // Shortening the buffer below the used length leaves Value characters in use.
  if (Value < CurPos) CurPos = Value + 1;
}
}  // namespace

TNvBufferedString::TNvBufferedString() {
  // The increment is set before ClearBufferedString, so the first buffer has that length.
  FBuffSizeIncrement = kDefaultBuffSizeIncrement;
  ClearBufferedString();
}

void TNvBufferedString::AddToBufferedString(const std::wstring& Value) {
  GrowAndAppend(FBufferedString, CurPos, FBuffSizeIncrement, Value);
}

void TNvBufferedString::ClearBufferedString() {
  FBufferedString.resize(static_cast<size_t>(FBuffSizeIncrement));
  CurPos = 1;
}

std::wstring TNvBufferedString::GetBufferedString() const {
  return FBufferedString.substr(0, static_cast<size_t>(CurPos - 1));
}

void TNvBufferedString::SetBufferedString(const std::wstring& Value) {
  // The storage becomes exactly Value with no spare room, so the next append grows it.
  FBufferedString = Value;
  CurPos = static_cast<int32_t>(Value.size()) + 1;
}

void TNvBufferedString::SetCurrentBufferSize(int32_t Value) {
  ResizeUsed(FBufferedString, CurPos, Value);
}

void TNvBufferedString::SetBuffSizeIncrement(int32_t Value) {
  // Values below 1 restore the default increment.
  FBuffSizeIncrement = Value < 1 ? kDefaultBuffSizeIncrement : Value;
}

TNvBufferedAnsiString::TNvBufferedAnsiString() {
  FBuffSizeIncrement = kDefaultBuffSizeIncrement;
  ClearBufferedString();
}

void TNvBufferedAnsiString::AddToBufferedString(const std::string& Value) {
  GrowAndAppend(FBufferedString, CurPos, FBuffSizeIncrement, Value);
}

void TNvBufferedAnsiString::ClearBufferedString() {
  FBufferedString.resize(static_cast<size_t>(FBuffSizeIncrement));
  CurPos = 1;
}

void TNvBufferedAnsiString::SaveToStream(TStream& Stream) const {
  // Writes only the used part, through Write, so a short write raises nothing.
  if (CurPos - 1 > 0) Stream.Write(FBufferedString.data(), CurPos - 1);
}

std::string TNvBufferedAnsiString::GetBufferedString() const {
  return FBufferedString.substr(0, static_cast<size_t>(CurPos - 1));
}

void TNvBufferedAnsiString::SetBufferedString(const std::string& Value) {
  FBufferedString = Value;
  CurPos = static_cast<int32_t>(Value.size()) + 1;
}

void TNvBufferedAnsiString::SetCurrentBufferSize(int32_t Value) {
  ResizeUsed(FBufferedString, CurPos, Value);
}

void TNvBufferedAnsiString::SetBuffSizeIncrement(int32_t Value) {
  FBuffSizeIncrement = Value < 1 ? kDefaultBuffSizeIncrement : Value;
}

std::wstring BooleanToText(bool Value) { return Value ? L"TRUE" : L"FALSE"; }
