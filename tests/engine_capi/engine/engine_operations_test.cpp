// Operations of engine_capi.dll that only a host reaches, called through the
// exports over the test PKI: reports by UID and of a new key, the folder
// set-up, container certificates for SSL, OID registration, the bare
// signature value (checked by openssl), verification without validity
// checks, ExportObject types 4, 44 and 48, and the SafeTouch reader set-up
// of a key generation over the stand-in winscard.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "../../common/DebugLines.h"
#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "OpensslPeer.h"
#include "PkiEngineTest.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "../../common/RunAlone.h"

namespace {

using namespace engine_test;

// Host numbers of the key-generation parameters used here.
constexpr int32_t kKeyLength = 11;
constexpr int32_t kRequestFile = 19;
constexpr int32_t kRequestType = 20;
constexpr int32_t kHardwareDigest = 34;

constexpr int32_t kReportChars = 4096;

std::wstring Pid() { return std::to_wstring(GetCurrentProcessId()); }
std::wstring Widen(const std::string& S) { return std::wstring(S.begin(), S.end()); }
std::string Narrow(const std::wstring& W) { return std::string(W.begin(), W.end()); }

bool Logged(const std::wstring& Line) { return debug_lines::Has(Line); }
bool LoggedPrefix(const std::wstring& Prefix) { return debug_lines::HasPrefix(Prefix); }

class CapiEngineOperations : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(OpensslPeer::Available());
    const TTestPki& P = TestPki();
    Root = P.Dir + L"ops_" + Pid() + L"\\";
    DeleteDirectoryRecursive(Root, true);
    Ab = Root + L"ab\\";
    ASSERT_TRUE(CreateDirectoryPath(Ab));
    E = MakeUserEngine(P.UserUID, P.Dir + L"user.cer", PkiTrustFolder(), Ab);
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    TCapiPkiEngineTest::TearDown();
    DeleteDirectoryRecursive(Root, true);
  }
  // GetReport into a host buffer of kReportChars characters followed by
  // sentinels; the text up to its zero.
  int32_t Report(const wchar_t* UID, std::wstring& Text, TCapiHost::Engine X = nullptr) {
    std::vector<wchar_t> Buf(kReportChars + 8, L'#');
    const int32_t r = Host.Call<int32_t>("GetReport", X ? X : E, UID, Buf.data());
    Text = Buf.data();
    for (size_t i = kReportChars; i < Buf.size(); ++i) EXPECT_EQ(Buf[i], L'#') << "written past the buffer at " << i;
    return r;
  }
  bool WriteWide(const std::wstring& File, const std::wstring& Text) {
    return WriteBufferToFile(File, Text.data(), static_cast<int32_t>(Text.size() * sizeof(wchar_t)));
  }
  int32_t ExportObject(TCapiHost::Engine X, int32_t Type, const void* Param, int32_t ParamSize, void* Data,
                       int32_t& Size) {
    return Host.Call<int32_t>("ExportObject", X, Type, const_cast<void*>(Param), ParamSize, 0, Data, &Size);
  }

  TCapiHost::Engine E = nullptr;
  std::wstring Root, Ab;
};

}  // namespace

