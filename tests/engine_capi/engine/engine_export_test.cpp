// ExportObject data types of engine_capi.dll through the exports, as a host
// calls them: the size query, the too-small answer (needed size, nothing
// written) and a real call per type; signing types checked by the openssl
// command; the verification buffers of base64 parts; signing in two phases.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "InstallFixtures.h"
#include "PkiEngineTest.h"
#include "MIMECODE.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "TestPki.h"
#include "../../common/RunAlone.h"

namespace {

using namespace engine_test;

TBuf Bytes(const std::string& S) { return TBuf(S.begin(), S.end()); }
TBuf WideBytes(const std::wstring& S, bool WithZero = true) {
  const uint8_t* P = reinterpret_cast<const uint8_t*>(S.c_str());
  return TBuf(P, P + (S.size() + (WithZero ? 1 : 0)) * sizeof(wchar_t));
}
std::wstring WideOf(const TBuf& B, size_t Bytes) {
  return std::wstring(reinterpret_cast<const wchar_t*>(B.data()), Bytes / sizeof(wchar_t));
}
std::string Base64(const TBuf& B) { return MimeEncodeBufferToAnsi(B.data(), static_cast<int32_t>(B.size())); }

const TBuf kData = Bytes("Платёжное поручение No 18: data for the ExportObject types " + std::string(200, 'y'));

// A key of this process alone in a container of its own, with a self-signed
// certificate of it, for the container search of type 43: other test
// programs put the test PKI's keys into containers of the same prefix while
// this one runs. The provider walks its containers in the order of their
// names and may pass over one when another before it is deleted meanwhile:
// the name begins with "!", before the names of every other container. Only
// this program's tests make and delete containers of such names, and CTest
// runs them one at a time (a resource lock of their own).
struct TOwnKey {
  TContainerCert C = MakeContainerCert(L"!SbExportTypes", AT_KEYEXCHANGE);
  ~TOwnKey() { DeleteContainer(C.Name); }
};

class CapiExportTypes : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    Root = P.Dir + L"export_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CA = Root + L"ca\\";
    Abonents = Root + L"ab\\";
    Crl = Root + L"crl\\";
    for (const std::wstring& D : {Root, CA, Abonents, Crl}) CreateDirectoryW(D.c_str(), nullptr);
    ASSERT_TRUE(WriteBytes(CA + L"root.cer", P.RootDer));
    ASSERT_TRUE(WriteBytes(CA + L"inter.cer", P.InterDer));
    ASSERT_TRUE(WriteBytes(Abonents + L"corr.cer", P.CorrDer));
    ASSERT_TRUE(WriteBytes(Abonents + L"user.cer", P.UserDer));
    E = NewEngine(P.UserUID, P.Dir + L"user.cer");
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    TCapiPkiEngineTest::TearDown();
    if (!Root.empty()) RemoveTree(Root);
  }
  TCapiHost::Engine NewEngine(const std::wstring& UID, const std::wstring& CertFile) {
    TCapiHost::Engine X = MakeUserEngine(UID, CertFile, CA, Abonents);
    if (X != nullptr) Host.SetParam(X, kCRLDir, Crl);
    return X;
  }
  // The input's size counts bytes; for type 25 (a file name) characters.
  int32_t Export(TCapiHost::Engine X, int32_t Type, const TBuf& Param, int32_t Flags, void* Out, int32_t& Size) {
    const int32_t ParamSize = static_cast<int32_t>(Param.size()) / (Type == 25 ? 2 : 1);
    return Host.Call<int32_t>("ExportObject", X, Type, Param.empty() ? nullptr : const_cast<uint8_t*>(Param.data()),
                              ParamSize, Flags, Out, &Size);
  }
  // A real call with a large buffer: the code, the output in Out (Unit: 2
  // when the type counts its sizes in characters).
  int32_t ExportAll(TCapiHost::Engine X, int32_t Type, const TBuf& Param, int32_t Flags, TBuf& Out,
                    int32_t Unit = 1) {
    Out.assign(1 << 16, 0);
    int32_t Size = static_cast<int32_t>(Out.size()) / Unit;
    const int32_t r = Export(X, Type, Param, Flags, Out.data(), Size);
    Out.resize(r == 0 ? static_cast<size_t>(Size) * Unit : 0);
    return r;
  }
  std::string Error(int32_t Code) { return testing::PrintToString(Host.ErrorText(E, Code)); }

  // An attached CMS message of kData signed by openssl with the
  // correspondent's key.
  TBuf OpensslSigned(OpensslPeer& Peer) {
    const std::string P = TestPki().UnixDir;
    Peer.Write("data.bin", kData);
    std::string Out;
    EXPECT_EQ(Peer.Run("cms -sign -binary -nodetach -outform DER -in " + Peer.UnixPath("data.bin") + " -signer " + P +
                           "corr.pem -inkey " + P + "corr.key -md sha1 -out " + Peer.UnixPath("corr.p7m"),
                       &Out),
              0)
        << Out;
    return Peer.Read("corr.p7m");
  }
  std::string Chain(OpensslPeer& Peer) {
    TBuf Root, Inter;
    ReadFileToBytes(TestPki().Dir + L"root.pem", Root);
    ReadFileToBytes(TestPki().Dir + L"inter.pem", Inter);
    Root.insert(Root.end(), Inter.begin(), Inter.end());
    Peer.Write("chain.pem", Root);
    return Peer.UnixPath("chain.pem");
  }

  TCapiHost::Engine E = nullptr;
  std::wstring Root, CA, Abonents, Crl;
};

