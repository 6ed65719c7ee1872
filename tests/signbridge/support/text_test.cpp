// Date formatting, string lists and the small text helpers.
#include <gtest/gtest.h>

#include "NvDateTime.h"
#include "NvStringList.h"
#include "NvText.h"

namespace {

// The sample time has a single-digit hour, minute and second and a two-digit millisecond. Each
// pattern can therefore show whether its letters pad with zeros.
TDateTime Sample() {
  SYSTEMTIME T{};
  T.wYear = 2024;
  T.wMonth = 1;
  T.wDay = 31;
  T.wHour = 7;
  T.wMinute = 5;
  T.wSecond = 9;
  T.wMilliseconds = 23;
  return SystemTimeToDateTime(T);
}

}  // namespace

TEST(FormatDateTime, PatternsOfTheLogAndTheMacros) {
  struct {
    const char* Format;
    const char* Expected;
  } Cases[] = {
      {"[yyyy.mm.dd hh:nn:ss:zzz]", "[2024.01.31 07:05:09:023]"},
      {"yyyy.mm.dd hh:nn:ss", "2024.01.31 07:05:09"},
      {"yyyymmdd", "20240131"},
      {"hhnnss", "070509"},
      {"yyyymmdd_hhnnss", "20240131_070509"},
      {"yyyy-mm", "2024-01"},
      {"YYYY-MM-DD", "2024-01-31"},
      {"yy m d h n s z", "24 1 31 7 5 9 23"},
      {"hh-mm", "07-05"},  // m right after an hour is the minute
      {"'yyyy'yyyy\"mm\"", "yyyy2024mm"},
  };
  // The letters of a pattern match without regard to case. A single letter gives an unpadded
  // number, such as 7, 5 or 23, while zzz pads the milliseconds to three digits. Text in single or
  // double quotes is copied without its quotes.
  for (const auto& C : Cases) EXPECT_EQ(FormatDateTime(C.Format, Sample()), C.Expected) << C.Format;
}

TEST(FormatDateTime, DayCountRoundTripKeepsMilliseconds) {
  SYSTEMTIME T = DateTimeToSystemTime(Sample());
  EXPECT_EQ(T.wYear, 2024);
  EXPECT_EQ(T.wMonth, 1);
  EXPECT_EQ(T.wDay, 31);
  EXPECT_EQ(T.wHour, 7);
  EXPECT_EQ(T.wMinute, 5);
  EXPECT_EQ(T.wSecond, 9);
  EXPECT_EQ(T.wMilliseconds, 23);
  EXPECT_EQ(DateOf(Sample()), 45322);  // 2024-01-31 as a day count from 1899-12-30
  // 2.75 is day 2 at 18:00, since 0.75 of a day is 18 hours. The round trip through SYSTEMTIME
  // gives back exactly the same double.
  EXPECT_DOUBLE_EQ(SystemTimeToDateTime(DateTimeToSystemTime(2.75)), 2.75);
}

// An item is quoted when it holds a blank, a quote or the delimiter, and inner quotes are doubled.
// A lone empty item is written as "" because the empty text reads back as no items at all. Between
// other items, an empty item is just two delimiters in a row. Each case is read back to prove it
// gives the same items.
TEST(StringList, DelimitedTextIsWrittenWithQuotesWhereNeeded) {
  struct {
    std::vector<std::string> Items;
    const char* Expected;
  } Cases[] = {
      {{"a.com", "b.com"}, "a.com;b.com"},
      {{"my host", "b"}, "\"my host\";b"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a;b"}, "\"a;b\""},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a;;b"},
      {{}, ""},
  };
  for (const auto& C : Cases) {
    TStringList L;
    L.Delimiter = ';';
    for (const auto& s : C.Items) L.Add(s);
    EXPECT_EQ(L.GetDelimitedText(), C.Expected);
    TStringList Back;
    Back.Delimiter = ';';
    Back.SetDelimitedText(L.GetDelimitedText());
    EXPECT_EQ(Back.Items(), C.Items) << C.Expected;
  }
}

