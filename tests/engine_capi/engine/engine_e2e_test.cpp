// engine_capi.dll doing its main job for a host: signing, verifying,
// co-signing, taking signatures off, encrypting and decrypting through the
// exports, with the test PKI's RSA keys in rsaenh, and against the Linux
// openssl command as the peer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "PkiEngineTest.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "../../common/TempFolders.h"

namespace {

using namespace engine_test;

// The root and the intermediate in one file of the peer's folder: openssl's
// set of trusted certificates for the checks below.
std::string WriteChain(const OpensslPeer& Peer) {
  TBuf Root, Inter;
  ReadFileToBytes(TestPki().Dir + L"root.pem", Root);
  ReadFileToBytes(TestPki().Dir + L"inter.pem", Inter);
  Root.insert(Root.end(), Inter.begin(), Inter.end());
  Peer.Write("chain.pem", Root);
  return Peer.UnixPath("chain.pem");
}

// The folders that the engine's parameters name: CA certificates and the
// correspondents' certificates, each in a folder of its own.
struct TPkiFolders {
  std::wstring Root, CA, Abonents;
};

const TPkiFolders& Folders() {
  static TPkiFolders F = [] {
    const TTestPki& P = TestPki();
    TPkiFolders R;
    // A folder of this process, gone when it ends.
    R.Root = P.Dir + L"engine_e2e_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    testtemp::RemoveAtExit(R.Root);
    R.CA = R.Root + L"ca\\";
    R.Abonents = R.Root + L"ab\\";
    CreateDirectoryW(R.Root.c_str(), nullptr);
    CreateDirectoryW(R.CA.c_str(), nullptr);
    CreateDirectoryW(R.Abonents.c_str(), nullptr);
    WriteBytes(R.CA + L"root.cer", P.RootDer);
    WriteBytes(R.CA + L"inter.cer", P.InterDer);
    WriteBytes(R.Abonents + L"corr.cer", P.CorrDer);
    WriteBytes(R.Abonents + L"user.cer", P.UserDer);
    return R;
  }();
  return F;
}

class CapiEngineEndToEnd : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    E = NewEngine(P.UserUID, P.Dir + L"user.cer");
    ASSERT_NE(E, nullptr);
  }
  // An engine object set for the user (or the correspondent) of the PKI.
  TCapiHost::Engine NewEngine(const std::wstring& UID, const std::wstring& CertFile) {
    const TPkiFolders& F = Folders();
    TCapiHost::Engine X = MakeUserEngine(UID, CertFile, F.CA, F.Abonents);
    if (X != nullptr) Host.SetParam(X, kEncrypt, L"3des");
    return X;
  }
  std::string Error(int32_t Code) {
    std::wstring T = Host.ErrorText(E, Code);
    return testing::PrintToString(T);
  }
  // SignData of Data: the detached signature.
  int32_t Sign(TCapiHost::Engine X, const TBuf& Data, TBuf& Signature) {
    Signature.assign(Host.Call<int32_t>("GetMaxSignatureLength", X), 0);
    int32_t Size = static_cast<int32_t>(Signature.size());
    wchar_t UID[] = L"for the log";
    const int32_t r = Host.Call<int32_t>("SignData", X, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), Signature.data(), &Size, UID);
    Signature.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }
  int32_t Verify(TCapiHost::Engine X, const TBuf& Data, const TBuf& Signature, std::wstring& Signer,
                 const wchar_t* Ask = L"") {
    std::vector<wchar_t> UID(Host.Call<int32_t>("GetMaxReportSize", X), L'\0');
    wcsncpy(UID.data(), Ask, UID.size() - 1);
    const int32_t r = Host.Call<int32_t>("VerifyData", X, const_cast<uint8_t*>(Data.data()),
                                         static_cast<int32_t>(Data.size()), const_cast<uint8_t*>(Signature.data()),
                                         static_cast<int32_t>(Signature.size()), UID.data());
    Signer = UID.data();
    return r;
  }
  // EncodeData in place: the buffer holds the data and GetMaxEncodeAddition more.
  int32_t Encode(TCapiHost::Engine X, const TBuf& Data, const std::wstring& UIDs, TBuf& Envelope) {
    Envelope = Data;
    Envelope.resize(Data.size() + Host.Call<int32_t>("GetMaxEncodeAddition", X));
    int32_t Size = static_cast<int32_t>(Data.size());
    std::wstring U = UIDs;
    const int32_t r = Host.Call<int32_t>("EncodeData", X, Envelope.data(), &Size, U.data());
    Envelope.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }
  int32_t Decode(TCapiHost::Engine X, const TBuf& Envelope, TBuf& Data) {
    Data = Envelope;
    int32_t Size = static_cast<int32_t>(Data.size());
    const int32_t r = Host.Call<int32_t>("DecodeData", X, Data.data(), &Size, static_cast<wchar_t*>(nullptr));
    Data.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }

  TCapiHost::Engine E = nullptr;
};

