// A host program: loads the engine libraries, calls their exports by name and
// by ordinal, and drives engine objects through them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Calls an export with the argument types given at the call site (every
// export is stdcall with 32-bit or pointer-sized arguments).
template <class R, class... Args>
R Call(HMODULE Module, const char* Name, Args... A) {
  using Fn = R(WINAPI*)(Args...);
  // GetProcAddress looks the export up by name, and the cast takes its parameter list from the
  // call site. Each caller must therefore pass exactly the count and sizes of arguments the export
  // takes, because nothing checks them against the real signature.
  auto F = reinterpret_cast<Fn>(GetProcAddress(Module, Name));
  if (F == nullptr) {
    ADD_FAILURE() << "missing export " << Name;
    // A missing export records a nonfatal failure and returns a value-initialized R (0 or
    // nullptr), so the test goes on and the caller's own comparison reports too.
    if constexpr (std::is_void_v<R>) return; else return R();
  }
  // Arguments are forwarded by value, so pointers reach the export unchanged and it writes
  // straight into the caller's buffers.
  return F(A...);
}

using Engine = void*;
using DebugProc = void(WINAPI*)(const wchar_t*);

// Holds 79 ordinal-to-name pairs covering ordinal 2 and ordinals 4 through 81. Ordinal 3 (an
// alias) and ordinal 1 (absent) are checked apart from this table.
const std::vector<std::pair<int, const char*>> kExports = {
    {2, "SetCryptDebugCallBackProc"}, {4, "ExportObject"}, {5, "CheckCompatibles"},
    {6, "Import"}, {7, "GetParamInfo"}, {8, "RegisterOIDInfo"}, {9, "InstallCertsInMyStore"},
    {10, "GetUIDByCertIdent"}, {11, "GetPureSign"}, {12, "ShowCertificate"}, {13, "HashData"},
    {14, "ConvertTransferToSignedRequest"}, {15, "IncludeCRL"},
    {16, "CertAndRequestTransferMatch"}, {17, "VerifySignWOCheckValidity"},
    {18, "RemoveCertificate"}, {19, "CreateDirStructure"},
    {20, "IncludeCACertificateFromTransfer"}, {21, "GetPublicKeyPropertiesByFile"},
    {22, "GetPublicKeyPropertiesByTransfer"}, {23, "RemoteGenerateFinishEx"},
    {24, "RemoteGenerateStartEx"}, {25, "GetPublicKeyProperties"},
    {26, "GetMaxPublicKeyPropertiesLength"}, {27, "UpdateCertificateCash"},
    {28, "GetUIDByPublicKeyTransfer"}, {29, "GetMaxAdditionEx"}, {30, "GetReport"},
    {31, "GetMaxReportSize"}, {32, "GetPublicKeyTransferByFile"}, {33, "SaveSignedDataToFile"},
    {34, "GetRemoteGenType"}, {35, "GetMaxFilePathLength"}, {36, "ExcludeSelfPublicKeyTransfer"},
    {37, "IncludePublicKeyTransfer"}, {38, "GetMaxPublicKeyTransferSize"},
    {39, "SavePublicKeyFromTransfer"}, {40, "RemoteGenerateFinish"}, {41, "GetPublicKeyTransfer"},
    {42, "GetMaxSignAddition"}, {43, "RemoveSign"}, {44, "AddSign"}, {45, "SetRemoteGeneratePath"},
    {46, "RemoteGenerateStart"}, {47, "ClearCash"}, {48, "SetTMRequestFunc"},
    {49, "TransPrivateKeyFromFileToTM"}, {50, "TransSignatureFromFileToTM"}, {51, "SetRootPath"},
    {52, "GetLastErrorMessage"}, {53, "RemoveSignaturesFromFile"}, {54, "VerifyFile"},
    {55, "SignFile"}, {56, "IncludePublicEncodeKey"}, {57, "IncludePublicKey"},
    {58, "GetMaxPasswordLength"}, {59, "SetPasswordRequestFunc"}, {60, "IsDifferentKeys"},
    {61, "GenerateNewSEK"}, {62, "GenerateNewSSK"}, {63, "GetCurrentUserUID"}, {64, "VerifyData"},
    {65, "SignData"}, {66, "DecodeData"}, {67, "EncodeData"}, {68, "GetCryptoErrorString"},
    {69, "GetEncodeUIDBySignUID"}, {70, "SetCryptoParamValue"}, {71, "GetCryptoParamValue"},
    {72, "GetCryptoParamName"}, {73, "GetCryptoParamNumber"}, {74, "GetMaxErrorStringLength"},
    {75, "GetMaxCryptoParamValueLength"}, {76, "GetMaxCryptoParamNameLength"},
    {77, "GetMaxUIDLength"}, {78, "GetMaxSignatureLength"}, {79, "GetMaxEncodeAddition"},
    {80, "DoneEngine"}, {81, "GetCryptObj"},
};

// Loads the library on construction and frees it on destruction only if the load worked. M stays
// null on failure, which each fixture's SetUp asserts against.
class Library {
 public:
  explicit Library(const wchar_t* Name) : M(LoadLibraryW(Name)) {}
  ~Library() {
    if (M) FreeLibrary(M);
  }
  HMODULE M;
};

