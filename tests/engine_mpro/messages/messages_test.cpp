// Signing, verification, encryption and decryption of the binding object over
// the toolkit stand-in, against the openssl command; the key-material cache
// with its password prompts, deadline and locking; worker threads; and one
// configuration's algorithms against another's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "../../common/DamagedCopies.h"
#include "MessagesFixture.h"

using namespace mprotest;

namespace {

const TDateTime kFarDeadline = 2958465.0;  // 9999-12-31

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    TTestPki& K = TestPki();
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    StandInFailCall(MProDLLHandle(), nullptr, 0);
  }
  void TearDown() override {
    StandInFailCall(MProDLLHandle(), nullptr, 0);
    StandInDelayCall("SignBufferEx", 0);
    SetMProClock(nullptr);
  }
  // A new binding object of Alice's configuration with the host's password.
  std::unique_ptr<TMProDLL> Alice(const TMProSecKeysParams& P = AliceParams()) {
    auto B = std::make_unique<TMProDLL>(P);
    THostPasswords::Install(*B, TestPki().AlicePassword);
    return B;
  }
  static int32_t Len(const Bytes& B) { return static_cast<int32_t>(B.size()); }
  TTestPki& K = TestPki();
  DebugLines Log;
};

// A detached signature of the data through the binding.
Bytes SignDetached(TMProDLL& B, const Bytes& Data, int32_t& Status) {
  // Detached signatures are written to a separate buffer of fixed capacity; SigSize receives the
  // signature length.
  Bytes Sig(kMProDetachedSignatureCapacity);
  int32_t SigSize = 0;
  // SignData takes a non-const data pointer, so it gets a copy and the caller's bytes are never
  // handed out.
  Bytes Copy = Data;
  Status = B.SignData(kFarDeadline, Copy.data(), static_cast<int32_t>(Copy.size()), Sig.data(), SigSize, false);
  // On failure the result is empty, so callers must test Status rather than the returned bytes.
  Sig.resize(Status == 0 ? static_cast<size_t>(SigSize) : 0);
  return Sig;
}

// The attached message in a buffer sized as the engine sizes it.
Bytes SignAttached(TMProDLL& B, const Bytes& Data, int32_t& Status) {
  // Attached signing works in place: the data sits at the front, and the buffer has the detached
  // capacity to spare for the signature around it.
  Bytes Buf(Data.size() + kMProDetachedSignatureCapacity);
  std::memcpy(Buf.data(), Data.data(), Data.size());
  // Size goes in as the buffer capacity and comes back as the length of the attached message.
  int32_t Size = static_cast<int32_t>(Buf.size());
  // A null signature pointer asks for the attached form, written over the data in Buf.
  Status = B.SignData(kFarDeadline, Buf.data(), static_cast<int32_t>(Data.size()), nullptr, Size, false);
  Buf.resize(Status == 0 ? static_cast<size_t>(Size) : 0);
  return Buf;
}

// Verifies an attached message in place: its content, or the failure code.
int32_t VerifyAttached(TMProDLL& B, Bytes Message, Bytes& Content, std::wstring& UID, bool Relaxed = false) {
  // The preset text lets tests see whether a failed verification wrote a signer UID.
  wchar_t Signer[800] = L"untouched";
  int32_t Size = static_cast<int32_t>(Message.size());
  // A null signature with length 0 means the signature is inside Message; the message is taken by
  // value, so in-place verification never touches the caller's buffer.
  const int32_t R = Relaxed ? B.VerifyDataWOCheckValidity(kFarDeadline, Message.data(), Size, nullptr, 0, Signer)
                            : B.VerifyData(kFarDeadline, Message.data(), Size, nullptr, 0, Signer);
  UID = Signer;
  // On success Size is the content length at the front of the buffer; on failure the whole buffer
  // is copied, so tests can check that it was left whole.
  Content.assign(Message.begin(), Message.begin() + (R == 0 ? Size : static_cast<int32_t>(Message.size())));
  return R;
}

// Encrypts for the UIDs in a buffer with room for two recipients.
Bytes Encode(TMProDLL& B, const Bytes& Data, const wchar_t* UIDs, int32_t& Status) {
  Bytes Buf(Data.size() + 2 * kMProEncodeGrowth);
  std::memcpy(Buf.data(), Data.data(), Data.size());
  // Size goes in as the plain length and comes back as the envelope length; the extra room past it
  // is where the envelope grows.
  int32_t Size = static_cast<int32_t>(Data.size());
  Status = B.EncodeData(kFarDeadline, Buf.data(), Size, UIDs);
  Buf.resize(Status == 0 ? static_cast<size_t>(Size) : 0);
  return Buf;
}

