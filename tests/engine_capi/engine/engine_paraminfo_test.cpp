// GetParamInfo of both engines of engine_capi.dll and the parameter list of
// the CryptoPro engine, through the exports: hint kinds and texts byte for
// byte, the providers and algorithm names of the machine (read here straight
// from CryptoAPI as the reference), and the built-in lists when CryptoAPI
// cannot tell.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CapiHost.h"

namespace {

// Engine names handed to Host.Create; the last test shows that only these exact strings make an
// engine, so a change of case, a trailing space or another version yields null.
const wchar_t kCapiName[] = L"Ms Crypto API 2.0";
const wchar_t kCryptoProName[] = L"CryptoPro CSP/1.1";

// Result and Type start at -100 so that a field the export never wrote shows up as a mismatch;
// equality covers all three fields, which lets EXPECT_EQ compare a whole hint at once.
struct THint {
  int32_t Result = -100;
  int32_t Type = -100;
  std::wstring Text;
  bool operator==(const THint& O) const { return Result == O.Result && Type == O.Type && Text == O.Text; }
};

// Found by gtest through argument-dependent lookup, so a failing comparison prints the result, the
// type and the quoted text instead of raw bytes.
void PrintTo(const THint& H, std::ostream* os) {
  *os << "{" << H.Result << ", " << H.Type << ", " << testing::PrintToString(H.Text) << "}";
}

// Each engine made through New is recorded and freed in TearDown; engines that Host.Create makes
// directly are not recorded.
class CapiParamInfo : public ::testing::Test {
 protected:
  // Every test needs the loaded engine_capi.dll; without it the test stops here.
  void SetUp() override { ASSERT_NE(Host.Module(), nullptr); }
  void TearDown() override {
    // Frees every engine that New recorded, including any the test built with a bad provider.
    for (TCapiHost::Engine X : Engines) Host.Done(X);
  }
  TCapiHost::Engine New(const wchar_t* Name) {
    TCapiHost::Engine X = Host.Create(Name);
    if (X != nullptr) Engines.push_back(X);
    return X;
  }
  // GetParamInfo writes Type and Length through pointers; a null Buf is the size query, and Length
  // counts characters including the terminating zero (8 for "0..4096").
  int32_t Info(TCapiHost::Engine X, int32_t Number, int32_t& Type, wchar_t* Buf, int32_t& Length) {
    return Host.Call<int32_t>("GetParamInfo", X, Number, &Type, static_cast<void*>(Buf), &Length);
  }
  // The size query, then the hint into a buffer of exactly that size.
  THint Hint(TCapiHost::Engine X, int32_t Number) {
    THint H;
    // A sentinel start value: the size query must replace it, and the later call compares the
    // exact-size Size against it.
    int32_t Length = 12345;
    H.Result = Info(X, Number, H.Type, nullptr, Length);
    // A failing number or a yes/no parameter (length 0) has no text to fetch, so the hint ends
    // with an empty Text.
    if (H.Result != 0 || Length == 0) return H;
    // Four '#' characters past the reported length catch any write beyond it; for number 11 the
    // buffer holds 12 characters and Buf[8] must stay '#'.
    std::vector<wchar_t> Buf(static_cast<size_t>(Length) + 4, L'#');
    int32_t Size = Length;
    H.Result = Info(X, Number, H.Type, Buf.data(), Size);
    EXPECT_EQ(Size, Length);
    EXPECT_EQ(Buf[static_cast<size_t>(Length)], L'#');  // nothing past the size
    H.Text = Buf.data();
    return H;
  }
  TCapiHost Host;
  std::vector<TCapiHost::Engine> Engines;
};

// The hints that do not depend on the machine, by host number of the full table.
const std::pair<int32_t, std::pair<int32_t, const wchar_t*>> kFixed[] = {
    {2, {2, L"255"}},
    {3, {10, L"*.cer"}},
    {4, {11, L"*.cer"}},
    {5, {11, L"*.cer"}},
    {8, {4, L"255"}},
    {9, {1, L"0..2147483640"}},
    {10, {1, L"0..2147483640"}},
    {11, {1, L"0..4096"}},
    {12, {2, L"255"}},
    {13, {2, L"255"}},
    {14, {2, L"255"}},
    {15, {2, L"255"}},
    {16, {2, L"255"}},
    {17, {2, L"255"}},
    {18, {2, L"2"}},
    {19, {10, L"*.req"}},
    {21, {1, L"0..2147483640"}},
    {22, {7, L"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"}},
    {23, {7, L"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"}},
    {24, {11, L"*.crl"}},
    {26,
     {8, L"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
         L"KeyCertSign\r\nOffLineCrlSign\r\nCrlSign\r\nEncipherOnly"}},
    {27, {3, L""}},
    {28, {3, L""}},
    {29, {2, L"255"}},
    {30, {2, L"255"}},
    {31, {2, L"13"}},
    {32, {2, L"11"}},
    {33, {2, L"12"}},
    {34, {1, L"0..1"}},
    {35, {2, L"15"}},
    {36, {3, L""}},
    {37, {2, L"255"}},
    {38, {2, L"255"}},
    {39, {2, L"255"}},
    {40, {2, L"37"}},
    {41, {2, L"37"}},
    {42, {2, L"255"}},
    {43, {2, L"255"}},
    {44, {2, L"255"}},
    {45, {2, L"255"}},
    {46, {2, L"255"}},
    {47, {2, L"255"}},
    {48, {2, L"1024"}},
    {49, {2, L"1024"}},
    {50, {2, L"10"}},
    {51, {2, L"4592"}},
};

TEST_F(CapiParamInfo, FixedHintsOfTheCryptoApiEngine) {
  TCapiHost::Engine E = New(kCapiName);
  ASSERT_NE(E, nullptr);
  // Each entry needs result 0 together with its exact type and text, byte for byte.
  for (const auto& [Number, Expected] : kFixed) {
    THint Want;
    Want.Result = 0;
    Want.Type = Expected.first;
    Want.Text = Expected.second;
    EXPECT_EQ(Hint(E, Number), Want) << Number;
  }
}

TEST_F(CapiParamInfo, SizeQueryExactBufferShortBufferAndUnknownNumbers) {
  TCapiHost::Engine E = New(kCapiName);
  ASSERT_NE(E, nullptr);
  int32_t Type = 0, Length = 0;
  // "0..4096" and its terminator: 8 characters.
  EXPECT_EQ(Info(E, 11, Type, nullptr, Length), 0);
  EXPECT_EQ(Length, 8);
  EXPECT_EQ(Type, 1);
  std::vector<wchar_t> Buf(10, L'#');
  // An exact-size buffer of 8 takes the seven characters and their zero, leaving Buf[8] untouched.
  Length = 8;
  EXPECT_EQ(Info(E, 11, Type, Buf.data(), Length), 0);
  EXPECT_EQ(std::wstring(Buf.data()), L"0..4096");
  EXPECT_EQ(Buf[8], L'#');
  Buf.assign(10, L'#');
  // One character short gives 23, reports the 8 characters needed in Length and writes nothing
  // into the buffer.
  Length = 7;
  EXPECT_EQ(Info(E, 11, Type, Buf.data(), Length), 23);
  EXPECT_EQ(Length, 8);
  EXPECT_EQ(Buf[0], L'#');  // untouched
  // A yes/no parameter has no hint: length 0, the buffer untouched.
  for (int32_t Number : {27, 28, 36}) {
    Length = 99;
    Buf.assign(10, L'#');
    EXPECT_EQ(Info(E, Number, Type, Buf.data(), Length), 0);
    EXPECT_EQ(Length, 0);
    EXPECT_EQ(Type, 3);
    EXPECT_EQ(Buf[0], L'#');
  }
  // The valid numbers run from 1 to 52; outside them the answer is 61 and neither Type nor Length
  // is touched.
  for (int32_t Number : {0, 53, -1}) {
    Type = 77;
    Length = 99;
    EXPECT_EQ(Info(E, Number, Type, nullptr, Length), 61) << Number;
    EXPECT_EQ(Type, 77);
    EXPECT_EQ(Length, 99);
  }
}

// The reference lists, read from CryptoAPI in this process.
std::wstring MachineProviders() {
  std::wstring Text;
  // Providers are enumerated by index until the call fails; the first call with a null name only
  // returns the size in bytes, and one extra character is allocated on top of it.
  for (DWORD i = 0;; ++i) {
    DWORD Type = 0, Size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &Type, nullptr, &Size)) break;
    std::vector<wchar_t> Name(Size / sizeof(wchar_t) + 1, 0);
    if (!CryptEnumProvidersW(i, nullptr, 0, &Type, Name.data(), &Size)) break;
    // Names are joined by CRLF with no trailing separator, the same layout as the engine's hint.
    if (!Text.empty()) Text += L"\r\n";
    Text += Name.data();
  }
  return Text;
}

