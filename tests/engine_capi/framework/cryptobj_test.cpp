// What the engine base class does itself: parameters, limits, the base
// bodies of Import/ExportObject, the signed-data file and the hex signature.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "test_engines.h"

namespace {

// Collects the debug lines that the engine writes while a WithDebugLines test runs.
std::vector<std::wstring> gLines;
void CO_STDCALL Collect(const wchar_t* Text) { gLines.emplace_back(Text); }

// These callbacks are only compared by address after Import stores them. DelKey answers 1 and
// ShowInfo answers 0.
int32_t CO_STDCALL ShowInfo(int32_t, const wchar_t*) { return 0; }
int32_t CO_STDCALL DelKey(const wchar_t*, void*, int32_t) { return 1; }

// Installs the collector before each test and removes it afterwards, so lines from one test never
// reach another.
class WithDebugLines : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptDebugCallBack(&Collect);
    gLines.clear();
  }
  void TearDown() override { SetCryptDebugCallBack(nullptr); }
};

// ---- Parameters ----

class Parameters : public ::testing::Test {
 protected:
  // Index 1 is an ordinary parameter, index 2 has an empty name and index 3 has an empty value, in
  // that order.
  void SetUp() override {
    E.AddParam(L"Crypto Provider", L"Prov");
    E.AddParam(L"", L"nameless");
    E.AddParam(L"Empty value", L"");
  }
  std::wstring Name(int32_t i) {
    // The buffer holds the name limit plus a terminator and is filled with '#'. It is read up to
    // the first terminator, so the getter must write one even for an index outside the list.
    std::vector<wchar_t> Buf(E.GetMaxCryptoParamNameLength() + 1, L'#');
    E.GetCryptoParamName(i, Buf.data());
    return Buf.data();
  }
  std::wstring Value(int32_t i) {
    std::vector<wchar_t> Buf(E.GetMaxCryptoParamValueLength() + 1, L'#');
    E.GetCryptoParamValue(i, Buf.data());
    return Buf.data();
  }
  TPlainEngine E;
};

// Indices run from 1 to GetCryptoParamNumber; 0, 4 and -1 all read back as empty text.
TEST_F(Parameters, AreNumberedFromOneAndGiveEmptyTextOutsideTheList) {
  EXPECT_EQ(E.GetCryptoParamNumber(), 3);
  EXPECT_EQ(Name(1), L"Crypto Provider");
  EXPECT_EQ(Value(1), L"Prov");
  EXPECT_EQ(Name(2), L"");  // an empty name
  EXPECT_EQ(Value(2), L"nameless");
  EXPECT_EQ(Value(3), L"");
  for (int32_t i : {0, 4, -1}) {
    EXPECT_EQ(Name(i), L"") << i;
    EXPECT_EQ(Value(i), L"") << i;
  }
  // A null buffer is left alone.
  E.GetCryptoParamName(1, nullptr);
  E.GetCryptoParamValue(1, nullptr);
}

TEST_F(Parameters, SetStoresInsideTheListOnly) {
  // The change flag is cleared first, so the check after the two rejected indices sees only their
  // effect.
  E.ClearParamsChanged();
  EXPECT_EQ(E.SetCryptoParamValue(0, L"x"), -1);
  EXPECT_EQ(E.SetCryptoParamValue(4, L"x"), -1);
  EXPECT_FALSE(E.ParamsChanged());
  EXPECT_EQ(E.SetCryptoParamValue(3, L"last"), 0);
  EXPECT_TRUE(E.ParamsChanged());
  EXPECT_EQ(Value(3), L"last");
  // A null value stores empty text and still returns 0.
  EXPECT_EQ(E.SetCryptoParamValue(1, nullptr), 0);
  EXPECT_EQ(Value(1), L"");
}

TEST_F(Parameters, ALongValueReadsBackCutToTheLimitLessOne) {
  const std::wstring Long(2000, L'v');
  ASSERT_EQ(E.SetCryptoParamValue(1, Long.c_str()), 0);
  // The value limit is 1024, and one slot of it holds the terminator: 2000 characters read back as
  // the first 1023.
  EXPECT_EQ(Value(1), Long.substr(0, 1023));
}

// ---- Limits and base results ----

