// The token data types of engine_capi.dll through the exports: the serial of
// the token that holds the user's key (33), the key device and reader named
// in a signature (10, 52) and the search for the container of a certificate
// (62). The key "sits on a token" the way a token provider shows it: its
// container has the token's device name ("SCARD\RUTOKEN_..._<serial>\..."),
// which rsaenh (registered in the test prefix as "GOST R 34.10-2001 Rutoken
// CSP") answers as the unique container name. The eToken serial comes from
// the stand-in eTPKCS11.dll.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "OpensslPeer.h"
#include "PkiEngineTest.h"
#include "TestPki.h"

namespace {

using namespace engine_test;

const wchar_t kRutokenProvider[] = L"GOST R 34.10-2001 Rutoken CSP";
const char kRutokenProviderA[] = "GOST R 34.10-2001 Rutoken CSP";

std::wstring ProgramFolder() {
  wchar_t Buf[MAX_PATH];
  const DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  std::wstring P(Buf, N);
  return P.substr(0, P.find_last_of(L'\\') + 1);
}

// The stand-in eTPKCS11.dll on the search path (or not) and its slots, for
// the life of the object.
class TPkcs11OnPath {
 public:
  TPkcs11OnPath(bool OnPath, const wchar_t* Slots) {
    std::vector<wchar_t> Buf(32767);
    const DWORD N = GetEnvironmentVariableW(L"PATH", Buf.data(), static_cast<DWORD>(Buf.size()));
    FOldPath.assign(Buf.data(), N);
    if (OnPath) SetEnvironmentVariableW(L"PATH", (ProgramFolder() + L"etpkcs11;" + FOldPath).c_str());
    SetEnvironmentVariableW(L"SB_PKCS11_SLOTS", Slots);
  }
  ~TPkcs11OnPath() {
    SetEnvironmentVariableW(L"PATH", FOldPath.c_str());
    SetEnvironmentVariableW(L"SB_PKCS11_SLOTS", nullptr);
  }

 private:
  std::wstring FOldPath;
};

std::string Text(const TBuf& B, size_t Size) { return std::string(B.begin(), B.begin() + static_cast<ptrdiff_t>(Size)); }

class CapiTokenTypes : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    Pid = std::to_string(GetCurrentProcessId());
    Root = P.Dir + L"token_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CA = Root + L"ca\\";
    Abonents = Root + L"ab\\";
    for (const std::wstring& D : {Root, CA, Abonents}) CreateDirectoryW(D.c_str(), nullptr);
    ASSERT_TRUE(WriteBytes(CA + L"root.cer", P.RootDer));
    ASSERT_TRUE(WriteBytes(CA + L"inter.cer", P.InterDer));
    // One RSA key for every token container; its private key blob is the
    // PVK file without its 24-byte header.
    std::string Out;
    ASSERT_EQ(Peer.Run("genrsa -out tok.key 1024", &Out), 0) << Out;
    ASSERT_EQ(Peer.Run("rsa -in tok.key -outform PVK -pvk-none -out tok.pvk", &Out), 0) << Out;
    const TBuf Pvk = Peer.Read("tok.pvk");
    ASSERT_GT(Pvk.size(), 24u);
    KeyBlob.assign(Pvk.begin() + 24, Pvk.end());
  }
  void TearDown() override {
    TCapiPkiEngineTest::TearDown();
    for (const std::string& C : Containers) DeleteTokenContainer(C);
    if (!Root.empty()) RemoveTree(Root);
  }

  // A device name of this process: "SCARD\<Kind>_P<pid>_<Serial>\K".
  std::string Device(const std::string& Kind, const std::string& Serial) const {
    return "SCARD\\" + Kind + "_P" + Pid + "_" + Serial + "\\K";
  }

  // The token's container with the test key, and the test CA's certificate
  // for it whose common name is the container name. Answers the DER.
  TBuf MakeTokenKey(const std::string& Container) {
    DeleteTokenContainer(Container);
    Containers.push_back(Container);
    HCRYPTPROV Prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&Prov, Container.c_str(), kRutokenProviderA, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    if (Prov == 0) return {};
    HCRYPTKEY Key = 0;
    EXPECT_TRUE(CryptImportKey(Prov, KeyBlob.data(), static_cast<DWORD>(KeyBlob.size()), 0, 0, &Key))
        << std::hex << GetLastError();
    if (Key != 0) CryptDestroyKey(Key);
    CryptReleaseContext(Prov, 0);
    // openssl's subject text takes a backslash as "\\".
    std::string Subject;
    for (char c : Container) Subject += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string Dir = TestPki().UnixDir;
    std::string Out;
    EXPECT_EQ(Peer.Run("req -new -key tok.key -subj '/CN=" + Subject + "' -out tok.csr", &Out), 0) << Out;
    EXPECT_EQ(Peer.Run("x509 -req -in tok.csr -CA " + Dir + "inter.pem -CAkey " + Dir + "inter.key -set_serial " +
                           Pid + std::to_string(++Serial) + " -days 30 -outform DER -out tok.cer",
                       &Out),
              0)
        << Out;
    return Peer.Read("tok.cer");
  }

  // An engine of the token provider whose user is the key of Container
  // (found by the common name of its certificate).
  TCapiHost::Engine TokenEngine(const std::string& Container) {
    const TBuf Der = MakeTokenKey(Container);
    if (Der.empty()) return nullptr;
    const std::wstring CertFile = Root + std::to_wstring(Serial) + L".cer";
    if (!WriteBytes(CertFile, Der)) return nullptr;
    TCapiHost::Engine X = MakeEngine();
    if (X == nullptr) return nullptr;
    Host.SetParam(X, kProvider, kRutokenProvider);
    Host.SetParam(X, kUserUID, std::wstring(Container.begin(), Container.end()));
    Host.SetParam(X, kUserCertFile, CertFile);
    Host.SetParam(X, kCADir, CA);
    Host.SetParam(X, kAbonentsDir, Abonents);
    Host.SetParam(X, kHash, L"SHA1");
    Host.SetParam(X, kUIDLocation, L"CN");
    Host.SetParam(X, kContainerLocation, L"CN");
    LastCert = Der;
    return X;
  }

  // rsaenh keeps a container under the registry key of its name: the parts
  // of a device name become nested keys, removed here when empty.
  static void DeleteTokenContainer(const std::string& Container) {
    HCRYPTPROV Prov = 0;
    CryptAcquireContextA(&Prov, Container.c_str(), kRutokenProviderA, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    std::string Key = "Software\\Wine\\Crypto\\RSA\\" + Container;
    for (size_t P = Key.rfind('\\'); P != std::string::npos && Key.size() > 25; P = Key.rfind('\\')) {
      RegDeleteKeyA(HKEY_CURRENT_USER, Key.c_str());
      Key.resize(P);
    }
  }

  int32_t Export(TCapiHost::Engine X, int32_t Type, const TBuf& Param, int32_t Flags, void* Out, int32_t& Size) {
    return Host.Call<int32_t>("ExportObject", X, Type, Param.empty() ? nullptr : const_cast<uint8_t*>(Param.data()),
                              static_cast<int32_t>(Param.size()), Flags, Out, &Size);
  }
  std::string Error(TCapiHost::Engine X, int32_t Code) { return testing::PrintToString(Host.ErrorText(X, Code)); }

  OpensslPeer Peer;
  std::string Pid;
  std::wstring Root, CA, Abonents;
  TBuf KeyBlob, LastCert;
  int Serial = 0;
  std::vector<std::string> Containers;
};

