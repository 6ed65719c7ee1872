// The log writer: file names, time units, size limit, error reports, thread mode.
#include <gtest/gtest.h>

#include "ICTracer.h"
#include "SbTestFiles.h"

// TimeUnitOf looks at %...% tokens and returns the largest value among the names it knows,
// ignoring case. Date gives 3, Time and DateTime give 6. A token with "|", PID, unknown names and
// a '%' without a closing one give 0.
TEST(LogWriter, TimeUnitOfFileName) {
  struct {
    const char* Name;
    int Unit;
  } Cases[] = {
      {"log.txt", 0},          {"log_%Date%.txt", 3},  {"log_%time%.txt", 6},  {"%DateTime%", 6},
      {"%Date|yyyy%.log", 0},  {"%PID%.log", 0},       {"log%x.txt", 0},       {"%Date%%TIME%", 6},
      {"%x%Date%", 0},  // "%x%" is the token, "Date%" has no opening sign of its own
  };
  for (const auto& C : Cases) EXPECT_EQ(TNvLoger::TimeUnitOf(C.Name), C.Unit) << C.Name;
}

// Setting the same name in other letter case changes nothing. FileName() keeps the first spelling
// and the open file stays open, so no numbered sibling appears.
TEST(LogWriter, SameFileNameInOtherCaseChangesNothing) {
  TTempDir Dir;
  TICTracer T("T", "1");
  T.SetDirectWrite(true);
  T.SetFileName(Dir / "a.log");
  T.SetActive(true);
  T.Write("one\r\n");
  EXPECT_EQ(T.GetCurrentFileName(), Dir / "a.log");
  T.SetFileName(UpperCaseAscii(Dir / "a.log"));
  EXPECT_EQ(T.FileName(), Dir / "a.log");
  T.Write("two\r\n");
  EXPECT_EQ(T.GetCurrentFileName(), Dir / "a.log");
  EXPECT_FALSE(FileExists(Dir / "a_1.log"));
}

// With MaxFileSize 4 and no mark or header, a.log takes "12" and "34". Once it holds 4 bytes, the
// next records go to a_1.log.
TEST(LogWriter, MaxFileSizeStartsANewNumberedFile) {
  TTempDir Dir;
  TICTracer T("T", "1");
  T.SetDirectWrite(true);
  T.WriteBOM = false;
  T.OnWriteHeader = nullptr;
  T.MaxFileSize = 4;
  T.SetFileName(Dir / "a.log");
  T.SetActive(true);
  for (const char* Rec : {"12", "34", "56", "78"}) T.Write(Rec);
  EXPECT_EQ(ReadFileBytes(Dir / "a.log"), "1234");
  EXPECT_EQ(ReadFileBytes(Dir / "a_1.log"), "5678");
}

// A plain file named "file" stands where a folder has to be made, so creating the log folder
// fails. With no handler set and one try allowed, the failure text stays in LastError with the
// folder quoted, and the writer turns inactive.
TEST(LogWriter, FailureWithoutHandlerKeepsTheMessageAndSwitchesOff) {
  TTempDir Dir;
  WriteFileBytes(Dir / "file", "x");
  TNvLoger L;
  L.SetDirectWrite(true);
  L.RetryCount = 1;
  L.SetFileName(Dir / "file\\sub\\a.log");  // its folder cannot be made
  L.SetActive(true);
  L.Lock();
  L.WriteBuffer("x", 1);
  L.Writer().Flush();
  L.Unlock();
  EXPECT_EQ(L.LastError.rfind("Error create directory \"" + Dir / "file\\sub" + "\" : ", 0), 0u) << L.LastError;
  EXPECT_FALSE(L.Active());
}

