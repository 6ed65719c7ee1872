// Key generation through the exports of engine_capi.dll, for the CryptoAPI
// engine and the CryptoPro engine (Wine's RSA provider under the CryptoPro
// name): the "Key gen" parameters become a request file that openssl
// accepts; taken container names are retried under the next number, a
// fixed name is not; every refusal leaves the request file and the
// provider's containers as they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KeyGenHost.h"

namespace {

using namespace keygen_host;

// Days from one yyyymmdd date to another.
int64_t DaysBetween(const std::string& From, const std::string& To) {
  auto Days = [](const std::string& D) -> int64_t {
    SYSTEMTIME T{};
    T.wYear = static_cast<WORD>(std::stoi(D.substr(0, 4)));
    T.wMonth = static_cast<WORD>(std::stoi(D.substr(4, 2)));
    T.wDay = static_cast<WORD>(std::stoi(D.substr(6, 2)));
    FILETIME F{};
    if (!SystemTimeToFileTime(&T, &F)) return -1000000;
    const uint64_t Ticks = (static_cast<uint64_t>(F.dwHighDateTime) << 32) | F.dwLowDateTime;
    return static_cast<int64_t>(Ticks / 864000000000ULL);
  };
  return Days(To) - Days(From);
}

class CapiEngineKeyGen : public ::testing::TestWithParam<TEngineKind> {
 protected:
  void SetUp() override {
    ASSERT_NE(Host.Module(), nullptr);
    E = Host.Create(GetParam().EngineName);
    ASSERT_NE(E, nullptr);
    Set(iProvider, GetParam().Provider);
    Set(iUserUID, L"nobody");
    Set(iUserCertFile, Scratch.Dir() + L"self.cer");
    Set(iCADir, Scratch.Dir() + L"ca");
    Set(iAbonentsDir, Scratch.Dir() + L"ab");
    Set(iKeyLength, L"1024");
    Set(iCN, CN);
    Set(iEmail, L"keygen@example.com");
    Set(iCompany, L"Keygen Company");
    Set(iDepartment, L"Keygen Department");
    Set(iCity, L"Keygen City");
    Set(iState, L"Keygen State");
    Set(iCountry, L"RU");
    Set(iRequestFile, RequestFile);
    Set(iRequestType, L"RSA_SHA1RSA");
    Set(iExpirePeriod, L"");
    Set(iUIDLocation, L"CN");
    Set(iContainerLocation, L"CN");
    Set(iExportable, L"");
  }
  void TearDown() override {
    if (E != nullptr) Host.Done(E);
    for (const std::wstring& N : {CN, CN + L" 1", CN + L" 2", CN + L" 3"}) DeleteContainer(N);
  }
  void Set(int32_t Index, const std::wstring& Value) {
    const int32_t N = HostNumber(GetParam(), Index);
    if (N != 0) {
      EXPECT_EQ(Host.SetParam(E, N, Value), 0) << Index;
    }
  }
  int32_t Generate(const char* Export = "GenerateNewSEK") { return Host.Call<int32_t>(Export, E); }

  // openssl's view of the request file: the signature checked, the subject
  // and the extensions as text.
  std::string OpensslView() {
    const std::string In = PutRequest(Peer, ReadText(RequestFile), "req.pem");
    std::string Out;
    EXPECT_EQ(Peer.Run("req -in '" + In + "' -verify -noout -text -nameopt RFC2253", &Out),
              0)
        << Out;
    return Out;
  }

