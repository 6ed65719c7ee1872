// Public-key transfers of the CryptoAPI engine: a transfer built by the user's
// engine object is read by the correspondent's (signature verified and taken
// off, block normalised); damaged transfers and blocks are refused; Message-PRO
// and device blocks are read in this engine's layout; a packed request is a
// signed message over the whole UTF-16 request text (checked by openssl).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "OpensslPeer.h"
#include "PubKeyTransfer.h"
#include "RGenUtil.h"
#include "TestPki.h"
#include "ce_capi2.h"
#include "../../common/TempFolders.h"
#include "../../common/DebugPrint.h"

namespace {

using testtemp::FileNames;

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
    SetCryptDebugCallBack(&PrintDebug);
    if (TestPki().Ok) InstallUserCertInMyStore();
  }
  void SetUp() override {
    const TTestPki& P = TestPki();
    ASSERT_TRUE(P.Ok) << P.Error;
    // The correspondent's folders belong to this process.
    Root = P.Dir + L"transfers_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    DeleteDirectoryRecursive(Root, true);
    Ab = Root + L"ab\\";
    CA = Root + L"ca\\";
    Out = Root + L"out\\";
    // The user's correspondents: this test's copies of the test PKI's
    // certificates, not the shared PKI folder itself (the engine reads every
    // certificate of the folder and its sub-folders, where other test
    // programs keep folders of their own, and opens a larger file for itself
    // alone).
    UserAb = Root + L"user_ab\\";
    for (const std::wstring& D : {Ab, CA, Out, UserAb}) ASSERT_TRUE(CreateDirectoryPath(D));
    const struct { const wchar_t* Name; const TBuf& Der; } PkiCerts[] = {
        {L"root.cer", P.RootDer}, {L"inter.cer", P.InterDer},     {L"user.cer", P.UserDer},
        {L"corr.cer", P.CorrDer}, {L"revoked.cer", P.RevokedDer}, {L"expired.cer", P.ExpiredDer}};
    for (const auto& C : PkiCerts)
      ASSERT_TRUE(WriteBufferToFile(UserAb + C.Name, C.Der.data(), static_cast<int32_t>(C.Der.size())));
    Setup(User, P.UserUID, P.Dir + L"user.cer");
    Setup(Corr, P.CorrUID, P.Dir + L"corr.cer");
    // The CA folder starts as a copy of the test PKI's trust folder.
    const std::wstring Trust = PkiTrustFolder() + L"\\";
    for (const std::wstring& N : FileNames(Trust))
      ASSERT_TRUE(CopyFileW((Trust + N).c_str(), (CA + N).c_str(), FALSE));
    TrustFiles = FileNames(CA);
    ASSERT_EQ(TrustFiles.size(), 4u);
    // The correspondent knows the user's certificate: a transfer's signer
    // must be in the receiver's store.
    ASSERT_TRUE(CopyFileW((P.Dir + L"user.cer").c_str(), (Ab + L"user.cer").c_str(), FALSE));
    Known = FileNames(Ab);
    Corr.Set(kParAbonentsDir, Ab);
    Corr.Set(kParCADir, CA);
  }
  void TearDown() override { DeleteDirectoryRecursive(Root, true); }
  std::string SelfTransfer(TTestEngine& E) {
    std::string T(46088, '\0');
    EXPECT_EQ(E.ExcludeSelfPublicKeyTransfer(T.data()), 0);
    T.resize(std::strlen(T.c_str()));
    return T;
  }
  void Setup(TTestEngine& E, const std::wstring& UID, const std::wstring& CertFile) const {
    const TTestPki& P = TestPki();
    E.Set(kParCryptoProvider, P.ProvName);
    E.Set(kParUserUID, UID);
    E.Set(kParUserCertFile, CertFile);
    E.Set(kParCADir, PkiTrustFolder());
    E.Set(kParAbonentsDir, UserAb);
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
  std::wstring Root, Ab, CA, Out, UserAb;
  std::vector<std::wstring> TrustFiles, Known;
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
  // The files are the test's own copies: the engine opens the file of a
  // transfer for itself alone, and other test programs read the shared
  // PKI's files at the same time.
  const std::wstring In = Root + L"in\\", Pem = In + L"corr.pem", Cer = In + L"corr.cer";
  ASSERT_TRUE(CreateDirectoryPath(In));
  TBuf PemText;
  ASSERT_TRUE(ReadFileToBytes(P.Dir + L"corr.pem", PemText));
  ASSERT_TRUE(WriteBufferToFile(Pem, PemText.data(), static_cast<int32_t>(PemText.size())));
  ASSERT_TRUE(WriteBufferToFile(Cer, P.CorrDer.data(), static_cast<int32_t>(P.CorrDer.size())));
  std::string Transfer(46088, '\0');
  ASSERT_EQ(User.GetPublicKeyTransferByFile(Transfer.data(), Pem.c_str()), 0);
  TCrProPublicKeyBlock Block;
  ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(Transfer.c_str(), Block), 0);
  EXPECT_EQ(std::string(Block.Name), WideToAnsi(P.CorrUID));
  EXPECT_EQ(std::string(Block.FileName), WideToAnsi(Pem));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Block.DataLength)),
            FileText(Pem));
  // A ".cer" file is named UID + ".cer".
  ASSERT_EQ(User.GetPublicKeyTransferByFile(Transfer.data(), Cer.c_str()), 0);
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

