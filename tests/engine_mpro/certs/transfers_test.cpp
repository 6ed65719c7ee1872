// The engine's transfer routines on an engine object linked into this
// program, over the toolkit stand-in: transfers built and read back, blocks
// of the other engine and of a signing device, PEM sections, the kinds of PEM
// texts, saved transfer content and damaged transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../HostPassword.h"
#include "MIMECODE.h"
#include "NvFiles.h"
#include "MessagesFixture.h"
#include "RGenUtil.h"
#include "ce_mpro.h"

using namespace mprotest;

namespace {

// An engine object with Alice's settings.
class TAliceEngine : public TMPro2xCryptoEngine {
 public:
  // Settings go in by parameter number; HostPassword holds Alice's key password, and
  // AnswerPassword is registered as the callback the engine calls when it needs a password.
  TAliceEngine() {
    const TTestPki& K = TestPki();
    Set(kMpCurrentCert, K.AliceCert);
    Set(kMpCertDir, K.PubDir);
    Set(kMpPrivateDir, K.AliceDir);
    Set(kMpCipherAlg, L"DES-EDE3-CBC");
    Set(kMpDigestAlg, L"SHA256");
    Set(kMpUIDType, L"CN");
    Set(kMpCADir, K.CADir);
    Set(kMpIncludeCert, L"1");
    HostPassword() = TestPki().AlicePassword;
    SetPasswordRequest(&AnswerPassword);
  }
  void Set(int32_t Number, const std::wstring& Value) { SetCryptoParamValue(Number, Value.c_str()); }
};

// Copies every byte unchanged, zeros included, so DER data compares byte for byte.
std::string Str(const Bytes& B) { return std::string(B.begin(), B.end()); }

class MproTransfers : public ::testing::Test {
 protected:
  // Every test relies on the test PKI files; a non-empty K.Error means they could not be made, and
  // the test stops here.
  void SetUp() override { ASSERT_TRUE(K.Error.empty()) << K.Error; }
  // A transfer of Name and Data, built by the engine.
  std::string Build(const std::wstring& Name, const std::string& Data, int32_t& R) {
    // The buffer is the engine's reported maximum plus 16 spare bytes, filled with '#', so the
    // string read back ends only where the engine wrote a terminating zero.
    std::vector<char> T(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()) + 16, '#');
    R = E.BuildTransfer(Name, Data.data(), static_cast<int32_t>(Data.size()), T.data());
    // On failure the text is empty and R carries the engine's code.
    return R == 0 ? std::string(T.data()) : std::string();
  }
  // Content signed by Alice's key (attached), as base64 text.
  std::string Sign(const std::string& Content) {
    // AddSign grows the content in place, so the buffer holds the content plus the longest
    // signature the engine reports; Size goes in as the content length and is then used as the
    // length to encode.
    std::vector<uint8_t> Buf(Content.size() + static_cast<size_t>(E.GetMaxSignatureLength()));
    std::memcpy(Buf.data(), Content.data(), Content.size());
    int32_t Size = static_cast<int32_t>(Content.size());
    EXPECT_EQ(E.AddSign(Buf.data(), Size, nullptr), 0);
    return MimeEncodeBufferToAnsi(Buf.data(), Size);
  }
  static std::string Raw(const void* P, size_t N) { return std::string(static_cast<const char*>(P), N); }
  // Overwrites four bytes at Offset with Length in host byte order; Offset plus four must lie
  // inside Content.
  static void SetLength(std::string& Content, size_t Offset, int32_t Length) {
    std::memcpy(&Content[Offset], &Length, sizeof(Length));
  }
  TTestPki& K = TestPki();
  TAliceEngine E;
};