// One row per data type: the input, what the size query answers and how the
// needed size relates to the size reported after a successful copy.
struct TTypeRow {
  const char* Name;
  int32_t Type;
  TBuf Param;
  int32_t Flags;
  int32_t TooSmall;     // the code of a capacity below the needed size
  int32_t Unit;         // 1: sizes count bytes; 2: sizes count UTF-16 characters
  int32_t Extra;        // needed size minus the size reported after the copy
  int32_t Query;        // the size query's fixed answer; 0: the needed size
  bool NeedIsQuery;     // the capacity is checked against the query's answer
};

TEST_F(CapiExportTypes, EveryTypeAnswersSizeQueryTooSmallAndCall) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  const TBuf Signed = OpensslSigned(Peer);
  ASSERT_FALSE(Signed.empty());
  // A transfer of the correspondent's certificate, made by the engine.
  std::vector<char> Transfer(static_cast<size_t>(Host.Call<int32_t>("GetMaxPublicKeyTransferSize", E)) + 1, 0);
  ASSERT_EQ(Host.Call<int32_t>("GetPublicKeyTransfer", E, P.CorrUID.c_str(), Transfer.data()), 0);
  const TBuf TransferBytes(Transfer.begin(), Transfer.begin() + static_cast<ptrdiff_t>(std::strlen(Transfer.data()) + 1));
  const std::wstring CrlFile = Root + L"inter.crl";
  ASSERT_TRUE(WriteBytes(CrlFile, P.InterCrlDer));
  const std::wstring UserCertFile = P.Dir + L"user.cer";
  const TOwnKey Key;
  const TContainerCert& Own = Key.C;
  ASSERT_TRUE(Own.Ok) << "container not made";

  const std::vector<TTypeRow> Rows = {
      {"1 certificate of a UID", 1, WideBytes(P.CorrUID), 0, 5, 1, 0, 0, false},
      {"5 CRL report of a file", 5, WideBytes(CrlFile), 0, 5, 1, 0, 0, false},
      {"6 transfer content", 6, TransferBytes, 0, 5, 1, 0, 0, false},
      {"7 signer UID", 7, Signed, 0, 5, 1, 2, 0, false},
      {"14 report of a certificate", 14, P.UserDer, 0, 5, 1, 0, 8192, false},
      {"15 signing-time report", 15, Signed, 0, 5, 1, 0, 0, false},
      {"16 transfer of a certificate", 16, P.UserDer, 0, 5, 1, 0, 46088, true},
      {"19 certificate of a signature", 19, Signed, 0, 5, 1, 1, 0, false},
      {"20 checked UID", 20, {}, 0, 23, 1, 2, 510, false},
      {"21 device list", 21, {}, 0, 23, 1, 0, 8, false},
      {"25 UID of a file", 25, WideBytes(UserCertFile, false), 0, 23, 2, 0, 0, false},
      {"39 key-generation data", 39, P.UserDer, 0, 2, 1, 1, 2048, false},
      {"42 raw signature", 42, kData, 0, 5, 1, 0, 512, false},
      {"43 container names of a certificate", 43, Own.Der, 0, 2, 1, 2, 0, false},
      {"47 key name", 47, P.UserDer, 0, 23, 1, 0, 1024, false},
      {"50 key algorithm of a certificate", 50, P.UserDer, 0, 2, 1, 1, 128, false},
      {"50 key algorithm of the user", 50, {}, 0, 2, 1, 1, 128, false},
      {"52 key reader of a signature", 52, Signed, 0, 23, 1, 1, 255, false},
      {"56 CRL report of a buffer", 56, P.InterCrlDer, 0, 5, 1, 0, 0, false},
      {"57 content of a message", 57, Signed, 0, 23, 1, 0, static_cast<int32_t>(Signed.size()), true},
      {"61 detached signature", 61, kData, 0, 23, 1, 0, 9216, true},
      {"61 attached message", 61, kData, 1, 23, 1, 0, 9216 + static_cast<int32_t>(kData.size()), true},
  };
  for (const TTypeRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    int32_t Query = -7;
    ASSERT_EQ(Export(E, R.Type, R.Param, R.Flags, nullptr, Query), 0);
    if (R.Query != 0) {
      EXPECT_EQ(Query, R.Query);
    }

    TBuf Out;
    const int32_t r = ExportAll(E, R.Type, R.Param, R.Flags, Out, R.Unit);
    ASSERT_EQ(r, 0) << Error(r);
    const int32_t Reported = static_cast<int32_t>(Out.size()) / R.Unit;
    const int32_t Needed = R.NeedIsQuery ? Query : Reported + R.Extra;
    if (R.Query == 0) {
      EXPECT_EQ(Query, Needed);
    }
    ASSERT_GT(Needed, 0);

    // One unit short: the code, the needed size, not a byte written.
    TBuf Small(static_cast<size_t>(Needed) * R.Unit + 64, 0xCC);
    int32_t Size = Needed - 1;
    EXPECT_EQ(Export(E, R.Type, R.Param, R.Flags, Small.data(), Size), R.TooSmall);
    EXPECT_EQ(Size, Needed);
    EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t B) { return B == 0xCC; }));

    // Exactly the needed size is enough.
    TBuf Exact(static_cast<size_t>(Needed) * R.Unit, 0);
    Size = Needed;
    EXPECT_EQ(Export(E, R.Type, R.Param, R.Flags, Exact.data(), Size), 0);
  }
}

