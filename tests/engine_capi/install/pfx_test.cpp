// PFX files made by openssl taken apart into a disk key pair and certificate
// files (the key then signs and openssl accepts the signature), the codes of
// PFX files without a key, without a password or with a wrong one, and the
// password change of a disk key pair with its backup restored on failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "BindingTestUtil.h"
#include "InstallFixtures.h"
#include "KeysTestUtil.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "capi_quirks.h"

namespace {

const std::string kHashSha1 = "1.3.14.3.2.26";
const wchar_t kPfxPassword[] = L"pfx-Pass 1";

TBytes ReadBytes(const std::wstring& Name) {
  TBytes B;
  ReadFileToBytes(Name, B);
  return B;
}
std::string ReadText(const std::wstring& Name) {
  TBytes B = ReadBytes(Name);
  return std::string(B.begin(), B.end());
}

// The PFX files, made once per program: key + user certificate + root and
// intermediate; the two CA certificates alone.
struct TPfxFiles {
  bool Ok = false;
  std::string Error;
  TBytes Full, CaOnly;
};

const TPfxFiles& Pfx() {
  static TPfxFiles F = [] {
    TPfxFiles F;
    const TTestPki& P = TestPki();
    if (!P.Ok) {
      F.Error = P.Error;
      return F;
    }
    OpensslPeer Peer;
    TBytes Root = ReadBytes(P.Dir + L"root.pem"), Inter = ReadBytes(P.Dir + L"inter.pem");
    TBytes Chain = Inter;
    Chain.insert(Chain.end(), Root.begin(), Root.end());
    Peer.Write("chain.pem", Chain);
    const std::string Pbe = " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout 'pass:pfx-Pass 1'";
    std::string Out;
    if (Peer.Run("pkcs12 -export -in " + P.UnixDir + "user.pem -inkey " + P.UnixDir + "user.key -certfile " +
                     Peer.UnixPath("chain.pem") + Pbe + " -out " + Peer.UnixPath("full.p12"),
                 &Out) != 0 ||
        Peer.Run("pkcs12 -export -nokeys -in " + Peer.UnixPath("chain.pem") + Pbe + " -out " +
                     Peer.UnixPath("ca.p12"),
                 &Out) != 0) {
      F.Error = Out;
      return F;
    }
    F.Full = Peer.Read("full.p12");
    F.CaOnly = Peer.Read("ca.p12");
    F.Ok = !F.Full.empty() && !F.CaOnly.empty();
    return F;
  }();
  return F;
}

std::string PemOf(const TBytes& Der) {
  TCryptoAPI20_DLL B(kRsaProvider, 0, 0);
  PCCERT_CONTEXT C = CertOf(Der);
  std::string Pem;
  B.CertContextToPem(C, Pem);
  CertFreeCertificateContext(C);
  return Pem;
}

class CapiPfx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pfx().Ok) << Pfx().Error;
    HostScript() = THostScript{};
    B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);
    const std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Root = ScratchFolder(std::wstring(Test.begin(), Test.end()));
    KeyDir = Root + L"keys\\";
    CertPath = Root + L"cert\\user.pem";
    ChainDir = Root + L"chain\\";
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::wstring& L : Log.Lines()) std::printf("  log: %ls\n", L.c_str());
    B.SetInternalPasswordCallback(nullptr, nullptr);
    RemoveScratch(Root);
  }
  void Answers(std::initializer_list<std::pair<bool, std::wstring>> A) { HostScript().Answers = A; }
  int32_t Import(const TBytes& Blob, std::wstring& ProvName) {
    CRYPT_DATA_BLOB Data{static_cast<DWORD>(Blob.size()), const_cast<BYTE*>(Blob.data())};
    return B.ExportFromPFX(Data, KeyDir, CertPath, ChainDir, ProvName);
  }
  std::wstring KeyName() {
    std::wstring Name;
    EXPECT_EQ(B.ExportKeyName(TestPki().UserDer.data(), static_cast<int32_t>(TestPki().UserDer.size()), Name), 0);
    return Name;
  }
  TPubKeyIdentifiers DiskIdent() const {
    TPubKeyIdentifiers I;
    I.aUIDLocation = TestPki().UidLocation;
    I.aContainerNameLocation = L"DISK:" + KeyDir;
    I.aCurrentUserCertificate = CertPath;
    return I;
  }

  TDebugLines Log;
  TCryptoAPI20_DLL B{kRsaProvider, 0, 0};
  std::wstring Root, KeyDir, CertPath, ChainDir;
};

