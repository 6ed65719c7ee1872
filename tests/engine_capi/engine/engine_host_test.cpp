// engine_capi.dll as an outside host uses it: loaded with LoadLibrary, every
// call through an export found by name.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CapiHost.h"

namespace {

// Each test gets a host with the module loaded and one engine object from Create's default name;
// TearDown hands that object to Done only when SetUp managed to make it, so a failed Create leaves
// nothing to release.
class CapiEngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // GetLastError is streamed into the failure message so a load failure shows the system's code,
    // and the assertion stops SetUp before Create is tried on a missing module.
    ASSERT_NE(Host.Module(), nullptr) << GetLastError();
    E = Host.Create();
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    if (E != nullptr) Host.Done(E);
  }
  TCapiHost Host;
  TCapiHost::Engine E = nullptr;
};

// Only the exact name makes an object: a change of case, a trailing blank, another engine's name
// or an empty name all yield null, and so does GetCryptObj called directly with a null name.
TEST_F(CapiEngineHost, OnlyItsOwnNameMakesTheEngine) {
  for (const wchar_t* Name : {L"ms crypto api 2.0", L"Ms Crypto API 2.0 ", L"Message-PRO", L""}) {
    EXPECT_EQ(Host.Create(Name), nullptr) << testing::PrintToString(std::wstring(Name));
  }
  EXPECT_EQ(Host.Call<TCapiHost::Engine>("GetCryptObj", static_cast<const wchar_t*>(nullptr)), nullptr);
}

