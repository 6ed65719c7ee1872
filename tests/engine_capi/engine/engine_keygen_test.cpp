// The engine's parts of key generation that need no key generator: the
// "Key gen" parameters in the key-generation record (over a record of the
// same fields), and the bounded retry over container names; and the
// certificate-buffer writer's file names and replacement.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "RGenUtil.h"
#include "ce_capi2_keygen.h"
#include "ce_cpro.h"

namespace {

// The fields of the binding's key-generation record, in its order.
struct TTestKeyGenRecord {
  DWORD KeyLength = 0;
  std::wstring CN, C, L, S, O, OU, E, T, OGRN, SNILS, INN, INNLE, OGRNIP, AltNames, ST, FIO, SurName, GivenName,
      PKPeriod, PPKPeriod, BKart, aEnrollCertType, RequestType;
  int32_t Period = 0;
  std::wstring aKeyUsageOIDs, aRSAKeyUsageOIDs, aSecretKeyUsages, aSMIMECapabilities, aCertificateTemplate;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  std::string TokenID;
  int32_t TokenErrorCode = 0;
  std::wstring aCertPolicies, aSignTool, IssuersSKI;
};

class CapiKeyGenFields : public ::testing::Test {
 protected:
  // Adds one to the zero-based kPar index before calling SetCryptoParamValue, so the engine sees
  // its one-based parameter numbers; a nonzero answer stops the test at once.
  void Set(int32_t Index, const std::wstring& Value) { ASSERT_EQ(Engine.SetCryptoParamValue(Index + 1, Value.c_str()), 0); }
  TCryptoAPI20Engine Engine;
};

// Only the fields marked Trimmed lose the blanks around their text; the other text fields are
// copied as set. Numbers, flags, the request type and the token identifier are read after
// trimming.
TEST_F(CapiKeyGenFields, EveryFieldFromItsParameterWithTheValiditySwap) {
  // Each text parameter gets a value of its own, with blanks around it.
  struct {
    int32_t Index;
    // Pointer to a member of the record, so one table drives both setting the parameters and
    // checking the fields.
    std::wstring TTestKeyGenRecord::*Field;
    bool Trimmed;
  } const Texts[] = {
      {kParKeyGenCN, &TTestKeyGenRecord::CN, false},
      {kParKeyGenCountry, &TTestKeyGenRecord::C, false},
      {kParKeyGenCity, &TTestKeyGenRecord::L, false},
      {kParKeyGenState, &TTestKeyGenRecord::S, false},
      {kParKeyGenCompany, &TTestKeyGenRecord::O, false},
      {kParKeyGenDepartment, &TTestKeyGenRecord::OU, false},
      {kParKeyGenEmail, &TTestKeyGenRecord::E, false},
      {kParKeyGenTitle, &TTestKeyGenRecord::T, false},
      {kParKeyGenOGRN, &TTestKeyGenRecord::OGRN, false},
      {kParKeyGenSNILS, &TTestKeyGenRecord::SNILS, false},
      {kParKeyGenINN, &TTestKeyGenRecord::INN, false},
      {kParKeyGenINNLE, &TTestKeyGenRecord::INNLE, false},
      {kParKeyGenOGRNIP, &TTestKeyGenRecord::OGRNIP, false},
      {kParKeyGenAltNames, &TTestKeyGenRecord::AltNames, true},
      {kParKeyGenStreet, &TTestKeyGenRecord::ST, false},
      {kParKeyGenFIO, &TTestKeyGenRecord::FIO, false},
      {kParKeyGenSurName, &TTestKeyGenRecord::SurName, false},
      {kParKeyGenGivenName, &TTestKeyGenRecord::GivenName, false},
      {kParKeyGenRequestPKeyValidity, &TTestKeyGenRecord::PKPeriod, false},
      {kParKeyGenRequestValidity, &TTestKeyGenRecord::PPKPeriod, false},
      {kParKeyGenBlankKarty, &TTestKeyGenRecord::BKart, false},
      {kParKeyGenTemplateName, &TTestKeyGenRecord::aEnrollCertType, false},
      {kParSecretKeyUsageTypes, &TTestKeyGenRecord::aSecretKeyUsages, true},
      {kParKeyGenSMIMECapabilities, &TTestKeyGenRecord::aSMIMECapabilities, true},
      {kParKeyGenCertTemplate, &TTestKeyGenRecord::aCertificateTemplate, true},
      {kParKeyGenCertPolicies, &TTestKeyGenRecord::aCertPolicies, true},
      {kParKeyGenSignTool, &TTestKeyGenRecord::aSignTool, true},
  };
  // The index inside each value exposes a field read from the wrong parameter. The two leading
  // blanks, the trailing blank and the non-ASCII letter show whether blanks were trimmed and
  // whether non-ASCII text survived.
  for (const auto& T : Texts) Set(T.Index, L"  value " + std::to_wstring(T.Index) + L" Ё ");
  Set(kParKeyLength, L" 2048 ");
  Set(kParKeyGenExpirePeriod, L" 730");
  Set(kParRequestType, L"RSA_SHA1RSA");
  Set(kParKeyUsageOIDs, L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4");
  Set(kParKeyGenRSAKeyUsageOIDs, L" Client Authentication (1.3.6.1.5.5.7.3.2) ");
  Set(kParExportableKey, L"Yes");
  Set(kParUseHardwareDigest, L" 1 ");
  Set(kParTokenID, L" 0A1B ");

  TTestKeyGenRecord KG;
  // No parameter feeds these two fields, so they must come out with the values set here.
  KG.TokenErrorCode = 17;
  KG.IssuersSKI = L"kept";
  ASSERT_EQ(FillKeyGenFields(Engine, KG, false), 0);
  for (const auto& T : Texts) {
    const std::wstring Value = L"value " + std::to_wstring(T.Index) + L" Ё";
    // A trimmed field reads "value N Ё"; an untrimmed one keeps "  value N Ё ", with its blanks.
    EXPECT_EQ(KG.*T.Field, T.Trimmed ? Value : L"  " + Value + L" ") << T.Index;
  }
  EXPECT_EQ(KG.KeyLength, 2048u);
  EXPECT_EQ(KG.Period, 730);
  // The request type given by name comes out as its OID.
  EXPECT_EQ(KG.RequestType, L"1.2.840.113549.1.1.5");
  EXPECT_EQ(KG.aKeyUsageOIDs, L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4");
  // Only the OID inside the parentheses is kept; the descriptive name and the blanks are dropped.
  EXPECT_EQ(KG.aRSAKeyUsageOIDs, L"1.3.6.1.5.5.7.3.2");
  EXPECT_TRUE(KG.MakeExportableKey);
  EXPECT_EQ(KG.UseHardwareDigest, 1);
  EXPECT_EQ(KG.TokenID, "0A1B");
  EXPECT_EQ(KG.TokenErrorCode, 17);
  EXPECT_EQ(KG.IssuersSKI, L"kept");
}

TEST_F(CapiKeyGenFields, KeyLengthPeriodAndFlagsEdgeCases) {
  TTestKeyGenRecord KG;
  // Defaults: 1024 bits, 365 days.
  ASSERT_EQ(FillKeyGenFields(Engine, KG, false), 0);
  EXPECT_EQ(KG.KeyLength, 1024u);
  EXPECT_EQ(KG.Period, 365);
  EXPECT_FALSE(KG.MakeExportableKey);
  EXPECT_EQ(KG.RequestType, L"1.2.643.2.2.4");

  Set(kParKeyLength, L"512");
  // A blank expire period falls back to 365 rather than failing. A blank key length, by contrast,
  // gives 13 further down.
  Set(kParKeyGenExpirePeriod, L"  ");
  Set(kParExportableKey, L"1");
  // A hardware digest flag that is not a number reads as 0.
  Set(kParUseHardwareDigest, L"x");
  ASSERT_EQ(FillKeyGenFields(Engine, KG, false), 0);
  EXPECT_EQ(KG.KeyLength, 512u);
  EXPECT_EQ(KG.Period, 365);
  EXPECT_FALSE(KG.MakeExportableKey);  // only true/yes/да
  EXPECT_EQ(KG.UseHardwareDigest, 0);

  Set(kParKeyLength, L"long");
  KG.CN = L"untouched";
  // A key length in letters fails with 13 before any field is written, so CN keeps the value
  // placed in it just above.
  EXPECT_EQ(FillKeyGenFields(Engine, KG, false), 13);
  EXPECT_EQ(KG.CN, L"untouched");
  // With the last argument true, the bad length is not an error. KeyLength keeps 512 from the
  // earlier call, and the fields are filled, so CN reads "New" afterwards.
  EXPECT_EQ(FillKeyGenFields(Engine, KG, true), 0);  // the old length stays
  EXPECT_EQ(KG.KeyLength, 512u);
  EXPECT_EQ(KG.CN, L"New");
  Set(kParKeyLength, L"");
  EXPECT_EQ(FillKeyGenFields(Engine, KG, false), 13);

  Set(kParKeyLength, L"1024");
  Set(kParKeyGenExpirePeriod, L"year");
  // An expire period in letters fails with 22, the code the end-to-end test expects for the same
  // input.
  EXPECT_EQ(FillKeyGenFields(Engine, KG, false), 22);
}

// The CryptoPro engine reads the same fields at its own numbers, with the
// key length fixed.
TEST(CapiKeyGenCryptoPro, FieldsComeFromTheShorterListAndTheKeyLengthIsFixed) {
  TCryptoPro11Engine Engine;
  // The CryptoPro engine takes its own numbers directly, with no offset added.
  ASSERT_EQ(Engine.SetCryptoParamValue(10, L"Common name of the CryptoPro key"), 0);  // "Key gen - Common name"
  ASSERT_EQ(Engine.SetCryptoParamValue(19, L"10"), 0);                                 // "Key gen - Expire period"
  ASSERT_EQ(Engine.SetCryptoParamValue(39, L"pkey validity"), 0);  // "Key gen - Request PKey Validity"
  TTestKeyGenRecord KG;
  ASSERT_EQ(FillKeyGenFields(Engine, KG, false), 0);
  // 1024 even though no key length was set on this engine.
  EXPECT_EQ(KG.KeyLength, 1024u);
  EXPECT_EQ(KG.CN, L"Common name of the CryptoPro key");
  EXPECT_EQ(KG.Period, 10);
  EXPECT_EQ(KG.PKPeriod, L"pkey validity");
  // Its parameter was never set, so the field stays empty.
  EXPECT_EQ(KG.PPKPeriod, L"");
}

TEST(CapiKeyGenRetry, TakenContainerNamesAreRetriedWithinABound) {
  // The callback stands in for the provider and answers NTE_EXISTS for every iterator except
  // FreeAt. For example, Start 5 with FreeAt 8 calls at 5, 6, 7 and 8: four calls, result 0, and
  // Iterator ends at 9, one past the accepted name.
  const int32_t Exists = static_cast<int32_t>(NTE_EXISTS);
  struct {
    const wchar_t* Location;
    int32_t Start;
    int32_t FreeAt;  // the iterator the provider accepts (-1: none)
    int32_t Calls;
    int32_t Result;
    // The value the iterator argument holds once GenerateWhileContainerExists returns.
    int32_t IteratorAfter;
  } const Cases[] = {
      {L"2.5.4.3", 5, 5, 1, 0, 6},
      {L"2.5.4.3", 5, 8, 4, 0, 9},
      {L"2.5.4.3", 0, -1, CapiMaxContainerExistsTries, Exists, CapiMaxContainerExistsTries},
      {L"zux_name:key", 3, 8, 1, Exists, 4},  // a fixed name: the first refusal
      {L"ZUX_NAME", 3, 8, 1, Exists, 4},
      {L"2.5.4.3", INT_MAX - 2, -1, 2, Exists, INT_MAX},
      {L"2.5.4.3", INT_MAX, -1, 1, Exists, INT_MAX},
  };
  for (const auto& C : Cases) {
    int32_t Iterator = C.Start, Calls = 0;
    const int32_t r = GenerateWhileContainerExists(Iterator, C.Location, [&](int32_t It) {
      ++Calls;
      return It == C.FreeAt ? 0 : Exists;
    });
    EXPECT_EQ(r, C.Result) << C.Start;
    EXPECT_EQ(Calls, C.Calls) << C.Start;
    EXPECT_EQ(Iterator, C.IteratorAfter) << C.Start;
  }
  // Another failure ends the loop at once.
  int32_t Iterator = 0, Calls = 0;
  // The comma expression counts the call and returns 5. Any failure other than NTE_EXISTS is
  // passed back after a single attempt.
  EXPECT_EQ(GenerateWhileContainerExists(Iterator, L"CN", [&](int32_t) { return ++Calls, 5; }), 5);
  EXPECT_EQ(Calls, 1);
}

// Both transfer operations take no arguments and answer 3.
TEST(CapiKeyGenOther, TheTransferOperationsAnswer3) {
  TCryptoAPI20Engine Engine;
  EXPECT_EQ(Engine.TransPrivateKeyFromFileToTM(), 3);
  EXPECT_EQ(Engine.TransSignatureFromFileToTM(), 3);
}

// ---- The certificate-buffer writer ----

class CapiSavePublicKeyBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t Temp[MAX_PATH];
    GetTempPathW(MAX_PATH, Temp);
    // A folder named by the process id, so concurrent test processes do not share files. It is
    // removed first so each run starts empty.
    Root = std::wstring(Temp) + L"sb_savepk_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    DeleteDirectoryRecursive(Root, true);
    // Files are written one level below Root, so Root can be checked for anything that lands
    // outside Dir.
    Dir = Root + L"dir\\";
    ASSERT_TRUE(CreateDirectoryPath(Dir));
  }
  void TearDown() override {
    // Clears the read-only attribute that AFailedReplacementKeepsTheOldFile sets, so the recursive
    // delete can remove that file.
    SetFileAttributesW((Dir + L"locked.req").c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteDirectoryRecursive(Root, true);
  }
  int32_t Save(const std::string& Data, const std::wstring& Name, std::wstring& File) {
    return Engine.InternalSavePublicKeyBuffer(Dir, Data.data(), static_cast<int32_t>(Data.size()), Name, File, false);
  }
  static std::string Read(const std::wstring& File) {
    std::vector<uint8_t> D;
    ReadFileToBytes(File, D);
    return std::string(D.begin(), D.end());
  }
  TCryptoAPI20Engine Engine;
  std::wstring Root, Dir;
};

// The folder part of a name and a drive prefix such as "x:" are dropped. A clash with an existing
// certificate adds a counter before the extension, starting at 0.
TEST_F(CapiSavePublicKeyBuffer, NamesAreMadeUniqueInsideTheFolderAndRequestsReplaced) {
  std::wstring File;
  ASSERT_EQ(Save("one", L"C:\\elsewhere\\Petrov.cer", File), 0);
  EXPECT_EQ(File, Dir + L"Petrov.cer");
  ASSERT_EQ(Save("two", L"Petrov.cer", File), 0);
  EXPECT_EQ(File, Dir + L"Petrov0.cer");
  ASSERT_EQ(Save("three", L"x:Petrov.cer", File), 0);
  EXPECT_EQ(File, Dir + L"Petrov1.cer");
  EXPECT_EQ(Read(Dir + L"Petrov.cer"), "one");
  // A request keeps its name and replaces the file of that name.
  ASSERT_EQ(Save("req 1", L"new.req", File), 0);
  ASSERT_EQ(Save("req 2", L"new.req", File), 0);
  EXPECT_EQ(File, Dir + L"new.req");
  EXPECT_EQ(Read(File), "req 2");
  // Names that cannot stand inside the folder get the neutral one.
  for (const wchar_t* Odd : {L"..", L"con.cer", L"a\\..", L"", L"bad|name.cer", L"lpt1.req"}) {
    ASSERT_EQ(Save("odd", Odd, File), 0) << testing::PrintToString(std::wstring(Odd));
    EXPECT_EQ(File.rfind(Dir + L"cer", 0), 0u) << testing::PrintToString(File);
  }
  std::vector<std::wstring> Outside;
  // Root itself must hold no certificate or request file: every write stayed in Dir.
  FindFilesByExtension(Root, L"cer", Outside, false);
  FindFilesByExtension(Root, L"req", Outside, false);
  EXPECT_TRUE(Outside.empty());
}

TEST_F(CapiSavePublicKeyBuffer, AFailedReplacementKeepsTheOldFile) {
  std::wstring File;
  ASSERT_EQ(Save("old request", L"locked.req", File), 0);
  // A read-only target makes the replacement fail.
  ASSERT_TRUE(SetFileAttributesW(File.c_str(), FILE_ATTRIBUTE_READONLY));
  // 14 is the same code the end-to-end test gets for a request file that cannot be written.
  EXPECT_EQ(Save("new request", L"locked.req", File), 14);
  EXPECT_EQ(Read(File), "old request");
  // No temporary file is left behind.
  std::vector<std::wstring> All;
  FindFilesByExtension(Dir, L"tmp", All, false);
  EXPECT_TRUE(All.empty());
  // Null data with a nonzero size is refused with 23.
  EXPECT_EQ(Engine.InternalSavePublicKeyBuffer(Dir, nullptr, 3, L"x.cer", File, false), 23);
}

}  // namespace