// ---- Both libraries: the table, CheckCompatibles, no engine object ----

struct LibraryCase {
  // File name passed to LoadLibraryW; the engine_mpro test also compares it to choose how
  // GetCryptObj should behave.
  const wchar_t* Name;
  // What every operation export must return when handed a null engine object: 3 for engine_capi
  // and -102 for engine_mpro.
  int32_t OperationGuard;
  // Kept apart from OperationGuard because engine_capi answers -1 here rather than 3.
  int32_t InstallCertsGuard;
  // The exact names CheckCompatibles must accept with 1; any other name must give 0.
  std::vector<const wchar_t*> Compatible;
};

// Runs each test once per LibraryCase, so the same checks cover both libraries.
class EngineLibrary : public ::testing::TestWithParam<LibraryCase> {
 protected:
  // Stops the test early if the load failed, printing the Windows error code, since every later
  // call needs the module.
  void SetUp() override { ASSERT_NE(Lib.M, nullptr) << GetLastError(); }
  // A member initializer runs in the constructor, where GetParam already works, so the library is
  // loaded before SetUp checks it.
  Library Lib{GetParam().Name};
};

// Checks that resolving each export by name and by ordinal gives the same address.
TEST_P(EngineLibrary, ExportsAreTheSameByNameAndByOrdinal) {
  // Keeps the table from silently losing or gaining entries.
  EXPECT_EQ(kExports.size(), 79u);
  for (const auto& [Ordinal, Name] : kExports) {
    FARPROC ByName = GetProcAddress(Lib.M, Name);
    EXPECT_NE(ByName, nullptr) << Name;
    // MAKEINTRESOURCEA packs the ordinal into the low word of the name pointer, so GetProcAddress
    // looks it up by ordinal.
    EXPECT_EQ(ByName, GetProcAddress(Lib.M, MAKEINTRESOURCEA(Ordinal))) << Name;
  }
  // Ordinal 3 must resolve to the same function as ordinal 2.
  EXPECT_EQ(GetProcAddress(Lib.M, MAKEINTRESOURCEA(3)),
            GetProcAddress(Lib.M, "SetCryptDebugCallBackProc"));
  // Ordinal 1 must not be exported at all.
  EXPECT_EQ(GetProcAddress(Lib.M, MAKEINTRESOURCEA(1)), nullptr);
}

// Checks that CheckCompatibles accepts exactly the names each library declares and nothing close
// to them.
TEST_P(EngineLibrary, CheckCompatiblesKnowsItsEngineNamesWholeAndCaseSensitive) {
  const std::vector<const wchar_t*> All = {
      L"Validata Crypto Engine", L"Ms Crypto API 2.0", L"CryptoPro CSP/1.1", L"Message-PRO",
      L"LirSSL", L"OpenSSL", L"ARD Token GOST"};
  for (const wchar_t* Name : All) {
    bool Expected = false;
    // A name is expected to pass only when it equals an entry of Compatible exactly, because
    // std::wstring equality is whole and case-sensitive.
    for (const wchar_t* C : GetParam().Compatible) Expected = Expected || std::wstring(C) == Name;
    EXPECT_EQ(Call<int32_t>(Lib.M, "CheckCompatibles", Name), Expected ? 1 : 0)
        << testing::PrintToString(std::wstring(Name));
  }
  // Near misses must all answer 0: a longer name, lower-case spellings, the empty string and a
  // null pointer.
  for (const wchar_t* Name : {L"Message-PRO 1.1", L"message-pro", L"ms crypto api 2.0", L"",
                              static_cast<const wchar_t*>(nullptr)}) {
    EXPECT_EQ(Call<int32_t>(Lib.M, "CheckCompatibles", Name), 0);
  }
}

