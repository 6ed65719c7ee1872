// Discovery of the Yv-client and Inter-PRO configurations: folder search,
// running processes, remembered folders, Cyrillic section and file names in
// the Russian code page, and the contexts read from the files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../DebugLines.h"
#include "IntPro.h"
#include "RGenUtil.h"
#include "SysUtils.h"

using namespace mprotest;

namespace {

const std::wstring kSign = L"\x041F\x043E\x0434\x043F\x0438\x0441\x044C";  // Подпись
const std::wstring kBank = L"\x0411\x0430\x043D\x043A";                    // Банк
const std::wstring kBe = L"\x0411\x0435\x0442\x0430";                      // Бета

// Converts Text with WideToAnsi, which gives Russian code page bytes because SetUp asserts code
// page 1251, and replaces any existing file because of CREATE_ALWAYS. It returns false only when
// the file cannot be created or opened. The count written is not checked.
bool TryWriteAnsi(const std::wstring& Path, const std::wstring& Text) {
  const std::string Bytes = WideToAnsi(Text);
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return false;
  DWORD W = 0;
  WriteFile(H, Bytes.data(), static_cast<DWORD>(Bytes.size()), &W, nullptr);
  CloseHandle(H);
  return true;
}

// An ASSERT inside a void helper ends only this helper, so the calling test goes on after a failed
// write.
void WriteAnsi(const std::wstring& Path, const std::wstring& Text) {
  ASSERT_TRUE(TryWriteAnsi(Path, Text)) << Narrow(Path);
}

const char kNoCyrillicNames[] =
    "Without the Linux locale Wine maps file names to the Unix side in ASCII (docs/wine.md: a file name with Cyrillic "
    "letters cannot be created in the test prefix), so the Yv-client's own configuration file cannot be made";

// The signing configuration of a Yv-client, in the Russian code page.
std::wstring YvClientIni() {
  // The signing section has two usable contexts: "A" and the Cyrillic lowercase one. "(17)=x" and
  // "_PSEDIR(17)" give empty names and add nothing. C_PSEDIR lies in another section, so
  // ReadConfig finds exactly two contexts.
  return L"[" + kSign + L"]\r\n"
         L"A_PSEDIR(17)=keys\\a\r\n"
         L"A_CERT(16)=..\\certs\\a.cer\r\n"
         L"A_PRVKEY(16)=PKCS11:\\RTPKCS11ECP\\a.key\r\n" +
         kBe + L"_psedir(17)=C:\\" + kBank + L"\\" + kBe + L"\r\n"
         L"(17)=x\r\n"
         L"_PSEDIR(17)=short\r\n"
         L"[Other]\r\nC_PSEDIR(17)=elsewhere\r\n";
}

// The configuration object with its file list set directly (the Yv-client's
// file name cannot be made everywhere; see kNoCyrillicNames).
class TOpenedConfig : public TInterProConfig {
 public:
  // Sets the file list, install folder and Yv-client flag directly, so ReadConfig(0) reads File
  // without any folder search by Initialize.
  TOpenedConfig(const std::wstring& File, const std::wstring& Install) {
    FcfgList = {File};
    FConfigCount = 1;
    FUseYvClientCfg = true;
    FInstallDir = Install;
  }
};

class BankClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Cyrillic section and file names only match what the code reads if wide text converts
    // through code page 1251.
    ASSERT_EQ(GetACP(), 1251u) << "the launcher sets the Russian code page";
    // Clears any folder remembered from an earlier test, since Initialize would otherwise use it
    // before searching.
    ClearIntProLastDirs();
    Root = NewTempFolder(L"bank");
  }
  void TearDown() override {
    // Ends the dummies still running and waits up to 10 s each, so their copied executables are no
    // longer in use when Root is deleted.
    for (HANDLE P : Started) {
      TerminateProcess(P, 0);
      WaitForSingleObject(P, 10000);
      CloseHandle(P);
    }
    ClearIntProLastDirs();
    DeleteDirectoryRecursive(Root, true);
  }
  std::wstring Dir(const std::wstring& Rel) {
    std::wstring Path = Root;
    size_t Start = 0;
    while (Start < Rel.size()) {
      size_t End = Rel.find(L'\\', Start);
      if (End == std::wstring::npos) End = Rel.size();
      Path += Rel.substr(Start, End - Start) + L"\\";
      CreateDirectoryW(Path.c_str(), nullptr);
      Start = End + 1;
    }
    return Path;
  }
  // A Yv-client folder; true when its signing configuration could be made.
  bool YvClient(const std::wstring& D) {
    // A file named yvclient.exe holding "MZ" is enough for the folder search to take D as the
    // install folder.
    WriteAnsi(D + L"yvclient.exe", L"MZ");
    CreateDirectoryW((D + L"LC").c_str(), nullptr);
    // The result is false where a Cyrillic file name cannot be created; the tests then check the
    // other outcome.
    return TryWriteAnsi(D + L"LC\\" + kSign + L".ini", YvClientIni());
  }
  // Runs the dummy program as Folder\Name; waits until it shows up.
  void Run(const std::wstring& Folder, const std::wstring& Name) {
    const std::wstring Exe = Folder + Name;
    // The dummy is copied under the client's name so that FindSessionProcessImage can find it by
    // image name.
    ASSERT_TRUE(CopyFileW((ExeFolder() + L"bankclient_dummy.exe").c_str(), Exe.c_str(), FALSE));
    STARTUPINFOW Si{};
    Si.cb = sizeof(Si);
    PROCESS_INFORMATION Pi{};
    std::wstring Cmd = L"\"" + Exe + L"\"";
    ASSERT_TRUE(CreateProcessW(Exe.c_str(), &Cmd[0], nullptr, nullptr, FALSE, 0, nullptr, Folder.c_str(), &Si, &Pi));
    // Only the process handle is kept, so that TearDown or the test can end the process.
    CloseHandle(Pi.hThread);
    Started.push_back(Pi.hProcess);
    // Polls up to 1200 times with 50 ms between tries, which is at most 60 s, until the image
    // shows in the session.
    for (int I = 0; I < 1200 && FindSessionProcessImage(Name).empty(); ++I) Sleep(50);
    ASSERT_FALSE(FindSessionProcessImage(Name).empty());
  }
  std::wstring Root;
  std::vector<HANDLE> Started;
  DebugLines Log;
};

