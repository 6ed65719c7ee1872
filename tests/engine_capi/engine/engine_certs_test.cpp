// Certificates and revocation lists brought into engine_capi.dll through the
// exports: the correspondents' folder and its file names, encryption to the
// certificates brought in, removal, revocation lists that refuse a revoked
// correspondent, and ClearCash. The test PKI's user key lives in rsaenh;
// openssl is the peer that decrypts and that issues odd certificates.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "PkiEngineTest.h"
#include "MIMECODE.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "../../common/DebugPrint.h"

namespace {

using namespace engine_test;

// UIDs at the location "CN".
const wchar_t kUserCN[] = L"Иванов Иван Иванович";
const wchar_t kCorrCN[] = L"Petrov Petr";
const wchar_t kRevokedCN[] = L"Revoked Holder";

class CapiEngineCerts : public TCapiPkiEngineTest {
 protected:
  void SetUp() override {
    TCapiPkiEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const TTestPki& P = TestPki();
    Host.Call<void>("SetCryptDebugCallBackProc", &PrintDebug);
    // A folder of this process: CA certificates, correspondents, lists, and
    // a place for the files that are brought in.
    Root = P.Dir + L"certs_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    DeleteDirectoryRecursive(Root, true);
    CA = Root + L"ca\\";
    Ab = Root + L"ab\\";
    Crl = Root + L"crl\\";
    In = Root + L"in\\";
    for (const std::wstring& D : {CA, Ab, Crl, In}) ASSERT_TRUE(CreateDirectoryPath(D));
    ASSERT_TRUE(WriteBytes(CA + L"root.cer", P.RootDer));
    ASSERT_TRUE(WriteBytes(CA + L"inter.cer", P.InterDer));
    E = NewEngine();
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    TCapiPkiEngineTest::TearDown();
    DeleteDirectoryRecursive(Root, true);
  }
  TCapiHost::Engine NewEngine(const wchar_t* Name = L"Ms Crypto API 2.0") {
    const TTestPki& P = TestPki();
    TCapiHost::Engine X = MakeEngine(Name);
    if (X == nullptr) return nullptr;
    Host.SetParam(X, kProvider, P.ProvName);
    Host.SetParam(X, kUserUID, kUserCN);
    Host.SetParam(X, kUserCertFile, P.Dir + L"user.cer");
    Host.SetParam(X, kCADir, CA);
    Host.SetParam(X, kAbonentsDir, Ab);
    Host.SetParam(X, kHash, L"SHA1");
    Host.SetParam(X, kEncrypt, L"3des");
    Host.SetParam(X, kUIDLocation, L"CN");
    Host.SetParam(X, kContainerLocation, L"SYS_REF");
    Host.SetParam(X, kCRLDir, Crl);
    return X;
  }
  int32_t IncludeFile(const std::wstring& File) {
    return Host.Call<int32_t>("IncludePublicKey", E, File.c_str());
  }
  int32_t IncludeBuffer(const TBuf& Data) {
    return Host.Call<int32_t>("Import", E, 1, 0, const_cast<uint8_t*>(Data.data()), static_cast<int32_t>(Data.size()));
  }
  int32_t Encode(const std::wstring& UID, TBuf* Envelope = nullptr) {
    TBuf Buf(kData);
    Buf.resize(kData.size() + Host.Call<int32_t>("GetMaxEncodeAddition", E));
    int32_t Size = static_cast<int32_t>(kData.size());
    std::wstring U = UID;
    const int32_t r = Host.Call<int32_t>("EncodeData", E, Buf.data(), &Size, U.data());
    if (Envelope != nullptr) *Envelope = TBuf(Buf.begin(), Buf.begin() + (r == 0 ? Size : 0));
    return r;
  }
  int32_t Remove(const std::wstring& UID) {
    std::wstring U = UID;
    return Host.Call<int32_t>("RemoveCertificate", E, U.data());
  }
  std::string Text(int32_t Code) { return testing::PrintToString(Host.ErrorText(E, Code)); }
  // A certificate of a new key issued by the test PKI's intermediate to the
  // common name CN (ASCII); empty when openssl failed.
  TBuf IssuedCertificate(const std::string& CN) {
    const TTestPki& P = TestPki();
    OpensslPeer Peer;
    std::string Out;
    EXPECT_EQ(Peer.Run("req -new -newkey rsa:1024 -nodes -keyout " + Peer.UnixPath("k.pem") + " -subj '/CN=" + CN +
                           "' -out " + Peer.UnixPath("r.csr") + " && openssl x509 -req -in " + Peer.UnixPath("r.csr") +
                           " -CA " + P.UnixDir + "inter.pem -CAkey " + P.UnixDir + "inter.key -set_serial 0x" +
                           std::to_string(GetCurrentProcessId()) + "01 -days 30 -outform DER -out " +
                           Peer.UnixPath("c.cer"),
                       &Out),
              0)
        << Out;
    return Peer.Read("c.cer");
  }
  // The certificate's removal from the current user's "MY" store (committed).
  static void RemoveFromMy(const TBuf& Der) {
    HCERTSTORE My = CertOpenSystemStoreW(0, L"MY");
    PCCERT_CONTEXT C = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
    if (My && C) {
      while (PCCERT_CONTEXT Found = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, C, nullptr))
        CertDeleteCertificateFromStore(Found);
      CertControlStore(My, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (C) CertFreeCertificateContext(C);
    if (My) CertCloseStore(My, 0);
  }

  const TBuf kData = TBuf(300, 0x5A);
  TCapiHost::Engine E = nullptr;
  std::wstring Root, CA, Ab, Crl, In;
};

TEST_F(CapiEngineCerts, IncludedFileIsCopiedUnderItsUidAndTheCertificateEncryptsForOpenssl) {
  const TTestPki& P = TestPki();
  EXPECT_NE(Encode(kCorrCN), 0);  // not known yet
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(FileNames(Ab), std::vector<std::wstring>{std::wstring(kCorrCN) + L".cer"});
  EXPECT_EQ(ReadBytes(Ab + kCorrCN + L".cer"), P.CorrDer);
  EXPECT_TRUE(Exists(In + L"corr.cer"));  // copied, not moved

  TBuf Envelope;
  ASSERT_EQ(Encode(kCorrCN, &Envelope), 0);
  OpensslPeer Peer;
  Peer.Write("to_corr.p7m", Envelope);
  std::string Out;
  ASSERT_EQ(Peer.Run("cms -decrypt -binary -inform DER -in " + Peer.UnixPath("to_corr.p7m") + " -recip " + P.UnixDir +
                         "corr.pem -inkey " + P.UnixDir + "corr.key -out " + Peer.UnixPath("plain"),
                     &Out),
            0)
      << Out;
  EXPECT_EQ(Peer.Read("plain"), kData);
}

TEST_F(CapiEngineCerts, ANewCertificateOfAKnownUidGetsTheNextNumberAndTheOlderFileMovesToOld) {
  const TTestPki& P = TestPki();
  const std::wstring Corr = kCorrCN;
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(FileNames(Ab), (std::vector<std::wstring>{Corr + L".old", Corr + L"0.cer"}));
  // The next round: the plain name is free again, and the older ".old" is
  // replaced by the one moved now.
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(FileNames(Ab), (std::vector<std::wstring>{Corr + L".cer", Corr + L".old", Corr + L"0.old"}));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(FileNames(Ab), (std::vector<std::wstring>{Corr + L".old", Corr + L"0.cer", Corr + L"0.old"}));
  EXPECT_EQ(ReadBytes(Ab + Corr + L".old"), P.CorrDer);
  EXPECT_EQ(Encode(kCorrCN), 0);
}

TEST_F(CapiEngineCerts, IncludeWithoutFolderAndItsRefusals) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  EXPECT_EQ(IncludeFile(In + L"missing.cer"), 15) << Text(15);
  EXPECT_EQ(Host.Call<int32_t>("IncludePublicKey", E, static_cast<const wchar_t*>(nullptr)), 15);
  // "MY" in any case: no folder, the file itself goes into the current
  // user's "MY" store (which other test programs share: the certificate is
  // one of this process, with a UID of its own, taken out again at the end).
  const TBuf Mine = IssuedCertificate("SB My Include " + std::to_string(GetCurrentProcessId()));
  ASSERT_FALSE(Mine.empty());
  struct TOutOfMy {
    TBuf Der;
    ~TOutOfMy() { RemoveFromMy(Der); }
  } Cleanup{Mine};
  ASSERT_TRUE(WriteBytes(In + L"mine.cer", Mine));
  Host.SetParam(E, kAbonentsDir, L"my");
  EXPECT_EQ(IncludeFile(In + L"mine.cer"), 0);
  EXPECT_TRUE(FileNames(Ab).empty());
  EXPECT_EQ(FileNames(In), (std::vector<std::wstring>{L"corr.cer", L"mine.cer"}));
  // No UID location: 20 before anything is read.
  Host.SetParam(E, kAbonentsDir, Ab);
  Host.SetParam(E, kUIDLocation, L"");
  EXPECT_EQ(IncludeFile(In + L"corr.cer"), 20);
  EXPECT_TRUE(FileNames(Ab).empty());
}

TEST_F(CapiEngineCerts, BufferImportWritesTheUidFileAndRefusesTheUsersOwnCertificate) {
  const TTestPki& P = TestPki();
  ASSERT_EQ(IncludeBuffer(P.CorrDer), 0);
  EXPECT_EQ(FileNames(Ab), std::vector<std::wstring>{std::wstring(kCorrCN) + L".cer"});
  EXPECT_EQ(Encode(kCorrCN), 0);
  // The same in base64 text: the next number.
  std::string B64 = "-----BEGIN CERTIFICATE-----\r\n";
  void* Out = nullptr;
  int32_t OutLen = 0;
  MimeEncodeBufferQuiet(P.CorrDer.data(), static_cast<int32_t>(P.CorrDer.size()), Out, OutLen);
  ASSERT_NE(Out, nullptr);
  B64.append(static_cast<char*>(Out), static_cast<size_t>(OutLen));
  std::free(Out);
  B64 += "\r\n-----END CERTIFICATE-----\r\n";
  ASSERT_EQ(IncludeBuffer(TBuf(B64.begin(), B64.end())), 0);
  EXPECT_EQ(FileNames(Ab), (std::vector<std::wstring>{std::wstring(kCorrCN) + L".old", std::wstring(kCorrCN) + L"0.cer"}));
  // The user's own certificate is refused and leaves no file behind (at the
  // UID location of the PKI's ASCII UIDs: file names outside ASCII cannot be
  // made in the test prefix, see docs/wine.md).
  Host.SetParam(E, kUIDLocation, P.UidLocation);
  Host.SetParam(E, kUserUID, P.UserUID);
  EXPECT_EQ(IncludeBuffer(P.UserDer), 21) << Text(21);
  EXPECT_EQ(FileNames(Ab).size(), 2u);
  Host.SetParam(E, kUIDLocation, L"CN");
  Host.SetParam(E, kUserUID, kUserCN);
  EXPECT_EQ(Host.Call<int32_t>("Import", E, 1, 0, static_cast<void*>(nullptr), 10), 23);
  // Type 3 is type 1.
  EXPECT_EQ(Host.Call<int32_t>("Import", E, 3, 0, const_cast<uint8_t*>(P.CorrDer.data()),
                               static_cast<int32_t>(P.CorrDer.size())),
            0);
  EXPECT_EQ(FileNames(Ab).size(), 3u);
}

// Certificates whose UID is no plain file name (a drive mark, a device name,
// path separators) are written under a neutral name inside the folder.
TEST_F(CapiEngineCerts, UidsThatAreNoPlainFileNamesStayInsideTheFolder) {
  const TTestPki& P = TestPki();
  OpensslPeer Peer;
  // The subject for openssl (its escapes) and the UID it gives.
  const std::pair<std::string, std::wstring> Subjects[] = {
      {"/CN=C:evil", L"C:evil"},
      {"/CN=CON", L"CON"},
      {"/CN=..\\/..\\/evil", L"../../evil"},
      {"/CN=a\\\\..\\\\..\\\\evil", L"a\\..\\..\\evil"},
  };
  int n = 0;
  for (const auto& [Subject, UID] : Subjects) {
    SCOPED_TRACE(Subject);
    const std::string Name = "odd" + std::to_string(n++);
    std::string Out;
    ASSERT_EQ(Peer.Run("req -new -newkey rsa:1024 -nodes -keyout " + Peer.UnixPath(Name + ".key") + " -subj '" +
                           Subject + "' -out " + Peer.UnixPath(Name + ".csr") + " && openssl x509 -req -in " +
                           Peer.UnixPath(Name + ".csr") + " -CA " + P.UnixDir + "inter.pem -CAkey " + P.UnixDir +
                           "inter.key -set_serial 0x7" + std::to_string(n) + " -days 30 -outform DER -out " +
                           Peer.UnixPath(Name + ".cer"),
                       &Out),
              0)
        << Out;
    const TBuf Der = Peer.Read(Name + ".cer");
    ASSERT_FALSE(Der.empty());
    ASSERT_TRUE(WriteBytes(In + L"odd.cer", Der));
    // A file brought in is named after the UID, or neutrally when the UID is
    // no plain file name.
    ASSERT_EQ(IncludeFile(In + L"odd.cer"), 0);
    std::vector<std::wstring> Files = FileNames(Ab);
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(Files[0], L"cer.cer");
    EXPECT_EQ(ReadBytes(Ab + L"cer.cer"), Der);
    EXPECT_EQ(Encode(UID), 0);
    // A buffer is named after the last part of "UID.cer" (after its last
    // "\" or ":"), or neutrally: inside the folder either way.
    ASSERT_EQ(IncludeBuffer(Der), 0);
    Files = FileNames(Ab);
    EXPECT_EQ(Files.size(), 2u);
    for (const std::wstring& F : Files) DeleteFileW((Ab + F).c_str());
    ASSERT_EQ(Remove(UID), 0);
  }
  // Nothing landed beside or above the folder, nor on the drive's folder.
  EXPECT_EQ(FileNames(Root), std::vector<std::wstring>{});
  const std::vector<std::wstring> PkiFiles = FileNames(P.Dir);
  EXPECT_EQ(std::find(PkiFiles.begin(), PkiFiles.end(), L"evil.cer"), PkiFiles.end());
  EXPECT_FALSE(Exists(L"C:evil.cer"));
  EXPECT_FALSE(Exists(Root + L"evil.cer"));
}

TEST_F(CapiEngineCerts, RemoveCertificateDeletesTheFilesAndRefusesTheOwnUidUnlessCcert) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  ASSERT_TRUE(WriteBytes(Ab + L"other name.cer", P.CorrDer));
  ASSERT_EQ(Encode(kCorrCN), 0);

