// Toolkit binding: the load once per process with its log lines, the library
// search, incomplete toolkits, the per-object set-up and the process-wide
// settings. Load scenarios run in child processes (a copy of this program in a
// folder of its own), since a process loads the toolkit only once.
#include <gtest/gtest.h>

#include "../../common/ChildScenario.h"
#include "../DebugLines.h"
#include "ExtLibs.h"
#include "MProDLL.h"
#include "mpro_h.h"

using namespace mprotest;

namespace {

const wchar_t kScenarioVar[] = L"MPRO_TEST_SCENARIO";
const wchar_t kRootVar[] = L"MPRO_TEST_ROOT";

// Returns the variable's value, or an empty text when it is unset or empty, or when it would need
// 1024 characters or more. In that last case GetEnvironmentVariableW returns the size it needs, so
// N falls outside the range: a value of 2000 characters gives N = 2001, and the result is empty.
std::wstring EnvValue(const wchar_t* Name) {
  wchar_t Buf[1024];
  DWORD N = GetEnvironmentVariableW(Name, Buf, 1024);
  return N > 0 && N < 1024 ? std::wstring(Buf, N) : std::wstring();
}

// An empty Variant picks the DLL beside this program. A named one picks
// mespro3_variants\<Variant>\mespro3.dll under the same folder, so "no_required" gives ExeFolder()
// + "mespro3_variants\no_required\mespro3.dll".
std::wstring StandIn(const std::wstring& Variant) {
  return Variant.empty() ? ExeFolder() + L"mespro3.dll"
                         : ExeFolder() + L"mespro3_variants\\" + Variant + L"\\mespro3.dll";
}

// A copy of this program alone in a new folder, optionally with a stand-in.
std::wstring ProgramCopy(const std::wstring& Tag, const std::wstring& Variant, bool WithToolkit) {
  std::wstring Dir = NewTempFolder(Tag);
  std::wstring Exe = Dir + L"binding_child.exe";
  // EXPECT rather than ASSERT: a failed copy is recorded, but the path is still returned and the
  // caller goes on to run it.
  EXPECT_TRUE(CopyFileW(ExePath().c_str(), Exe.c_str(), FALSE));
  if (WithToolkit) {
    EXPECT_TRUE(CopyFileW(StandIn(Variant).c_str(), (Dir + L"mespro3.dll").c_str(), FALSE));
  }
  return Exe;
}

// Passed when the child ran the scenario to its end and exited with code 0.
::testing::AssertionResult RunScenario(const std::wstring& Exe, const std::wstring& Scenario,
                                       const std::wstring& WorkDir, const std::wstring& Root = L"") {
  // The root travels as an environment variable even when it is empty. The child's EnvValue gives
  // empty for that, so the child then skips SetNorvikRoot.
  return childtest::RunChildScenario(Exe, "ChildScenario.Run", WorkDir, {{kScenarioVar, Scenario}, {kRootVar, Root}});
}

TMProSecKeysParams ParamsWith(const std::wstring& Cipher, const std::wstring& Digest) {
  TMProSecKeysParams P;
  P.CipherAlg = Cipher;
  P.DigestAlg = Digest;
  // The UID type is fixed at "SN". Only the two algorithms vary between the objects the tests
  // build.
  P.UIDType = L"SN";
  return P;
}

}  // namespace

// --- Child side: one scenario a process --------------------------------------------