// Decrypts a copy of the envelope in place and returns the plain text, or an empty Plain on
// failure.
int32_t Decode(TMProDLL& B, Bytes Envelope, Bytes& Plain) {
  int32_t Size = static_cast<int32_t>(Envelope.size());
  // The junk preset proves DecodeData overwrites the UID output; each Decode call expects it to be
  // empty afterwards.
  wchar_t UID[8] = L"junk";
  const int32_t R = B.DecodeData(kFarDeadline, Envelope.data(), Size, UID);
  EXPECT_STREQ(UID, L"");
  Plain.assign(Envelope.begin(), Envelope.begin() + (R == 0 ? Size : 0));
  return R;
}

// The toolkit's current settings as text; tests search it for "name=value" pieces such as
// "insertcert=0".
std::string Settings() { return StandInSettings(MProDLLHandle()); }

}  // namespace

// --- Against openssl ---------------------------------------------------------------

TEST_F(Messages, SignaturesOfTheBindingVerifyInOpenssl) {
  auto B = Alice();
  int32_t Status = 0;
  const Bytes Detached = SignDetached(*B, K.Data, Status);
  // The joined debug log is printed only if the signing fails, to show where it stopped.
  ASSERT_EQ(Status, 0) << Narrow(Log.Joined());
  const Bytes Attached = SignAttached(*B, K.Data, Status);
  ASSERT_EQ(Status, 0);
  // The files go where the openssl commands run, beside data.txt, ca.pem and the peer keys.
  K.Peer->Write("b_detached.p7", Detached);
  K.Peer->Write("b_attached.p7", Attached);
  // "-content data.txt" supplies the detached content, and "-CAfile ca.pem" is the only trust
  // anchor, so Alice's chain must lead to it.
  EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in b_detached.p7 -content data.txt -CAfile ca.pem -out /dev/null"))
      << K.Error;
  EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in b_attached.p7 -CAfile ca.pem -out b_content.txt")) << K.Error;
  EXPECT_EQ(K.Read("b_content.txt"), K.Data);
  // The signer certificate rode along and the switch is off again.
  EXPECT_NE(Settings().find("insertcert=0"), std::string::npos);
  // Log lines of a binding object start with its address in brackets, so lines from several
  // objects can be told apart.
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) + L"] ISignData. InsertCertificateToSign OFF"));

  // The binding reads its own signatures back, with the signer's UID.
  int32_t Size = Len(K.Data);
  Bytes Data = K.Data;
  wchar_t UID[800] = L"";
  // Detached verification: the data and the separate signature are given, and UID receives the
  // signer.
  EXPECT_EQ(B->VerifyData(kFarDeadline, Data.data(), Size, Detached.data(), Len(Detached), UID), 0);
  EXPECT_STREQ(UID, L"Alice");
  Bytes Content;
  std::wstring Signer;
  EXPECT_EQ(VerifyAttached(*B, Attached, Content, Signer), 0);
  EXPECT_EQ(Content, K.Data);
  EXPECT_EQ(Signer, L"Alice");
}

TEST_F(Messages, OpensslSignaturesVerifyThroughTheBinding) {
  auto B = Alice();
  Bytes Content;
  std::wstring Signer;
  EXPECT_EQ(VerifyAttached(*B, K.Read("carol_attached.p7"), Content, Signer), 0) << Narrow(Log.Joined());
  EXPECT_EQ(Content, K.Data);
  EXPECT_EQ(Signer, L"Carol");

  const Bytes Sig = K.Read("carol_detached.p7");
  Bytes Data = K.Data;
  int32_t Size = Len(Data);
  wchar_t UID[800] = L"";
  EXPECT_EQ(B->VerifyData(kFarDeadline, Data.data(), Size, Sig.data(), Len(Sig), UID), 0);
  EXPECT_STREQ(UID, L"Carol");
  // Other data under the same signature fails, and no UID is given out.
  Data.back() ^= 1;
  wcscpy(UID, L"untouched");
  EXPECT_NE(B->VerifyData(kFarDeadline, Data.data(), Size, Sig.data(), Len(Sig), UID), 0);
  EXPECT_STREQ(UID, L"untouched");
}

TEST_F(Messages, StrictFailureStandsWhenOnlyTheRelaxedCheckPasses) {
  auto B = Alice();
  const Bytes Message = K.Read("eve_attached.p7");
  Bytes Content;
  std::wstring Signer;
  // Eve's authority is unknown to the toolkit: 20 ("issuer not found
  // locally") under the strict flags; the retry with 0xB passes, and the
  // strict code is still the answer, with the message left whole.
  EXPECT_EQ(VerifyAttached(*B, Message, Content, Signer), 20);
  // The relaxed retry passed, but its signer is not reported for the strict call.
  EXPECT_EQ(Signer, L"untouched");
  EXPECT_EQ(Content, Message);
  bool Retried = false;
  // The retry shows only in the log, as the line that switches the verify flags.
  for (const std::wstring& L : Log.Lines())
    Retried = Retried || L.find(L"VerifyData - SetCertificateVerifyFlags 80000000 or b = 8000000b") != std::wstring::npos;
  EXPECT_TRUE(Retried) << Narrow(Log.Joined());
  // 2147483648 is the decimal form of the flags 80000000 seen in the log; the retry's flags must
  // not stay set.
  EXPECT_NE(Settings().find("verifyflags=2147483648"), std::string::npos) << "flags set back";

  // The relaxed verification passes once, with the signer and the content.
  EXPECT_EQ(VerifyAttached(*B, Message, Content, Signer, true), 0);
  EXPECT_EQ(Signer, L"Eve");
  EXPECT_EQ(Content, K.Data);
  EXPECT_NE(Settings().find("verifyflags=2147483648"), std::string::npos);
}