  EXPECT_EQ(Remove(kUserCN), 33) << Text(33);
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, static_cast<wchar_t*>(nullptr)), 23);
  EXPECT_EQ(Remove(L""), 23);

  EXPECT_EQ(Remove(kCorrCN), 0);
  // Every ".cer" file of the UID went, whatever its name; ".old" files stay.
  EXPECT_EQ(FileNames(Ab), std::vector<std::wstring>{std::wstring(kCorrCN) + L".old"});
  EXPECT_NE(Encode(kCorrCN), 0);

  // With "CCERT" keys the own certificate may go too.
  Host.SetParam(E, kContainerLocation, L"ccert");
  EXPECT_EQ(Remove(kUserCN), 0);
}

TEST_F(CapiEngineCerts, ARevocationListMovesIntoTheCrlFolderAndRefusesTheRevokedCorrespondent) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(WriteBytes(In + L"revoked.cer", P.RevokedDer));
  ASSERT_EQ(IncludeFile(In + L"revoked.cer"), 0);
  ASSERT_EQ(Encode(kRevokedCN), 0);

  ASSERT_TRUE(WriteBytes(Crl + L"crl7.crl", P.RootCrlDer));
  ASSERT_TRUE(WriteBytes(In + L"inter list.crl", P.InterCrlDer));
  ASSERT_EQ(Host.Call<int32_t>("IncludeCRL", E, (In + L"inter list.crl").c_str()), 0);
  EXPECT_FALSE(Exists(In + L"inter list.crl"));  // moved
  EXPECT_EQ(FileNames(Crl), (std::vector<std::wstring>{L"crl7.crl", L"crl8.crl"}));
  EXPECT_EQ(ReadBytes(Crl + L"crl8.crl"), P.InterCrlDer);

  EXPECT_EQ(Encode(kRevokedCN), 51) << Text(51);
  EXPECT_EQ(Encode(kCorrCN), 11);  // still unknown, not revoked
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(Encode(kCorrCN), 0);  // a good one of the same issuer

  // The same name again: the file has gone.
  EXPECT_EQ(Host.Call<int32_t>("IncludeCRL", E, (In + L"inter list.crl").c_str()), 38) << Text(38);
  // A CRL folder that is not there.
  ASSERT_TRUE(WriteBytes(In + L"x.crl", P.InterCrlDer));
  Host.SetParam(E, kCRLDir, Root + L"no such folder");
  EXPECT_EQ(Host.Call<int32_t>("IncludeCRL", E, (In + L"x.crl").c_str()), 39) << Text(39);
  EXPECT_TRUE(Exists(In + L"x.crl"));
}