TEST_F(CapiExportTypes, ResultsOfTheTableTypes) {
  ASSERT_TRUE(RunsAlone());
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  const TBuf Signed = OpensslSigned(Peer);
  TBuf Out;
  ASSERT_EQ(ExportAll(E, 7, Signed, 0, Out), 0);
  EXPECT_EQ(WideOf(Out, Out.size()), P.CorrUID);
  ASSERT_EQ(ExportAll(E, 57, Signed, 0, Out), 0);
  EXPECT_EQ(Out, kData);
  ASSERT_EQ(ExportAll(E, 19, Signed, 0, Out), 0);
  EXPECT_EQ(std::string(Out.begin(), Out.end()).find("-----BEGIN CERTIFICATE-----"), 0u);
  ASSERT_EQ(ExportAll(E, 15, Signed, 0, Out), 0);
  EXPECT_NE(WideOf(Out, Out.size()).find(L"SignTime="), std::wstring::npos);
  ASSERT_EQ(ExportAll(E, 20, {}, 0, Out), 0);
  EXPECT_EQ(WideOf(Out, Out.size()), P.UserUID);
  ASSERT_EQ(ExportAll(E, 50, P.UserDer, 0, Out), 0);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "1.2.840.113549.1.1.1");
  // The UID of a certificate file: sizes in characters, the zero counted.
  const std::wstring File = P.Dir + L"corr.cer";
  ASSERT_EQ(ExportAll(E, 25, WideBytes(File, false), 0, Out, 2), 0);
  ASSERT_EQ(Out.size(), (P.CorrUID.size() + 1) * 2);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(Out.data())), P.CorrUID);
  // The container that holds a certificate's key, with the line's end; none
  // for a certificate whose key no container holds.
  const TOwnKey Key;
  const TContainerCert& Own = Key.C;
  ASSERT_TRUE(Own.Ok) << "container not made";
  ASSERT_EQ(ExportAll(E, 43, Own.Der, 0, Out), 0);
  EXPECT_EQ(Out, WideBytes(Own.Name + L"\r\n", false));
  TContainerCert Gone = MakeContainerCert(L"!SbExportGone", AT_KEYEXCHANGE);
  ASSERT_TRUE(Gone.Ok);
  DeleteContainer(Gone.Name);
  ASSERT_EQ(ExportAll(E, 43, Gone.Der, 0, Out), 0);
  EXPECT_TRUE(Out.empty());
  // The container search asks its binding object before the size query.
  int32_t Query = -1;
  ASSERT_EQ(Export(E, 62, P.UserDer, 0, nullptr, Query), 0);
  EXPECT_EQ(Query, 1024);
  // A signature without a reader prefix names no reader.
  TBuf Reader(16, 0xCC);
  int32_t Size = 16;
  ASSERT_EQ(Export(E, 52, Signed, 0, Reader.data(), Size), 0);
  EXPECT_EQ(Size, 0);
  EXPECT_EQ(Reader[0], 0);
  // Subject and issuer names: the binding counts characters, zero included.
  for (const auto& N : {std::make_pair(55, std::wstring(L"Иванов Иван Иванович")),
                        std::make_pair(54, std::wstring(L"SignBridge Test Issuing CA"))}) {
    std::vector<wchar_t> Name(512, L'#');
    int32_t Chars = 512;
    ASSERT_EQ(Export(E, N.first, P.UserDer, CERT_SIMPLE_NAME_STR, Name.data(), Chars), 0) << N.first;
    const std::wstring Got = Name.data();
    EXPECT_NE(Got.find(N.second), std::wstring::npos) << testing::PrintToString(Got);
    EXPECT_EQ(Chars, static_cast<int32_t>(Got.size() + 1));
  }
  // The token serial of a key kept in the registry: empty, no token error.
  int32_t IdSize = -1;
  ASSERT_EQ(Export(E, 33, {}, 0, nullptr, IdSize), 0);
  EXPECT_EQ(IdSize, 0);
  // Without "User UID Location" the key operations answer 20.
  Host.SetParam(E, kUIDLocation, L"");
  for (int32_t Type : {33, 49, 53, 20}) {
    int32_t S = 512;
    TBuf B(512, 0);
    EXPECT_EQ(Export(E, Type, {}, 0, B.data(), S), 20) << Type;
  }
  Host.SetParam(E, kUIDLocation, P.UidLocation);
  // The device list: "0;1" for flags 0, "0" for a provider without devices.
  ASSERT_EQ(ExportAll(E, 21, {}, 1, Out), 0);
  EXPECT_EQ(WideOf(Out, Out.size()), std::wstring(L"0", 2));
}