TEST_F(MproTransfers, BuiltTransferReadsBackWithNameAndData) {
  const std::string Pem = Str(K.Read("carol.pem"));
  const std::string Der = Str(K.Read("pub/carol.cer"));
  // The same certificate as PEM text and as DER bytes; both must come back byte for byte.
  for (const std::string& Data : {Pem, Der}) {
    int32_t R = 0;
    const std::string T = Build(L"Carol", Data, R);
    ASSERT_EQ(R, 0);
    // The text plus its terminating zero stays below 25097 bytes.
    EXPECT_LT(T.size() + 1, 25097u);
    TPublicKeyBlockFields F;
    ASSERT_EQ(E.GetPublicKeyBlockByTransfer(T.c_str(), F), 0);
    // Without the device setting, the engine's own block kind comes back.
    EXPECT_EQ(F.Kind, TPublicKeyBlockKind::MPro1);
    EXPECT_EQ(F.Name, "Carol");
    EXPECT_EQ(F.Data, Data);
  }
}

TEST_F(MproTransfers, CertificateFilesIntoTheCache) {
  const std::wstring Big = K.At("big" + std::to_string(GetCurrentProcessId()) + ".cer");
  const std::wstring Exact = K.At("exact" + std::to_string(GetCurrentProcessId()) + ".cer");
  std::string Der = Str(K.Read("pub/carol.cer"));
  // A DER certificate padded with zeros still parses: the padding shows
  // whether the whole file was read or a cut one.
  std::string Padded = Der + std::string(16384 - Der.size(), '\0');
  // Exact holds the padded certificate at exactly 16384 bytes; Big, one zero longer, is 16385.
  ASSERT_TRUE(WriteBufferToFile(Exact, Padded.data(), static_cast<int32_t>(Padded.size())));
  Padded += '\0';
  ASSERT_TRUE(WriteBufferToFile(Big, Padded.data(), static_cast<int32_t>(Padded.size())));
  // Codes: -111 for a file that does not exist, -107 for the oversized file, 0 for a readable
  // certificate, -101 for a null buffer.
  EXPECT_EQ(E.UpdateCertCashByFile(K.At("missing.cer")), -111);
  EXPECT_EQ(E.UpdateCertCashByFile(Big), -107) << "16385 bytes are refused, not cut";
  EXPECT_EQ(E.UpdateCertCashByFile(K.PubDir + L"carol.cer"), 0);
  EXPECT_EQ(E.UpdateCertCashByBuffer(nullptr, 5), -101);
  std::wstring UID;
  // The UID follows the kMpUIDType setting "CN", so Carol's common name comes back.
  EXPECT_EQ(E.GetUIDByCertFile(K.PubDir + L"carol.cer", UID), 0);
  EXPECT_EQ(UID, L"Carol");
  // Clears the cache filled above before the temporary files are removed.
  E.ResetAllKeys();
  DeleteFileW(Big.c_str());
  DeleteFileW(Exact.c_str());
}

TEST_F(MproTransfers, DeviceBlockIsSignedWithItsHeaderAndReadsAsThePlainBlock) {
  // With the device setting on, Build makes the signing device's block kind, yet it reads back
  // with the same name and data.
  E.Set(kMpHardwareDigest, L"1");
  const std::string Pem = Str(K.Read("carol.pem"));
  int32_t R = 0;
  const std::string T = Build(L"Carol", Pem, R);
  ASSERT_EQ(R, 0);
  TPublicKeyBlockFields F;
  ASSERT_EQ(E.GetPublicKeyBlockByTransfer(T.c_str(), F), 0);
  EXPECT_EQ(F.Kind, TPublicKeyBlockKind::Visual);
  EXPECT_EQ(F.Name, "Carol");
  EXPECT_EQ(F.Data, Pem);
  // openssl reads the signed message: Alice's signature over 8708 bytes that
  // begin with the display header.
  std::vector<uint8_t> Der;
  // The transfer text is base64 of a DER signed message; decoded, openssl can verify it against
  // the CA.
  MimeDecodeToBytes(T, Der);
  K.Peer->Write("t_visual.p7", Der);
  ASSERT_TRUE(K.Openssl("cms -verify -binary -inform DER -in t_visual.p7 -CAfile ca.pem -out t_visual.bin")) << K.Error;
  const Bytes Content = K.Read("t_visual.bin");
  ASSERT_EQ(Content.size(), 8708u);
  EXPECT_EQ(0, std::memcmp(Content.data(), PublicKeyDisplayHeader, sizeof(PublicKeyDisplayHeader)));
  // The header is followed by a zero byte at PKB_DISPLAY_HEADER_LENGTH.
  EXPECT_EQ(Content[PKB_DISPLAY_HEADER_LENGTH], 0);
  // Turns the device setting off again.
  E.Set(kMpHardwareDigest, L"0");
}

