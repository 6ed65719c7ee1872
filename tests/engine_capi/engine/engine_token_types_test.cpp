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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../common/DamagedCopies.h"
#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "OpensslPeer.h"
#include "PkiEngineTest.h"
#include "TestPki.h"
#include "../../common/DebugPrint.h"
#include "../../common/RunAlone.h"

namespace {

using namespace engine_test;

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
    Host.Call<void>("SetCryptDebugCallBackProc", &PrintDebug);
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
    // The library keeps the key it signed with after its engine objects are
    // gone; under Wine a context released after the delete below would write
    // the container back (docs/wine.md).
    Host.Unload();
    // A test leaves no container behind, nor the registry keys of its path.
    for (const std::string& C : Containers) {
      DeleteTokenContainer(C);
      const std::string Key = "Software\\Wine\\Crypto\\RSA\\" + C.substr(0, C.rfind('\\'));
      HKEY H = nullptr;
      EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, Key.c_str(), 0, KEY_READ, &H), ERROR_SUCCESS) << Key;
      if (H != nullptr) RegCloseKey(H);
    }
    if (!Root.empty()) RemoveTree(Root);
  }

  // A device name of this process: "SCARD\<Kind>_P<pid>_<Serial>\K".
  std::string Device(const std::string& Kind, const std::string& Serial) const {
    return "SCARD\\" + Kind + "_P" + Pid + "_" + Serial + "\\K";
  }

  // The test CA's certificate for the test key with the common name CN, and
  // the key in the token provider's container of that name. Answers the DER.
  TBuf MakeTokenKey(const std::string& CN) {
    // openssl's subject text takes a backslash as "\\".
    std::string Subject;
    for (char c : CN) Subject += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string Dir = TestPki().UnixDir;
    std::string Out;
    EXPECT_EQ(Peer.Run("req -new -key tok.key -subj '/CN=" + Subject + "' -out tok.csr", &Out), 0) << Out;
    EXPECT_EQ(Peer.Run("x509 -req -in tok.csr -CA " + Dir + "inter.pem -CAkey " + Dir + "inter.key -set_serial " +
                           Pid + std::to_string(++Serial) + " -days 30 -outform DER -out tok.cer",
                       &Out),
              0)
        << Out;
    const TBuf Der = Peer.Read("tok.cer");
    const std::string& Container = CN;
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
    return Der;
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
    Host.SetParam(X, kProvider, L"GOST R 34.10-2001 Rutoken CSP");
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

  // The token provider's container, with the registry keys of its device
  // path (DeleteNestedContainer).
  static void DeleteTokenContainer(const std::string& Container) {
    const std::string Provider = kRutokenProviderA;
    DeleteNestedContainer(std::wstring(Container.begin(), Container.end()),
                          std::wstring(Provider.begin(), Provider.end()).c_str(), PROV_RSA_FULL);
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

// A signed message of Data with the key-device attribute Device (its text
// and a zero byte), signed with the key of Container for the certificate Der.
TBuf SignedWithDevice(const std::string& Container, const TBuf& Der, const std::string& Device, const TBuf& Data) {
  PCCERT_CONTEXT Cert = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
  HCRYPTPROV Prov = 0;
  if (Cert == nullptr || !CryptAcquireContextA(&Prov, Container.c_str(), kRutokenProviderA, PROV_RSA_FULL, 0)) {
    ADD_FAILURE() << "no signer: " << std::hex << GetLastError();
    if (Cert) CertFreeCertificateContext(Cert);
    return {};
  }
  std::string Octets = Device;
  Octets.push_back('\0');
  CRYPT_DATA_BLOB Text{static_cast<DWORD>(Octets.size()), reinterpret_cast<BYTE*>(Octets.data())};
  DWORD Size = 0;
  CryptEncodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, &Text, nullptr, &Size);
  TBuf Value(Size);
  CryptEncodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, &Text, Value.data(), &Size);
  CRYPT_ATTR_BLOB ValueBlob{Size, Value.data()};
  char Oid[] = "2.5.4.5";
  CRYPT_ATTRIBUTE Attr{Oid, 1, &ValueBlob};
  CMSG_SIGNER_ENCODE_INFO Signer{};
  Signer.cbSize = sizeof Signer;
  Signer.pCertInfo = Cert->pCertInfo;
  Signer.hCryptProv = Prov;
  Signer.dwKeySpec = AT_KEYEXCHANGE;
  char Sha1[] = szOID_OIWSEC_sha1;
  Signer.HashAlgorithm.pszObjId = Sha1;
  Signer.cUnauthAttr = 1;
  Signer.rgUnauthAttr = &Attr;
  CERT_BLOB CertBlob{Cert->cbCertEncoded, Cert->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO Info{};
  Info.cbSize = sizeof Info;
  Info.cSigners = 1;
  Info.rgSigners = &Signer;
  Info.cCertEncoded = 1;
  Info.rgCertEncoded = &CertBlob;
  TBuf Out;
  HCRYPTMSG Msg = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &Info, nullptr, nullptr);
  if (Msg != nullptr && CryptMsgUpdate(Msg, Data.data(), static_cast<DWORD>(Data.size()), TRUE)) {
    Size = 0;
    CryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, nullptr, &Size);
    Out.resize(Size);
    if (!CryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, Out.data(), &Size)) Out.clear();
    Out.resize(Out.empty() ? 0 : Size);
  }
  EXPECT_FALSE(Out.empty()) << std::hex << GetLastError();
  if (Msg) CryptMsgClose(Msg);
  CryptReleaseContext(Prov, 0);
  CertFreeCertificateContext(Cert);
  return Out;
}