const TBuf kData = [] {
  std::string S = "Платёжное поручение No 17: data to sign and to encrypt, ";
  S += std::string(300, 'x');
  return TBuf(S.begin(), S.end());
}();

TEST_F(CapiEngineEndToEnd, SignedDataVerifiesAndNamesTheSigner) {
  TBuf Signature;
  ASSERT_EQ(Sign(E, kData, Signature), 0) << Error(Sign(E, kData, Signature));
  ASSERT_FALSE(Signature.empty());
  EXPECT_LE(Signature.size(), 8192u);
  std::wstring Signer;
  EXPECT_EQ(Verify(E, kData, Signature, Signer), 0);
  EXPECT_EQ(Signer, TestPki().UserUID);
  EXPECT_EQ(Host.Param(E, kIncludeSignerCert), L"YES");

  // Another engine object (the correspondent's) verifies it too.
  TCapiHost::Engine C = NewEngine(TestPki().CorrUID, TestPki().Dir + L"corr.cer");
  EXPECT_EQ(Verify(C, kData, Signature, Signer), 0);
  EXPECT_EQ(Signer, TestPki().UserUID);

  TBuf Changed = kData;
  Changed[3] ^= 1;
  EXPECT_NE(Verify(E, Changed, Signature, Signer), 0);
  EXPECT_EQ(Host.Param(E, kIncludeSignerCert), L"YES");
}

TEST_F(CapiEngineEndToEnd, VerifyOutputKindsAskedThroughTheUidBuffer) {
  TBuf Signature;
  ASSERT_EQ(Sign(E, kData, Signature), 0);
  std::wstring Out;
  EXPECT_EQ(Verify(E, kData, Signature, Out, L"GetCertificate_OnSuccess"), -1);
}

TEST_F(CapiEngineEndToEnd, WithoutSignerCertificateTheNextSignatureOmitsItToo) {
  Host.SetParam(E, kIncludeSignerCert, L"no");
  TBuf Bare;
  ASSERT_EQ(Sign(E, kData, Bare), 0);
  Host.SetParam(E, kIncludeSignerCert, L"no ");
  TBuf WithCert;
  ASSERT_EQ(Sign(E, kData, WithCert), 0);
  EXPECT_LT(Bare.size() + 200, WithCert.size());  // the certificate makes the difference

  std::wstring Signer;
  ASSERT_EQ(Verify(E, kData, Bare, Signer), 0);  // the signer is found among the certificates
  EXPECT_EQ(Host.Param(E, kIncludeSignerCert), L"NO");
  TBuf Next;
  ASSERT_EQ(Sign(E, kData, Next), 0);
  EXPECT_LT(Next.size() + 200, WithCert.size());
  ASSERT_EQ(Verify(E, kData, WithCert, Signer), 0);
  EXPECT_EQ(Host.Param(E, kIncludeSignerCert), L"YES");
}

TEST_F(CapiEngineEndToEnd, OpensslVerifiesTheSignature) {
  TBuf Signature;
  ASSERT_EQ(Sign(E, kData, Signature), 0);
  OpensslPeer Peer;
  Peer.Write("data.bin", kData);
  Peer.Write("data.p7s", Signature);
  const std::string P = TestPki().UnixDir;
  std::string Out;
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("data.p7s") + " -content " +
                         Peer.UnixPath("data.bin") + " -CAfile " + WriteChain(Peer) + " -out /dev/null",
                     &Out),
            0)
      << Out;
}

