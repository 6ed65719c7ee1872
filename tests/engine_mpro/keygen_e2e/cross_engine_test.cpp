// Public-key transfers crossing the two engine libraries, as a host that
// loads both passes them on: engine_capi.dll (the CryptoAPI engine with the
// test PKI's user key in Wine's RSA provider) and engine_mpro.dll (Alice's
// key in the toolkit stand-in). Each side knows the other's signer
// certificate and CA chain, reads the other's transfer with its signature
// checked, and refuses it when it does not know the signer. The CryptoAPI
// engine checks a signer's chain up to a root of the system store, so Alice
// gets a certificate of that side's CA for her stand-in key, and signs with
// SHA-1, which that engine's RSA provider verifies.
#include <algorithm>

#include "../../engine_capi/engine/CapiHost.h"
#include "../../engine_capi/engine/EngineTestUtil.h"
#include "MproTransferHost.h"
#include "TestPki.h"

namespace {

using namespace mprotransfer;

constexpr int32_t kCapiTransferSize = 46088;

const TTestPki& CapiPki() { return ::TestPki(); }

class CrossEngineTransfers : public MproTransferTest {
 protected:
  static void SetUpTestSuite() {
    if (CapiPki().Ok) InstallUserCertInMyStore();
  }
  void SetUp() override {
    MproTransferTest::SetUp();
    const TTestPki& P = CapiPki();
    ASSERT_TRUE(P.Ok) << P.Error;
    ASSERT_NE(Capi.Module(), nullptr);
    // The CryptoAPI engine's folders: its own chain and Alice's CA, and the
    // correspondents' certificates with Alice's.
    Root = mprotest::NewTempFolder(L"cross");
    CapiCA = Root + L"ca\\";
    CapiAb = Root + L"ab\\";
    ASSERT_TRUE(CreateDirectoryPath(CapiCA) && CreateDirectoryPath(CapiAb));
    ASSERT_TRUE(engine_test::WriteBytes(CapiCA + L"root.cer", P.RootDer));
    ASSERT_TRUE(engine_test::WriteBytes(CapiCA + L"inter.cer", P.InterDer));
    ASSERT_TRUE(engine_test::WriteBytes(CapiAb + L"user.cer", P.UserDer));
    C = NewCapi(CapiAb);
    ASSERT_NE(C, nullptr);
    // Alice's key certified by the CryptoAPI side's intermediate CA as well,
    // so that her signatures chain to a root the system trusts.
    const std::string Serial = std::to_string(GetCurrentProcessId()) + "77";
    ASSERT_TRUE(K.Openssl("x509 -req -in alice.req -CA " + P.UnixDir + "inter.pem -CAkey " + P.UnixDir +
                          "inter.key -set_serial " + Serial + " -days 2 -extfile user.ext -outform DER -out alice_capi_" +
                          Serial + ".cer"))
        << K.Error;
    AliceCapi = K.Read("alice_capi_" + Serial + ".cer");
    ASSERT_FALSE(AliceCapi.empty());
    // The Message-PRO engine's own folders: Alice and Carol, both CA chains.
    MproPub = Root + L"mpro_pub\\";
    MproCA = Root + L"mpro_ca\\";
    ASSERT_TRUE(CreateDirectoryPath(MproPub) && CreateDirectoryPath(MproCA));
    ASSERT_TRUE(engine_test::WriteBytes(MproPub + L"alice.cer", AliceCapi));
    ASSERT_TRUE(engine_test::WriteBytes(MproPub + L"carol.cer", FileBytes(K.PubDir + L"carol.cer")));
    ASSERT_TRUE(engine_test::WriteBytes(MproCA + L"ca.cer", K.Read("ca.cer")));
    ASSERT_TRUE(engine_test::WriteBytes(MproCA + L"root.cer", P.RootDer));
    ASSERT_TRUE(engine_test::WriteBytes(MproCA + L"inter.cer", P.InterDer));
    M = AliceOfCapiCA();
  }
  // Alice's engine object with her certificate of the CryptoAPI side's CA.
  // The CryptoAPI engine's RSA provider hashes with SHA-1.
  Engine AliceOfCapiCA() {
    Engine X = AliceEngine();
    Host.SetParam(X, pCurrentCert, MproPub + L"alice.cer");
    Host.SetParam(X, pCertDir, MproPub);
    Host.SetParam(X, pCADir, MproCA);
    Host.SetParam(X, pDigest, L"SHA1");
    return X;
  }
  void TearDown() override {
    for (TCapiHost::Engine X : CapiMade) Capi.Done(X);
    MproTransferTest::TearDown();
  }
  // A CryptoAPI engine object of the test PKI's user with this test's folders.
  TCapiHost::Engine NewCapi(const std::wstring& Abonents) {
    const TTestPki& P = CapiPki();
    TCapiHost::Engine X = Capi.Create();
    if (X == nullptr) return X;
    CapiMade.push_back(X);
    Capi.SetParam(X, engine_test::kProvider, P.ProvName);
    Capi.SetParam(X, engine_test::kUserUID, P.UserUID);
    Capi.SetParam(X, engine_test::kUserCertFile, P.Dir + L"user.cer");
    Capi.SetParam(X, engine_test::kCADir, CapiCA);
    Capi.SetParam(X, engine_test::kAbonentsDir, Abonents);
    Capi.SetParam(X, engine_test::kHash, L"SHA1");
    Capi.SetParam(X, engine_test::kUIDLocation, P.UidLocation);
    Capi.SetParam(X, engine_test::kContainerLocation, L"SYS_REF");
    return X;
  }
  // The CryptoAPI user's certificate as that engine's transfer.
  std::string CapiSelfTransfer() {
    std::string T(kCapiTransferSize, '\0');
    const int32_t R = Capi.Call<int32_t>("ExcludeSelfPublicKeyTransfer", C, T.data());
    EXPECT_EQ(R, 0) << mprotest::Narrow(Capi.ErrorText(C, R));
    T.resize(std::strlen(T.c_str()));
    return T;
  }
  std::wstring CapiUIDOf(std::string T, int32_t& R) {
    std::vector<wchar_t> UID(1100, 0);
    R = Capi.Call<int32_t>("GetUIDByPublicKeyTransfer", C, T.data(), UID.data());
    return UID.data();
  }
  // A Message-PRO engine object of Alice whose folders also hold the
  // CryptoAPI user's certificate and chain (folders of their own: a binding
  // object reads its folders once).
  Engine MproKnowingCapiUser() {
    const TTestPki& P = CapiPki();
    const std::wstring Pub = Root + L"mpro_pub2\\", CA = Root + L"mpro_ca2\\";
    EXPECT_TRUE(CreateDirectoryPath(Pub) && CreateDirectoryPath(CA));
    for (const wchar_t* N : {L"alice.cer", L"carol.cer"})
      EXPECT_TRUE(engine_test::WriteBytes(Pub + N, FileBytes(K.PubDir + N)));
    EXPECT_TRUE(engine_test::WriteBytes(Pub + L"capi_user.cer", P.UserDer));
    EXPECT_TRUE(engine_test::WriteBytes(CA + L"ca.cer", K.Read("ca.cer")));
    EXPECT_TRUE(engine_test::WriteBytes(CA + L"root.cer", P.RootDer));
    EXPECT_TRUE(engine_test::WriteBytes(CA + L"inter.cer", P.InterDer));
    Engine X = AliceEngine();
    Host.SetParam(X, pCertDir, Pub);
    Host.SetParam(X, pCADir, CA);
    return X;
  }

