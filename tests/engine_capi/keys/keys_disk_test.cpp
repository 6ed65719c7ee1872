// Disk key pairs: ".key" and ".mk" files written under a password and read
// back through temporary key containers of the binding's provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BindingTestUtil.h"
#include "KeysTestUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Gives an empty vector when the file cannot be opened, and trims the buffer to the bytes actually
// read.
std::vector<BYTE> ReadAll(const std::wstring& Name) {
  std::vector<BYTE> Data;
  HANDLE h = CreateFileW(Name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Data;
  Data.resize(GetFileSize(h, nullptr));
  DWORD Read = 0;
  ReadFile(h, Data.data(), static_cast<DWORD>(Data.size()), &Read, nullptr);
  CloseHandle(h);
  Data.resize(Read);
  return Data;
}

bool Exists(const std::wstring& Name) { return GetFileAttributesW(Name.c_str()) != INVALID_FILE_ATTRIBUTES; }

// CREATE_ALWAYS truncates an existing file, so an empty Data leaves an empty file. The tests use
// this to damage the key file.
void WriteAll(const std::wstring& Name, const std::vector<BYTE>& Data) {
  HANDLE h = CreateFileW(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD Written = 0;
  WriteFile(h, Data.data(), static_cast<DWORD>(Data.size()), &Written, nullptr);
  CloseHandle(h);
}

// Two exportable key pairs of the binding's provider and a self-signed
// certificate of the exchange key, made once per test program. The keys live
// in a context without a named container: under Wine a stored container is
// rewritten by every other program's context on it as that is released
// (docs/wine.md), and the tests would then depend on what others do.
struct TDiskFixture {
  // A context without a named container (CRYPT_VERIFYCONTEXT), holding both key pairs. Every
  // export and match in the tests uses it.
  HCRYPTPROV Prov = 0;
  HCRYPTKEY Key = 0, OtherKey = 0;
  PCCERT_CONTEXT Cert = nullptr;
  std::wstring Root;  // scratch folder with "\"
  std::string Error;  // the step that failed, with its error
};

// The binding and the container helpers below both use this provider, so ContainerExists sees the
// temporary containers a read creates.
const std::wstring kProvider = L"Microsoft Base Cryptographic Provider v1.0";

// Set on the first call to Fixture(), so the cleanup at exit does not create the fixture just to
// destroy it.
bool gFixtureMade = false;

bool ReadPermissions(HCRYPTKEY Key, DWORD& Permissions) {
  DWORD Size = sizeof Permissions;
  return CryptGetKeyParam(Key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&Permissions), &Size, 0) != FALSE;
}

// KP_PERMISSIONS of a key, for failure messages.
std::string PermissionsOf(HCRYPTKEY Key) {
  DWORD Permissions = 0;
  if (!ReadPermissions(Key, Permissions)) return "unreadable (error " + std::to_string(GetLastError()) + ")";
  char Text[64];
  snprintf(Text, sizeof Text, "0x%08lX (CRYPT_EXPORT %s)", static_cast<unsigned long>(Permissions),
           (Permissions & CRYPT_EXPORT) ? "set" : "missing");
  return Text;
}

// Made once. Each failing step goes through Failed, which records the step and GetLastError and
// returns the partly filled fixture. SetUp then fails with that Error, because Cert or Key is
// still empty.
TDiskFixture& Fixture() {
  static TDiskFixture F = [] {
    gFixtureMade = true;
    TDiskFixture F;
    auto Failed = [&F](const std::string& Step) {
      F.Error = Step + " failed, error " + std::to_string(GetLastError());
      return F;
    };
    if (!CryptAcquireContextW(&F.Prov, nullptr, kProvider.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      return Failed("CryptAcquireContext(CRYPT_VERIFYCONTEXT)");
    // The upper 16 bits of the flags carry the key length (1024 bits). CRYPT_EXPORTABLE lets
    // PlainPrivateBlob and ExportKeysInDir export the private key.
    if (!CryptGenKey(F.Prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &F.Key))
      return Failed("CryptGenKey of the exchange key");
    if (!CryptGenKey(F.Prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &F.OtherKey))
      return Failed("CryptGenKey of the signature key");
    // Checked for both keys, because the tests write the private blob of either key (OtherKey in
    // KeyOfAnotherPairFailsTheMatch).
    for (HCRYPTKEY Key : {F.Key, F.OtherKey}) {
      DWORD Permissions = 0;
      if (!ReadPermissions(Key, Permissions)) return Failed("CryptGetKeyParam(KP_PERMISSIONS)");
      if (!(Permissions & CRYPT_EXPORT)) {
        F.Error = "a new key is not exportable: permissions " + PermissionsOf(Key);
        return F;
      }
    }
    // NameSize goes in as the buffer size and comes back as the length of the encoded name.
    BYTE Name[128];
    DWORD NameSize = sizeof Name;
    if (!CertStrToNameW(X509_ASN_ENCODING, L"CN=Disk Key Owner", CERT_X500_NAME_STR, nullptr, Name, &NameSize,
                        nullptr))
      return Failed("CertStrToName");
    CERT_NAME_BLOB Subject{NameSize, Name};
    // Signed with the exchange key of the context above.
    CRYPT_KEY_PROV_INFO Info{};
    Info.pwszProvName = const_cast<wchar_t*>(kProvider.c_str());
    Info.dwProvType = PROV_RSA_FULL;
    Info.dwKeySpec = AT_KEYEXCHANGE;
    F.Cert = CertCreateSelfSignCertificate(F.Prov, &Subject, 0, &Info, nullptr, nullptr, nullptr, nullptr);
    if (!F.Cert) return Failed("CertCreateSelfSignCertificate");
    wchar_t Temp[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, Temp)) return Failed("GetTempPath");
    // The process id in the folder name keeps two runs of the program apart. CreateDirectory fails
    // when the folder already exists.
    F.Root = std::wstring(Temp) + L"keys_disk_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    if (!CreateDirectoryW(F.Root.c_str(), nullptr)) return Failed("CreateDirectory of the scratch folder");
    return F;
  }();
  return F;
}

// At the end of the program: the scratch folder and the keys go.
class TDiskFixtureCleanup : public ::testing::Environment {
 public:
  // Runs once, after every test. It removes the folder, then frees the certificate, the keys and
  // the context. Resetting F afterwards means no handle is freed twice.
  void TearDown() override {
    if (!gFixtureMade) return;
    TDiskFixture& F = Fixture();
    std::error_code Ignored;
    if (!F.Root.empty()) std::filesystem::remove_all(F.Root, Ignored);
    if (F.Cert) CertFreeCertificateContext(F.Cert);
    if (F.Key) CryptDestroyKey(F.Key);
    if (F.OtherKey) CryptDestroyKey(F.OtherKey);
    if (F.Prov) CryptReleaseContext(F.Prov, 0);
    F = TDiskFixture{};
  }
};
// Registered during static initialisation; gtest owns the environment from then on.
const auto* const kDiskFixtureCleanup = ::testing::AddGlobalTestEnvironment(new TDiskFixtureCleanup);

// A plain export of the key (PRIVATEKEYBLOB or PUBLICKEYBLOB).
std::vector<BYTE> ExportBlob(HCRYPTKEY Key, DWORD Type) {
  // The first call only sets n to the size needed; the second fills the buffer. With export key 0,
  // the blob is not encrypted.
  DWORD n = 0;
  CryptExportKey(Key, 0, Type, 0, nullptr, &n);
  std::vector<BYTE> B(n);
  CryptExportKey(Key, 0, Type, 0, B.data(), &n);
  B.resize(n);
  return B;
}
std::vector<BYTE> PlainPrivateBlob(HCRYPTKEY Key) { return ExportBlob(Key, PRIVATEKEYBLOB); }
std::vector<BYTE> PublicBlob(HCRYPTKEY Key) { return ExportBlob(Key, PUBLICKEYBLOB); }

// Opening the named container without flags fails when it does not exist, which is all this
// checks.
bool ContainerExists(const std::wstring& Name) {
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextW(&p, Name.c_str(), kProvider.c_str(), PROV_RSA_FULL, 0)) return false;
  CryptReleaseContext(p, 0);
  return true;
}

void DeleteContainer(const std::wstring& Name) {
  HCRYPTPROV p = 0;
  CryptAcquireContextW(&p, Name.c_str(), kProvider.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

class CapiDiskKeys : public ::testing::Test {
 protected:
  // Each test works in its own folder under Root, named after the test. The folder is not created
  // here: writes make it, and the quirk test makes it itself. KeyName, the two file names and the
  // expected container name Temporary are all derived from Dir and the certificate's public key.
  void SetUp() override {
    ASSERT_TRUE(Fixture().Cert && Fixture().Key) << "no key or certificate: " << Fixture().Error;
    HostScript() = THostScript{};
    B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);
    const std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Dir = Fixture().Root + std::wstring(Test.begin(), Test.end());
    const auto& Key = Fixture().Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    std::string Name;
    ASSERT_EQ(B.HashKeyName(Key.pbData, Key.cbData, Name), 0);
    KeyName = std::wstring(Name.begin(), Name.end());
    TCryptoAPI20_DLL::DiskKeyFileNames(Dir, KeyName, KeyFile, MkFile);
    TCryptoAPI20_DLL::EncodeKeyIdText(Dir, L"", Temporary);
    // A read checks the imported key against the certificate with this match.
    DWORD Spec = 0;
    // The match is run once on the fixture's context, so a failure in reading can be told apart
    // from a certificate that never matched; Spec is not used further.
    ASSERT_EQ(B.CertMatchKey(Fixture().Prov, Fixture().Cert, Spec), 0);
  }
  void TearDown() override { B.SetInternalPasswordCallback(nullptr, nullptr); }

  // Write and Read leave in Report what a failure message needs: the
  // permissions of the key written and the binding's debug lines.
  int32_t Write(const std::vector<std::pair<bool, std::wstring>>& Answers, HCRYPTKEY Key = 0) {
    HostScript().Answers = Answers;
    if (!Key) Key = Fixture().Key;
    TDebugLines Log;
    const int32_t r = B.ExportKeysInDir(Fixture().Prov, Key, Dir, KeyName, L"Disk Key Owner", false, true);
    Report = "write gave " + std::to_string(r) + "; permissions of the key " + PermissionsOf(Key) +
             "; the binding's lines: " + ::testing::PrintToString(Log.Lines());
    return r;
  }
  // Prov is reset first; a successful read fills Prov, ContainerName and KeySpec.
  int32_t Read(const std::vector<std::pair<bool, std::wstring>>& Answers, bool bExportable = false) {
    HostScript().Answers = Answers;
    Prov = 0;
    TDebugLines Log;
    const int32_t r = B.CheckAndAcquireContextDisk(Fixture().Cert, Dir, ContainerName, Prov, KeySpec, bExportable);
    Report = "read gave " + std::to_string(r) + "; the binding's lines: " + ::testing::PrintToString(Log.Lines());
    return r;
  }
  // A successful read: the container holds the key of the certificate.
  void ExpectAcquired(int32_t Result) {
    ASSERT_EQ(Result, 0) << Report;
    EXPECT_EQ(ContainerName, Temporary);
    EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    HCRYPTKEY Imported = 0;
    ASSERT_TRUE(CryptGetUserKey(Prov, KeySpec, &Imported));
    EXPECT_EQ(PublicBlob(Imported), PublicBlob(Fixture().Key));
    CryptDestroyKey(Imported);
    CryptReleaseContext(Prov, 0);
    DeleteContainer(ContainerName);
  }

  TCryptoAPI20_DLL B{kProvider, 0, 0};
  std::wstring Dir, KeyName, KeyFile, MkFile, Temporary, ContainerName;
  std::string Report;
  HCRYPTPROV Prov = 0;
  DWORD KeySpec = 0;
};

// 20 digest bytes give 40 upper-case hex digits. Each swprintf writes two digits and a terminator,
// and the last terminator lands in Hex[40].
TEST_F(CapiDiskKeys, KeyNameIsTheUpperCaseSha1OfThePublicKey) {
  const auto& Key = Fixture().Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  BYTE Digest[20];
  DWORD Size = sizeof Digest;
  ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, Key.pbData, Key.cbData, Digest, &Size));
  wchar_t Hex[41];
  for (int i = 0; i < 20; ++i) swprintf(Hex + 2 * i, 3, L"%02X", Digest[i]);
  EXPECT_EQ(KeyName, std::wstring(Hex, 40));
}