TEST_F(CapiEngineEndToEnd, AddSignThatOpensslVerifiesAndRemoveSignOfBothLayers) {
  // A signed message with its content (made by openssl with the
  // correspondent's key) gets the user's signature added, in place.
  OpensslPeer Peer;
  const std::string P = TestPki().UnixDir;
  std::string Out;
  Peer.Write("data.bin", kData);
  ASSERT_EQ(Peer.Run("cms -sign -binary -nodetach -outform DER -in " + Peer.UnixPath("data.bin") + " -signer " + P +
                         "corr.pem -inkey " + P + "corr.key -md sha1 -out " + Peer.UnixPath("corr.p7m"),
                     &Out),
            0)
      << Out;
  const TBuf Signed = Peer.Read("corr.p7m");
  TBuf Buf = Signed;
  Buf.resize(Signed.size() + Host.Call<int32_t>("GetMaxSignAddition", E));
  int32_t Size = static_cast<int32_t>(Signed.size());
  ASSERT_EQ(Host.Call<int32_t>("AddSign", E, Buf.data(), &Size, static_cast<wchar_t*>(nullptr)), 0);
  ASSERT_GT(static_cast<size_t>(Size), Signed.size());
  Buf.resize(static_cast<size_t>(Size));
  Peer.Write("both.p7m", Buf);
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("both.p7m") + " -CAfile " + WriteChain(Peer) +
                         " -out " + Peer.UnixPath("both.out"),
                     &Out),
            0)
      << Out;
  // The buffer is signed whole, attached: its content is the message given.
  EXPECT_EQ(Peer.Read("both.out"), Signed);

  // Taking the signatures off again, one layer at a time: the user's, then
  // the correspondent's (both messages carry their signer's certificate).
  struct {
    std::wstring UID;
    TBuf Content;
  } Layers[] = {{TestPki().UserUID, Signed}, {TestPki().CorrUID, kData}};
  for (auto& L : Layers) {
    std::vector<wchar_t> Signer(256, 0);
    ASSERT_EQ(Host.Call<int32_t>("RemoveSign", E, Buf.data(), &Size, Signer.data()), 0)
        << testing::PrintToString(L.UID);
    Buf.resize(static_cast<size_t>(Size));
    EXPECT_EQ(Buf, L.Content);
    EXPECT_EQ(std::wstring(Signer.data()), L.UID);
  }

  // Data that is no signed message: the binding's code, the UID untouched.
  std::vector<wchar_t> UID(256, L'#');
  TBuf Plain = kData;
  Size = static_cast<int32_t>(Plain.size());
  UID.back() = 0;
  EXPECT_NE(Host.Call<int32_t>("RemoveSign", E, Plain.data(), &Size, UID.data()), 0);
  EXPECT_EQ(UID[0], L'#');
}

TEST_F(CapiEngineEndToEnd, EncodeToOneAndTwoRecipientsDecodes) {
  const TTestPki& P = TestPki();
  TCapiHost::Engine C = NewEngine(P.CorrUID, P.Dir + L"corr.cer");
  for (const wchar_t* Algorithm : {L"3des", L"RC2CBC", L"DESCBC"}) {
    Host.SetParam(E, kEncrypt, Algorithm);
    TBuf Envelope, Plain;
    ASSERT_EQ(Encode(E, kData, P.CorrUID, Envelope), 0) << testing::PrintToString(Algorithm);
    EXPECT_NE(Envelope, kData);
    EXPECT_EQ(Decode(C, Envelope, Plain), 0);
    EXPECT_EQ(Plain, kData);
    EXPECT_NE(Decode(E, Envelope, Plain), 0);  // not for the user

    ASSERT_EQ(Encode(E, kData, P.CorrUID + L";" + P.UserUID, Envelope), 0);
    EXPECT_EQ(Decode(C, Envelope, Plain), 0);
    EXPECT_EQ(Plain, kData);
    EXPECT_EQ(Decode(E, Envelope, Plain), 0);
    EXPECT_EQ(Plain, kData);
  }
  // Without a UID the recipient is "Encrypt for UID".
  TBuf Envelope, Plain;
  ASSERT_EQ(Encode(E, kData, L"", Envelope), 0);
  EXPECT_EQ(Decode(E, Envelope, Plain), 0);
  EXPECT_EQ(Plain, kData);
}

TEST_F(CapiEngineEndToEnd, DataThatOpensslEncryptedDecodes) {
  OpensslPeer Peer;
  const std::string P = TestPki().UnixDir;
  Peer.Write("plain.bin", kData);
  for (const char* Cipher : {"-des3"}) {
    std::string Out;
    ASSERT_EQ(Peer.Run(std::string("cms -encrypt -binary -outform DER ") + Cipher + " -in " +
                           Peer.UnixPath("plain.bin") + " -out " + Peer.UnixPath("to_user.p7m") + " " + P + "user.pem",
                       &Out),
              0)
        << Out;
    TBuf Plain;
    EXPECT_EQ(Decode(E, Peer.Read("to_user.p7m"), Plain), 0) << Cipher;
    EXPECT_EQ(Plain, kData) << Cipher;
  }
}

TEST_F(CapiEngineEndToEnd, OpensslDecryptsWhatTheEngineEncrypted) {
  TBuf Envelope;
  ASSERT_EQ(Encode(E, kData, TestPki().UserUID, Envelope), 0);
  OpensslPeer Peer;
  const std::string P = TestPki().UnixDir;
  Peer.Write("from_engine.p7m", Envelope);
  std::string Out;
  ASSERT_EQ(Peer.Run("cms -decrypt -binary -inform DER -in " + Peer.UnixPath("from_engine.p7m") + " -recip " + P +
                         "user.pem -inkey " + P + "user.key -out " + Peer.UnixPath("from_engine.out"),
                     &Out),
            0)
      << Out;
  EXPECT_EQ(Peer.Read("from_engine.out"), kData);
}

}  // namespace