  TCapiHost Capi;
  std::vector<TCapiHost::Engine> CapiMade;
  Engine C = nullptr, M = nullptr;
  std::wstring Root, CapiCA, CapiAb, MproPub, MproCA;
  Bytes AliceCapi;
};

// engine_capi's transfer (the 13828-byte CryptoAPI block) read by
// engine_mpro: its name and its certificate, the signature checked against
// the CryptoAPI user's certificate; unknown to engine_mpro, it is refused.
TEST_F(CrossEngineTransfers, CapiTransferReadByMessagePro) {
  const TTestPki& P = CapiPki();
  const std::string T = CapiSelfTransfer();
  ASSERT_FALSE(T.empty());
  ASSERT_LE(T.size() + 1, static_cast<size_t>(kTransferSize)) << "it fits engine_mpro's transfer size";

  int32_t R = 0;
  UIDOf(M, T, R);
  EXPECT_NE(R, 0) << "a signer engine_mpro does not know";

  Engine Fresh = MproKnowingCapiUser();
  EXPECT_EQ(UIDOf(Fresh, T, R), P.UserUID);
  ASSERT_EQ(R, 0) << mprotest::Narrow(Host.ErrorText(Fresh, R));
  const Bytes Content = ContentOf(Fresh, T, R);
  ASSERT_EQ(R, 0);
  void* Der = nullptr;
  int32_t DerLen = 0;
  ASSERT_TRUE(PemToDer(reinterpret_cast<const char*>(Content.data()), static_cast<int32_t>(Content.size()), Der, DerLen));
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(Der), static_cast<uint8_t*>(Der) + DerLen), P.UserDer);
  std::free(Der);
  // Saved as a file of the Message-PRO engine.
  std::string Copy = T;
  ASSERT_EQ(Host.Call<int32_t>("SavePublicKeyFromTransfer", Fresh, Root.c_str(), Copy.data()), 0);
  EXPECT_EQ(NoTrailingBreaks(FileBytes(Root + L"Tmp_cert.pem")), NoTrailingBreaks(Content));
}