TEST_F(Messages, UnsignedDataAndUnknownSignersAreRefusedBeforeTheCheck) {
  auto B = Alice();
  Bytes Content;
  std::wstring Signer;
  // The count before the calls shows whether any toolkit signature check ran for these inputs.
  const int32_t ChecksBefore = StandInCallCount("CheckBufferSignEx");
  // Plain data and an envelope are both not signed; a message whose signer is the authority itself
  // has an unknown signer.
  EXPECT_EQ(VerifyAttached(*B, K.Data, Content, Signer), kMProNotSigned);
  EXPECT_EQ(VerifyAttached(*B, K.Read("openssl_env.p7"), Content, Signer), kMProNotSigned);
  EXPECT_EQ(VerifyAttached(*B, K.Read("ca_attached.p7"), Content, Signer), kMProSignerUnknown);
  // No check call was made, so the refusals were decided before the toolkit checked anything.
  EXPECT_EQ(StandInCallCount("CheckBufferSignEx"), ChecksBefore);
}

TEST_F(Messages, SignersWithARestrictedUsageAreRefused) {
  auto B = Alice();
  TMProSecKeysParams U = AliceParams();
  const Bytes Message = K.Read("carol_attached.p7");
  Bytes Content;
  std::wstring Signer;
  struct Case {
    const wchar_t* Restriction;
    int32_t Result;
  } Cases[] = {{L"1.2.3;1.3.6.1.5.5.7.3.4", kMProEKURestricted}, {L"1.3.6.1.5.5.7.3", 0}, {L"", 0}};
  for (const Case& C : Cases) {
    U.Sign_EKU_restriction = C.Restriction;
    // Sign_EKU_restriction is one of the per-user fields that SetUserParams takes over.
    B->SetUserParams(U);
    EXPECT_EQ(VerifyAttached(*B, Message, Content, Signer), C.Result) << Narrow(C.Restriction);
  }
  // The own certificate carries the same usage: it signs nothing then.
  U.Sign_EKU_restriction = L"1.3.6.1.5.5.7.3.4";
  B->SetUserParams(U);
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, kMProEKURestricted);
}

TEST_F(Messages, MissingRutokenFailsBeforeAnyPasswordIsAsked) {
  TMProSecKeysParams P = AliceParams();
  // Both the key directory and the token prefix name a token for which no slot is found here.
  P.IniSecDir = L"PKCS11:\\RTPKCS11ECP";
  P.TokenPrefix = L"PKCS11:\\RTPKCS11ECP";
  auto B = Alice(P);
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, kMProNoTokenSlot);
  // The slot search fails first, so the host is never asked for a password.
  EXPECT_TRUE(THostPasswords::Requests().empty());
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) +
                      L"] No token slot found for PKCS11:\\RTPKCS11ECP"));
}

TEST_F(Messages, EnvelopesOpenInOpensslAndOpensslsOpenHere) {
  auto B = Alice();
  int32_t Status = 0;
  // With two recipients, each of Alice and Carol can open the envelope: openssl opens it as Carol,
  // and the binding opens it as Alice.
  const Bytes ToBoth = Encode(*B, K.Data, L"Alice;Carol", Status);
  ASSERT_EQ(Status, 0) << Narrow(Log.Joined());
  K.Peer->Write("b_env.p7", ToBoth);
  EXPECT_TRUE(K.Openssl("cms -decrypt -binary -inform DER -in b_env.p7 -recip carol.pem -inkey carol.key -out b_plain.txt"))
      << K.Error;
  EXPECT_EQ(K.Read("b_plain.txt"), K.Data);
  Bytes Plain;
  EXPECT_EQ(Decode(*B, ToBoth, Plain), 0);
  EXPECT_EQ(Plain, K.Data);

  const Bytes ToCarol = Encode(*B, K.Data, L"Carol", Status);
  ASSERT_EQ(Status, 0);
  K.Peer->Write("b_env1.p7", ToCarol);
  EXPECT_TRUE(K.Openssl("cms -decrypt -binary -inform DER -in b_env1.p7 -recip carol.pem -inkey carol.key -out b_plain1.txt"))
      << K.Error;
  EXPECT_EQ(K.Read("b_plain1.txt"), K.Data);

  // No UID: the own certificate is the recipient.
  const Bytes ToSelf = Encode(*B, K.Data, L"", Status);
  ASSERT_EQ(Status, 0);
  EXPECT_EQ(Decode(*B, ToSelf, Plain), 0);
  EXPECT_EQ(Plain, K.Data);

  // An envelope made by openssl for Alice opens through the binding too.
  EXPECT_EQ(Decode(*B, K.Read("openssl_env.p7"), Plain), 0) << Narrow(Log.Joined());
  EXPECT_EQ(Plain, K.Data);
}