// Calls every export with a null engine object and checks the fixed answer each one gives.
TEST_P(EngineLibrary, WithoutAnEngineObjectEveryExportAnswersItsGuardValue) {
  const HMODULE M = Lib.M;
  const int32_t Op = GetParam().OperationGuard;
  const Engine E = nullptr;
  int32_t Size = 100, Type = 0, Step = 0;
  int32_t Match = 0;
  // Both buffers start as "text" so any write by an export would show up in the later checks.
  char Buf[64] = "text";
  wchar_t W[300] = L"text";

  struct Case {
    const char* Name;
    int32_t Got, Expected;
  };
  // Each Call runs while the array is initialized, in listed order, before anything is compared.
  // Operations expect the library's guard, limit queries expect -1, and GetMaxFilePathLength
  // expects 255 even without an object.
  const Case Cases[] = {
      {"ExportObject", Call<int32_t>(M, "ExportObject", E, 1, Buf, 4, 0, Buf, &Size), Op},
      {"Import", Call<int32_t>(M, "Import", E, 1, 0, Buf, 4), Op},
      {"GetParamInfo", Call<int32_t>(M, "GetParamInfo", E, 1, &Type, Buf, &Size), Op},
      {"RegisterOIDInfo", Call<int32_t>(M, "RegisterOIDInfo", E, W, W), Op},
      {"InstallCertsInMyStore", Call<int32_t>(M, "InstallCertsInMyStore", E, W),
       GetParam().InstallCertsGuard},
      {"GetUIDByCertIdent", Call<int32_t>(M, "GetUIDByCertIdent", E, W, W), Op},
      {"GetPureSign", Call<int32_t>(M, "GetPureSign", E, Buf, 4u, 0, Buf, &Size), Op},
      {"ShowCertificate", Call<int32_t>(M, "ShowCertificate", E, W), Op},
      {"HashData", Call<int32_t>(M, "HashData", E, Buf, 4u, 0, Buf, &Size), Op},
      {"ConvertTransferToSignedRequest", Call<int32_t>(M, "ConvertTransferToSignedRequest", E, Buf), Op},
      {"IncludeCRL", Call<int32_t>(M, "IncludeCRL", E, W), Op},
      {"CertAndRequestTransferMatch",
       Call<int32_t>(M, "CertAndRequestTransferMatch", E, Buf, Buf, &Match), Op},
      {"VerifySignWOCheckValidity",
       Call<int32_t>(M, "VerifySignWOCheckValidity", E, Buf, 4, Buf, 4, W), Op},
      {"RemoveCertificate", Call<int32_t>(M, "RemoveCertificate", E, W), Op},
      {"CreateDirStructure", Call<int32_t>(M, "CreateDirStructure", E, W, W), Op},
      {"IncludeCACertificateFromTransfer",
       Call<int32_t>(M, "IncludeCACertificateFromTransfer", E, Buf), Op},
      {"GetPublicKeyPropertiesByFile", Call<int32_t>(M, "GetPublicKeyPropertiesByFile", E, W, W), Op},
      {"GetPublicKeyPropertiesByTransfer",
       Call<int32_t>(M, "GetPublicKeyPropertiesByTransfer", E, Buf, W), Op},
      {"RemoteGenerateFinishEx", Call<int32_t>(M, "RemoteGenerateFinishEx", E, Buf, &Step), Op},
      {"RemoteGenerateStartEx", Call<int32_t>(M, "RemoteGenerateStartEx", E, W, Buf, &Step), Op},
      {"GetPublicKeyProperties", Call<int32_t>(M, "GetPublicKeyProperties", E, W, W), Op},
      {"GetMaxPublicKeyPropertiesLength", Call<int32_t>(M, "GetMaxPublicKeyPropertiesLength", E), -1},
      {"UpdateCertificateCash", Call<int32_t>(M, "UpdateCertificateCash", E, W), Op},
      {"GetUIDByPublicKeyTransfer", Call<int32_t>(M, "GetUIDByPublicKeyTransfer", E, Buf, W), Op},
      {"GetMaxAdditionEx", Call<int32_t>(M, "GetMaxAdditionEx", E, W), -1},
      {"GetReport", Call<int32_t>(M, "GetReport", E, W, W), Op},
      {"GetMaxReportSize", Call<int32_t>(M, "GetMaxReportSize", E), -1},
      {"GetPublicKeyTransferByFile", Call<int32_t>(M, "GetPublicKeyTransferByFile", E, Buf, W), Op},
      {"SaveSignedDataToFile", Call<int32_t>(M, "SaveSignedDataToFile", E, Buf, 4, Buf, 4, W), Op},
      {"GetRemoteGenType", Call<int32_t>(M, "GetRemoteGenType", E), -1},
      {"GetMaxFilePathLength", Call<int32_t>(M, "GetMaxFilePathLength", E), 255},
      {"ExcludeSelfPublicKeyTransfer", Call<int32_t>(M, "ExcludeSelfPublicKeyTransfer", E, Buf), Op},
      {"IncludePublicKeyTransfer", Call<int32_t>(M, "IncludePublicKeyTransfer", E, Buf), Op},
      {"GetMaxPublicKeyTransferSize", Call<int32_t>(M, "GetMaxPublicKeyTransferSize", E), -1},
      {"SavePublicKeyFromTransfer", Call<int32_t>(M, "SavePublicKeyFromTransfer", E, W, Buf), Op},
      {"RemoteGenerateFinish", Call<int32_t>(M, "RemoteGenerateFinish", E, Buf), Op},
      {"GetPublicKeyTransfer", Call<int32_t>(M, "GetPublicKeyTransfer", E, W, Buf), Op},
      {"GetMaxSignAddition", Call<int32_t>(M, "GetMaxSignAddition", E), -1},
      {"RemoveSign", Call<int32_t>(M, "RemoveSign", E, Buf, &Size, W), Op},
      {"AddSign", Call<int32_t>(M, "AddSign", E, Buf, &Size, W), Op},
      {"RemoteGenerateStart", Call<int32_t>(M, "RemoteGenerateStart", E, Buf), Op},
      {"TransPrivateKeyFromFileToTM", Call<int32_t>(M, "TransPrivateKeyFromFileToTM", E), Op},
      {"TransSignatureFromFileToTM", Call<int32_t>(M, "TransSignatureFromFileToTM", E), Op},
      {"RemoveSignaturesFromFile", Call<int32_t>(M, "RemoveSignaturesFromFile", E, W), Op},
      {"VerifyFile", Call<int32_t>(M, "VerifyFile", E, W, W), Op},
      {"SignFile", Call<int32_t>(M, "SignFile", E, W), Op},
      {"IncludePublicEncodeKey", Call<int32_t>(M, "IncludePublicEncodeKey", E, W), Op},
      {"IncludePublicKey", Call<int32_t>(M, "IncludePublicKey", E, W), Op},
      {"GetMaxPasswordLength", Call<int32_t>(M, "GetMaxPasswordLength", E), -1},
      {"IsDifferentKeys", Call<int32_t>(M, "IsDifferentKeys", E), -1},
      {"GenerateNewSEK", Call<int32_t>(M, "GenerateNewSEK", E), Op},
      {"GenerateNewSSK", Call<int32_t>(M, "GenerateNewSSK", E), Op},
      {"GetCurrentUserUID", Call<int32_t>(M, "GetCurrentUserUID", E, W), Op},
      {"VerifyData", Call<int32_t>(M, "VerifyData", E, Buf, 4, Buf, 4, W), Op},
      {"SignData", Call<int32_t>(M, "SignData", E, Buf, 4, Buf, &Size, W), Op},
      {"DecodeData", Call<int32_t>(M, "DecodeData", E, Buf, &Size, W), Op},
      {"EncodeData", Call<int32_t>(M, "EncodeData", E, Buf, &Size, W), Op},
      {"GetEncodeUIDBySignUID", Call<int32_t>(M, "GetEncodeUIDBySignUID", E, W, W), Op},
      {"SetCryptoParamValue", Call<int32_t>(M, "SetCryptoParamValue", E, 1, W), Op},
      {"GetCryptoParamNumber", Call<int32_t>(M, "GetCryptoParamNumber", E), -1},
      {"GetMaxErrorStringLength", Call<int32_t>(M, "GetMaxErrorStringLength", E), -1},
      {"GetMaxCryptoParamValueLength", Call<int32_t>(M, "GetMaxCryptoParamValueLength", E), -1},
      {"GetMaxCryptoParamNameLength", Call<int32_t>(M, "GetMaxCryptoParamNameLength", E), -1},
      {"GetMaxUIDLength", Call<int32_t>(M, "GetMaxUIDLength", E), -1},
      {"GetMaxSignatureLength", Call<int32_t>(M, "GetMaxSignatureLength", E), -1},
      {"GetMaxEncodeAddition", Call<int32_t>(M, "GetMaxEncodeAddition", E), -1},
  };
  // Prints the export name with any mismatch, since the values alone cannot tell which row failed.
  for (const Case& C : Cases) EXPECT_EQ(C.Got, C.Expected) << C.Name;
  EXPECT_EQ(Size, 100);

  // Procedures do nothing.
  Call<void>(M, "SetRemoteGeneratePath", E, W);
  Call<void>(M, "ClearCash", E);
  Call<void>(M, "SetTMRequestFunc", E, static_cast<void*>(nullptr));
  Call<void>(M, "SetRootPath", E, W);
  Call<void>(M, "GetLastErrorMessage", E, W);
  Call<void>(M, "SetPasswordRequestFunc", E, static_cast<void*>(nullptr));
  Call<void>(M, "GetCryptoErrorString", E, 5, W);
  Call<void>(M, "GetCryptoParamValue", E, 1, W);
  Call<void>(M, "GetCryptoParamName", E, 1, W);
  Call<void>(M, "DoneEngine", E);
  EXPECT_STREQ(W, L"text");

  // engine_capi answers no engine to a name it does not serve; engine_mpro
  // makes its one engine whatever the name.
  const bool AnyName = std::wcscmp(GetParam().Name, L"engine_mpro.dll") == 0;
  for (const wchar_t* Name : {L"ms crypto api 2.0", L"No such engine", L""}) {
    Engine Made = Call<Engine>(M, "GetCryptObj", Name);
    EXPECT_EQ(Made != nullptr, AnyName);
    // Releases each object at once so the loop leaves none behind.
    Call<void>(M, "DoneEngine", Made);
  }
  if (!AnyName) {
    // Only engine_capi is checked with a null name; engine_mpro is not.
    EXPECT_EQ(Call<Engine>(M, "GetCryptObj", static_cast<const wchar_t*>(nullptr)), nullptr);
  }
}