// The receiver of a transfer stores its data under the file name carried in
// the block: a UID that names another folder never becomes that name.
TEST_F(CapiExportTypes, TransferFileNameFromAUidStaysAPlainName) {
  OpensslPeer Peer;
  std::string Log;
  ASSERT_EQ(Peer.Run("req -x509 -newkey rsa:1024 -nodes -keyout " + Peer.UnixPath("k.pem") +
                         " -subj '/CN=Evil/UID=..\\\\..\\\\evil' -days 30 -outform DER -out " + Peer.UnixPath("evil.cer"),
                     &Log),
            0)
      << Log;
  const TBuf Evil = Peer.Read("evil.cer");
  struct {
    TBuf Der;
    std::string FileName, Absent;
  } Cases[] = {{Evil, "cer.cer", "evil.cer"}, {TestPki().UserDer, WideToAnsi(TestPki().UserUID) + ".cer", "cer.cer"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.FileName);
    TBuf Out;
    const int32_t r = ExportAll(E, 16, C.Der, 0, Out);
    ASSERT_EQ(r, 0) << Error(r);
    std::vector<uint8_t> Signed;
    MimeDecodeToBytes(std::string(Out.begin(), Out.end()), Signed);
    const std::string Bytes(Signed.begin(), Signed.end());
    EXPECT_NE(Bytes.find(C.FileName + std::string(1, '\0')), std::string::npos);
    EXPECT_EQ(Bytes.find(C.Absent), std::string::npos);
  }
}

