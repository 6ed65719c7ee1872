/*
 * Checks how the wide and ANSI buffered strings grow, shrink and save. Capacity jumps by the
 * needed length plus an increment, which is 102400 unless set, and clearing falls back to that
 * increment.
 */
#include <gtest/gtest.h>

#include "NvStrings.h"

namespace {

// After the first 102400 characters fill the reserve exactly, one more character grows the
// capacity to the used 102401 plus a further increment. Clearing drops the capacity back to one
// increment.
template <typename Buffer, typename Str>
void CheckGrowth(const Str& One) {
  Buffer b;
  EXPECT_EQ(b.GetCurrentBufferSize(), 0);
  EXPECT_TRUE(b.GetBufferedString().empty());
  b.AddToBufferedString(Str(102400, One[0]));
  EXPECT_EQ(b.GetCapacity(), 102400);
  b.AddToBufferedString(One);
  EXPECT_EQ(b.GetCapacity(), 102400 + 1 + 102400);
  EXPECT_EQ(b.GetCurrentBufferSize(), 102401);
  b.ClearBufferedString();
  EXPECT_EQ(b.GetCurrentBufferSize(), 0);
  EXPECT_EQ(b.GetCapacity(), 102400);
}

TEST(NvBufferedString, GrowsOnlyPastTheReserve) {
  CheckGrowth<TNvBufferedString>(std::wstring(L"x"));
  CheckGrowth<TNvBufferedAnsiString>(std::string("x"));
}

// Each pass first sets 10, so the check shows that 0 or a negative value resets the increment to
// 102400 instead of being ignored.
TEST(NvBufferedString, IncrementBelowOneMeansDefault) {
  TNvBufferedString b;
  for (int32_t v : {0, -5}) {
    b.SetBuffSizeIncrement(10);
    b.SetBuffSizeIncrement(v);
    EXPECT_EQ(b.GetBuffSizeIncrement(), 102400);
  }
}

TEST(NvBufferedString, WrittenTextLeavesNoRoomAndCanBeCut) {
  TNvBufferedString b;
  b.SetBuffSizeIncrement(10);
  b.SetBufferedString(L"abc");
  EXPECT_EQ(b.GetCurrentBufferSize(), 3);
  // Setting the text sizes the buffer to exactly its length, so the next addition grows it to 3 +
  // 2 + the increment of 10.
  EXPECT_EQ(b.GetCapacity(), 3);
  b.AddToBufferedString(L"de");
  EXPECT_EQ(b.GetCapacity(), 3 + 2 + 10);
  EXPECT_EQ(b.GetBufferedString(), L"abcde");
  // Lowering the used size cuts the text without touching the capacity.
  b.SetCurrentBufferSize(2);
  EXPECT_EQ(b.GetBufferedString(), L"ab");
  b.AddToBufferedString(L"");
  EXPECT_EQ(b.GetBufferedString(), L"ab");
}

TEST(NvBufferedAnsiString, SavesUsedBytesOnly) {
  TNvBufferedAnsiString b;
  TMemoryStream empty;
  b.SaveToStream(empty);
  EXPECT_EQ(empty.GetSize(), 0);
  b.AddToBufferedString("line1\r\n");
  b.AddToBufferedString("line2");
  TMemoryStream out;
  b.SaveToStream(out);
  // Only the used bytes are written, 7 + 5 = 12, and the spare capacity is not.
  ASSERT_EQ(out.GetSize(), 12);
  EXPECT_EQ(std::string(static_cast<char*>(out.GetMemory()), 12), "line1\r\nline2");
}

TEST(BooleanToText, Texts) {
  EXPECT_EQ(BooleanToText(true), L"TRUE");
  EXPECT_EQ(BooleanToText(false), L"FALSE");
}

}  // namespace