  TCapiHost Host;
  TCapiHost::Engine E = nullptr;
  TScratch Scratch{L"keygen_e2e"};
  OpensslPeer Peer;
  const std::wstring CN = L"sbkeng_" + Pid();
  const std::wstring RequestFile = Scratch.Dir() + L"new.req";
};

TEST_P(CapiEngineKeyGen, KeyGenParametersBecomeARequestFileThatOpensslAccepts) {
  Set(iTitle, L"Keygen Title");
  Set(iRSAKeyUsageOIDs, L" Client Authentication (1.3.6.1.5.5.7.3.2);1.3.6.1.5.5.7.3.4 ");
  ASSERT_TRUE(WriteText(RequestFile, "an older request"));

  ASSERT_EQ(Generate(), 0);
  const std::string Text = OpensslView();
  EXPECT_TRUE(Contains(Text, "verify OK")) << Text;
  const std::string Cn(CN.begin(), CN.end());
  for (const std::string& Part :
       {"CN=" + Cn, std::string("O=Keygen Company"), std::string("OU=Keygen Department"), std::string("L=Keygen City"),
        std::string("ST=Keygen State"), std::string("C=RU"), std::string("emailAddress=keygen@example.com"),
        std::string("title=Keygen Title"), std::string("TLS Web Client Authentication, E-mail Protection"),
        std::string("Public-Key: (1024 bit)"), std::string("sha1WithRSAEncryption")}) {
    EXPECT_TRUE(Contains(Text, Part)) << Part << "\n" << Text;
  }
  // The key's validity runs for the default 365 days from today.
  const size_t At = Text.find("Z..");
  ASSERT_NE(At, std::string::npos) << Text;
  ASSERT_GE(At, 14u);
  EXPECT_EQ(DaysBetween(Text.substr(At - 14, 8), Text.substr(At + 3, 8)), 365) << Text;
  // The key lives in the container named by the common name.
  EXPECT_TRUE(ContainerExists(CN, GetParam().Provider));
}

TEST_P(CapiEngineKeyGen, BothExportsGenerateAndOnlyAYesTextMakesTheKeyExportable) {
  struct {
    const char* Export;
    const wchar_t* Exportable;
    bool Expected;
  } const Cases[] = {{"GenerateNewSSK", L"Yes", true}, {"GenerateNewSEK", L"1", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Export);
    DeleteFileW(RequestFile.c_str());
    DeleteContainer(CN);
    Set(iExportable, C.Exportable);
    ASSERT_EQ(Generate(C.Export), 0);
    EXPECT_TRUE(Contains(OpensslView(), "verify OK"));
    HCRYPTPROV H = 0;
    ASSERT_TRUE(CryptAcquireContextW(&H, CN.c_str(), GetParam().Provider, PROV_RSA_FULL, 0));
    HCRYPTKEY K = 0;
    ASSERT_TRUE(CryptGetUserKey(H, AT_KEYEXCHANGE, &K));
    DWORD Size = 0;
    EXPECT_EQ(CryptExportKey(K, 0, PRIVATEKEYBLOB, 0, nullptr, &Size) != FALSE, C.Expected);
    CryptDestroyKey(K);
    CryptReleaseContext(H, 0);
  }
}

TEST_P(CapiEngineKeyGen, RefusedParametersLeaveTheFileAndTheProviderAsTheyWere) {
  struct {
    const char* What;
    int32_t Index;
    const wchar_t* Value;
    int32_t Code;
    std::wstring Restore;
    bool CryptoProToo;  // its key length is fixed and an empty UID location is "CN"
  } const Cases[] = {
      {"blank common name", iCN, L"   ", 25, CN, true},
      {"no UID location", iUIDLocation, L"", 20, L"CN", false},
      {"key length in letters", iKeyLength, L"long", 13, L"1024", false},
      {"expire period in letters", iExpirePeriod, L"year", 22, L"", true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    if (GetParam().CryptoPro && !C.CryptoProToo) continue;
    ASSERT_TRUE(WriteText(RequestFile, "kept"));
    Set(C.Index, C.Value);
    EXPECT_EQ(Generate(), C.Code);
    EXPECT_EQ(ReadText(RequestFile), "kept");
    EXPECT_FALSE(ContainerExists(CN));
    Set(C.Index, C.Restore);
  }
}

TEST_P(CapiEngineKeyGen, ATakenContainerNameIsRetriedUnderTheNextNumber) {
  ASSERT_TRUE(MakeContainer(CN));
  ASSERT_TRUE(MakeContainer(CN + L" 1"));
  ASSERT_EQ(Generate(), 0);
  EXPECT_TRUE(Contains(OpensslView(), "verify OK"));
  // The new key went into the first free name; the taken ones stay empty.
  HCRYPTPROV H = 0;
  ASSERT_TRUE(CryptAcquireContextW(&H, (CN + L" 2").c_str(), kRsaProvider, PROV_RSA_FULL, 0));
  HCRYPTKEY K = 0;
  EXPECT_TRUE(CryptGetUserKey(H, AT_KEYEXCHANGE, &K));
  if (K) CryptDestroyKey(K);
  CryptReleaseContext(H, 0);
  ASSERT_TRUE(CryptAcquireContextW(&H, CN.c_str(), kRsaProvider, PROV_RSA_FULL, 0));
  EXPECT_FALSE(CryptGetUserKey(H, AT_KEYEXCHANGE, &K));
  CryptReleaseContext(H, 0);
}

TEST_P(CapiEngineKeyGen, AFixedNameThatIsTakenIsRefusedAtOnce) {
  ASSERT_TRUE(MakeContainer(CN));
  ASSERT_TRUE(WriteText(RequestFile, "kept"));
  Set(iContainerLocation, L"ZUX_NAME:" + CN);
  EXPECT_EQ(static_cast<uint32_t>(Generate()), static_cast<uint32_t>(NTE_EXISTS));
  EXPECT_EQ(ReadText(RequestFile), "kept");
  EXPECT_FALSE(ContainerExists(CN + L" 1"));
}

TEST_P(CapiEngineKeyGen, ARequestFileThatCannotBeWrittenGives14) {
  Set(iRequestFile, Scratch.Dir() + L"missing\\folder\\new.req");
  EXPECT_EQ(Generate(), 14);
  EXPECT_FALSE(FileExists(Scratch.Dir() + L"missing\\folder\\new.req"));
}

// ExportObject type 11: the request of a new key pair as text with a zero
// (6200 bytes asked for), and with flag 2 the token's identifier in front:
// base64 of the identifier, CR LF, base64 of the request text.
TEST_P(CapiEngineKeyGen, RequestForANewKeyThroughExportObject) {
  auto Export = [&](int32_t Flags, char* Out, int32_t& Size) {
    return Host.Call<int32_t>("ExportObject", E, 11, nullptr, 0, Flags, Out, &Size);
  };
  int32_t Size = -1;
  ASSERT_EQ(Export(0, nullptr, Size), 0);
  EXPECT_EQ(Size, 6200);
  std::vector<char> Small(6199, 'x');
  Size = static_cast<int32_t>(Small.size());
  EXPECT_EQ(Export(0, Small.data(), Size), 5);
  EXPECT_EQ(Size, 6200);
  EXPECT_EQ(std::string(Small.begin(), Small.end()), std::string(Small.size(), 'x'));
  EXPECT_FALSE(ContainerExists(CN, GetParam().Provider));

  std::vector<char> Out(6200, 'x');
  Size = static_cast<int32_t>(Out.size());
  ASSERT_EQ(Export(0, Out.data(), Size), 0);
  const std::string Request(Out.data());
  EXPECT_EQ(Size, static_cast<int32_t>(Request.size()));
  std::string Text;
  ASSERT_EQ(Peer.Run("req -in '" + PutRequest(Peer, Request, "t11.pem") + "' -verify -noout -subject", &Text), 0) << Text;
  EXPECT_TRUE(Contains(Text, "verify OK")) << Text;
  EXPECT_TRUE(Contains(Text, std::string(CN.begin(), CN.end()))) << Text;

  // Flag 2: the next free name, the identifier pair.
  std::fill(Out.begin(), Out.end(), 'x');
  Size = static_cast<int32_t>(Out.size());
  ASSERT_EQ(Export(2, Out.data(), Size), 0);
  const std::string Pair(Out.data());
  const size_t Break = Pair.find("\r\n");
  ASSERT_NE(Break, std::string::npos) << Pair;
  Peer.Write("t11.b64", TBuf(Pair.begin() + static_cast<ptrdiff_t>(Break) + 2, Pair.end()));
  ASSERT_EQ(Peer.Run("base64 -d -A -in '" + Peer.UnixPath("t11.b64") + "' -out '" + Peer.UnixPath("t11.txt") + "'", &Text),
            0)
      << Text;
  const TBuf Inner = Peer.Read("t11.txt");
  ASSERT_EQ(Peer.Run("req -in '" + PutRequest(Peer, std::string(Inner.begin(), Inner.end()), "t11b.pem") +
                         "' -verify -noout",
                     &Text),
            0)
      << Text;
  EXPECT_TRUE(ContainerExists(CN + L" 1", GetParam().Provider));
}

INSTANTIATE_TEST_SUITE_P(Engines, CapiEngineKeyGen, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<TEngineKind>& I) { return std::string(I.param.Name); });

// Key lengths by provider type: the RSA/AES provider (type 24, the one that
// signs with SHA-2) makes a 2048-bit key whose request openssl accepts as
// such; a GOST provider type (rsaenh under a GOST name) keeps its 512/1024
// rule and refuses 2048 before any container is made.
TEST(CapiEngineKeyLength, RsaAesProviderTakes2048BitsGostTypesDoNot) {
  const struct {
    const wchar_t* Provider;
    DWORD Type;
    const wchar_t* Length;
    int32_t Code;
  } Cases[] = {
      {L"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, L"2048", 0},
      {L"SB Keygen GOST Provider", 80, L"2048", 13},
  };
  TCapiHost Host;
  ASSERT_NE(Host.Module(), nullptr);
  OpensslPeer Peer;
  TScratch Scratch{L"keylength"};
  const std::wstring CN = L"sbklen_" + Pid(), RequestFile = Scratch.Dir() + L"new.req";
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(C.Provider)));
    TCapiHost::Engine E = Host.Create(L"Ms Crypto API 2.0");
    ASSERT_NE(E, nullptr);
    const std::pair<int32_t, std::wstring> Params[] = {
        {iProvider, C.Provider},    {iUserUID, L"nobody"},   {iKeyLength, C.Length},
        {iCN, CN},                  {iCountry, L"RU"},       {iRequestFile, RequestFile},
        {iRequestType, L"1.2.840.113549.1.1.11"}, {iUIDLocation, L"CN"}, {iContainerLocation, L"CN"},
    };
    for (const auto& [Index, Value] : Params) {
      EXPECT_EQ(Host.SetParam(E, Index + 1, Value), 0) << Index;
    }
    ASSERT_TRUE(WriteText(RequestFile, "kept"));
    EXPECT_EQ(Host.Call<int32_t>("GenerateNewSEK", E), C.Code);
    EXPECT_EQ(ContainerExists(CN, C.Provider, C.Type), C.Code == 0);
    if (C.Code == 0) {
      std::string Text;
      EXPECT_EQ(Peer.Run("req -in '" + PutRequest(Peer, ReadText(RequestFile), "len.pem") + "' -verify -noout -text",
                         &Text),
                0)
          << Text;
      EXPECT_TRUE(Contains(Text, "verify OK")) << Text;
      EXPECT_TRUE(Contains(Text, "Public-Key: (2048 bit)")) << Text;
      EXPECT_TRUE(Contains(Text, "sha256WithRSAEncryption")) << Text;
    } else {
      EXPECT_EQ(ReadText(RequestFile), "kept");
    }
    DeleteContainer(CN, C.Provider, C.Type);
    Host.Done(E);
  }
}

}  // namespace