TEST(BankClientUnits, ContextNamesAndSessionChoice) {
  struct Case {
    const wchar_t* Key;
    const wchar_t* Name;
  } Cases[] = {{L"A_PSEDIR(17)", L"A"},       {L"a_psedir(17)", L"a"}, {L"_PSEDIR(17)", L""},
               {L"AB_PSEDIR(17)", L"AB"},     {L"A_CERT(16)", L""},    {L"A_PSEDIR(17)x", L""},
               {L"\x0411_psedir(17)", L"\x0411"}};
  // The key must end exactly in "_PSEDIR(17)" with any case, and the name is the text before it.
  // An empty prefix, another key, or trailing text gives "".
  for (const Case& C : Cases) EXPECT_EQ(ContextNameFromKey(C.Key), C.Name) << Narrow(C.Key);
  // Only a process of the caller's session is taken.
  EXPECT_EQ(PickSessionProcess({{10, 0}, {11, 1}, {12, 1}}, 1), 11u);
  EXPECT_EQ(PickSessionProcess({{10, 0}, {11, 2}}, 1), 0u);
  EXPECT_EQ(PickSessionProcess({}, 1), 0u);
}

TEST_F(BankClient, YvClientFoundUnderTheSearchFolder) {
  const std::wstring Install = Dir(L"Bank\\Client");
  const bool Made = YvClient(Install);
  TInterProConfig Cfg;
  if (Made) {
    // Initialize searches under Root and finds Bank\Client by its yvclient.exe.
    ASSERT_EQ(Cfg.Initialize(Root), 0);
    EXPECT_TRUE(Cfg.UseYvClientCfg());
    EXPECT_EQ(Cfg.InstallDir(), Install);
    ASSERT_EQ(Cfg.ConfigCount(), 1);
    EXPECT_EQ(Cfg.ConfigFiles()[0], Install + L"LC\\" + kSign + L".ini");
  } else {
    // kNoCyrillicNames: the folder is found, its configuration is not.
    EXPECT_EQ(Cfg.Initialize(Root), -140);
    // The log shows the folder was found, but the Cyrillic .ini inside it was not, which is why
    // the result is -140.
    EXPECT_TRUE(Log.Has(L"FindYvClientInstallDir - InstallDir is " + Install));
    EXPECT_TRUE(Log.Has(L"FindYvClientCfg - file not found " + kSign + L".ini"));
    EXPECT_FALSE(Cfg.UseYvClientCfg());
  }
}

