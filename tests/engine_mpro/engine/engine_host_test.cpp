// engine_mpro.dll as a host sees it: the parameter table with its hints, the
// limits, the compatible names, the guard values of the exports, argument
// checks, error texts, the toolkit missing, and the library's unload.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../common/ChildScenario.h"
#include "../DebugLines.h"
#include "MproHost.h"

using namespace mprotest;

namespace {

using Engine = TEngineHost::Engine;

// Cipher names for the hint of parameter 4, separated by CR LF with no separator after the last,
// so the size query must report exactly the text's length plus one terminator; the default of row
// 4 is among them.
const wchar_t kCiphers[] =
    L"RUS-GAMMAR\r\nGOST-28147-89-ParamSetISO\r\nkuznyechik-ctracpkm\r\nkuznyechik-ctracpkm-omac\r\n"
    L"magma-ctracpkm\r\nmagma-ctracpkm-omac\r\nDES-EDE3-CBC";
// Digest names for the hint of parameter 5, separated by CR LF the same way; row 5's default is
// among them.
const wchar_t kDigests[] =
    L"R3410-R3411\r\nGOST3411-12-256\r\nGOST3411-12-512\r\nSHA1\r\nSHA256\r\nSHA384\r\nSHA512";
// Key usage names for the hint of parameter 41, again CR LF between names and none at the end.
const wchar_t kKeyUsages[] =
    L"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
    L"KeyCertSign\r\nCrlSign\r\nEncipherOnly\r\nDecipherOnly";

// One expected row of the library's parameter table: its name, default value, kind and hint are
// each compared with what the library returns.
struct TParamRow {
  // Parameter number, counted from 1; the rows run 1 to 49 without gaps.
  int32_t Number;
  const wchar_t* Name;
  const wchar_t* Default;
  // The kind code the size query of ordinal 7 must return, compared exactly as given.
  int32_t Kind;
  // Expected hint text; its length plus the terminator is the size the library must report.
  const wchar_t* Hint;
};

// All 49 parameters in order. A parameter added to the library needs a row here and a changed
// count in the tests that expect 49.
const TParamRow kParams[] = {
    {1, L"Current certificate", L"", 10, L"*.pem;*.cer"},
    {2, L"Certificates directory", L"", 11, L"*.pem;*.cer"},
    {3, L"Private disk/directory", L"", 11, L"*.*"},
    {4, L"Cipher algorithm", L"RUS-GAMMAR", 7, kCiphers},
    {5, L"Digest algorithm", L"R3410-R3411", 7, kDigests},
    {6, L"Key length", L"1024", 1, L"0..2048"},
    {7, L"New private key", L"", 10, L"*.*"},
    {8, L"Encrypt key on password", L"", 2, L"32"},
    {9, L"Certificate request", L"", 10, L"*.pem"},
    {10, L"Request signature key", L"", 10, L"*.pem"},
    {11, L"Country", L"RU", 2, L"2"},
    {12, L"State or province", L"", 2, L"255"},
    {13, L"Locality", L"", 2, L"255"},
    {14, L"Organization", L"", 2, L"255"},
    {15, L"Organization unit", L"", 2, L"255"},
    {16, L"Common name", L"", 2, L"255"},
    {17, L"E-mail address", L"", 2, L"255"},
    {18, L"Detail error file", L"", 10, L"*.*"},
    {19, L"Encrypt for UID", L"", 4, L"255"},
    {20, L"UID Type", L"", 7, L"CN\r\nSN"},
    {21, L"Request signature type", L"", 7, L"0\r\n1\r\n2\r\n3"},
    {22, L"Private keys timeout", L"", 1, L"0..2147483640"},
    {23, L"New Keys Path", L"", 11, L"*.*"},
    {24, L"Title", L"", 2, L"255"},
    {25, L"CA directory", L"", 11, L"*.pem;*.cer"},
    {26, L"CRL directory", L"", 11, L"*.pem;*.crl"},
    {27, L"Message format", L"1", 1, L"0..1"},
    {28, L"New keys algorithm", L"", 1, L"0..17"},
    {29, L"Use hardware digest", L"0", 1, L"0..1"},
    {30, L"OGRN", L"", 2, L"255"},
    {31, L"SNILS", L"", 2, L"255"},
    {32, L"INN", L"", 2, L"255"},
    {33, L"OGRNIP", L"", 2, L"255"},
    {34, L"Private key mode", L"0", 1, L"0..1"},
    {35, L"Certificate verify flag on sign", L"0", 1, L"0..4294967295"},
    {36, L"Surname", L"", 2, L"64"},
    {37, L"Given name", L"", 2, L"64"},
    {38, L"Street address", L"", 2, L"128"},
    {39, L"Set subject sign tool", L"0", 1, L"0..1"},
    {40, L"Include signer cert in sign", L"", 1, L"0..1"},
    {41, L"Key Usage", L"", 8, kKeyUsages},
    {42, L"Extended Key Usage", L"", 2, L"255"},
    {43, L"Certificate Policies", L"", 2, L"255"},
    {44, L"New Keys Slot", L"", 2, L"255"},
    {45, L"Token ID", L"", 2, L"255"},
    {46, L"Set keys password", L"No", 8, L"Yes\r\nNo"},
    {47, L"Report mode", L"0", 1, L"0..1"},
    {48, L"Sign EKU restrictions", L"", 2, L"255"},
    {49, L"INNLE", L"", 2, L"10"},
};

// One loaded library and one engine object per test; TearDown frees the object before the host
// goes.
class MproEngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Host.Module(), nullptr) << "engine_mpro.dll did not load";
    E = Host.Create();
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override { Host.Done(E); }
  // GetParamInfo through ordinal 7.
  int32_t ParamInfo(int32_t Number, int32_t& Kind, wchar_t* Buf, int32_t& Length) {
    // Length is both in and out: on input the buffer's size in characters, on output the needed
    // size including the terminator. A null Buf asks for the size only.
    return Host.CallOrdinal<int32_t>(7, E, Number, &Kind, static_cast<void*>(Buf), &Length);
  }
  TMproHost Host;
  Engine E = nullptr;
};

