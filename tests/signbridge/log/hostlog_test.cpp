// The host log: record layout, file header, file choice, switch-off rules.
#include <gtest/gtest.h>

#include <thread>

#include "LogTestUtils.h"
#include "NvSysTools.h"

namespace {
// A TObject whose class name comes from NV_CLASS_NAME. RecordLayouts logs with it to show the
// TraceID and ObjectInfo fields that a sender adds.
class TSampleSender : public TObject {
 public:
  NV_CLASS_NAME(TSampleSender)
};
}  // namespace

// A new file starts with the UTF-8 byte order mark. Then comes a VersionInfo record whose first
// line carries the byte length of the header text, and then each logged record.
TEST(HostLog, NewFileStartsWithMarkAndVersionInfoThenTheRecord) {
  TTempDir Dir;
  TTestLoger L(MakeIni(Dir, Dir / "log.txt"));
  ASSERT_TRUE(L.IsActive());
  L.Log(nullptr, "M", 0, "D");

  // The header names the module file that hosts the logger, and its build time is that file's
  // date, in the same format as the record stamps.
  const std::string Exe = ModuleFileName();
  const std::string Text =
      "NorvikPluginTracer:\r\n"
      "  LogType:      NorvikPluginTracer\r\n"
      "  Full name:    " + Exe + "\r\n" +
      "  Version:      0.0.0.0\r\n"
      "  Build time:   " + FormatDateTime("yyyy.mm.dd hh:nn:ss", FileDateTime(Exe)) + "\r\n" +
      "  ID:           " + std::to_string(reinterpret_cast<uintptr_t>(HInstance())) + "\r\n" +
      "  Host Name:    " + ComputerName() + "\r\n" +
      "  OS Version:   " + OSVersionText() + "\r\n";
  // The number after "VersionInfo\\" is Text.size(), the length of the text below that line.
  // RecordsOf reads this number to skip the header.
  const std::string Expected = "\xEF\xBB\xBF[TS]VersionInfo\\" + std::to_string(Text.size()) + "\r\n" + Text +
                               "[TS][ThreadID: 0xT][DataID: Error][ObjectInfo: ]29\r\n"
                               "Value: M\r\n"
                               "Params:#1\\6\r\n"
                               " D: \r\n"
                               "\r\n";
  // Masked turns stamps into [TS] and this thread's id into T, so the whole file can be compared
  // literally.
  EXPECT_EQ(Masked(ReadFileBytes(Dir / "log.txt")), Expected);
}

// The number after ObjectInfo is the byte count of the lines that follow, without the closing
// blank line. For "M"/"D": "Value: M\r\n" is 10, "Params:#1\\6\r\n" is 13 and " D: \r\n" is 6,
// which makes 29. Level 0 gives Error, other levels give Message, and level 4 writes nothing.
TEST(HostLog, RecordLayouts) {
  TSampleSender Sender;
  const std::string Id = "TSampleSender(0x" + IntToHex(reinterpret_cast<uintptr_t>(&Sender), 4) + ")";
  struct {
    const TObject* Sender;
    const char* Msg;
    uint8_t Level;
    const char* Details;
    std::string Expected;
  } Cases[] = {
      {nullptr, "M", 0, "D",
       "[TS][ThreadID: 0xT][DataID: Error][ObjectInfo: ]29\r\nValue: M\r\nParams:#1\\6\r\n D: \r\n\r\n"},
      {nullptr, "", 2, "", "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]\r\n"},
      {nullptr, "", 0, "", "[TS][ThreadID: 0xT][DataID: Error][ObjectInfo: ]\r\n"},
      {nullptr, "L1\r\nL2", 3, "",
       "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]20\r\nValue:#0\\6\r\nL1\r\nL2\r\n\r\n"},
      {nullptr, "M", 1, "A\r\nB",
       "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]34\r\nValue: M\r\nParams:#1\\10\r\n A\r\n B: \r\n\r\n"},
      {nullptr, "", 5, "D", "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]19\r\nParams:#1\\6\r\n D: \r\n\r\n"},
      {&Sender, "M", 2, "",
       "[TS][TraceID: " + Id + "][ThreadID: 0xT][DataID: Message][ObjectInfo: Object=\"" + Id +
           "\"]10\r\nValue: M\r\n\r\n"},
      {nullptr, "quiet", 4, "D", ""},
  };
  // Each case gets a new folder. Logging "first" before the case record means RecordsOf checks the
  // case record after a known predecessor, not the first record of a file.
  for (const auto& C : Cases) {
    TTempDir Dir;
    TTestLoger L(MakeIni(Dir, Dir / "log.txt"));
    L.Log(nullptr, "first", 2, "");
    L.Log(C.Sender, C.Msg, C.Level, C.Details);
    EXPECT_EQ(RecordsOf(Dir / "log.txt"),
              "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]14\r\nValue: first\r\n\r\n" + C.Expected)
        << C.Msg;
  }
}

