// The CryptoPro engine ("CryptoPro CSP/1.1") of engine_capi.dll through the
// exports: its keyed operations need "Crypto-Pro Cryptographic Service
// Provider" (9 without it) and sign and verify with Wine's RSA provider
// registered under that name in the test prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../binding/BindingTestUtil.h"
#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "TestPki.h"

namespace {

using namespace engine_test;

const wchar_t kCryptoProName[] = L"CryptoPro CSP/1.1";
const wchar_t kProviderName[] = L"Crypto-Pro Cryptographic Service Provider";

// For its life, this process sees an empty HKEY_LOCAL_MACHINE: no provider
// is registered (other test processes of the prefix are not affected).
class TNoProvidersInThisProcess {
 public:
  TNoProvidersInThisProcess() {
    FPath = L"Software\\SignbridgeTests\\EmptyMachine" + std::to_wstring(GetCurrentProcessId());
    if (RegCreateKeyExW(HKEY_CURRENT_USER, FPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &FKey, nullptr) == 0)
      FOk = RegOverridePredefKey(HKEY_LOCAL_MACHINE, FKey) == ERROR_SUCCESS;
  }
  ~TNoProvidersInThisProcess() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (FKey != nullptr) RegCloseKey(FKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, FPath.c_str());
  }
  bool Ok() const { return FOk; }

 private:
  std::wstring FPath;
  HKEY FKey = nullptr;
  bool FOk = false;
};

class CapiCryptoProEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Host.Module(), nullptr);
    E = Host.Create(kCryptoProName);
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override { Host.Done(E); }
  void SetUpForThePki() {
    const TTestPki& P = TestPki();
    Folder = P.Dir + L"cpro_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(Folder.c_str(), nullptr);
    CopyFileW((P.Dir + L"root.cer").c_str(), (Folder + L"root.cer").c_str(), FALSE);
    CopyFileW((P.Dir + L"inter.cer").c_str(), (Folder + L"inter.cer").c_str(), FALSE);
    Host.SetParam(E, kCpUserUID, P.UserUID);
    Host.SetParam(E, kCpUserCertFile, P.Dir + L"user.cer");
    Host.SetParam(E, kCpCADir, Folder);
    Host.SetParam(E, kCpAbonentsDir, Folder);
    Host.SetParam(E, kCpHash, L"SHA1");
    Host.SetParam(E, kCpEncrypt, L"3des");
    Host.SetParam(E, kCpUIDLocation, L"");  // used as "CN"
    Host.SetParam(E, kCpContainerLocation, L"sys_ref");  // used upper-cased
  }
  void RemoveFolder() {
    if (Folder.empty()) return;
    for (const wchar_t* F : {L"root.cer", L"inter.cer"}) DeleteFileW((Folder + F).c_str());
    RemoveDirectoryW(Folder.c_str());
  }
  int32_t Sign(const TBuf& Data, TBuf& Signature) {
    Signature.assign(Host.Call<int32_t>("GetMaxSignatureLength", E), 0);
    int32_t Size = static_cast<int32_t>(Signature.size());
    wchar_t UID[] = L"";
    const int32_t r = Host.Call<int32_t>("SignData", E, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), Signature.data(), &Size, UID);
    Signature.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }
  int32_t Verify(const TBuf& Data, const TBuf& Signature, std::wstring& Signer) {
    std::vector<wchar_t> UID(Host.Call<int32_t>("GetMaxReportSize", E), L'\0');
    const int32_t r = Host.Call<int32_t>("VerifyData", E, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), const_cast<uint8_t*>(Signature.data()),
                                         static_cast<int32_t>(Signature.size()), UID.data());
    Signer = UID.data();
    return r;
  }

  TCapiHost Host;
  TCapiHost::Engine E = nullptr;
  std::wstring Folder;
};

TEST_F(CapiCryptoProEngine, KeyedOperationsAnswer9WithoutTheProvider) {
  TNoProvidersInThisProcess NoProviders;
  ASSERT_TRUE(NoProviders.Ok());
  TBuf Data(64, 1), Signature;
  EXPECT_EQ(Sign(Data, Signature), 9);
  std::wstring Signer;
  EXPECT_EQ(Verify(Data, TBuf(100, 2), Signer), 9);
  std::vector<wchar_t> UID(256, L'#');
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, UID.data()), 9);
  std::vector<wchar_t> Text(255, L'#');
  Host.Call<void>("GetCryptoErrorString", E, 9, Text.data());
  EXPECT_EQ(std::wstring(Text.data()), L"Указанный крипто-провайдер не найден");
}

TEST_F(CapiCryptoProEngine, SignsAndVerifiesWithTheProviderRegistered) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  InstallUserCertInMyStore();
  // Wine's RSA provider under the CryptoPro provider's name (the test prefix has it).
  ExpectProviderAlias(kProviderName, PROV_RSA_FULL);
  SetUpForThePki();
  const std::string S = "CryptoPro engine: a payment order to sign";
  const TBuf Data(S.begin(), S.end());
  TBuf Signature;
  const int32_t r = Sign(Data, Signature);
  ASSERT_EQ(r, 0) << testing::PrintToString(Host.ErrorText(E, r));
  std::wstring Signer;
  EXPECT_EQ(Verify(Data, Signature, Signer), 0);
  // The empty "User UID Location" is used as "CN".
  EXPECT_EQ(Signer, L"Иванов Иван Иванович");
  // Verification rewrites "Include signer cert in sign" at its place in the
  // shorter list.
  EXPECT_EQ(Host.Param(E, kCpIncludeSignerCert), L"YES");
  EXPECT_EQ(Host.Param(E, kCpUIDLocation), L"");
  TBuf Changed = Data;
  Changed[0] ^= 1;
  EXPECT_NE(Verify(Changed, Signature, Signer), 0);

  // A location in small letters is used in capitals: "sn" is the serial number.
  Host.SetParam(E, kCpUIDLocation, L"sn");
  EXPECT_EQ(Verify(Data, Signature, Signer), 0);
  EXPECT_EQ(Signer, L"1001");
  RemoveFolder();
}

}  // namespace