TEST_F(CapiExportTypes, FlagTypes) {
  struct {
    int32_t Type, TooSmall, Value;
  } Rows[] = {{8, 23, 1}, {13, 5, 1}, {12, 5, 1}, {17, 23, 0}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Type);
    int32_t Size = -1;
    ASSERT_EQ(Export(E, R.Type, {}, 0, nullptr, Size), 0);
    EXPECT_EQ(Size, 4);
    uint8_t Small[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    Size = 3;
    EXPECT_EQ(Export(E, R.Type, {}, 0, Small, Size), R.TooSmall);
    EXPECT_EQ(Size, 4);
    EXPECT_EQ(Small[0], 0xCC);
    int32_t Value = -1;
    Size = 4;
    ASSERT_EQ(Export(E, R.Type, {}, 0, &Value, Size), 0);
    EXPECT_EQ(Value, R.Value);
  }
  // A correspondents' folder that is set but missing.
  Host.SetParam(E, kAbonentsDir, Root + L"missing\\");
  int32_t Value = -1, Size = 4;
  ASSERT_EQ(Export(E, 17, {}, 0, &Value, Size), 0);
  EXPECT_EQ(Value, 1);
  // Algorithm support: 4 bytes, 1 for an algorithm the provider has.
  const TBuf Sha1 = Bytes("1.3.14.3.2.26");
  Size = 3;
  EXPECT_EQ(Export(E, 58, Sha1, 0, &Value, Size), 23);
  EXPECT_EQ(Size, 4);
  Size = 4;
  EXPECT_EQ(Export(E, 58, {}, 0, &Value, Size), 2);
  Size = 4;
  Value = -1;
  ASSERT_EQ(Export(E, 58, Sha1, 0, &Value, Size), 0);
  EXPECT_EQ(Value, 1);
}

// ---- Signing types against openssl ----

TEST_F(CapiExportTypes, SignDataAttachedAndDetachedVerifyWithOpenssl) {
  OpensslPeer Peer;
  const std::string Trust = Chain(Peer);
  Peer.Write("data.bin", kData);
  struct {
    int32_t Flags;
    const wchar_t* IncludeCert;
    bool Attached;
  } Cases[] = {{0, L"YES", false}, {1, L"YES", true}, {1, L"nO", true}, {3, L"YES", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Flags);
    Host.SetParam(E, kIncludeSignerCert, C.IncludeCert);
    TBuf Out;
    const int32_t r = ExportAll(E, 61, kData, C.Flags, Out);
    ASSERT_EQ(r, 0) << Error(r);
    Peer.Write("out.p7s", Out);
    std::string Cmd = "cms -verify -binary -inform DER -in " + Peer.UnixPath("out.p7s") + " -CAfile " + Trust +
                      " -out " + Peer.UnixPath("out.bin");
    if (!C.Attached) Cmd += " -content " + Peer.UnixPath("data.bin");
    const bool WithCert = std::wstring(C.IncludeCert) == L"YES";
    if (!WithCert) Cmd += " -certfile " + TestPki().UnixDir + "user.pem";
    std::string Log;
    EXPECT_EQ(Peer.Run(Cmd, &Log), 0) << Log;
    EXPECT_EQ(Peer.Read("out.bin"), kData);
    // Without the signer certificate openssl cannot find the signer.
    if (!WithCert) {
      EXPECT_NE(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("out.p7s") + " -CAfile " + Trust +
                         " -out /dev/null"),
                0);
    }
  }
  // The capacity is checked before the input.
  TBuf Small(100, 0);
  int32_t Size = 100;
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 61, static_cast<void*>(nullptr), 0, 0, Small.data(), &Size), 23);
  EXPECT_EQ(Size, 9216);
  TBuf Big(9216, 0);
  Size = 9216;
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 61, static_cast<void*>(nullptr), 0, 0, Big.data(), &Size), 2);
}

