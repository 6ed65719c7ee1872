// Public-key transfers of the CryptoAPI engine: a transfer built by the user's
// engine object is read by the correspondent's (signature verified and taken
// off, block normalised); damaged transfers and blocks are refused; Message-PRO
// and device blocks are read in this engine's layout; a packed request is a
// signed message over the whole UTF-16 request text (checked by openssl).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MIMECODE.h"
#include "OpensslPeer.h"
#include "PubKeyTransfer.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "ce_capi2.h"

namespace {

using TBuf = std::vector<uint8_t>;

class TTestEngine : public TCryptoAPI20Engine {
 public:
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
};

std::string Base64(const void* Data, size_t Size) {
  void* Out = nullptr;
  int32_t Len = 0;
  MimeEncodeBufferQuiet(Data, static_cast<int32_t>(Size), Out, Len);
  std::string S(static_cast<const char*>(Out), static_cast<size_t>(Len));
  std::free(Out);
  return S;
}

TBuf Unbase64(const std::string& Text) {
  void* Out = nullptr;
  int32_t Len = 0;
  MimeDecodeBufferQuiet(Text.data(), static_cast<int32_t>(Text.size()), Out, Len);
  TBuf B;
  if (Out) B.assign(static_cast<uint8_t*>(Out), static_cast<uint8_t*>(Out) + Len);
  std::free(Out);
  return B;
}

std::string FileText(const std::wstring& Name) {
  TBuf B;
  ReadFileToBytes(Name, B);
  return std::string(B.begin(), B.end());
}

class CapiTransfers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (TestPki().Ok) InstallUserCertInMyStore();
  }
  void SetUp() override {
    const TTestPki& P = TestPki();
    ASSERT_TRUE(P.Ok) << P.Error;
    Setup(User, P.UserUID, P.Dir + L"user.cer");
    Setup(Corr, P.CorrUID, P.Dir + L"corr.cer");
  }
  static void Setup(TTestEngine& E, const std::wstring& UID, const std::wstring& CertFile) {
    const TTestPki& P = TestPki();
    E.Set(kParCryptoProvider, P.ProvName);
    E.Set(kParUserUID, UID);
    E.Set(kParUserCertFile, CertFile);
    E.Set(kParCADir, PkiTrustFolder());
    E.Set(kParAbonentsDir, P.Dir);
    E.Set(kParHashAlgorithm, L"SHA1");
    E.Set(kParUIDLocation, P.UidLocation);
    E.Set(kParContainerNameLocation, L"SYS_REF");
  }
  // Content signed by the user's engine and base64-encoded: a transfer of any block.
  std::string SignedTransfer(const TBuf& Content) {
    TBuf B = Content;
    B.resize(Content.size() + static_cast<size_t>(User.GetMaxSignAddition()));
    int32_t Size = static_cast<int32_t>(Content.size());
    wchar_t UID[] = L"";
    EXPECT_EQ(User.AddSign(B.data(), Size, UID), 0);
    return Base64(B.data(), static_cast<size_t>(Size));
  }
  // The content of a transfer after the correspondent took its signature off.
  int32_t Unsigned(const std::string& Transfer, TBuf& Content) {
    Content = Unbase64(Transfer);
    int32_t Size = static_cast<int32_t>(Content.size());
    std::wstring Signer(256, L'\0');
    const int32_t r = Corr.RemoveSignature(Content.data(), Size, Signer.data());
    Content.resize(r == 0 ? static_cast<size_t>(Size) : 0);
    return r;
  }
  std::wstring UIDOf(std::string Transfer, int32_t& Code) {
    std::wstring UID(256, L'\0');
    Code = Corr.GetUIDByPublicKeyTransfer(Transfer.data(), UID.data());
    return UID.c_str();
  }
  TTestEngine User, Corr;
};

template <typename T>
TBuf BytesOf(const T& Block) {
  const auto* P = reinterpret_cast<const uint8_t*>(&Block);
  return TBuf(P, P + sizeof(T));
}

}  // namespace

