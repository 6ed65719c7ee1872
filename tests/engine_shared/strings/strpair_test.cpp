/*
 * Checks TStringPairList lookups from both sides, deep copying through Assign, and index errors,
 * by building small lists and asserting indices, counts and exception messages.
 */
#include <gtest/gtest.h>

#include "StrPair.h"

namespace {

TEST(StringPairList, LooksUpExactlyFromBothSides) {
  TStringPairList list;
  list.AddPair(L"1.2.643.2.2.3", L"GOST R 34.11/34.10-2001");
  list.AddPair(L"1.2.840.113549.1.1.5", L"sha1RSA");
  list.AddPair(L"1.3.14.3.2.29", L"sha1RSA");
  EXPECT_EQ(list.FindBySource(L"1.2.840.113549.1.1.5"), 1);
  // Two pairs share the target at indices 1 and 2, and the lowest match is returned; the
  // changed-case spelling below finds nothing, so matching is case-sensitive.
  EXPECT_EQ(list.FindByTarget(L"sha1RSA"), 1);  // the lower of two
  EXPECT_EQ(list.FindByTarget(L"SHA1RSA"), -1);
  EXPECT_EQ(list.FindBySource(L"missing"), -1);
  EXPECT_EQ(list.IndexOf(list.GetItems(2)), 2);
}

TEST(StringPairList, AssignMakesIndependentCopies) {
  TStringPairList src, copy;
  src.AddPair(L"a", L"b");
  copy.AddPair(L"old", L"old");
  copy.Assign(src);
  ASSERT_EQ(copy.GetCount(), 1);
  copy.SetTarget(0, L"changed");
  EXPECT_EQ(src.GetTarget(0), L"b");
  EXPECT_EQ(copy.GetSource(0), L"a");
}

TEST(StringPairList, IndexErrorsChangeNothing) {
  TStringPairList list;
  list.AddPair(L"a", L"b");
  // With one pair, both -1 and 1 (the count) are out of range; the message carries the bad index
  // in parentheses.
  for (int32_t bad : {-1, 1}) {
    try {
      list.Delete(bad);
      FAIL();
    } catch (const EStringListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(bad) + ")");
    }
  }
  EXPECT_THROW(list.SetSource(3, L"x"), EStringListError);
  // Neither refused call removed or changed the one pair.
  EXPECT_EQ(list.GetCount(), 1);
  list.Delete(0);
  EXPECT_EQ(list.GetCount(), 0);
}

}  // namespace
