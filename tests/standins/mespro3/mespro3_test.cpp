// The mespro3 stand-in on its own: start-up answers, process-wide settings,
// per-thread errors, test controls, key containers and passwords, tokens and
// the variants without one export.
#include <gtest/gtest.h>

#include <thread>

#include "Mp3TestSupport.h"
#include "../../common/TempFolders.h"

using namespace mp3test;

namespace {

// Builds a fresh folder under the system temp path, named from the performance counter value plus
// the given name, so repeated runs and tests do not share a folder. It is registered for removal
// at process exit. The wide path is made by copying each char to a wchar_t, so only plain ASCII
// names keep their meaning.
std::string TempFolder(const char* name) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::string dir = std::string(base) + "mp3test_" + std::to_string(now.QuadPart) + "_" + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  testtemp::RemoveAtExit(std::wstring(dir.begin(), dir.end()));
  return dir;
}

// Uses the two-call size pattern: a null buffer first reports the needed size, then a second call
// fills a string of exactly that size. The text is split into "key=value" lines ended by CRLF.
// Trailing text without a CRLF is dropped, lines without '=' are skipped, and a repeated key keeps
// its last value.
std::map<std::string, std::string> SettingsNow() {
  int32_t size = 0;
  EXPECT_EQ(MP3Test_Settings(nullptr, &size), 0);
  std::string text(static_cast<size_t>(size), '\0');
  EXPECT_EQ(MP3Test_Settings(text.data(), &size), 0);
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 2;
  }
  return out;
}

// Each start-up call answers 0, and the values it was given are read back through the settings
// dump rather than trusted from the return code.
TEST(Mespro3StartUp, BindingStartUpAnswersZeroAndIsRecorded) {
  MP3Test_Reset();
  EXPECT_EQ(ClearLastTokenError(), 0);
  EXPECT_EQ(ClearBuffer("A1B2C3D4"), 0);
  EXPECT_EQ(SetInputCodePage(5), 0);
  EXPECT_EQ(SetOutputCodePage(5), 0);
  EXPECT_EQ(PKCS7Init(0, 0), 0);
  EXPECT_EQ(SetCipherAlgorithm("RUS-GAMMAR"), 0);
  EXPECT_EQ(SetDigestAlgorithm("R3410-R3411"), 0);
  EXPECT_EQ(SetPKCS7Flags(1), 0);
  EXPECT_EQ(SetCertificateVerifyFlags(0x80000000u), 0);
  EXPECT_EQ(GetPKCS7Flags(), 1u);
  EXPECT_EQ(GetCertificateVerifyFlags(), 0x80000000u);
  auto s = SettingsNow();
  EXPECT_EQ(s["clearbuffer"], "A1B2C3D4");
  EXPECT_EQ(s["inputcodepage"], "5");
  EXPECT_EQ(s["outputcodepage"], "5");
  EXPECT_EQ(s["pkcs7init"], "1");
  EXPECT_EQ(s["cipher"], "RUS-GAMMAR");
  EXPECT_EQ(s["digest"], "R3410-R3411");
  // The flag 0x80000000 is dumped as unsigned decimal, so the top bit does not show up as a
  // negative number.
  EXPECT_EQ(s["verifyflags"], "2147483648");
  EXPECT_EQ(PKCS7Final(), 0);
  // PKCS7Final clears the init mark that PKCS7Init set to "1".
  EXPECT_EQ(SettingsNow()["pkcs7init"], "0");
}

// Names are matched case-sensitively. A rejected cipher answers 109 and a rejected digest answers
// 108, and each rejection also sets the thread's last error to that code.
TEST(Mespro3StartUp, AlgorithmNamesAreTakenOnlyAsTheToolkitSpellsThem) {
  struct Case {
    bool cipher;
    const char* name;
    int32_t expected;
  } cases[] = {
      {true, "RUS-GAMMAR", 0},       {true, "rus-gammar", 109},         {true, "GOST-28147-89-ParamSetISO", 0},
      {true, "DES-EDE3-CBC", 0},     {true, "AES-256-CBC", 109},        {false, "R3410-R3411", 0},
      {false, "GOST3411-12-256", 0}, {false, "SHA1", 0},                {false, "sha256", 108},
      {false, "MD5", 108},
  };
  MP3Test_Reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cipher ? SetCipherAlgorithm(c.name) : SetDigestAlgorithm(c.name), c.expected);
    if (c.expected) {
      EXPECT_EQ(GetMessageProLastError(), c.expected);
    }
  }
  // A rejected name leaves the setting untouched. "AES-256-CBC" fails after "DES-EDE3-CBC"
  // succeeded, so the earlier name remains.
  EXPECT_EQ(SettingsNow()["cipher"], "DES-EDE3-CBC");  // the last accepted name stays
}