TEST_F(Messages, RecipientListsAreCheckedItemByItem) {
  auto B = Alice();
  int32_t Status = 0;
  // Each item of the semicolon-separated list must name a known certificate; the empty item after
  // a trailing ";" does not.
  Encode(*B, K.Data, L"Carol;", Status);
  EXPECT_EQ(Status, kMProRecipientUnknown) << "the empty item after the separator";
  Encode(*B, K.Data, L"Nobody", Status);
  EXPECT_EQ(Status, kMProRecipientUnknown);
  Encode(*B, K.Data, L";", Status);
  EXPECT_EQ(Status, kMProRecipientUnknown);
  // Non-null and non-zero presets show that a failed lookup resets both outputs.
  void* Cert = reinterpret_cast<void*>(1);
  int32_t CertSize = 7;
  EXPECT_EQ(B->GetCertificateByUID(kFarDeadline, L"Nobody", Cert, CertSize), kMProRecipientUnknown);
  EXPECT_EQ(Cert, nullptr);
  EXPECT_EQ(CertSize, 0);
  // On success the certificate is returned in a buffer that the caller frees with std::free.
  ASSERT_EQ(B->GetCertificateByUID(kFarDeadline, L"Carol", Cert, CertSize), 0);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(Cert), static_cast<uint8_t*>(Cert) + CertSize), K.Read("pub/carol.cer"));
  std::free(Cert);
}

TEST_F(Messages, NullBuffersGetTheNoDataCode) {
  auto B = Alice();
  // The size is non-zero, so in the calls below only the null pointer triggers the no-data code.
  int32_t Size = 10;
  int32_t SigSize = 0;
  Bytes Sig(kMProDetachedSignatureCapacity);
  EXPECT_EQ(B->SignData(kFarDeadline, nullptr, 10, Sig.data(), SigSize, false), kMProNoData);
  Bytes Data = K.Data;
  // A real buffer with length 0 is refused the same way as a null buffer.
  EXPECT_EQ(B->SignData(kFarDeadline, Data.data(), 0, Sig.data(), SigSize, false), kMProNoData);
  EXPECT_EQ(B->VerifyData(kFarDeadline, nullptr, Size, Sig.data(), 10, nullptr), kMProNoData);
  EXPECT_EQ(B->VerifyDataWOCheckValidity(kFarDeadline, nullptr, Size, nullptr, 0, nullptr), kMProNoData);
  EXPECT_EQ(B->EncodeData(kFarDeadline, nullptr, Size, nullptr), kMProNoData);
  EXPECT_EQ(B->DecodeData(kFarDeadline, nullptr, Size, nullptr), kMProNoData);
  void* Cert = nullptr;
  EXPECT_EQ(B->GetCertificateByUID(kFarDeadline, nullptr, Cert, Size), kMProNoData);
  // A test signing needs no data and signs nothing.
  const int32_t Signs = StandInCallCount("SignBufferEx");
  EXPECT_EQ(B->VerifySigner(kFarDeadline), 0);
  EXPECT_EQ(StandInCallCount("SignBufferEx"), Signs);
}