// ChildScenario.Run, registered in the child only.
static void RunChildScenario() {
  const std::wstring Scenario = EnvValue(kScenarioVar);
  DebugLines Log;
  // The root has to be set before the first TMProDLL below, because the search that uses it runs
  // only while that object loads the toolkit.
  if (!EnvValue(kRootVar).empty()) SetNorvikRoot(EnvValue(kRootVar));

  if (Scenario == L"full") {
    // Set before the first load so that the load passes it on; it is checked below as the
    // clearbuffer setting.
    SetMProClearBufferText("Abcdefgh");
    TMProDLL First(ParamsWith(L"", L""));
    ASSERT_TRUE(First.IsLibraryLoaded());
    ASSERT_TRUE(First.IsAllFunctionInited());
    const std::vector<std::wstring> Expected = {
        L"LoadMProDLL - Start",
        L"LoadMProDLL - MProLoadCritSect.Enter",
        L"LoadMProDLL - LoadLibrary mespro3.dll OK",
        L"LoadMProDLL - MProAllFunctionInited OK",
        L"LoadMProDLL - FClearLastTokenError OK",
        L"LoadMProDLL - FClearBuffer OK",
        L"LoadMProDLL - FSetInputCodePage OK",
        L"LoadMProDLL - FSetOutputCodePage OK",
        L"LoadMProDLL - MProLoadCritSect.Leave",
        L"LoadMProDLL - Finish"};
    std::vector<std::wstring> Got;
    // The 12 characters are "LoadMProDLL " with its space. Lines of the library search, such as
    // "Try LoadLibrary near self: ", are left out of Got and counted separately.
    for (const std::wstring& L : Log.Lines())
      if (L.compare(0, 12, L"LoadMProDLL ") == 0) Got.push_back(L);
    EXPECT_EQ(Got, Expected) << Narrow(Log.Joined());
    EXPECT_EQ(Log.CountStarting(L"Try LoadLibrary near self: "), 1u);
    EXPECT_EQ(Log.CountStarting(L"Try NvLoadLibrary: "), 0u) << "found beside the program";
    // The settings come back as key=value lines, each ended by \r\n, so a value is matched
    // together with its line ending.
    const std::string S = StandInSettings(MProDLLHandle());
    EXPECT_NE(S.find("clearbuffer=Abcdefgh\r\n"), std::string::npos) << S;
    EXPECT_NE(S.find("inputcodepage=5\r\n"), std::string::npos) << S;
    EXPECT_NE(S.find("outputcodepage=5\r\n"), std::string::npos) << S;
    // Later binding objects find the toolkit loaded: no line of the load.
    Log.Clear();
    // Each of these constructors runs after the load has already happened, so none of them should
    // add a load line.
    TMProDLL Second(ParamsWith(L"", L"")), Third(ParamsWith(L"", L""));
    EXPECT_TRUE(Second.IsAllFunctionInited() && Third.IsAllFunctionInited());
    EXPECT_EQ(Log.CountStarting(L"LoadMProDLL"), 0u) << Narrow(Log.Joined());
    EXPECT_EQ(Log.CountStarting(L"Start exec LoadLibrary"), 0u);
  } else if (Scenario == L"missing") {
    // No toolkit beside the program or on the search path; one planted in
    // the current folder must not be taken.
    for (int i = 0; i < 2; ++i) {
      // The loop runs twice to show that a failed load is not remembered. Each new object tries
      // again and logs exactly one attempt of each kind.
      Log.Clear();
      TMProDLL B(ParamsWith(L"", L""));
      EXPECT_FALSE(B.IsLibraryLoaded());
      EXPECT_FALSE(B.IsAllFunctionInited());
      EXPECT_EQ(Log.CountStarting(L"Start exec LoadLibrary: mespro3.dll"), 1u) << Narrow(Log.Joined());
      EXPECT_EQ(Log.CountStarting(L"Try NvLoadLibrary: mespro3.dll"), 1u);
      EXPECT_EQ(Log.CountStarting(L"Library \"mespro3.dll\" not loaded. System error "), 1u)
          << Narrow(Log.Joined());
      EXPECT_TRUE(Log.Has(L"LoadMProDLL - Finish"));
    }
    // After both failures no module of that name is in the process, so the copy in the current
    // folder was never loaded.
    EXPECT_EQ(GetModuleHandleW(L"mespro3.dll"), nullptr);
  } else if (Scenario == L"no_required") {
    TMProDLL B(ParamsWith(L"", L""));
    EXPECT_TRUE(B.IsLibraryLoaded());
    EXPECT_FALSE(B.IsAllFunctionInited());
    EXPECT_TRUE(Log.Has(L"LoadMProDLL - can not find function InsertCertificateToSign"))
        << Narrow(Log.Joined());
    // The code-page and clear-buffer steps come after the name check, so they are not reached when
    // a required name is missing.
    EXPECT_FALSE(Log.Has(L"LoadMProDLL - FClearBuffer OK"));
    EXPECT_TRUE(Log.Has(L"LoadMProDLL - Finish"));
    Log.Clear();
    TMProDLL Again(ParamsWith(L"", L""));
    EXPECT_TRUE(Again.IsLibraryLoaded());
    EXPECT_FALSE(Again.IsAllFunctionInited());
    EXPECT_EQ(Log.CountStarting(L"LoadMProDLL"), 0u) << "not loaded again";
  } else if (Scenario == L"no_optional") {
    TMProDLL B(ParamsWith(L"", L""));
    EXPECT_TRUE(B.IsAllFunctionInited());
    // An optional name that is absent leaves its pointer null, yet the object still counts as
    // fully bound and initialises.
    EXPECT_EQ(MPro.FLogoutToken, nullptr);
    int32_t Status = -1;
    EXPECT_TRUE(B.CheckInitialized(Status));
  } else if (Scenario == L"root") {
    // Found through the root's SYSTEM\ folder after the program's folder.
    TMProDLL B(ParamsWith(L"", L""));
    EXPECT_TRUE(B.IsAllFunctionInited()) << Narrow(Log.Joined());
    const std::wstring Loaded = GetModuleFileNameTrimmed(MProDLLHandle());
    const std::wstring Want = EnvValue(kRootVar) + L"SYSTEM\\mespro3.dll";
    // CompareStringOrdinal with TRUE ignores case, so a path that differs from Want only in letter
    // case still matches.
    EXPECT_EQ(CompareStringOrdinal(Loaded.c_str(), -1, Want.c_str(), -1, TRUE), CSTR_EQUAL)
        << Narrow(Loaded);
    EXPECT_EQ(Log.CountStarting(L"Try NvLoadLibrary: mespro3.dll"), 1u);
  } else {
    FAIL() << "unknown scenario";
  }
}
// The variable is never read. It exists only so that the registration runs during static
// initialisation.
[[maybe_unused]] const bool kChildRegistered =
    childtest::RegisterChildScenario(kScenarioVar, "ChildScenario", "Run", &RunChildScenario);