// Callback for CryptEnumOIDInfo that appends "Name (OID)" lines joined by CRLF; returning TRUE
// lets the enumeration go on to the next entry.
BOOL WINAPI CollectOid(PCCRYPT_OID_INFO Info, void* Arg) {
  auto* Text = static_cast<std::wstring*>(Arg);
  if (!Text->empty()) *Text += L"\r\n";
  const std::string Oid = Info->pszOID;
  *Text += std::wstring(Info->pwszName) + L" (" + std::wstring(Oid.begin(), Oid.end()) + L")";
  return TRUE;
}

// Collects only the entries of the given group, in the order CryptoAPI enumerates them.
std::wstring MachineOids(DWORD Group) {
  std::wstring Text;
  CryptEnumOIDInfo(Group, 0, &Text, &CollectOid);
  return Text;
}

TEST_F(CapiParamInfo, ProvidersAndAlgorithmsOfTheMachineElseTheBuiltInLists) {
  // A provider that is not there: CryptoAPI cannot be asked, the built-in
  // lists answer (the OID lists are filled only by a working binding).
  TCapiHost::Engine Bad = New(kCapiName);
  ASSERT_NE(Bad, nullptr);
  // Number 1 is the provider; a name that does not exist keeps CryptoAPI from answering, so the
  // built-in lists apply.
  Host.SetParam(Bad, 1, L"No Such Cryptographic Provider");
  const THint BuiltIn[] = {
      {0, 6,
       L"Crypto-Pro Cryptographic Service Provider\r\nMicrosoft Base Cryptographic Provider v1.0\r\n"
       L"Microsoft Enhanced Cryptographic Provider v1.0\r\nMicrosoft Strong Cryptographic Provider\r\n"
       L"Dekart RSA Cryptographic Provider v1.0\r\nAvest CSP Base Demo\r\nAvest CSP Base\r\nAvest CSP\r\n"
       L"Avest CSP Bel\r\nAvest CSP Bel Pro"},
      {0, 6, L"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"},
      {0, 6, L"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC"},
      {0, 6, L"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA"},
      {0, 2, L"255"},
      {0, 2, L"255"},
  };
  // In order: provider, hash, encryption and signature algorithms, then the two usage parameters
  // 25 and 52, which without CryptoAPI fall back to a plain type-2 "255" hint.
  const int32_t Numbers[] = {1, 6, 7, 20, 25, 52};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Hint(Bad, Numbers[i]), BuiltIn[i]) << Numbers[i];

  // The default provider works: the machine's lists.
  TCapiHost::Engine E = New(kCapiName);
  ASSERT_NE(E, nullptr);
  const std::wstring Providers = MachineProviders();
  ASSERT_NE(Providers.find(L"Microsoft Enhanced Cryptographic Provider v1.0"), std::wstring::npos);
  // With a working provider the list type changes from 6 to 7, and the text is the machine's
  // provider list itself.
  EXPECT_EQ(Hint(E, 1), (THint{0, 7, Providers}));
  const std::pair<int32_t, DWORD> Groups[] = {{6, CRYPT_HASH_ALG_OID_GROUP_ID},
                                              {7, CRYPT_ENCRYPT_ALG_OID_GROUP_ID},
                                              {20, CRYPT_SIGN_ALG_OID_GROUP_ID}};
  for (const auto& [Number, Group] : Groups) {
    const std::wstring Oids = MachineOids(Group);
    ASSERT_FALSE(Oids.empty()) << Group;
    EXPECT_EQ(Hint(E, Number), (THint{0, 7, Oids})) << Number;
  }
  const std::wstring Usages = MachineOids(CRYPT_ENHKEY_USAGE_OID_GROUP_ID);
  ASSERT_NE(Usages.find(L" (1.3.6.1.5.5.7.3.2)"), std::wstring::npos);
  // Both usage parameters give type 8 with the same enhanced-key-usage list.
  EXPECT_EQ(Hint(E, 25), (THint{0, 8, Usages}));
  EXPECT_EQ(Hint(E, 52), (THint{0, 8, Usages}));
  // Once filled, the lists serve every engine object of the process.
  EXPECT_EQ(Hint(Bad, 6), (THint{0, 7, MachineOids(CRYPT_HASH_ALG_OID_GROUP_ID)}));
}