// Type 33 answers the serial of the token that holds the user's key: from
// the Rutoken device name, from PKCS#11 for an eToken, from the eToken's
// device name when PKCS#11 is missing, and 84 with the token error when
// neither tells it.
TEST_F(CapiTokenTypes, TokenSerialOfTheUsersKey) {
  // rsaenh has no reader parameter (docs/wine.md), so the reader slot of an
  // eToken key is -1 here; the stand-in answers that slot.
  const wchar_t kSlots[] = L"4294967295=0099887766;0=0011111111";
  struct {
    const char* Name;
    std::string Device;
    bool Pkcs11OnPath;
    int32_t Result;
    std::string Serial;
  } Cases[] = {
      {"Rutoken: the device name", Device("RUTOKEN_ECP", "00AB12"), true, 0, "AB12"},
      {"eToken: PKCS#11", Device("ETOKEN_JAVA", "00ABC"), true, 0, "99887766"},
      {"eToken without PKCS#11: the device name", Device("ETOKEN_JAVA", "00ABC"), false, 0, "ABC"},
      {"eToken without PKCS#11 and serial", Device("ETOKEN_JAVA", "000"), false, 84, ""},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPkcs11OnPath Pkcs11(C.Pkcs11OnPath, kSlots);
    TCapiHost::Engine X = TokenEngine(C.Device);
    ASSERT_NE(X, nullptr);
    int32_t Query = -7;
    const int32_t r = Export(X, 33, {}, 0, nullptr, Query);
    ASSERT_EQ(r, C.Result) << Error(X, r);
    if (r != 0) {
      // The text of 84 shows the token error: no PKCS#11 library (-1).
      EXPECT_NE(Host.ErrorText(X, 84).find(L"-1"), std::wstring::npos) << Error(X, 84);
      continue;
    }
    const int32_t Need = static_cast<int32_t>(C.Serial.size());
    EXPECT_EQ(Query, Need);
    // Bytes without a zero; a short buffer gets the needed size and nothing.
    TBuf Small(Need + 8, 0xCC);
    int32_t Size = Need - 1;
    EXPECT_EQ(Export(X, 33, {}, 0, Small.data(), Size), -1);
    EXPECT_EQ(Size, Need);
    EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t B) { return B == 0xCC; }));
    TBuf Exact(Need + 1, 0xCC);
    Size = Need;
    ASSERT_EQ(Export(X, 33, {}, 0, Exact.data(), Size), 0);
    EXPECT_EQ(Size, Need);
    EXPECT_EQ(Text(Exact, Size), C.Serial);
    EXPECT_EQ(Exact[Need], 0xCC);
  }
}
}  // namespace
