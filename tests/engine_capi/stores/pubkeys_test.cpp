// Public key objects: built from the settings and rebuilt only when they
// or the files they were read from change, the "MY" store as the local
// store, the user's certificate by its serial number.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "BindingTestUtil.h"
#include "StoresTestUtil.h"

namespace {

const wchar_t kRebuild[] = L"InitPublicKeyObjects rebuild on: ";

// The clock the file stamps are taken and looked at by: a time the test
// sets (FILETIME units), which stands still however long the calls take.
std::atomic<uint64_t> GTestTime{0};
uint64_t TestClock() { return GTestTime; }
constexpr uint64_t kSecond = 10000000;  // FILETIME units

uint64_t Ticks(const FILETIME& T) { return (static_cast<uint64_t>(T.dwHighDateTime) << 32) | T.dwLowDateTime; }
uint64_t SystemTime() {
  FILETIME Now;
  GetSystemTimeAsFileTime(&Now);
  return Ticks(Now);
}
// The last write time of a file as the file system keeps it (0: none).
uint64_t WrittenAt(const std::wstring& File) {
  WIN32_FILE_ATTRIBUTE_DATA A;
  return GetFileAttributesExW(File.c_str(), GetFileExInfoStandard, &A) ? Ticks(A.ftLastWriteTime) : 0;
}

// A file opened so that no one else can read it, for as long as it lives.
class TReadLock {
 public:
  explicit TReadLock(const std::wstring& File)
      : FHandle(CreateFileW(File.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~TReadLock() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  bool Held() const { return FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

class CapiPubKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!P.Ok) GTEST_FAIL() << P.Error;
    Id = PkiIdent();
    Id.aCurrentUserCertificate = P.Dir + L"user.cer";
  }
  std::vector<std::wstring> RebuildLines() const {
    std::vector<std::wstring> R;
    for (auto& L : Log.Lines())
      if (L.rfind(kRebuild, 0) == 0) R.push_back(L.substr(wcslen(kRebuild)));
    return R;
  }
  const TTestPki& P = TestPki();
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Id;
  TScratchDir Dir;
  TDebugLines Log;
};

TEST_F(CapiPubKeys, RebuiltOnlyWhenTheSettingsChange) {
  Id.aAbonentCertPath = Dir.Sub(L"ab");
  Dir.Put(L"ab\\corr.cer", P.CorrDer);
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  Id.aVerifyCert = true;  // the switch alone does not rebuild
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  Id.aCRLPath = Dir.Sub(L"crl");
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  Id.aUIDLocation = L"SN";
  Id.aCACertificate = Dir.Sub(L"ca");
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  EXPECT_EQ(RebuildLines(), (std::vector<std::wstring>{L"12378", L"5", L"24"}));
  EXPECT_FALSE(B.FGlobalCertList.has_value());  // serial-number UIDs need no list
  EXPECT_EQ(CertCount(B.FLocalStore.Get()), 2u);
}

TEST_F(CapiPubKeys, UserCertificateFoundBySerialWhateverTheUidLocation) {
  PCCERT_CONTEXT User = nullptr;
  ASSERT_EQ(B.GetPublicKeyObjects(Id, L"", User, true), 0);
  EXPECT_EQ(TBytes(User->pbCertEncoded, User->pbCertEncoded + User->cbCertEncoded), P.UserDer);
  CertFreeCertificateContext(User);
  EXPECT_EQ(B.GetPublicKeyObjects(Id, L"NO-SUCH-UID", User, true), 11);
  std::wstring CN;
  EXPECT_EQ(B.GetCurrentCertCN(Id, CN), 0);
  EXPECT_EQ(CN, L"Иванов Иван Иванович");
  TPubKeyIdentifiers NoLocation = Id;
  NoLocation.aUIDLocation.clear();
  EXPECT_EQ(B.GetPublicKeyObjects(NoLocation, L"", User, true), 20);
  NoLocation = Id;
  NoLocation.aContainerNameLocation.clear();
  EXPECT_EQ(B.GetPublicKeyObjects(NoLocation, L"", User, true), 32);
}

TEST_F(CapiPubKeys, MyStoreAsLocalStoreNeedsTheUserCertificateThere) {
  InstallUserCertInMyStore();
  Id.aAbonentCertPath = L"my";
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  EXPECT_TRUE(B.FLocalStore_Is_MY);
  DWORD Size = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(B.FFileUserCert.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size));
  PCCERT_CONTEXT Corr = nullptr;
  EXPECT_EQ(B.GetPublicKeyObjects(Id, P.CorrUID, Corr, true), 0);
  if (Corr) CertFreeCertificateContext(Corr);