namespace {

// DER of a certificate file written as PEM text or DER.
TBuf CertFileDer(const std::wstring& File) {
  TBuf B;
  ReadFileToBytes(File, B);
  void* Der = nullptr;
  int32_t Len = 0;
  if (!B.empty() && B[0] != 0x30 &&
      PemToDer(reinterpret_cast<const char*>(B.data()), static_cast<int32_t>(B.size()), Der, Len)) {
    TBuf D(static_cast<uint8_t*>(Der), static_cast<uint8_t*>(Der) + Len);
    std::free(Der);
    return D;
  }
  return B;
}

std::string PemOf(const TBuf& Der) {
  std::string Body = Base64(Der.data(), Der.size());
  std::string Pem = "-----BEGIN CERTIFICATE-----\r\n";
  for (size_t i = 0; i < Body.size(); i += 64) Pem += Body.substr(i, 64) + "\r\n";
  return Pem + "-----END CERTIFICATE-----\r\n";
}

}  // namespace

// The user's transfer taken in by the correspondent: the signature verified
// and taken off, the certificate in the correspondents' folder under the
// user's UID, and saved elsewhere under a free numbered name the second time.
TEST_F(CapiTransfers, IncludeAndSaveTransferOfAnotherUser) {
  const TTestPki& P = TestPki();
  std::string Transfer = SelfTransfer(User);
  ASSERT_FALSE(Transfer.empty());
  ASSERT_EQ(Corr.IncludePublicKeyTransfer(Transfer.data()), 0);
  const std::wstring Name = P.UserUID + L".cer";
  const std::vector<std::wstring> InAb = FileNames(Ab);
  ASSERT_NE(std::find(InAb.begin(), InAb.end(), Name), InAb.end());
  EXPECT_EQ(CertFileDer(Ab + Name), P.UserDer);

  ASSERT_EQ(Corr.SavePublicKeyFromTransfer(Out.c_str(), Transfer.data()), 0);
  ASSERT_EQ(Corr.SavePublicKeyFromTransfer(Out.c_str(), Transfer.data()), 0);
  EXPECT_EQ(FileNames(Out), (std::vector<std::wstring>{Name, P.UserUID + L"0.cer"}));
  EXPECT_EQ(CertFileDer(Out + P.UserUID + L"0.cer"), P.UserDer);
  EXPECT_EQ(Corr.SavePublicKeyFromTransfer(nullptr, Transfer.data()), TCryptoAPI20Engine::kBadArgument);
}

// A CA certificate carried in a transfer: an intermediate goes to the
// correspondents' folder under the block's file name and into the issuer list.
TEST_F(CapiTransfers, CACertificateFromTransfer) {
  const TTestPki& P = TestPki();
  const std::string Pem = PemOf(P.InterDer);
  std::string Transfer(46088, '\0');
  int32_t Size = 0;
  ASSERT_EQ(User.PreparePublicKeyTransferByBuffer(L"TESTINTER", Transfer.data(), Size, L"TESTINTER.cer",
                                                  static_cast<int32_t>(Pem.size()), Pem, false, false),
            0);
  ASSERT_EQ(Corr.IncludeCACertificateFromTransfer(Transfer.data()), 0);
  EXPECT_EQ(CertFileDer(Ab + L"TESTINTER.cer"), P.InterDer);
  EXPECT_EQ(FileNames(CA), TrustFiles);
}