// Index 0 is engine_capi, which accepts all seven names; index 1 is engine_mpro, which accepts
// four. The name generator gives the runs readable suffixes instead of numbers.
INSTANTIATE_TEST_SUITE_P(
    Both, EngineLibrary,
    ::testing::Values(
        LibraryCase{L"engine_capi.dll", 3, -1,
                    {L"Validata Crypto Engine", L"Ms Crypto API 2.0", L"CryptoPro CSP/1.1",
                     L"Message-PRO", L"LirSSL", L"OpenSSL", L"ARD Token GOST"}},
        LibraryCase{L"engine_mpro.dll", -102, -102,
                    {L"Ms Crypto API 2.0", L"Message-PRO", L"LirSSL", L"ARD Token GOST"}}),
    [](const auto& Info) { return Info.index == 0 ? std::string("capi") : std::string("mpro"); });

// ---- engine_capi's layer with engine objects (the probe library) ----

class ProbeEngine : public ::testing::Test {
 protected:
  // "Probe Engine" is the one name for which CreateCapiEngine returns a TProbeEngine, so every
  // test in this fixture starts with one live object E.
  void SetUp() override {
    ASSERT_NE(Lib.M, nullptr) << GetLastError();
    E = Call<Engine>(Lib.M, "GetCryptObj", L"Probe Engine");
    ASSERT_NE(E, nullptr);
  }
  // Also clears the debug callback, so a test that installed Collect does not leave it reporting
  // into later tests.
  void TearDown() override {
    Call<void>(Lib.M, "DoneEngine", E);
    Call<void>(Lib.M, "SetCryptDebugCallBackProc", static_cast<DebugProc>(nullptr));
  }
  // The 256 elements fit 255 name characters plus the terminator. The fill with '#' keeps an
  // unwritten buffer from reading back as an empty string.
  std::wstring Name(int32_t i) {
    std::vector<wchar_t> Buf(256, L'#');
    Call<void>(Lib.M, "GetCryptoParamName", E, i, Buf.data());
    return Buf.data();
  }
  // The 1025 elements fit the 1024-character value limit reported by GetMaxCryptoParamValueLength
  // plus the terminator.
  std::wstring Value(int32_t i) {
    std::vector<wchar_t> Buf(1025, L'#');
    Call<void>(Lib.M, "GetCryptoParamValue", E, i, Buf.data());
    return Buf.data();
  }
  // Returns the export's status: 0 when the value was stored and -1 for an index outside 1 to the
  // parameter count.
  int32_t Set(int32_t i, const wchar_t* V) {
    return Call<int32_t>(Lib.M, "SetCryptoParamValue", E, i, V);
  }
  // TProbeEngine::GetReport writes its root folder and key template folder joined by '|', so the
  // result shows what the export layer stored on this object.
  std::wstring Folders() {
    wchar_t Report[600] = L"";
    EXPECT_EQ(Call<int32_t>(Lib.M, "GetReport", E, static_cast<wchar_t*>(nullptr), Report), 0);
    return Report;
  }
  // Declared before E, so the fixture frees the library only after TearDown has released the
  // object.
  Library Lib{L"engine_capi_probe.dll"};
  Engine E = nullptr;
};