// Overrides two limits; the computations that depend on them follow.
class TBigEngine : public TPlainEngine {
 public:
  int32_t GetMaxEncodeAddition() override { return 1000; }
  int32_t GetMaxSignatureLength() override { return 5000; }
};

// The derived limits below come from the overridable ones, so TBigEngine shows which inputs each
// derivation uses.
TEST(BaseClass, LimitsAndTheComputationsThatFollowThem) {
  TPlainEngine E;
  EXPECT_EQ(E.GetMaxEncodeAddition(), 255);
  EXPECT_EQ(E.GetMaxSignatureLength(), 255);
  EXPECT_EQ(E.GetMaxUIDLength(), 255);
  EXPECT_EQ(E.GetMaxCryptoParamNameLength(), 255);
  EXPECT_EQ(E.GetMaxCryptoParamValueLength(), 1024);
  EXPECT_EQ(E.GetMaxErrorStringLength(), 255);
  EXPECT_EQ(E.GetMaxPasswordLength(), 255);
  EXPECT_EQ(E.GetMaxPublicKeyTransferSize(), 4096);
  EXPECT_EQ(E.GetMaxReportSize(), -1);
  EXPECT_EQ(E.GetRemoteGenType(), 1);
  EXPECT_EQ(E.GetMaxFilePathLength(), 255);
  // Base: 510 is 255 plus 255. TBigEngine gives 5255, which is its signature length of 5000 plus
  // 255, so the encode addition of 1000 plays no part.
  EXPECT_EQ(E.GetMaxSignAddition(), 510);
  // The encode addition times the count: 3 × 255 = 765, and for TBigEngine 2 × 1000 = 2000.
  EXPECT_EQ(E.GetMaxMultiEncodeAddition(3), 765);
  // Entries are counted by ';' separators plus one, times the encode addition. Null or empty
  // counts as one (255), "a;b;c" as three (765), and "a;" as two (510), so a trailing empty entry
  // counts.
  EXPECT_EQ(E.GetMaxAdditionEx(nullptr), 255);
  EXPECT_EQ(E.GetMaxAdditionEx(L""), 255);
  EXPECT_EQ(E.GetMaxAdditionEx(L"a;b;c"), 765);
  EXPECT_EQ(E.GetMaxAdditionEx(L"a;"), 510);

  TBigEngine B;
  EXPECT_EQ(B.GetMaxSignAddition(), 5255);
  EXPECT_EQ(B.GetMaxMultiEncodeAddition(2), 2000);
  EXPECT_EQ(B.GetMaxAdditionEx(L"a;b"), 2000);
}

TEST(BaseClass, ErrorStringAndLastErrorMessage) {
  TPlainEngine E;
  wchar_t Buf[256];
  // The code is written in decimal after a fixed prefix, with negative codes keeping their sign.
  E.GetCryptoErrorString(-5, Buf);
  EXPECT_STREQ(Buf, L"CRYPTO ENGINE ERROR : -5");
  E.GetCryptoErrorString(3, Buf);
  EXPECT_STREQ(Buf, L"CRYPTO ENGINE ERROR : 3");
  Buf[0] = L'x';
  // Buf starts with 'x' so the test shows that an empty string is actually written.
  E.GetLastErrorMessage(Buf);
  EXPECT_STREQ(Buf, L"");
}

// SetRootPath appends a backslash when one is missing and leaves an empty path empty.
TEST(BaseClass, RootAndKeyTemplateFoldersEndWithADelimiter) {
  TPlainEngine E;
  struct Case {
    const wchar_t* Given;
    const wchar_t* Root;
  };
  for (const Case& C : {Case{L"C:\\Root", L"C:\\Root\\"}, Case{L"C:\\Root\\", L"C:\\Root\\"},
                        Case{L"", L""}}) {
    E.SetRootPath(C.Given);
    EXPECT_EQ(E.RootPath(), C.Root);
  }
  E.SetRootPath(L"C:\\Eng");
  E.SetKeyTemplatePath(L"%norvikroot%\\Keys");
  // The root macro is matched regardless of case and replaced by the root folder, and the result
  // is upper-cased with a final backslash: "C:\Eng" plus "\Keys" gives "C:\ENG\KEYS\".
  EXPECT_EQ(E.KeyTemplatePath(), L"C:\\ENG\\KEYS\\");
  E.SetKeyTemplatePath(L"D:\\t\\");
  // A path without the macro keeps its case.
  EXPECT_EQ(E.KeyTemplatePath(), L"D:\\t\\");
  E.SetKeyTemplatePath(L"");
  EXPECT_EQ(E.KeyTemplatePath(), L"");
}

