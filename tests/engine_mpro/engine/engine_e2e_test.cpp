// The engine's main job through the exports of engine_mpro.dll over the
// toolkit stand-in: signing and verifying, attached signatures, encryption
// for two recipients, signature values; openssl as the peer; the binding-
// object cache seen from the host; the host's password callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "MessagesFixture.h"
#include "MproHost.h"

using namespace mprotest;

namespace {

using Engine = TEngineHost::Engine;

// --- What the library sends to the host's debug callback ----------------------

std::mutex gLinesLock;
std::vector<std::wstring> gLines;
void CO_STDCALL CollectLine(const wchar_t* Text) {
  if (Text == nullptr) return;
  std::lock_guard<std::mutex> G(gLinesLock);
  gLines.push_back(Text);
}
size_t LinesStarting(const std::wstring& Start) {
  std::lock_guard<std::mutex> G(gLinesLock);
  return static_cast<size_t>(std::count_if(gLines.begin(), gLines.end(), [&](const std::wstring& L) {
    return L.compare(0, Start.size(), Start) == 0;
  }));
}
void ClearLines() {
  std::lock_guard<std::mutex> G(gLinesLock);
  gLines.clear();
}

// --- Host password callbacks: two hosts, each counting its requests ----------

std::string gPassword;
int gFirstAsked = 0, gSecondAsked = 0;
LongBool AnswerWith(wchar_t* Buff, int32_t Size) {
  if (gPassword.empty() || static_cast<int32_t>(gPassword.size()) > Size) return 0;
  for (size_t I = 0; I < gPassword.size(); ++I) Buff[I] = static_cast<wchar_t>(gPassword[I]);
  Buff[gPassword.size()] = 0;
  return 1;
}
LongBool CO_STDCALL FirstHost(wchar_t* Buff, int32_t Size) {
  ++gFirstAsked;
  return AnswerWith(Buff, Size);
}
LongBool CO_STDCALL SecondHost(const wchar_t*, wchar_t* Buff, int32_t Size, int32_t) {
  ++gSecondAsked;
  return AnswerWith(Buff, Size);
}

class MproEngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    ASSERT_NE(Host.Module(), nullptr);
    gPassword = K.AlicePassword;
    gFirstAsked = gSecondAsked = 0;
    E = AliceEngine();
    ASSERT_NE(E, nullptr);
    Host.CallOrdinal<void>(2, &CollectLine);
    ClearLines();
  }
  void TearDown() override {
    Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
    for (Engine X : Made) Host.Done(X);
  }
  // An engine object with Alice's settings and the first host's callback.
  Engine AliceEngine() {
    Engine X = Host.Create();
    if (X == nullptr) return X;
    Made.push_back(X);
    Host.SetParam(X, 1, K.AliceCert);
    Host.SetParam(X, 2, K.PubDir);
    Host.SetParam(X, 3, K.AliceDir);
    Host.SetParam(X, 4, L"DES-EDE3-CBC");
    Host.SetParam(X, 5, L"SHA256");
    Host.SetParam(X, 20, L"CN");
    Host.SetParam(X, 25, K.CADir);
    Host.SetParam(X, 40, L"1");
    Host.Call<void>("SetPasswordRequestFunc", X, &FirstHost);
    return X;
  }
  std::string Text(int32_t Code) { return Narrow(Host.ErrorText(E, Code)); }

  Bytes SignDetached(Engine X, const Bytes& Data, int32_t& R) {
    Bytes Sig(9216, 0);
    int32_t SigSize = 0;
    Bytes Copy = Data;
    R = Host.Call<int32_t>("SignData", X, static_cast<void*>(Copy.data()), Len(Copy),
                           static_cast<void*>(Sig.data()), &SigSize, static_cast<wchar_t*>(nullptr));
    EXPECT_EQ(Copy, Data) << "the data is not changed";
    Sig.resize(R == 0 ? static_cast<size_t>(SigSize) : 0);
    return Sig;
  }
  int32_t Verify(Engine X, Bytes Data, const Bytes& Sig, std::wstring& Signer) {
    wchar_t UID[779 + 8];
    std::fill(std::begin(UID), std::end(UID), L'#');
    UID[0] = 0;
    const int32_t R = Host.CallOrdinal<int32_t>(64, X, static_cast<void*>(Data.data()), Len(Data),
                                                static_cast<void*>(const_cast<uint8_t*>(Sig.data())),
                                                Len(Sig), UID);
    Signer = UID;
    EXPECT_EQ(UID[779], L'#');
    return R;
  }
  // Encrypts in a buffer sized as the host sizes it for Count recipients.
  Bytes Encode(Engine X, const Bytes& Data, const wchar_t* UIDs, int Count, int32_t& R) {
    Bytes Buf(Data.size() + 1024 * static_cast<size_t>(Count));
    std::memcpy(Buf.data(), Data.data(), Data.size());
    int32_t Size = Len(Data);
    R = Host.Call<int32_t>("EncodeData", X, static_cast<void*>(Buf.data()), &Size, const_cast<wchar_t*>(UIDs));
    Buf.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return Buf;
  }
  int32_t Decode(Engine X, Bytes Envelope, Bytes& Plain) {
    int32_t Size = Len(Envelope);
    wchar_t UID[8] = L"junk";
    const int32_t R = Host.CallOrdinal<int32_t>(66, X, static_cast<void*>(Envelope.data()), &Size, UID);
    EXPECT_STREQ(UID, L"junk") << "the UID buffer is never written";
    Plain.assign(Envelope.begin(), Envelope.begin() + (R == 0 ? Size : 0));
    return R;
  }
  static int32_t Len(const Bytes& B) { return static_cast<int32_t>(B.size()); }

  TTestPki& K = TestPki();
  TMproHost Host;
  Engine E = nullptr;
  std::vector<Engine> Made;
};