// --- Parent side ----------------------------------------------------------------------

TEST(ToolkitLoad, FirstLoadLogsEachStepAndLaterObjectsNone) {
  std::wstring Exe = ProgramCopy(L"full", L"", true);
  // The working folder is the copy's own folder: everything up to and including the last backslash
  // of Exe.
  EXPECT_TRUE(RunScenario(Exe, L"full", Exe.substr(0, Exe.find_last_of(L'\\') + 1)));
}

TEST(ToolkitLoad, MissingLibraryIsRetriedAndNeverTakenFromTheCurrentFolder) {
  std::wstring Exe = ProgramCopy(L"missing", L"", false);
  std::wstring Planted = NewTempFolder(L"planted");
  ASSERT_TRUE(CopyFileW(StandIn(L"").c_str(), (Planted + L"mespro3.dll").c_str(), FALSE));
  // The copy of the program has no toolkit beside it. The only toolkit is in Planted, which
  // becomes the child's current folder.
  EXPECT_TRUE(RunScenario(Exe, L"missing", Planted));
}

TEST(ToolkitLoad, RequiredNameMissingLeavesTheToolkitUnusableForTheProcess) {
  std::wstring Exe = ProgramCopy(L"noreq", L"no_required", true);
  EXPECT_TRUE(RunScenario(Exe, L"no_required", Exe.substr(0, Exe.find_last_of(L'\\') + 1)));
}

TEST(ToolkitLoad, OptionalNamesMayBeAbsent) {
  std::wstring Exe = ProgramCopy(L"noopt", L"no_optional", true);
  EXPECT_TRUE(RunScenario(Exe, L"no_optional", Exe.substr(0, Exe.find_last_of(L'\\') + 1)));
}

TEST(ToolkitLoad, RootSubFoldersAreSearchedAfterTheProgramFolder) {
  std::wstring Exe = ProgramCopy(L"rootprog", L"", false);
  std::wstring Root = NewTempFolder(L"root");
  for (const wchar_t* Sub : {L"EXE", L"SYSTEM", L"USER"})
    CreateDirectoryW((Root + Sub).c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(StandIn(L"").c_str(), (Root + L"SYSTEM\\mespro3.dll").c_str(), FALSE));
  EXPECT_TRUE(RunScenario(Exe, L"root", Root, Root));
}