TEST_F(CapiEngineCerts, ClearCashForgetsWhatWasCachedAndUpdateCertificateCashLoadsOneUid) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  ASSERT_EQ(IncludeFile(In + L"corr.cer"), 0);
  ASSERT_TRUE(DeleteFileW((Ab + kCorrCN + L".cer").c_str()));
  EXPECT_EQ(Encode(kCorrCN), 0);  // still in the cached store
  Host.Call<void>("ClearCash", E);
  EXPECT_EQ(Encode(kCorrCN), 11);  // the store was made anew from the folder

  // A file under any name in a sub-folder: found by its certificate's UID,
  // by the next operation (the folder changed) and by UpdateCertificateCash.
  ASSERT_TRUE(CreateDirectoryPath(Ab + L"sub"));
  ASSERT_TRUE(WriteBytes(Ab + L"sub\\partner.cer", P.CorrDer));
  EXPECT_EQ(Encode(kCorrCN), 0);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, kCorrCN), 0);
  EXPECT_EQ(Encode(kCorrCN), 0);

  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Nobody"), 11);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"..\\..\\user"), 11);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L""), 20);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, kUserCN), 0);  // the own UID clears the caches
  EXPECT_EQ(Encode(kCorrCN), 0);                                          // loaded again from the folder

  // Without an UID location ClearCash does nothing and says nothing.
  TCapiHost::Engine X = NewEngine();
  Host.SetParam(X, kUIDLocation, L"");
  Host.Call<void>("ClearCash", X);
  Host.SetParam(E, kAbonentsDir, Root + L"gone\\");
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, kCorrCN), 6);
}