TEST_F(MproEngineHost, TheParameterTableHas49NamesDefaultsAndHints) {
  EXPECT_EQ(Host.Call<int32_t>("GetCryptoParamNumber", E), 49);
  for (const TParamRow& R : kParams) {
    SCOPED_TRACE(R.Number);
    EXPECT_EQ(Host.ParamName(E, R.Number), R.Name);
    EXPECT_EQ(Host.Param(E, R.Number), R.Default);
    const std::wstring Hint = R.Hint;
    // For example, the hint "*.pem;*.cer" has 11 characters, so Need is 12 and the short buffer
    // below is offered 11.
    const int32_t Need = static_cast<int32_t>(Hint.size()) + 1;
    // A size query, then a buffer one character short, then the exact size.
    int32_t Kind = 0, Length = 0;
    EXPECT_EQ(ParamInfo(R.Number, Kind, nullptr, Length), 0);
    EXPECT_EQ(Kind, R.Kind);
    EXPECT_EQ(Length, Need);
    // The buffer is 8 characters longer than the hint and filled with '#', so a write past the
    // terminator shows at Buf[Hint.size() + 1].
    std::vector<wchar_t> Buf(Hint.size() + 8, L'#');
    Length = Need - 1;
    // One character short gives -101 and the needed size written back, with the buffer left
    // untouched.
    EXPECT_EQ(ParamInfo(R.Number, Kind, Buf.data(), Length), -101);
    EXPECT_EQ(Length, Need);
    EXPECT_EQ(Buf[0], L'#') << "nothing copied into a buffer too small";
    Length = Need;
    EXPECT_EQ(ParamInfo(R.Number, Kind, Buf.data(), Length), 0);
    EXPECT_EQ(std::wstring(Buf.data()), Hint);
    EXPECT_EQ(Buf[Hint.size() + 1], L'#') << "nothing written past the hint";
  }
  // Numbers 0 and 50 lie outside 1..49 and have no name.
  EXPECT_EQ(Host.ParamName(E, 0), L"");
  EXPECT_EQ(Host.ParamName(E, 50), L"");
  // Out-of-range numbers, negatives and the smallest int32 among them, give -126 and must leave
  // every output as it was set: Kind -7, Length 100 and the buffer's '#'.
  for (int32_t Outside : {0, 50, -1, INT32_MIN}) {
    int32_t Kind = -7, Length = 100;
    wchar_t Buf[4] = L"##";
    EXPECT_EQ(ParamInfo(Outside, Kind, Buf, Length), -126) << Outside;
    EXPECT_EQ(Kind, -7);
    EXPECT_EQ(Length, 100);
    EXPECT_EQ(Buf[0], L'#');
  }
}