// Types 10 and 52 name the key device of a signature and the reader in its
// "[reader]:" prefix: the engine's own signature with a key on a token (no
// reader here: rsaenh has no reader parameter, docs/wine.md) and a
// signature whose device text carries a reader.
TEST_F(CapiTokenTypes, KeyDeviceAndReaderOfSignatures) {
  const std::string Container = Device("RUTOKEN_ECP", "00AB12");
  TCapiHost::Engine X = TokenEngine(Container);
  ASSERT_NE(X, nullptr);
  const std::string Content = "Платёжное поручение No 7 signed on a token";
  const TBuf Data(Content.begin(), Content.end());

  // The engine's detached signature (the one that carries the key device);
  // openssl verifies it over the data.
  TBuf Own(1 << 14, 0);
  int32_t OwnSize = static_cast<int32_t>(Own.size());
  int32_t r = Export(X, 61, Data, 0, Own.data(), OwnSize);
  ASSERT_EQ(r, 0) << Error(X, r);
  Own.resize(static_cast<size_t>(OwnSize));
  Peer.Write("own.p7s", Own);
  Peer.Write("own.txt", Data);
  std::string Out;
  ASSERT_EQ(Peer.Run("cms -verify -noverify -binary -inform DER -in own.p7s -content own.txt -out /dev/null", &Out), 0)
      << Out;

  const std::string Reader = "Aladdin Token JC 0";
  const std::string WithReader = "[" + Reader + "]:" + Device("ETOKEN_JAVA", "00ABC");
  const TBuf Made = SignedWithDevice(Container, LastCert, WithReader, Data);
  ASSERT_FALSE(Made.empty());
  struct {
    const char* Name;
    const TBuf& Sign;
    std::string Device, Reader;
  } Cases[] = {
      {"the engine's signature", Own, Container, ""},
      {"a device text with a reader", Made, WithReader, Reader},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Type 10: the whole device text, 8-bit with a zero; 5 when short.
    const int32_t Need = static_cast<int32_t>(C.Device.size()) + 1;
    int32_t Size = -1;
    ASSERT_EQ(Export(X, 10, C.Sign, 0, nullptr, Size), 0);
    EXPECT_EQ(Size, Need);
    TBuf Buf(Need + 8, 0xCC);
    Size = Need - 1;
    EXPECT_EQ(Export(X, 10, C.Sign, 0, Buf.data(), Size), 5);
    EXPECT_EQ(Size, Need);
    EXPECT_TRUE(std::all_of(Buf.begin(), Buf.end(), [](uint8_t B) { return B == 0xCC; }));
    Size = Need;
    ASSERT_EQ(Export(X, 10, C.Sign, 0, Buf.data(), Size), 0);
    EXPECT_EQ(Size, Need - 1);
    EXPECT_EQ(Text(Buf, Need), C.Device + '\0');

    // Type 52: the reader of the prefix; 255 for the query, 23 when short.
    Size = -1;
    ASSERT_EQ(Export(X, 52, C.Sign, 0, nullptr, Size), 0);
    EXPECT_EQ(Size, 255);
    const int32_t ReaderNeed = static_cast<int32_t>(C.Reader.size()) + 1;
    std::fill(Buf.begin(), Buf.end(), 0xCC);
    Size = ReaderNeed - 1;
    EXPECT_EQ(Export(X, 52, C.Sign, 0, Buf.data(), Size), 23);
    EXPECT_EQ(Size, ReaderNeed);
    EXPECT_TRUE(std::all_of(Buf.begin(), Buf.end(), [](uint8_t B) { return B == 0xCC; }));
    Size = ReaderNeed;
    ASSERT_EQ(Export(X, 52, C.Sign, 0, Buf.data(), Size), 0);
    EXPECT_EQ(Size, ReaderNeed - 1);
    EXPECT_EQ(Text(Buf, ReaderNeed), C.Reader + '\0');
  }
  // openssl's signature has no key-device attribute: no device (68), no
  // reader.
  ASSERT_EQ(Peer.Run("cms -sign -binary -nodetach -outform DER -in own.txt -signer " + TestPki().UnixDir +
                         "corr.pem -inkey " + TestPki().UnixDir + "corr.key -md sha1 -out plain.p7m",
                     &Out),
            0)
      << Out;
  const TBuf Plain = Peer.Read("plain.p7m");
  int32_t Size = 64;
  TBuf Buf(64, 0);
  EXPECT_EQ(Export(X, 10, Plain, 0, Buf.data(), Size), 68);
  Size = 64;
  EXPECT_EQ(Export(X, 52, Plain, 0, Buf.data(), Size), 0);
  EXPECT_EQ(Size, 0);
}