// The user's certificate as a transfer: one line of base64 within the size
// limit, read by the correspondent with the user's UID; the block holds the
// certificate under UID + ".cer".
TEST_F(CapiTransfers, CertificateTransferReadByAnotherUser) {
  const TTestPki& P = TestPki();
  std::string Transfer(static_cast<size_t>(User.GetMaxPublicKeyTransferSize()), '\0');
  ASSERT_EQ(User.GetMaxPublicKeyTransferSize(), 46088);
  ASSERT_EQ(User.ExcludeSelfPublicKeyTransfer(Transfer.data()), 0);
  Transfer.resize(std::strlen(Transfer.c_str()));
  ASSERT_FALSE(Transfer.empty());
  EXPECT_EQ(Transfer.find_first_of("\r\n"), std::string::npos);

  int32_t Code = -1;
  EXPECT_EQ(UIDOf(Transfer, Code), P.UserUID);
  EXPECT_EQ(Code, 0);

  TCrProPublicKeyBlock Block;
  ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), 0);
  TPublicKeyBlockFields F;
  ASSERT_EQ(ReadCrProPublicKeyBlock(&Block, sizeof(Block), F), TPublicKeyBlockError::None);
  EXPECT_EQ(F.FileName, WideToAnsi(P.UserUID) + ".cer");
  void* Der = nullptr;
  int32_t DerLen = 0;
  ASSERT_TRUE(PemToDer(F.Data.data(), static_cast<int32_t>(F.Data.size()), Der, DerLen));
  EXPECT_EQ(TBuf(static_cast<uint8_t*>(Der), static_cast<uint8_t*>(Der) + DerLen), P.UserDer);
  std::free(Der);

  // The signed content is the plain 13828-byte block.
  TBuf Content;
  ASSERT_EQ(Unsigned(Transfer, Content), 0);
  EXPECT_EQ(Content.size(), 13828u);
}

TEST_F(CapiTransfers, TransferByFileNamesTheBlockAfterTheUID) {
  const TTestPki& P = TestPki();
  std::string Transfer(46088, '\0');
  ASSERT_EQ(User.GetPublicKeyTransferByFile(Transfer.data(), (P.Dir + L"corr.pem").c_str()), 0);
  TCrProPublicKeyBlock Block;
  ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), 0);
  EXPECT_EQ(std::string(Block.Name), WideToAnsi(P.CorrUID));
  EXPECT_EQ(std::string(Block.FileName), WideToAnsi(P.Dir + L"corr.pem"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Block.DataLength)),
            FileText(P.Dir + L"corr.pem"));
  // A ".cer" file is named UID + ".cer".
  ASSERT_EQ(User.GetPublicKeyTransferByFile(Transfer.data(), (P.Dir + L"corr.cer").c_str()), 0);
  ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), 0);
  EXPECT_EQ(std::string(Block.FileName), WideToAnsi(P.CorrUID) + ".cer");
}

// Damage refuses the transfer and gives nothing.
TEST_F(CapiTransfers, DamagedTransfersAreRefused) {
  std::string Good(46088, '\0');
  ASSERT_EQ(User.ExcludeSelfPublicKeyTransfer(Good.data()), 0);
  Good.resize(std::strlen(Good.c_str()));
  int32_t Code = 0;

  EXPECT_EQ(UIDOf("", Code), L"");
  EXPECT_EQ(Code, TCryptoAPI20Engine::kBadArgument);
  UIDOf("not base64 at all!", Code);
  EXPECT_EQ(Code, TCryptoAPI20Engine::kBadArgument);
  std::wstring UID(256, L'\0');
  EXPECT_EQ(Corr.GetUIDByPublicKeyTransfer(Good.data(), nullptr), TCryptoAPI20Engine::kBadArgument);
  EXPECT_EQ(Corr.GetUIDByPublicKeyTransfer(nullptr, UID.data()), TCryptoAPI20Engine::kBadArgument);

  // Unsigned data: the code of taking the signature off.
  TCrProPublicKeyBlock Plain;
  ASSERT_TRUE(BuildCrProPublicKeyBlock("X", "X.cer", "abc", 3, Plain));
  UIDOf(Base64(&Plain, sizeof(Plain)), Code);
  EXPECT_NE(Code, 0);

  // A byte of the signed message changed in the middle (inside the block).
  TBuf Signed = Unbase64(Good);
  Signed[Signed.size() / 2] ^= 0x5A;
  std::wstring Got = UIDOf(Base64(Signed.data(), Signed.size()), Code);
  EXPECT_NE(Code, 0);
  EXPECT_EQ(Got, L"");
}

