#pragma once
// Lists of 8-bit strings (text in the system's ANSI code page) with optional
// objects, kept as 8-bit text end to end, and the append buffers used to build
// long reports.
#include <windows.h>
// wingdi.h maps GetObject to GetObjectW; the lists have a method of that name.
#undef GetObject

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NvStreams.h"
#include "SysUtils.h"

NV_DECLARE_EXCEPTION(EStringListError, Exception);

enum TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// Which of the list's text settings have been given a value.
enum TStringsDefined : uint32_t {
  sdDelimiter = 1,
  sdQuoteChar = 2,
  sdNameValueSeparator = 4,
  sdLineBreak = 8,
  sdStrictDelimiter = 16,
};

class TNvANSIStrings;
class TNvANSIStringList;
using TNotifyEvent = std::function<void(TNvANSIStrings* Sender)>;
using TANSIStringListSortCompare =
    std::function<int(TNvANSIStringList* List, int32_t Index1, int32_t Index2)>;

class TNvANSIStringsEnumerator {
 public:
  explicit TNvANSIStringsEnumerator(const TNvANSIStrings* Strings) : FStrings(Strings) {}
  bool MoveNext();
  std::string GetCurrent() const;

 private:
  int32_t FIndex = -1;
  const TNvANSIStrings* FStrings;
};

// Abstract list of 8-bit strings; the shared operations work through the
// virtual ones, so they serve any descendant.
class TNvANSIStrings {
 public:
  virtual ~TNvANSIStrings() = default;
  TNvANSIStrings() = default;
  TNvANSIStrings(const TNvANSIStrings&) = delete;
  TNvANSIStrings& operator=(const TNvANSIStrings&) = delete;

  virtual void Assign(const TNvANSIStrings& Source);
  virtual std::string Get(int32_t Index) const = 0;
  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual int32_t GetCount() const = 0;
  virtual TObject* GetObject(int32_t Index) const;
  virtual std::string GetTextStr() const;
  virtual void Put(int32_t Index, const std::string& S);
  virtual void PutObject(int32_t Index, TObject* AObject);
  virtual void SetCapacity(int32_t NewCapacity);
  virtual void SetTextStr(const std::string& Value);
  virtual void SetUpdateState(bool Updating);
  virtual int32_t CompareStrings(const std::string& S1, const std::string& S2) const;
  virtual int32_t Add(const std::string& S);
  virtual int32_t AddObject(const std::string& S, TObject* AObject);
  virtual void AddStrings(const TNvANSIStrings& Strings);
  virtual void Clear() = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Exchange(int32_t Index1, int32_t Index2);
  // A new zero-terminated copy of the text; the caller frees it with free().
  virtual char* GetText() const;
  virtual int32_t IndexOf(const std::string& S) const;
  virtual int32_t IndexOfName(const std::string& Name) const;
  virtual int32_t IndexOfObject(const TObject* AObject) const;
  virtual void Insert(int32_t Index, const std::string& S) = 0;
  virtual void InsertObject(int32_t Index, const std::string& S, TObject* AObject);
  virtual void LoadFromFile(const std::wstring& FileName);
  virtual void LoadFromStream(TStream& Stream);
  virtual void Move(int32_t CurIndex, int32_t NewIndex);
  virtual void SaveToFile(const std::wstring& FileName) const;
  virtual void SaveToStream(TStream& Stream) const;
  virtual void SetText(const char* Text);

  void Append(const std::string& S) { Add(S); }
  void AddStrings(const std::vector<std::string>& Strings);
  // Raises EArgumentOutOfRangeException when the arrays differ in length.
  void AddStrings(const std::vector<std::string>& Strings, const std::vector<TObject*>& Objects);
  void BeginUpdate();
  void EndUpdate();
  // Same count and byte-for-byte equal strings; objects are not compared.
  bool Equals(const TNvANSIStrings& Strings) const;
  TNvANSIStringsEnumerator GetEnumerator() const { return TNvANSIStringsEnumerator(this); }

  std::string GetName(int32_t Index) const;
  std::string GetValue(const std::string& Name) const;
  void SetValue(const std::string& Name, const std::string& Value);
  std::string GetValueFromIndex(int32_t Index) const;
  void SetValueFromIndex(int32_t Index, const std::string& Value);
  std::vector<std::string> ToStringArray() const;
  std::vector<TObject*> ToObjectArray() const;

  int32_t Count() const { return GetCount(); }
  std::string operator[](int32_t Index) const { return Get(Index); }

  std::string GetCommaText();
  void SetCommaText(const std::string& Value);
  std::string GetDelimitedText();
  void SetDelimitedText(const std::string& Value);

  // Text settings: reading one that was never given assigns its default first.
  char GetDelimiter();
  void SetDelimiter(char Value);
  std::string GetLineBreak();
  void SetLineBreak(const std::string& Value);
  char GetQuoteChar();
  void SetQuoteChar(char Value);
  std::string GetNameValueSeparator();
  void SetNameValueSeparator(const std::string& Value);
  bool GetStrictDelimiter();
  void SetStrictDelimiter(bool Value);
  uint32_t GetDefined() const { return FDefined; }