  Id.aCurrentUserCertificate = P.Dir + L"revoked.cer";  // no UID there
  EXPECT_EQ(B.InitPublicKeyObjects(Id, true), 31);
  EXPECT_FALSE(B.FLocalStore);  // cleared: the next call rebuilds
  const TBytes NotInMy = MakeCert({{"2.5.4.3", L"Elsewhere"}, {"0.9.2342.19200300.100.1.1", L"ELSEWHERE-1"}},
                                  {{"2.5.4.3", L"Issuer"}}, 9);
  Dir.Put(L"elsewhere.cer", NotInMy);
  Id.aCurrentUserCertificate = Dir.File(L"elsewhere.cer");
  EXPECT_EQ(B.InitPublicKeyObjects(Id, true), 57);
}

TEST_F(CapiPubKeys, HostImportsAreConsumedByTheNextRebuild) {
  TPubKeyIdentifiers Host = PkiIdent();
  ASSERT_EQ(B.LoadSelfCertificate(Host, P.CorrDer.data(), int32_t(P.CorrDer.size())), 0);
  ASSERT_EQ(B.IncludeCRLBuffer(P.InterCrlDer.data(), int32_t(P.InterCrlDer.size()), Host), 0);  // loads: consumed
  EXPECT_FALSE(B.FImportedSelfCert);
  std::wstring Name;
  EXPECT_EQ(B.GetCurrentCertName(Host, Name, 0, 0, false), 0);
  EXPECT_EQ(Name, P.CorrUID);
}

// The objects follow their files: a new revocation list, a replaced user
// certificate, a correspondent's certificate added in a sub-folder or taken
// away are seen by the next call, each as a rebuild for changed files ("6");
// files left alone are not read again; and what the host handed over stays
// through such a rebuild.
TEST_F(CapiPubKeys, ChangedFilesAreReadAgain) {
  Id.aVerifyCert = true;
  Id.aCRLVerifyDir = true;
  Id.aCACertificate = Dir.Sub(L"ca");
  Dir.Put(L"ca\\root.cer", P.RootDer);
  Dir.Put(L"ca\\inter.cer", P.InterDer);
  Id.aCRLPath = Dir.Sub(L"crl");
  Dir.Put(L"crl\\root.crl", P.RootCrlDer);
  Id.aAbonentCertPath = Dir.Sub(L"ab");
  Dir.Sub(L"ab\\sub");
  Dir.Put(L"user.cer", P.UserDer);
  Id.aCurrentUserCertificate = Dir.File(L"user.cer");

  // As an operation starts: the objects (with the user's certificate), then
  // what it asks for.
  auto UserCert = [&] {
    PCCERT_CONTEXT C = nullptr;
    EXPECT_EQ(B.GetPublicKeyObjects(Id, L"", C, true), 0);
    const TBytes Der = C ? TBytes(C->pbCertEncoded, C->pbCertEncoded + C->cbCertEncoded) : TBytes();
    if (C) CertFreeCertificateContext(C);
    return Der;
  };
  auto RevokedCheck = [&] {
    UserCert();
    PCCERT_CONTEXT C = PkiCert(P.RevokedDer);
    const int32_t r = B.CheckCertValidity(C, Id);
    CertFreeCertificateContext(C);
    return r;
  };
  auto FindCorr = [&] {
    PCCERT_CONTEXT C = nullptr;
    const int32_t r = B.GetPublicKeyObjects(Id, P.CorrUID, C, true);
    if (C) CertFreeCertificateContext(C);
    return r;
  };
  const std::vector<std::wstring> First{L"1234578"};

  EXPECT_EQ(RevokedCheck(), 0);  // no list of its issuer yet: not known as revoked
  EXPECT_EQ(RevokedCheck(), 0);
  EXPECT_EQ(RebuildLines(), First);  // nothing changed: nothing read again

  struct {
    const char* Name;
    std::function<void()> Change;
    std::function<bool()> Seen;
  } Steps[] = {
      {"a new revocation list revokes the certificate", [&] { Dir.Put(L"crl\\inter.crl", P.InterCrlDer); },
       [&] { return RevokedCheck() == 51; }},
      {"the user's certificate file replaced", [&] { Dir.Put(L"user.cer", P.CorrDer); },
       [&] { return UserCert() == P.CorrDer; }},
      {"the same file written back with the old certificate", [&] { Dir.Put(L"user.cer", P.UserDer); },
       [&] { return UserCert() == P.UserDer; }},
      {"a correspondent's certificate in a sub-folder", [&] { Dir.Put(L"ab\\sub\\c.cer", P.CorrDer); },
       [&] { return FindCorr() == 0; }},
      {"the correspondent's file removed", [&] { DeleteFileW(Dir.File(L"ab\\sub\\c.cer").c_str()); },
       [&] { return FindCorr() == 11; }},
      {"the revocation list removed", [&] { DeleteFileW(Dir.File(L"crl\\inter.crl").c_str()); },
       [&] { return RevokedCheck() == 0; }},
  };
  size_t Rebuilds = First.size();
  for (auto& S : Steps) {
    S.Change();
    EXPECT_TRUE(S.Seen()) << S.Name;
    const std::vector<std::wstring> Lines = RebuildLines();
    ASSERT_EQ(Lines.size(), Rebuilds + 1) << S.Name;
    EXPECT_EQ(Lines.back(), L"6") << S.Name;
    Rebuilds = Lines.size();
  }

  // The host's own list and correspondent stay when changed files alone are
  // read again; new settings drop them, as before.
  ASSERT_EQ(B.IncludeCRLBuffer(P.InterCrlDer.data(), int32_t(P.InterCrlDer.size()), Id), 0);
  PCCERT_CONTEXT Corr = PkiCert(P.CorrDer);
  ASSERT_EQ(B.IncludeCertificateContext(Corr, Id), 0);
  CertFreeCertificateContext(Corr);
  EXPECT_EQ(RevokedCheck(), 51);
  Dir.Put(L"ca\\copy.cer", P.InterDer);
  EXPECT_EQ(RevokedCheck(), 51);
  EXPECT_EQ(FindCorr(), 0);
  EXPECT_EQ(RebuildLines().back(), L"6");
  Id.aCRLPath = Dir.Sub(L"crl2");
  EXPECT_EQ(RevokedCheck(), 0);
  EXPECT_EQ(FindCorr(), 11);
}

// A file written just before its stamp is read again (its content hashed)
// while it is that young, because a write within the file system's time
// step may keep its time; once a look finds it older than that window and
// unchanged, its size and time alone tell, and later calls do not read it.
// A file that nobody may read shows each reading: its content then differs
// and the objects are read again.
TEST_F(CapiPubKeys, ASettledFileIsNotReadAgain) {
  GTestTime = SystemTime();
  B.FFileStampClock = TestClock;
  Id.aCRLPath = Dir.Sub(L"crl");
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  const size_t First = RebuildLines().size();

  Dir.Put(L"crl\\new.crl", P.InterCrlDer);
  const uint64_t Written = WrittenAt(Dir.File(L"crl\\new.crl"));
  ASSERT_NE(Written, 0u);
  GTestTime = Written;  // the stamps are taken just as the file was written
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);  // the call that sees the new file
  EXPECT_EQ(RebuildLines().size(), First + 1);
  {
    // Still within the window: the content is read again.
    TReadLock Lock(Dir.File(L"crl\\new.crl"));
    ASSERT_TRUE(Lock.Held());
    ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
    EXPECT_EQ(RebuildLines().size(), First + 2);
  }
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);  // read as it is again
  EXPECT_EQ(RebuildLines().size(), First + 3);

  GTestTime = Written + 3 * kSecond;  // the file now older than the window
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);  // one more reading, which settles it
  EXPECT_EQ(RebuildLines().size(), First + 3);
  {
    TReadLock Lock(Dir.File(L"crl\\new.crl"));
    ASSERT_TRUE(Lock.Held());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
    EXPECT_EQ(RebuildLines().size(), First + 3);
  }

  // A later change is seen by its size and time as before.
  Dir.Put(L"crl\\new.crl", P.RootCrlDer);
  ASSERT_EQ(B.InitPublicKeyObjects(Id, true), 0);
  const std::vector<std::wstring> Lines = RebuildLines();
  ASSERT_EQ(Lines.size(), First + 4);
  EXPECT_EQ(Lines.back(), L"6");
}

}  // namespace
