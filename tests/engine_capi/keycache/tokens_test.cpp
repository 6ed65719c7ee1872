// Token serials: the PKCS#11 reader against the stand-in eTPKCS11.dll (found
// only through the search path, never in the current folder), token IDs of
// key devices, the check that a key sits on its recorded token, eToken
// reader slots and SafeTouch readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "BindingTestUtil.h"
#include "KeyFixtures.h"
#include "U_PKCS11.h"
#include "capi2_h.h"

namespace {

// Gives the folder of the running test program, with its trailing backslash, cut from the
// executable's path.
std::wstring ProgramFolder() {
  wchar_t Buf[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  std::wstring P(Buf, N);
  return P.substr(0, P.find_last_of(L'\\') + 1);
}

// The stand-in's folder on the search path (or not), its knobs and its call
// log, for the life of the object.
class TPkcs11Standin {
 public:
  // Saves PATH and, when OnPath, puts the etpkcs11 folder first so the library is found through
  // the search path. The log is set to a fresh per-process file, there are no slots and no failure
  // is set.
  explicit TPkcs11Standin(bool OnPath) {
    // 32767 characters is the largest value an environment variable can hold, so the whole PATH
    // fits.
    wchar_t Buf[32767];
    DWORD N = GetEnvironmentVariableW(L"PATH", Buf, 32767);
    FOldPath.assign(Buf, N);
    if (OnPath) SetEnvironmentVariableW(L"PATH", (Folder() + L";" + FOldPath).c_str());
    wchar_t Temp[MAX_PATH];
    GetTempPathW(MAX_PATH, Temp);
    // One log per test process: tests run side by side.
    FLog = std::wstring(Temp) + L"kc_pkcs11_calls_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    DeleteFileW(FLog.c_str());
    SetEnvironmentVariableW(L"SB_PKCS11_LOG", FLog.c_str());
    Slots(L"");
    SetEnvironmentVariableW(L"SB_PKCS11_FAIL", nullptr);
  }
  // Restores PATH and removes the variables and the log, so later tests see no leftover slots,
  // failures or calls.
  ~TPkcs11Standin() {
    SetEnvironmentVariableW(L"PATH", FOldPath.c_str());
    SetEnvironmentVariableW(L"SB_PKCS11_LOG", nullptr);
    SetEnvironmentVariableW(L"SB_PKCS11_SLOTS", nullptr);
    SetEnvironmentVariableW(L"SB_PKCS11_FAIL", nullptr);
    DeleteFileW(FLog.c_str());
  }
  static std::wstring Folder() { return ProgramFolder() + L"etpkcs11"; }
  void Slots(const std::wstring& S) { SetEnvironmentVariableW(L"SB_PKCS11_SLOTS", S.c_str()); }
  void Fail(const wchar_t* What) { SetEnvironmentVariableW(L"SB_PKCS11_FAIL", What); }
  // The calls since the last look, one name a line.
  std::string Calls() {
    std::ifstream F(FLog.c_str(), std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    F.close();
    DeleteFileW(FLog.c_str());
    return S.str();
  }

 private:
  std::wstring FOldPath, FLog;
};

TEST(CapiPkcs11, SerialsOfSlotsFromTheStandin) {
  TPkcs11Standin P(true);
  // Entries are slot=serial separated by ";", and slot 2 has no serial. Leading zeros and blanks
  // are dropped, so "00123456789" comes back as "123456789" and "0000    " as empty.
  P.Slots(L"0=00123456789;1=0000    ;2;3=A1B2");
  struct {
    uint32_t Slot;
    int32_t Code;
    const char* Serial;
    const wchar_t* Line;
  } Cases[] = {
      {0, 0, "123456789", L"GetTokenSerialBySlot - Code=0, SlotNumber=0, sID=123456789"},
      {1, 0, "", L"GetTokenSerialBySlot - Code=0, SlotNumber=1, sID="},
      {3, 0, "A1B2", nullptr},
      // An empty slot: CKR_TOKEN_NOT_PRESENT and the slot's own line.
      {2, 0xE0,
       "",
       L"GetSerialBySlot - C_GetSlotInfo(2): Slot description: Stand-in eToken slot 2 Manufacturer: Stand-in "
       L"TokenPresent:False"},
      // No such slot: both calls fail.
      {9, 0x3, "", L"GetSerialBySlot - C_GetSlotInfo(9) Error=3"},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Slot);
    TDebugLines Log;
    std::string Serial = "old";
    // Serial starts as "old" to show that every path overwrites it, failures too.
    EXPECT_EQ(GetTokenSerialBySlot(C.Slot, Serial), C.Code);
    EXPECT_EQ(Serial, C.Serial);
    if (C.Line) {
      EXPECT_TRUE(Log.Has(C.Line));
    }
    // Every query initialises and finalises, and unloads the library.
    const std::string Calls = P.Calls();
    // rfind at position 0 checks that the log begins with C_Initialize followed by C_GetTokenInfo.
    EXPECT_EQ(Calls.rfind("C_Initialize\nC_GetTokenInfo\n", 0), 0u) << Calls;
    EXPECT_NE(Calls.find("C_Finalize\n"), std::string::npos);
    // A null module handle shows that the library was unloaded after the query.
    EXPECT_EQ(GetModuleHandleW(L"eTPKCS11.dll"), nullptr);
  }
  // The 8-byte field loses its surrounding whitespace and its leading zeros, leaving "12".
  EXPECT_EQ(SerialFromTokenField("\t00012 \r", 8), "12");
}

TEST(CapiPkcs11, AFailedInitialisationIsTheResultWithoutFinalise) {
  TPkcs11Standin P(true);
  P.Slots(L"0=123");
  P.Fail(L"init");
  TDebugLines Log;
  std::string Serial = "old";
  // When C_Initialize fails, its result 5 is returned, the serial is cleared, C_Finalize is not
  // called and nothing is logged.
  EXPECT_EQ(GetTokenSerialBySlot(0, Serial), 5);
  EXPECT_EQ(Serial, "");
  EXPECT_EQ(P.Calls(), "C_Initialize\n");
  EXPECT_TRUE(Log.Lines().empty());
}

TEST(CapiPkcs11, MissingLibraryAndOneInTheCurrentFolderGiveMinusOne) {
  TPkcs11Standin P(false);
  P.Slots(L"0=123");
  wchar_t Old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, Old);
  for (bool InCurrentFolder : {false, true}) {
    SCOPED_TRACE(InCurrentFolder);
    // A library in the current folder is never taken.
    if (InCurrentFolder) {
      // The library now sits in the current folder, but that folder is not searched, so the result
      // is the same -1 as when it is missing.
      ASSERT_TRUE(SetCurrentDirectoryW(TPkcs11Standin::Folder().c_str()));
    }
    TDebugLines Log;
    std::string Serial = "old";
    EXPECT_EQ(GetTokenSerialBySlot(0, Serial), -1);
    EXPECT_EQ(Serial, "");
    EXPECT_TRUE(Log.Has(L"GetTokenSerialBySlot - Can not load eTPKCS11.dll"));
    EXPECT_EQ(Log.Lines().size(), 1u);
    // Neither case reaches any library function.
    EXPECT_EQ(P.Calls(), "");
  }
  SetCurrentDirectoryW(Old);
}

// ------------------------------------------------------------ token IDs

// Provider parameter 111 (the fully qualified container name) as a token
// provider answers it.
std::string GFullName;
// Replaces CryptGetProvParam. It answers parameter 111 with GFullName and its closing zero, and
// gives only the size when Data is null. Any other parameter, or an empty name, fails with
// NTE_BAD_TYPE.
BOOL WINAPI FullNameParam(HCRYPTPROV, DWORD Param, BYTE* Data, DWORD* Size, DWORD) {
  if (Param != 111 || GFullName.empty()) {
    SetLastError(static_cast<DWORD>(NTE_BAD_TYPE));
    return FALSE;
  }
  const DWORD Need = static_cast<DWORD>(GFullName.size() + 1);
  if (Data) memcpy(Data, GFullName.c_str(), Need);
  *Size = Need;
  return TRUE;
}

TEST(CapiTokenID, TokenIdOfEachKindOfDevice) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FCryptGetProvParam = FullNameParam;
  // Reader slot 1 comes from this name; the case that asks PKCS#11 reads slot 1, whose serial is
  // set to "0099887766" below.
  GFullName = "\\\\.\\AKS ifdh 1\\container";
  struct {
    const char* Name;
    const wchar_t* Provider;
    const char* Device;
    bool Pkcs11OnPath;
    int32_t Result, TokenError;
    const char* ID;
    bool Pkcs11Called;
  } Cases[] = {
      {"eToken provider: the device name", L"GOST R 34.10-2001 eToken CSP", "SCARD\\ETOKEN_JAVA_00ABC\\X", true, 0, 0,
       "ABC", false},
      {"eToken device: PKCS#11 in the reader's slot", kTestProvider, "SCARD\\ETOKEN_JAVA_00ABC\\X", true, 0, 0,
       "99887766", true},
      {"eToken device without PKCS#11: the device name", kTestProvider, "scard\\etoken_java_00abc\\X", false, 0, -1,
       "abc", false},
      {"eToken device without PKCS#11 and serial", kTestProvider, "SCARD\\ETOKEN_JAVA", false, 84, -1, "", false},
      {"Rutoken: the device name, no PKCS#11", kTestProvider, "SCARD\\RUTOKEN_ECP_0012\\A", true, 0, 0, "12", false},
      {"other device", kTestProvider, "REGISTRY\\\\x", true, 0, 0, "", false},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new library environment for each case, on the search path or not, so that calls and slots
    // from one case never reach the next.
    TPkcs11Standin Q(C.Pkcs11OnPath);
    Q.Slots(L"1=0099887766");
    int32_t TokenError = 7;
    std::string ID = "old";
    // Device-name IDs are the text after the kind prefix, up to the next backslash, without
    // leading zeros and in the device name's own case ("00abc" gives "abc"). The second case
    // instead asks PKCS#11 for slot 1, and "0099887766" gives "99887766". Without the library
    // TokenError is -1, and a device name with no serial gives 84.
    EXPECT_EQ(B.IGetTokenID(1, C.Provider, C.Device, TokenError, ID), C.Result);
    EXPECT_EQ(TokenError, C.TokenError);
    EXPECT_EQ(ID, C.ID);
    EXPECT_EQ(!Q.Calls().empty(), C.Pkcs11Called);
  }
}