TEST_F(MproEngineHost, ParameterValuesAreCutToTheValueLength) {
  // A 300-character value is accepted with 0 but stored cut. The value length limit of 260 counts
  // the terminator, so 259 characters remain.
  EXPECT_EQ(Host.SetParam(E, 24, std::wstring(300, L'x')), 0);
  EXPECT_EQ(Host.Param(E, 24), std::wstring(259, L'x')) << "259 characters and the terminator";
  // Number 50 is past the table; setting it gives -1, not the -126 of the hint query.
  EXPECT_EQ(Host.SetParam(E, 50, L"x"), -1);
}

TEST_F(MproEngineHost, LimitsByNameAndByOrdinal) {
  // Each limit must give the same value by export name and by ordinal, and the guard value when no
  // engine object is passed.
  struct TLimit {
    const char* Name;
    int Ordinal;
    int32_t Value;
  } const kLimits[] = {
      {"GetMaxEncodeAddition", 79, 1024},         {"GetMaxSignatureLength", 78, 9216},
      {"GetMaxUIDLength", 77, 778},               {"GetMaxCryptoParamNameLength", 76, 64},
      {"GetMaxCryptoParamValueLength", 75, 260},  {"GetMaxErrorStringLength", 74, 260},
      {"GetMaxPasswordLength", 58, 64},           {"GetMaxPublicKeyTransferSize", 38, 25096},
      {"GetMaxSignAddition", 42, 17740},          {"GetMaxReportSize", 31, 8448},
      {"GetMaxPublicKeyPropertiesLength", 26, 8448}, {"GetMaxFilePathLength", 35, 255},
      {"GetRemoteGenType", 34, 1},                {"IsDifferentKeys", 60, 0},
      {"GetCryptoParamNumber", 73, 49},
  };
  for (const TLimit& L : kLimits) {
    EXPECT_EQ(Host.Call<int32_t>(L.Name, E), L.Value) << L.Name;
    EXPECT_EQ(Host.CallOrdinal<int32_t>(L.Ordinal, E), L.Value) << L.Name;
    // Without an engine object the query's guard answers; the file path
    // length is the base class's constant and needs no object.
    EXPECT_EQ(Host.Call<int32_t>(L.Name, static_cast<Engine>(nullptr)), L.Ordinal == 35 ? 255 : -1) << L.Name;
  }
  // The encode addition of 1024 is multiplied by the count of semicolon-separated UIDs, so three
  // names give 3072. An empty list still counts as one recipient and gives 1024.
  EXPECT_EQ(Host.Call<int32_t>("GetMaxAdditionEx", E, L"Alice;Bob;Carol"), 3 * 1024);
  EXPECT_EQ(Host.Call<int32_t>("GetMaxAdditionEx", E, L""), 1024);
  // Ordinal 29 is the same export: two names give 2048.
  EXPECT_EQ(Host.CallOrdinal<int32_t>(29, E, L"Alice;Bob"), 2 * 1024);
}

TEST_F(MproEngineHost, CompatibleNamesAreComparedWholeAndCaseSensitively) {
  const struct {
    const wchar_t* Name;
    int32_t Answer;
  } kNames[] = {
      {L"Ms Crypto API 2.0", 1},      {L"Message-PRO", 1},    {L"LirSSL", 1},
      {L"ARD Token GOST", 1},         {L"message-pro", 0},    {L"LIRSSL", 0},
      {L"OpenSSL", 0},                {L"CryptoPro CSP/1.1", 0}, {L"Validata Crypto Engine", 0},
      {L"Message-PRO ", 0},           {L"", 0},
  };
  // Only four exact names answer 1, by name and by ordinal 5. A different letter case, a trailing
  // blank or an empty string gives 0.
  for (const auto& N : kNames) {
    EXPECT_EQ(Host.Call<int32_t>("CheckCompatibles", N.Name), N.Answer) << testing::PrintToString(std::wstring(N.Name));
    EXPECT_EQ(Host.CallOrdinal<int32_t>(5, N.Name), N.Answer);
  }
}

