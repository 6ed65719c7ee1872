// Interplay of the stand-in with the Linux openssl command, run in two phases
// by openssl_interop.sh inside one work folder (MESPRO3_WORK):
//   Gen.*  makes two key containers and their certificate requests;
//          the script has a CA issue certificates and openssl make messages;
//   Ops.*  signs, verifies, encrypts and decrypts through the toolkit's calls
//          and reads the messages openssl made; the script then has openssl
//          verify and decrypt what the stand-in made.
#include <gtest/gtest.h>

#include "Mp3TestSupport.h"

using namespace mp3test;

namespace {

std::string Work() { return Env("MESPRO3_WORK"); }
// Joins a name to the work folder shared with the script, using a backslash.
std::string At(const std::string& name) { return Work() + "\\" + name; }

// Every test is skipped unless MESPRO3_WORK is set. Each test restarts the toolkit, so the
// password table and call log start empty.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Work().empty()) GTEST_SKIP() << "run by openssl_interop.sh";
    StartToolkit();
  }
};

using Gen = Interop;

// Answers for both containers are set before generation, because making keys asks NewPassword for
// the container's path.
TEST_F(Gen, MakesTwoContainersWithRequestsInAFileAndInMemory) {
  auto& pw = Passwords::Get();
  pw.byPath[At("alice")] = "alice-pw";
  pw.byPath[At("bob")] = "bob-pw";

  ASSERT_EQ(PSE_Generation(At("alice").c_str(), 0, 0, 1), 0);
  ASSERT_EQ(NewKeysGenerationEx(At("alice").c_str(), "", nullptr, nullptr, 0), 0);
  SetSubject("Alice");
  ResetExtensions();
  // Alice's request carries key usage and extended key usage extensions. Bob's request gets
  // neither after ResetExtensions.
  ASSERT_EQ(SetKeyUsage(1 | 2 | 4, 0), 0);
  ASSERT_EQ(AddExtendedKeyUsage("1.3.6.1.5.5.7.3.4", 0), 0);
  ASSERT_EQ(SetSubjectSignTool(), 0);
  ASSERT_EQ(MakePSECertificateRequestEx(At("alice.req").c_str(), At("alice").c_str(), nullptr, nullptr, nullptr, 0,
                                        nullptr, nullptr),
            0);

  ASSERT_EQ(PSE_Generation(At("bob").c_str(), 0, 0, 1), 0);
  ASSERT_EQ(NewKeysGenerationEx(At("bob").c_str(), "", nullptr, nullptr, 0), 0);
  SetSubject("Bob");
  ResetExtensions();
  char answer[64] = {};
  char reqFile[64];
  // This request file name is "buffer:\\" followed by answer's address in hex. The toolkit writes
  // the address and length of a buffer of its own into answer as text. sscanf reads them back, the
  // bytes are saved as bob.req.der, and the buffer goes back to the toolkit through FreeBuffer.
  snprintf(reqFile, sizeof reqFile, "buffer:\\%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(answer)));
  ASSERT_EQ(MakePSECertificateRequestEx(reqFile, At("bob").c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  unsigned long long address = 0;
  unsigned length = 0;
  ASSERT_EQ(sscanf(answer, "POINTER=%llX LENGTH=%u", &address, &length), 2) << answer;
  void* held = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  WriteFileBytes(At("bob.req.der"), held, length);
  EXPECT_EQ(FreeBuffer(held), 0);

  // Both new passwords were asked with mode 1, naming the container.
  ASSERT_EQ(pw.calls.size(), 2u);
  for (const auto& c : pw.calls) {
    EXPECT_EQ(c.kind, "new");
    EXPECT_EQ(c.mode, 1);
  }
  // The first call names Alice's container, since it was made first.
  EXPECT_EQ(pw.calls[0].path, At("alice"));
}

using Ops = Interop;

// Loads Alice's key material as a binding does.
void LoadAlice() {
  // The password is set before the match check and the add, because both of them ask for it.
  Passwords::Get().byPath[At("alice")] = "alice-pw";
  ASSERT_EQ(AddCertificate(At("alice.cer").c_str()), 0);
  ASSERT_EQ(AddCAs(At("ca").c_str()), 0);
  // CertAndPSEPrivateKeysMatch returns 1 for a match, unlike the calls around it, which return 0
  // for success.
  ASSERT_EQ(CertAndPSEPrivateKeysMatch(At("alice.cer").c_str(), At("alice").c_str(), nullptr), 1);
  ASSERT_EQ(AddPSEPrivateKeys(At("alice").c_str(), 0), 0);
}

TEST_F(Ops, KeyLoadAsksThePasswordForTheMatchAndAgainForTheAdd) {
  auto& pw = Passwords::Get();
  // A wrong password makes the match check return 0 and sets last error 107, which is also
  // reported through PseError. With the right password, the check and the add each ask again, so
  // the log reads: ask, error, ask, ask.
  pw.byPath[At("alice")] = "wrong";
  EXPECT_EQ(CertAndPSEPrivateKeysMatch(At("alice.cer").c_str(), At("alice").c_str(), nullptr), 0);
  EXPECT_EQ(GetMessageProLastError(), 107);
  pw.byPath[At("alice")] = "alice-pw";
  EXPECT_EQ(CertAndPSEPrivateKeysMatch(At("alice.cer").c_str(), At("alice").c_str(), nullptr), 1);
  EXPECT_EQ(AddPSEPrivateKeys(At("alice").c_str(), 0), 0);
  struct Expected {
    const char* kind;
    int32_t mode;
  } expected[] = {{"pse", 0}, {"pseerror", 107}, {"pse", 0}, {"pse", 0}};
  ASSERT_EQ(pw.calls.size(), std::size(expected));
  for (size_t i = 0; i < pw.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pw.calls[i].kind, expected[i].kind);
    EXPECT_EQ(pw.calls[i].mode, expected[i].mode);
    EXPECT_EQ(pw.calls[i].path, At("alice"));  // one cache entry serves both asks
  }
}

TEST_F(Ops, SignsDetachedAndAttachedForOpenssl) {
  LoadAlice();
  Bytes data = ReadFileBytes(At("data.txt"));
  ASSERT_FALSE(data.empty());
  // The setting is turned on before signing and turned back to 0 once both signatures are made.
  ASSERT_EQ(InsertCertificateToSign(1), 0);
  void* ctx = GetSignCTX();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(AddSigner(ctx, 0, At("alice.cer").c_str(), nullptr), 0);
  Bytes detached, attached;
  // The detached and attached signatures come from the same context. Both files are written for
  // the script to check with openssl.
  ASSERT_EQ(Sign(ctx, data, true, detached), 0);
  ASSERT_EQ(Sign(ctx, data, false, attached), 0);
  FreeSignCTX(ctx);
  InsertCertificateToSign(0);
  WriteFileBytes(At("sig_detached.p7"), detached.data(), detached.size());
  WriteFileBytes(At("sig_attached.p7"), attached.data(), attached.size());

  // The stand-in reads back what it made: serial, status and content.
  int32_t type = -1;
  void* p7 = nullptr;
  // The attached message reads back as type 1 with one signature, whose serial must equal the
  // serial of Alice's certificate.
  ASSERT_EQ(GetPKCS7TypeBufferEx(attached.data(), static_cast<int32_t>(attached.size()), &type, &p7), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(GetPKCS7SignatureNumber(p7), 1);
  char* serial = GetPKCS7SignatureSerial(p7, 0);
  ASSERT_NE(serial, nullptr);
  char* own = GetCertificateSerial(At("alice.cer").c_str());
  EXPECT_STREQ(serial, own);
  FreeBuffer(serial);
  FreeBuffer(own);
  void* value = nullptr;
  int32_t size = 0;
  ASSERT_EQ(GetPKCS7Param(p7, 2, 0, 0, &value, &size), 0);
  EXPECT_EQ(size, 256);  // RSA-2048 signature value
  FreeBuffer(value);
  FreePKCS7CTX(p7);

  void* vctx = GetSignCTX();
  Bytes buf = attached;
  void* content = buf.data();
  auto len = static_cast<int32_t>(buf.size());
  // The attached message is checked in place. Content points into buf, and len first gives the
  // buffer size and then the content's length, which must match the original data.
  ASSERT_EQ(CheckBufferSignEx(vctx, buf.data(), len, &content, &len, 1, nullptr, len), 0);
  EXPECT_EQ(GetSignatureCount(vctx), 1);
  EXPECT_EQ(GetSignatureStatus(vctx, 0), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data);

  // The detached signature holds for the data only.
  Bytes other = data;
  other.back() ^= 1;
  // The detached signature is checked against the data and against a copy with its last byte
  // flipped. The call result and the signature's status both give 0 for the first and 163 for the
  // second.
  for (const auto& [content, status] : {std::pair<Bytes, int32_t>{data, 0}, {other, 163}}) {
    EXPECT_EQ(CheckBufferSignEx(vctx, detached.data(), static_cast<int32_t>(detached.size()), nullptr, nullptr, 0,
                                content.data(), static_cast<int32_t>(content.size())),
              status);
    EXPECT_EQ(GetSignatureStatus(vctx, 0), status);
  }
  FreeSignCTX(vctx);
}

TEST_F(Ops, AShortOutputBufferGetsTheNeededLengthAndNothingWritten) {
  LoadAlice();
  Bytes data = ReadFileBytes(At("data.txt"));
  void* ctx = GetSignCTX();
  ASSERT_EQ(AddSigner(ctx, 0, At("alice.cer").c_str(), nullptr), 0);
  Bytes out(16, 0xEE);
  void* p = out.data();
  int32_t n = static_cast<int32_t>(out.size());
  // A 16-byte buffer is too small. The call returns 160 and sets n to the needed length, and the
  // 0xEE bytes stay untouched.
  EXPECT_EQ(SignBufferEx(ctx, data.data(), static_cast<int32_t>(data.size()), &p, &n, 1), 160);
  EXPECT_GT(n, 16);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  // A null output asks the toolkit for a buffer of its own.
  void* own = nullptr;
  int32_t ownLength = 0;
  ASSERT_EQ(SignBufferEx(ctx, data.data(), static_cast<int32_t>(data.size()), &own, &ownLength, 1), 0);
  // The toolkit's own buffer has exactly the needed length reported before.
  EXPECT_EQ(ownLength, n);
  FreeBuffer(own);
  FreeSignCTX(ctx);
}

TEST_F(Ops, VerifiesOpensslSignaturesAndRejectsATamperedOne) {
  LoadAlice();
  Bytes data = ReadFileBytes(At("data.txt"));
  struct Case {
    const char* file;
    bool detached;
    bool tamper;
    int32_t status;
  } cases[] = {
      {"carol_attached.p7", false, false, 0},
      {"carol_detached.p7", true, false, 0},
      {"carol_detached.p7", true, true, 163},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.tamper ? " tampered" : ""));
    Bytes sig = ReadFileBytes(At(c.file));
    ASSERT_FALSE(sig.empty());
    Bytes content = data;
    if (c.tamper) content[0] ^= 1;
    void* ctx = GetSignCTX();
    ASSERT_EQ(AddSigner(ctx, 0, At("carol.cer").c_str(), nullptr), 0);
    if (c.detached) {
      int32_t rc = CheckBufferSignEx(ctx, sig.data(), static_cast<int32_t>(sig.size()), nullptr, nullptr, 0,
                                     content.data(), static_cast<int32_t>(content.size()));
      EXPECT_EQ(rc, c.status);
    } else {
      void* out = sig.data();
      auto len = static_cast<int32_t>(sig.size());
      EXPECT_EQ(CheckBufferSignEx(ctx, sig.data(), len, &out, &len, 1, nullptr, len), c.status);
      EXPECT_EQ(Bytes(sig.begin(), sig.begin() + len), data);
    }
    // Both forms must report one signature, whose status repeats the call result.
    ASSERT_EQ(GetSignatureCount(ctx), 1);
    EXPECT_EQ(GetSignatureStatus(ctx, 0), c.status);
    FreeSignCTX(ctx);
  }
}

TEST_F(Ops, EncryptsToTwoRecipientsAndOpensItsOwnAndOpensslEnvelopes) {
  LoadAlice();
  Bytes data = ReadFileBytes(At("data.txt"));
  void* ctx = GetCipherCTX();
  ASSERT_NE(ctx, nullptr);
  Bytes carol = ReadFileBytes(At("carol.cer"));
  auto carolLen = static_cast<int32_t>(carol.size());
  ASSERT_EQ(AddRecipient(ctx, 0, At("alice.cer").c_str(), nullptr), 0);
  // Alice is added by file name and Carol by her certificate bytes, with a pointer to their length
  // and 4 as the second argument.
  ASSERT_EQ(AddRecipient(ctx, 4, carol.data(), &carolLen), 0);
  Bytes buf = data;
  // Encryption works in place. buf gets 2 KiB of room beyond the data, the call takes the data
  // length as input and len as the room, and len returns the envelope's length.
  buf.resize(data.size() + 2 * 1024);
  void* out = buf.data();
  auto len = static_cast<int32_t>(buf.size());
  ASSERT_EQ(EncryptBuffer(ctx, buf.data(), static_cast<int32_t>(data.size()), &out, &len), 0);
  FreeCipherCTX(ctx);
  buf.resize(static_cast<size_t>(len));
  WriteFileBytes(At("env.p7"), buf.data(), buf.size());

  for (const char* file : {"env.p7", "openssl_env.p7"}) {
    SCOPED_TRACE(file);
    Bytes env = ReadFileBytes(At(file));
    ASSERT_FALSE(env.empty());
    void* o = env.data();
    auto n = static_cast<int32_t>(env.size());
    ASSERT_EQ(DecryptBuffer(env.data(), n, &o, &n), 0);
    EXPECT_EQ(Bytes(env.begin(), env.begin() + n), data);
  }
}

// Verifies an attached signature with the signer's certificate added: the
// result of CheckBufferSignEx, which the signature's own status must repeat.
int32_t VerifyAttached(const Bytes& sig, const std::string& signerCert) {
  void* ctx = GetSignCTX();
  // EXPECT rather than ASSERT, so a failed add is recorded and the check still runs.
  EXPECT_EQ(AddSigner(ctx, 0, signerCert.c_str(), nullptr), 0);
  Bytes buf = sig;
  void* out = buf.data();
  auto len = static_cast<int32_t>(buf.size());
  int32_t rc = CheckBufferSignEx(ctx, buf.data(), len, &out, &len, 1, nullptr, len);
  EXPECT_EQ(GetSignatureStatus(ctx, 0), rc);
  FreeSignCTX(ctx);
  return rc;
}

// The cases run in order on one toolkit state. The CAs added in the first two cases stay until
// ClearCAs in the third, and the lists loaded from crl stay throughout. Only the flags are set
// again for each case.
TEST_F(Ops, RevocationListAndRelaxingFlagsDecideTheSignerStatus) {
  LoadAlice();
  ASSERT_EQ(AddCRLs(At("crl").c_str()), 0);
  Bytes sig = ReadFileBytes(At("carol_attached.p7"));
  struct Case {
    bool withCa;
    uint32_t flags;
    int32_t status;
  } cases[] = {
      {true, 0x80000000u, 23},       // revoked
      {true, 0x80000000u | 8, 0},    // revocation lists not consulted
      {false, 0x80000000u | 8, 20},  // no issuer among the authorities
      {false, 0x80000000u | 0xB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "CA " << c.withCa << " flags " << std::hex << c.flags);
    if (c.withCa) {
      ASSERT_EQ(AddCAs(At("ca").c_str()), 0);
    } else {
      ASSERT_EQ(ClearCAs(), 0);
    }
    ASSERT_EQ(SetCertificateVerifyFlags(c.flags), 0);
    EXPECT_EQ(VerifyAttached(sig, At("carol.cer")), c.status);
  }
  // Reads the issuer from the list file itself; the caller frees the returned text.
  char* issuer = GetCRLIssuer(At("crl\\ca.crl").c_str());
  ASSERT_NE(issuer, nullptr);
  EXPECT_STREQ(issuer, "CN=Test CA");
  FreeBuffer(issuer);
}

TEST_F(Ops, SignerChainRunsThroughTheAddedAuthorities) {
  Bytes sig = ReadFileBytes(At("dave_attached.p7"));
  struct Case {
    bool withSub;
    int32_t status;
  } cases[] = {{false, 20}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withSub ? "root and intermediate" : "root only");
    // The toolkit restarts for each case, so the CAs added in the first case do not carry over.
    // With only the root loaded, Dave's chain gets 20.
    StartToolkit();
    ASSERT_EQ(AddCAs(At("ca").c_str()), 0);
    if (c.withSub) {
      ASSERT_EQ(AddCAs(At("subca").c_str()), 0);
    }
    EXPECT_EQ(VerifyAttached(sig, At("dave.cer")), c.status);
  }
}