TEST_F(CapiPfx, KeyCertificateAndChainFilesAndTheKeySigns) {
  Answers({{true, kPfxPassword}, {true, L"disk key"}, {true, L"disk key"}});
  std::wstring ProvName;
  ASSERT_EQ(Import(Pfx().Full, ProvName), 0);
  // The provider that held the key during the import.
  HCRYPTPROV H = 0;
  EXPECT_TRUE(CryptAcquireContextW(&H, nullptr, ProvName.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
              CryptAcquireContextW(&H, nullptr, ProvName.c_str(), PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
      << testing::PrintToString(ProvName);
  if (H) CryptReleaseContext(H, 0);

  const std::wstring Name = KeyName();
  EXPECT_EQ(FilesIn(KeyDir), (std::vector<std::wstring>{Name + L".key", Name + L".mk"}));
  EXPECT_EQ(ReadText(CertPath), PemOf(TestPki().UserDer));
  if (!CapiQuirks::IsWine()) {
    EXPECT_EQ(FilesIn(ChainDir), (std::vector<std::wstring>{L"cert_2.cer", L"cert_3.cer"}));
    const std::string Chain = ReadText(ChainDir + L"cert_2.cer") + ReadText(ChainDir + L"cert_3.cer");
    EXPECT_NE(Chain.find(PemOf(TestPki().RootDer).c_str()), std::string::npos);
    EXPECT_NE(Chain.find(PemOf(TestPki().InterDer).c_str()), std::string::npos);
  } else {
    // Wine's import keeps only the key's chain, the root left out, and
    // gives the intermediate first (docs/wine.md).
    const std::vector<std::wstring> Files = FilesIn(ChainDir);
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(ReadText(ChainDir + Files[0]), PemOf(TestPki().InterDer));
  }

  // The disk key signs; openssl verifies the signature up to the root.
  Answers({{true, L"disk key"}});
  const std::string Text = "signed with the key of a PFX";
  TBytes Data(Text.begin(), Text.end()), Sign(8192);
  int32_t Size = static_cast<int32_t>(Sign.size());
  ASSERT_EQ(B.SignBuffer(Data.data(), static_cast<DWORD>(Data.size()), false, Sign.data(), Size, DiskIdent(),
                         kHashSha1, 0, 0, "", true, false),
            0);
  Sign.resize(static_cast<size_t>(Size));
  B.ClearSecretKeyAndCurrentCert();
  OpensslPeer Peer;
  Peer.Write("data.bin", Data);
  Peer.Write("data.p7s", Sign);
  TBytes Trusted = ReadBytes(TestPki().Dir + L"root.pem"), Inter = ReadBytes(TestPki().Dir + L"inter.pem");
  Trusted.insert(Trusted.end(), Inter.begin(), Inter.end());
  Peer.Write("chain.pem", Trusted);
  std::string Out;
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("data.p7s") + " -content " +
                         Peer.UnixPath("data.bin") + " -CAfile " + Peer.UnixPath("chain.pem") +
                         " -purpose any -out /dev/null",
                     &Out),
            0)
      << Out;
}

TEST_F(CapiPfx, CodesOfPfxWithoutKeyPasswordOrBlob) {
  std::wstring ProvName = L"old";

  struct {
    const char* Name;
    std::vector<std::pair<bool, std::wstring>> Answers;
    TBytes Blob;
    int32_t Code;  // 0: a Windows error
  } Cases[] = {
      {"empty password", {{true, L""}}, Pfx().Full, 2},
      {"cancelled request", {{false, L""}}, Pfx().Full, 2},
      {"not a PFX", {}, TBytes{0x30, 0x03, 0x02, 0x01, 0x00}, 96},
      {"wrong password", {{true, L"wrong"}}, Pfx().Full, 0},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    HostScript().Answers = C.Answers;
    const int32_t r = Import(C.Blob, ProvName);
    if (C.Code)
      EXPECT_EQ(r, C.Code);
    else
      EXPECT_NE(r, 0);
    EXPECT_TRUE(FilesIn(KeyDir).empty());
    EXPECT_TRUE(FilesIn(ChainDir).empty());
    EXPECT_FALSE(FileThere(CertPath));
  }
}

TEST_F(CapiPfx, CaCertificatesOnlyBecomeChainFilesThen97) {
  std::wstring ProvName = L"old";
  Answers({{true, kPfxPassword}});
  const int32_t r = Import(Pfx().CaOnly, ProvName);
  if (CapiQuirks::IsWine()) {
    // Wine's PFXImportCertStore opens no PFX without a private key
    // (docs/wine.md): the import fails and writes nothing.
    EXPECT_NE(r, 0);
    EXPECT_NE(r, 97);
    EXPECT_TRUE(FilesIn(ChainDir).empty());
    EXPECT_FALSE(FileThere(CertPath));
    return;
  }
  EXPECT_EQ(r, 97);
  EXPECT_EQ(FilesIn(ChainDir), (std::vector<std::wstring>{L"cert_1.cer", L"cert_2.cer"}));
  EXPECT_FALSE(FileThere(CertPath));
  EXPECT_TRUE(ProvName.empty());
}

TEST_F(CapiPfx, KeyThatCannotBeWrittenEndsTheImportWithItsCode) {
  // A key pair of that name is there already: the export refuses it, and no
  // certificate file is left without its key.
  const std::wstring Name = KeyName();
  CreateDirectoryPath(KeyDir);
  const std::string Old = "an older key";
  ASSERT_TRUE(WriteBufferToFile(KeyDir + Name + L".key", Old.data(), static_cast<int32_t>(Old.size())));
  Answers({{true, kPfxPassword}, {true, L"disk key"}, {true, L"disk key"}});
  std::wstring ProvName;
  EXPECT_EQ(Import(Pfx().Full, ProvName), static_cast<int32_t>(NTE_EXISTS));
  EXPECT_TRUE(ProvName.empty());
  EXPECT_FALSE(FileThere(CertPath));
  EXPECT_TRUE(FilesIn(ChainDir).empty());
  EXPECT_EQ(ReadText(KeyDir + Name + L".key"), Old);
  EXPECT_EQ(FilesIn(KeyDir), std::vector<std::wstring>{Name + L".key"});
  // A cancelled new-password request is the same.
  RemoveScratch(KeyDir);
  Answers({{true, kPfxPassword}, {false, L""}});
  EXPECT_EQ(Import(Pfx().Full, ProvName), 92);
  EXPECT_FALSE(FileThere(CertPath));
  EXPECT_TRUE(FilesIn(ChainDir).empty());
}

// The host's buffer of the PFX password holds it no longer once the import
// is over.
const wchar_t* GPasswordBuffer = nullptr;
LongBool CO_STDCALL RememberingCallback(const wchar_t*, wchar_t* aBuff, int32_t aBuffSize) {
  GPasswordBuffer = aBuff;
  wcsncpy(aBuff, kPfxPassword, static_cast<size_t>(aBuffSize));
  return 1;
}

TEST_F(CapiPfx, PasswordIsWipedAfterTheImport) {
  B.SetInternalPasswordCallback(nullptr, RememberingCallback);
  std::wstring ProvName;
  // The same callback answers the new key password: the pair is written
  // under the PFX's password.
  EXPECT_EQ(Import(Pfx().Full, ProvName), 0);
  ASSERT_NE(GPasswordBuffer, nullptr);
  EXPECT_NE(std::memcmp(GPasswordBuffer, kPfxPassword, sizeof kPfxPassword - sizeof(wchar_t)), 0);
}

// ------------------------------------------------------------ password change

// The copy of the file steps with a failure injected: the call that copies
// a file whose name ends with FailSuffix from a folder ending in FailFolder
// fails, after writing the copy when WriteFirst is set.
std::wstring GFailFolder, GFailSuffix;
bool GWriteFirst = false;
bool InjectedCopy(const std::wstring& Source, const std::wstring& Dest) {
  const bool Fails = !GFailSuffix.empty() && Source.size() >= GFailSuffix.size() &&
                     Source.compare(Source.size() - GFailSuffix.size(), GFailSuffix.size(), GFailSuffix) == 0 &&
                     Source.find(GFailFolder) != std::wstring::npos;
  if (!Fails || GWriteFirst) CopyFileW(Source.c_str(), Dest.c_str(), FALSE);
  return !Fails;
}

class CapiKeyPassword : public CapiPfx {
 protected:
  // The disk key pair of the PFX under OldPassword (empty: no ".mk").
  void MakePair(const std::wstring& OldPassword) {
    Answers({{true, kPfxPassword}, {true, OldPassword}, {true, OldPassword}});
    if (OldPassword.empty()) Answers({{true, kPfxPassword}, {true, L""}});
    std::wstring ProvName;
    ASSERT_EQ(Import(Pfx().Full, ProvName), 0);
    Name = KeyName();
    B.FKeyFileCopy = InjectedCopy;
    GFailSuffix.clear();
  }
  // Opens the pair with Password: 0, or the code.
  int32_t Open(const std::wstring& Password) {
    TCryptoAPI20_DLL Fresh(kRsaProvider, 0, 0);
    HostScript().Answers = {{true, Password}};
    PCCERT_CONTEXT Cert = CertOf(TestPki().UserDer);
    std::wstring Container;
    HCRYPTPROV H = 0;
    DWORD KeySpec = 0;
    const int32_t r = Fresh.CheckAndAcquireContextDisk(Cert, KeyDir, Container, H, KeySpec, false);
    if (H) {
      CryptReleaseContext(H, 0);
      HCRYPTPROV D = 0;
      CryptAcquireContextW(&D, Container.c_str(), kRsaProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    CertFreeCertificateContext(Cert);
    return r;
  }
  std::wstring Name;
};

TEST_F(CapiKeyPassword, NewPasswordReplacesThePairAndLeavesNoFolders) {
  MakePair(L"old one");
  Answers({{true, L"old one"}, {true, L"new one"}, {true, L"new one"}});
  ASSERT_EQ(B.SetKeyNewPassword(DiskIdent(), 0, 0), 0);
  EXPECT_EQ(FilesIn(KeyDir), (std::vector<std::wstring>{Name + L".key", Name + L".mk"}));
  EXPECT_EQ(GetFileAttributesW((KeyDir + L"new").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW((KeyDir + L"bak").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Open(L"new one"), 0);
  EXPECT_EQ(Open(L"old one"), 99);
}

TEST_F(CapiKeyPassword, FailedReplacementRestoresTheOldPair) {
  struct {
    const char* Name;
    std::wstring OldPassword;
    std::wstring Suffix;  // the copy that fails
    std::wstring Folder;
    bool WriteFirst;
  } Cases[] = {
      // The new ".mk" is not copied into place: both old files come back.
      {"new .mk not copied", L"old one", L".mk", L"\\new\\", false},
      // The old pair had no ".mk"; the new one was written but reported as
      // failed: it must go, or it would stand beside the old plain key.
      {"new .mk written, failure reported", L"", L".mk", L"\\new\\", true},
      // The backup of the old ".mk" fails after the ".key" was replaced.
      {"backup of .mk fails", L"old one", L".mk", L"\\keys\\", false},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    RemoveScratch(KeyDir);
    RemoveScratch(ChainDir);
    MakePair(C.OldPassword);
    const TBytes OldKey = ReadBytes(KeyDir + Name + L".key");
    GFailSuffix = C.Suffix;
    GFailFolder = C.Folder;
    GWriteFirst = C.WriteFirst;
    if (C.OldPassword.empty())
      Answers({{true, L"new one"}, {true, L"new one"}});
    else
      Answers({{true, C.OldPassword}, {true, L"new one"}, {true, L"new one"}});
    EXPECT_EQ(B.SetKeyNewPassword(DiskIdent(), 0, 0), 6);
    GFailSuffix.clear();
    EXPECT_EQ(ReadBytes(KeyDir + Name + L".key"), OldKey);
    EXPECT_EQ(FileThere(KeyDir + Name + L".mk"), !C.OldPassword.empty());
    EXPECT_EQ(GetFileAttributesW((KeyDir + L"new").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((KeyDir + L"bak").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Open(C.OldPassword.empty() ? L"unused" : C.OldPassword), 0);
    B.ClearSecretKeyAndCurrentCert();
  }
}

TEST_F(CapiKeyPassword, KeysNotOnDiskOrNoCertificate) {
  TPubKeyIdentifiers I = DiskIdent();
  I.aContainerNameLocation = L"2.5.4.3";
  EXPECT_EQ(B.SetKeyNewPassword(I, 0, 0), 98);
  I = DiskIdent();
  I.aCurrentUserCertificate.clear();
  EXPECT_EQ(B.SetKeyNewPassword(I, 0, 0), 24);
}

}  // namespace