TEST_F(MproTransfers, DataOverTheBlockFieldIsRefusedNotCut) {
  std::vector<char> T(25200, '#');
  const std::string Full(8192, 'x');
  // 8193 is one byte over the 8192-byte field: it is refused with -102 before anything is written,
  // so T keeps its '#' fill.
  EXPECT_EQ(E.BuildTransfer(L"Big", Full.data(), 8193, T.data()), -102);
  EXPECT_EQ(T[0], '#') << "nothing written";
  // A null data pointer and a negative length both give -101.
  EXPECT_EQ(E.BuildTransfer(L"Big", nullptr, 5, T.data()), -101);
  EXPECT_EQ(E.BuildTransfer(L"Big", Full.data(), -1, T.data()), -101);
  // Exactly 8192 bytes fill the field and read back whole.
  ASSERT_EQ(E.BuildTransfer(L"Big", Full.data(), 8192, T.data()), 0);
  TPublicKeyBlockFields F;
  ASSERT_EQ(E.GetPublicKeyBlockByTransfer(T.data(), F), 0);
  EXPECT_EQ(F.Data, Full);
}

// Signed contents of every length and length field: the block is read only
// when its data lies inside its field and inside the bytes received.
TEST_F(MproTransfers, BlocksAreReadOnlyWhenTheirLengthsHold) {
  const std::string Cert = Str(K.Read("pub/carol.cer"));
  TMPro1PublicKeyBlock M;
  // Each kind is built from the same certificate and copied raw, so that single length fields can
  // be overwritten and the copy signed as content.
  ASSERT_TRUE(BuildMPro1PublicKeyBlock("Carol", Cert.data(), static_cast<int32_t>(Cert.size()), M));
  const std::string MPro1 = Raw(&M, sizeof(M));
  TCrProPublicKeyBlock C;
  ASSERT_TRUE(BuildCrProPublicKeyBlock("Carol", "Carol.cer", Cert.data(), static_cast<int32_t>(Cert.size()), C));
  const std::string CrPro = Raw(&C, sizeof(C));
  TVisualPublicKeyBlock V;
  ASSERT_TRUE(BuildVisualPublicKeyBlock("Carol", Cert.data(), static_cast<int32_t>(Cert.size()), V));
  const std::string Visual = Raw(&V, sizeof(V));

  std::string MPro1Over = MPro1;
  // Offset 256 holds the engine block's length field; 8193 is one over its field and -4 is
  // negative.
  SetLength(MPro1Over, 256, 8193);
  std::string MPro1Negative = MPro1;
  SetLength(MPro1Negative, 256, -4);
  std::string CrProOver = CrPro;
  // The other engine's field holds 3072 bytes: 3073 is refused, and 3072 is accepted whole.
  SetLength(CrProOver, 512, 3073);
  std::string CrProFull = CrPro;
  SetLength(CrProFull, 512, 3072);
  std::string VisualOver = Visual;
  // The device block's length field lies at offset 512, here given 8200.
  SetLength(VisualOver, 256 + 256, 8200);

  const struct {
    const char* What;
    std::string Content;
    int32_t Code;
    TPublicKeyBlockKind Kind;
    size_t DataSize;
  } kCases[] = {
      {"engine block", MPro1, 0, TPublicKeyBlockKind::MPro1, Cert.size()},
      {"other engine's block", CrPro, 0, TPublicKeyBlockKind::CrPro, Cert.size()},
      {"other engine's block, data field full", CrProFull, 0, TPublicKeyBlockKind::CrPro, 3072},
      {"device block", Visual, 0, TPublicKeyBlockKind::Visual, Cert.size()},
      {"longer content: the block is its start", MPro1 + std::string(300, 'z'), 0, TPublicKeyBlockKind::MPro1,
       Cert.size()},
      {"length over the 8192-byte field", MPro1Over, -101, TPublicKeyBlockKind::Unknown, 0},
      {"negative length", MPro1Negative, -101, TPublicKeyBlockKind::Unknown, 0},
      {"other engine's length over 3072", CrProOver, -101, TPublicKeyBlockKind::Unknown, 0},
      {"device block's length over its field", VisualOver, -101, TPublicKeyBlockKind::Unknown, 0},
      {"content shorter than the block", MPro1.substr(0, 8451), -101, TPublicKeyBlockKind::Unknown, 0},
      {"a few bytes", MPro1.substr(0, 300), -101, TPublicKeyBlockKind::Unknown, 0},
  };
  // Each case is signed by Alice; a refused one gives -101, Kind Unknown and no data, and bytes
  // after a complete block are ignored.
  for (const auto& C2 : kCases) {
    SCOPED_TRACE(C2.What);
    const std::string T = Sign(C2.Content);
    TPublicKeyBlockFields F;
    EXPECT_EQ(E.GetPublicKeyBlockByTransfer(T.c_str(), F), C2.Code);
    EXPECT_EQ(F.Kind, C2.Kind);
    EXPECT_EQ(F.Data.size(), C2.DataSize);
    if (C2.Code == 0) {
      // The name is only checked when the block was read.
      EXPECT_EQ(F.Name, "Carol");
    }
  }
  TPublicKeyBlockFields F;
  // Null, empty and non-base64 text all give -101.
  EXPECT_EQ(E.GetPublicKeyBlockByTransfer(nullptr, F), -101);
  EXPECT_EQ(E.GetPublicKeyBlockByTransfer("", F), -101);
  EXPECT_EQ(E.GetPublicKeyBlockByTransfer("not base64 at all!", F), -101);
  // Base64 of the raw block alone, with no signature around it, is not accepted.
  EXPECT_NE(E.GetPublicKeyBlockByTransfer(MimeEncodeBufferToAnsi(MPro1.data(), 8452).c_str(), F), 0)
      << "an unsigned block";
}