// Damaged copies of an attached signature and of an envelope, each in a buffer
// that ends right before a page without access: every answer is either a
// refusal that leaves the buffer, its size and the signer untouched, or
// (for a copy still whole enough) a success; a verified message gives exactly
// the signed content. No certificate file is added or removed on the way.
TEST_F(Messages, DamagedMessagesAreRefusedWithNothingWritten) {
  auto B = Alice();
  // Full paths of every file in the public and CA certificate directories, compared before and
  // after the loop.
  const auto Files = [&] {
    std::vector<std::wstring> All;
    for (const std::wstring& Dir : {K.PubDir, K.CADir})
      for (const std::wstring& F : testtemp::FileNames(Dir)) All.push_back(Dir + F);
    return All;
  };
  const std::vector<std::wstring> FilesBefore = Files();
  int Refused = 0, Verified = 0;
  std::vector<std::string> Broken;
  for (const char* Name : {"carol_attached.p7", "openssl_env.p7"}) {
    // Only "carol_attached.p7" starts with 'c', so it is the signed input; the envelope is
    // decrypted.
    const bool Signed = Name[0] == 'c';
    const Bytes Good = K.Read(Name);
    ASSERT_FALSE(Good.empty());
    for (uint32_t Round = 0; Round < 150; ++Round) {
      // Round picks one damaged variant of Good; What describes the damage for the failure
      // message.
      const damage::TCopy Copy = damage::Damaged(Good, Signed ? 28 : 29, Round);
      const std::string Where = std::string(Name) + " #" + std::to_string(Round) + Copy.What;
      // The call works in place: the copy with room for what it may write.
      Bytes Work = Copy.Data;
      // The 0xA5 padding past the message also reveals writes beyond the message length.
      Work.resize(Copy.Data.size() + kMProEncodeGrowth, 0xA5);
      const Bytes Before = Work;
      // The guarded copy ends just before an inaccessible page, so any read past the buffer faults
      // instead of passing unseen.
      damage::TGuardedBytes Buf(Work);
      ASSERT_TRUE(Buf.Ok());
      uint8_t* P = const_cast<uint8_t*>(Buf.Data());
      // Size is the message length, not the padded length, matching how the engine is called.
      int32_t Size = static_cast<int32_t>(Copy.Data.size());
      wchar_t UID[800] = L"untouched";
      const int32_t R = Signed ? B->VerifyData(kFarDeadline, P, Size, nullptr, 0, UID)
                               : B->DecodeData(kFarDeadline, P, Size, UID);
      const Bytes After(P, P + Buf.Size());
      if (R != 0) {
        ++Refused;
        // The worker-failed code stands for an exception caught inside the engine, so it counts as
        // broken even though it is a refusal.
        if (R == kMProWorkerFailed) Broken.push_back(Where + ": an exception, not a refusal");
        if (After != Before || Size != static_cast<int32_t>(Copy.Data.size()))
          Broken.push_back(Where + ": refused with " + std::to_string(R) + " and wrote into the buffer");
        if (Signed && std::wstring(UID) != L"untouched")
          Broken.push_back(Where + ": refused with " + std::to_string(R) + " and named a signer");
      } else if (Signed) {
        ++Verified;
        if (Bytes(P, P + Size) != K.Data) Broken.push_back(Where + ": verified with other content");
      }
    }
  }
  // gtest builds the streamed message only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(Broken.empty()) << Broken.size() << " answers broke the rule, the first: " << Broken.front();
  // More than 150 of the 300 damaged copies must be refused.
  EXPECT_GT(Refused, 150) << "the damaged copies were refused";
  EXPECT_EQ(Files(), FilesBefore) << "no certificate file added or removed";
}

// --- Key-material cache and passwords -------------------------------------------------

TEST_F(Messages, OnePasswordPromptPerKeyLoadWithTheKeysNameAndPath) {
  auto B = Alice();
  int32_t Status = 0;
  // Encryption needs the key and the public certificates: everything is
  // loaded at once, and the operations after it find the cache valid.
  const Bytes Env = Encode(*B, K.Data, L"Alice", Status);
  ASSERT_EQ(Status, 0);
  SignDetached(*B, K.Data, Status);
  ASSERT_EQ(Status, 0);
  SignDetached(*B, K.Data, Status);
  ASSERT_EQ(Status, 0);
  Bytes Plain;
  ASSERT_EQ(Decode(*B, Env, Plain), 0);
  const auto Requests = THostPasswords::Requests();
  ASSERT_EQ(Requests.size(), 1u) << "the match and the add share one prompt; later operations none";
  // Flags 0 marks a request for the container password, not for a key file's own password.
  EXPECT_EQ(Requests[0].Flags, 0) << "a container password";
  // The key's name and a line break, then its path in pieces of 35
  // characters, each after a line break.
  std::wstring Expected = L"Alice\r\n";
  // A 70-character path, for example, gives "Alice\r\n\r\n" plus its first 35 characters, then
  // "\r\n" plus the other 35.
  for (size_t At = 0; At < K.AliceDir.size(); At += 35) Expected += L"\r\n" + K.AliceDir.substr(At, 35);
  EXPECT_EQ(Requests[0].Prompt, Expected);
  EXPECT_TRUE(B->IsSecCryptodataCached());
}

TEST_F(Messages, WrongPasswordIsNotOfferedAgain) {
  auto B = Alice();
  // The host now answers prompts with a password that does not open Alice's key.
  THostPasswords::SetPassword("wrong");
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, kMProKeyNotFound);
  // A failed load leaves no key material cached, so the next signing prompts again.
  EXPECT_FALSE(B->IsSecCryptodataCached());
  THostPasswords::SetPassword(K.AlicePassword);
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 0);
  // The second signing asked again instead of reusing the rejected password, so there are two
  // prompts in all.
  EXPECT_EQ(THostPasswords::Requests().size(), 2u);
}

TEST_F(Messages, VerificationLoadsPublicMaterialOnlyAndSigningLoadsAgain) {
  auto B = Alice();
  Bytes Content;
  std::wstring Signer;
  ASSERT_EQ(VerifyAttached(*B, K.Read("carol_attached.p7"), Content, Signer), 0);
  // Verification loaded only the public certificates and needed no password.
  EXPECT_TRUE(B->IsPubCryptodataCached());
  EXPECT_FALSE(B->IsSecCryptodataCached());
  EXPECT_TRUE(THostPasswords::Requests().empty());
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(THostPasswords::Requests().size(), 1u);
}