TEST_F(MproEngineE2E, DetachedSignaturesVerifyHereAndInOpenssl) {
  int32_t R = 0;
  const Bytes Sig = SignDetached(E, K.Data, R);
  ASSERT_EQ(R, 0) << Text(R);
  ASSERT_GT(Sig.size(), 0u);
  EXPECT_GE(gFirstAsked, 1) << "the host's callback gave the key's password";
  K.Peer->Write("e_detached.p7", Sig);
  EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in e_detached.p7 -content data.txt -CAfile ca.pem -out /dev/null"))
      << K.Error;
  std::wstring Signer;
  EXPECT_EQ(Verify(E, K.Data, Sig, Signer), 0);
  EXPECT_EQ(Signer, L"Alice");
  EXPECT_EQ(Host.Call<int32_t>("VerifySignWOCheckValidity", E, static_cast<void*>(const_cast<uint8_t*>(K.Data.data())),
                               Len(K.Data), static_cast<void*>(const_cast<uint8_t*>(Sig.data())), Len(Sig),
                               std::vector<wchar_t>(800).data()),
            0);
  // Other data: the toolkit's code, with a text of the binding.
  Bytes Other = K.Data;
  Other[0] ^= 1;
  const int32_t Bad = Verify(E, Other, Sig, Signer);
  EXPECT_NE(Bad, 0);
  EXPECT_NE(Text(Bad), "") << Bad;
  // openssl's own detached signature verifies through the exports.
  EXPECT_EQ(Verify(E, K.Data, K.Read("carol_detached.p7"), Signer), 0);
  EXPECT_EQ(Signer, L"Carol");
}

TEST_F(MproEngineE2E, AddSignAndRemoveSignGiveTheDataBack) {
  Bytes Buf(K.Data.size() + 9216);
  std::memcpy(Buf.data(), K.Data.data(), K.Data.size());
  int32_t Size = Len(K.Data);
  wchar_t Unused[4] = L"";
  ASSERT_EQ(Host.CallOrdinal<int32_t>(44, E, static_cast<void*>(Buf.data()), &Size, Unused), 0) << Text(Size);
  ASSERT_GT(Size, Len(K.Data));
  ASSERT_LE(Size, Len(Buf));
  const Bytes Signed(Buf.begin(), Buf.begin() + Size);
  K.Peer->Write("e_attached.p7", Signed);
  EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in e_attached.p7 -CAfile ca.pem -out e_content.txt")) << K.Error;
  EXPECT_EQ(K.Read("e_content.txt"), K.Data);

  wchar_t UID[779] = L"";
  ASSERT_EQ(Host.CallOrdinal<int32_t>(43, E, static_cast<void*>(Buf.data()), &Size, UID), 0);
  EXPECT_EQ(Bytes(Buf.begin(), Buf.begin() + Size), K.Data);
  EXPECT_STREQ(UID, L"Alice");

  // openssl's attached message: its content and signer.
  Bytes Carol = K.Read("carol_attached.p7");
  Size = Len(Carol);
  ASSERT_EQ(Host.Call<int32_t>("RemoveSign", E, static_cast<void*>(Carol.data()), &Size, UID), 0);
  EXPECT_EQ(Bytes(Carol.begin(), Carol.begin() + Size), K.Data);
  EXPECT_STREQ(UID, L"Carol");
}