TEST_F(CapiExportTypes, RawSignatureByteOrderAndItsVerification) {
  TBuf Reversed, ProviderOrder;
  ASSERT_EQ(ExportAll(E, 42, kData, 0, Reversed), 0);
  ASSERT_EQ(ExportAll(E, 42, kData, 1, ProviderOrder), 0);
  ASSERT_EQ(Reversed.size(), 256u);  // RSA 2048
  EXPECT_TRUE(std::equal(Reversed.begin(), Reversed.end(), ProviderOrder.rbegin()));
  TBuf Other;
  ASSERT_EQ(ExportAll(E, 42, kData, 2, Other), 0);
  EXPECT_EQ(Other, Reversed);

  // openssl checks the reversed value (the usual big-endian order).
  OpensslPeer Peer;
  Peer.Write("data.bin", kData);
  Peer.Write("sig.bin", Reversed);
  std::string Log;
  ASSERT_EQ(Peer.Run("x509 -in " + TestPki().UnixDir + "user.pem -pubkey -noout -out " + Peer.UnixPath("pub.pem"), &Log),
            0)
      << Log;
  EXPECT_EQ(Peer.Run("dgst -sha1 -verify " + Peer.UnixPath("pub.pem") + " -signature " + Peer.UnixPath("sig.bin") +
                         " " + Peer.UnixPath("data.bin"),
                     &Log),
            0)
      << Log;

  // Type 64: certificate, data and value as base64 parts.
  const std::string Cert64 = Base64(TestPki().UserDer), Data64 = Base64(kData), Sig64 = Base64(Reversed);
  const TBuf Good = Bytes(Cert64 + '\x01' + Data64 + '\x01' + Sig64);
  TBuf Out;
  int32_t r = ExportAll(E, 64, Good, 0, Out);
  ASSERT_EQ(r, 0) << Error(r);
  EXPECT_EQ(WideOf(Out, Out.size()), TestPki().UserUID);
  int32_t Size = -1;
  EXPECT_EQ(Export(E, 64, Good, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 512);
  // The UID one character short: 23, the needed size, nothing written.
  const int32_t Needed = static_cast<int32_t>(TestPki().UserUID.size() + 1) * 2;
  TBuf Small(static_cast<size_t>(Needed), 0xCC);
  Size = Needed - 1;
  EXPECT_EQ(Export(E, 64, Good, 0, Small.data(), Size), 23);
  EXPECT_EQ(Size, Needed);
  EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t B) { return B == 0xCC; }));

  // A changed value fails with the verification's code; aDataSize stays.
  TBuf Bad = Reversed;
  Bad[10] ^= 1;
  TBuf Buf(512, 0);
  Size = 512;
  EXPECT_NE(Export(E, 64, Bytes(Cert64 + '\x01' + Data64 + '\x01' + Base64(Bad)), 0, Buf.data(), Size), 0);
  EXPECT_EQ(Size, 512);

  // Broken buffers: 2.
  for (const std::string& B : {Cert64 + '\x01' + Data64, Cert64 + Data64 + Sig64, '\x01' + Data64 + '\x01' + Sig64,
                               Cert64 + '\x01' + '\x01' + Sig64, Cert64 + '\x01' + Data64 + '\x01',
                               Cert64 + '\x01' + "!!!!" + '\x01' + Sig64}) {
    Size = 512;
    EXPECT_EQ(Export(E, 64, Bytes(B), 0, Buf.data(), Size), 2) << B.size();
  }
}

TEST_F(CapiExportTypes, VerifySignOfBase64PartsAndItsSeparators) {
  OpensslPeer Peer;
  const std::string P = TestPki().UnixDir;
  Peer.Write("data.bin", kData);
  std::string Log;
  ASSERT_EQ(Peer.Run("cms -sign -binary -outform DER -in " + Peer.UnixPath("data.bin") + " -signer " + P +
                         "corr.pem -inkey " + P + "corr.key -md sha1 -out " + Peer.UnixPath("d.p7s"),
                     &Log),
            0)
      << Log;
  const std::string Data64 = Base64(kData), Sig64 = Base64(Peer.Read("d.p7s"));
  TBuf Out;
  const int32_t r = ExportAll(E, 63, Bytes(Data64 + '\x01' + Sig64), 0, Out);
  ASSERT_EQ(r, 0) << Error(r);
  EXPECT_EQ(WideOf(Out, Out.size()), TestPki().CorrUID);

  struct {
    const char* Name;
    std::string Buffer;
  } Broken[] = {
      {"no separator", Data64 + Sig64},
      {"separator first", '\x01' + Data64 + Sig64},
      {"separator last", Data64 + Sig64 + '\x01'},
      {"only a separator", std::string(1, '\x01')},
      {"data not base64", "%%%%" + std::string(1, '\x01') + Sig64},
      {"signature not base64", Data64 + '\x01' + "%%%%"},
  };
  for (const auto& B : Broken) {
    TBuf Buf(512, 0xCC);
    int32_t Size = 512;
    EXPECT_EQ(Export(E, 63, Bytes(B.Buffer), 0, Buf.data(), Size), 2) << B.Name;
    EXPECT_EQ(Buf[0], 0xCC) << B.Name;
  }
  // Other data: the verification's code, aDataSize as it came.
  TBuf Buf(512, 0);
  int32_t Size = 512;
  EXPECT_NE(Export(E, 63, Bytes(Base64(Bytes("other data")) + '\x01' + Sig64), 0, Buf.data(), Size), 0);
  EXPECT_EQ(Size, 512);
}

