// Percent-sign macros and the text operations of the log units.
#include <gtest/gtest.h>

#include <regex>

#include "NvSysTools.h"
#include "SbTestFiles.h"

// Each macro is written as %Name% or %Name|Option%, and names match without regard to case. The
// option is a date pattern for Date and a folder choice for FullExeName. %ExeName% gives the name
// without its extension.
TEST(ExpandConfigVars, MacroTable) {
  const std::string Exe = ExeFileName();
  const std::string Folder = ExtractFileDir(Exe);
  // Today is taken once. The size check at the end confirms that yyyymmdd gives eight digits.
  const std::string Today = FormatDateTime("yyyymmdd", Now());
  // APPDATA gets a fixed value so that %AppData% expands to known text.
  TScopedEnv AppData("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  struct {
    std::string Text, Expected;
  } Cases[] = {
      {"%Date%", Today},
      {"%DATE|yyyy-mm%", FormatDateTime("yyyy-mm", Now())},
      {"%FullExeName|Dir%", Folder},
      {"%FullExeName|dir\\%", Folder + "\\"},
      {"%FullExeName|Directory%", Folder},  // only the fourth character counts
      {"%FullExeName|xyz%", Exe},
      {"%FullLibName%", Exe},  // the program is the running module
      {"%ExeName%.log", "sb_support_test.log"},
      {"%LibName%", "sb_support_test"},
      {"%AppData%\\Norvik", "C:\\Users\\u\\AppData\\Roaming\\Norvik"},
      {"%pid%", std::to_string(GetCurrentProcessId())},
      {"%MachineName%", ComputerName()},
      {"log%x.txt", "log%x.txt"},          // a lone percent sign stays
      {"a%%b", "a%%b"},                     // the empty name stays as written
      {"%NoSuchVariable_sb%", "%NoSuchVariable_sb%"},
      {"%Documents%", "%Documents%"},      // no value of its own, no such variable
      {"x%pid%y%", "x" + std::to_string(GetCurrentProcessId()) + "y%"},
  };
  // Some text is left exactly as written: a name that is neither a macro nor an environment
  // variable, a percent sign without a partner, and an empty name. In "x%pid%y%" only the first
  // pair is replaced, and the trailing percent sign stays.
  for (const auto& C : Cases) EXPECT_EQ(ExpandConfigVars(C.Text), C.Expected) << C.Text;
  EXPECT_EQ(Today.size(), 8u);
}

TEST(ExpandConfigVars, ResolverReplacesTheTable) {
  std::vector<std::string> Names;
  // With a resolver, every %...% pair goes to it whole, option included, as "Two|f" shows. The
  // resolver is called once per pair, two calls here.
  std::string R = ExpandConfigVars("a%One%b%Two|f%c", [&](const std::string& Name, std::string& Value) {
    Names.push_back(Name);
    Value = "<" + Name + ">";
  });
  EXPECT_EQ(R, "a<One>b<Two|f>c");
  EXPECT_EQ(Names.size(), 2u);
}

TEST(TextOperations, IndentLines) {
  struct {
    const char *Text, *Indent, *Sep, *Expected;
  } Cases[] = {
      {"a\r\nb", " ", "\r\n", " a\r\n b"},
      {"a\r\nb\r\n", " ", "\r\n", " a\r\n b\r\n"},
      {"a", "--", "\r\n", "--a"},
      {"", " ", "\r\n", ""},
      {"a\r\nb", "", "\r\n", "a\r\nb"},
      {"a\r\nb", " ", "", "a\r\nb"},
  };
  // The indent goes before each line. A trailing separator does not start an extra indented line,
  // empty text stays empty, and an empty indent or an empty separator leaves the text unchanged.
  for (const auto& C : Cases) EXPECT_EQ(IndentLines(C.Text, C.Indent, C.Sep), C.Expected) << C.Text;
}

TEST(TextOperations, PosTextFindTokenExtractToken) {
  // PosText ignores case and gives 1-based positions. It searches from the given start, so "abcb"
  // from 3 finds the second b at 4. It returns 0 when nothing is found or when the start lies past
  // the end.
  EXPECT_EQ(PosText("B", "abcb", 1), 2);
  EXPECT_EQ(PosText("b", "abcb", 3), 4);
  EXPECT_EQ(PosText("b", "abcb", 5), 0);
  EXPECT_EQ(PosText("x", "abcb", 1), 0);

  // FindToken searches from S. On success, S is the 1-based position of the token's first
  // character and E that of its last: "Value" runs from 6 to 10 in "key=[Value]tail".
  int S = 1, E = 0;
  std::string Token = "old";
  FindToken("key=[Value]tail", "[", "]", S, E, Token);
  EXPECT_EQ(S, 6);
  EXPECT_EQ(E, 10);
  EXPECT_EQ(Token, "Value");
  S = 1;
  // Without a closing delimiter, S still marks where the token would start, E is 0 and the token
  // is emptied.
  FindToken("key=[Value", "[", "]", S, E, Token);
  EXPECT_EQ(S, 6);
  EXPECT_EQ(E, 0);
  EXPECT_EQ(Token, "");
  S = 1;
  // With no opening delimiter, both S and E come back as 0.
  FindToken("no delimiters", "[", "]", S, E, Token);
  EXPECT_EQ(S, 0);
  EXPECT_EQ(E, 0);

  // ExtractToken returns the text before the first separator and keeps what follows it. Without a
  // separator it takes the whole text and leaves it empty.
  std::string Text = "a::b::c";
  EXPECT_EQ(ExtractToken(Text, "::"), "a");
  EXPECT_EQ(Text, "b::c");
  Text = "whole";
  EXPECT_EQ(ExtractToken(Text, "::"), "whole");
  EXPECT_EQ(Text, "");
}

TEST(SystemTools, ModulesComputerAndValues) {
  const std::string Exe = ExeFileName();
  EXPECT_TRUE(FileExists(Exe));
  EXPECT_EQ(ModuleFileName(), Exe);
  // The paths are compared without regard to ASCII case. ModulePathByName gives the empty text for
  // a module that is not loaded.
  EXPECT_TRUE(SameTextAscii(ModulePathByName("kernel32.dll"), GetModuleName(GetModuleHandleW(L"kernel32.dll"))));
  EXPECT_EQ(ModulePathByName("not_loaded_sb.dll"), "");
  EXPECT_FALSE(ComputerName().empty());
  EXPECT_EQ(BooleanToText(true), "TRUE");
  EXPECT_EQ(IntToText(-5), "-5");
  EXPECT_EQ(ValueToText(TVarValue{int64_t{7}}), "7");
  EXPECT_EQ(ValueToText(TVarValue{std::string("s")}), "s");
  EXPECT_EQ(ValueToText(TVarValue{false}), "FALSE");
  // A pointer shows as Pointer(...) with eight hex digits padded with zeros.
  EXPECT_EQ(ValueToText(TVarValue{reinterpret_cast<const void*>(0x1234)}), "Pointer(00001234)");
}

TEST(SystemTools, ReadIniStringFallsBackToTheDefault) {
  TTempDir Dir;
  WriteFileBytes(Dir / "a.ini", "[Log]\r\nFileName=x.log\r\n");
  EXPECT_EQ(ReadIniString(Dir / "a.ini", "Log", "FileName", "d"), "x.log");
  // A missing file gives the default rather than an error.
  EXPECT_EQ(ReadIniString(Dir / "missing.ini", "Log", "FileName", "d"), "d");
}