// ---- The CryptoPro engine's parameters ----

TEST_F(CapiParamInfo, TheCryptoProEngineHas50ParametersWithoutProviderAndKeyLength) {
  TCapiHost::Engine C = New(kCryptoProName);
  TCapiHost::Engine E = New(kCapiName);
  ASSERT_NE(C, nullptr);
  ASSERT_NE(E, nullptr);
  ASSERT_EQ(Host.Call<int32_t>("GetCryptoParamNumber", C), 50);
  for (int32_t n = 1; n <= 50; ++n) {
    // The CryptoPro numbering drops two numbers of the full table: n up to 9 maps to n+1, skipping
    // the provider (1), and from 10 on to n+2, also skipping the key length (11); for example 9
    // maps to 10 and 10 maps to 12.
    const int32_t Full = n <= 9 ? n + 1 : n + 2;
    EXPECT_EQ(Host.ParamName(C, n), Host.ParamName(E, Full)) << n;
    EXPECT_EQ(Host.Param(C, n), Host.Param(E, Full)) << n;
  }
  EXPECT_EQ(Host.ParamName(C, 1), L"User UID (Common name)");
  EXPECT_EQ(Host.ParamName(C, 10), L"Key gen - Common name");
  EXPECT_EQ(Host.ParamName(C, 50), L"Key gen - RSA Key Usage OIDs");
  EXPECT_EQ(Host.ParamName(C, 51), L"");
  // Past the 50th parameter there is no name, and setting it fails with -1 while number 50 still
  // takes a value.
  EXPECT_EQ(Host.SetParam(C, 51, L"x"), -1);
  EXPECT_EQ(Host.SetParam(C, 50, L"1.2.3"), 0);
  EXPECT_EQ(Host.Param(C, 50), L"1.2.3");
}