// An existing log.txt is never appended to. Since log_1.txt is also taken, this run writes to
// log_2.txt, and both older files keep their bytes. A file that holds only the byte order mark is
// reused in place, with the header added, and no sibling is made.
TEST(HostLog, ExistingLogGetsANumberedSiblingAndAMarkOnlyFileIsReused) {
  TTempDir Dir;
  WriteFileBytes(Dir / "log.txt", "old run");
  WriteFileBytes(Dir / "log_1.txt", "older run");
  {
    TTestLoger L(MakeIni(Dir, Dir / "log.txt"));
    L.Log(nullptr, "a", 2, "");
    L.Log(nullptr, "b", 2, "");
    // Both records go to the same sibling, because the choice is made once per open file, not per
    // record.
    EXPECT_EQ(L.Tracer()->GetCurrentFileName(), Dir / "log_2.txt");
  }
  EXPECT_EQ(ReadFileBytes(Dir / "log.txt"), "old run");
  EXPECT_EQ(ReadFileBytes(Dir / "log_1.txt"), "older run");
  EXPECT_EQ(RecordsOf(Dir / "log_2.txt"),
            "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]10\r\nValue: a\r\n\r\n"
            "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]10\r\nValue: b\r\n\r\n");

  WriteFileBytes(Dir / "mark.txt", "\xEF\xBB\xBF");
  TTestLoger L(MakeIni(Dir, Dir / "mark.txt"));
  L.Log(nullptr, "c", 2, "");
  EXPECT_EQ(RecordsOf(Dir / "mark.txt"), "[TS][ThreadID: 0xT][DataID: Message][ObjectInfo: ]10\r\nValue: c\r\n\r\n");
  EXPECT_FALSE(FileExists(Dir / "mark_1.txt"));
}

// Three cases leave the logger inactive with an empty file name: no INI file, an INI without a
// FileName in [Log], and an empty FileName. Log then creates nothing.
TEST(HostLog, NoFileNameMeansNoLog) {
  TTempDir Dir;
  struct {
    const char* Ini;  // null: no INI file
  } Cases[] = {{nullptr}, {"[Server]\r\nIdleTime=5\r\n"}, {"[Log]\r\nFileName=\r\n"}};
  for (const auto& C : Cases) {
    // A later case overwrites the INI of the earlier one. The first case runs before any INI
    // exists.
    if (C.Ini) WriteFileBytes(Dir / "bridge.ini", C.Ini);
    TTestLoger L(Dir / "bridge.ini");
    EXPECT_FALSE(L.IsActive());
    EXPECT_EQ(L.GetLogFileName(), "");
    L.Log(nullptr, "M", 0, "D");
  }
  // Only the INI file is in the folder.
  WIN32_FIND_DATAW D;
  // Every entry other than . and .. is counted, to prove that no log file or folder was made
  // beside the INI.
  HANDLE H = FindFirstFileW(Utf8ToWide(Dir / "*").c_str(), &D);
  int Entries = 0;
  do {
    if (wcscmp(D.cFileName, L".") && wcscmp(D.cFileName, L"..")) ++Entries;
  } while (FindNextFileW(H, &D));
  FindClose(H);
  EXPECT_EQ(Entries, 1);
}

// %PID% and %Date% are replaced when the logger reads the INI, so the tracer receives a plain name
// that already holds the process id and today's date.
TEST(HostLog, FileNameMacrosAreExpandedOnceAtStart) {
  TTempDir Dir;
  TTestLoger L(MakeIni(Dir, Dir / "log_%PID%_%Date%.txt"));
  const std::string Name = Dir / ("log_" + std::to_string(GetCurrentProcessId()) + "_" +
                                  FormatDateTime("yyyymmdd", Now()) + ".txt");
  EXPECT_EQ(L.GetLogFileName(), Name);
  EXPECT_EQ(L.Tracer()->TimeUnit, 0);  // nothing left to recompute at midnight
  L.Log(nullptr, "x", 2, "");
  EXPECT_TRUE(FileExists(Name));
}