TEST(BaseClass, MoveSafeCopiesAtMostTheLimitAndATerminator) {
  wchar_t Buf[8];
  std::fill(std::begin(Buf), std::end(Buf), L'#');
  // At most the limit of characters is copied, then a terminator: "abcdef" with limit 3 writes
  // "abc" to Buf[0..2] and the terminator to Buf[3], leaving Buf[4] as '#'.
  EXPECT_TRUE(TCryptoEngine::MoveSafe(L"abcdef", Buf, 3));
  EXPECT_STREQ(Buf, L"abc");
  EXPECT_EQ(Buf[4], L'#');
  EXPECT_TRUE(TCryptoEngine::MoveSafe(L"ab", Buf, 5));
  EXPECT_STREQ(Buf, L"ab");
  // A null source, a null destination or a zero limit makes it return false.
  EXPECT_FALSE(TCryptoEngine::MoveSafe(nullptr, Buf, 5));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(L"a", nullptr, 5));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(L"a", Buf, 0));
}

TEST(BaseClass, TransferMatchAnswersTrueWithAllBitsSet) {
  TPlainEngine E;
  LongBool Match = 0;
  EXPECT_EQ(E.CertAndRequestTransferMatch(nullptr, nullptr, Match), 0);
  // The match comes back as -1 (every bit set) with result 0, even for null arguments.
  EXPECT_EQ(Match, -1);
}

TEST(BaseClass, UnsupportedOperationsAnswerMinusOne) {
  TPlainEngine E;
  int32_t Size = 0;
  LongBool B = 0;
  (void)B;
  // Starts non-empty so the test can see the base GetTokenID clear it.
  std::string Token = "x";
  // The qualified call for GetTokenID runs the TCryptoEngine body rather than TPlainEngine's
  // override.
  const std::vector<int32_t> Results = {
      E.IncludePublicKey(L"f"), E.UpdateCertificateCash(L"u"), E.RemoveCertificate(nullptr),
      E.IncludeCRL(L"f"), E.GenerateNewSSK(), E.GenerateNewSEK(), E.IncludePublicEncodeKey(L"f"),
      E.SignFile(L"f"), E.VerifyFile(L"f", L"u"), E.RemoveSignaturesFromFile(L"f"),
      E.TransPrivateKeyFromFileToTM(), E.TransSignatureFromFileToTM(),
      E.RemoteGenerateStart(nullptr), E.RemoteGenerateFinish(nullptr),
      E.ExcludeSelfPublicKeyTransfer(nullptr), E.IncludePublicKeyTransfer(nullptr),
      E.GetPublicKeyTransfer(L"u", nullptr), E.SavePublicKeyFromTransfer(L"p", nullptr),
      E.RemoteGenerateStartEx(nullptr, nullptr, Size), E.RemoteGenerateFinishEx(nullptr, Size),
      E.GetPublicKeyTransferByFile(nullptr, L"f"), E.IncludeCACertificateFromTransfer(nullptr),
      E.AddSign(nullptr, Size, nullptr), E.RemoveSignature(nullptr, Size, nullptr),
      E.GetReport(nullptr, nullptr), E.GetUIDByPublicKeyTransfer(nullptr, nullptr),
      E.GetReportByTransfer(nullptr, nullptr), E.GetReportByFile(L"f", nullptr),
      E.CreateDirStructure(L"a", L"b"), E.ConvertTransferToSignedRequest(nullptr),
      E.HashData(nullptr, 0, 0, nullptr, Size), E.ShowCertificate(L"u"),
      E.GetUIDByCertIdent(L"c", nullptr), E.InstallCertsInMyStore(L"o"),
      E.RegisterOIDInfo(L"1.2", L"n"), E.GetParamInfo(1, Size, nullptr, Size),
      E.TPlainEngine::TCryptoEngine::GetTokenID(Token)};
  // Every base operation listed answers -1, whatever its arguments, null ones included.
  for (size_t i = 0; i < Results.size(); ++i) EXPECT_EQ(Results[i], -1) << "operation " << i;
  EXPECT_EQ(Token, "");
  EXPECT_FALSE(E.IsDifferentKeys());
  E.ResetAllKeys();
}