TEST(CapiTokenID, ARecordedTokenMustMatchTheKeysToken) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  const std::wstring Prov = L"GOST R 34.10-2001 Rutoken CSP";
  // The device text ends in a zero byte, as the cache's device text does.
  const std::string Device = std::string("SCARD\\RUTOKEN_ECP_00AB12\\K") + '\0';
  struct {
    const char* Recorded;
    bool ReadAlways;
    int32_t Result;
    const char* After;
  } Cases[] = {
      {"AB12", false, 0, "AB12"},
      {"000ab12", false, 0, "000ab12"},  // leading zeros and letter case do not count
      {"AB13", false, 101, "AB13"},
      {"", false, 0, ""},      // nothing recorded, nothing read
      {"", true, 0, "AB12"},   // key generation records the serial
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Recorded);
    TDebugLines Log;
    std::string TokenID = C.Recorded;
    int32_t TokenError = 7;
    // The comparison ignores leading zeros and case. A mismatch gives 101 and leaves the recorded
    // ID as it was. With nothing recorded the token is read only when ReadAlways is set, and the
    // read ID is then written back.
    EXPECT_EQ(B.CheckSecretKeyDeviceID(1, Prov, Device, TokenID, TokenError, C.ReadAlways), C.Result);
    EXPECT_EQ(TokenID, C.After);
    EXPECT_EQ(TokenError, 0);
    if (C.Result == 101) {
      EXPECT_TRUE(Log.Has(L"CheckSecretKeyDeviceID - Read TokenID=AB12 is not equals to AB13"));
    }
  }
}