TEST_F(MproEngineE2E, EncryptionForTwoRecipientsAndOpensslsEnvelopes) {
  int32_t R = 0;
  const Bytes Env = Encode(E, K.Data, L"Alice;Carol", 2, R);
  ASSERT_EQ(R, 0) << Text(R);
  Bytes Plain;
  EXPECT_EQ(Decode(E, Env, Plain), 0);
  EXPECT_EQ(Plain, K.Data);
  K.Peer->Write("e_env.p7", Env);
  EXPECT_TRUE(K.Openssl("cms -decrypt -binary -inform DER -in e_env.p7 -recip carol.pem -inkey carol.key -out e_plain.txt"))
      << K.Error;
  EXPECT_EQ(K.Read("e_plain.txt"), K.Data);

  // No UID: the recipients of "Encrypt for UID".
  Host.SetParam(E, 19, L"  Carol;Alice ");
  const Bytes ByParam = Encode(E, K.Data, L"", 2, R);
  ASSERT_EQ(R, 0) << Text(R);
  K.Peer->Write("e_env2.p7", ByParam);
  EXPECT_TRUE(K.Openssl("cms -decrypt -binary -inform DER -in e_env2.p7 -recip carol.pem -inkey carol.key -out e_plain2.txt"))
      << K.Error;
  EXPECT_EQ(K.Read("e_plain2.txt"), K.Data);
  EXPECT_EQ(Decode(E, ByParam, Plain), 0);
  EXPECT_EQ(Plain, K.Data);

  // An unknown recipient: the binding's code, the data left as it was.
  Bytes Data = K.Data;
  int32_t Size = Len(Data);
  Data.resize(Data.size() + 2048);
  wchar_t Nobody[] = L"Nobody";
  EXPECT_EQ(Host.Call<int32_t>("EncodeData", E, static_cast<void*>(Data.data()), &Size, Nobody), 134);

  // openssl's envelope for Alice and Carol decodes through the exports.
  EXPECT_EQ(Decode(E, K.Read("openssl_env.p7"), Plain), 0);
  EXPECT_EQ(Plain, K.Data);
}

TEST_F(MproEngineE2E, PureSignIsTheSignatureValueRawOrAsHexText) {
  int32_t R = 0;
  const Bytes Sig = SignDetached(E, K.Data, R);
  ASSERT_EQ(R, 0) << Text(R);
  void* S = const_cast<uint8_t*>(Sig.data());
  const uint32_t SLen = static_cast<uint32_t>(Sig.size());
  int32_t RawLen = -1, HexLen = -1;
  ASSERT_EQ(Host.CallOrdinal<int32_t>(11, E, S, SLen, 1, static_cast<void*>(nullptr), &RawLen), 0);
  ASSERT_EQ(Host.Call<int32_t>("GetPureSign", E, S, SLen, 0, static_cast<void*>(nullptr), &HexLen), 0);
  ASSERT_GT(RawLen, 0);
  EXPECT_GE(HexLen, RawLen * 4) << "at least two UTF-16 characters a byte";
  Bytes Raw(static_cast<size_t>(RawLen) + 4, 0xEE);
  int32_t Len = RawLen - 1;
  EXPECT_EQ(Host.Call<int32_t>("GetPureSign", E, S, SLen, 1, static_cast<void*>(Raw.data()), &Len), -101);
  EXPECT_EQ(Len, RawLen) << "the needed size";
  EXPECT_EQ(Raw[0], 0xEE) << "nothing copied";
  Len = RawLen;
  ASSERT_EQ(Host.Call<int32_t>("GetPureSign", E, S, SLen, 1, static_cast<void*>(Raw.data()), &Len), 0);
  EXPECT_EQ(Raw[static_cast<size_t>(RawLen)], 0xEE) << "nothing past the value";
  Raw.resize(static_cast<size_t>(RawLen));
  // The value is the signature's OCTET STRING in the message.
  EXPECT_NE(std::search(Sig.begin(), Sig.end(), Raw.begin(), Raw.end()), Sig.end());
  std::vector<wchar_t> Hex(static_cast<size_t>(HexLen) / 2 + 1, 0);
  Len = HexLen;
  ASSERT_EQ(Host.Call<int32_t>("GetPureSign", E, S, SLen, 2, static_cast<void*>(Hex.data()), &Len), 0);
  std::string Want;
  char Two[3];
  for (uint8_t B : Raw) {
    std::snprintf(Two, sizeof Two, "%02X", B);
    Want += Two;
  }
  // Blanks and line breaks group the digits; the length counts them too.
  const std::wstring Got(Hex.data());
  EXPECT_EQ(static_cast<int32_t>(Got.size() * 2), HexLen);
  std::string Digits;
  for (char C : Narrow(Got))
    if (C != ' ' && C != '\r' && C != '\n') Digits += C;
  EXPECT_EQ(Digits, Want);
  // Data that is not a signed message: the binding's code.
  uint8_t Junk[16] = {0x30, 0x03, 0x02, 0x01, 0x01};
  Len = 100;
  EXPECT_NE(Host.Call<int32_t>("GetPureSign", E, static_cast<void*>(Junk), 16u, 1, static_cast<void*>(Raw.data()), &Len), 0);
}