// ---- Base bodies of Import ----

TEST_F(WithDebugLines, ImportStoresCallbacksWindowAndSwitches) {
  // Import code 16 stores the need-thread flag, 18 the delete-key callback, 19 a window handle, 20
  // the show-info callback and 24 the shared switch. The base answers 0 for each of them.
  TPlainEngine E;
  EXPECT_EQ(E.Import(16, 1, nullptr, 0), 0);
  EXPECT_EQ(E.Import(18, 0, reinterpret_cast<void*>(&DelKey), 0), 0);
  EXPECT_EQ(E.DelKeyRequest(), &DelKey);
  // The handle travels by address: Import reads the HWND through the data pointer.
  HWND Window = reinterpret_cast<HWND>(static_cast<intptr_t>(0x12345));
  EXPECT_EQ(E.Import(19, 0, &Window, 0), 0);
  EXPECT_EQ(E.Window(), Window);
  EXPECT_EQ(E.Import(20, 0, reinterpret_cast<void*>(&ShowInfo), 0), 0);
  EXPECT_EQ(E.ShowInfo(), &ShowInfo);
  // Storing the show-info callback writes one debug line that names the operation.
  EXPECT_EQ(gLines, std::vector<std::wstring>{L"SetShowInfoCallBackFunction"});
  // Flags 3 and 1 set the switch, and flags 2 and 0 clear it.
  EXPECT_EQ(E.Import(24, 3, nullptr, 0), 0);
  EXPECT_TRUE(GetINNLESwitch());
  EXPECT_EQ(E.Import(24, 2, nullptr, 0), 0);
  EXPECT_FALSE(GetINNLESwitch());
  // The switch is shared by all engine objects.
  TPlainEngine Other;
  // The second object's Import changes what GetINNLESwitch reports for every object. The final
  // call with flags 0 leaves the switch clear for later tests.
  Other.Import(24, 1, nullptr, 0);
  EXPECT_TRUE(GetINNLESwitch());
  Other.Import(24, 0, nullptr, 0);
}

TEST(ImportBase, AWindowHandleImportWithoutAPointerFails) {
  TPlainEngine E;
  // With no pointer to read the handle from, Import 19 raises an exception instead of returning a
  // code.
  EXPECT_ANY_THROW(E.Import(19, 0, nullptr, 0));
}

// ---- Key readiness (ExportObject 20) ----

class KeyReadiness : public ::testing::Test {
 protected:
  // A host buffer of Bytes bytes with guard bytes behind it.
  int32_t Check(std::vector<unsigned char>& Host, int32_t& Size) {
    // Runs ExportObject 20 with the host buffer carrying the key UID in and the signer UID out,
    // and Size in bytes.
    return E.ExportObject(20, nullptr, 0, 0, Host.data(), Size);
  }
  // The UID goes in as 2-byte characters with its terminator. Sixteen 0xEE guard bytes follow the
  // declared size, so any write past Bytes stays visible.
  static std::vector<unsigned char> HostBuffer(const std::wstring& UID, size_t Bytes) {
    std::vector<unsigned char> B(Bytes + 16, 0xEE);
    std::memcpy(B.data(), UID.c_str(), (UID.size() + 1) * 2);
    return B;
  }
  TPlainEngine E;
};

TEST_F(KeyReadiness, SizeQueryAndTooSmallBuffer) {
  int32_t Size = 0;
  // A null buffer is a size query: it answers 0 and sets Size to 510, which is the 255-character
  // UID limit in 2-byte units.
  EXPECT_EQ(E.ExportObject(20, nullptr, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 510);
  auto Host = HostBuffer(L"CN=Key", 509);
  Size = 509;
  // A buffer one byte short answers -1 and reports the 510 bytes needed. Nothing is signed, so
  // LastSignUID stays empty.
  EXPECT_EQ(Check(Host, Size), -1);
  EXPECT_EQ(Size, 510);
  EXPECT_EQ(E.LastSignUID, L"");  // nothing signed
}

TEST_F(KeyReadiness, SignsWithTheGivenKeyAndAnswersTheSigner) {
  auto Host = HostBuffer(L"CN=Key", 510);
  int32_t Size = 510;
  // The engine signs with the UID read from the buffer, verifies, and writes the signer UID back
  // into the same buffer.
  EXPECT_EQ(Check(Host, Size), 0);
  EXPECT_EQ(E.LastSignUID, L"CN=Key");
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(Host.data()), L"CN=Signer");
  // Size becomes the signer UID's bytes without a terminator: "CN=Signer" has 9 characters, which
  // is 18 bytes.
  EXPECT_EQ(Size, 18);
}

