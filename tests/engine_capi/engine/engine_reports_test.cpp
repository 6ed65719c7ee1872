// Reports and the other public operations of engine_capi.dll through the
// exports: the signed-data file, reports of certificate, request and PKCS#7
// files made by openssl, the certificate/request match of two transfers, the
// packed request of a transfer, HashData against openssl dgst, and the UID
// named by a web server's certificate identification.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../common/DebugLines.h"
#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "KeyGenHost.h"
#include "PkiEngineTest.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "TestPki.h"

namespace {

using namespace engine_test;

const wchar_t kUserCN[] = L"Иванов Иван Иванович";

std::string Utf8(const std::wstring& W) {
  const int N = WideCharToMultiByte(CP_UTF8, 0, W.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string S(static_cast<size_t>(N > 0 ? N : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, W.c_str(), -1, S.data(), N, nullptr, nullptr);
  S.resize(std::strlen(S.c_str()));
  return S;
}

class CapiEngineReports : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    ASSERT_TRUE(OpensslPeer::Available());
    Root = P.Dir + L"reports_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    DeleteDirectoryRecursive(Root, true);
    UnixRoot = P.UnixDir + "reports_" + std::to_string(GetCurrentProcessId()) + "/";
    Ab = Root + L"ab\\";
    ASSERT_TRUE(CreateDirectoryPath(Ab));
    // A transfer's signer must be known to the receiver.
    ASSERT_TRUE(CopyFileW((P.Dir + L"user.cer").c_str(), (Ab + L"user.cer").c_str(), FALSE));
    E = MakeEngine();
    ASSERT_NE(E, nullptr);
    Host.SetParam(E, kProvider, P.ProvName);
    Host.SetParam(E, kUserUID, kUserCN);
    Host.SetParam(E, kUserCertFile, P.Dir + L"user.cer");
    Host.SetParam(E, kCADir, PkiTrustFolder());
    Host.SetParam(E, kAbonentsDir, Ab);
    Host.SetParam(E, kHash, L"SHA1");
    Host.SetParam(E, kUIDLocation, L"CN");
    Host.SetParam(E, kContainerLocation, L"SYS_REF");
  }
  void TearDown() override {
    TCapiPkiEngineTest::TearDown();
    DeleteDirectoryRecursive(Root, true);
  }
  int32_t ReportByFile(const std::wstring& File, std::wstring& Report) {
    std::vector<wchar_t> Buf(4096, L'#');
    const int32_t r = Host.Call<int32_t>("GetPublicKeyPropertiesByFile", E, File.c_str(), Buf.data());
    Report = r == 0 ? std::wstring(Buf.data()) : std::wstring();
    return r;
  }
  std::string Transfer(const char* Export, const std::wstring& Arg) {
    std::string T(46088, '\0');
    const int32_t r = std::string(Export) == "GetPublicKeyTransfer"
                          ? Host.Call<int32_t>(Export, E, Arg.c_str(), T.data())
                          : Host.Call<int32_t>(Export, E, T.data(), Arg.c_str());
    EXPECT_EQ(r, 0) << Export;
    T.resize(std::strlen(T.c_str()));
    return T;
  }
  // A request for a key of the test PKI with the user's common name.
  std::wstring Request(OpensslPeer& Peer, const char* Key, const char* Name) {
    const TTestPki& P = TestPki();
    EXPECT_EQ(Peer.Run("req -new -utf8 -key " + P.UnixDir + Key + " -subj \"/CN=" + Utf8(kUserCN) +
                       "\" -outform PEM -out " + U(Name)),
              0);
    return W(Name);
  }
  TCapiHost::Engine E = nullptr;
  std::wstring Root, Ab;
  std::string UnixRoot;  // Root for the openssl command
  std::string U(const char* Name) const { return UnixRoot + Name; }
  std::wstring W(const char* Name) const { return Root + std::wstring(Name, Name + std::strlen(Name)); }
};

}  // namespace