// --- In this process: the stand-in beside the program --------------------------------

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    Probe = std::make_unique<TMProDLL>(ParamsWith(L"", L""));
    ASSERT_TRUE(Probe->IsAllFunctionInited());
    Toolkit = MProDLLHandle();
    // The same call, with a null name and code 0, is made in both SetUp and TearDown, so a failure
    // injected by one test does not carry into the next.
    StandInFailCall(Toolkit, nullptr, 0);
  }
  void TearDown() override { StandInFailCall(Toolkit, nullptr, 0); }
  // Returns the text between "Key=" and the next \r\n, or "?" when the key is absent. For
  // "cipher=RUS-GAMMAR\r\ndigest=SHA256\r\n", Setting("cipher") starts at offset 7 and returns
  // "RUS-GAMMAR".
  std::string Setting(const std::string& Key) {
    const std::string S = StandInSettings(Toolkit);
    size_t P = S.find(Key + "=");
    if (P == std::string::npos) return "?";
    P += Key.size() + 1;
    return S.substr(P, S.find("\r\n", P) - P);
  }
  std::unique_ptr<TMProDLL> Probe;
  HMODULE Toolkit = nullptr;
  DebugLines Log;
};

TEST_F(Binding, SetUpRunsOnceAndAgainAfterAFailure) {
  TMProDLL B(ParamsWith(L"RUS-GAMMAR", L"R3410-R3411"));
  // PKCS7Init now fails with code 5. That code has to come back in Status.
  StandInFailCall(Toolkit, "PKCS7Init", 5);
  int32_t Status = 0;
  EXPECT_FALSE(B.CheckInitialized(Status));
  EXPECT_EQ(Status, 5);
  EXPECT_FALSE(B.IsInitialized());
  // The lines of one object carry its address in decimal inside brackets, so this count covers B
  // alone even if other objects log.
  EXPECT_EQ(Log.CountStarting(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(&B)) +
                              L"] InitializeThreadData - SetKeyPasswordState OK"),
            1u)
      << "step 9 runs always";
  StandInFailCall(Toolkit, "PKCS7Init", 0);
  EXPECT_TRUE(B.CheckInitialized(Status));
  EXPECT_EQ(Status, 0);
  EXPECT_TRUE(B.IsInitialized());
  Log.Clear();
  // A third call after success must log nothing, which shows the set-up is not repeated.
  EXPECT_TRUE(B.CheckInitialized(Status));
  EXPECT_TRUE(Log.Lines().empty()) << "an initialised object returns at once";
}

TEST_F(Binding, EmptyAlgorithmsAreSkippedButLogged) {
  TMProDLL B(ParamsWith(L"", L""));
  int32_t Status = 0;
  ASSERT_TRUE(B.CheckInitialized(Status));
  // Empty algorithm names produce no "Error " line, yet both set steps still log OK.
  EXPECT_EQ(Log.CountStarting(L"Error "), 0u);
  bool Cipher = false, Digest = false;
  for (const std::wstring& L : Log.Lines()) {
    Cipher |= L.find(L"InitializeThreadData - ISetCipherAlgorithm OK") != std::wstring::npos;
    Digest |= L.find(L"InitializeThreadData - ISetDigestAlgorithm OK") != std::wstring::npos;
  }
  EXPECT_TRUE(Cipher && Digest) << Narrow(Log.Joined());
}

TEST_F(Binding, AlgorithmRefusedIsRetriedUnderItsTwinName) {
  struct Case {
    bool Cipher;
    std::string Name, Applied;
    int32_t Result;
    std::wstring Line;
  };
  // Each name is first refused. The binding then logs one "Error " line, tries the twin, and logs
  // a Replace line. For example, "rus-gammar" ends up applied as "GOST-28147-89-ParamSetISO" with
  // a result of 0.
  const Case Cases[] = {
      {true, "rus-gammar", "GOST-28147-89-ParamSetISO", 0,
       L"Replace CipherAlgorithm: rus-gammar->GOST-28147-89-ParamSetISO"},
      {true, "gost-28147-89-paramsetiso", "RUS-GAMMAR", 0,
       L"Replace CipherAlgorithm: gost-28147-89-paramsetiso->RUS-GAMMAR"},
      {false, "r3410-r3411", "GOST3411-12-256", 0,
       L"Replace DigestAlgorithm: r3410-r3411->GOST3411-12-256"},
      {false, "gost3411-12-256", "R3410-R3411", 0, L"Replace DigestAlgorithm: gost3411-12-256->R3410-R3411"},
  };
  for (const Case& C : Cases) {
    Log.Clear();
    // These are free functions acting on the toolkit directly, not through a binding object.
    int32_t R = C.Cipher ? ISetCipherAlgorithm(C.Name) : ISetDigestAlgorithm(C.Name);
    EXPECT_EQ(R, C.Result) << C.Name;
    EXPECT_EQ(Setting(C.Cipher ? "cipher" : "digest"), C.Applied);
    EXPECT_TRUE(Log.Has(C.Line)) << Narrow(Log.Joined());
    EXPECT_EQ(Log.CountStarting(L"Error "), 1u) << "the first refusal is logged";
  }
  // No twin: the first refusal is the result.
  Log.Clear();
  EXPECT_NE(ISetCipherAlgorithm("NO-SUCH-CIPHER"), 0);
  EXPECT_EQ(Log.CountStarting(L"Error "), 1u);
  EXPECT_EQ(Log.CountStarting(L"Replace "), 0u);
}