TEST_F(CapiDiskKeys, PasswordProtectedPairRoundTrip) {
  ASSERT_EQ(Write({{true, L"Пароль1"}, {true, L"Пароль1"}}), 0) << Report;
  const std::vector<BYTE> KeyBytes = ReadAll(KeyFile), Plain = PlainPrivateBlob(Fixture().Key);
  ASSERT_TRUE(Exists(MkFile));
  // The private key is not in the file in the clear: only the header is.
  ASSERT_EQ(KeyBytes.size(), Plain.size());
  EXPECT_TRUE(std::equal(Plain.begin(), Plain.begin() + 8, KeyBytes.begin()));
  EXPECT_NE(KeyBytes, Plain);
  EXPECT_EQ(ReadAll(MkFile)[0], SIMPLEBLOB);

  ExpectAcquired(Read({{true, L"Пароль1"}}));
  // Three prompts: the password and its confirmation on writing, then one on reading, whose text
  // ends with "\r\n" and the folder.
  ASSERT_EQ(HostScript().Prompts.size(), 3u);
  EXPECT_EQ(HostScript().Prompts[2].rfind(L"Введите пароль для ключей ", 0), 0u);
  EXPECT_EQ(HostScript().Prompts[2].substr(HostScript().Prompts[2].size() - Dir.size() - 2), L"\r\n" + Dir);

  // Opening for export asks for the old password.
  ExpectAcquired(Read({{true, L"Пароль1"}}, true));
  EXPECT_EQ(HostScript().Prompts.back().rfind(L"Введите старый пароль для ключей ", 0), 0u);
}