TEST_F(BankClient, YvClientContextsFromTheCyrillicSection) {
  const std::wstring Install = Dir(L"Bank\\Client");
  WriteAnsi(Install + L"sign.ini", YvClientIni());
  TOpenedConfig Cfg(Install + L"sign.ini", Install);
  Cfg.ReadConfig(0);
  ASSERT_EQ(Cfg.ContextCount(), 2);
  EXPECT_EQ(Cfg.Names(), (std::vector<std::wstring>{L"A", kBe}));
  EXPECT_TRUE(Log.Has(L"FillContextListYvClient - add " + kBe));
  // Context numbers start at 1, so 3 is beyond the two read and throws.
  Cfg.ReadContext(1);
  EXPECT_EQ(Cfg.Context().Name, L"A");
  EXPECT_EQ(Cfg.Context().UsePSE, 1);
  // A relative PSEDIR is taken from the install folder.
  EXPECT_EQ(Cfg.Context().PSeDir, Install + L"keys\\a");
  EXPECT_EQ(Cfg.Context().Certificate, Root + L"Bank\\certs\\a.cer");
  EXPECT_EQ(Cfg.Context().PSeSecretKey, L"PKCS11:\\RTPKCS11ECP\\a.key");
  Cfg.ReadContext(2);
  EXPECT_EQ(Cfg.Context().Name, kBe);
  // An absolute path stays as written. A context without a CERT key gets an empty certificate.
  EXPECT_EQ(Cfg.Context().PSeDir, L"C:\\" + kBank + L"\\" + kBe);
  EXPECT_EQ(Cfg.Context().Certificate, L"");
  EXPECT_THROW(Cfg.ReadContext(3), std::out_of_range);
  // A file number beyond the list leaves no file open.
  Cfg.ReadConfig(1);
  EXPECT_FALSE(Cfg.IsConfigOpen());
  EXPECT_EQ(Cfg.ContextCount(), 0);
}

TEST_F(BankClient, InterProConfigurationFiles) {
  const std::wstring Install = Dir(L"InterPro");
  WriteAnsi(Install + L"intpro.exe", L"MZ");
  WriteAnsi(Install + L"b.cnf",
            L"[SSL]\r\nContextsNumber=2\r\n[SSLContext1]\r\nName=" + kBank + L"\r\nUsePSE=1\r\nPSeDir=pse\r\n"
            L"Certificate=ETOKEN:\\c.cer\r\n[SSLContext2]\r\nName=two\r\nUsePSE=x\r\n");
  WriteAnsi(Install + L"a.cnf", L"[SSL]\r\nContextsNumber=many\r\n");
  Dir(L"InterPro\\sub");
  // c.cnf lies in a subfolder, so the expected file counts of 2 include only a.cnf and b.cnf.
  WriteAnsi(Install + L"sub\\c.cnf", L"");
  struct Case {
    const wchar_t* Ini;  // nullptr: no interpro.ini
    int32_t Result;
    size_t Files;
  } Cases[] = {{L"[General]\r\nOther=1\r\n", 0, 2},
               {L"[General]\r\nSelectConfig=1\r\n", 0, 2},
               {L"[General]\r\nSelectConfig=0\r\nSelectedConfig=b\r\n", 0, 1},
               {L"[General]\r\nSelectConfig=0\r\n", -141, 0},
               {L"[General]\r\nSelectConfig=0\r\nSelectedConfig=none\r\n", -141, 0},
               {nullptr, -141, 0}};
  for (const Case& C : Cases) {
    // Each case starts without the interpro.ini of the case before it.
    DeleteFileW((Install + L"interpro.ini").c_str());
    // Without SelectConfig=0 every .cnf in the folder is listed. With it, only the file named in
    // SelectedConfig is listed, and a missing or unknown name gives -141.
    if (C.Ini != nullptr) WriteAnsi(Install + L"interpro.ini", C.Ini);
    TInterProConfig Cfg;
    EXPECT_EQ(Cfg.Initialize(Root), C.Result) << Narrow(C.Ini ? C.Ini : L"none");
    EXPECT_FALSE(Cfg.UseYvClientCfg());
    EXPECT_EQ(Cfg.ConfigFiles().size(), C.Files) << Narrow(C.Ini ? C.Ini : L"none");
  }
  TInterProConfig Cfg;
  WriteAnsi(Install + L"interpro.ini", L"[General]\r\nSelectConfig=0\r\nSelectedConfig=b\r\n");
  ASSERT_EQ(Cfg.Initialize(Root), 0);
  // The list holds only b.cnf here, so file 0 is b.cnf.
  Cfg.ReadConfig(0);
  ASSERT_EQ(Cfg.ContextCount(), 2);
  Cfg.ReadContext(1);
  EXPECT_EQ(Cfg.Context().Name, kBank);
  EXPECT_EQ(Cfg.Context().UsePSE, 1);
  EXPECT_EQ(Cfg.Context().PSeDir, Install + L"pse");
  EXPECT_EQ(Cfg.Context().Certificate, L"ETOKEN:\\c.cer");
  Cfg.ReadContext(2);
  // "UsePSE=x" reads as 0. A missing PSeDir stays empty and is not joined to the install folder.
  EXPECT_EQ(Cfg.Context().UsePSE, 0);
  EXPECT_EQ(Cfg.Context().PSeDir, L"");
  // A count that is no number is 0.
  WriteAnsi(Install + L"interpro.ini", L"[General]\r\nSelectConfig=0\r\nSelectedConfig=a\r\n");
  // The same object is initialized again and picks up the new selection of a.cnf.
  ASSERT_EQ(Cfg.Initialize(Root), 0);
  Cfg.ReadConfig(0);
  EXPECT_EQ(Cfg.ContextCount(), 0);
  // Nothing anywhere.
  ClearIntProLastDirs();
  TInterProConfig Empty;
  EXPECT_EQ(Empty.Initialize(Dir(L"empty")), -140);
}

