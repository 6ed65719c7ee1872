// Reader listing where it is not offered: a winscard.dll that lacks one of the
// entry points it needs (LIBRARY_PRESENT 1), or no winscard.dll at all (0).
#include <gtest/gtest.h>

#include "WinSCard.h"
#include "scard_lines.h"

namespace {

TEST(ReaderListUnavailable, FalseWithoutCrashOrDebugLine) {
  StartCollectingDebugLines();
  EXPECT_EQ(BindWinSCard(), LIBRARY_PRESENT == 1);
  EXPECT_FALSE(WinSCardReady());
  TNvANSIStringList list;
  list.Add("untouched");
  EXPECT_FALSE(SCardFillReaders(list));
  EXPECT_EQ(list.ToStringArray(), std::vector<std::string>{"untouched"});
  EXPECT_TRUE(DebugLines().empty());
  SetCryptDebugCallBack(nullptr);
#if LIBRARY_PRESENT
  EXPECT_EQ(WinSCardFunctions().SCardTransmit, nullptr);
  EXPECT_NE(WinSCardFunctions().SCardListReadersA, nullptr);
#else
  EXPECT_EQ(WinSCardFunctions().SCardEstablishContext, nullptr);
#endif
}

}  // namespace
