// The INI file beside the program when it exists, else under the user's application data.
#include <gtest/gtest.h>

#include "NvSysTools.h"
#include "SbTestFiles.h"
#include "U_LogFile.h"
#include "U_Settings.h"

TEST(IniLocation, BesideTheProgramWhenItExistsElseUnderAppData) {
  TTempDir Dir;
  TScopedEnv AppData("APPDATA", Dir.Path());
  const std::string Beside = ChangeFileExt(ExeFileName(), ".ini");
  DeleteFileW(Utf8ToWide(Beside).c_str());

  EXPECT_EQ(GetIniFileName(), Dir / "Norvik\\NorvikPlugin\\sb_inilocation_test.ini");
  {
    THostSettings S;  // fixed at creation; the first save makes the folder
    EXPECT_EQ(S.IniFileName(), GetIniFileName());
    S.IdleTime = 10;
    EXPECT_TRUE(S.Save(0));
    EXPECT_TRUE(FileExists(Dir / "Norvik\\NorvikPlugin\\sb_inilocation_test.ini"));
  }

  WriteFileBytes(Beside, "[Server]\r\nIdleTime=20\r\n");
  EXPECT_EQ(GetIniFileName(), Beside);
  THostSettings S;
  S.Load();
  EXPECT_EQ(S.IdleTime, 20);
  DeleteFileW(Utf8ToWide(Beside).c_str());
}