TEST_F(KeyReadiness, FailuresOfSignAndVerifyAreTheAnswer) {
  auto Host = HostBuffer(L"CN=Key", 510);
  int32_t Size = 510;
  // A non-zero result from the signing step is the answer, and the buffer keeps the key UID.
  E.SignResult = 7;
  EXPECT_EQ(Check(Host, Size), 7);
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(Host.data()), L"CN=Key");  // untouched
  E.SignResult = 0;
  // A non-zero result from verification is the answer too, and Size keeps the caller's 510.
  E.VerifyResult = 8;
  EXPECT_EQ(Check(Host, Size), 8);
  EXPECT_EQ(Size, 510);
}

TEST_F(KeyReadiness, ASignerUIDOfTheFullLengthNeverRunsPastTheHostBuffer) {
  // 255 characters plus a terminator need 256 × 2 = 512 bytes, two more than the 510 offered.
  E.SignerUID = std::wstring(255, L'S');
  auto Host = HostBuffer(L"CN=Key", 510);
  int32_t Size = 510;
  // The call refuses with -1 and reports 512. The loop then proves no guard byte after byte 510
  // changed.
  EXPECT_EQ(Check(Host, Size), -1);
  EXPECT_EQ(Size, 512);
  for (size_t i = 510; i < Host.size(); ++i) ASSERT_EQ(Host[i], 0xEE) << i;

  auto Bigger = HostBuffer(L"CN=Key", 512);
  Size = 512;
  // With 512 bytes it succeeds, and Size is 255 × 2 = 510 bytes, without the terminator.
  EXPECT_EQ(Check(Bigger, Size), 0);
  EXPECT_EQ(Size, 510);
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(Bigger.data())), E.SignerUID);
}

// ---- Engine compatibility (ExportObject 27) ----

class TCompatEngine : public TPlainEngine {
 public:
  // Records what the check was asked about; Compatible is true only for the UID "yes".
  std::wstring AskedName, AskedUID;
  int32_t Answer = 0;
  int32_t CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                 bool& Compatible) override {
    AskedName = EngineName;
    AskedUID = UID;
    Compatible = UID == L"yes";
    return Answer;
  }
};

TEST(SignAlgCompatible, AsksAboutTheEngineOfTheIndexAndAnswersAnInteger) {
  TCompatEngine E;
  int32_t Out = 55, Size = 0;
  // For export 27, the flags select an engine by index and the answer is one int32. A null buffer
  // queries the size of 4 bytes.
  EXPECT_EQ(E.ExportObject(27, nullptr, 0, 8, nullptr, Size), 0);
  EXPECT_EQ(Size, 4);
  Size = 3;
  // Size 3 is too small: the call answers -1, reports 4, and Out keeps 55.
  EXPECT_EQ(E.ExportObject(27, nullptr, 0, 8, &Out, Size), -1);
  EXPECT_EQ(Size, 4);
  EXPECT_EQ(Out, 55);

  Size = 8;
  // The parameter data is the UID; index 8 asks about one engine name, and Out is 1 because the
  // check found it compatible.
  EXPECT_EQ(E.ExportObject(27, const_cast<wchar_t*>(L"yes"), 0, 8, &Out, Size), 0);
  EXPECT_EQ(E.AskedName, L"Ms Crypto API 2.0");
  EXPECT_EQ(Out, 1);
  // On success the caller's Size is not rewritten.
  EXPECT_EQ(Size, 8);  // left as it was
  // Null parameter data gives an empty UID, index 0 asks about a different engine name, and an
  // incompatible result writes 0.
  EXPECT_EQ(E.ExportObject(27, nullptr, 0, 0, &Out, Size), 0);
  EXPECT_EQ(E.AskedName, L"Emulation/1.0");
  EXPECT_EQ(E.AskedUID, L"");
  EXPECT_EQ(Out, 0);

  struct Case {
    int32_t Flags;
    const wchar_t* Name;
  };
  // Indices outside the known set, such as -1, 28 and both int32 extremes, pass an empty engine
  // name, but the check still runs.
  for (const Case& C : {Case{-1, L""}, Case{28, L""}, Case{27, L"myDSS"}, Case{20, L"Emulation/1.0"},
                        Case{25, L"ARD Token GOST"}, Case{INT32_MAX, L""}, Case{INT32_MIN, L""}}) {
    E.ExportObject(27, nullptr, 0, C.Flags, &Out, Size);
    EXPECT_EQ(E.AskedName, C.Name) << C.Flags;
  }

  // A failing check leaves the output alone.
  E.Answer = 9;
  Out = 55;
  // A non-zero result from the check is passed on, and Out is not written.
  EXPECT_EQ(E.ExportObject(27, const_cast<wchar_t*>(L"yes"), 0, 8, &Out, Size), 9);
  EXPECT_EQ(Out, 55);
}