TEST_F(BankClient, RunningClientsAndTheRememberedFolder) {
  // Both clients run: the Yv-client's folder is taken first, and its
  // configuration wins where it can be made (kNoCyrillicNames).
  const std::wstring Yv = Dir(L"yv");
  const bool Made = YvClient(Yv);
  DeleteFileW((Yv + L"yvclient.exe").c_str());
  const std::wstring Ip = Dir(L"ip");
  WriteAnsi(Ip + L"x.cnf", L"[SSL]\r\nContextsNumber=1\r\n");
  WriteAnsi(Ip + L"interpro.ini", L"[General]\r\n");
  // Initialize("") has no search folder, so both clients are found only through their running
  // processes.
  Run(Ip, L"intpro.exe");
  Run(Yv, L"yvclient.exe");
  {
    TInterProConfig Cfg;
    ASSERT_EQ(Cfg.Initialize(L""), 0) << Narrow(Log.Joined());
    EXPECT_TRUE(Log.Has(L"FindYvClientInstallDir - InstallDir is " + Yv));
    EXPECT_EQ(Cfg.UseYvClientCfg(), Made);
    // Without the Yv-client configuration, the Inter-PRO folder is used instead.
    EXPECT_EQ(Cfg.InstallDir(), Made ? Yv : Ip);
    if (!Made) {
      EXPECT_EQ(Cfg.ConfigFiles(), (std::vector<std::wstring>{Ip + L"x.cnf"}));
    }
  }
  // The clients end: the folder found is remembered without a search folder.
  for (HANDLE P : Started) {
    TerminateProcess(P, 0);
    WaitForSingleObject(P, 10000);
    CloseHandle(P);
  }
  Started.clear();
  // Waits up to 60 s for the ended processes to leave the session list.
  for (int I = 0; I < 1200 && !FindSessionProcessImage(L"intpro.exe").empty(); ++I) Sleep(50);
  ASSERT_TRUE(FindSessionProcessImage(L"intpro.exe").empty());
  ASSERT_TRUE(FindSessionProcessImage(L"yvclient.exe").empty());
  const std::wstring Used = Made ? Yv : Ip;
  {
    TInterProConfig Cfg;
    Log.Clear();
    ASSERT_EQ(Cfg.Initialize(L""), 0);
    EXPECT_EQ(Cfg.InstallDir(), Used);
    // The log line names the kind of configuration that was remembered along with its folder.
    EXPECT_TRUE(Log.Has((Made ? L"FindYvClientCfg" : L"FindInterProCfg") +
                        std::wstring(L" - try to use last InstallDir ") + Used)) << Narrow(Log.Joined());
  }
  // Its configuration gone: -141 once, then the folder is forgotten (-140).
  ASSERT_TRUE(DeleteFileW(Made ? (Yv + L"LC\\" + kSign + L".ini").c_str() : (Ip + L"x.cnf").c_str()));
  TInterProConfig Cfg;
  Log.Clear();
  // Where the Yv-client configuration was used, the first call already gives -140; otherwise -141
  // comes first. The second call gives -140 either way.
  EXPECT_EQ(Cfg.Initialize(L""), Made ? -140 : -141);
  EXPECT_EQ(Cfg.Initialize(L""), -140);
}

}  // namespace