// Damage anywhere refuses the transfer with its code and takes nothing in.
TEST_F(CapiTransfers, DamagedTransfersIncludeAndSaveNothing) {
  const std::string Good = SelfTransfer(User);
  ASSERT_FALSE(Good.empty());
  const TBuf Signed = Unbase64(Good);
  // Where the block lies inside the signed message: find its name field.
  const std::string UserName = WideToAnsi(TestPki().UserUID);
  const auto It = std::search(Signed.begin(), Signed.end(), UserName.begin(), UserName.end());
  ASSERT_NE(It, Signed.end());
  const size_t BlockAt = static_cast<size_t>(It - Signed.begin());
  auto Flip = [&](size_t At) {
    TBuf B = Signed;
    B[At] ^= 0x21;
    return Base64(B.data(), B.size());
  };
  struct Case {
    const char* What;
    std::string Transfer;
    int32_t Code;  // 0: any refusal
  };
  const Case Cases[] = {
      {"empty", "", TCryptoAPI20Engine::kBadArgument},
      {"not base64", "@@@@ ####", TCryptoAPI20Engine::kBadArgument},
      {"name byte", Flip(BlockAt), 0},
      {"data length byte", Flip(BlockAt + 512), 0},
      {"data byte", Flip(BlockAt + 600), 0},
      {"signature value", Flip(Signed.size() - 5), 0},
      {"cut short", Good.substr(0, Good.size() / 2), 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::string T = C.Transfer;
    const int32_t Include = Corr.IncludePublicKeyTransfer(T.data());
    const int32_t IncludeCA = Corr.IncludeCACertificateFromTransfer(T.data());
    const int32_t Save = Corr.SavePublicKeyFromTransfer(Out.c_str(), T.data());
    EXPECT_NE(Include, 0);
    EXPECT_EQ(IncludeCA, Include);
    EXPECT_EQ(Save, Include);
    if (C.Code != 0) {
      EXPECT_EQ(Include, C.Code);
    }
  }
  EXPECT_EQ(FileNames(Ab), Known);
  EXPECT_EQ(FileNames(CA), TrustFiles);
  EXPECT_TRUE(FileNames(Out).empty());
}

// The sender names the file; only its last part is used, inside the folder.
TEST_F(CapiTransfers, SavedFileNamesStayInTheFolder) {
  const std::string Data = "-----BEGIN CERTIFICATE REQUEST-----\r\nMIIB\r\n-----END CERTIFICATE REQUEST-----\r\n";
  struct Case {
    const char* FileName;
    const wchar_t* Saved;
  };
  const Case Cases[] = {
      {"..\\..\\escape.cer", L"escape.cer"},
      {"C:\\windows\\win.cer", L"win.cer"},
      {"../up.req", L"cer.req"},  // no folder part taken: a neutral name
      {"new.req", L"new.req"},
      {"new.req", L"new.req"},  // a request is written over
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.FileName);
    TCrProPublicKeyBlock B;
    ASSERT_TRUE(BuildCrProPublicKeyBlock("SENDER", C.FileName, Data.data(), static_cast<int32_t>(Data.size()), B));
    std::string T = SignedTransfer(BytesOf(B));
    ASSERT_EQ(Corr.SavePublicKeyFromTransfer(Out.c_str(), T.data()), 0);
    EXPECT_EQ(FileText(Out + C.Saved), Data);
  }
  EXPECT_EQ(FileNames(Out), (std::vector<std::wstring>{L"cer.req", L"escape.cer", L"new.req", L"win.cer"}));
  EXPECT_EQ(FileNames(Root), std::vector<std::wstring>{});
}