TEST_F(CapiParamInfo, CryptoProHintsAreThoseOfTheRemappedNumbers) {
  TCapiHost::Engine C = New(kCryptoProName);
  TCapiHost::Engine E = New(kCapiName);
  ASSERT_NE(C, nullptr);
  ASSERT_NE(E, nullptr);
  for (int32_t n = 1; n <= 50; ++n) {
    const int32_t Full = n <= 9 ? n + 1 : n + 2;
    EXPECT_EQ(Hint(C, n), Hint(E, Full)) << n;
  }
  // CryptoPro 1 is full number 2, which gives the fixed {2, "255"}; CryptoPro 9 and 10 are full
  // numbers 10 and 12.
  EXPECT_EQ(Hint(C, 1), (THint{0, 2, L"255"}));
  EXPECT_EQ(Hint(C, 9), (THint{0, 1, L"0..2147483640"}));
  EXPECT_EQ(Hint(C, 10), (THint{0, 2, L"255"}));
  // Number 52 is valid for the full engine but lies outside the CryptoPro range, so it answers 61
  // here.
  for (int32_t Number : {0, 51, 52, -5}) {
    int32_t Type = 77, Length = 99;
    EXPECT_EQ(Info(C, Number, Type, nullptr, Length), 61) << Number;
    EXPECT_EQ(Length, 99);
  }
}

TEST_F(CapiParamInfo, OnlyTheTwoNamesMakeEngines) {
  EXPECT_NE(New(kCryptoProName), nullptr);
  // Each call creates a distinct object, so two creations with the same name never compare equal.
  EXPECT_NE(New(kCryptoProName), New(kCryptoProName));  // a new object per call
  // Matching is exact: another case, a trailing space or another version number makes no engine.
  for (const wchar_t* Name : {L"CryptoPro CSP/1.1 ", L"cryptopro csp/1.1", L"CryptoPro CSP/1.0"})
    EXPECT_EQ(Host.Create(Name), nullptr) << testing::PrintToString(std::wstring(Name));
}

}  // namespace