// Checks that every successful GetCryptObj makes a distinct object and that each kind of failure
// gives null.
TEST_F(ProbeEngine, EachGetCryptObjMakesANewObjectAndFailuresGiveNull) {
  Engine Second = Call<Engine>(Lib.M, "GetCryptObj", L"Probe Engine");
  EXPECT_NE(Second, nullptr);
  EXPECT_NE(Second, E);
  Call<void>(Lib.M, "DoneEngine", Second);
  // CreateCapiEngine compares names with wcscmp, so a lower-case spelling matches nothing.
  EXPECT_EQ(Call<Engine>(Lib.M, "GetCryptObj", L"probe engine"), nullptr);
  // CreateCapiEngine throws std::runtime_error for this name; the test expects the export to
  // return null rather than let the exception out.
  EXPECT_EQ(Call<Engine>(Lib.M, "GetCryptObj", L"Failing Engine"), nullptr);
  EXPECT_EQ(Call<Engine>(Lib.M, "GetCryptObj", static_cast<const wchar_t*>(nullptr)), nullptr);
  // Ordinal 81 and 80 are the same functions.
  auto Create = reinterpret_cast<Engine(WINAPI*)(const wchar_t*)>(
      GetProcAddress(Lib.M, MAKEINTRESOURCEA(81)));
  auto Done = reinterpret_cast<void(WINAPI*)(Engine)>(GetProcAddress(Lib.M, MAKEINTRESOURCEA(80)));
  Engine Third = Create(L"Probe Engine");
  EXPECT_NE(Third, nullptr);
  Done(Third);
  // Releasing a null object through the ordinal entry point must also return quietly.
  Done(nullptr);
}

// Checks the parameter numbering and the range checks on reading and writing.
TEST_F(ProbeEngine, ParametersAreNumberedFromOne) {
  // Six, from the six Add calls in the TProbeEngine constructor.
  EXPECT_EQ(Call<int32_t>(Lib.M, "GetCryptoParamNumber", E), 6);
  // Index 1 reaches the first entry, FParamNames[0], so the numbering is offset by one.
  EXPECT_EQ(Name(1), L"Signer UID");
  EXPECT_EQ(Value(1), L"CN=Signer");
  // The second parameter has an empty name but still carries a value.
  EXPECT_EQ(Name(2), L"");
  EXPECT_EQ(Value(2), L"nameless");
  // "Folders" stays empty until GetReport fills it.
  EXPECT_EQ(Value(6), L"");
  // 0 and 7 sit just outside 1..6: both read back empty, and writing to them gives -1.
  for (int32_t i : {0, 7}) {
    EXPECT_EQ(Name(i), L"") << i;
    EXPECT_EQ(Value(i), L"") << i;
    EXPECT_EQ(Set(i, L"x"), -1) << i;
  }
  EXPECT_EQ(Set(6, L"last"), 0);
  EXPECT_EQ(Value(6), L"last");
  const std::wstring Long(2000, L'v');
  // Storing 2000 characters succeeds, but reading back gives only the first 1023.
  EXPECT_EQ(Set(2, Long.c_str()), 0);
  EXPECT_EQ(Value(2), Long.substr(0, 1023));
  int32_t Type = 0, Len = 0;
  // A null output buffer makes GetParamInfo answer -1.
  EXPECT_EQ(Call<int32_t>(Lib.M, "GetParamInfo", E, 1, &Type, static_cast<void*>(nullptr), &Len),
            -1);
}