TEST(Mespro3Errors, LastErrorBelongsToTheCallingThread) {
  MP3Test_Reset();
  // The failure sets the last error on this thread only. The spawned thread reads 0 because its
  // own error slot was never written.
  ASSERT_EQ(SetCipherAlgorithm("none"), 109);
  int32_t other = -1;
  std::thread t([&] { other = GetMessageProLastError(); });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(GetMessageProLastError(), 109);
}

TEST(Mespro3Errors, AnInjectedFaultFailsTheNamedCallUntilRemoved) {
  MP3Test_Reset();
  // From here on, PKCS7Init fails with 178 without touching any other export.
  ASSERT_EQ(MP3Test_FailCall("PKCS7Init", 178), 0);
  EXPECT_EQ(PKCS7Init(0, 0), 178);
  EXPECT_EQ(GetMessageProLastError(), 178);
  EXPECT_EQ(GetSignCTX() != nullptr, true);  // other calls are untouched
  ASSERT_EQ(MP3Test_FailCall("GetSignCTX", 118), 0);
  EXPECT_EQ(GetSignCTX(), nullptr);
  EXPECT_EQ(GetMessageProLastError(), 118);
  // Calls are counted whether or not they fail. GetSignCTX ran once successfully and once failed,
  // giving 2, and PKCS7Init ran once and failed, giving 1.
  EXPECT_EQ(MP3Test_CallCount("PKCS7Init"), 1);
  EXPECT_EQ(MP3Test_CallCount("GetSignCTX"), 2);
  // A null name clears the injected faults, so the next PKCS7Init succeeds and its count goes on
  // to 2.
  MP3Test_FailCall(nullptr, 0);
  EXPECT_EQ(PKCS7Init(0, 0), 0);
  EXPECT_EQ(MP3Test_CallCount("PKCS7Init"), 2);
}

TEST(Mespro3Messages, DataThatIsNoMessageIsToldApart) {
  MP3Test_Reset();
  Bytes text = ToBytes("plain text, neither signed nor enveloped");
  auto n = static_cast<int32_t>(text.size());
  int32_t type = -1;
  void* p7 = nullptr;
  // Data that is not a message still succeeds with type 0 and still hands back a context, which
  // must be freed like any other.
  ASSERT_EQ(GetPKCS7TypeBufferEx(text.data(), n, &type, &p7), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(GetPKCS7SignatureNumber(p7), 0);
  EXPECT_EQ(GetPKCS7SignatureSerial(p7, 0), nullptr);
  EXPECT_EQ(FreePKCS7CTX(p7), 0);

  // out and len are preset to the input, and the final comparison checks that none of the failing
  // calls wrote into the caller's text.
  void* out = text.data();
  int32_t len = n;
  EXPECT_EQ(DecryptBuffer(text.data(), n, &out, &len), 138);
  void* ctx = GetSignCTX();
  EXPECT_EQ(CheckBufferSignEx(ctx, text.data(), n, nullptr, nullptr, 0, nullptr, 0), 123);
  EXPECT_EQ(GetSignatureCount(ctx), 0);
  // Signing with a context that has no signer added is refused with 115 before any output is
  // produced.
  EXPECT_EQ(SignBufferEx(ctx, text.data(), n, &out, &len, 1), 115);  // no signer added
  FreeSignCTX(ctx);
  EXPECT_EQ(text, ToBytes("plain text, neither signed nor enveloped"));
}

// Starts the toolkit for each test and gives it a temp folder named after the test, with the key
// container path "pse" inside it.
class Mespro3Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    StartToolkit();
    dir_ = TempFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    pse_ = dir_ + "\\pse";
  }
  std::string dir_, pse_;
};