// The other engine's block signed by openssl with Carol's key (under the CA
// the binding knows).
TEST_F(MproTransfers, OtherEnginesTransferSignedByOpenssl) {
  const Bytes Req = K.Read("carol.csr");
  TCrProPublicKeyBlock C;
  // The block carries Carol's request under the file name new.req, and SetPackedRequest marks it
  // with "packed".
  ASSERT_TRUE(BuildCrProPublicKeyBlock("Carol", "new.req", Req.data(), static_cast<int32_t>(Req.size()), C));
  ASSERT_TRUE(SetPackedRequest(C, "packed"));
  // The raw structure is written to the peer directory so openssl can sign it as attached content
  // with Carol's certificate and key.
  K.Peer->Write("t_crpro.bin", Bytes(reinterpret_cast<uint8_t*>(&C), reinterpret_cast<uint8_t*>(&C) + sizeof(C)));
  ASSERT_TRUE(K.Openssl("cms -sign -binary -nodetach -in t_crpro.bin -signer carol.pem -inkey carol.key "
                        "-outform DER -out t_crpro.p7")) << K.Error;
  const Bytes Signed = K.Read("t_crpro.p7");
  const std::string T = MimeEncodeBufferToAnsi(Signed.data(), static_cast<int32_t>(Signed.size()));
  TPublicKeyBlockFields F;
  // A block signed outside the engine, by a certificate under the known CA, reads back like one
  // the engine made.
  ASSERT_EQ(E.GetPublicKeyBlockByTransfer(T.c_str(), F), 0);
  EXPECT_EQ(F.Kind, TPublicKeyBlockKind::CrPro);
  EXPECT_EQ(F.Name, "Carol");
  EXPECT_EQ(F.Data, Str(Req));
  // The data read back is request text, not a certificate.
  EXPECT_TRUE(TMPro2xCryptoEngine::IsRequestText(F.Data));
}