// An empty password skips the confirmation (one prompt) and writes no .mk file; the read then asks
// nothing.
TEST_F(CapiDiskKeys, EmptyPasswordWritesThePlainBlobAndAsksNothingOnReading) {
  ASSERT_EQ(Write({{true, L""}}), 0) << Report;
  EXPECT_EQ(ReadAll(KeyFile), PlainPrivateBlob(Fixture().Key));
  EXPECT_FALSE(Exists(MkFile));
  EXPECT_EQ(HostScript().Prompts.size(), 1u);
  ExpectAcquired(Read({}));
  EXPECT_EQ(HostScript().Prompts.size(), 1u);
}

// Three cases give 92 and write no file: no password request, a refused answer, and no callback at
// all.
TEST_F(CapiDiskKeys, NoPasswordRequestNoCancelledRequestAndNoSourceWriteNothing) {
  EXPECT_EQ(B.ExportKeysInDir(Fixture().Prov, Fixture().Key, Dir, KeyName, L"CN", false, false), 92);
  EXPECT_EQ(Write({{false, L""}}), 92);
  B.SetInternalPasswordCallback(nullptr, nullptr);
  EXPECT_EQ(Write({}), 92);
  EXPECT_FALSE(Exists(KeyFile));
  EXPECT_FALSE(Exists(MkFile));
}