// ---- Signing in two phases ----

TEST_F(CapiExportTypes, TwoPhaseSigningFromAKeylessObjectVerifiesWithOpenssl) {
  const TTestPki& P = TestPki();
  // The preparing object holds the user's certificate but is set for the
  // correspondent (whose key it may use for nothing here).
  TCapiHost::Engine Prep = NewEngine(P.CorrUID, P.Dir + L"corr.cer");
  ASSERT_NE(Prep, nullptr);
  Host.SetParam(Prep, kEncryptFor, L"");
  int32_t Size = -1;
  EXPECT_EQ(Export(Prep, 65, kData, 0, nullptr, Size), 29);  // also for a size query
  Host.SetParam(Prep, kEncryptFor, P.UserUID);
  ASSERT_EQ(Export(Prep, 65, kData, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 8192);
  TBuf Template;
  int32_t r = ExportAll(Prep, 65, kData, 0, Template);
  ASSERT_EQ(r, 0) << Error(r);

  // The user's object completes it.
  ASSERT_EQ(Export(E, 66, Template, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 8192);
  TBuf Completed;
  r = ExportAll(E, 66, Template, 0, Completed);
  ASSERT_EQ(r, 0) << Error(r);
  // A buffer one byte short of the result: 5, the size, nothing written.
  TBuf Small(Completed.size(), 0xCC);
  Size = static_cast<int32_t>(Completed.size()) - 1;
  EXPECT_EQ(Export(E, 66, Template, 0, Small.data(), Size), 5);
  EXPECT_EQ(Size, static_cast<int32_t>(Completed.size()));
  EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t B) { return B == 0xCC; }));

  OpensslPeer Peer;
  Peer.Write("data.bin", kData);
  Peer.Write("done.p7s", Completed);
  std::string Log;
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("done.p7s") + " -content " +
                         Peer.UnixPath("data.bin") + " -CAfile " + Chain(Peer) + " -certfile " + P.UnixDir +
                         "user.pem -out /dev/null",
                     &Log),
            0)
      << Log;
}

// ---- Selection ----

// Type 14: the report of a certificate, of a signed message whose content
// is one (unpacked), and after a failure no characters but the report's code.
TEST_F(CapiExportTypes, KeyReportOfABufferAsUtf16WithoutAZero) {
  const TTestPki& P = TestPki();
  // A signed message whose content is the correspondent's certificate.
  OpensslPeer Peer;
  Peer.Write("corr.der", P.CorrDer);
  std::string Log;
  ASSERT_EQ(Peer.Run("cms -sign -binary -nodetach -outform DER -in " + Peer.UnixPath("corr.der") + " -signer " +
                         P.UnixDir + "corr.pem -inkey " + P.UnixDir + "corr.key -md sha1 -out " +
                         Peer.UnixPath("cert.p7m"),
                     &Log),
            0)
      << Log;
  const TBuf Signed = Peer.Read("cert.p7m");
  TBuf Out;
  ASSERT_EQ(ExportAll(E, 14, P.UserDer, 0, Out), 0);
  ASSERT_EQ(Out.size() % 2, 0u);
  const std::wstring Report(reinterpret_cast<const wchar_t*>(Out.data()), Out.size() / 2);
  EXPECT_NE(Report.find(L"Иванов Иван Иванович"), std::wstring::npos);
  EXPECT_EQ(Report.find(L'\0'), std::wstring::npos);
  ASSERT_EQ(ExportAll(E, 14, Signed, 0, Out), 0);
  const std::wstring FromMessage(reinterpret_cast<const wchar_t*>(Out.data()), Out.size() / 2);
  EXPECT_NE(FromMessage.find(L"Petrov Petr"), std::wstring::npos) << testing::PrintToString(FromMessage);
  const TBuf NotACertificate(100, 0x41);
  int32_t Size = 4096;
  TBuf Buf(4096, 0xCC);
  EXPECT_NE(Export(E, 14, NotACertificate, 0, Buf.data(), Size), 0);
  EXPECT_EQ(Size, 0);
}