// Checks the limits a live object reports, plus the answers for operations TProbeEngine does not
// override.
TEST_F(ProbeEngine, LimitsAndBaseResults) {
  const HMODULE M = Lib.M;
  struct Case {
    const char* Name;
    int32_t Got, Expected;
  };
  char Buf[64] = "text";
  wchar_t W[64] = L"text";
  int32_t Size = 10, Step = 0;
  // GetMaxAdditionEx gives 765 for "a;b;c", three times the 255 that GetMaxSignatureLength
  // reports, one share per entry. The operations TProbeEngine leaves alone all answer -1.
  const Case Cases[] = {
      {"GetMaxEncodeAddition", Call<int32_t>(M, "GetMaxEncodeAddition", E), 255},
      {"GetMaxSignatureLength", Call<int32_t>(M, "GetMaxSignatureLength", E), 255},
      {"GetMaxUIDLength", Call<int32_t>(M, "GetMaxUIDLength", E), 255},
      {"GetMaxCryptoParamNameLength", Call<int32_t>(M, "GetMaxCryptoParamNameLength", E), 255},
      {"GetMaxCryptoParamValueLength", Call<int32_t>(M, "GetMaxCryptoParamValueLength", E), 1024},
      {"GetMaxErrorStringLength", Call<int32_t>(M, "GetMaxErrorStringLength", E), 255},
      {"GetMaxPasswordLength", Call<int32_t>(M, "GetMaxPasswordLength", E), 255},
      {"GetMaxPublicKeyTransferSize", Call<int32_t>(M, "GetMaxPublicKeyTransferSize", E), 4096},
      {"GetMaxSignAddition", Call<int32_t>(M, "GetMaxSignAddition", E), 510},
      {"GetMaxReportSize", Call<int32_t>(M, "GetMaxReportSize", E), -1},
      {"GetMaxPublicKeyPropertiesLength", Call<int32_t>(M, "GetMaxPublicKeyPropertiesLength", E), -1},
      {"GetMaxAdditionEx", Call<int32_t>(M, "GetMaxAdditionEx", E, L"a;b;c"), 765},
      {"GetMaxFilePathLength", Call<int32_t>(M, "GetMaxFilePathLength", E), 255},
      {"GetRemoteGenType", Call<int32_t>(M, "GetRemoteGenType", E), 1},
      {"IsDifferentKeys", Call<int32_t>(M, "IsDifferentKeys", E), 0},
      {"IncludePublicKey", Call<int32_t>(M, "IncludePublicKey", E, W), -1},
      {"IncludeCRL", Call<int32_t>(M, "IncludeCRL", E, W), -1},
      {"GenerateNewSSK", Call<int32_t>(M, "GenerateNewSSK", E), -1},
      {"SignFile", Call<int32_t>(M, "SignFile", E, W), -1},
      {"AddSign", Call<int32_t>(M, "AddSign", E, Buf, &Size, W), -1},
      {"RemoveSign", Call<int32_t>(M, "RemoveSign", E, Buf, &Size, W), -1},
      {"RemoteGenerateStartEx", Call<int32_t>(M, "RemoteGenerateStartEx", E, W, Buf, &Step), -1},
      {"HashData", Call<int32_t>(M, "HashData", E, Buf, 4u, 0, Buf, &Size), -1},
      {"ShowCertificate", Call<int32_t>(M, "ShowCertificate", E, W), -1},
      {"InstallCertsInMyStore", Call<int32_t>(M, "InstallCertsInMyStore", E, W), -1},
      {"RegisterOIDInfo", Call<int32_t>(M, "RegisterOIDInfo", E, W, W), -1},
      {"Import 14", Call<int32_t>(M, "Import", E, 14, 0, Buf, 4), -1},
      {"ExportObject 18", Call<int32_t>(M, "ExportObject", E, 18, Buf, 4, 0, Buf, &Size), -1},
      // The base class verifies without checking validity through VerifyData.
      {"VerifySignWOCheckValidity",
       Call<int32_t>(M, "VerifySignWOCheckValidity", E, Buf, 4, Buf, 4, W), 0},
  };
  // The name travels with each mismatch so a failing row can be found.
  for (const Case& C : Cases) EXPECT_EQ(C.Got, C.Expected) << C.Name;
  // The last case, VerifySignWOCheckValidity, reached TProbeEngine::VerifyData, which copied the
  // "Signer UID" value into W.
  EXPECT_STREQ(W, L"CN=Signer");

  wchar_t Text[256];
  // The error text embeds the code it was given, here -5.
  Call<void>(M, "GetCryptoErrorString", E, -5, Text);
  EXPECT_STREQ(Text, L"CRYPTO ENGINE ERROR : -5");
  Call<void>(M, "GetLastErrorMessage", E, Text);
  // With no failure recorded, the last error message is empty.
  EXPECT_STREQ(Text, L"");
}