TEST_F(MproEngineE2E, CurrentUIDIsTheOwnCertificatesCommonName) {
  std::vector<wchar_t> UID(800, L'#');
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, UID.data()), 0);
  EXPECT_STREQ(UID.data(), L"Alice");
  EXPECT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, static_cast<wchar_t*>(nullptr)), 1002);
}

// Which settings select another binding object: each row changes one
// parameter of a second engine object and says whether it shares the first's.
TEST_F(MproEngineE2E, BindingObjectsAreSharedByEqualSettings) {
  wchar_t UID[800];
  ASSERT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, UID), 0);
  const struct {
    int32_t Number;
    std::wstring Value;
    bool Shared;
  } kRows[] = {
      {0, L"", true},                                  // identical settings
      {4, L"RUS-GAMMAR", true},                        // cipher
      {5, L"SHA1", true},                              // digest
      {45, L"12AB", true},                             // token id
      {40, L"0", true},                                // include certificate
      {35, L"7", true},                                // verify flag
      {48, L"1.2.3", true},                            // EKU restrictions
      {1, K.AliceCert + L".other", false},             // own certificate
      {2, K.At("other\\"), false},                     // public folder
      {20, L"SN", false},                              // UID type
      {26, K.At("crl2\\"), false},                     // CRL folder
      {29, L"1", false},                               // hardware digest
      {34, L"1", false},                               // private key mode
  };
  for (const auto& Row : kRows) {
    SCOPED_TRACE(Row.Number);
    Engine X = AliceEngine();
    if (Row.Number != 0) Host.SetParam(X, Row.Number, Row.Value);
    ClearLines();
    Host.Call<int32_t>("GetCurrentUserUID", X, UID);
    EXPECT_EQ(LinesStarting(L"GetCryptoAPI: Already exist by Criteria: "), Row.Shared ? 1u : 0u);
    EXPECT_EQ(LinesStarting(L"GetCryptoAPI: Create new by Criteria: "), Row.Shared ? 0u : 1u);
    // The same settings again find the object made now.
    ClearLines();
    Host.Call<int32_t>("GetCurrentUserUID", X, UID);
    EXPECT_EQ(LinesStarting(L"GetCryptoAPI: Already exist by Criteria: "), 1u);
  }
  // Criteria that differ only in letter case select the same object.
  std::wstring Upper = K.AliceCert;
  for (wchar_t& C : Upper) C = static_cast<wchar_t>(towupper(C));
  Engine X = AliceEngine();
  Host.SetParam(X, 1, Upper);
  ClearLines();
  Host.Call<int32_t>("GetCurrentUserUID", X, UID);
  EXPECT_EQ(LinesStarting(L"GetCryptoAPI: Create new by Criteria: "), 0u);
}

