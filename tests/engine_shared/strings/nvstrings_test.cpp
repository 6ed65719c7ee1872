/*
 * Checks TNvANSIStringList splitting and joining of text, quoting, sorting with duplicates,
 * name=value access, object ownership, errors, capacity growth, change events and file round
 * trips. RaisedMessage turns an EStringListError into its message so that error text can be
 * compared, and TCounted counts destructor calls to show which objects an owning list frees.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "NvStrings.h"

namespace {

std::vector<std::string> Items(const TNvANSIStrings& L) { return L.ToStringArray(); }

// Counts its own destruction, to see which objects a list frees.
struct TCounted : TObject {
  explicit TCounted(int* Freed) : FFreed(Freed) {}
  ~TCounted() override { ++*FFreed; }
  int* FFreed;
};

// Only EStringListError is caught here, so any other exception still escapes and fails the test.
template <typename F>
std::string RaisedMessage(F Fn) {
  try {
    Fn();
  } catch (const EStringListError& e) {
    return e.what();
  }
  return "<nothing raised>";
}

TEST(NvANSIStringListText, SplitsLinesOnCrLfLfAndCr) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\rb", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    TNvANSIStringList list;
    list.SetTextStr(c.Text);
    EXPECT_EQ(Items(list), c.Lines) << c.Text;
  }
}

TEST(NvANSIStringListText, OtherLineBreakCutsAtEveryOccurrence) {
  TNvANSIStringList list;
  list.SetLineBreak("|");
  list.SetTextStr("a|b|");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
  list.SetTextStr("a||b");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "", "b"}));
  // Getting the text puts the line break after every item, including the last one.
  EXPECT_EQ(list.GetTextStr(), "a||b|");
}

TEST(NvANSIStringListText, TextEndsEveryLineWithLineBreak) {
  TNvANSIStringList list;
  EXPECT_EQ(list.GetTextStr(), "");
  list.Add("x");
  list.Add("");
  EXPECT_EQ(list.GetTextStr(), "x\r\n\r\n");
  // GetText returns a copy that std::free can release, while SetText(nullptr) empties the list.
  char* copy = list.GetText();
  EXPECT_STREQ(copy, "x\r\n\r\n");
  std::free(copy);
  list.SetText(nullptr);
  EXPECT_EQ(list.Count(), 0);
}

TEST(NvANSIStringListDelimited, QuotesOnlyWhereNeeded) {
  TNvANSIStringList list;
  list.Add("a b");
  list.Add("c");
  // By default a blank forces quotes. With a strict delimiter only the delimiter itself splits
  // items, so "a b" is written bare.
  EXPECT_EQ(list.GetDelimitedText(), "\"a b\",c");
  list.SetStrictDelimiter(true);
  EXPECT_EQ(list.GetDelimitedText(), "a b,c");
  list.Clear();
  list.Add("say \"hi\"");
  list.Add("x,y");
  // Quote characters inside an item are doubled, and an item holding the delimiter is quoted.
  EXPECT_EQ(list.GetDelimitedText(), "\"say \"\"hi\"\"\",\"x,y\"");
}

TEST(NvANSIStringListDelimited, ReadsPiecesQuotesAndTrailingDelimiter) {
  struct Case {
    std::string Text;
    bool Strict;
    std::vector<std::string> Items;
  } cases[] = {
      {"a, b,", false, {"a", "b", ""}},
      {"  a b", false, {"a", "b"}},
      {"a b,c", true, {"a b", "c"}},
      {"\"x \"\"y\"\"\",z", false, {"x \"y\"", "z"}},
      {"\"\"", false, {""}},
      {"a,,b", false, {"a", "", "b"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    TNvANSIStringList list;
    list.SetStrictDelimiter(c.Strict);
    list.SetDelimitedText(c.Text);
    EXPECT_EQ(Items(list), c.Items) << c.Text;
  }
}

TEST(NvANSIStringListDelimited, OneEmptyStringRoundTrips) {
  TNvANSIStringList list;
  list.Add("");
  // A single empty item is written as two quote characters, because bare empty text would read
  // back as no items at all.
  EXPECT_EQ(list.GetDelimitedText(), "\"\"");
  TNvANSIStringList back;
  back.SetDelimitedText(list.GetDelimitedText());
  EXPECT_EQ(Items(back), std::vector<std::string>{""});
}

TEST(NvANSIStringListDelimited, CommaTextRestoresDelimiterAndQuote) {
  TNvANSIStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  list.Add("a b");
  list.Add("c");
  // Comma text always uses ',' and '"' whatever the list's settings are, and it restores the
  // delimiter and quote character afterwards.
  EXPECT_EQ(list.GetCommaText(), "\"a b\",c");
  EXPECT_EQ(list.GetDelimitedText(), "'a b';c");
  list.SetCommaText("x,\"y z\"");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"x", "y z"}));
  EXPECT_EQ(list.GetDelimiter(), ';');
}

TEST(NvANSIStringListSettings, ReadingADefaultMarksItDefined) {
  TNvANSIStringList list;
  // The Defined mask starts empty, and merely reading the delimiter sets its sdDelimiter bit.
  EXPECT_EQ(list.GetDefined(), 0u);
  EXPECT_EQ(list.GetDelimiter(), ',');
  EXPECT_EQ(list.GetDefined(), static_cast<uint32_t>(sdDelimiter));
  TNvANSIStringList copy;
  list.SetNameValueSeparator(":");
  list.Add("k:v");
  copy.Assign(list);
  // Assign carries over both Defined bits and the separator, so GetValue on the copy splits at
  // ':'.
  EXPECT_EQ(copy.GetDefined(), static_cast<uint32_t>(sdDelimiter | sdNameValueSeparator));
  EXPECT_EQ(copy.GetValue("k"), "v");
}

TEST(NvANSIStringListSorted, DuplicatesFollowTheSetting) {
  TNvANSIStringList list;
  list.SetSorted(true);
  list.Add("b");
  list.Add("a");
  list.Add("c");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c"}));

  // Under the default dupIgnore a case-insensitive match returns the index of the existing item
  // and adds nothing.
  EXPECT_EQ(list.Add("B"), 1);  // dupIgnore, case-insensitive: the existing index
  EXPECT_EQ(list.Count(), 3);

  list.SetDuplicates(dupError);
  // Under dupError the add throws and the count stays at 3.
  EXPECT_EQ(RaisedMessage([&] { list.Add("b"); }), "String list does not allow duplicates");
  EXPECT_EQ(list.Count(), 3);

  list.SetDuplicates(dupAccept);
  TCounted* marker = nullptr;
  int freed = 0;
  marker = new TCounted(&freed);
  // Under dupAccept an equal item is inserted ahead of its equals, at index 1. The list does not
  // own objects, so marker is deleted by hand afterwards.
  EXPECT_EQ(list.AddObject("B", marker), 1);  // before the equal ones
  EXPECT_EQ(list.GetObject(1), marker);
  EXPECT_EQ(list.Get(2), "b");
  delete marker;
}

TEST(NvANSIStringListSorted, SortedListRefusesPositionalEdits) {
  TNvANSIStringList list;
  list.Add("x");
  list.SetSorted(true);
  // A sorted list refuses positional changes such as Insert and Put, because they could break the
  // order.
  EXPECT_EQ(RaisedMessage([&] { list.Insert(0, "y"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(RaisedMessage([&] { list.Put(0, "y"); }), "Operation not allowed on sorted list");
}

TEST(NvANSIStringListSorted, FindAndCaseSensitivity) {
  TNvANSIStringList list;
  list.AddStrings(std::vector<std::string>{"delta", "Alpha", "charlie", "bravo"});
  list.SetSorted(true);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("CHARLIE", index));
  EXPECT_EQ(index, 2);
  // A miss still sets index to where the item would go: "beta" falls between "Alpha" and "bravo",
  // at 1.
  EXPECT_FALSE(list.Find("beta", index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.IndexOf("ALPHA"), 0);

  // Comparison ignores case by default, and once the list is case-sensitive only the exact
  // spelling is found.
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("ALPHA"), -1);
  EXPECT_EQ(list.IndexOf("Alpha"), 0);
}

TEST(NvANSIStringListSorted, SortsCyrillicInTheAnsiCodePage) {
  // Code page 1251: "б" (E1) sorts after "а" (E0) and before "в" (E2),
  // and upper-case "Б" (C1) equals "б" ignoring case.
  TNvANSIStringList list;
  list.AddStrings(std::vector<std::string>{"\xE2", "\xE0", "\xC1"});
  list.Sort();
  EXPECT_EQ(Items(list), (std::vector<std::string>{"\xE0", "\xC1", "\xE2"}));
  EXPECT_EQ(list.IndexOf("\xE1"), 1);
}

TEST(NvANSIStringListSorted, CustomSortWithLargeInput) {
  TNvANSIStringList list;
  // Multiplying by 7919 modulo 1000 scatters the 300 values. The comparer returns A minus B, so a
  // negative result means A sorts first.
  for (int i = 0; i < 300; ++i) list.Add(std::to_string((i * 7919) % 1000));
  list.CustomSort([](TNvANSIStringList* L, int32_t A, int32_t B) {
    return std::stoi(L->Get(A)) - std::stoi(L->Get(B));
  });
  for (int i = 1; i < list.Count(); ++i) EXPECT_LE(std::stoi(list[i - 1]), std::stoi(list[i]));
  EXPECT_GE(list.GetCapacity(), 300);
}

TEST(NvANSIStringListNames, ValuesAddReplaceAndDelete) {
  TNvANSIStringList list;
  list.Add("key=old");
  list.Add("plain");
  list.SetValue("key", "new");
  list.SetValue("other", "v");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"key=new", "plain", "other=v"}));
  // SetValue replaces an existing value and appends "name=value" for a new name, while GetValue
  // finds names whatever their case.
  EXPECT_EQ(list.GetValue("KEY"), "new");
  EXPECT_EQ(list.GetName(1), "");
  EXPECT_EQ(list.GetValueFromIndex(2), "v");
  EXPECT_EQ(list.GetValueFromIndex(-1), "");
  // Setting an empty value deletes the whole item.
  list.SetValue("key", "");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"plain", "other=v"}));
  // Index -1 appends an item with an empty name, "=z", and an empty value given through an index
  // also deletes the item.
  list.SetValueFromIndex(-1, "z");
  EXPECT_EQ(list.Get(2), "=z");
  list.SetValueFromIndex(1, "");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"plain", "=z"}));
  EXPECT_EQ(list.IndexOfName("missing"), -1);
}

TEST(NvANSIStringListObjects, OwningListFreesDeletedAndRemainingObjects) {
  int freed = 0;
  TCounted* replaced = new TCounted(&freed);
  {
    TNvANSIStringList list(true);
    list.AddObject("a", new TCounted(&freed));
    list.AddObject("b", replaced);
    list.AddObject("c", new TCounted(&freed));
    list.AddObject("d", new TCounted(&freed));
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    // The list frees an object when its item is deleted, but not when the object is replaced, so
    // replaced is deleted by hand at the end.
    list.PutObject(0, new TCounted(&freed));  // the replaced object is not freed
    EXPECT_EQ(freed, 1);
    TObject* moved = list.GetObject(1);
    list.Move(1, 0);  // the moved object stays alive
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.GetObject(0), moved);
    EXPECT_EQ(list.IndexOfObject(moved), 0);
  }
  // One object was freed on Delete, and the three left over are freed when the owning list is
  // destroyed: 1 + 3 = 4.
  EXPECT_EQ(freed, 4);
  delete replaced;
}

TEST(NvANSIStringListObjects, ClearOfOwningListFreesAll) {
  int freed = 0;
  TNvANSIStringList list(true);
  list.AddObject("a", new TCounted(&freed));
  list.AddObject("b", new TCounted(&freed));
  list.Clear();
  EXPECT_EQ(freed, 2);
  // Clear frees every owned object and also releases the capacity.
  EXPECT_EQ(list.GetCapacity(), 0);
}

TEST(NvANSIStringListErrors, IndexAndCapacityMessages) {
  TNvANSIStringList list;
  list.Add("a");
  EXPECT_EQ(RaisedMessage([&] { list.Get(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(RaisedMessage([&] { list.GetObject(1); }), "List index out of bounds (1)");
  EXPECT_EQ(RaisedMessage([&] { list.Delete(5); }), "List index out of bounds (5)");
  EXPECT_EQ(RaisedMessage([&] { list.InsertObject(2, "x", nullptr); }),
            "List index out of bounds (2)");
  // Inserting at Count appends, and only an index past Count throws.
  list.InsertObject(1, "b", nullptr);  // at Count: appends
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
  // The capacity may not drop below Count (2 here). The failed Exchange leaves both items where
  // they were.
  EXPECT_EQ(RaisedMessage([&] { list.SetCapacity(1); }), "List capacity out of bounds (1)");
  EXPECT_EQ(RaisedMessage([&] { list.Exchange(0, 2); }), "List index out of bounds (2)");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
  try {
    list.AddStrings(std::vector<std::string>{"x"}, std::vector<TObject*>{});
    FAIL();
  } catch (const EArgumentOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Length of Strings and Objects arrays must be equal");
  }
}

TEST(NvANSIStringListGrowth, CapacitySteps) {
  TNvANSIStringList list;
  std::vector<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    list.Add("x");
    if (seen.empty() || seen.back() != list.GetCapacity()) seen.push_back(list.GetCapacity());
  }
  // Below 9 the capacity grows by 4, up to 64 by 16, and above that by a quarter: 0→4→8→12, then
  // 28, 44, 60, 76, then 76+19=95 and 95+23=118.
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

TEST(NvANSIStringListNotify, BatchReportsOneChangePair) {
  TNvANSIStringList list;
  int changing = 0, changed = 0;
  list.SetOnChanging([&](TNvANSIStrings*) { ++changing; });
  list.SetOnChange([&](TNvANSIStrings*) { ++changed; });
  list.Add("a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // SetTextStr replaces every line but fires only one changing/changed pair.
  list.SetTextStr("x\r\ny\r\nz");
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  list.Exchange(0, 2);
  EXPECT_EQ(changed, 3);
}

TEST(NvANSIStringListAssign, CopiesListFlagsWithoutResorting) {
  TNvANSIStringList src;
  src.Add("b");
  src.Add("a");
  src.SetSorted(true);
  src.SetDuplicates(dupError);
  src.SetCaseSensitive(true);
  TNvANSIStringList dst;
  dst.Add("old");
  dst.Assign(src);
  // Assign replaces "old" with src's items in their current order and copies the sorted,
  // duplicates and case flags.
  EXPECT_TRUE(dst.Equals(src));
  EXPECT_TRUE(dst.GetSorted());
  EXPECT_EQ(dst.GetDuplicates(), dupError);
  EXPECT_TRUE(dst.GetCaseSensitive());
}

TEST(NvANSIStringListCompare, EqualsIsExactAndEnumeratorVisitsAll) {
  TNvANSIStringList a, b;
  a.Add("x");
  b.Add("X");
  // Equals compares exactly even while IndexOf ignores case.
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.IndexOf("X"), 0);
  a.Add("y");
  std::string seen;
  auto e = a.GetEnumerator();
  while (e.MoveNext()) seen += e.GetCurrent();
  EXPECT_EQ(seen, "xy");
}

TEST(NvANSIStringListFiles, SaveAndLoadRawBytes) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  const std::wstring path = std::wstring(dir) + L"nvstrings_test_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  TNvANSIStringList list;
  list.Add("\xCF\xF0\xE8\xE2\xE5\xF2");  // Cyrillic in code page 1251
  list.Add("b");
  list.SaveToFile(path);
  TNvANSIStringList back;
  back.LoadFromFile(path);
  EXPECT_TRUE(back.Equals(list));
  TMemoryStream stream;
  list.SaveToStream(stream);
  // The stream holds the raw bytes with CRLF after each line, 6 + 2 + 1 + 2 = 11, and no code page
  // conversion happens.
  EXPECT_EQ(stream.GetSize(), 11);
  EXPECT_EQ(std::memcmp(stream.GetMemory(), "\xCF\xF0\xE8\xE2\xE5\xF2\r\nb\r\n", 11), 0);
  DeleteFileW(path.c_str());
  // Loading a file that no longer exists throws EFOpenError.
  EXPECT_THROW(back.LoadFromFile(path), EFOpenError);
}

}  // namespace