TEST(MproTransferTexts, PemSectionsAndRequestTexts) {
  const std::string Cert = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----";
  const std::string Req = "-----BEGIN CERTIFICATE REQUEST-----\nMIIC\n-----END CERTIFICATE REQUEST-----";
  const struct {
    std::string Data;
    std::string Trimmed;
    bool Request;
  } kCases[] = {
      {"Bag Attributes\r\n" + Cert + "\r\ntrailer", Cert, false},
      {Req + "\n", Req, true},
      {"-----BEGIN NEW CERTIFICATE REQUEST-----\nx\n-----END NEW CERTIFICATE REQUEST-----",
       "-----BEGIN NEW CERTIFICATE REQUEST-----\nx\n-----END NEW CERTIFICATE REQUEST-----", true},
      {"-----BEGIN PKCS7-----\nx\n-----END PKCS7-----", "-----BEGIN PKCS7-----\nx\n-----END PKCS7-----", true},
      {"-----BEGIN X509 CRL-----\nx\n-----END X509 CRL-----", "-----BEGIN X509 CRL-----\nx\n-----END X509 CRL-----",
       false},
      {"-----BEGIN CERTIFICATE-----\nno end", "-----BEGIN CERTIFICATE-----\nno end", false},
      {std::string("\x30\x82\x01\x00", 4) + std::string(3, '\0') + Req, std::string("\x30\x82\x01\x00", 4) +
       std::string(3, '\0') + Req, false},
      {"", "", false},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Data);
    TPublicKeyBlockFields B;
    B.Data = C.Data;
    // TrimBlockToPem keeps the text from the BEGIN line through the END marker and drops lines
    // before and anything after, including a final line break; a section with no END marker is
    // left as it was.
    TMPro2xCryptoEngine::TrimBlockToPem(B);
    EXPECT_EQ(B.Data, C.Trimmed);
    // CERTIFICATE REQUEST, NEW CERTIFICATE REQUEST and PKCS7 sections count as requests;
    // CERTIFICATE, X509 CRL and empty text do not. The request after the DER bytes and zeros is
    // neither trimmed nor seen.
    EXPECT_EQ(TMPro2xCryptoEngine::IsRequestText(C.Data), C.Request) << "the text ends at its first zero";
  }
}