// GetReport: by UID the certificate's report; without a UID the new key's
// report file of the current user, else the key template's report.txt, else
// 17; a report file above 4096 bytes is 18.
TEST_F(CapiEngineOperations, GetReportByUIDAndOfTheNewKey) {
  const TTestPki& P = TestPki();
  const std::wstring Template = Root + L"tmpl\\";
  ASSERT_TRUE(CreateDirectoryPath(Template));
  const std::wstring Own = Ab + L"RG" + P.UserUID + L".txt";
  struct {
    const char* What;
    const wchar_t* UID;
    const wchar_t* TemplatePath;  // SetRemoteGeneratePath
    std::wstring OwnReport, TemplateReport;
    int32_t Code;
    std::wstring Starts;
  } const Cases[] = {
      {"the user's certificate", P.UserUID.c_str(), L"", L"", L"", 0,
       L"CN=\u0418\u0432\u0430\u043D\u043E\u0432 \u0418\u0432\u0430\u043D \u0418\u0432\u0430\u043D\u043E\u0432\u0438\u0447\r\n"},
      {"an unknown UID", L"SB-nobody", L"", L"", L"", 11, L""},
      {"no report file, no template", L"", L"", L"", L"", 17, L""},
      {"the template's report", L"", Template.c_str(), L"", L"CN=Template\r\n", 0, L"CN=Template\r\n"},
      {"the user's report first", L"", Template.c_str(), L"CN=Own\r\n", L"CN=Template\r\n", 0, L"CN=Own\r\n"},
      {"a report file too large", L"", L"", std::wstring(2049, L'x'), L"", 18, L""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    DeleteFileW(Own.c_str());
    DeleteFileW((Template + L"report.txt").c_str());
    if (!C.OwnReport.empty()) {
      ASSERT_TRUE(WriteWide(Own, C.OwnReport));
    }
    if (!C.TemplateReport.empty()) {
      ASSERT_TRUE(WriteWide(Template + L"report.txt", C.TemplateReport));
    }
    Host.Call<void>("SetRemoteGeneratePath", E, C.TemplatePath);
    std::wstring Text;
    EXPECT_EQ(Report(C.UID, Text), C.Code);
    if (C.Code == 0) {
      EXPECT_EQ(Text.compare(0, C.Starts.size(), C.Starts), 0) << Narrow(Text);
    }
  }
  Host.Call<void>("SetRemoteGeneratePath", E, L"");
  EXPECT_EQ(Host.Call<int32_t>("GetReport", E, P.UserUID.c_str(), static_cast<wchar_t*>(nullptr)), 23);
  Host.SetParam(E, kUIDLocation, L"");
  std::wstring Text;
  EXPECT_EQ(Report(P.UserUID.c_str(), Text), 20);
}

// A certificate whose report is longer than the host's buffer arrives cut to
// 4095 characters and its zero; nothing is written beyond.
TEST_F(CapiEngineOperations, AReportLongerThanTheBufferIsCutTo4095Characters) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  const std::string CN = "SB Long Report " + Narrow(Pid());
  std::string Ext = "[ext]\ncrlDistributionPoints = ";
  for (int i = 1; i <= 40; ++i)
    Ext += std::string(i > 1 ? "," : "") + "URI:http://crl.example.test/" + std::string(120, static_cast<char>('a' + i % 26)) + ".crl";
  Ext += "\n";
  Peer.Write("long.cnf", TBuf(Ext.begin(), Ext.end()));
  std::string Out;
  ASSERT_EQ(Peer.Run("req -new -newkey rsa:1024 -nodes -keyout long.key -subj '/CN=" + CN + "' -out long.csr && openssl x509 -req -in long.csr -CA " + P.UnixDir +
                         "inter.pem -CAkey " + P.UnixDir + "inter.key -set_serial 0x5B" + Narrow(Pid()) +
                         " -days 30 -extfile long.cnf -extensions ext -outform DER -out long.cer",
                     &Out),
            0)
      << Out;
  ASSERT_TRUE(WriteBytes(Ab + L"long.cer", Peer.Read("long.cer")));
  Host.SetParam(E, kUIDLocation, L"CN");
  std::wstring Text;
  ASSERT_EQ(Report(Widen(CN).c_str(), Text), 0);
  EXPECT_EQ(Text.size(), static_cast<size_t>(kReportChars - 1));
  EXPECT_EQ(Text.compare(0, CN.size() + 3, L"CN=" + Widen(CN)), 0) << Narrow(Text.substr(0, 200));
}