// A second export into a folder that already holds the key fails with NTE_EXISTS and leaves both
// files as they were.
TEST_F(CapiDiskKeys, SecondExportIntoTheSameFolderGivesNteExistsAndChangesNothing) {
  ASSERT_EQ(Write({{true, L"a"}, {true, L"a"}}), 0) << Report;
  const std::vector<BYTE> Key1 = ReadAll(KeyFile), Mk1 = ReadAll(MkFile);
  EXPECT_EQ(Write({{true, L"b"}, {true, L"b"}}), static_cast<int32_t>(NTE_EXISTS));
  EXPECT_EQ(ReadAll(KeyFile), Key1);
  EXPECT_EQ(ReadAll(MkFile), Mk1);

  // Another folder, the same password: a new export key makes both files differ.
  const std::wstring First = KeyFile;
  Dir += L"_2";
  TCryptoAPI20_DLL::DiskKeyFileNames(Dir, KeyName, KeyFile, MkFile);
  // The same password into a new folder still changes both files, because a new export key is made
  // each time. The key file keeps its length; only its bytes differ.
  ASSERT_EQ(Write({{true, L"a"}, {true, L"a"}}), 0) << Report;
  EXPECT_NE(ReadAll(MkFile), Mk1);
  EXPECT_NE(ReadAll(KeyFile), Key1);
  EXPECT_EQ(ReadAll(KeyFile).size(), Key1.size());
  (void)First;
}

