// The settings file: defaults, reading, and writing only what the flags select.
#include <gtest/gtest.h>

#include "SbTestFiles.h"
#include "U_Settings.h"

namespace {
// Every setting away from its default.
void ChangeEverything(THostSettings& S) {
  // Each line moves one setting off its default (idle 300, proxy monitor on, empty log name, ports
  // 11754 and 11755, no domains), so every save has something to write.
  S.IdleTime = 0;
  S.ProxyMonitor = false;
  S.LogFileName = "x.log";
  S.Server_RPC.Port = 1;
  S.Server_SSL.Port = 2;
  // The quoted item keeps its space and is written back with its quotes.
  S.Server.SetDomains("a.com;\"my host\"");
}
}  // namespace

TEST(Settings, DefaultsWithoutIniFile) {
  TTempDir Dir;
  THostSettings S(Dir / "none.ini");
  S.Load();
  EXPECT_EQ(S.Server_RPC.Port, 11754);
  EXPECT_EQ(S.Server_SSL.Port, 11755);
  EXPECT_EQ(S.IdleTime, 300);
  EXPECT_TRUE(S.ProxyMonitor);
  EXPECT_FALSE(S.DevMode);
  EXPECT_EQ(S.LogFileName, "");
  EXPECT_EQ(S.Server.Domains(), "");
  EXPECT_FALSE(S.DiffersFromDefault());
  EXPECT_FALSE(S.DiffersFromFile());
  // With no file and nothing changed, Save(0) reports success but creates no file.
  EXPECT_TRUE(S.Save(0));  // nothing differs: no file
  EXPECT_FALSE(FileExists(Dir / "none.ini"));
}

TEST(Settings, LoadsEveryKeyAndFallsBackPerValue) {
  TTempDir Dir;
  WriteFileBytes(Dir / "s.ini",
                 "[Server]\r\nDevMode=1\r\nIdleTime=60\r\nProxyMonitor=0\r\nDomains=a.com;\"my host\"\r\n"
                 "[Log]\r\nFileName=%Temp%\\b.log\r\n[Server_HTTP]\r\nPort=8080\r\n[Server_HTTPS]\r\nPort=x\r\n");
  THostSettings S(Dir / "s.ini");
  // Each key falls back to its own default. Port=x is not a number, so HTTPS keeps 11755 while the
  // other keys load. "%Temp%" is kept as written, not expanded.
  S.Load();
  EXPECT_TRUE(S.DevMode);
  EXPECT_EQ(S.IdleTime, 60);
  EXPECT_FALSE(S.ProxyMonitor);
  EXPECT_EQ(S.LogFileName, "%Temp%\\b.log");
  EXPECT_EQ(S.Server_RPC.Port, 8080);
  EXPECT_EQ(S.Server_SSL.Port, 11755);  // not a number: the default
  EXPECT_EQ(S.Server.DomainList().Entries(), (std::vector<std::string>{"a.com", "my host"}));
  EXPECT_EQ(S.Server.Domains(), "a.com;\"my host\"");
  EXPECT_TRUE(S.DiffersFromDefault());
  // The unconvertible port reads back as the default it now has: nothing differs.
  EXPECT_FALSE(S.DiffersFromFile());
}

TEST(Settings, SaveAllWritesTheTableAndNeverDevMode) {
  TTempDir Dir;
  // The existing DevMode=1 line survives the save. Save(0) writes [Server], [Log], [Server_HTTP]
  // and [Server_HTTPS] in that order, with a blank line between groups, and never adds DevMode
  // itself.
  WriteFileBytes(Dir / "s.ini", "[Server]\r\nDevMode=1\r\n");
  {
    THostSettings S(Dir / "s.ini");
    S.Load();
    ChangeEverything(S);
    EXPECT_TRUE(S.Save(0));
  }
  EXPECT_EQ(ReadFileBytes(Dir / "s.ini"),
            "[Server]\r\nDevMode=1\r\nIdleTime=0\r\nProxyMonitor=0\r\nDomains=a.com;\"my host\"\r\n\r\n"
            "[Log]\r\nFileName=x.log\r\n\r\n[Server_HTTP]\r\nPort=1\r\n\r\n[Server_HTTPS]\r\nPort=2\r\n");
  THostSettings Back(Dir / "s.ini");
  Back.Load();
  EXPECT_EQ(Back.IdleTime, 0);
  EXPECT_FALSE(Back.ProxyMonitor);
  EXPECT_EQ(Back.LogFileName, "x.log");
  EXPECT_EQ(Back.Server_RPC.Port, 1);
  EXPECT_EQ(Back.Server_SSL.Port, 2);
  EXPECT_EQ(Back.Server.DomainList().Entries(), (std::vector<std::string>{"a.com", "my host"}));
  EXPECT_FALSE(Back.DiffersFromFile());
}