// A correctly signed block whose length fields lie is refused with 23.
TEST_F(CapiTransfers, SignedBlocksWithBadLengthsAreRefused) {
  struct Case {
    const char* What;
    int32_t Length;
    bool MPro;
    int32_t Expected;
  };
  const Case Cases[] = {
      {"negative", -1, false, TCryptoAPI20Engine::kBadArgument},
      {"over the field", 3073, false, TCryptoAPI20Engine::kBadArgument},
      {"huge", 0x7FFFFFFF, false, TCryptoAPI20Engine::kBadArgument},
      {"Message-PRO negative", -8, true, TCryptoAPI20Engine::kBadArgument},
      {"Message-PRO over the field", 8193, true, TCryptoAPI20Engine::kBadArgument},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TBuf Content;
    if (C.MPro) {
      TMPro1PublicKeyBlock B;
      ASSERT_TRUE(BuildMPro1PublicKeyBlock("LIAR", "abc", 3, B));
      B.DataLength = C.Length;
      Content = BytesOf(B);
    } else {
      TCrProPublicKeyBlock B;
      ASSERT_TRUE(BuildCrProPublicKeyBlock("LIAR", "LIAR.cer", "abc", 3, B));
      B.DataLength = C.Length;
      Content = BytesOf(B);
    }
    int32_t Code = 0;
    EXPECT_EQ(UIDOf(SignedTransfer(Content), Code), L"");
    EXPECT_EQ(Code, C.Expected);
  }
  // A short content read as this engine's block: the data must lie inside it.
  TCrProPublicKeyBlock B;
  ASSERT_TRUE(BuildCrProPublicKeyBlock("SHORT", "S.cer", "0123456789", 10, B));
  TBuf Content = BytesOf(B);
  Content.resize(516 + 10);
  int32_t Code = -1;
  EXPECT_EQ(UIDOf(SignedTransfer(Content), Code), L"SHORT");
  EXPECT_EQ(Code, 0);
  Content.resize(516 + 9);
  UIDOf(SignedTransfer(Content), Code);
  EXPECT_EQ(Code, TCryptoAPI20Engine::kBadArgument);
}

// Message-PRO and device blocks: the PEM body between the armour lines, the
// extension by the kind of PEM, "new" for an empty name; bodies up to 3072.
TEST_F(CapiTransfers, MessageProBlocksReadInThisEnginesLayout) {
  const std::string Body3072 = [] {
    std::string S;
    for (int i = 0; i < 47; ++i) S += std::string(62, 'A') + "\r\n";
    return S + std::string(64, 'A');  // 47 * 64 + 64 = 3072
  }();
  ASSERT_EQ(Body3072.size(), 3072u);
  struct Case {
    const char* What;
    std::string Name, Data;
    bool Visual;
    int32_t Code;
    std::string FileName, Body;
  };
  const std::string Cert = "-----BEGIN CERTIFICATE-----\r\nMIIBody==\r\n-----END CERTIFICATE-----\r\n";
  const std::string Req = "-----BEGIN CERTIFICATE REQUEST-----\nMIIReq\nLine2\n-----END CERTIFICATE REQUEST-----\n";
  const Case Cases[] = {
      {"certificate", "PETROV", Cert, false, 0, "PETROV.cer", "MIIBody=="},
      {"device block", "PETROV", Cert, true, 0, "PETROV.cer", "MIIBody=="},
      {"request", "PETROV", Req, false, 0, "PETROV.req", "MIIReq\nLine2"},
      {"empty name", "", Cert, false, 0, "new.cer", "MIIBody=="},
      {"DER", "D", std::string("\x30\x03\x02\x01\x05", 5), false, 0, "D.cer", std::string("\x30\x03\x02\x01\x05", 5)},
      {"body of 3072", "B", "-----BEGIN CERTIFICATE-----\r\n" + Body3072 + "\r\n-----END CERTIFICATE-----", false, 0,
       "B.cer", Body3072},
      {"body of 3073", "B", "-----BEGIN CERTIFICATE-----\r\n" + Body3072 + "A\r\n-----END CERTIFICATE-----", false, 66,
       "", ""},
      {"no end marker", "B", "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n", false, 66, "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TBuf Content;
    if (C.Visual) {
      TVisualPublicKeyBlock V;
      ASSERT_TRUE(BuildVisualPublicKeyBlock(C.Name, C.Data.data(), static_cast<int32_t>(C.Data.size()), V));
      Content = BytesOf(V);
    } else {
      TMPro1PublicKeyBlock M;
      ASSERT_TRUE(BuildMPro1PublicKeyBlock(C.Name, C.Data.data(), static_cast<int32_t>(C.Data.size()), M));
      Content = BytesOf(M);
    }
    TCrProPublicKeyBlock Block;
    const std::string Transfer = SignedTransfer(Content);
    ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), C.Code);
    if (C.Code != 0) continue;
    EXPECT_EQ(std::string(Block.Name), C.Name);
    EXPECT_EQ(std::string(Block.FileName), C.FileName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Block.DataLength)), C.Body);
    EXPECT_EQ(Block.PackedRequest[0], 0);
  }
}