// Type 62 searches the installed providers for the container that holds
// the key of a certificate. The search compares key fingerprints, which
// rsaenh does not have (docs/wine.md), so here it answers 103 for the
// token's certificate; the size query needs the binding object only.
TEST_F(CapiTokenTypes, ContainerSearchForATokenCertificate) {
  ASSERT_TRUE(RunsAlone());
  TCapiHost::Engine X = TokenEngine(Device("RUTOKEN_ECP", "00AB12"));
  ASSERT_NE(X, nullptr);
  int32_t Query = -1;
  ASSERT_EQ(Export(X, 62, LastCert, 0, nullptr, Query), 0);
  EXPECT_EQ(Query, 1024);
  std::vector<wchar_t> Text(1024, L'#');
  int32_t Chars = 1024;
  EXPECT_EQ(Export(X, 62, LastCert, 0, Text.data(), Chars), 103);
  EXPECT_EQ(Chars, 1024);
  EXPECT_EQ(Text[0], L'#');
  EXPECT_EQ(Host.ErrorText(X, 103), L"Контейнер секретных ключей не найден");
}

// Damaged copies of a signature whose device text names a reader: types 10
// and 52 answer a name, 68 (no device) or the failure of a bad message, and
// never read past the input or write past the capacity given.
TEST_F(CapiTokenTypes, DamagedSignaturesAreReadSafely) {
  const std::string Container = Device("RUTOKEN_ECP", "00AB12");
  TCapiHost::Engine X = TokenEngine(Container);
  ASSERT_NE(X, nullptr);
  const std::string Content = "a signature whose copies are damaged on purpose";
  const TBuf Fixture =
      SignedWithDevice(Container, LastCert, "[Reader 1]:" + Container, TBuf(Content.begin(), Content.end()));
  ASSERT_FALSE(Fixture.empty());
  constexpr uint32_t kCopies = 300, kSeed = 10;
  constexpr int32_t kCapacity = 64;
  int Named = 0;  // copies whose damage left the reader readable
  for (uint32_t N = 0; N < kCopies; ++N) {
    const damage::TCopy C = damage::Damaged(damage::Bytes(Fixture.begin(), Fixture.end()), kSeed, N);
    if (C.Data.empty()) continue;
    damage::TGuardedBytes In(C.Data);
    ASSERT_TRUE(In.Ok());
    for (int32_t Type : {10, 52}) {
      TBuf Out(kCapacity + 16, 0xCC);
      int32_t Size = kCapacity;
      const int32_t r = Host.Call<int32_t>("ExportObject", X, Type, const_cast<uint8_t*>(In.Data()),
                                           static_cast<int32_t>(In.Size()), 0, Out.data(), &Size);
      SCOPED_TRACE("copy " + std::to_string(N) + " (" + C.What + "), type " + std::to_string(Type));
      EXPECT_NE(r, 3) << Error(X, r);  // no exception inside
      EXPECT_TRUE(std::all_of(Out.begin() + kCapacity, Out.end(), [](uint8_t B) { return B == 0xCC; }));
      if (r == 0) {
        ASSERT_GE(Size, 0);
        ASSERT_LT(Size, kCapacity);
        EXPECT_EQ(Out[static_cast<size_t>(Size)], 0);
        if (Type == 52 && Text(Out, static_cast<size_t>(Size)) == "Reader 1") ++Named;
      }
    }
  }
  EXPECT_GT(Named, 0);
}
}  // namespace
