#pragma once
// An ordered list of source/target text pairs, searchable from either side.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NvStrings.h"

class TStringPair : public TObject {
 public:
  void Assign(const TStringPair& SourcePair) {
    FSource = SourcePair.FSource;
    FTarget = SourcePair.FTarget;
  }
  const std::wstring& GetSource() const { return FSource; }
  void SetSource(const std::wstring& Value) { FSource = Value; }
  const std::wstring& GetTarget() const { return FTarget; }
  void SetTarget(const std::wstring& Value) { FTarget = Value; }

 private:
  std::wstring FSource;
  std::wstring FTarget;
};

// Owns its pairs. Indexed operations raise EStringListError
// "List index out of bounds (%d)" for an index outside 0..Count-1.
class TStringPairList : public TObject {
 public:
  TStringPairList() = default;
  TStringPairList(const TStringPairList&) = delete;
  TStringPairList& operator=(const TStringPairList&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(FList.size()); }
  // Appends an empty pair and returns it (still owned by the list).
  TStringPair* Add();
  void AddPair(const std::wstring& SourceString, const std::wstring& TargetString);
  // Clear, then a copy of every pair of SourceList in order.
  void Assign(const TStringPairList& SourceList);
  void Clear() { FList.clear(); }
  void Delete(int32_t Index);
  // First pair whose source (target) is exactly Value, case and all; -1.
  int32_t FindBySource(const std::wstring& Value) const;
  int32_t FindByTarget(const std::wstring& Value) const;
  int32_t IndexOf(const TStringPair* Item) const;

  TStringPair* GetItems(int32_t Index) const;
  std::wstring GetSource(int32_t Index) const { return GetItems(Index)->GetSource(); }
  std::wstring GetTarget(int32_t Index) const { return GetItems(Index)->GetTarget(); }
  void SetSource(int32_t Index, const std::wstring& Value) { GetItems(Index)->SetSource(Value); }
  void SetTarget(int32_t Index, const std::wstring& Value) { GetItems(Index)->SetTarget(Value); }

 private:
  void CheckIndex(int32_t Index) const;
  std::vector<std::unique_ptr<TStringPair>> FList;
};