// The file: a 32-bit little-endian data length, the data, the signature.
TEST_F(CapiEngineReports, SignedDataFileHoldsLengthDataAndSignature) {
  const std::wstring File = Root + L"signed.bin";
  char Data[] = "abc", Sign[] = "SIG";
  auto Save = [&](void* D, int32_t DS, void* S, int32_t SS, const wchar_t* Name) {
    return Host.Call<int32_t>("SaveSignedDataToFile", E, D, DS, S, SS, Name);
  };
  ASSERT_EQ(Save(Data, 3, nullptr, 0, File.c_str()), 0);
  EXPECT_EQ(ReadBytes(File), (TBuf{3, 0, 0, 0, 'a', 'b', 'c'}));
  ASSERT_EQ(Save(Data, 3, Sign, 3, File.c_str()), 0);
  EXPECT_EQ(ReadBytes(File), (TBuf{3, 0, 0, 0, 'a', 'b', 'c', 'S', 'I', 'G'}));
  // Nothing to do: 0 and no file.
  const std::wstring None = Root + L"none.bin";
  EXPECT_EQ(Save(Data, 0, Sign, 3, None.c_str()), 0);
  EXPECT_EQ(Save(nullptr, 3, Sign, 3, None.c_str()), 0);
  EXPECT_EQ(Save(Data, 3, Sign, -1, None.c_str()), 0);
  EXPECT_EQ(Save(Data, 3, Sign, 3, L""), 0);
  EXPECT_EQ(GetFileAttributesW(None.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Save(Data, 3, Sign, 3, (Root + L"missing\\x.bin").c_str()), 6);
}

TEST_F(CapiEngineReports, MaxAdditionCountsTheRecipients) {
  struct Case {
    const wchar_t* UIDs;
    int32_t Size;
  };
  const Case Cases[] = {{L"A;B", 6144}, {L"A;", 6144}, {L"A", 5120}, {L"", 5120}, {nullptr, 5120}, {L"A;B;C;D", 8192}};
  for (const Case& C : Cases) EXPECT_EQ(Host.Call<int32_t>("GetMaxAdditionEx", E, C.UIDs), C.Size) << (C.UIDs ? 1 : 0);
}

// The same certificate as DER, PEM and as the content of a PKCS#7 file gives
// one report;
// a request has a report with its key; other bytes have none.
TEST_F(CapiEngineReports, ReportsOfCertificateRequestAndPkcs7Files) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  // A PKCS#7 signed message that carries the certificate as its content.
  ASSERT_EQ(Peer.Run("cms -sign -binary -nodetach -in " + P.UnixDir + "user.cer -signer " + P.UnixDir +
                     "corr.pem -inkey " + P.UnixDir + "corr.key -outform DER -out " + U("u.p7b")),
            0);
  // The certificate files are the test's own copies: the engine opens a
  // file it reports on for itself alone, and other test programs read the
  // shared PKI's files at the same time.
  ASSERT_TRUE(WriteBytes(W("user.cer"), P.UserDer));
  ASSERT_TRUE(WriteBytes(W("user.pem"), ReadBytes(P.Dir + L"user.pem")));
  std::wstring Der, Pem, P7;
  ASSERT_EQ(ReportByFile(W("user.cer"), Der), 0);
  ASSERT_EQ(ReportByFile(W("user.pem"), Pem), 0);
  ASSERT_EQ(ReportByFile(W("u.p7b"), P7), 0);
  EXPECT_NE(Der.find(L"\r\nPKey=\r\n"), std::wstring::npos);
  EXPECT_NE(Der.find(kUserCN), std::wstring::npos);
  EXPECT_EQ(Pem, Der);
  EXPECT_EQ(P7, Der);
  EXPECT_LT(Der.size(), 4096u);

  std::wstring Req;
  ASSERT_EQ(ReportByFile(Request(Peer, "user.key", "u.req"), Req), 0);
  EXPECT_NE(Req.find(L"\r\nPKey=\r\n"), std::wstring::npos);

  ASSERT_TRUE(WriteBufferToFile(W("junk.bin"), "not a certificate", 17));
  std::wstring Junk;
  EXPECT_NE(ReportByFile(W("junk.bin"), Junk), 0);
  EXPECT_EQ(ReportByFile(Root + L"missing.cer", Junk), 15);
  std::vector<wchar_t> Buf(4096);
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyPropertiesByTransfer", E, static_cast<char*>(nullptr), Buf.data()), 23);
}