TEST_F(CapiEngineCerts, CaBufferImportFilesARootUnderItsSerialNumberAndAnIssuerAsACorrespondent) {
  const TTestPki& P = TestPki();
  auto Import5 = [&](const TBuf& D) {
    return Host.Call<int32_t>("Import", E, 5, 0, const_cast<uint8_t*>(D.data()), static_cast<int32_t>(D.size()));
  };
  ASSERT_TRUE(DeleteFileW((CA + L"root.cer").c_str()));
  ASSERT_EQ(Import5(P.RootDer), 0);
  EXPECT_EQ(FileNames(CA), (std::vector<std::wstring>{L"01.cer", L"inter.cer"}));
  EXPECT_EQ(ReadBytes(CA + L"01.cer"), P.RootDer);
  // Not self-signed: into the correspondents' folder (under its serial
  // number too), then the issuer list.
  EXPECT_EQ(Import5(P.InterDer), 0);
  EXPECT_EQ(FileNames(Ab), std::vector<std::wstring>{L"02.cer"});
  EXPECT_EQ(Host.Call<int32_t>("Import", E, 5, 0, static_cast<void*>(nullptr), 5), 23);
  // "ROOT" as the CA folder: no file.
  Host.SetParam(E, kCADir, L"root");
  ASSERT_TRUE(DeleteFileW((CA + L"01.cer").c_str()));
  EXPECT_EQ(Import5(P.RootDer), 0);
  EXPECT_EQ(FileNames(CA), std::vector<std::wstring>{L"inter.cer"});
}

