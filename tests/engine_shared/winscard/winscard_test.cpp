/*
 * Tests reader listing over the winscard.dll bindings. Each fixture test clears the environment
 * variables that shape the loaded library's readers and failures, collects debug lines, and on
 * teardown asks the library's StandinOpenContexts export how many contexts remain open, which must
 * be zero. Cases cover reader order, failure codes with their single debug line, listing on a
 * caller's context, binding twice and unbinding, and the protocol control records.
 */
#include <gtest/gtest.h>

#include "WinSCard.h"
#include "scard_lines.h"

namespace {

class ReaderList : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCollectingDebugLines();
    // Passing null deletes the variable, so each test starts from the library's default, which the
    // given-context test shows lists two readers.
    SetEnvironmentVariableA("SB_SCARD_READERS", nullptr);
    SetEnvironmentVariableA("SB_SCARD_FAIL", nullptr);
  }
  void TearDown() override {
    SetCryptDebugCallBack(nullptr);
    // Every context established was released again.
    ASSERT_TRUE(BindWinSCard());
    auto open = reinterpret_cast<LONG(WINAPI*)()>(
        GetProcAddress(GetModuleHandleW(L"winscard.dll"), "StandinOpenContexts"));
    ASSERT_NE(open, nullptr) << "the stand-in winscard.dll was not loaded";
    EXPECT_EQ(open(), 0);
  }
};

TEST_F(ReaderList, ReadersInTheServicesOrder) {
  struct Case {
    const char* Readers;
    std::vector<std::string> Names;
  } cases[] = {
      {"2", {"Zeta Token Reader 0", "Alpha Card Reader 1"}},
      {"1", {"Zeta Token Reader 0"}},
  };
  ASSERT_TRUE(WinSCardReady());
  for (const Case& c : cases) {
    SetEnvironmentVariableA("SB_SCARD_READERS", c.Readers);
    TNvANSIStringList list;
    // The stale entry must be gone afterwards: the call replaces the list's contents rather than
    // appending to them.
    list.Add("stale");
    EXPECT_TRUE(SCardFillReaders(list));
    EXPECT_EQ(list.ToStringArray(), c.Names);
  }
  EXPECT_TRUE(DebugLines().empty());
}

TEST_F(ReaderList, FailuresGiveFalseAndTheirDebugLine) {
  struct Case {
    const char* Readers;
    const char* Fail;
    const wchar_t* Line;
    bool ListCleared;
  } cases[] = {
      // SCARD_E_NO_READERS_AVAILABLE on the length query.
      {"0", "", L"FillReadersList - Error -2146435026 on SCardListReaders (calc length)", true},
      // SCARD_F_INTERNAL_ERROR on the second call.
      {"2", "list", L"FillReadersList - Error -2146435071 on SCardListReaders", true},
      // SCARD_E_NO_SERVICE: the list is not touched.
      {"2", "establish", L"SCardFillReaders - Error -2146435043 on SCardEstablishContext", false},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableA("SB_SCARD_READERS", c.Readers);
    SetEnvironmentVariableA("SB_SCARD_FAIL", c.Fail);
    DebugLines().clear();
    TNvANSIStringList list;
    list.Add("stale");
    EXPECT_FALSE(SCardFillReaders(list)) << c.Fail;
    // Only a failed context setup leaves the list untouched; failures from SCardListReaders clear
    // it first.
    EXPECT_EQ(list.Count(), c.ListCleared ? 0 : 1) << c.Fail;
    EXPECT_EQ(DebugLines(), std::vector<std::wstring>{c.Line});
  }
}

TEST_F(ReaderList, FillReadersListOnAGivenContext) {
  ASSERT_TRUE(WinSCardReady());
  const TWinSCardFunctions& f = WinSCardFunctions();
  SCARDCONTEXT context = 0;
  ASSERT_EQ(f.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), 0);
  TNvANSIStringList list;
  EXPECT_EQ(FillReadersList(context, list), 0);
  EXPECT_EQ(list.Count(), 2);
  SetEnvironmentVariableA("SB_SCARD_READERS", "0");
  EXPECT_EQ(FillReadersList(context, list), static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(f.SCardReleaseContext(context), 0);
}

TEST_F(ReaderList, BindsOnceAndAgainAfterUnbinding) {
  ASSERT_TRUE(BindWinSCard());
  HMODULE first = GetModuleHandleW(L"winscard.dll");
  // A second bind keeps the same module handle, so binding while bound loads nothing new.
  ASSERT_TRUE(BindWinSCard());
  EXPECT_EQ(GetModuleHandleW(L"winscard.dll"), first);
  EXPECT_NE(WinSCardFunctions().SCardTransmit, nullptr);
  EXPECT_EQ(WinSCardFunctions().SCardStatusA, nullptr);  // not in the stand-in
  UnbindWinSCard();
  EXPECT_EQ(WinSCardFunctions().SCardListReadersA, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"winscard.dll"), nullptr);
  // After unbinding, WinSCardReady still reports true, so it does not depend on an earlier bind
  // call.
  EXPECT_TRUE(WinSCardReady());
}

TEST(PcscRecords, ProtocolControlInformation) {
  // SCARD_PROTOCOL_Tx combines the T0 bit (1) and the T1 bit (2): 1 | 2 = 3.
  EXPECT_EQ(SCARD_PROTOCOL_Tx, 3u);
  EXPECT_EQ(SCardT0Pci.dwProtocol, 1u);
  EXPECT_EQ(SCardT0Pci.cbPciLength, 8u);
  EXPECT_EQ(SCardT1Pci.dwProtocol, 2u);
  EXPECT_EQ(SCardT1Pci.cbPciLength, 8u);
}

}  // namespace