TEST_F(Messages, ClearingTheCacheLoadsTheKeyAgain) {
  auto B = Alice();
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  ASSERT_EQ(Status, 0);
  // The CA store holds one certificate now, so the clearing below can be seen to empty it.
  ASSERT_EQ(B->LoadCACertificate(K.Read("ca.cer").data(), static_cast<int32_t>(K.Read("ca.cer").size())), 0);
  EXPECT_EQ(B->CertStoreCA.Count(), 1);
  const int32_t Clears = StandInCallCount("ClearCAs");
  // Clearing drops the cached key and the CA store, and calls the toolkit's ClearCAs exactly once.
  B->ClearEngineCash();
  EXPECT_FALSE(B->IsSecCryptodataCached());
  EXPECT_EQ(B->CertStoreCA.Count(), 0);
  EXPECT_EQ(StandInCallCount("ClearCAs") - Clears, 1);
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 0);
  // The key is loaded again after clearing, with a second prompt.
  EXPECT_EQ(THostPasswords::Requests().size(), 2u);
}

namespace {
// The fake clock's current time in days, so 1.0 / 24 is one hour; it is atomic because the binding
// may read it from another thread.
std::atomic<double> gNow{45000.5};
TDateTime FakeNow() { return gNow.load(); }
}  // namespace

TEST_F(Messages, KeyIsLoadedAgainAfterItsDeadline) {
  TMProSecKeysParams P = AliceParams();
  // CheckKeyTimeOut makes the binding compare the clock with the deadline stored at the key's
  // load.
  P.CheckKeyTimeOut = true;
  auto B = Alice(P);
  // TearDown puts the real clock back.
  SetMProClock(&FakeNow);
  gNow = 45000.5;
  const TDateTime Deadline = 45000.5 + 1.0 / 24;  // an hour ahead
  Bytes Sig(kMProDetachedSignatureCapacity);
  int32_t SigSize = 0;
  Bytes Data = K.Data;
  ASSERT_EQ(B->SignData(Deadline, Data.data(), Len(Data), Sig.data(), SigSize, false), 0);
  // Half an hour later the deadline has not passed, so the cached key serves the second signing
  // with no prompt.
  gNow = 45000.5 + 0.5 / 24;
  ASSERT_EQ(B->SignData(Deadline, Data.data(), Len(Data), Sig.data(), SigSize, false), 0);
  EXPECT_EQ(THostPasswords::Requests().size(), 1u);
  // The deadline of the load is the one the first call passed.
  EXPECT_EQ(B->GetSKeyTimeOut(), Deadline);
  // Two hours in, the stored deadline has passed: the key is loaded again, and the new call's
  // deadline, a day later, is stored.
  gNow = 45000.5 + 2.0 / 24;
  ASSERT_EQ(B->SignData(Deadline + 1, Data.data(), Len(Data), Sig.data(), SigSize, false), 0);
  EXPECT_EQ(THostPasswords::Requests().size(), 2u);
  // The lock's test and the load's second test under the write lock.
  EXPECT_EQ(Log.CountStarting(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) +
                              L"] GetCryptodataFromCache. Timeout SKeyTimeOut="),
            2u);
  EXPECT_EQ(B->GetSKeyTimeOut(), Deadline + 1);
}

TEST_F(Messages, TwoThreadsThatMissTheCacheLoadTheKeyOnce) {
  auto B = Alice();
  const int32_t Adds = StandInCallCount("AddPSEPrivateKeys");
  // Both threads spin until Go is set, so they reach the cache at about the same time.
  std::atomic<int> Go{0};
  int32_t R1 = -1, R2 = -1;
  auto Work = [&](int32_t& R) {
    while (Go.load() == 0) Sleep(0);
    SignDetached(*B, K.Data, R);
  };
  // std::ref lets each thread write its status into R1 or R2.
  std::thread T1(Work, std::ref(R1)), T2(Work, std::ref(R2));
  Go = 1;
  T1.join();
  T2.join();
  EXPECT_EQ(R1, 0);
  EXPECT_EQ(R2, 0);
  EXPECT_EQ(THostPasswords::Requests().size(), 1u);
  // One AddPSEPrivateKeys call and one prompt: the second thread found the key that the first had
  // loaded.
  EXPECT_EQ(StandInCallCount("AddPSEPrivateKeys") - Adds, 1);
}