// While another handle holds log.txt without sharing, writing "lost" fails five times. The writer
// then adds one line to Error.log under TEMP and switches the logger off.
TEST(HostLog, LockedFileIsTriedFiveTimesThenErrorLogAndSwitchOff) {
  TTempDir Dir;
  // TEMP is pointed into the test folder, so the error log lands where the test can read and
  // compare it.
  TScopedEnv Temp("TEMP", Dir / "tmp");
  TTestLoger L(MakeIni(Dir, Dir / "log.txt"));
  L.Log(nullptr, "before", 2, "");
  const std::string Before = ReadFileBytes(Dir / "log.txt");

  // Share mode 0 refuses every other open of the file until CloseHandle.
  HANDLE Lock = CreateFileW(Utf8ToWide(Dir / "log.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Lock, INVALID_HANDLE_VALUE);
  // Every attempt after a failed one picks the file again: the picks count
  // the retries.
  int Retries = 0;
  L.Tracer()->OnExpandFileName = [&](const std::string&, std::string&) { ++Retries; };
  const DWORD T0 = GetTickCount();
  L.Log(nullptr, "lost", 2, "");
  const DWORD Elapsed = GetTickCount() - T0;
  CloseHandle(Lock);

  EXPECT_EQ(Retries, 4);      // five attempts
  // Four retries with 500 ms each add up to 2000 ms. The bound of 1900 leaves room for
  // GetTickCount's coarse resolution.
  EXPECT_GE(Elapsed, 1900u);  // with a wait of 500 ms before each retry
  EXPECT_FALSE(L.IsActive());
  // The error log path below TEMP is fixed. Backslashes and dots of the log path are escaped so
  // the regex matches them literally, and the anchors require exactly one line.
  const std::string ErrorLog = ReadFileBytes(Dir / "tmp\\Norvik\\TPluginICTracer\\Error.log");
  const std::regex Line("^\\[TS\\]->Error write to file \"" + std::regex_replace(Dir / "log.txt", std::regex(R"([\\.])"), "\\$&") +
                        "\" : [^\r\n]+\r\n$");
  EXPECT_TRUE(std::regex_match(Masked(ErrorLog), Line)) << ErrorLog;

  // A switched-off logger writes nothing more, so the file still holds only what existed after
  // "before".
  L.Log(nullptr, "after", 2, "");
  EXPECT_EQ(ReadFileBytes(Dir / "log.txt"), Before);
}

// ReplaceHostLoger swaps the process-wide logger and returns the previous one. That one is put
// back before reading, so nothing writes to the file any more. LogException writes an Error record
// "Prefix: Exception Class: text", dropping "Prefix: " when the prefix is empty. A
// std::runtime_error is named Exception, and llNone writes nothing.
TEST(HostLog, LogExceptionAndTheProcessWideLogger) {
  TTempDir Dir;
  auto Old = ReplaceHostLoger(std::make_unique<TTestLoger>(MakeIni(Dir, Dir / "log.txt")));
  LogException(nullptr, "Pfx", EFOpenError("boom"));
  LogException(nullptr, "", std::runtime_error("plain"));
  LogMessage(nullptr, "skip", llNone);
  ReplaceHostLoger(std::move(Old));
  EXPECT_EQ(RecordsOf(Dir / "log.txt"),
            "[TS][ThreadID: 0xT][DataID: Error][ObjectInfo: ]41\r\nValue: Pfx: Exception EFOpenError: boom\r\n\r\n"
            "[TS][ThreadID: 0xT][DataID: Error][ObjectInfo: ]35\r\nValue: Exception Exception: plain\r\n\r\n");
}

// Codes 0 to 7 map to these names in order. Any other value throws ENvPluginLoger, and its text
// names the value.
TEST(HostLog, TraceTypeNames) {
  const char* Names[] = {"StartExecFunction", "EndExecFunction", "Message", "Error",
                         "SetProperty",       "GetProperty",     "Create",  "Destroy"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TraceTypeToString(static_cast<TNvLogerTraceType>(i)), Names[i]);
  try {
    TraceTypeToString(static_cast<TNvLogerTraceType>(8));
    FAIL();
  } catch (const ENvPluginLoger& E) {
    EXPECT_STREQ(E.what(), "Wrong TraceType 8 on TraceTypeToString");
  }
}

// Four threads log 50 two-line records each. Every record must come out whole, so the file is 200
// copies of one fixed-length record. In that record, 51 is 13 for the Value line plus 19 for
// "line\r\nof thread n\r\n", 13 for the Params line and 6 for " d: \r\n".
TEST(HostLog, RecordsOfManyThreadsDoNotInterleave) {
  TTempDir Dir;
  TTestLoger L(MakeIni(Dir, Dir / "log.txt"));
  std::vector<std::thread> Threads;
  for (int t = 0; t < 4; ++t)
    Threads.emplace_back([&L, t] {
      for (int i = 0; i < 50; ++i) L.Log(nullptr, "line\r\nof thread " + std::to_string(t), 2, "d");
    });
  for (auto& T : Threads) T.join();
  // Thread ids may differ in width, so each one becomes X and every record has the same length.
  const std::string R = std::regex_replace(RecordsOf(Dir / "log.txt"), std::regex(R"(ThreadID: 0x[0-9A-F]+)"), "ThreadID: X");
  const std::string One = "[TS][ThreadID: X][DataID: Message][ObjectInfo: ]51\r\nValue:#0\\17\r\nline\r\nof thread ?\r\n"
                          "Params:#1\\6\r\n d: \r\n\r\n";
  ASSERT_EQ(R.size(), One.size() * 200);
  for (size_t i = 0; i < 200; ++i) {
    std::string Rec = R.substr(i * One.size(), One.size());
    // Thread numbers 0 to 3 are one digit, so the single character at '?' is overwritten before
    // the comparison.
    Rec[One.find('?')] = '?';
    EXPECT_EQ(Rec, One);
  }
}