TEST_F(CapiExportTypes, SelectionTakesTheOnlyMatchWithoutAsking) {
  const TTestPki& P = TestPki();
  // A system store of this process holding the user's and the
  // correspondent's certificates (removed at the end).
  const std::wstring StoreName = L"SbExportSel" + std::to_wstring(GetCurrentProcessId());
  HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, StoreName.c_str());
  ASSERT_NE(Store, nullptr);
  for (const TBuf* Der : {&P.UserDer, &P.CorrDer})
    ASSERT_TRUE(CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, Der->data(), static_cast<DWORD>(Der->size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(Store, 0);
  struct TDropStore {
    std::wstring Name;
    ~TDropStore() {
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG,
                    Name.c_str());
    }
  } Drop{StoreName};

  const TBuf Text = WideBytes(L"Title|Pick one|" + StoreName);
  int32_t Size = -1;
  // The size query: 8192 per candidate, or 8192 for the single pick.
  ASSERT_EQ(Export(E, 45, Text, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 2 * 8192);
  ASSERT_EQ(Export(E, 45, Text, 1, nullptr, Size), 0);
  EXPECT_EQ(Size, 8192);
  // The subject filter: the common name only (e-mail to country cleared).
  Host.SetParam(E, kKeyGenCN, L"Иванов Иван Иванович");
  for (int32_t Number = kKeyGenCN + 1; Number <= kKeyGenCN + 6; ++Number) Host.SetParam(E, Number, L"");
  ASSERT_EQ(Export(E, 45, Text, 4, nullptr, Size), 0);
  EXPECT_EQ(Size, 8192);

  // One certificate asked for, one passes the subject filter: no dialog.
  TBuf Out;
  const int32_t r = ExportAll(E, 45, Text, 1 | 4, Out);
  ASSERT_EQ(r, 0) << Error(r);
  const std::string Picked(Out.begin(), Out.end());
  EXPECT_NE(Picked.find(Base64(P.UserDer).substr(0, 60)), std::string::npos) << Picked;
  EXPECT_EQ(Picked.find(Base64(P.CorrDer).substr(0, 60)), std::string::npos);
  // Too small: 2 with the needed size.
  TBuf Small(Out.size(), 0xCC);
  Size = static_cast<int32_t>(Out.size());
  EXPECT_EQ(Export(E, 45, Text, 1 | 4, Small.data(), Size), 2);
  EXPECT_EQ(Size, static_cast<int32_t>(Out.size()) + 1);
  EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t B) { return B == 0xCC; }));
}

// The CryptoPro engine keeps the CryptoAPI engine's data types; its keyed
// ones work over the provider registered under the CryptoPro name.
TEST_F(CapiExportTypes, CryptoProEngineSignsThroughTheSameTypes) {
  const TTestPki& P = TestPki();
  TCapiHost::Engine C = MakeEngine(L"CryptoPro CSP/1.1");
  ASSERT_NE(C, nullptr);
  Host.SetParam(C, kCpUserUID, P.UserUID);
  Host.SetParam(C, kCpUserCertFile, P.Dir + L"user.cer");
  Host.SetParam(C, kCpCADir, CA);
  Host.SetParam(C, kCpAbonentsDir, Abonents);
  Host.SetParam(C, kCpHash, L"SHA1");
  Host.SetParam(C, kCpUIDLocation, L"");  // used as "CN"
  Host.SetParam(C, kCpContainerLocation, L"SYS_REF");
  TBuf Signature;
  const int32_t r = ExportAll(C, 61, kData, 0, Signature);
  ASSERT_EQ(r, 0) << testing::PrintToString(Host.ErrorText(C, r));
  OpensslPeer Peer;
  Peer.Write("data.bin", kData);
  Peer.Write("cp.p7s", Signature);
  std::string Log;
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("cp.p7s") + " -content " +
                         Peer.UnixPath("data.bin") + " -CAfile " + Chain(Peer) + " -out /dev/null",
                     &Log),
            0)
      << Log;
  // The signer of base64 parts, named by its common name.
  TBuf Out;
  ASSERT_EQ(ExportAll(C, 63, Bytes(Base64(kData) + '\x01' + Base64(Signature)), 0, Out), 0);
  EXPECT_EQ(WideOf(Out, Out.size()), L"Иванов Иван Иванович");
}

}  // namespace