TEST_F(Messages, BadKeyPasswordIsNotedForTheLoad) {
  auto B = Alice();
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  ASSERT_EQ(Status, 0);
  // A key file with a password of its own: the toolkit asks for it without a
  // path and names the file through GetKeyFileNameForPassword.
  const std::string File = WideToAnsi(K.At("single.key"));
  // A key file with its own password, made directly through the toolkit's key generation.
  ASSERT_EQ(MPro.FNewKeysGenerationEx(nullptr, nullptr, File.c_str(), "file-pw", 0), 0);
  // InitKeyPasswordState clears any pending report before the wrong password is tried.
  B->InitKeyPasswordState();
  THostPasswords::SetPassword("wrong");
  // 107 is the toolkit's answer for the wrong key-file password; the failed attempt records the
  // file's path and marks the bad password as pending.
  EXPECT_EQ(MPro.FAddPSEPrivateKeyEx("", 0, File.c_str(), 0), 107);
  EXPECT_EQ(GetLastPasswordKeyPath(), File);
  EXPECT_TRUE(GetBadPasswordPending());
  KeyErrorCallback(107, nullptr);  // no path: nothing to compare, no crash
  // SetKeyPasswordState turns the pending report into the object's flag and clears both the
  // pending mark and the recorded path.
  B->SetKeyPasswordState();
  EXPECT_TRUE(B->GetBadKeyPasswordFlag());
  EXPECT_FALSE(GetBadPasswordPending());
  EXPECT_TRUE(GetLastPasswordKeyPath().empty());
  // The set-up of a new binding object settles the password state it starts
  // with, as its log says.
  B->InitKeyPasswordState();
  EXPECT_EQ(MPro.FAddPSEPrivateKeyEx("", 0, File.c_str(), 0), 107);
  ASSERT_TRUE(GetBadPasswordPending());
  TMProDLL Fresh(AliceParams());
  // The log is cleared so that the line checked below can only come from the set-up of Fresh.
  Log.Clear();
  ASSERT_TRUE(Fresh.CheckInitialized(Status));
  EXPECT_FALSE(GetBadPasswordPending());
  EXPECT_TRUE(GetLastPasswordKeyPath().empty());
  EXPECT_FALSE(Fresh.GetBadKeyPasswordFlag());
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(&Fresh)) +
                      L"] InitializeThreadData - SetKeyPasswordState OK"));
  // A report for another file marks nothing.
  B->InitKeyPasswordState();
  EXPECT_EQ(MPro.FAddPSEPrivateKeyEx("", 0, File.c_str(), 0), 107);
  // The reported file differs from the recorded path, so this report does not match the pending
  // attempt.
  KeyErrorCallback(107, "some other file");
  B->InitKeyPasswordState();
  EXPECT_FALSE(GetBadPasswordPending());
  // A decryption that fails with 125 ends the bad-password state.
  B->InitKeyPasswordState();
  EXPECT_EQ(MPro.FAddPSEPrivateKeyEx("", 0, File.c_str(), 0), 107);
  B->SetKeyPasswordState();
  ASSERT_TRUE(B->GetBadKeyPasswordFlag());
  THostPasswords::SetPassword(K.AlicePassword);
  // DecryptBuffer is made to fail with 125, the code that ends the bad-password state.
  StandInFailCall(MProDLLHandle(), "DecryptBuffer", 125);
  Bytes Plain;
  EXPECT_EQ(Decode(*B, K.Read("openssl_env.p7"), Plain), 125);
  EXPECT_FALSE(B->GetBadKeyPasswordFlag());
}

// --- Worker threads --------------------------------------------------------------------

namespace {
// Counts the timer callbacks, which run only while the test thread dispatches messages.
std::atomic<int> gTicks{0};
void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) { ++gTicks; }

// Keeps the lines of a call log that start with Name and a space, such as "SignBufferEx thread=…".
std::vector<std::string> LogLinesOf(const std::string& Log, const std::string& Name) {
  std::vector<std::string> R;
  std::istringstream In(Log);
  for (std::string L; std::getline(In, L);)
    if (L.compare(0, Name.size() + 1, Name + " ") == 0) R.push_back(L);
  return R;
}
}  // namespace

TEST_F(Messages, SignatureMadeOnAWorkerEqualsTheDirectOne) {
  TMProSecKeysParams P = AliceParams();
  auto Direct = Alice(P);
  // The worker path needs hardware digest: the flag alone is not enough, as the end of this test
  // shows.
  P.UseHardwareDigest = true;
  auto Worker = Alice(P);
  int32_t Status = 0;
  const Bytes A = SignDetached(*Direct, K.Data, Status);
  ASSERT_EQ(Status, 0);
  Worker->ImportNeedThreadFlag(true);
  EXPECT_TRUE(Worker->NeedThreadForDigest());
  const Bytes B = SignDetached(*Worker, K.Data, Status);
  ASSERT_EQ(Status, 0) << Narrow(Log.Joined());
  // The worker's signature is byte for byte the direct one.
  EXPECT_EQ(A, B);
  const auto Lines = LogLinesOf(StandInCallLog(), "SignBufferEx");
  ASSERT_GE(Lines.size(), 2u);
  // The trailing space keeps thread 12 from matching thread 123.
  const std::string Here = "thread=" + std::to_string(GetCurrentThreadId()) + " ";
  // The next-to-last SignBufferEx line is the direct call, made on this thread; the last is the
  // worker's, made on another thread.
  EXPECT_NE(Lines[Lines.size() - 2].find(Here), std::string::npos) << "the direct call";
  EXPECT_EQ(Lines.back().find(Here), std::string::npos) << "the worker's call";
  // Without hardware digest the flag alone signs directly.
  Direct->ImportNeedThreadFlag(true);
  EXPECT_FALSE(Direct->NeedThreadForDigest());
}