// Checks that null host pointers and exceptions inside engine code both come back as status 3.
TEST_F(ProbeEngine, FailuresInsideOperationsGiveTheGuardValue) {
  const HMODULE M = Lib.M;
  char Buf[600] = "data";
  wchar_t W[300] = L"CN=Key";
  int32_t Size = 510;
  // Host pointers that the operations must write through.
  EXPECT_EQ(Call<int32_t>(M, "SignData", E, Buf, 4, Buf, static_cast<int32_t*>(nullptr), W), 3);
  EXPECT_EQ(Call<int32_t>(M, "ExportObject", E, 20, Buf, 0, 0, Buf,
                          static_cast<int32_t*>(nullptr)), 3);
  EXPECT_EQ(Call<int32_t>(M, "EncodeData", E, Buf, static_cast<int32_t*>(nullptr), W), 3);
  EXPECT_EQ(Call<int32_t>(M, "Import", E, 19, 0, static_cast<void*>(nullptr), 0), 3);

  ASSERT_EQ(Set(5, L"1"), 0);  // the engine's own operations raise from now on
  struct Case {
    const char* Name;
    int32_t Got;
  };
  const Case Cases[] = {
      {"SignData", Call<int32_t>(M, "SignData", E, Buf, 4, Buf, &Size, W)},
      {"VerifyData", Call<int32_t>(M, "VerifyData", E, Buf, 4, Buf, 4, W)},
      {"EncodeData", Call<int32_t>(M, "EncodeData", E, Buf, &Size, W)},
      {"DecodeData", Call<int32_t>(M, "DecodeData", E, Buf, &Size, W)},
      {"GetCurrentUserUID", Call<int32_t>(M, "GetCurrentUserUID", E, W)},
      {"GetEncodeUIDBySignUID", Call<int32_t>(M, "GetEncodeUIDBySignUID", E, W, W)},
      {"VerifySignWOCheckValidity",
       Call<int32_t>(M, "VerifySignWOCheckValidity", E, Buf, 4, Buf, 4, W)},
      {"UpdateCertificateCash", Call<int32_t>(M, "UpdateCertificateCash", E, W)},
      {"ExportObject 20", Call<int32_t>(M, "ExportObject", E, 20, Buf, 0, 0, W, &Size)},
  };
  // Every row expects the same 3, so the table keeps only the name and the result.
  for (const Case& C : Cases) EXPECT_EQ(C.Got, 3) << C.Name;
}

// Checks when UpdateCertificateCash also clears the key cache, with parameter 4 counting the
// ResetAllKeys calls.
TEST_F(ProbeEngine, UpdateCertificateCashFallsBackToClearCash) {
  // The default "Update result" is "-1". The export is expected to answer 0 and run ResetAllKeys
  // once, so "Cleared" becomes 1.
  EXPECT_EQ(Call<int32_t>(Lib.M, "UpdateCertificateCash", E, L"CN=x"), 0);
  EXPECT_EQ(Value(4), L"1");
  // With 5 as the engine's answer, the export passes 5 through and "Cleared" stays at 1, so no
  // reset ran.
  ASSERT_EQ(Set(3, L"5"), 0);
  EXPECT_EQ(Call<int32_t>(Lib.M, "UpdateCertificateCash", E, L"CN=x"), 5);
  EXPECT_EQ(Value(4), L"1");
  // ClearCash runs ResetAllKeys directly, raising the count to 2.
  Call<void>(Lib.M, "ClearCash", E);
  EXPECT_EQ(Value(4), L"2");
}

// Checks that ExportObject 20 reports the size it needs instead of overrunning a buffer that is
// too small.
TEST_F(ProbeEngine, KeyReadinessNeverWritesPastTheHostBuffer) {
  // 255 wide characters plus the terminator take 512 bytes, two more than the first buffer holds.
  const std::wstring Signer(255, L'S');
  ASSERT_EQ(Set(1, Signer.c_str()), 0);
  // 510 usable bytes followed by 16 guard bytes set to 0xEE, so any write past 510 is visible.
  std::vector<unsigned char> Host(510 + 16, 0xEE);
  // 14 bytes are the six wide characters of "CN=Key" plus the terminator.
  std::memcpy(Host.data(), L"CN=Key", 14);
  int32_t Size = 510;
  EXPECT_EQ(Call<int32_t>(Lib.M, "ExportObject", E, 20, static_cast<void*>(nullptr), 0, 0,
                          static_cast<void*>(Host.data()), &Size), -1);
  // A too-small buffer gives -1, and Size is set to the 512 bytes required.
  EXPECT_EQ(Size, 512);
  for (size_t i = 510; i < Host.size(); ++i) ASSERT_EQ(Host[i], 0xEE) << i;
  Host.assign(512 + 16, 0xEE);
  std::memcpy(Host.data(), L"CN=Key", 14);
  Size = 512;
  EXPECT_EQ(Call<int32_t>(Lib.M, "ExportObject", E, 20, static_cast<void*>(nullptr), 0, 0,
                          static_cast<void*>(Host.data()), &Size), 0);
  // On success Size becomes 510, the 255 characters times two bytes, without the terminator.
  EXPECT_EQ(Size, 510);
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(Host.data())), Signer);
}

