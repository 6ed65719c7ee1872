/*
 * Checks how container names and prefixed texts are built and taken apart. MakeContainerBaseNameAt
 * takes the clock as an argument, so FixedClock makes the date suffix the same on every run, and
 * StripDateSuffix is tested on what it produces. The name-prefix and base64-pair helpers get small
 * direct cases.
 */
#include <gtest/gtest.h>

#include "RGenUtil.h"

namespace {

// Milliseconds are left at zero, and the suffix only uses day, month, year, hour, minute and
// second.
SYSTEMTIME FixedClock() {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 14;
  t.wMinute = 7;
  t.wSecond = 9;
  return t;
}

TEST(ContainerBaseName, FirstWordOrNameWithoutLastCharacter) {
  struct Case {
    std::wstring Name, Result;
  } cases[] = {
      // "Петров Иван": first word, upper-cased and transliterated.
      {L"\u041F\u0435\u0442\u0440\u043E\u0432 \u0418\u0432\u0430\u043D", L"PETROV"},
      // "Петров" alone: its first five letters.
      {L"\u041F\u0435\u0442\u0440\u043E\u0432", L"PETRO"},
      // Blank at position 3: the whole name without its last character.
      {L"ab cd", L"AB C"},
      {L"abc de", L"ABC"},
      {L"x", L""},
      {L"", L""},
  };
  // When there is no blank, or the first word has fewer than three characters, the result is the
  // name without its last character. A six-letter name therefore gives five letters, and a
  // one-letter name gives nothing.
  for (const Case& c : cases) {
    std::wstring out;
    MakeContainerBaseNameAt(c.Name, FixedClock(), out);
    // The suffix is " (DD-MM-YYYY HH-MM-SS)" built from the fixed clock.
    EXPECT_EQ(out, c.Result + L" (05-03-2024 14-07-09)");
  }
}

// Each of the 33 letters is put second in a four-letter first word, so the word always passes the
// length rule and is kept whole, with the letter's Latin text at position 2.
TEST(ContainerBaseName, TransliterationTable) {
  const std::wstring letters =
      L"\u0410\u0411\u0412\u0413\u0414\u0415\u0401\u0416\u0417\u0418\u0419\u042B\u041A\u041B"
      L"\u041C\u041D\u041E\u041F\u0420\u0421\u0422\u0423\u0424\u0425\u0428\u0429\u0427\u0426"
      L"\u042C\u042A\u042D\u042E\u042F";
  const std::wstring latin[] = {L"A",  L"B",   L"V",  L"G",  L"D", L"E", L"E", L"GH", L"Z",
                                L"I",  L"IY",  L"E",  L"K",  L"L", L"M", L"N", L"O",  L"P",
                                L"R",  L"S",   L"T",  L"U",  L"F", L"H", L"SH", L"SHC", L"CH",
                                L"TC", L"'",   L"'",  L"EA", L"U", L"YA"};
  ASSERT_EQ(letters.size(), 33u);
  for (size_t i = 0; i < letters.size(); ++i) {
    // Lower-case input is upper-cased first; the blank cut keeps the letter.
    std::wstring name = L"x";
    name += letters[i];
    name += L"yz w";
    std::wstring lower = name;
    // The lower-casing runs in place on the string's own buffer.
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    std::wstring out;
    MakeContainerBaseNameAt(lower, FixedClock(), out);
    EXPECT_EQ(out, L"X" + latin[i] + L"YZ (05-03-2024 14-07-09)") << i;
  }
}

TEST(ContainerBaseName, StripDateSuffix) {
  std::wstring made, stripped;
  MakeContainerBaseNameAt(L"\u041F\u0435\u0442\u0440\u043E\u0432 \u0418", FixedClock(), made);
  StripDateSuffix(made, stripped);
  EXPECT_EQ(stripped, L"PETROV");
  struct Case {
    std::wstring In, Out;
  } cases[] = {{L"", L""}, {L"(short)", L""}, {L"plain", L"plain"}, {L"name (x)", L"name (x)"}};
  for (const Case& c : cases) {
    StripDateSuffix(c.In, stripped);
    EXPECT_EQ(stripped, c.Out) << c.In;
  }
}

TEST(NamePrefix, AddAndSplit) {
  std::string out, name, rest;
  AddNamePrefix("reader", "text", out);
  // A non-empty name is wrapped as "[name]:" in front of the text, while an empty name leaves the
  // text alone.
  EXPECT_EQ(out, "[reader]:text");
  AddNamePrefix("", "text", out);
  EXPECT_EQ(out, "text");
  // The split happens at the first "]:", and later ones stay in the rest.
  SplitNamePrefix("[reader]:te]:xt", name, rest);
  EXPECT_EQ(name, "reader");
  EXPECT_EQ(rest, "te]:xt");
  // Without a leading '[' there is no prefix: the name is empty and the whole text is the rest.
  SplitNamePrefix("reader]:text", name, rest);
  EXPECT_EQ(name, "");
  EXPECT_EQ(rest, "reader]:text");
}

TEST(NamePrefix, JoinBase64Pair) {
  std::string out;
  // The first text is encoded whole, the second up to the length given, and the two are joined
  // with CRLF.
  JoinBase64Pair("abc", "ab", 2, out);
  EXPECT_EQ(out, "YWJj\r\nYWI=");
  // Empty input on both sides still produces the CRLF separator.
  JoinBase64Pair("", nullptr, 0, out);
  EXPECT_EQ(out, "\r\n");
}

}  // namespace