TEST_F(MproEngineHost, EveryNameMakesANewMessageProEngine) {
  for (const wchar_t* Name : {L"Message-PRO", L"Ms Crypto API 2.0", L"", L"No such engine"}) {
    // Ordinal 81 makes a new engine object whatever the name, even an empty or unknown one, and
    // each differs from the fixture's object; ordinal 80 frees it.
    Engine Other = Host.CallOrdinal<Engine>(81, Name);
    ASSERT_NE(Other, nullptr);
    EXPECT_NE(Other, E);
    EXPECT_EQ(Host.Call<int32_t>("GetCryptoParamNumber", Other), 49);
    // The last parameter's name shows the new object carries this library's full 49-row table.
    EXPECT_EQ(Host.ParamName(Other, 49), L"INNLE");
    Host.CallOrdinal<void>(80, Other);
  }
  Host.Done(nullptr);  // ignored
}

// A null engine object gives each export's guard value; procedures return.
TEST_F(MproEngineHost, ANullEngineObjectGivesTheGuardValue) {
  const Engine Null = nullptr;
  uint8_t Data[16] = {1, 2, 3};
  int32_t Size = 3;
  // Text starts as "untouched", so any write by the calls below shows in the final check.
  wchar_t Text[800] = L"untouched";
  EXPECT_EQ(Host.Call<int32_t>("SignData", Null, static_cast<void*>(Data), 3, static_cast<void*>(Data), &Size, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("VerifyData", Null, static_cast<void*>(Data), 3, static_cast<void*>(Data), 3, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("EncodeData", Null, static_cast<void*>(Data), &Size, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("DecodeData", Null, static_cast<void*>(Data), &Size, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("AddSign", Null, static_cast<void*>(Data), &Size, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("RemoveSign", Null, static_cast<void*>(Data), &Size, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", Null, Text), -102);
  EXPECT_EQ(Host.Call<int32_t>("SetCryptoParamValue", Null, 1, L"x"), -102);
  EXPECT_EQ(Host.Call<int32_t>("InstallCertsInMyStore", Null, L""), -102);
  EXPECT_EQ(Host.Call<int32_t>("Import", Null, 15, 0, static_cast<void*>(nullptr), 0), -102);
  // The parameter count's guard is -1, the same guard the limit queries give, rather than the -102
  // of the operations above.
  EXPECT_EQ(Host.Call<int32_t>("GetCryptoParamNumber", Null), -1);
  // Procedures with no result must return without writing into Text, even though -101 has a text
  // of its own.
  Host.Call<void>("GetCryptoErrorString", Null, -101, Text);
  Host.Call<void>("GetCryptoParamName", Null, 1, Text);
  Host.Call<void>("SetRootPath", Null, L"C:\\");
  EXPECT_STREQ(Text, L"untouched");
}

// Bad arguments are answered before the toolkit is reached; host buffers
// other than the named outputs stay as they were.
TEST_F(MproEngineHost, BadArgumentsGiveTheTablesCode) {
  // Sig has the 9216 bytes of the maximum signature length. Data is filled with 0x5A so the final
  // check proves no rejected call wrote into it.
  std::vector<uint8_t> Data(64, 0x5A), Sig(9216, 0);
  wchar_t UID[800] = L"untouched";
  // SigSize starts at 12345 so that a write by a rejected call would show.
  int32_t SigSize = 12345, Size = 0;
  void* D = Data.data();
  void* S = Sig.data();
  EXPECT_EQ(Host.Call<int32_t>("SignData", E, D, 0, S, &SigSize, UID), -101);
  EXPECT_EQ(SigSize, 12345);
  EXPECT_EQ(Host.Call<int32_t>("SignData", E, static_cast<void*>(nullptr), 64, S, &SigSize, UID), -101);
  EXPECT_EQ(Host.Call<int32_t>("SignData", E, D, 64, static_cast<void*>(nullptr), &SigSize, UID), -101);
  EXPECT_EQ(Host.Call<int32_t>("SignData", E, D, 64, S, static_cast<int32_t*>(nullptr), UID), -102)
      << "no size variable: the export's guard";
  EXPECT_EQ(Host.Call<int32_t>("VerifyData", E, D, 64, S, 10, static_cast<wchar_t*>(nullptr)), -101);
  EXPECT_EQ(Host.Call<int32_t>("VerifyData", E, D, 64, S, 0, UID), -101);
  EXPECT_EQ(Host.Call<int32_t>("VerifySignWOCheckValidity", E, D, -1, S, 10, UID), -101);
  Size = 0;
  EXPECT_EQ(Host.Call<int32_t>("AddSign", E, D, &Size, UID), -101);
  // INT32_MAX - 100 plus the room needed for a signature passes 32 bits, so AddSign must refuse
  // the size rather than let the sum overflow.
  Size = INT32_MAX - 100;
  EXPECT_EQ(Host.Call<int32_t>("AddSign", E, D, &Size, UID), -101) << "data and signature beyond 32 bits";
  Size = 64;
  EXPECT_EQ(Host.Call<int32_t>("RemoveSign", E, D, &Size, static_cast<wchar_t*>(nullptr)), -101);
  EXPECT_EQ(Host.Call<int32_t>("EncodeData", E, static_cast<void*>(nullptr), &Size, UID), -101);
  EXPECT_EQ(Host.Call<int32_t>("DecodeData", E, D, &Size, static_cast<wchar_t*>(nullptr)), -101);
  // A null size pointer reaches the export's guard, -102, as it does for SignData, not the
  // argument check's -101.
  EXPECT_EQ(Host.Call<int32_t>("DecodeData", E, D, static_cast<int32_t*>(nullptr), UID), -102);
  int32_t PureLen = 7;
  EXPECT_EQ(Host.Call<int32_t>("GetPureSign", E, D, 0u, 1, S, &PureLen), -101);
  EXPECT_EQ(Host.Call<int32_t>("GetPureSign", E, static_cast<void*>(nullptr), 5u, 1, S, &PureLen), -101);
  // Both rejected GetPureSign calls must leave the length as the host set it.
  EXPECT_EQ(PureLen, 7);
  EXPECT_EQ(Host.Call<int32_t>("GetEncodeUIDBySignUID", E, static_cast<wchar_t*>(nullptr), UID), -101);
  EXPECT_EQ(Host.Call<int32_t>("GetEncodeUIDBySignUID", E, UID, static_cast<wchar_t*>(nullptr)), -101);
  EXPECT_STREQ(UID, L"untouched");
  EXPECT_TRUE(std::all_of(Data.begin(), Data.end(), [](uint8_t B) { return B == 0x5A; }));
}

TEST_F(MproEngineHost, EncodeUIDIsTheSignUIDCutToTheUIDLength) {
  std::vector<wchar_t> Out(900, L'#');
  wchar_t In[] = L"Alice";
  EXPECT_EQ(Host.Call<int32_t>("GetEncodeUIDBySignUID", E, In, Out.data()), 0);
  EXPECT_STREQ(Out.data(), L"Alice");
  std::wstring Long(850, L'u');
  std::fill(Out.begin(), Out.end(), L'#');
  // An 850-character sign UID through ordinal 69 is cut to 778 characters, the UID length limit,
  // and then terminated.
  EXPECT_EQ(Host.CallOrdinal<int32_t>(69, E, Long.data(), Out.data()), 0);
  EXPECT_EQ(std::wstring(Out.data()), std::wstring(778, L'u'));
  EXPECT_EQ(Out[779], L'#') << "778 characters and the terminator, nothing more";
}

// Turns a UTF-8 literal into UTF-16 so that non-ASCII expected texts compare with the library's
// wide strings. The first call returns the size with the terminator included, the second fills the
// string, and the resize drops the terminator. For an empty input N is 1 and the result is empty.
std::wstring Utf8(const char* S) {
  const int N = MultiByteToWideChar(CP_UTF8, 0, S, -1, nullptr, 0);
  std::wstring W(static_cast<size_t>(N), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S, -1, W.data(), N);
  W.resize(static_cast<size_t>(N - 1));
  return W;
}

TEST_F(MproEngineHost, ErrorTextsOfTheEngineAndOfTheBinding) {
  const struct {
    int32_t Code;
    std::wstring Text;
  } kTexts[] = {
      {-101, L"Null pointer or incorrect data size (buffer) passed to the function!"},
      {-103, L"String length check error"},
      {-104, L"Bad settings for crypto engine"},
      {-109, L"Remote genarate path isn't set or set incorrect."},
      {-113, L"Can't find self certificate file or abonent certificate file in certificate dir by its "
             L"UID. Abonent unknown or error in name of certificate file."},
      {-126, L"Parameters index out of bounds!"},
      {-127, L"Unable to load mespro3.dll"},
      {-128, L"Unable to retrive all necessary functionns from mespro3.dll"},
      {-131, Utf8("Некорректный серийный номер USB-токена")},
      {-132, Utf8("Подпись не действительна. Сертификат подписанта не прошел контроль расширенной "
                  "области применения ключа.")},
      {-140, Utf8("Приложение \"ЗРТ Банк-Клиент\" не найдено.")},
      {-141, Utf8("Не найден конфигурационный файл приложения \"ЗРТ Банк-Клиент\".")},
      {-142, Utf8("Не найден подписант в приложении \"ЗРТ Банк-Клиент\".")},
      // No exception stored yet: the prefixes alone.
      {-100, L"Library not initialized "},
      {-102, L"An exception in the function - "},
      // Codes without an engine text go to the binding (the toolkit is there),
      // -105 among them.
      {-7, L"Function not supported by this version of mespro3.dll"},
      {-105, Utf8("Неизвестная ошибка -105")},
      {17, Utf8("ошибка при выделении памяти")},
      {0, L""},
  };
  // Each code is checked twice: through the host's ErrorText, and through ordinal 68 into a
  // 300-character buffer filled with '#', where the written terminator must end the text.
  for (const auto& T : kTexts) {
    EXPECT_EQ(Host.ErrorText(E, T.Code), T.Text) << T.Code;
    std::vector<wchar_t> Buf(300, L'#');
    Host.CallOrdinal<void>(68, E, T.Code, Buf.data());
    EXPECT_EQ(std::wstring(Buf.data()), T.Text) << T.Code;
  }
}

// Each round makes a binding object (which loads the toolkit) and unloads
// the library.
TEST(MproEngineUnload, LoadAndFreeLoopEndsQuicklyAndLeavesNoThread) {
  // The library must not already be loaded in this process; otherwise leaving each round's host
  // would not remove the module, and the checks after the loop would mean nothing.
  ASSERT_EQ(GetModuleHandleW(L"engine_mpro.dll"), nullptr);
  // The thread count before any round. Afterwards the count must settle back to it, so a thread
  // left behind by the library or the toolkit fails the test.
  const int Baseline = ThreadsOfThisProcess();
  ASSERT_GT(Baseline, 0);
  std::vector<double> RoundSeconds;
  for (int Round = 0; Round < 10; ++Round) {
    const auto Start = std::chrono::steady_clock::now();
    {
      TMproHost Host;  // unloads the library when it goes
      ASSERT_NE(Host.Module(), nullptr);
      Engine E = Host.Create();
      ASSERT_NE(E, nullptr);
      wchar_t Out[800];
      // This call makes the binding object and so loads the toolkit; its result is not checked.
      Host.Call<int32_t>("GetCurrentUserUID", E, Out);
      Host.Done(E);
    }
    RoundSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  EXPECT_EQ(GetModuleHandleW(L"engine_mpro.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"mespro3.dll"), nullptr) << "the toolkit goes with the library";
  // A round is one load, one engine object and one unload, none of which
  // waits for anything timed: a round that hung on the unload would not end,
  // and no round comes near a minute, however busy the machine.
  std::sort(RoundSeconds.begin(), RoundSeconds.end());
  EXPECT_LT(RoundSeconds.back(), 60.0);
  // The count may settle below the baseline but must not stay above it.
  EXPECT_LE(ThreadsSettledTo(Baseline), Baseline);
}

// --- The toolkit missing: a copy of this program and the library alone ------

const wchar_t kScenarioVar[] = L"MPRO_ENGINE_SCENARIO";

// Lines the library sends to the child's debug callback, kept in a function-local static vector.
std::vector<std::wstring>& ChildLines() {
  static std::vector<std::wstring> L;
  return L;
}
void CO_STDCALL CollectLine(const wchar_t* Text) {
  if (Text != nullptr) ChildLines().push_back(Text);
}

// The child's side (MproEngineChild.Run, registered in the child only).
void NoToolkitChild() {
  // The child runs its checks only when the environment variable names the no_toolkit scenario.
  wchar_t Scenario[32] = L"";
  GetEnvironmentVariableW(kScenarioVar, Scenario, 32);
  ASSERT_STREQ(Scenario, L"no_toolkit");
  TMproHost Host;
  ASSERT_NE(Host.Module(), nullptr);
  // Ordinal 2 takes the debug callback. It is set before the engine object is made, so every
  // look-up of the binding object is collected.
  Host.CallOrdinal<void>(2, &CollectLine);
  Engine E = Host.Create();
  uint8_t Data[8] = {1, 2, 3, 4};
  std::vector<uint8_t> Sig(9216);
  int32_t SigSize = 0;
  wchar_t UID[800] = L"";
  // Without the toolkit beside the library, each operation gives -127.
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, UID), -127);
  EXPECT_EQ(Host.Call<int32_t>("SignData", E, static_cast<void*>(Data), 4, static_cast<void*>(Sig.data()), &SigSize, UID), -127);
  int32_t Size = 4;
  EXPECT_EQ(Host.Call<int32_t>("EncodeData", E, static_cast<void*>(Data), &Size, UID), -127);
  EXPECT_EQ(Host.ErrorText(E, -127), L"Unable to load mespro3.dll");
  // Code 17 has only a toolkit text, so without the toolkit its text is empty.
  EXPECT_EQ(Host.ErrorText(E, 17), L"") << "a toolkit code without the toolkit";
  EXPECT_EQ(Host.ErrorText(E, 0), L"");
  // Nothing was cached: every look-up tried to make the binding object anew.
  size_t Created = 0, Found = 0;
  for (const std::wstring& L : ChildLines()) {
    if (L.rfind(L"GetCryptoAPI: Create new by Criteria: ", 0) == 0) ++Created;
    if (L.rfind(L"GetCryptoAPI: Already exist by Criteria: ", 0) == 0) ++Found;
  }
  // Three failed operations above, each trying at least once to make the binding object; none may
  // find a cached one.
  EXPECT_GE(Created, 3u);
  EXPECT_EQ(Found, 0u);
  Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
  Host.Done(E);
}
// Registers NoToolkitChild under the scenario variable and the name "MproEngineChild.Run", which
// the parent passes to RunChildScenario.
[[maybe_unused]] const bool kChildRegistered =
    childtest::RegisterChildScenario(kScenarioVar, "MproEngineChild", "Run", &NoToolkitChild);

// Only this executable and the library are copied into a new folder, so the toolkit is not beside
// the library when the child runs.
TEST(MproEngineToolkit, MissingToolkitGivesItsCodeAndNoCache) {
  const std::wstring Dir = NewTempFolder(L"notoolkit");
  const std::wstring Exe = Dir + L"engine_child.exe";
  ASSERT_TRUE(CopyFileW(ExePath().c_str(), Exe.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((ExeFolder() + L"engine_mpro.dll").c_str(), (Dir + L"engine_mpro.dll").c_str(), FALSE));
  // Runs the copy in Dir with the scenario variable set to no_toolkit; the test passes only if the
  // child's checks passed.
  EXPECT_TRUE(childtest::RunChildScenario(Exe, "MproEngineChild.Run", Dir, {{kScenarioVar, L"no_toolkit"}}));
}

}  // namespace