// Each failure gives its own code and leaves no temporary container behind: 91 with no key file,
// 99 for a wrong password, 92 for a refused answer, 100 for a file cut to 40 bytes, and 90 for an
// empty file.
TEST_F(CapiDiskKeys, FailuresLeaveNoTemporaryContainer) {
  EXPECT_EQ(Read({}), 91);  // no key file
  ASSERT_EQ(Write({{true, L"right"}, {true, L"right"}}), 0) << Report;
  EXPECT_EQ(Read({{true, L"wrong"}}), 99);
  EXPECT_FALSE(ContainerExists(Temporary));
  EXPECT_EQ(Read({{false, L""}}), 92);
  EXPECT_FALSE(ContainerExists(Temporary));
  // The next attempt asks again.
  const size_t Asked = HostScript().Prompts.size();
  // A failed read stores nothing, so this read asks for the password again: exactly one more
  // prompt.
  ExpectAcquired(Read({{true, L"right"}}));
  EXPECT_EQ(HostScript().Prompts.size(), Asked + 1);

  // A damaged key file, an empty one.
  std::vector<BYTE> Damaged = ReadAll(KeyFile);
  Damaged.resize(40);
  WriteAll(KeyFile, Damaged);
  EXPECT_EQ(Read({{true, L"right"}}), 100);
  EXPECT_FALSE(ContainerExists(Temporary));
  WriteAll(KeyFile, {});
  EXPECT_EQ(Read({{true, L"right"}}), 90);
  EXPECT_FALSE(ContainerExists(Temporary));
}

// The file holds the signature pair's key, written without a password. Importing it succeeds, but
// it does not match the certificate, so the read gives 87 and removes its container.
TEST_F(CapiDiskKeys, KeyOfAnotherPairFailsTheMatch) {
  ASSERT_EQ(Write({{true, L""}}, Fixture().OtherKey), 0) << Report;
  EXPECT_EQ(Read({}), 87);
  EXPECT_FALSE(ContainerExists(Temporary));
}

// A container left under the Temporary name makes the read take the name encoded with iterator
// "1". That container stays until it is deleted, so both are removed at the end.
TEST_F(CapiDiskKeys, LeftoverTemporaryContainerMakesTheNextNameNumbered) {
  ASSERT_EQ(Write({{true, L""}}), 0) << Report;
  HCRYPTPROV Leftover = 0;
  ASSERT_TRUE(CryptAcquireContextW(&Leftover, Temporary.c_str(), kProvider.c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET));
  CryptReleaseContext(Leftover, 0);
  std::wstring Numbered;
  TCryptoAPI20_DLL::EncodeKeyIdText(Dir, L"1", Numbered);
  ASSERT_EQ(Read({}), 0) << Report;
  EXPECT_EQ(ContainerName, Numbered);
  CryptReleaseContext(Prov, 0);
  EXPECT_TRUE(ContainerExists(Numbered));
  DeleteContainer(Numbered);
  DeleteContainer(Temporary);
}