TEST_F(Binding, EachOperationUsesItsOwnObjectsSettings) {
  TMProDLL A(ParamsWith(L"RUS-GAMMAR", L"R3410-R3411"));
  TMProDLL B(ParamsWith(L"DES-EDE3-CBC", L"SHA256"));
  int32_t Status = -1;
  ASSERT_TRUE(A.CheckInitialized(Status));
  ASSERT_TRUE(B.CheckInitialized(Status));
  // Outside a scope the toolkit keeps the values of whichever object initialised last, here B.
  EXPECT_EQ(Setting("cipher"), "DES-EDE3-CBC");
  {
    // Opening the scope applies A's settings. That includes pkcs7flags 1 and verifyflags
    // 0x80000000, whose decimal text is "2147483648".
    TMProOperationScope Op(A, Status);
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(Setting("cipher"), "RUS-GAMMAR");
    EXPECT_EQ(Setting("digest"), "R3410-R3411");
    EXPECT_EQ(Setting("pkcs7flags"), "1");
    EXPECT_EQ(Setting("verifyflags"), std::to_string(0x80000000u));
  }
  {
    TMProOperationScope Op(B, Status);
    EXPECT_EQ(Setting("cipher"), "DES-EDE3-CBC");
    EXPECT_EQ(Setting("digest"), "SHA256");
  }
}

TEST(CheckMProResult, StoresTheCodeAndLogsOnlyWithAContext) {
  DebugLines Log;
  int32_t Status = 0;
  // An empty context stores the code and returns false but logs nothing. A non-empty one logs
  // "Error <code> on: <context>". Only a code of 0 returns true.
  EXPECT_FALSE(CheckMProResult(Status, 5, L""));
  EXPECT_EQ(Status, 5);
  EXPECT_TRUE(Log.Lines().empty());
  EXPECT_FALSE(CheckMProResult(Status, 7, L"AddCAs"));
  EXPECT_TRUE(Log.Has(L"Error 7 on: AddCAs"));
  EXPECT_TRUE(CheckMProResult(Status, 0, L"AddCAs"));
  EXPECT_EQ(Status, 0);
}

TEST(TextConversions, WholeTextIntegersAndToolkitTexts) {
  int32_t V = 0;
  // Only a whole text parses. "99999999999" is beyond the int32_t maximum of 2147483647, and a
  // leading space or a trailing letter fails as well.
  const std::pair<std::wstring, bool> Ints[] = {{L"12", true},  {L"-3", true},        {L"", false},
                                                {L"1x", false}, {L"99999999999", false}, {L" 1", false}};
  for (auto& [T, Ok] : Ints) EXPECT_EQ(TryParseInt(T, V), Ok) << Narrow(T);
  std::string A;
  // Empty text gives false rather than an empty result.
  EXPECT_FALSE(TextToAnsi(L"", A));
  EXPECT_TRUE(TextToAnsi(L"\x0418\x0432\x0430\x043D", A));  // Cyrillic in code page 1251
  EXPECT_EQ(A, "\xC8\xE2\xE0\xED");
  std::string U;
  // U+0418 becomes two bytes. Its bits 10000 011000 fill the lead byte 110xxxxx as D0 and the
  // trailing byte 10xxxxxx as 98.
  EXPECT_TRUE(TextToUtf8(L"\x0418", U));
  EXPECT_EQ(U, "\xD0\x98");
  EXPECT_EQ(Utf8ToText("\xD0\x98"), L"\x0418");
}