// A certificate transfer against transfers of requests for the same key and
// for another key; the packed request of a certificate transfer is missing.
TEST_F(CapiEngineReports, CertificateAndRequestTransfersMatchByTheirKey) {
  OpensslPeer Peer;
  std::string Cert = Transfer("GetPublicKeyTransfer", kUserCN);
  std::string Same = Transfer("GetPublicKeyTransferByFile", Request(Peer, "user.key", "same.req"));
  std::string Other = Transfer("GetPublicKeyTransferByFile", Request(Peer, "corr.key", "other.req"));
  ASSERT_FALSE(Cert.empty() || Same.empty() || Other.empty());
  struct Case {
    std::string* Req;
    int32_t Match;
  };
  for (const Case& C : {Case{&Same, -1}, Case{&Other, 0}}) {
    int32_t Match = 7;
    ASSERT_EQ(Host.Call<int32_t>("CertAndRequestTransferMatch", E, Cert.data(), C.Req->data(), &Match), 0);
    EXPECT_EQ(Match, C.Match);
  }
  int32_t Match = 7;
  std::string Bad = "@@@";
  EXPECT_EQ(Host.Call<int32_t>("CertAndRequestTransferMatch", E, Cert.data(), Bad.data(), &Match), 23);
  EXPECT_EQ(Match, 0);

  const std::string Before = Cert;
  EXPECT_EQ(Host.Call<int32_t>("ConvertTransferToSignedRequest", E, Cert.data()), 43);
  EXPECT_EQ(Cert, Before);
}

// HashData agrees with openssl dgst; a short buffer learns the size it needs.
TEST_F(CapiEngineReports, HashDataAgreesWithOpenssl) {
  OpensslPeer Peer;
  const std::string Data = "The quick brown fox jumps over the lazy dog";
  ASSERT_TRUE(WriteBufferToFile(W("data.bin"), Data.data(), static_cast<int32_t>(Data.size())));
  ASSERT_EQ(Peer.Run("dgst -sha1 -binary -out " + U("data.sha1") + " " + U("data.bin")), 0);
  const TBuf Expected = ReadBytes(W("data.sha1"));
  ASSERT_EQ(Expected.size(), 20u);
  TBuf Out(64, 0xEE);
  int32_t Size = 5;
  void* D = const_cast<char*>(Data.data());
  EXPECT_EQ(Host.Call<int32_t>("HashData", E, D, static_cast<uint32_t>(Data.size()), 0, static_cast<void*>(Out.data()), &Size), 5);
  EXPECT_EQ(Size, 20);
  EXPECT_EQ(Out[0], 0xEE);
  Size = static_cast<int32_t>(Out.size());
  ASSERT_EQ(Host.Call<int32_t>("HashData", E, D, static_cast<uint32_t>(Data.size()), 0, static_cast<void*>(Out.data()), &Size), 0);
  ASSERT_EQ(Size, 20);
  EXPECT_EQ(TBuf(Out.begin(), Out.begin() + 20), Expected);
}