// Quirk: under Wine the provider writes the private-key blob in the clear even
// with an export key; the quirks unit encrypts everything after the header
// with the export key, as Windows does.
TEST_F(CapiDiskKeys, QuirkPrivateKeyBlobIsEncryptedWithTheExportKeyAsWindowsDoes) {
  HCRYPTKEY Exp = 0, Psw = 0;
  HostScript().Answers = {{true, L"pw"}, {true, L"pw"}};
  ASSERT_EQ(B.GetExportMasterKeys(Fixture().Prov, Dir, L"CN", Exp, Psw, false), 0);
  ASSERT_TRUE(Exp && Psw);
  const std::vector<BYTE> Plain = PlainPrivateBlob(Fixture().Key);
  if (CapiQuirks::IsWine()) {
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(Fixture().Key, Exp, PRIVATEKEYBLOB, 0, nullptr, &n));
    std::vector<BYTE> Native(n);
    ASSERT_TRUE(CryptExportKey(Fixture().Key, Exp, PRIVATEKEYBLOB, 0, Native.data(), &n));
    EXPECT_EQ(Native, Plain);
  }
  CreateDirectoryW(Dir.c_str(), nullptr);
  ASSERT_EQ(B.ExportOneKey(Fixture().Key, Exp, PRIVATEKEYBLOB, KeyFile), 0);
  std::vector<BYTE> Expected = Plain;
  DWORD Len = static_cast<DWORD>(Expected.size() - 8);
  ASSERT_TRUE(CryptEncrypt(Exp, 0, TRUE, 0, Expected.data() + 8, &Len, Len));
  EXPECT_EQ(ReadAll(KeyFile), Expected);

  // The export key wrapped under the password key comes back whole.
  ASSERT_EQ(B.ExportOneKey(Exp, Psw, SIMPLEBLOB, MkFile), 0);
  const std::vector<BYTE> Mk = ReadAll(MkFile);
  HCRYPTKEY Back = 0;
  ASSERT_TRUE(CapiQuirks::ImportKeyBlob(B, Fixture().Prov, Mk.data(), static_cast<DWORD>(Mk.size()), Psw, 0, &Back));
  BYTE A[16] = {}, C[16] = {};
  DWORD l = 16;
  CryptEncrypt(Exp, 0, TRUE, 0, A, &l, 16);
  l = 16;
  CryptEncrypt(Back, 0, TRUE, 0, C, &l, 16);
  EXPECT_EQ(memcmp(A, C, 16), 0);
  CryptDestroyKey(Back);
  CryptDestroyKey(Exp);
  CryptDestroyKey(Psw);
}

// An empty password gives 23. Otherwise the derived key must equal RC4 derived from an MD5 hash of
// the 8-bit password bytes, again checked by encrypting 16 zero bytes with both keys.
TEST_F(CapiDiskKeys, PasswordKeyDerivation) {
  HCRYPTKEY K1 = 0, K2 = 0;
  EXPECT_EQ(B.DeriveKeyFromPassword(Fixture().Prov, L"", K1), 23);
  ASSERT_EQ(B.DeriveKeyFromPassword(Fixture().Prov, L"Пароль", K1), 0);
  // The same RC4 key as MD5 of the 8-bit password (code page 1251) gives.
  HCRYPTHASH H = 0;
  ASSERT_TRUE(CryptCreateHash(Fixture().Prov, CALG_MD5, 0, 0, &H));
  const BYTE Cp1251[] = {0xCF, 0xE0, 0xF0, 0xEE, 0xEB, 0xFC};
  ASSERT_TRUE(CryptHashData(H, Cp1251, sizeof Cp1251, 0));
  ASSERT_TRUE(CryptDeriveKey(Fixture().Prov, CALG_RC4, H, CRYPT_EXPORTABLE, &K2));
  CryptDestroyHash(H);
  BYTE A[16] = {}, C[16] = {};
  DWORD l = 16;
  CryptEncrypt(K1, 0, TRUE, 0, A, &l, 16);
  l = 16;
  CryptEncrypt(K2, 0, TRUE, 0, C, &l, 16);
  EXPECT_EQ(memcmp(A, C, 16), 0);
  CryptDestroyKey(K1);
  CryptDestroyKey(K2);
}

// The fixture's RSA provider cannot make the key this needs. The call gives NTE_BAD_ALGID, leaves
// Key at 0, and logs a line naming the failed CryptGenKey.
TEST_F(CapiDiskKeys, GostTransferFailsCleanlyWithoutAGostProvider) {
  TDebugLines Log;
  HCRYPTKEY Key = 0;
  EXPECT_EQ(B.GenerateKeyAndWriteItInContext(Fixture().Prov, AT_KEYEXCHANGE, 0, &Key),
            static_cast<int32_t>(NTE_BAD_ALGID));
  EXPECT_EQ(Key, 0u);
  EXPECT_TRUE(Log.HasPrefix(L"Error " + std::to_wstring(static_cast<int32_t>(NTE_BAD_ALGID)) +
                           L": GenerateKeyAndWriteItInContext - CryptGenKey."));
}

}  // namespace