// engine_mpro's transfers (plain and device block) read by engine_capi:
// GetUIDByPublicKeyTransfer names Alice, IncludePublicKeyTransfer stores her
// certificate under her UID; a CryptoAPI engine that does not know Alice
// refuses them and stores nothing.
TEST_F(CrossEngineTransfers, MessageProTransferReadByCapi) {
  std::string Plain(kTransferSize, '\0');
  ASSERT_EQ(Host.Call<int32_t>("ExcludeSelfPublicKeyTransfer", M, Plain.data()), 0);
  Plain.resize(std::strlen(Plain.c_str()));
  Engine Device = AliceOfCapiCA();
  Host.SetParam(Device, pHardwareDigest, L"1");
  int32_t R = -1;
  const std::string Visual = TransferOfBuffer(Device, AliceCapi, R);
  ASSERT_EQ(R, 0);

  for (const std::string* T : {static_cast<const std::string*>(&Plain), &Visual}) {
    SCOPED_TRACE(T == &Plain ? "plain" : "device");
    std::string Copy = *T;
    EXPECT_NE(Capi.Call<int32_t>("IncludePublicKeyTransfer", C, Copy.data()), 0) << "Alice is not known yet";
    EXPECT_EQ(engine_test::FileNames(CapiAb), std::vector<std::wstring>{L"user.cer"});
  }
  // An engine object whose correspondents' folder holds Alice (a folder of
  // its own: a binding object reads its folder once).
  const std::wstring Knows = Root + L"ab2\\";
  ASSERT_TRUE(CreateDirectoryPath(Knows));
  ASSERT_TRUE(engine_test::WriteBytes(Knows + L"user.cer", CapiPki().UserDer));
  ASSERT_TRUE(engine_test::WriteBytes(Knows + L"known_alice.cer", AliceCapi));
  C = NewCapi(Knows);
  ASSERT_NE(C, nullptr);
  for (const std::string* T : {static_cast<const std::string*>(&Plain), &Visual}) {
    SCOPED_TRACE(T == &Plain ? "plain" : "device");
    EXPECT_EQ(CapiUIDOf(*T, R), L"Alice");
    EXPECT_EQ(R, 0) << mprotest::Narrow(Capi.ErrorText(C, R));
    std::string Copy = *T;
    ASSERT_EQ(Capi.Call<int32_t>("IncludePublicKeyTransfer", C, Copy.data()), 0)
        << mprotest::Narrow(Capi.ErrorText(C, R));
    const std::vector<std::wstring> Names = engine_test::FileNames(Knows);
    ASSERT_EQ(Names.size(), 3u) << "one file more";
    const auto New = std::find_if(Names.begin(), Names.end(), [](const std::wstring& N) {
      return N != L"user.cer" && N != L"known_alice.cer";
    });
    ASSERT_NE(New, Names.end());
    EXPECT_EQ(*New, L"Alice.cer") << "stored under the block's name";
    const Bytes Stored = FileBytes(Knows + *New);
    void* Der = nullptr;
    int32_t DerLen = 0;
    const bool Pem = PemToDer(reinterpret_cast<const char*>(Stored.data()), static_cast<int32_t>(Stored.size()), Der, DerLen);
    const Bytes Got = Pem ? Bytes(static_cast<uint8_t*>(Der), static_cast<uint8_t*>(Der) + DerLen) : Stored;
    std::free(Der);
    EXPECT_EQ(Got, AliceCapi);
    DeleteFileW((Knows + *New).c_str());
  }
}

}  // namespace