// Names and defaults exactly as hosts know them, misspellings included; the
// e-mail default is a placeholder of our own (nullptr here).
const std::pair<const wchar_t*, const wchar_t*> kParams[] = {
    {L"Crypto Provider", L""},
    {L"User UID (Common name)", L""},
    {L"User certificate file", L"A:\\Self.cer"},
    {L"CA certificates dir", L"A:\\CA"},
    {L"Abonents cerificates dir", L"A:\\ABONENT"},
    {L"Hash Algorithm", L"GOST_R3411"},
    {L"Encrypt Algorithm", L"GOST_28147"},
    {L"Encrypt for UID", L"Test"},
    {L"Key request time out", L"60"},
    {L"Last operation key time out", L"5"},
    {L"Key gen - Key Length", L"1024"},
    {L"Key gen - Common name", L"New"},
    {L"Key gen - e-mail", nullptr},
    {L"Key gen - Company", L"New User Company"},
    {L"Key gen - Department", L"New User Department"},
    {L"Key gen - City", L"New User City"},
    {L"Key gen - State", L"New User State"},
    {L"Key gen - Country/Region", L"RU"},
    {L"Key gen - Request filename", L"A:\\new.req"},
    {L"Key gen - Request Type", L"CP_GOST_R3411_R3410"},
    {L"Key gen - Expire period", L"365"},
    {L"User UID Location", L"CN"},
    {L"Container Name Location", L""},
    {L"CRL dir", L""},
    {L"Key Usage OIDs", L"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},
    {L"Secret Key Usage Types", L""},
    {L"Include signer cert in sign", L""},
    {L"Key gen - Exportable key", L""},
    {L"Secret key cash method", L""},
    {L"Key gen - Title", L""},
    {L"Key gen - OGRN", L""},
    {L"Key gen - SNILS", L""},
    {L"Key gen - INN", L""},
    {L"Use hardware digest", L""},
    {L"Key gen - OGRNIP", L""},
    {L"Verify certificate on sign", L"Yes"},
    {L"Key gen - Street", L""},
    {L"Key gen - FIO", L""},
    {L"Key gen - SurName", L""},
    {L"Key gen - Request Validity", L""},
    {L"Key gen - Request PKey Validity", L""},
    {L"Key gen - Request Blank Karty", L""},
    {L"Key gen - Request Template Name", L""},
    {L"Key gen - GivenName", L""},
    {L"Key gen - SMIME Capabilities", L""},
    {L"Token ID", L""},
    {L"Key gen - Certificate template", L""},
    {L"Key gen - Certificate policies", L""},
    {L"Key gen - Sign tool", L""},
    {L"Key gen - INNLE", L""},
    {L"Key gen - Subject AltNames", L""},
    {L"Key gen - RSA Key Usage OIDs", L""},
};

// Parameters are numbered from 1, so kParams[i] describes parameter i + 1; the e-mail entry has a
// null default, so for it only an '@' in the value is required.
TEST_F(CapiEngineHost, TheParameterTableHas52NamesWithTheirDefaults) {
  ASSERT_EQ(Host.Call<int32_t>("GetCryptoParamNumber", E), 52);
  for (int32_t i = 0; i < 52; ++i) {
    EXPECT_EQ(Host.ParamName(E, i + 1), kParams[i].first) << i + 1;
    if (kParams[i].second != nullptr)
      EXPECT_EQ(Host.Param(E, i + 1), kParams[i].second) << i + 1;
    else
      EXPECT_NE(Host.Param(E, i + 1).find(L'@'), std::wstring::npos);
  }
  // Numbers 0 and 53 lie just outside the 52 parameters: their names read as empty, and setting 53
  // answers -1 instead of 0.
  EXPECT_EQ(Host.ParamName(E, 0), L"");
  EXPECT_EQ(Host.ParamName(E, 53), L"");
  EXPECT_EQ(Host.SetParam(E, 53, L"x"), -1);
  EXPECT_EQ(Host.SetParam(E, 1, L"Microsoft Enhanced Cryptographic Provider v1.0"), 0);
  EXPECT_EQ(Host.Param(E, 1), L"Microsoft Enhanced Cryptographic Provider v1.0");
  // A second object starts from the defaults again.
  TCapiHost::Engine Other = Host.Create();
  EXPECT_EQ(Host.Param(Other, 1), L"");
  Host.Done(Other);
}

TEST_F(CapiEngineHost, SizeLimits) {
  const std::pair<const char*, int32_t> Limits[] = {
      {"GetMaxEncodeAddition", 5120},  {"GetMaxSignatureLength", 8192},
      {"GetMaxSignAddition", 9216},    {"GetMaxPublicKeyTransferSize", 46088},
      {"GetMaxUIDLength", 255},        {"GetMaxCryptoParamNameLength", 255},
      {"GetMaxCryptoParamValueLength", 1024}, {"GetMaxErrorStringLength", 255},
      {"GetMaxPasswordLength", 255},   {"GetMaxReportSize", 4096},
  };
  // The export's name goes into the failure message so a wrong limit names its function; every
  // limit is a fixed number, asked of a fresh object with default parameters.
  for (const auto& [Name, Value] : Limits) EXPECT_EQ(Host.Call<int32_t>(Name, E), Value) << Name;
}

// Texts of the table, byte for byte (quotes, double blanks and trailing
// blanks included).
const std::pair<int32_t, const wchar_t*> kErrorTexts[] = {
    {1, L"Библиотека не загружена"},
    {2, L"Переданы некорректные параметры"},
    {5, L"Недостаточно памяти"},
    {11, L"Неверно задан UID (список UID-дов), либо для заданного UID не найдено действующего сертификата в заданном каталоге сертификатов, либо сертификат испорчен или отозван (не действует на текущую дату)."},
    {12, L"Параметр Encrypt Algorithm  не задан, либо задан неверно"},
    {19, L"Параметры, определяющие Time Out должны содержать целые положительные числа, либо 0."},
    {26, L"Заданы не все параметры \"Key gen\". Невозможно сформировать запрос на сертификат."},
    {44, L"Неверно задан параметр Secret Key Usage Types. Допустимые значения: DIGITALSIGNATURE,NONREPUDIATION,KEYENCIPHERMENT,DATAENCIPHERMENT,KEYAGREEMENT,KEYCERTSIGN,OFFLINECRLSIGN,CRLSIGN,ENCIPHERONLY, либо десятичные цифровые идентификаторы < 256."},
    {57, L"Заданный сертификат текущего пользователя не найден в системном справочнике \"MY\"."},
    {81, L"Аварийное завершение функции Crypto API 2.0 с нулевым кодом ошибки. Может быть вызвано использованием версии CSP не совместимой с установленной версией ОС."},
    {92, L"Операция прервана пользователем"},
    {107, L"Параметр \"Key gen - Subject AltNames\" задан неверно"},
    {258, L"Нарушена целостность ключей при использовании алгоритма ГОСТ 28147-89 "},
    {260, L"Искажена ключевая пара цифровой подписи"},
    {2053, L"При закрытии ключевого контейнера в считывателе отсутствует или подменен ключевой носитель"},
};

// Asks Windows for its own message of a code, letting FormatMessage allocate the buffer, which is
// then freed with LocalFree; language 0 lets the system pick its default. A code without a system
// message gives an empty string.
std::wstring SystemText(int32_t Code) {
  wchar_t* Buf = nullptr;
  const DWORD Len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
  std::wstring T = Len ? std::wstring(Buf, Len) : std::wstring();
  if (Buf) LocalFree(Buf);
  while (!T.empty() && (T.back() <= L' ' || T.back() == L'.')) T.pop_back();
  return T;
}

TEST_F(CapiEngineHost, ErrorTextsAreTheTablesOwn) {
  // Codes in the table answer their own text; codes 999999 and -77 have none and answer the
  // unknown-error text with the number appended, while -1 and 3 share the exception text.
  for (const auto& [Code, Text] : kErrorTexts) EXPECT_EQ(Host.ErrorText(E, Code), Text) << Code;
  EXPECT_EQ(Host.ErrorText(E, 999999), L"Неизвестная ошибка 999999");
  EXPECT_EQ(Host.ErrorText(E, -77), L"Неизвестная ошибка -77");
  EXPECT_EQ(Host.ErrorText(E, -1), L"Исключительная ситуация при вызове библиотечной функции ");
  EXPECT_EQ(Host.ErrorText(E, 3), L"Исключительная ситуация при вызове библиотечной функции ");
  // Codes outside the table are the system's, as Windows error codes.
  for (int32_t Code : {0, 69, 83}) {
    const std::wstring Expected = SystemText(Code);
    EXPECT_EQ(Host.ErrorText(E, Code),
              Expected.empty() ? L"Неизвестная ошибка " + std::to_wstring(Code) : Expected)
        << Code;
  }
  // Code 5 is both a table code and a Windows code; the table's text wins over the system's.
  EXPECT_NE(Host.ErrorText(E, 5), SystemText(5));
}

TEST_F(CapiEngineHost, UidQueries) {
  wchar_t Sign[] = L"Petrov";
  wchar_t Out[256] = L"#";
  // GetEncodeUIDBySignUID copies the signing UID unchanged into Out, and a null output pointer
  // answers 23.
  EXPECT_EQ(Host.Call<int32_t>("GetEncodeUIDBySignUID", E, Sign, Out), 0);
  EXPECT_STREQ(Out, L"Petrov");
  EXPECT_EQ(Host.Call<int32_t>("GetEncodeUIDBySignUID", E, Sign, static_cast<wchar_t*>(nullptr)), 23);
  // Parameter 22 is "User UID Location"; a value of blanks counts as unset and answers 20.
  Host.SetParam(E, 22, L"  ");
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, Out), 20);
  Host.SetParam(E, 22, L"CN");
  // With the location restored to CN, a null output pointer still answers 20.
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, static_cast<wchar_t*>(nullptr)), 20);
  // Parameter 1 is "Crypto Provider": an unknown provider name answers 9, whose table text says
  // the provider was not found.
  Host.SetParam(E, 1, L"No Such Cryptographic Provider");
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, Out), 9);
  EXPECT_EQ(Host.ErrorText(E, 9), L"Указанный крипто-провайдер не найден");
  // The provider is reset to its empty default so that the next failure comes from parameter 9,
  // "Key request time out", alone: "abc" is not a whole number and answers 19.
  Host.SetParam(E, 1, L"");
  Host.SetParam(E, 9, L"abc");
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, Out), 19);
}

