// The in-memory INI file: reading rules, writing back, safe replacement.
#include <gtest/gtest.h>

#include "NvIniFile.h"
#include "SbTestFiles.h"

// The file starts with a three-byte mark, mixes CRLF and bare LF line ends, and pads IdleTime and
// its value with blanks. Each read then shows one rule. Section and key names match without regard
// to case, so "server" finds [Server]. The blanks around " IdleTime = 60 " are dropped, since
// ReadInteger still gets 60.
TEST(IniFile, ReadsValuesByTheirRules) {
  TTempDir Dir;
  WriteFileBytes(Dir / "a.ini",
                 "\xEF\xBB\xBF; comment\r\n[Server]\r\n IdleTime = 60 \r\nDomains=\"a b\";c\r\n"
                 "DevMode=1yes\r\nFlag0=0\r\nEmpty=\r\nBad=12x\r\nWord=yes\n[server_http]\nPort=8080\n");
  // The constructor reads the whole file into memory. Every check below reads from that copy.
  TIniFile Ini(Dir / "a.ini");
  EXPECT_EQ(Ini.ReadInteger("server", "idletime", 0), 60);
  EXPECT_EQ(Ini.ReadString("Server", "Domains", ""), "\"a b\";c");  // quotes are kept
  EXPECT_EQ(Ini.ReadInteger("Server_HTTP", "Port", 0), 8080);
  // "12x" is not a whole number, so the default 7 comes back, just as it does for a missing key.
  EXPECT_EQ(Ini.ReadInteger("Server", "Bad", 7), 7);
  EXPECT_EQ(Ini.ReadInteger("Server", "Missing", 7), 7);
  EXPECT_EQ(Ini.ReadString("Server", "Missing", "def"), "def");
  // A key with nothing after the equals sign reads as empty text, not as the default. ReadBool
  // instead treats that empty value like an absent key.
  EXPECT_EQ(Ini.ReadString("Server", "Empty", "def"), "");
  EXPECT_TRUE(Ini.ReadBool("Server", "DevMode", false));  // first character 1
  EXPECT_FALSE(Ini.ReadBool("Server", "Flag0", true));
  EXPECT_FALSE(Ini.ReadBool("Server", "Word", true));     // other text: false
  EXPECT_TRUE(Ini.ReadBool("Server", "Empty", true));     // empty: default
  EXPECT_TRUE(Ini.ReadBool("Server", "Missing", true));   // absent: default
  EXPECT_TRUE(Ini.SectionExists("SERVER"));
  EXPECT_FALSE(Ini.SectionExists("Log"));
  // Reads alone never mark the file as changed.
  EXPECT_FALSE(Ini.Modified());
}

TEST(IniFile, WritesBackKeepingOtherLines) {
  TTempDir Dir;
  const std::string Name = Dir / "a.ini";
  WriteFileBytes(Name, "; keep me\r\n[Server]\r\nIdleTime=60\r\nOther=x\r\n\r\n[Log]\r\nFileName=a.log\r\n");
  TIniFile Ini(Name);
  Ini.WriteInteger("Server", "IdleTime", 90);
  // A key that is new to an existing section goes after that section's last key line. It lands
  // before the blank line that leads to [Log], as the expected text shows.
  Ini.WriteBool("Server", "ProxyMonitor", false);
  // A section that is not in the file yet is appended at the end, after a blank line. WriteBool
  // stores false as 0.
  Ini.WriteString("Server_HTTP", "Port", "1");
  EXPECT_TRUE(Ini.Modified());
  // UpdateFile writes every line with CRLF and clears the changed flag. The comment line and the
  // [Log] section come back byte for byte.
  Ini.UpdateFile();
  EXPECT_FALSE(Ini.Modified());
  EXPECT_EQ(ReadFileBytes(Name),
            "; keep me\r\n[Server]\r\nIdleTime=90\r\nOther=x\r\nProxyMonitor=0\r\n\r\n[Log]\r\nFileName=a.log\r\n"
            "\r\n[Server_HTTP]\r\nPort=1\r\n");
  // Writing the value it already has changes nothing.
  Ini.WriteInteger("Server", "IdleTime", 90);
  EXPECT_FALSE(Ini.Modified());
}

TEST(IniFile, UpdateCreatesFoldersAndLeavesNoTemporaryFile) {
  TTempDir Dir;
  // Both folders in the name are missing inside the temporary folder, so UpdateFile has to create
  // them.
  const std::string Name = Dir / "deep\\er\\a.ini";
  TIniFile Ini(Name);
  Ini.WriteString("Log", "FileName", "x.log");
  Ini.UpdateFile();
  EXPECT_EQ(ReadFileBytes(Name), "[Log]\r\nFileName=x.log\r\n");
  // Counting the entries that are not folders shows that only a.ini is left after the update, with
  // no other file beside it.
  WIN32_FIND_DATAW D;
  HANDLE H = FindFirstFileW(Utf8ToWide(Dir / "deep\\er\\*").c_str(), &D);
  int Files = 0;
  do {
    if (!(D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++Files;
  } while (FindNextFileW(H, &D));
  FindClose(H);
  EXPECT_EQ(Files, 1);
}

TEST(IniFile, FailedUpdateRaisesAndKeepsTheChange) {
  TTempDir Dir;
  const std::string Name = Dir / "blocked.ini";
  // A folder with the file's name makes the write fail.
  CreateDirectoryW(Utf8ToWide(Name).c_str(), nullptr);  // a folder where the file should go
  TIniFile Ini(Name);
  Ini.WriteString("Server", "Domains", "a.com");
  // The failure is raised as EIniFileError, and the change stays marked as unsaved. That is why
  // the second UpdateFile, once the folder is gone, still writes it out.
  EXPECT_THROW(Ini.UpdateFile(), EIniFileError);
  EXPECT_TRUE(Ini.Modified());
  RemoveDirectoryW(Utf8ToWide(Name).c_str());
  Ini.UpdateFile();
  EXPECT_EQ(ReadFileBytes(Name), "[Server]\r\nDomains=a.com\r\n");
}

TEST(IniFile, ValueWithLineBreakIsRefused) {
  // An empty name gives a file with no lines; these writes only touch memory.
  TIniFile Ini("");
  // A CR or LF inside a value would start a new section or key line when the file is written back.
  // WriteString refuses such a value and leaves the file unmarked.
  EXPECT_THROW(Ini.WriteString("Server", "Domains", "a\r\n[Log]"), EIniFileError);
  EXPECT_THROW(Ini.WriteString("Server", "Domains", "a\nDevMode=1"), EIniFileError);
  EXPECT_FALSE(Ini.Modified());
}