TEST(CapiTokenID, ReaderSlotFromTheFullyQualifiedContainerName) {
  struct {
    const char* Name;
    int32_t Slot;
  } Cases[] = {
      {"\\\\.\\AKS ifdh 1\\cont", 1},
      {"\\\\.\\AKS ifdh 0\\", 0},
      {"\\\\.\\Reader A\\cont", -1},
      {"\\\\.\\\\cont", -1},        // no reader name
      {"\\\\.\\AKS ifdh 1", -1},    // no "\" after the reader
      {"AKS ifdh 1\\cont", -1},
      {"", -1},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(TCryptoAPI20_DLL::ReaderSlotFromFullName(C.Name), C.Slot);
  }
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FCryptGetProvParam = FullNameParam;
  GFullName = "\\\\.\\AKS ifdh 2\\c";
  // The slot comes from parameter 111 read through the hooked function; when that read fails
  // (empty GFullName) the slot is -1.
  EXPECT_EQ(B.GetSignerSecretKeyReaderSlot(1), 2);
  GFullName.clear();
  EXPECT_EQ(B.GetSignerSecretKeyReaderSlot(1), -1);
}

DWORD GParamReads;
// Counts the reads, so the test can tell whether the check looked at the full name at all.
BOOL WINAPI CountedFullNameParam(HCRYPTPROV h, DWORD Param, BYTE* Data, DWORD* Size, DWORD Flags) {
  ++GParamReads;
  return FullNameParam(h, Param, Data, Size, Flags);
}

