/*
 * Each pair lives in its own heap block owned by a unique_ptr, so a pointer from Add or GetItems
 * stays valid while other pairs are added or deleted, until that pair is deleted or the list is
 * cleared. Indexed access goes through CheckIndex, and the Find methods scan from the front and
 * give the first match.
 */
#include "StrPair.h"

void TStringPairList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EStringListError(FormatA("List index out of bounds (%d)", Index));
}

TStringPair* TStringPairList::Add() {
  FList.push_back(std::make_unique<TStringPair>());
  return FList.back().get();
}

void TStringPairList::AddPair(const std::wstring& SourceString, const std::wstring& TargetString) {
  TStringPair* pair = Add();
  pair->SetSource(SourceString);
  pair->SetTarget(TargetString);
}

void TStringPairList::Assign(const TStringPairList& SourceList) {
  // Self-assignment returns early, because otherwise Clear would empty the source before the copy
  // loop reads it.
  if (&SourceList == this) return;
  Clear();
  for (const auto& p : SourceList.FList) Add()->Assign(*p);
}

void TStringPairList::Delete(int32_t Index) {
  CheckIndex(Index);
  // Later pairs shift down by one, so any index held past Index now names the next pair.
  FList.erase(FList.begin() + Index);
}

int32_t TStringPairList::FindBySource(const std::wstring& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->GetSource() == Value) return static_cast<int32_t>(i);
  return -1;
}

int32_t TStringPairList::FindByTarget(const std::wstring& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->GetTarget() == Value) return static_cast<int32_t>(i);
  return -1;
}

// Only addresses are compared, so a different pair with the same texts gives -1.
int32_t TStringPairList::IndexOf(const TStringPair* Item) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == Item) return static_cast<int32_t>(i);
  return -1;
}

TStringPair* TStringPairList::GetItems(int32_t Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)].get();
}