 protected:
  int32_t UpdateCount() const { return FUpdateCount; }
  // Line break in force, without marking it defined (for const readers).
  std::string CurrentLineBreak() const {
    return (FDefined & sdLineBreak) ? FLineBreak : std::string("\r\n");
  }
  std::string CurrentNameValueSeparator() const {
    return (FDefined & sdNameValueSeparator) ? FNameValueSeparator : std::string("=");
  }

 private:
  uint32_t FDefined = 0;
  char FDelimiter = ',';
  std::string FLineBreak = "\r\n";
  char FQuoteChar = '"';
  std::string FNameValueSeparator = "=";
  bool FStrictDelimiter = false;
  int32_t FUpdateCount = 0;
};

struct TNvANSIStringItem {
  std::string FString;
  TObject* FObject = nullptr;
};
using TNvANSIStringItemList = std::vector<TNvANSIStringItem>;

class TNvANSIStringList : public TNvANSIStrings {
 public:
  TNvANSIStringList() = default;
  explicit TNvANSIStringList(bool OwnsObjects) : FOwnsObject(OwnsObjects) {}
  ~TNvANSIStringList() override;

  void Assign(const TNvANSIStrings& Source) override;
  std::string Get(int32_t Index) const override;
  int32_t GetCapacity() const override { return FCapacity; }
  int32_t GetCount() const override { return FCount; }
  TObject* GetObject(int32_t Index) const override;
  void Put(int32_t Index, const std::string& S) override;
  void PutObject(int32_t Index, TObject* AObject) override;
  void SetCapacity(int32_t NewCapacity) override;
  void SetUpdateState(bool Updating) override;
  int32_t CompareStrings(const std::string& S1, const std::string& S2) const override;
  int32_t Add(const std::string& S) override;
  int32_t AddObject(const std::string& S, TObject* AObject) override;
  void Clear() override;
  void Delete(int32_t Index) override;
  void Exchange(int32_t Index1, int32_t Index2) override;
  int32_t IndexOf(const std::string& S) const override;
  void Insert(int32_t Index, const std::string& S) override;
  void InsertObject(int32_t Index, const std::string& S, TObject* AObject) override;

  // Binary search over a sorted list (see the .cpp for the exact rule).
  virtual bool Find(const std::string& S, int32_t& Index) const;
  virtual void Sort();
  virtual void CustomSort(const TANSIStringListSortCompare& Compare);

  TDuplicates GetDuplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool GetSorted() const { return FSorted; }
  void SetSorted(bool Value);
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool GetOwnsObjects() const { return FOwnsObject; }
  void SetOwnsObjects(bool Value) { FOwnsObject = Value; }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
  void SetOnChanging(TNotifyEvent Value) { FOnChanging = std::move(Value); }

 protected:
  virtual void Changed();
  virtual void Changing();
  virtual void InsertItem(int32_t Index, const std::string& S, TObject* AObject);

 private:
  void CheckIndex(int32_t Index) const;
  void Grow();
  void QuickSort(int32_t L, int32_t R, const TANSIStringListSortCompare& Compare);
  void ExchangeItems(int32_t Index1, int32_t Index2);

  TNvANSIStringItemList FList;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  TNotifyEvent FOnChange;
  TNotifyEvent FOnChanging;
  bool FOwnsObject = false;
};

// Append buffer over a UTF-16 string: starts with room for 102400 characters
// and grows by the missing room plus one full reserve.
class TNvBufferedString {
 public:
  TNvBufferedString();
  virtual ~TNvBufferedString() = default;
  virtual void AddToBufferedString(const std::wstring& Value);
  virtual void ClearBufferedString();

  std::wstring GetBufferedString() const;
  void SetBufferedString(const std::wstring& Value);
  int32_t GetCurrentBufferSize() const { return CurPos - 1; }
  void SetCurrentBufferSize(int32_t Value);
  int32_t GetBuffSizeIncrement() const { return FBuffSizeIncrement; }
  void SetBuffSizeIncrement(int32_t Value);
  // Storage length in characters.
  int32_t GetCapacity() const { return static_cast<int32_t>(FBufferedString.size()); }

 private:
  std::wstring FBufferedString;
  int32_t CurPos = 1;
  int32_t FBuffSizeIncrement = 102400;
};

// The same over an 8-bit string (capacity and positions in bytes).
class TNvBufferedAnsiString {
 public:
  TNvBufferedAnsiString();
  virtual ~TNvBufferedAnsiString() = default;
  virtual void AddToBufferedString(const std::string& Value);
  virtual void ClearBufferedString();
  // Writes the used bytes in one write; nothing for an empty buffer.
  virtual void SaveToStream(TStream& Stream) const;

  std::string GetBufferedString() const;
  void SetBufferedString(const std::string& Value);
  int32_t GetCurrentBufferSize() const { return CurPos - 1; }
  void SetCurrentBufferSize(int32_t Value);
  int32_t GetBuffSizeIncrement() const { return FBuffSizeIncrement; }
  void SetBuffSizeIncrement(int32_t Value);
  int32_t GetCapacity() const { return static_cast<int32_t>(FBufferedString.size()); }

 private:
  std::string FBufferedString;
  int32_t CurPos = 1;
  int32_t FBuffSizeIncrement = 102400;
};

// "TRUE" or "FALSE".
std::wstring BooleanToText(bool Value);