TEST(CapiTokenID, SafeTouchReaderCheck) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FCryptGetProvParam = CountedFullNameParam;
  const wchar_t kRutoken[] = L"GOST R 34.10-2001 Rutoken CSP";
  struct {
    const wchar_t* Provider;
    const char* FullName;
    int32_t Result;
    bool Reads;
  } Cases[] = {
      {L"Tumar CSP", "", 0, false},
      {kRutoken, "\\\\.\\SAFETECH SafeTouch 0\\c", 0, true},
      {kRutoken, "\\\\.\\safetech safetouch 1\\c", 0, true},
      {kRutoken, "\\\\.\\SAFETECH SafeTouch\\c", 75, true},  // the blank belongs to the prefix
      {kRutoken, "\\\\.\\Other reader\\c", 75, true},
      {kRutoken, "", 75, true},
      {kTestProvider, "\\\\.\\SAFETECH SafeTouch 0\\c", 75, false},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.FullName);
    B.FProviderName = C.Provider;
    GFullName = C.FullName;
    GParamReads = 0;
    // The first provider passes with 0 and the test provider fails with 75, both without reading.
    // For the token provider, the reader must start with the prefix and a blank, in any case, or
    // the result is 75.
    EXPECT_EQ(B.CheckSignerKeyReader(1), C.Result);
    EXPECT_EQ(GParamReads != 0, C.Reads);
  }
  for (const wchar_t* Name : {L"GOST R 34.10-2001 eToken CSP", L"GOST R 34.10-2001 AirKey CSP",
                              L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"})
    EXPECT_TRUE(TCryptoAPI20_DLL::IsCheckDeviceProvider(Name));
  // Provider names are compared with case, so the lower-case form of a listed name is not taken.
  EXPECT_FALSE(TCryptoAPI20_DLL::IsCheckDeviceProvider(L"gost r 34.10-2001 etoken csp"));
}

}  // namespace