TEST(SignAlgCompatible, TheBaseCheckAnswersMinusOne) {
  TPlainEngine E;
  int32_t Out = 55, Size = 4;
  // The base CheckSignAlgCompatible answers -1, which becomes the result, and Out is left as 55.
  EXPECT_EQ(E.ExportObject(27, nullptr, 0, 8, &Out, Size), -1);
  EXPECT_EQ(Out, 55);
}

// ---- Token identifier (ExportObject 33) ----

TEST_F(WithDebugLines, TokenIdIsCopiedAsBytesWithSizeProtocol) {
  // Export 33 asks GetTokenID for the identifier and copies its bytes, 16 here, using the same
  // size protocol as the other exports.
  TPlainEngine E;
  E.TokenID = "0123456789ABCDEF";
  char Out[32] = {};
  int32_t Size = 10;
  // Size 10 is too small: the call answers -1, reports 16, and Out is untouched.
  EXPECT_EQ(E.ExportObject(33, nullptr, 0, 0, Out, Size), -1);
  EXPECT_EQ(Size, 16);
  EXPECT_EQ(Out[0], '\0');
  // A null buffer is a size query that answers 0.
  EXPECT_EQ(E.ExportObject(33, nullptr, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 16);
  Size = 32;
  EXPECT_EQ(E.ExportObject(33, nullptr, 0, 0, Out, Size), 0);
  EXPECT_EQ(Size, 16);
  EXPECT_EQ(std::string(Out, 16), "0123456789ABCDEF");
  // Out[16] is still zero only from the initialisation, because no terminator is copied.
  EXPECT_EQ(Out[16], '\0');  // no terminator written
  ASSERT_FALSE(gLines.empty());
  EXPECT_EQ(gLines.back(), L"ExportTokenID - ID=0123456789ABCDEF");

  // A failing GetTokenID result becomes the answer, and the debug line reports the error code
  // instead of the identifier.
  E.TokenResult = -5;
  EXPECT_EQ(E.ExportObject(33, nullptr, 0, 0, Out, Size), -5);
  EXPECT_EQ(gLines.back(), L"ExportTokenID - Error -5");

  TPlainEngine Base;
  // The base body of GetTokenID answers -1.
  EXPECT_EQ(Base.TCryptoEngine::GetTokenID(E.TokenID), -1);
}

// ---- Signed-data file ----

class SignedDataFile : public ::testing::Test {
 protected:
  // Each process gets its own temporary folder, so parallel runs do not share the file.
  void SetUp() override {
    wchar_t Tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, Tmp);
    Dir = std::wstring(Tmp) + L"sdf_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(Dir.c_str(), nullptr);
    File = Dir + L"\\SIGNED.BIN";
  }
  // The file goes first because RemoveDirectoryW only removes an empty folder.
  void TearDown() override {
    DeleteFileW(File.c_str());
    RemoveDirectoryW(Dir.c_str());
  }
  std::string Read() {
    std::ifstream F(File.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
  }
  bool Exists() { return GetFileAttributesW(File.c_str()) != INVALID_FILE_ATTRIBUTES; }
  std::wstring Dir, File;
  TPlainEngine E;
};

TEST_F(SignedDataFile, HoldsTheDataFollowedByTheSignature) {
  char Data[] = "0123456789";
  char Sign[] = "SIG";
  // The file holds the data followed by the signature, and each call replaces the earlier
  // contents.
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 10, Sign, 3, File.c_str()), 0);
  EXPECT_EQ(Read(), "0123456789SIG");
  // A signature size of 0, or a null signature as in the next call, writes the data only.
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 10, Sign, 0, File.c_str()), 0);
  EXPECT_EQ(Read(), "0123456789");
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 4, nullptr, 3, File.c_str()), 0);
  EXPECT_EQ(Read(), "0123");
}