// CreateDirStructure: the user's certificate copied to its file, the CA
// files numbered on in the CA folder, the correspondents' folder made;
// "ROOT" and "MY" make no folders; a missing file is 6.
TEST_F(CapiEngineOperations, CreateDirStructureCopiesAndNumbersTheCertificates) {
  const TTestPki& P = TestPki();
  const std::wstring UserFile = Root + L"set\\user\\self.cer", CA = Root + L"set\\ca\\", Abon = Root + L"set\\ab\\";
  Host.SetParam(E, kUserCertFile, UserFile);
  Host.SetParam(E, kCADir, CA);
  Host.SetParam(E, kAbonentsDir, Abon);
  // The sources are the test's own copies: the engine opens a source for
  // itself alone, and other test programs read the shared PKI's files at the
  // same time (a copy from there failed with 6 now and then under load).
  const std::wstring Src = Root + L"src\\";
  ASSERT_TRUE(CreateDirectoryPath(Src));
  ASSERT_TRUE(WriteBytes(Src + L"user.cer", P.UserDer));
  ASSERT_TRUE(WriteBytes(Src + L"root.cer", P.RootDer));
  ASSERT_TRUE(WriteBytes(Src + L"inter.cer", P.InterDer));
  const std::wstring Self = Src + L"user.cer", CAs = Src + L"root.cer;" + Src + L"inter.cer";
  auto Create = [&](const std::wstring& S, const std::wstring& List) {
    return Host.Call<int32_t>("CreateDirStructure", E, S.c_str(), List.c_str());
  };
  EXPECT_EQ(Create(Root + L"missing.cer", CAs), 6);
  EXPECT_FALSE(Exists(CA));
  ASSERT_EQ(Create(Self, CAs), 0);
  EXPECT_EQ(ReadBytes(UserFile), P.UserDer);
  EXPECT_EQ(ReadBytes(CA + L"ca1.cer"), P.RootDer);
  EXPECT_EQ(ReadBytes(CA + L"ca2.cer"), P.InterDer);
  EXPECT_TRUE(Exists(Abon));
  // Once more: the numbers go on.
  ASSERT_EQ(Create(Self, Src + L"inter.cer"), 0);
  EXPECT_EQ(ReadBytes(CA + L"ca3.cer"), P.InterDer);
  EXPECT_FALSE(Exists(CA + L"ca4.cer"));
  EXPECT_EQ(Create(Self, Root + L"missing.cer"), 6);
  // The system stores: no folders of those names.
  Host.SetParam(E, kCADir, L"ROOT");
  Host.SetParam(E, kAbonentsDir, L"MY");
  Host.SetParam(E, kUserCertFile, Root + L"set2\\self.cer");
  ASSERT_EQ(Create(Self, CAs), 0);
  EXPECT_EQ(ReadBytes(Root + L"set2\\self.cer"), P.UserDer);
  EXPECT_FALSE(Exists(L"ROOT"));
  EXPECT_FALSE(Exists(L"MY"));
}

// InstallCertsInMyStore: the provider's containers carry no certificate here
// (rsaenh keeps none with a key), so nothing is installed (-2); a provider
// that does not exist answers the binding's code.
TEST_F(CapiEngineOperations, InstallCertsInMyStoreWithoutContainerCertificates) {
  ASSERT_TRUE(RunsAlone());
  EXPECT_EQ(Host.Call<int32_t>("InstallCertsInMyStore", E, L""), -2);
  EXPECT_EQ(Host.Call<int32_t>("InstallCertsInMyStore", E, L"1.3.6.1.5.5.7.3.2"), -2);
  TCapiHost::Engine None = MakeEngine();
  ASSERT_NE(None, nullptr);
  Host.SetParam(None, kProvider, L"SB No Such Provider");
  Host.SetParam(None, kUIDLocation, L"CN");
  const int32_t r = Host.Call<int32_t>("InstallCertsInMyStore", None, L"");
  EXPECT_NE(r, 0);
  EXPECT_NE(r, -2);
}

// RegisterOIDInfo: the usage name lands in the registry's OID information
// (enhanced key usage group), where the system finds it.
TEST_F(CapiEngineOperations, RegisterOIDInfoWritesTheUsageName) {
  const std::string OID = "1.3.6.1.4.1.99999.40." + Narrow(Pid());
  const std::wstring Name = L"SB Test Usage " + Pid();
  const std::wstring Key = L"Software\\Microsoft\\Cryptography\\OID\\EncodingType 0\\CryptDllFindOIDInfo\\" +
                           Widen(OID) + L"!7";
  ASSERT_EQ(Host.Call<int32_t>("RegisterOIDInfo", E, Widen(OID).c_str(), Name.c_str()), 0);
  wchar_t Value[200] = {};
  DWORD Size = sizeof Value;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, Key.c_str(), L"Name", RRF_RT_REG_SZ, nullptr, Value, &Size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(Value), Name);
  CRYPT_OID_INFO Info{};
  Info.cbSize = sizeof Info;
  Info.pszOID = OID.c_str();
  Info.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  CryptUnregisterOIDInfo(&Info);

  TCapiHost::Engine None = MakeEngine();
  ASSERT_NE(None, nullptr);
  Host.SetParam(None, kProvider, L"SB No Such Provider");
  Host.SetParam(None, kUIDLocation, L"CN");
  EXPECT_NE(Host.Call<int32_t>("RegisterOIDInfo", None, Widen(OID).c_str(), Name.c_str()), 0);
}