TEST_F(Ops, CertificateFactsAsTheBindingReadsThem) {
  Bytes cert = ReadFileBytes(At("alice.cer"));
  auto certLen = static_cast<int32_t>(cert.size());
  void* slots[24];
  // All 24 slots start filled with 0x5A bytes, so any slot that neither call touches fails the
  // final null check.
  memset(slots, 0x5A, sizeof slots);
  ASSERT_EQ(GetCertificateInfoBufferEx(cert.data(), certLen, slots), 0);
  char* serial = GetCertificateSerialBuffer(cert.data(), certLen);
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(static_cast<char*>(slots[1]), serial);
  EXPECT_STREQ(static_cast<char*>(slots[18]), "Alice");
  std::string notAfter = static_cast<char*>(slots[3]);
  // The date is 19 characters, with dots at 2 and 5 and a blank at 10, the shape dd.mm.yyyy
  // hh:mm:ss.
  ASSERT_EQ(notAfter.size(), 19u);
  EXPECT_EQ(notAfter[2], '.');
  EXPECT_EQ(notAfter[5], '.');
  EXPECT_EQ(notAfter[10], ' ');
  // rfind at position 0 checks that the text starts with this line.
  EXPECT_EQ(std::string(static_cast<char*>(slots[20])).rfind("Public Key Algorithm: 1.2.840.113549.1.1.1\n", 0), 0u);
  ASSERT_EQ(FreeCertificateInfo(slots), 0);
  for (void* p : slots) EXPECT_EQ(p, nullptr);
  FreeBuffer(serial);

  void* ctx = MP_GetCertificateContext(4, cert.data(), certLen);
  ASSERT_NE(ctx, nullptr);
  void* value = nullptr;
  int32_t size = 0;
  // Parameter 6 at index 0 gives the extended key usage set in Gen. Index 1, and parameter 9, give
  // 205 instead.
  ASSERT_EQ(MP_GetCertificateContextParam(ctx, 6, 0, &value, &size), 0);
  EXPECT_EQ(std::string(static_cast<char*>(value), static_cast<size_t>(size)), "1.3.6.1.5.5.7.3.4");
  FreeBuffer(value);
  EXPECT_EQ(MP_GetCertificateContextParam(ctx, 6, 1, &value, &size), 205);
  EXPECT_EQ(MP_GetCertificateContextParam(ctx, 9, 0, &value, &size), 205);
  ASSERT_EQ(MP_GetCertificateContextParam(ctx, 8, 0, &value, &size), 0);
  char* cn = GetX509NameAttribute(value, size, "2.5.4.3");
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn, "Test CA");
  FreeBuffer(cn);
  FreeBuffer(value);
  EXPECT_EQ(MP_FreeCertificateContext(ctx), 0);

  Bytes aliceReq = ReadFileBytes(At("alice.req"));
  Bytes bobReq = ReadFileBytes(At("bob.req.der"));
  // Alice's certificate matches the request made for her, and not Bob's request made in memory.
  EXPECT_NE(CertAndRequestMatchBuffer(cert.data(), certLen, aliceReq.data(), static_cast<int32_t>(aliceReq.size())), 0);
  EXPECT_EQ(CertAndRequestMatchBuffer(cert.data(), certLen, bobReq.data(), static_cast<int32_t>(bobReq.size())), 0);

  Passwords::Get().byPath[At("alice")] = "alice-pw";
  char keyFile[1024] = {};
  // The buffer form also writes into keyFile a path that starts inside Alice's container, as the
  // prefix check shows. Bob's container gives 0.
  ASSERT_EQ(CertAndPSEPrivateKeysMatchBuffer(cert.data(), certLen, At("alice").c_str(), keyFile), 1);
  EXPECT_EQ(std::string(keyFile).rfind(At("alice") + "\\", 0), 0u) << keyFile;
  EXPECT_EQ(CertAndPSEPrivateKeysMatchBuffer(cert.data(), certLen, At("bob").c_str(), keyFile), 0);
}

}  // namespace