TEST_F(SignedDataFile, TheRootMacroNamesTheEngineRootFolder) {
  char Data[] = "abc";
  E.SetRootPath(Dir);
  // The root macro becomes the root folder with its backslash. Windows file names ignore case, so
  // Read finds "signed.bin" as File.
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 3, nullptr, 0, L"%NorvikRoot%\\signed.bin"), 0);
  EXPECT_EQ(Read(), "abc");
}

TEST_F(SignedDataFile, NothingToWriteAndAWriteThatFails) {
  char Data[] = "abc";
  // Zero data size, null data, a negative signature size, and an empty or null file name each
  // answer 0 without creating the file.
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 0, nullptr, 0, File.c_str()), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(nullptr, 3, nullptr, 0, File.c_str()), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 3, Data, -1, File.c_str()), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 3, nullptr, 0, L""), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 3, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(Exists());
  const std::wstring Unwritable = Dir + L"\\no\\such\\folder\\f.bin";
  // A folder that does not exist makes the write fail with -106.
  EXPECT_EQ(E.SaveSignedDataToFile(Data, 3, nullptr, 0, Unwritable.c_str()), -106);
}

// ---- Hex signature ----

TEST(PureSign, TheBaseGivesTheWholeSignatureAsHexText) {
  TPlainEngine E;
  unsigned char Sig[] = {0x01, 0xAB, 0xFF};
  char Out[16];
  int32_t Len = 0;
  // Each byte becomes two upper-case hex digits, plus one terminator: 3 bytes need 6 + 1 = 7
  // characters. A null buffer queries that length.
  EXPECT_EQ(E.GetPureSign(Sig, 3, 0, nullptr, Len), 0);
  EXPECT_EQ(Len, 7);
  Len = 6;
  // Len 6 is too small: the call answers -1 and reports 7.
  EXPECT_EQ(E.GetPureSign(Sig, 3, 0, Out, Len), -1);
  EXPECT_EQ(Len, 7);
  Len = 16;
  EXPECT_EQ(E.GetPureSign(Sig, 3, 0, Out, Len), 0);
  EXPECT_EQ(Len, 7);
  EXPECT_STREQ(Out, "01ABFF");
  // A null or zero-length signature answers -1.
  EXPECT_EQ(E.GetPureSign(nullptr, 3, 0, Out, Len), -1);
  EXPECT_EQ(E.GetPureSign(Sig, 0, 0, Out, Len), -1);

  // After 255 bytes a blank and CR LF come before the next byte.
  std::vector<unsigned char> Long(256, 0x0A);
  std::vector<char> Text(600);
  Len = 600;
  EXPECT_EQ(E.GetPureSign(Long.data(), 256, 0, Text.data(), Len), 0);
  std::string Expected;
  for (int i = 0; i < 255; ++i) Expected += "0A";
  Expected += " \r\n0A";
  EXPECT_EQ(std::string(Text.data()), Expected);
  // 255 bytes give 510 digits, then a blank, CR and LF add 3, and the last byte adds 2. That is
  // 515 characters plus the terminator, which makes 516.
  EXPECT_EQ(Len, 516);
}

// ---- Last failure text ----

TEST(SyncExceptStr, KeepsTheLastTextForEveryThread) {
  TSyncExceptStr S;
  // Nothing has been stored yet, so the text is empty.
  EXPECT_EQ(S.GetLastExceptionInfo(), L"");
  S.SetLastExceptionInfo(L"TCryptoAPI20Engine.SignData: EOSError: failed");
  EXPECT_EQ(S.GetLastExceptionInfo(), L"TCryptoAPI20Engine.SignData: EOSError: failed");
}

}  // namespace