// GetPureSign: the signature value of a CMS signature that openssl made
// without signed attributes, as bytes (out type 1) that openssl verifies as
// the RSA signature of the data, and as hex text (other types).
TEST_F(CapiEngineOperations, GetPureSignGivesTheSignatureValue) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  const std::string Data = "pure signature data";
  Peer.Write("data.bin", TBuf(Data.begin(), Data.end()));
  std::string Out;
  ASSERT_EQ(Peer.Run("cms -sign -noattr -binary -md sha1 -in data.bin -signer " + P.UnixDir + "user.pem -inkey " +
                         P.UnixDir + "user.key -outform DER -out sig.der && openssl x509 -in " + P.UnixDir +
                         "user.pem -pubkey -noout -out user.pub",
                     &Out),
            0)
      << Out;
  TBuf Sig = Peer.Read("sig.der");
  ASSERT_FALSE(Sig.empty());
  auto Pure = [&](TBuf& In, uint32_t Size, int32_t OutType, void* Buf, int32_t& Len) {
    return Host.Call<int32_t>("GetPureSign", E, static_cast<void*>(In.data()), Size, OutType, Buf, &Len);
  };
  int32_t Len = 0;
  ASSERT_EQ(Pure(Sig, static_cast<uint32_t>(Sig.size()), 1, nullptr, Len), 0);
  EXPECT_EQ(Len, 256);  // the user's 2048-bit key
  TBuf Value(static_cast<size_t>(Len) - 1, 0xEE);
  int32_t Short = static_cast<int32_t>(Value.size());
  EXPECT_EQ(Pure(Sig, static_cast<uint32_t>(Sig.size()), 1, Value.data(), Short), 5);
  EXPECT_EQ(Short, Len);
  Value.assign(static_cast<size_t>(Len), 0);
  ASSERT_EQ(Pure(Sig, static_cast<uint32_t>(Sig.size()), 1, Value.data(), Len), 0);
  Peer.Write("pure.bin", Value);
  EXPECT_EQ(Peer.Run("dgst -sha1 -verify user.pub -signature pure.bin data.bin", &Out), 0) << Out;
  EXPECT_NE(Out.find("Verified OK"), std::string::npos) << Out;

  std::vector<wchar_t> Hex(600, L'\0');
  int32_t HexLen = static_cast<int32_t>(Hex.size() * sizeof(wchar_t));
  ASSERT_EQ(Pure(Sig, static_cast<uint32_t>(Sig.size()), 0, Hex.data(), HexLen), 0);
  std::string HexChars;
  for (int32_t i = 0; i < HexLen / 2; ++i)
    if (std::iswxdigit(Hex[static_cast<size_t>(i)])) HexChars += static_cast<char>(std::towupper(Hex[static_cast<size_t>(i)]));
  EXPECT_EQ(HexChars, HexText(Value));

  // Refusals.
  TBuf Junk = {1, 2, 3, 4};
  Len = 64;
  EXPECT_EQ(Pure(Sig, 0, 1, Value.data(), Len), 23);
  EXPECT_EQ(Host.Call<int32_t>("GetPureSign", E, static_cast<void*>(nullptr), 10u, 1, static_cast<void*>(Value.data()),
                               &Len),
            23);
  EXPECT_NE(Pure(Junk, 4, 1, Value.data(), Len), 0);
}

// VerifySignWOCheckValidity: a signature of the expired certificate is good
// without the validity check (its UID reported) and refused by VerifyData;
// changed data is refused by both.
TEST_F(CapiEngineOperations, VerifyWithoutValidityAcceptsAnExpiredSigner) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  std::string Data = "signed by an expired certificate";
  Peer.Write("data.bin", TBuf(Data.begin(), Data.end()));
  std::string Out;
  ASSERT_EQ(Peer.Run("cms -sign -binary -md sha1 -in data.bin -signer " + P.UnixDir + "expired.pem -inkey " +
                         P.UnixDir + "expired.key -outform DER -out sig.der",
                     &Out),
            0)
      << Out;
  TBuf Sig = Peer.Read("sig.der");
  ASSERT_FALSE(Sig.empty());
  // The signer is a known correspondent.
  ASSERT_TRUE(WriteBytes(Ab + L"expired.cer", P.ExpiredDer));
  Host.SetParam(E, kUIDLocation, L"CN");
  auto Verify = [&](const char* Export, std::string& D, std::wstring& UID) {
    std::vector<wchar_t> Buf(300, L'\0');
    const int32_t r = Host.Call<int32_t>(Export, E, static_cast<void*>(D.data()), static_cast<int32_t>(D.size()),
                                         static_cast<void*>(Sig.data()), static_cast<int32_t>(Sig.size()), Buf.data());
    UID = Buf.data();
    return r;
  };
  std::wstring UID;
  EXPECT_EQ(Verify("VerifySignWOCheckValidity", Data, UID), 0);
  EXPECT_EQ(UID, L"Expired Holder");
  EXPECT_NE(Verify("VerifyData", Data, UID), 0);
  std::string Changed = Data;
  Changed[0] = 'S';
  EXPECT_NE(Verify("VerifySignWOCheckValidity", Changed, UID), 0);
}