TEST_F(Mespro3Keys, ContainerPasswordIsAskedOnTheCallingThreadAndAWrongOneIsReported) {
  auto& pw = Passwords::Get();
  pw.byPath[pse_] = "right";
  ASSERT_EQ(PSE_Generation(pse_.c_str(), 0, 0, 1), 0);
  ASSERT_EQ(NewKeysGenerationEx(pse_.c_str(), "", nullptr, nullptr, 0), 0);
  // Once keys exist in a container, generating that container again is refused with 180.
  EXPECT_EQ(PSE_Generation(pse_.c_str(), 0, 0, 1), 180);  // key objects exist now

  pw.calls.clear();
  pw.byPath[pse_] = "wrong";
  EXPECT_EQ(AddPSEPrivateKeys(pse_.c_str(), 0), 107);
  EXPECT_EQ(GetMessageProLastError(), 107);
  // A wrong password produces exactly two callbacks: a "pse" request with mode 0, then a
  // "pseerror" report whose mode carries the error code 107. Both name the container path.
  ASSERT_EQ(pw.calls.size(), 2u);
  EXPECT_EQ(pw.calls[0].kind, "pse");
  EXPECT_EQ(pw.calls[0].mode, 0);
  EXPECT_EQ(pw.calls[0].path, pse_);
  EXPECT_EQ(pw.calls[1].kind, "pseerror");
  EXPECT_EQ(pw.calls[1].mode, 107);
  EXPECT_EQ(pw.calls[1].path, pse_);
  // Every callback must run on the test's own thread.
  for (const auto& c : pw.calls) EXPECT_EQ(c.thread, GetCurrentThreadId());

  pw.calls.clear();
  pw.byPath[pse_] = "right";
  EXPECT_EQ(AddPSEPrivateKeys(pse_.c_str(), 0), 0);
  // A correct password needs only the request and no error report.
  EXPECT_EQ(pw.calls.size(), 1u);

  // A changed password opens the container; the old one no longer does.
  EXPECT_EQ(PSE_ChangePassword(pse_.c_str(), "wrong", "new"), 107);
  EXPECT_EQ(PSE_ChangePassword(pse_.c_str(), "right", "new"), 0);
  // The old password is offered again and must now be rejected.
  pw.byPath[pse_] = "right";
  EXPECT_EQ(AddPSEPrivateKeys(pse_.c_str(), 0), 107);
  pw.byPath[pse_] = "new";
  EXPECT_EQ(AddPSEPrivateKeys(pse_.c_str(), 0), 0);
}

TEST_F(Mespro3Keys, KeyFilePasswordIsAskedWithoutAPathAndItsErrorNamesTheFile) {
  auto& pw = Passwords::Get();
  CreateDirectoryA((dir_ + "\\keys").c_str(), nullptr);
  std::string file = dir_ + "\\keys\\single.key";
  pw.byPath[file] = "file-pw";
  // Creating a standalone key file asks for a "new" password and names the file path.
  ASSERT_EQ(NewKeysGenerationEx(nullptr, nullptr, file.c_str(), "", 0), 0);
  ASSERT_EQ(pw.calls.size(), 1u);
  EXPECT_EQ(pw.calls[0].kind, "new");
  EXPECT_EQ(pw.calls[0].path, file);

  pw.calls.clear();
  pw.byPath[file] = "other";
  EXPECT_EQ(AddPSEPrivateKeyEx(dir_.c_str(), 0, file.c_str(), 0), 107);
  ASSERT_EQ(pw.calls.size(), 2u);
  // When a key file is loaded, the "key" request carries an empty path. The file name is available
  // only through GetKeyFileNameForPassword, while the error report names the file itself.
  EXPECT_EQ(pw.calls[0].kind, "key");
  EXPECT_EQ(pw.calls[0].path, "");
  EXPECT_STREQ(GetKeyFileNameForPassword(), file.c_str());
  EXPECT_EQ(pw.calls[1].kind, "keyerror");
  EXPECT_EQ(pw.calls[1].mode, 107);
  EXPECT_EQ(pw.calls[1].path, file);

  pw.byPath[file] = "file-pw";
  EXPECT_EQ(AddPSEPrivateKeyEx(dir_.c_str(), 0, file.c_str(), 0), 0);
}

TEST_F(Mespro3Keys, NoPasswordGivenFailsTheLoadWithoutAnErrorReport) {
  auto& pw = Passwords::Get();
  pw.byPath[pse_] = "right";
  ASSERT_EQ(NewKeysGenerationEx(pse_.c_str(), "", nullptr, nullptr, 0), 0);
  pw.byPath.clear();
  pw.calls.clear();
  // With no password stored, the request gets no answer. The load fails with 184 and, unlike a
  // wrong password, triggers no error callback.
  EXPECT_EQ(AddPSEPrivateKeys(pse_.c_str(), 0), 184);
  ASSERT_EQ(pw.calls.size(), 1u);
  EXPECT_EQ(pw.calls[0].kind, "pse");
}