TEST_F(Messages, CallersMessagesRunWhileTheWorkerSigns) {
  TMProSecKeysParams P = AliceParams();
  P.UseHardwareDigest = true;
  auto B = Alice(P);
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);  // the key is loaded before the timing
  ASSERT_EQ(Status, 0);
  // Each SignBufferEx now takes 1600 ms, long enough for several 100 ms timer ticks.
  StandInDelayCall("SignBufferEx", 1600);
  // A thread timer with a callback: its ticks arrive as messages to this thread.
  const UINT_PTR Timer = SetTimer(nullptr, 0, 100, &Tick);
  ASSERT_NE(Timer, 0u);

  gTicks = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 0);
  // The direct call blocks the thread, so no tick is dispatched while it signs.
  EXPECT_EQ(gTicks.load(), 0) << "a direct call serves no messages";

  B->ImportNeedThreadFlag(true);
  gTicks = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 0);
  // Served between the 500 ms waits for the worker (a blocked caller serves none).
  EXPECT_GE(gTicks.load(), 1) << "timer messages were served while the worker signed";
  KillTimer(nullptr, Timer);
  MSG Msg;
  // Leftover timer messages are removed so that they cannot reach later tests.
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, FailureInsideTheWorkerIsAFailure) {
  TMProSecKeysParams P = AliceParams();
  P.UseHardwareDigest = true;
  auto B = Alice(P);
  B->ImportNeedThreadFlag(true);
  // The injected 119 must come back through the worker unchanged.
  StandInFailCall(MProDLLHandle(), "SignBufferEx", 119);
  int32_t Status = 0;
  SignDetached(*B, K.Data, Status);
  EXPECT_EQ(Status, 119);
  // A slot search on a worker that finds nothing answers "no slot", not 0.
  EXPECT_EQ(B->GetTokenSlotInThread(L"ETOKEN:\\nothing", L"ETOKEN", 0), -1);
}

// --- Two configurations --------------------------------------------------------------

TEST_F(Messages, TwoConfigurationsOnTwoThreadsEachUseTheirOwnAlgorithms) {
  TMProSecKeysParams PA = AliceParams();
  PA.DigestAlg = L"SHA1";
  PA.CipherAlg = L"RUS-GAMMAR";
  TMProSecKeysParams PB = AliceParams();
  PB.DigestAlg = L"SHA512";
  PB.CipherAlg = L"DES-EDE3-CBC";
  auto A = Alice(PA);
  auto B = Alice(PB);
  // Only log lines written after this offset, by this test, are examined.
  const size_t LogBefore = StandInCallLog().size();
  DWORD ThreadA = 0, ThreadB = 0;
  std::atomic<int> Failures{0};
  auto Run = [&](TMProDLL& X, DWORD& Id) {
    // Each thread records its own id so its log lines can be picked out later.
    Id = GetCurrentThreadId();
    for (int I = 0; I < 4; ++I) {
      int32_t Status = 0;
      SignDetached(X, K.Data, Status);
      Encode(X, K.Data, L"Carol", Status);
      if (Status != 0) ++Failures;
    }
  };
  std::thread TA(Run, std::ref(*A), std::ref(ThreadA)), TB(Run, std::ref(*B), std::ref(ThreadB));
  TA.join();
  TB.join();
  EXPECT_EQ(Failures.load(), 0) << Narrow(Log.Joined());
  int Seen = 0;
  for (const char* Name : {"SignBufferEx", "EncryptBuffer"})
    for (const std::string& L : LogLinesOf(StandInCallLog().substr(LogBefore), Name)) {
      const bool OfA = L.find("thread=" + std::to_string(ThreadA) + " ") != std::string::npos;
      const bool OfB = L.find("thread=" + std::to_string(ThreadB) + " ") != std::string::npos;
      if (OfA) {
        // Every call on A's thread uses A's cipher and digest, even while B runs with others at
        // the same time.
        EXPECT_NE(L.find("cipher=RUS-GAMMAR digest=SHA1 "), std::string::npos) << L;
      }
      if (OfB) {
        EXPECT_NE(L.find("cipher=DES-EDE3-CBC digest=SHA512 "), std::string::npos) << L;
      }
      Seen += OfA || OfB;
    }
  // 16 lines = 2 threads × 4 rounds × one signing and one encryption each.
  EXPECT_EQ(Seen, 16);
}

// --- Detailed error file --------------------------------------------------------------

TEST_F(Messages, DetailedErrorsGoToTheNamedFile) {
  auto B = Alice();
  const std::wstring File = K.At("detail.txt");
  // An empty file name is passed first, before the real one.
  B->PrintDetailErrors(L"");
  B->PrintDetailErrors(File);
  const Bytes Text = K.Read("detail.txt");
  // The named file holds the toolkit's last-error text.
  EXPECT_NE(std::string(Text.begin(), Text.end()).find("mespro3: last error"), std::string::npos);
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) + L"] PrintDetailErrors to " + File));
}