// ExportObject 4: the report of every revocation list in the store, lists
// separated by END_OF_CRL, with the size protocol; no lists: size 0.
TEST_F(CapiEngineOperations, ExportObject4ReportsTheRevocationLists) {
  Host.SetParam(E, kCRLDir, PkiTrustFolder());
  int32_t Size = -1;
  ASSERT_EQ(ExportObject(E, 4, nullptr, 0, nullptr, Size), 0);
  ASSERT_GT(Size, 2);
  std::vector<wchar_t> Buf(static_cast<size_t>(Size) / 2 + 4, L'#');
  int32_t Short = Size - 2;
  EXPECT_EQ(ExportObject(E, 4, nullptr, 0, Buf.data(), Short), 5);
  EXPECT_EQ(Short, Size);
  EXPECT_EQ(Buf[0], L'#');
  int32_t Full = Size;
  ASSERT_EQ(ExportObject(E, 4, nullptr, 0, Buf.data(), Full), 0);
  const std::wstring Text = Buf.data();
  EXPECT_EQ((Text.size() + 1) * 2, static_cast<size_t>(Size));
  size_t Separators = 0;
  for (size_t At = Text.find(L"END_OF_CRL"); At != std::wstring::npos; At = Text.find(L"END_OF_CRL", At + 1))
    ++Separators;
  EXPECT_EQ(Separators, 1u) << Narrow(Text);  // the root's and the intermediate's list

  // A CA folder without lists.
  const TTestPki& P = TestPki();
  const std::wstring CA = Root + L"nocrl\\";
  ASSERT_TRUE(CreateDirectoryPath(CA));
  ASSERT_TRUE(WriteBytes(CA + L"root.cer", P.RootDer));
  TCapiHost::Engine X = MakeUserEngine(P.UserUID, P.Dir + L"user.cer", CA, Ab);
  ASSERT_NE(X, nullptr);
  Host.SetParam(X, kCRLDir, CA);
  Size = -1;
  EXPECT_EQ(ExportObject(X, 4, nullptr, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 0);
}

// ExportObject 44: the certificate kept in a container. rsaenh keeps none
// with a key (its answer passes through); a container that does not exist
// and a missing name are refused.
TEST_F(CapiEngineOperations, ExportObject44AsksTheContainerForItsCertificate) {
  const TTestPki& P = TestPki();
  struct {
    const char* What;
    std::wstring Container;
    int32_t Code;
  } const Cases[] = {
      {"a key without certificate", P.UserContainer, static_cast<int32_t>(NTE_BAD_TYPE)},
      {"no such container", L"sbops_none_" + Pid(), static_cast<int32_t>(NTE_BAD_KEYSET)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<char> Buf(4096, '#');
    int32_t Size = static_cast<int32_t>(Buf.size());
    EXPECT_EQ(ExportObject(E, 44, C.Container.c_str(), static_cast<int32_t>(C.Container.size() * 2), Buf.data(), Size),
              C.Code);
    EXPECT_EQ(Buf[0], '#');
  }
  int32_t Size = 0;
  EXPECT_EQ(ExportObject(E, 44, nullptr, 0, nullptr, Size), 2);
}

// ExportObject 48: the provider's version value as the provider gives it
// (the length for a null buffer, its own answer for a short one).
TEST_F(CapiEngineOperations, ExportObject48GivesTheProviderVersion) {
  const TTestPki& P = TestPki();
  HCRYPTPROV H = 0;
  ASSERT_TRUE(CryptAcquireContextW(&H, nullptr, P.ProvName.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  DWORD Expected = 0, ExpectedSize = sizeof Expected;
  ASSERT_TRUE(CryptGetProvParam(H, PP_VERSION, reinterpret_cast<BYTE*>(&Expected), &ExpectedSize, 0));
  CryptReleaseContext(H, 0);

  int32_t Size = 0;
  ASSERT_EQ(ExportObject(E, 48, nullptr, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 4);
  DWORD Version = 0;
  Size = sizeof Version;
  ASSERT_EQ(ExportObject(E, 48, nullptr, 0, &Version, Size), 0);
  EXPECT_EQ(Size, 4);
  EXPECT_EQ(Version, Expected);
  uint16_t Half = 0;
  Size = sizeof Half;
  EXPECT_EQ(ExportObject(E, 48, nullptr, 0, &Half, Size), ERROR_MORE_DATA);
  EXPECT_EQ(Size, 4);

  TCapiHost::Engine None = MakeEngine();
  ASSERT_NE(None, nullptr);
  Host.SetParam(None, kProvider, L"SB No Such Provider");
  Size = 4;
  EXPECT_NE(ExportObject(None, 48, nullptr, 0, &Version, Size), 0);
}

// The SafeTouch reader set-up around a key generation with hardware
// hashing, over the stand-in winscard.dll: no reader list is 93, no
// SafeTouch reader 94, both before any container or request file is made;
// a SafeTouch reader is found and, as rsaenh has no carrier types, the
// container is named on that reader.
TEST_F(CapiEngineOperations, SafeTouchReaderSetUpAroundKeyGeneration) {
  const TTestPki& P = TestPki();
  const std::wstring CN = L"sbops_st_" + Pid(), RequestFile = Root + L"st.req";
  const std::wstring Script = Root + L"readers.ini";
  ASSERT_TRUE(WritePrivateProfileStringW(L"readers", L"count", L"2", Script.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"reader0", L"name", L"Zeta Token Reader 0", Script.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"reader1", L"name", L"SafeTech SAFETOUCH 1", Script.c_str()));
  Host.SetParam(E, kUIDLocation, L"CN");
  Host.SetParam(E, kKeyLength, L"1024");
  Host.SetParam(E, kKeyGenCN, CN);
  Host.SetParam(E, kRequestFile, RequestFile);
  Host.SetParam(E, kRequestType, L"RSA_SHA1RSA");
  Host.SetParam(E, kContainerLocation, L"CN");
  Host.SetParam(E, kHardwareDigest, L"1");
  const std::wstring OnReader = L"\\\\.\\SafeTech SAFETOUCH 1\\" + CN;
  struct {
    const char* What;
    const wchar_t* Fail;
    const wchar_t* Script;
    int32_t Code;  // -1: past the reader set-up
  } const Cases[] = {
      {"no reader list", L"establish", nullptr, 93},
      {"no SafeTouch reader", nullptr, nullptr, 94},
      {"a SafeTouch reader", nullptr, Script.c_str(), -1},
  };
  Host.Call<void>("SetCryptDebugCallBackProc", &debug_lines::Collect);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    SetEnvironmentVariableW(L"SB_SCARD_FAIL", C.Fail);
    SetEnvironmentVariableW(L"SB_SCARD_SCRIPT", C.Script);
    ASSERT_TRUE(WriteBufferToFile(RequestFile, "kept", 4));
    debug_lines::Clear();
    const int32_t r = Host.Call<int32_t>("GenerateNewSEK", E);
    if (C.Code >= 0) {
      EXPECT_EQ(r, C.Code);
      EXPECT_EQ(ReadBytes(RequestFile), (TBuf{'k', 'e', 'p', 't'}));
      EXPECT_FALSE(LoggedPrefix(L"InternalKeyGen -ContainerName="));
    } else {
      EXPECT_NE(r, 93);
      EXPECT_NE(r, 94);
      EXPECT_TRUE(Logged(L"FindSafeTouchReader - Reader SafeTech SAFETOUCH 1"));
      EXPECT_TRUE(LoggedPrefix(L"StartSetupReadersOnKeyGen - FCryptGetProvParam not support PP_CARRIER_TYPES"));
      EXPECT_TRUE(Logged(L"InternalKeyGen -ContainerName=" + OnReader));
    }
    HCRYPTPROV H = 0;
    EXPECT_FALSE(CryptAcquireContextW(&H, CN.c_str(), P.ProvName.c_str(), PROV_RSA_FULL, CRYPT_SILENT));
    if (H) CryptReleaseContext(H, 0);
  }
  Host.Call<void>("SetCryptDebugCallBackProc", static_cast<void(WINAPI*)(const wchar_t*)>(nullptr));
  SetEnvironmentVariableW(L"SB_SCARD_FAIL", nullptr);
  SetEnvironmentVariableW(L"SB_SCARD_SCRIPT", nullptr);
  DeleteNestedContainer(OnReader, P.ProvName.c_str(), PROV_RSA_FULL);
}