// Why a file cannot be replaced: what opening it for deletion answers (Wine
// refuses to replace a file that any handle holds open), and the folder's
// files.
std::string WhyNotReplaced(const std::wstring& File) {
  std::string Why;
  HANDLE H = CreateFileW(File.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) {
    Why = "opening it for deletion fails with error " + std::to_string(GetLastError());
  } else {
    Why = "it opens for deletion";
    CloseHandle(H);
  }
  Why += "; its folder holds:";
  const std::wstring Folder = File.substr(0, File.find_last_of(L'\\') + 1);
  for (const std::wstring& F : FileNames(Folder)) Why += " " + std::string(F.begin(), F.end());
  return Why;
}

// Damaged copies of a real certificate, as a file and as a buffer: any
// answer, no crash, and no file outside the correspondents' folder after
// any round. What a round brought into the folder is taken out before the
// next: each call reads the folder again (its files changed), so a folder
// that kept every accepted copy made each round slower than the last.
TEST_F(CapiEngineCerts, DamagedCertificatesNeverCrashOrLeaveTheFolder) {
  const TTestPki& P = TestPki();
  uint32_t Seed = 20261215;
  auto Next = [&Seed]() {
    Seed = Seed * 1664525u + 1013904223u;
    return Seed >> 8;
  };
  for (int i = 0; i < 120; ++i) {
    TBuf D = P.CorrDer;
    switch (Next() % 3) {
      case 0:
        for (uint32_t k = 0, n = 1 + Next() % 4; k < n; ++k) D[Next() % D.size()] ^= static_cast<uint8_t>(1 + Next() % 255);
        break;
      case 1:
        D.resize(1 + Next() % (D.size() - 1));
        break;
      default:
        D.insert(D.begin() + static_cast<ptrdiff_t>(Next() % D.size()), static_cast<uint8_t>(Next()));
        break;
    }
    ASSERT_TRUE(WriteBytes(In + L"damaged.cer", D)) << i << ": " << WhyNotReplaced(In + L"damaged.cer");
    IncludeFile(In + L"damaged.cer");
    IncludeBuffer(D);
    ASSERT_EQ(FileNames(Root), std::vector<std::wstring>{}) << i;
    ASSERT_EQ(FileNames(In), std::vector<std::wstring>{L"damaged.cer"}) << i;
    for (const std::wstring& F : FileNames(Ab)) ASSERT_TRUE(DeleteFileW((Ab + F).c_str())) << i;
  }
  // The engine still works.
  ASSERT_TRUE(WriteBytes(In + L"corr.cer", P.CorrDer));
  EXPECT_EQ(IncludeFile(In + L"corr.cer"), 0);
  EXPECT_EQ(Encode(kCorrCN), 0);
}

}  // namespace