TEST_F(MproTransfers, SavedContentIsThePemSection) {
  const std::string Dir = "save" + std::to_string(GetCurrentProcessId());
  const std::wstring WDir = K.At(Dir);
  // The folder is named by process id, so runs do not meet each other's folder.
  ASSERT_TRUE(CreateDirectoryW(WDir.c_str(), nullptr));
  int32_t R = 0;
  const std::string Pem = Str(K.Read("carol.pem"));
  // The data begins with a junk line that saving must drop.
  const std::string T = Build(L"Carol", "junk before\r\n" + Pem, R);
  ASSERT_EQ(R, 0);
  // SaveTransferContent reads the transfer and writes only the PEM section under the given file
  // name.
  EXPECT_EQ(E.SaveTransferContent(WDir, T.c_str(), L"Tmp_cert.pem"), 0);
  const std::string Saved = Str(K.Read(Dir + "/Tmp_cert.pem"));
  EXPECT_EQ(Saved.substr(0, 27), "-----BEGIN CERTIFICATE-----");
  // The saved text is Carol's PEM minus its final line break.
  EXPECT_EQ(Saved + "\n", Pem) << "openssl ends its PEM with a line break";
  // A folder that does not exist gives -107.
  EXPECT_EQ(E.SaveTransferContent(WDir + L"\\missing", T.c_str(), L"x.pem"), -107);
  std::string Damaged = T;
  // One base64 character replaced by '*' breaks the text: the result is -101, and no file is left
  // behind.
  Damaged[Damaged.size() / 2] = '*';
  EXPECT_EQ(E.SaveTransferContent(WDir, Damaged.c_str(), L"bad.pem"), -101);
  EXPECT_EQ(GetFileAttributesW((WDir + L"\\bad.pem").c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteDirectoryRecursive(WDir, true);
}

// Damaged copies of a real transfer: the text, and the signed message under
// it. None crashes; a copy that is refused writes nothing into the folder and
// gives no report.
TEST_F(MproTransfers, DamagedTransfersNeverCrashOrWriteFiles) {
  // The certificate folder is pointed at a fresh empty folder, so any file a refused transfer
  // writes shows up there.
  const std::wstring Dir = K.At("fuzz" + std::to_string(GetCurrentProcessId()) + "\\");
  ASSERT_TRUE(CreateDirectoryW(Dir.c_str(), nullptr));
  E.Set(kMpCertDir, Dir);
  int32_t R = 0;
  const std::string T = Build(L"Carol", Str(K.Read("pub/carol.cer")), R);
  ASSERT_EQ(R, 0);
  std::vector<uint8_t> Der;
  MimeDecodeToBytes(T, Der);
  // The fixed seed makes every run use the same damaged copies.
  std::mt19937 Rng(20261215);
  int Accepted = 0;
  for (int I = 0; I < 160; ++I) {
    std::string Copy;
    // I % 4 picks the damage, so each of the four kinds gets 40 of the 160 copies.
    switch (I % 4) {
      case 0: {  // bytes of the signed message changed
        std::vector<uint8_t> D = Der;
        // Each XOR with 1 to 255 changes its byte; one to four are done, possibly on the same
        // byte.
        for (int N = 1 + static_cast<int>(Rng() % 4); N > 0; --N) D[Rng() % D.size()] ^= static_cast<uint8_t>(1 + Rng() % 255);
        Copy = MimeEncodeBufferToAnsi(D.data(), static_cast<int32_t>(D.size()));
        break;
      }
      case 1: {  // the signed message cut short
        // The length is 0 up to the size minus one, so the message is always shorter.
        Copy = MimeEncodeBufferToAnsi(Der.data(), static_cast<int32_t>(Rng() % Der.size()));
        break;
      }
      case 2: {  // characters of the text changed
        Copy = T;
        // The new character is 1 to 255, never zero, so c_str keeps the text's full length.
        Copy[Rng() % Copy.size()] = static_cast<char>(1 + Rng() % 255);
        break;
      }
      default: {  // the text cut short
        Copy = T.substr(0, Rng() % T.size());
        break;
      }
    }
    SCOPED_TRACE(I);
    TPublicKeyBlockFields F;
    const int32_t Read = E.GetPublicKeyBlockByTransfer(Copy.c_str(), F);
    if (Read == 0) {
      ++Accepted;
      // Even an accepted copy never yields more data than the 8192-byte field.
      EXPECT_LE(F.Data.size(), 8192u);
      continue;
    }
    // A refused copy must fail in IncludePublicKeyTransfer and GetReportByTransfer with the same
    // code GetPublicKeyBlockByTransfer gave.
    EXPECT_EQ(E.IncludePublicKeyTransfer(Copy.data()), Read);
    // The report buffer is filled with '#', so any write shows in its first character.
    std::vector<wchar_t> Report(8449, L'#');
    EXPECT_EQ(E.GetReportByTransfer(Copy.data(), Report.data()), Read);
    EXPECT_EQ(Report[0], L'#') << "no report of a refused transfer";
    std::vector<std::wstring> Files;
    FindFilesByMasks(Dir, L"*.*", Files, false, false);
    // The message, and Files[0] in it, is evaluated only when the assertion fails, and Files is
    // then not empty.
    ASSERT_TRUE(Files.empty()) << "a refused transfer wrote " << WideToAnsi(Files[0]);
  }
  // At most 39 of the 160 copies may be accepted.
  EXPECT_LT(Accepted, 40) << "most damaged copies are refused";
  DeleteDirectoryRecursive(Dir, true);
}

}  // namespace