// Each round makes a binding object (which starts the key-cache thread) and
// unloads the library while that thread sleeps.
TEST(CapiEngineUnload, LoadAndFreeLoopEndsQuicklyAndLeavesNoThread) {
  // The library must not be loaded yet, so that FreeLibrary(M) drops the last reference and really
  // unloads it each round.
  ASSERT_EQ(GetModuleHandleW(L"engine_capi.dll"), nullptr);
  const int Baseline = ThreadsOfThisProcess();
  ASSERT_GT(Baseline, 0);
  std::vector<double> RoundSeconds;
  for (int Round = 0; Round < 10; ++Round) {
    const auto Start = std::chrono::steady_clock::now();
    HMODULE M = LoadLibraryW(L"engine_capi.dll");
    ASSERT_NE(M, nullptr);
    {
      // The host's reference ends with this block, before FreeLibrary(M), so the release of M is
      // the one that unloads the module.
      TCapiHost Host(L"engine_capi.dll");  // a second reference, released first
      TCapiHost::Engine E = Host.Create();
      ASSERT_NE(E, nullptr);
      wchar_t Out[256];
      // The result is not checked: only what the calls leave running in the process matters for
      // the thread count.
      Host.Call<int32_t>("GetCurrentUserUID", E, Out);
      Host.Done(E);
    }
    ASSERT_TRUE(FreeLibrary(M));
    // After each round the module must be gone from the process, not merely have its reference
    // count lowered.
    EXPECT_EQ(GetModuleHandleW(L"engine_capi.dll"), nullptr) << Round;
    RoundSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  // An unload that waited for the thread's 10-second pause would make every
  // round last 10 s; the median stays clear of a few rounds slowed by a busy
  // machine.
  std::sort(RoundSeconds.begin(), RoundSeconds.end());
  // With 10 sorted rounds, index 5 is the sixth shortest, so up to four slow rounds cannot push
  // the median over 10 s.
  EXPECT_LT(RoundSeconds[RoundSeconds.size() / 2], 10.0);
  // Once the count settles, no thread started by the ten loads may remain beyond those present
  // before the first round.
  EXPECT_LE(ThreadsSettledTo(Baseline), Baseline);
}

}  // namespace