TEST_F(Mespro3Keys, RequestInMemoryCarriesTheSubjectReadBackByName) {
  // Null password arguments create a container that needs no password, so no callback is
  // configured here.
  ASSERT_EQ(NewKeysGenerationEx(pse_.c_str(), nullptr, nullptr, nullptr, 0), 0);  // no password
  ResetDistinguishedName();
  SetCountry("RU");
  SetCommonName("Иван Петров");
  SetDistinguishedNameAttribute("1.2.643.3.131.1.1", "007700000000");
  char answer[64] = {};
  char req[64];
  snprintf(req, sizeof req, "buffer:\\%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(answer)));
  ASSERT_EQ(MakePSECertificateRequestEx(req, pse_.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  unsigned long long address = 0;
  int32_t length = 0;
  ASSERT_EQ(sscanf(answer, "POINTER=%llX LENGTH=%d", &address, &length), 2) << answer;
  // The request bytes at this address stay with the test until the FreeBuffer call at the end.
  void* held = reinterpret_cast<void*>(static_cast<uintptr_t>(address));

  void* ctx = MP_GetRequestContext(4, held, length);
  ASSERT_NE(ctx, nullptr);
  void* subject = nullptr;
  int32_t size = 0;
  // Parameter 7 yields the subject name, which the name-attribute calls below read.
  ASSERT_EQ(MP_GetRequestContextParam(ctx, 7, 0, &subject, &size), 0);
  // The three attributes come back in the order they were set, so indices 0 to 2 match the cases
  // below.
  ASSERT_EQ(GetX509NameAttributeNumber(subject, size), 3);
  EXPECT_EQ(GetMessageProLastError(), 0);
  struct Case {
    int index;
    const char* oid;
    const char* value;
  } cases[] = {{0, "2.5.4.6", "RU"}, {1, "2.5.4.3", "Иван Петров"}, {2, "1.2.643.3.131.1.1", "007700000000"}};
  for (const auto& c : cases) {
    char* oid = GetX509NameAttributeOID(subject, size, c.index);
    char* value = GetX509NameAttributeValue(subject, size, c.index);
    char* byOid = GetX509NameAttribute(subject, size, c.oid);
    ASSERT_TRUE(oid && value && byOid);
    EXPECT_STREQ(oid, c.oid);
    EXPECT_STREQ(value, c.value);
    EXPECT_STREQ(byOid, c.value);
    FreeBuffer(oid);
    FreeBuffer(value);
    FreeBuffer(byOid);
  }
  // A missing OID answers null with error 207, and index 3, one past the last attribute, answers
  // null with 206.
  EXPECT_EQ(GetX509NameAttribute(subject, size, "2.5.4.10"), nullptr);
  EXPECT_EQ(GetMessageProLastError(), 207);
  EXPECT_EQ(GetX509NameAttributeOID(subject, size, 3), nullptr);
  EXPECT_EQ(GetMessageProLastError(), 206);

  void* whole = nullptr;
  int32_t wholeSize = 0;
  // Parameter 10 returns a copy of the whole request, checked byte for byte against the held
  // buffer.
  ASSERT_EQ(MP_GetRequestContextParam(ctx, 10, 0, &whole, &wholeSize), 0);
  EXPECT_EQ(wholeSize, length);
  EXPECT_EQ(memcmp(whole, held, static_cast<size_t>(length)), 0);
  FreeBuffer(whole);
  FreeBuffer(subject);
  MP_FreeRequestContext(ctx);

  void* info = nullptr;
  ASSERT_EQ(GetRequestInfoBuffer(held, length, &info), 0);
  // The info block is an array of string slots, and slot 9 holds the public key text.
  auto** slots = static_cast<char**>(info);
  ASSERT_NE(slots[9], nullptr);
  EXPECT_EQ(std::string(slots[9]).rfind("Public Key Algorithm: 1.2.840.113549.1.1.1\n", 0), 0u);
  FreeRequestInfo(info);
  FreeBuffer(held);
}

// MESPRO3_TOKENS points to a root folder. A path prefix such as "ETOKEN2:" selects the subfolder
// of that name, and its token.ini supplies the answers for kinds 1, 2 and 3.
TEST(Mespro3Tokens, TokenFolderAnswersItsDescriptionAndLoginState) {
  StartToolkit();
  std::string root = TempFolder("tokens");
  CreateDirectoryA((root + "\\ETOKEN2").c_str(), nullptr);
  const char* ini = "[token]\r\nname=eToken PRO\r\nserial=0012ABCD\r\nslot=Aladdin Reader 0\r\n";
  WriteFileBytes(root + "\\ETOKEN2\\token.ini", ini, strlen(ini));
  SetEnvironmentVariableA("MESPRO3_TOKENS", root.c_str());

  struct Case {
    int32_t kind;
    const char* value;
  } cases[] = {{1, "eToken PRO"}, {2, "0012ABCD"}, {3, "Aladdin Reader 0"}};
  for (const auto& c : cases) {
    int32_t len = -1;
    // A null buffer reports the string length without the terminator, so the second call gets
    // length + 1 zeroed bytes.
    ASSERT_EQ(GetTokenInfo("ETOKEN2:\\box", c.kind, nullptr, &len), 0);
    ASSERT_EQ(len, static_cast<int32_t>(strlen(c.value)));
    std::string text(static_cast<size_t>(len) + 1, '\0');  // as callers size it: length + 1, zeroed
    ASSERT_EQ(GetTokenInfo("ETOKEN2:\\box", c.kind, text.data(), &len), 0);
    EXPECT_STREQ(text.c_str(), c.value);
  }
  int32_t len = 0;
  // A token folder that does not exist answers 169 for info, container creation and key generation
  // alike.
  EXPECT_EQ(GetTokenInfo("ETOKEN3:\\box", 2, nullptr, &len), 169);
  EXPECT_EQ(PSE_Generation("ETOKEN3:\\box", 0, 0, 1), 169);  // no such token
  EXPECT_EQ(NewKeysGenerationEx("ETOKEN3:\\box", nullptr, nullptr, nullptr, 0), 169);

  // A key container on the token: its PIN goes through the token callback.
  Passwords::Get().byPath["ETOKEN2:\\box"] = "1234";
  ASSERT_EQ(NewKeysGenerationEx("ETOKEN2:\\box", "1234", nullptr, nullptr, 0), 0);
  EXPECT_NE(FileExists("ETOKEN2:\\box"), 0);
  EXPECT_EQ(FileExists("ETOKEN2:\\nothing"), 0);
  // A PIN is required until AddPSEPrivateKeys logs in through the "token" callback. LogoutToken
  // returns the token to the PIN-required state.
  EXPECT_NE(TokenPinRequired("ETOKEN2:\\box"), 0);
  EXPECT_EQ(AddPSEPrivateKeys("ETOKEN2:\\box", 0), 0);
  EXPECT_EQ(Passwords::Get().calls.back().kind, "token");
  EXPECT_EQ(TokenPinRequired("ETOKEN2:\\box"), 0);
  EXPECT_NE(LogoutToken("ETOKEN2:\\box"), 0);
  EXPECT_NE(TokenPinRequired("ETOKEN2:\\box"), 0);
  // Clears the variable so later tests do not see this temp token root.
  SetEnvironmentVariableA("MESPRO3_TOKENS", nullptr);
}

// Two prebuilt variant DLLs sit beside the test executable, and each must lack exactly its named
// export while still exporting GetSignCTX.
TEST(Mespro3Variants, EachVariantLacksItsOneExport) {
  struct Case {
    const char* folder;
    const char* missing;
  } cases[] = {{"no_optional", "LogoutToken"}, {"no_required", "InsertCertificateToSign"}};
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string bin(exe);
  // Cuts the path at the last backslash to leave the executable's folder.
  bin.resize(bin.find_last_of('\\'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string path = bin + "\\mespro3_variants\\" + c.folder + "\\mespro3.dll";
    // Loading by full path with LOAD_WITH_ALTERED_SEARCH_PATH resolves the DLL's own dependencies
    // from its folder, not the executable's.
    HMODULE m = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m, nullptr) << path;
    EXPECT_EQ(GetProcAddress(m, c.missing), nullptr);
    EXPECT_NE(GetProcAddress(m, "GetSignCTX"), nullptr);
    FreeLibrary(m);
  }
}

}  // namespace