// A global because the callback is a plain function with no context pointer to carry the list.
std::vector<std::wstring> gLines;
// Appends a copy of each line, since the engine's text may not outlive the call.
void WINAPI Collect(const wchar_t* Text) { gLines.emplace_back(Text); }

// Checks that debug lines reach the host callback, in order, only while it is installed.
TEST_F(ProbeEngine, DebugLinesReachTheHostCallback) {
  wchar_t Path[MAX_PATH];
  // The first expected line names the library's own full path, so the test reads it here.
  GetModuleFileNameW(Lib.M, Path, MAX_PATH);
  gLines.clear();
  // Ordinal 3 is the same function as ordinal 2.
  auto SetByOrdinal3 = reinterpret_cast<void(WINAPI*)(DebugProc)>(
      GetProcAddress(Lib.M, MAKEINTRESOURCEA(3)));
  ASSERT_NE(SetByOrdinal3, nullptr);
  // Installing the callback itself produces the first line.
  SetByOrdinal3(&Collect);
  int32_t Size = 0;
  // The Import and ExportObject calls that follow are expected to add the other two lines, in that
  // order.
  Call<int32_t>(Lib.M, "Import", E, 20, 0, static_cast<void*>(nullptr), 0);
  Call<int32_t>(Lib.M, "ExportObject", E, 33, static_cast<void*>(nullptr), 0, 0,
                static_cast<void*>(nullptr), &Size);
  Call<void>(Lib.M, "SetCryptDebugCallBackProc", static_cast<DebugProc>(nullptr));
  // Runs after the callback is cleared, so it must add no line; the three-line expectation proves
  // that.
  Call<int32_t>(Lib.M, "Import", E, 20, 0, static_cast<void*>(nullptr), 0);
  EXPECT_EQ(gLines, (std::vector<std::wstring>{
                        std::wstring(L"SetCryptDebugCallBackProc to : ") + Path,
                        L"SetShowInfoCallBackFunction", L"ExportTokenID - Error -1"}));
}

// 32768 is the largest size an environment variable can have. The result holds exactly the N
// characters returned, which is empty when Path is unset.
std::wstring GetPathVariable() {
  wchar_t Buf[32768];
  DWORD N = GetEnvironmentVariableW(L"Path", Buf, 32768);
  return std::wstring(Buf, N);
}

TEST_F(ProbeEngine, SetRootPathSetsTheProcessRootFirstThenTheObjects) {
  // SetRootPath edits the process Path, so the original is saved here and restored at the end of
  // the test.
  const std::wstring SavedPath = GetPathVariable();
  Engine Second = Call<Engine>(Lib.M, "GetCryptObj", L"Probe Engine");

  // The macro expands with the root folder of the moment: none yet.
  Call<void>(Lib.M, "SetRemoteGeneratePath", E, L"%NorvikRoot%\\Keys");
  // Expanded with no root yet, the template becomes "KEYS\", upper-cased with a trailing
  // backslash, and the root part of the report is empty.
  EXPECT_EQ(Folders(), L"|KEYS\\");

  Call<void>(Lib.M, "SetRootPath", E, L"C:\\Eng");
  // The root is stored with a trailing backslash added. The template set earlier keeps its old
  // expansion.
  EXPECT_EQ(Folders(), L"C:\\Eng\\|KEYS\\");
  Call<void>(Lib.M, "SetRemoteGeneratePath", E, L"%NorvikRoot%\\Keys");
  // Setting the template again now expands the macro with the root and upper-cases the result.
  EXPECT_EQ(Folders(), L"C:\\Eng\\|C:\\ENG\\KEYS\\");
  const std::wstring Path = GetPathVariable();
  // Setting the root also adds these three subfolders of it to the process Path.
  for (const wchar_t* Sub : {L"C:\\Eng\\EXE\\", L"C:\\Eng\\SYSTEM\\", L"C:\\Eng\\USER\\"}) {
    EXPECT_NE(Path.find(Sub), std::wstring::npos) << testing::PrintToString(std::wstring(Sub));
  }

  // Another object that names a different root keeps none; the same root is fine.
  std::swap(E, Second);
  Call<void>(Lib.M, "SetRootPath", E, L"D:\\Other");
  // A root that differs from the process root leaves this object with no root, and Path is not
  // touched again.
  EXPECT_EQ(Folders(), L"|");
  EXPECT_EQ(GetPathVariable(), Path);
  // The same root, even with a trailing backslash, is accepted and stored.
  Call<void>(Lib.M, "SetRootPath", E, L"C:\\Eng\\");
  EXPECT_EQ(Folders(), L"C:\\Eng\\|");
  // Swaps back so TearDown releases the first object, then releases the second one here.
  std::swap(E, Second);
  Call<void>(Lib.M, "DoneEngine", Second);
  SetEnvironmentVariableW(L"Path", SavedPath.c_str());
}

}  // namespace