// Randomly damaged blocks, signed correctly so that they reach the block
// reader, and damaged texts: never a crash, and whatever is accepted keeps
// its lengths inside its fields.
TEST_F(CapiTransfers, SeededDamageLoopOverBlocks) {
  const TTestPki& P = TestPki();
  const std::string Pem = PemOf(P.UserDer);
  TCrProPublicKeyBlock C;
  ASSERT_TRUE(BuildCrProPublicKeyBlock(WideToAnsi(P.UserUID), "u.cer", Pem.data(), static_cast<int32_t>(Pem.size()), C));
  ASSERT_TRUE(SetPackedRequest(C, "MIIPacked=="));
  TMPro1PublicKeyBlock M;
  ASSERT_TRUE(BuildMPro1PublicKeyBlock("PETROV", Pem.data(), static_cast<int32_t>(Pem.size()), M));
  TVisualPublicKeyBlock V;
  ASSERT_TRUE(BuildVisualPublicKeyBlock("PETROV", Pem.data(), static_cast<int32_t>(Pem.size()), V));
  const TBuf Fixtures[] = {BytesOf(C), BytesOf(M), BytesOf(V)};
  // Offsets of the length and name fields of each layout, hit most often.
  const std::vector<size_t> Hot[] = {{512, 513, 515, 255, 511, 3587, 13827}, {256, 257, 259, 255}, {512, 513, 515, 511}};
  std::mt19937 Rng(20261215);
  for (int Round = 0; Round < 90; ++Round) {
    const size_t K = static_cast<size_t>(Round) % 3;
    TBuf B = Fixtures[K];
    if (Rng() % 4 == 0) B.resize(Rng() % B.size());  // cut (or another length)
    const int Edits = 1 + static_cast<int>(Rng() % 6);
    for (int e = 0; e < Edits && !B.empty(); ++e) {
      const size_t At = Rng() % 2 ? Hot[K][Rng() % Hot[K].size()] : Rng() % B.size();
      if (At < B.size()) B[At] = static_cast<uint8_t>(Rng());
    }
    SCOPED_TRACE(Round);
    std::string T = SignedTransfer(B);
    TCrProPublicKeyBlock Block;
    const int32_t r = Corr.GetPublicKeyBlockByTransfer(T.c_str(), Block);
    if (r == 0) {
      EXPECT_GE(Block.DataLength, 0);
      EXPECT_LE(Block.DataLength, 3072);
      EXPECT_LT(std::strlen(Block.Name), 256u);
      EXPECT_LT(std::strlen(Block.FileName), 256u);
      EXPECT_EQ(Corr.SavePublicKeyFromTransfer(Out.c_str(), T.data()), 0);
    } else {
      EXPECT_TRUE(r == TCryptoAPI20Engine::kBadArgument || r == 66) << r;
    }
  }
  // Damaged texts of a good transfer stop at the decoding or the signature.
  const std::string Good = SelfTransfer(User);
  for (int Round = 0; Round < 200; ++Round) {
    std::string T = Good;
    const int Edits = 1 + static_cast<int>(Rng() % 4);
    for (int e = 0; e < Edits; ++e) T[Rng() % T.size()] = static_cast<char>(Rng() % 255 + 1);
    if (Rng() % 5 == 0) T.resize(Rng() % T.size());
    TCrProPublicKeyBlock Block;
    const int32_t r = Corr.GetPublicKeyBlockByTransfer(T.c_str(), Block);
    if (r == 0) {
      EXPECT_LE(static_cast<uint32_t>(Block.DataLength), 3072u);
    }
  }
  // Every file that was saved is inside the folder given.
  EXPECT_EQ(FileNames(Root), std::vector<std::wstring>{});
}