// Visual mode by provider name and "Use hardware digest".
TEST_F(CapiTransfers, VisualModeByProviderAndHardwareDigest) {
  struct Case {
    const wchar_t* Provider;
    const wchar_t* Digest;
    bool Visual;
  };
  const Case Cases[] = {
      {L"GOST R 34.10-2001 Rutoken CSP", L"1", true},
      {L" GOST R 34.10-2001 eToken CSP ", L"2", true},
      {L"GOST R 34.10-2001 Rutoken CSP", L"0", false},
      {L"GOST R 34.10-2001 Rutoken CSP", L"yes", false},
      {L"Microsoft Enhanced Cryptographic Provider v1.0", L"1", false},
  };
  for (const Case& C : Cases) {
    TTestEngine E;
    E.Set(kParCryptoProvider, C.Provider);
    E.Set(kParUseHardwareDigest, C.Digest);
    EXPECT_EQ(E.IsVisualTransferMode(), C.Visual) << testing::PrintToString(std::wstring(C.Provider)) << " "
                                                  << testing::PrintToString(std::wstring(C.Digest));
  }
}

// A packed request: a signed message over the whole request text as UTF-16,
// with the signer's certificate, that openssl verifies.
TEST_F(CapiTransfers, PackedRequestSignsTheWholeUtf16Text) {
  ASSERT_TRUE(OpensslPeer::Available());
  const std::string Request =
      "-----BEGIN CERTIFICATE REQUEST-----\r\nMIIBRequestBodyForPacking\r\n-----END CERTIFICATE REQUEST-----\r\n";
  std::string Transfer(46088, '\0');
  int32_t Size = 0;
  ASSERT_EQ(User.PreparePublicKeyTransferByBuffer(L"NEWUSER", Transfer.data(), Size, L"new.req",
                                                  static_cast<int32_t>(Request.size()), Request, true, false),
            0);
  EXPECT_EQ(static_cast<size_t>(Size), std::strlen(Transfer.c_str()));
  TCrProPublicKeyBlock Block;
  ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), 0);
  EXPECT_EQ(std::string(Block.FileName), "new.req");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Block.DataLength)), Request);
  const std::string Packed(Block.PackedRequest);
  ASSERT_FALSE(Packed.empty());
  EXPECT_EQ(Packed.find_first_of("\r\n"), std::string::npos);

  OpensslPeer Peer;
  Peer.Write("packed.der", Unbase64(Packed));
  ASSERT_EQ(Peer.Run("cms -verify -noverify -binary -inform DER -in " + Peer.UnixPath("packed.der") + " -out " +
                     Peer.UnixPath("content.bin")),
            0);
  TBuf Expected;
  for (char C : Request) {
    Expected.push_back(static_cast<uint8_t>(C));
    Expected.push_back(0);
  }
  EXPECT_EQ(Peer.Read("content.bin"), Expected);
  // The signer's certificate travels with it.
  std::string Certs;
  ASSERT_EQ(Peer.Run("pkcs7 -print_certs -inform DER -in " + Peer.UnixPath("packed.der"), &Certs), 0);
  EXPECT_NE(Certs.find("subject"), std::string::npos);
}

// Building refuses an empty file name and leaves the host's buffer alone.
TEST_F(CapiTransfers, FailedBuildLeavesTheBufferAlone) {
  std::string Dest(46088, 'Z');
  int32_t Size = 0;
  EXPECT_EQ(User.PreparePublicKeyTransferByBuffer(L"U", Dest.data(), Size, L"", 3, "abc", false, false),
            TCryptoAPI20Engine::kExceptionCode);
  std::vector<wchar_t> Text(static_cast<size_t>(User.GetMaxReportSize()), L'\0');
  User.GetCryptoErrorString(TCryptoAPI20Engine::kExceptionCode, Text.data());
  EXPECT_NE(std::wstring(Text.data()).find(L"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Unable to prepare transfer with empty filename!"), std::wstring::npos);
  // Data over the field that is no certificate: 15.
  const std::string Junk(4000, 'j');
  EXPECT_EQ(User.PreparePublicKeyTransferByBuffer(L"U", Dest.data(), Size, L"U.req", 4000, Junk, false, false), 15);
  EXPECT_EQ(Dest, std::string(46088, 'Z'));
}