TEST_F(CapiEngineReports, UIDFromCertificateIdentification) {
  const std::wstring Head = L"SSL CERTIFICATE IDENTIFICATOR:\r\n";
  const std::wstring Lines = L"CERT_SUBJECT:C=RU, CN=Petrov Petr, O=Bank\r\nCERT_ISSUER:CN=Test CA\r\n";
  struct Case {
    const char* What;
    const wchar_t* Location;
    std::wstring Ident;
    int32_t Code;
    std::wstring UID;
  };
  const Case Cases[] = {
      {"serial number", L"SN", Head + Lines + L"CERT_SERIALNUMBER:01-AB-cd", 0, L"01ABCD"},
      {"common name", L"CN", Head + Lines + L"CERT_SERIALNUMBER:01-AB-cd\r\n", 0, L"Petrov Petr"},
      {"last attribute", L"O", Head + Lines + L"CERT_SERIALNUMBER:01", 0, L"Bank"},
      {"no header", L"CN", Lines + L"CERT_SERIALNUMBER:01", 2, L""},
      {"no serial line", L"CN", Head + Lines, 2, L""},
      {"empty subject", L"CN", Head + L"CERT_SUBJECT:\r\nCERT_ISSUER:CN=X\r\nCERT_SERIALNUMBER:01", 2, L""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Host.SetParam(E, kUIDLocation, C.Location);
    std::vector<wchar_t> UID(256, L'#');
    EXPECT_EQ(Host.Call<int32_t>("GetUIDByCertIdent", E, C.Ident.c_str(), UID.data()), C.Code);
    if (C.Code == 0) {
      EXPECT_EQ(std::wstring(UID.data()), C.UID);
    }
  }
  std::vector<wchar_t> UID(256);
  EXPECT_EQ(Host.Call<int32_t>("GetUIDByCertIdent", E, static_cast<const wchar_t*>(nullptr), UID.data()), 2);
}

namespace {

// The host's show-info callback: what it was asked, and its answer.
struct TShowInfoCalls {
  int32_t Answer = 0;
  std::vector<std::pair<int32_t, std::wstring>> Asked;
} GShowInfo;
int32_t WINAPI ShowInfo(int32_t aType, const wchar_t* aInfo) {
  GShowInfo.Asked.emplace_back(aType, aInfo ? aInfo : L"");
  return GShowInfo.Answer;
}

using keygen_host::ContainerExists;
using keygen_host::DeleteContainer;

}  // namespace

using CapiEngineImport = CapiEngineReports;

// Import type 20: the host's show-info callback is asked (kind 1, the new
// subject) before a key generation touches the provider; its refusal ends
// the generation with 92 and no container, its consent lets it go on; a
// null callback asks nobody.
TEST_F(CapiEngineImport, ShowInfoCallbackIsAskedBeforeAKeyIsMade) {
  const std::wstring CN = L"sbimp20_" + std::to_wstring(GetCurrentProcessId());
  const std::wstring RequestFile = Root + L"new.req";
  Host.SetParam(E, 11, L"1024");
  Host.SetParam(E, kKeyGenCN, CN);
  Host.SetParam(E, 19, RequestFile);
  Host.SetParam(E, 20, L"RSA_SHA1RSA");
  Host.SetParam(E, kContainerLocation, L"CN");
  auto Import20 = [&](const void* Callback) {
    return Host.Call<int32_t>("Import", E, 20, 0, const_cast<void*>(Callback), 0);
  };
  const TTestPki& P = TestPki();
  struct {
    const char* What;
    const void* Callback;
    int32_t Answer;
    int32_t Code;
    size_t Asked;
  } const Cases[] = {
      {"refused", reinterpret_cast<const void*>(&ShowInfo), 1, 92, 1},
      {"agreed", reinterpret_cast<const void*>(&ShowInfo), 0, 0, 1},
      {"no callback", nullptr, 1, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    DeleteContainer(CN, P.ProvName.c_str(), PROV_RSA_FULL);
    DeleteFileW(RequestFile.c_str());
    GShowInfo = TShowInfoCalls{};
    GShowInfo.Answer = C.Answer;
    ASSERT_EQ(Import20(C.Callback), 0);
    EXPECT_EQ(Host.Call<int32_t>("GenerateNewSEK", E), C.Code);
    ASSERT_EQ(GShowInfo.Asked.size(), C.Asked);
    if (C.Asked > 0) {
      EXPECT_EQ(GShowInfo.Asked[0].first, 1);
      EXPECT_NE(GShowInfo.Asked[0].second.find(L"CN=" + CN), std::wstring::npos) << GShowInfo.Asked[0].second;
    }
    EXPECT_EQ(ContainerExists(CN, P.ProvName.c_str(), PROV_RSA_FULL), C.Code == 0);
    EXPECT_EQ(Exists(RequestFile), C.Code == 0);
  }
  DeleteContainer(CN, P.ProvName.c_str(), PROV_RSA_FULL);
}

// Import type 16: the worker-thread mode of the binding object that every
// engine object of the same settings shares. With a provider named as a
// token, flag 1 sends the key generation (of another engine object) down
// the token path, which rsaenh cannot follow (no GOST key agreement), and
// leaves no container; flag 0 takes the plain path again.
TEST_F(CapiEngineImport, NeedThreadFlagSwitchesTheTokenPathOfTheSharedBinding) {
  const wchar_t kTokenProvider[] = L"SB Test TOKEN Provider";
  constexpr DWORD kTokenType = PROV_RSA_AES;  // as the test prefix registers it
  const std::wstring CN = L"sbimp16_" + std::to_wstring(GetCurrentProcessId());
  auto Configure = [&](TCapiHost::Engine X) {
    Host.SetParam(X, kProvider, kTokenProvider);
    Host.SetParam(X, kUserUID, L"nobody");
    Host.SetParam(X, kUIDLocation, L"CN");
    Host.SetParam(X, 11, L"1024");
    Host.SetParam(X, kKeyGenCN, CN);
    Host.SetParam(X, 19, Root + L"token.req");
    Host.SetParam(X, 20, L"RSA_SHA1RSA");
    Host.SetParam(X, kContainerLocation, L"CN");
  };
  TCapiHost::Engine Switcher = MakeEngine(), Generator = MakeEngine();
  ASSERT_NE(Switcher, nullptr);
  ASSERT_NE(Generator, nullptr);
  Configure(Switcher);
  Configure(Generator);
  const std::wstring TokenPath = L"InternalKeyGen - try GenerateKeyAndWriteItInContext dwKeySpec=1";
  const std::wstring PlainPath = L"InternalKeyGen - try FCryptGenKey dwKeySpec=1";
  using debug_lines::Has;
  Host.Call<void>("SetCryptDebugCallBackProc", &debug_lines::Collect);
  struct {
    int32_t Flag;
    bool Token;
  } const Cases[] = {{1, true}, {0, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Flag);
    DeleteContainer(CN, kTokenProvider, kTokenType);
    debug_lines::Clear();
    ASSERT_EQ(Host.Call<int32_t>("Import", Switcher, 16, C.Flag, static_cast<void*>(nullptr), 0), 0);
    const int32_t r = Host.Call<int32_t>("GenerateNewSEK", Generator);
    // On a failure: the engine's text for its answer and what it said on the way.
    const std::string Said = Utf8(Host.ErrorText(Generator, r) + L"\n" + debug_lines::Text());
    EXPECT_EQ(Has(TokenPath), C.Token) << Said;
    EXPECT_EQ(Has(PlainPath), !C.Token) << Said;
    EXPECT_EQ(r == 0, !C.Token) << r << " " << Said;
    EXPECT_EQ(ContainerExists(CN, kTokenProvider, kTokenType), !C.Token);
  }
  Host.Call<void>("SetCryptDebugCallBackProc", static_cast<void(WINAPI*)(const wchar_t*)>(nullptr));
  DeleteContainer(CN, kTokenProvider, kTokenType);
}

// Every Import data type reaches its operation: the empty-buffer code of the
// buffer types, and a call that succeeds where the test prefix allows one.
TEST_F(CapiEngineImport, EveryImportTypeReachesItsOperation) {
  const TTestPki& P = TestPki();
  const std::wstring CA = Root + L"ca\\";
  ASSERT_TRUE(CreateDirectoryPath(CA));
  for (const wchar_t* N : {L"root.cer", L"inter.cer", L"root.crl", L"inter.crl"})
    ASSERT_TRUE(CopyFileW((PkiTrustFolder() + L"\\" + N).c_str(), (CA + N).c_str(), FALSE));
  Host.SetParam(E, kCADir, CA);
  auto Import = [&](int32_t Type, int32_t Flags, const void* Data, int32_t Size) {
    return Host.Call<int32_t>("Import", E, Type, Flags, const_cast<void*>(Data), Size);
  };
  auto ImportDer = [&](int32_t Type, int32_t Flags, const TBuf& D) {
    return Import(Type, Flags, D.data(), static_cast<int32_t>(D.size()));
  };
  const std::wstring Missing = Root + L"missing.cer";
  struct Case {
    int32_t Type, Flags;
    const TBuf* Der;       // buffer types: this certificate or list
    const void* Pointer;   // pointer types
    int32_t Code;
  };
  const Case Cases[] = {
      {1, 0, &P.CorrDer, nullptr, 0},   {3, 0, &P.CorrDer, nullptr, 0},
      {5, 0, &P.InterDer, nullptr, 0},  {6, 0, nullptr, Missing.c_str(), 15},
      {11, 1, &P.CorrDer, nullptr, 0},  {12, 1, &P.RootDer, nullptr, 0},
      {13, 0, &P.UserDer, nullptr, 0},  {15, 2, nullptr, nullptr, 0},
      {15, 5, nullptr, nullptr, 0},
      {23, 0, &P.InterCrlDer, nullptr, 0}, {25, 0, &P.CorrDer, nullptr, 0},
      {26, 1, &P.RootDer, nullptr, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE("type " + std::to_string(C.Type) + " flags " + std::to_string(C.Flags));
    EXPECT_EQ(C.Der ? ImportDer(C.Type, C.Flags, *C.Der) : Import(C.Type, C.Flags, C.Pointer, 0), C.Code);
  }
  // The buffer types refuse a missing or empty buffer before anything else.
  for (int32_t Type : {1, 3, 5, 9, 11, 12, 13, 17, 22, 23, 25, 26}) {
    SCOPED_TRACE(Type);
    EXPECT_EQ(Import(Type, 0, nullptr, 10), 23);
    EXPECT_EQ(Import(Type, 0, P.CorrDer.data(), 0), 23);
  }
  EXPECT_EQ(Import(6, 0, nullptr, 0), 23);
  // Types 1 and 3 left the correspondent's certificate in its folder.
  bool CorrFiled = false;
  EnumDirectory(Ab + L"*", [&](const WIN32_FIND_DATAW& F) {
    CorrFiled = CorrFiled || ReadBytes(Ab + F.cFileName) == P.CorrDer;
  });
  EXPECT_TRUE(CorrFiled);

  // Type 9 with a CRL folder: each list also lands there under the next number.
  const std::wstring Crl = Root + L"crl\\";
  ASSERT_TRUE(CreateDirectoryPath(Crl));
  Host.SetParam(E, 24, Crl);
  EXPECT_EQ(ImportDer(9, 0, P.RootCrlDer), 0);
  EXPECT_EQ(ImportDer(9, 0, P.InterCrlDer), 0);
  EXPECT_EQ(ReadBytes(Crl + L"crl1.crl"), P.RootCrlDer);
  EXPECT_EQ(ReadBytes(Crl + L"crl2.crl"), P.InterCrlDer);
  Host.SetParam(E, 24, Root + L"nowhere\\");
  EXPECT_EQ(ImportDer(9, 0, P.RootCrlDer), 39);
  // Type 17 needs the UID location.
  Host.SetParam(E, kUIDLocation, L" ");
  EXPECT_EQ(ImportDer(17, 0, P.UserDer), 20);
}