namespace {

// Provider parameter 111 (the fully qualified container name) as a SafeTouch
// reader's provider answers it; rsaenh answers everything else.
BOOL WINAPI SafeTouchProvParam(HCRYPTPROV hProv, DWORD Param, BYTE* Data, DWORD* Size, DWORD Flags) {
  if (Param != 111) return CryptGetProvParam(hProv, Param, Data, Size, Flags);
  static const char kName[] = "\\\\.\\SAFETECH SafeTouch 0\\container";
  if (Data) std::memcpy(Data, kName, sizeof kName);
  *Size = sizeof kName;
  return TRUE;
}

// The key link of a certificate as a key on that device names it: the
// provider of the link becomes the device's (rsaenh under its name).
const wchar_t kRutoken[] = L"GOST R 34.10-2001 Rutoken CSP";
BOOL WINAPI RutokenKeyLink(PCCERT_CONTEXT Cert, DWORD PropId, void* Data, DWORD* Size) {
  if (PropId != CERT_KEY_PROV_INFO_PROP_ID) return CertGetCertificateContextProperty(Cert, PropId, Data, Size);
  DWORD RealSize = 0;
  if (!CertGetCertificateContextProperty(Cert, PropId, nullptr, &RealSize)) return FALSE;
  std::vector<uint64_t> Real(RealSize / 8 + 1);
  if (!CertGetCertificateContextProperty(Cert, PropId, Real.data(), &RealSize)) return FALSE;
  const auto* Info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(Real.data());
  const std::wstring Container = Info->pwszContainerName ? Info->pwszContainerName : L"";
  const DWORD Need = static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) + (Container.size() + 1) * sizeof(wchar_t) +
                                        sizeof(kRutoken));
  if (Data == nullptr) {
    *Size = Need;
    return TRUE;
  }
  if (*Size < Need) {
    *Size = Need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* Out = static_cast<CRYPT_KEY_PROV_INFO*>(Data);
  *Out = *Info;
  Out->cProvParam = 0;
  Out->rgProvParam = nullptr;
  auto* Text = reinterpret_cast<wchar_t*>(Out + 1);
  std::memcpy(Text, Container.c_str(), (Container.size() + 1) * sizeof(wchar_t));
  Out->pwszContainerName = Text;
  Text += Container.size() + 1;
  std::memcpy(Text, kRutoken, sizeof(kRutoken));
  Out->pwszProvName = Text;
  *Size = Need;
  return TRUE;
}

}  // namespace

// Visual mode through a provider of that name (rsaenh under it in the test
// prefix) with "Use hardware digest": the device block with its display
// header, read by the correspondent as a certificate of the user.
TEST_F(CapiTransfers, VisualModeEndToEnd) {
  const TTestPki& P = TestPki();
  {
    HKEY Key = nullptr;
    const std::wstring Path = std::wstring(L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kRutoken;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, KEY_READ, &Key), ERROR_SUCCESS)
        << "provider alias missing from tests/wine-test-providers.reg";
    RegCloseKey(Key);
  }
  for (const wchar_t* Digest : {L"1", L"0"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(Digest)));
    const bool Visual = Digest[0] == L'1';
    TTestEngine Dev;
    Setup(Dev, P.UserUID, P.Dir + L"user.cer");
    Dev.Set(kParCryptoProvider, kRutoken);
    Dev.Set(kParUseHardwareDigest, Digest);
    // The key sits on the device, behind a SafeTouch reader (rsaenh has neither
    // such a key link nor the reader parameter).
    TCryptoAPI20_DLL* CAPI = nullptr;
    ASSERT_EQ(Dev.GetCryptoAPI(true, CAPI, false), 0);
    CAPI->FCryptGetProvParam = SafeTouchProvParam;
    CAPI->FCertGetCertificateContextProperty = RutokenKeyLink;
    std::string T = SelfTransfer(Dev);
    ASSERT_FALSE(T.empty());
    TBuf Content;
    ASSERT_EQ(Unsigned(T, Content), 0);
    ASSERT_EQ(Content.size(), Visual ? 8708u : 13828u);
    TCrProPublicKeyBlock Block;
    ASSERT_EQ(Corr.GetPublicKeyBlockByTransfer(T.c_str(), Block), 0);
    EXPECT_EQ(std::string(Block.Name), WideToAnsi(P.UserUID));
    EXPECT_EQ(std::string(Block.FileName), WideToAnsi(P.UserUID) + ".cer");
    if (Visual) {
      EXPECT_EQ(TBuf(Content.begin(), Content.begin() + 89),
                TBuf(PublicKeyDisplayHeader, PublicKeyDisplayHeader + 89));
      EXPECT_TRUE(std::all_of(Content.begin() + 89, Content.begin() + 256, [](uint8_t b) { return b == 0; }));
      // The data travels as the base64 body between the armour lines.
      const std::string Body(reinterpret_cast<const char*>(Block.Data), static_cast<size_t>(Block.DataLength));
      std::string Flat;
      for (char c : Body)
        if (c != '\r' && c != '\n') Flat += c;
      EXPECT_EQ(Unbase64(Flat), P.UserDer);
    }
    ASSERT_EQ(Corr.IncludePublicKeyTransfer(T.data()), 0);
    EXPECT_EQ(CertFileDer(Ab + P.UserUID + L".cer"), P.UserDer);
    for (const std::wstring& N : FileNames(Ab))
      if (N != L"user.cer") DeleteFileW((Ab + N).c_str());
  }
}