TEST(Settings, FlagsSelectTheGroupsWritten) {
  struct {
    uint8_t Flags;
    bool Common, Http, Https, Domains;
  } Cases[] = {
      {0, true, true, true, true},     {sfDomains, false, false, false, true},
      {sfHttpPort, false, true, false, false}, {sfHttpsPort, false, false, true, false},
      {sfCommon, true, false, false, false},   {sfCommon | sfDomains, true, false, false, true},
  };
  // Flags 0 writes every group; otherwise each flag picks one. sfCommon covers idle time, proxy
  // monitor and log name, sfHttpPort and sfHttpsPort one port each, and sfDomains the list. Groups
  // that are not picked read back at their defaults, so sfCommon | sfDomains gives idle 0 and the
  // domains but ports 11754 and 11755.
  for (const auto& C : Cases) {
    TTempDir Dir;
    THostSettings S(Dir / "s.ini");
    S.Load();
    ChangeEverything(S);
    EXPECT_TRUE(S.Save(C.Flags));
    EXPECT_TRUE(FileExists(Dir / "s.ini"));  // something differed: the file is written
    THostSettings B(Dir / "s.ini");
    B.Load();
    const int F = C.Flags;
    EXPECT_EQ(B.IdleTime == 0, C.Common) << F;
    EXPECT_EQ(!B.ProxyMonitor, C.Common) << F;
    EXPECT_EQ(B.LogFileName == "x.log", C.Common) << F;
    EXPECT_EQ(B.Server_RPC.Port == 1, C.Http) << F;
    EXPECT_EQ(B.Server_SSL.Port == 2, C.Https) << F;
    EXPECT_EQ(B.Server.Domains() == "a.com;\"my host\"", C.Domains) << F;
  }
}

TEST(Settings, SaveWithNothingChangedLeavesTheFileAlone) {
  TTempDir Dir;
  // With nothing changed, the hand-written text, its comment line and the spaced "IdleTime = 300"
  // all stay byte for byte.
  const std::string Text = "; hand-written\r\n[Server]\r\nIdleTime = 300\r\n";
  WriteFileBytes(Dir / "s.ini", Text);
  THostSettings S(Dir / "s.ini");
  S.Load();
  EXPECT_TRUE(S.Save(0));
  EXPECT_EQ(ReadFileBytes(Dir / "s.ini"), Text);
}

TEST(Settings, FailedSaveIsReportedAndRetriedByTheNextSave) {
  TTempDir Dir;
  const std::string Name = Dir / "s.ini";
  // A folder at the INI path makes the write fail, so Save returns false.
  CreateDirectoryW(Utf8ToWide(Name).c_str(), nullptr);  // the file cannot be written
  THostSettings S(Name);
  S.Load();
  S.Server.SetDomains("kept.com");
  EXPECT_FALSE(S.Save(sfDomains));
  RemoveDirectoryW(Utf8ToWide(Name).c_str());
  // The file object holds the domains already; the change must still reach the disk.
  EXPECT_FALSE(S.DiffersFromFile());
  // Once the folder is gone, Save(sfDomains) writes again even though DiffersFromFile is false,
  // and a fresh load sees "kept.com".
  EXPECT_TRUE(S.Save(sfDomains));
  THostSettings B(Name);
  B.Load();
  EXPECT_EQ(B.Server.Domains(), "kept.com");
}

TEST(Settings, DiffersFromDefaultCountsIdleProxyAndPorts) {
  struct {
    void (*Change)(THostSettings&);
    bool Differs;
  } Cases[] = {
      {[](THostSettings&) {}, false},
      {[](THostSettings& S) { S.IdleTime = 0; }, true},
      {[](THostSettings& S) { S.ProxyMonitor = false; }, true},
      {[](THostSettings& S) { S.Server_RPC.Port = 1; }, true},
      {[](THostSettings& S) { S.Server_SSL.Port = 1; }, true},
      {[](THostSettings& S) { S.LogFileName = "x"; }, false},
      {[](THostSettings& S) { S.DevMode = true; }, false},
      {[](THostSettings& S) { S.Server.SetDomains("a.com"); }, false},
  };
  TTempDir Dir;
  // Only idle time, proxy monitor and the two ports count toward DiffersFromDefault; log name,
  // DevMode and domains do not.
  for (const auto& C : Cases) {
    THostSettings S(Dir / "none.ini");
    C.Change(S);
    EXPECT_EQ(S.DiffersFromDefault(), C.Differs);
  }
}