// Without direct write, a writer thread stores the records. SetActive(false) returns only after
// all 200 are in the file, in order and at its end. The header record comes right after the first
// line break, that is, after the VersionInfo line.
TEST(LogWriter, ThreadModeWritesEverythingBeforeItStops) {
  TTempDir Dir;
  {
    TICTracer T("T", "1");
    T.SetFileName(Dir / "t.log");
    T.SetActive(true);  // not direct: the writer thread runs
    for (int i = 0; i < 200; ++i) T.Write("record " + std::to_string(i) + "\r\n");
    T.SetActive(false);
  }
  const std::string D = ReadFileBytes(Dir / "t.log");
  std::string Expected;
  for (int i = 0; i < 200; ++i) Expected += "record " + std::to_string(i) + "\r\n";
  ASSERT_GT(D.size(), Expected.size());
  EXPECT_EQ(D.substr(D.size() - Expected.size()), Expected);
  EXPECT_EQ(D.find("T:\r\n  LogType:      T\r\n"), D.find("\r\n") + 2);  // after the VersionInfo line
}

// The number after # is the prefix length, and the one after the backslash is the byte count of
// the prefixed text: " a\r\n b\r\n" is 8. One line with an empty prefix takes the short "Name:
// text" form.
TEST(LogWriter, FormatBlock) {
  EXPECT_EQ(TICTracer::FormatBlock("Value", "M", ""), "Value: M");
  EXPECT_EQ(TICTracer::FormatBlock("Value", "", ""), "Value: ");
  EXPECT_EQ(TICTracer::FormatBlock("Params", "a\r\nb\r\n", " "), "Params:#1\\8\r\n a\r\n b\r\n");
  EXPECT_EQ(TICTracer::FormatBlock("P", "a\r\nb", "--"), "P:#2\\8\r\n--a\r\n--b");
}

// The name holds a time macro, so it is expanded again before writes. When the expansion yields
// the file already open, writing continues in it. A different result opens that new file.
TEST(LogWriter, TimeMacroThatStillGivesTheSameNameKeepsItsFile) {
  TTempDir Dir;
  TICTracer T("T", "1");
  T.SetDirectWrite(true);
  T.SetFileName(Dir / "log_%Time%.txt");
  ASSERT_EQ(T.TimeUnit, 6);
  std::string Expanded = Dir / "log_120000.txt";
  T.OnExpandFileName = [&](const std::string&, std::string& Result) { Result = Expanded; };
  T.SetActive(true);
  T.Write("a\r\n");
  T.Write("b\r\n");  // same second: same file, not a numbered sibling
  EXPECT_FALSE(FileExists(Dir / "log_120000_1.txt"));
  Expanded = Dir / "log_120001.txt";
  T.Write("c\r\n");  // next second: its own file
  EXPECT_EQ(T.GetCurrentFileName(), Dir / "log_120001.txt");
  const std::string First = ReadFileBytes(Dir / "log_120000.txt");
  EXPECT_EQ(First.substr(First.size() - 6), "a\r\nb\r\n");
}

// RetryCount 2 and RetryDelay 10 make the failure quick. The writer thread itself switches the
// tracer off and ends. The loop waits at most 1200 × 50 ms, that is 60 s, for it to stop, and the
// error text reaches the error log file.
TEST(LogWriter, WriterThreadThatFailsSwitchesOffWithoutWaitingForItself) {
  TTempDir Dir;
  TScopedEnv Temp("TEMP", Dir / "tmp");
  WriteFileBytes(Dir / "file", "x");
  TICTracer T("T", "1");
  T.RetryCount = 2;
  T.RetryDelay = 10;
  T.SetFileName(Dir / "file\\sub\\t.log");  // never writable
  T.SetActive(true);                          // writer thread
  T.Write("lost\r\n");
  for (int i = 0; i < 1200 && T.ThreadRunning(); ++i) Sleep(50);
  EXPECT_FALSE(T.ThreadRunning());  // the thread ended instead of waiting for itself
  EXPECT_FALSE(T.Active());
  EXPECT_FALSE(ReadFileBytes(T.ErrorLogFileName()).empty());
}