// The password callbacks go to the binding on every look-up: of two engine
// objects sharing one binding object, the one that called last is asked.
TEST_F(MproEngineE2E, PasswordCallbacksOfTheCallingObjectAreAsked) {
  Engine Second = AliceEngine();
  Host.Call<void>("SetPasswordRequestFunc", Second, static_cast<void*>(nullptr));
  ASSERT_EQ(Host.Call<int32_t>("Import", Second, 15, 5, reinterpret_cast<void*>(&SecondHost), 0), 0);
  wchar_t UID[800];
  ASSERT_EQ(Host.Call<int32_t>("GetCurrentUserUID", E, UID), 0);
  ClearLines();
  gFirstAsked = 0;
  int32_t R = 0;
  SignDetached(E, K.Data, R);
  ASSERT_EQ(R, 0) << Text(R);
  const int First = gFirstAsked;
  EXPECT_GE(First, 1);
  EXPECT_EQ(gSecondAsked, 0);
  SignDetached(Second, K.Data, R);
  ASSERT_EQ(R, 0) << Text(R);
  EXPECT_GE(gSecondAsked, 1) << "no key-material timeout: the key is loaded again";
  EXPECT_EQ(gFirstAsked, First);
  EXPECT_EQ(LinesStarting(L"GetCryptoAPI: Create new by Criteria: "), 0u) << "one binding object";
  // A wrong password: the toolkit's code, which has a text.
  gPassword = "wrong";
  SignDetached(E, K.Data, R);
  EXPECT_NE(R, 0);
  EXPECT_NE(Text(R), "");
}

// A failed operation writes the binding's detailed errors to the file of
// "Detail error file".
TEST_F(MproEngineE2E, FailuresWriteTheDetailErrorFile) {
  const std::wstring File = K.At("detail_errors.txt");
  Host.SetParam(E, 18, File);
  std::wstring Signer;
  Bytes Other = K.Data;
  Other[1] ^= 1;
  int32_t R = 0;
  const Bytes Sig = SignDetached(E, K.Data, R);
  ASSERT_EQ(R, 0);
  EXPECT_EQ(GetFileAttributesW(File.c_str()), INVALID_FILE_ATTRIBUTES) << "not after a success";
  EXPECT_NE(Verify(E, Other, Sig, Signer), 0);
  EXPECT_NE(GetFileAttributesW(File.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(File.c_str());
}

// Damaged signed and enveloped messages through the exports: codes, never a
// crash or a write past the host's buffers.
TEST_F(MproEngineE2E, DamagedMessagesNeverCrash) {
  int32_t R = 0;
  const Bytes Sig = SignDetached(E, K.Data, R);
  ASSERT_EQ(R, 0);
  const Bytes Env = Encode(E, K.Data, L"Alice", 1, R);
  ASSERT_EQ(R, 0);
  const Bytes Attached = K.Read("carol_attached.p7");
  std::mt19937 Rng(20261215);
  for (int Round = 0; Round < 60; ++Round) {
    for (const Bytes* Source : {&Sig, &Env, &Attached}) {
      Bytes D = *Source;
      const int Edits = 1 + static_cast<int>(Rng() % 4);
      for (int I = 0; I < Edits; ++I) D[Rng() % D.size()] = static_cast<uint8_t>(Rng());
      if (Rng() % 4 == 0) D.resize(1 + Rng() % D.size());
      std::wstring Signer;
      Verify(E, K.Data, D, Signer);
      Bytes Plain;
      int32_t Size = Len(D);
      Bytes Buf = D;
      Buf.resize(D.size() + 16, 0xCD);
      wchar_t UID[779 + 4];
      UID[779] = L'#';
      Host.Call<int32_t>("RemoveSign", E, static_cast<void*>(Buf.data()), &Size, UID);
      EXPECT_LE(Size, Len(D));
      EXPECT_EQ(UID[779], L'#');
      Size = Len(D);
      Buf = D;
      Host.Call<int32_t>("DecodeData", E, static_cast<void*>(Buf.data()), &Size, UID);
      EXPECT_LE(Size, Len(D));
      int32_t PureLen = 0;
      Host.Call<int32_t>("GetPureSign", E, static_cast<void*>(D.data()), static_cast<uint32_t>(D.size()), 1,
                         static_cast<void*>(nullptr), &PureLen);
    }
  }
}

}  // namespace