// Blanks around items are trimmed, and a trailing delimiter still yields an empty last item. An
// unclosed quote runs to the end of the text, and a quote inside a bare word is kept as text.
TEST(StringList, DelimitedTextIsReadByTheListRules) {
  struct {
    const char* Text;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"a.com;b.com", {"a.com", "b.com"}},
      {"  a.com ; b.com  ", {"a.com", "b.com"}},
      {"a.com b.com", {"a.com", "b.com"}},  // blanks outside quotes separate
      {"a.com;", {"a.com", ""}},
      {"a;;b", {"a", "", "b"}},
      {"\"x y\";z", {"x y", "z"}},
      {"\"unclosed", {"unclosed"}},
      {"a\"b", {"a\"b"}},
      {"", {}},
  };
  for (const auto& C : Cases) {
    TStringList L;
    L.Delimiter = ';';
    L.SetDelimitedText(C.Text);
    EXPECT_EQ(L.Items(), C.Expected) << C.Text;
  }
  TStringList Z;
  Z.Delimiter = ';';
  Z.SetDelimitedText(std::string("a\0b", 3));  // a zero character ends the text
  EXPECT_EQ(Z.Items(), std::vector<std::string>{"a"});
}

TEST(StringList, LinesAndLookUp) {
  TStringList L;
  // SetText accepts CRLF, LF and lone CR as line ends. GetText writes every line back with CRLF,
  // the last one included.
  L.SetText("one\r\ntwo\nthree\rfour");
  EXPECT_EQ(L.Items(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(L.GetText(), "one\r\ntwo\r\nthree\r\nfour\r\n");
  // IndexOf ignores case until CaseSensitive is set, and it gives -1 when nothing matches.
  EXPECT_EQ(L.IndexOf("TWO"), 1);
  L.CaseSensitive = true;
  EXPECT_EQ(L.IndexOf("TWO"), -1);
  // Delete shifts the later items down by one.
  L.Delete(0);
  EXPECT_EQ(L[0], "two");
}

TEST(TextHelpers, ConversionsAndAsciiOperations) {
  const std::string Russian = "\xD0\xA1\xD1\x82\xD1\x80\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x86\xD0\xB0";  // "Страница"
  EXPECT_EQ(WideToUtf8(Utf8ToWide(Russian)), Russian);
  // Utf8ToWide counts UTF-16 units, not bytes: these 16 bytes become 8 units.
  EXPECT_EQ(Utf8ToWide(Russian).size(), 8u);
  EXPECT_EQ(AnsiToUtf8("\xD1"), "\xD0\xA1");  // code page 1251 under the test launcher
  EXPECT_EQ(LowerCaseAscii("HTTPS://Ex.COM"), "https://ex.com");
  EXPECT_EQ(TrimCtl("\t  a b \r\n"), "a b");
  EXPECT_TRUE(SameTextAscii("Date", "dATE"));
  EXPECT_FALSE(SameTextAscii("Date", "Dates"));
  // IntToHex writes uppercase digits and pads with zeros to the given width. It never shortens a
  // longer number, so 0x12345 keeps all five digits.
  EXPECT_EQ(IntToHex(0xA1C, 4), "0A1C");
  EXPECT_EQ(IntToHex(0x12345, 4), "12345");
  int32_t v = 0;
  EXPECT_TRUE(TryStrToInt("-42", v));
  EXPECT_EQ(v, -42);
  // TryStrToInt accepts only a signed decimal that fits in 32 bits. Empty text, extra characters
  // before or after, a value past the range and a hex prefix all fail.
  for (const char* Bad : {"", "12x", " 1", "99999999999", "0x10"}) EXPECT_FALSE(TryStrToInt(Bad, v)) << Bad;
  EXPECT_FALSE(SysErrorMessage(ERROR_FILE_NOT_FOUND).empty());
}
