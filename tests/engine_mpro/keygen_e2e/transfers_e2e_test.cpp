// Public-key transfers of engine_mpro.dll through its exports over the
// toolkit stand-in: stored certificates, files and buffers made into signed
// transfers (openssl verifies the signature and reads the block), transfers
// read back (name, content, saved file, certificate-and-request match),
// the device variant of the block, data over the block's field refused, and
// damaged transfers and blocks refused without a crash.
#include <algorithm>
#include <random>

#include "MproTransferHost.h"

namespace {

using namespace mprotransfer;

// The name and data fields of a Message-PRO block as openssl took it off.
struct TBlockView {
  std::string Name;
  int32_t Length = -1;
  Bytes Data;
};
TBlockView ViewOf(const Bytes& Block, size_t At = 0) {
  TBlockView V;
  if (Block.size() < At + PKB_MPRO1_SIZE) return V;
  V.Name = std::string(reinterpret_cast<const char*>(Block.data() + At));
  std::memcpy(&V.Length, Block.data() + At + 256, 4);
  if (V.Length >= 0 && V.Length <= PKB_MPRO1_DATA_SIZE)
    V.Data.assign(Block.begin() + static_cast<ptrdiff_t>(At + 260),
                  Block.begin() + static_cast<ptrdiff_t>(At + 260 + static_cast<size_t>(V.Length)));
  return V;
}

class MproTransfers : public MproTransferTest {};

// A stored certificate as a transfer: openssl verifies Alice's signature and
// finds the 8452-byte block with the UID and the certificate; the engine reads
// the UID and the content back.
TEST_F(MproTransfers, StoredCertificateTransferReadsBack) {
  int32_t R = -1;
  const std::string T = TransferOf(E, L"Carol", R);
  ASSERT_EQ(R, 0) << ErrorText(R);
  ASSERT_FALSE(T.empty());
  EXPECT_LT(T.size(), static_cast<size_t>(kTransferSize));
  EXPECT_EQ(T.find_first_of("\r\n"), std::string::npos) << "one line of base64";

  const Bytes Block = SignedContent(T, "carol_transfer");
  ASSERT_EQ(Block.size(), static_cast<size_t>(PKB_MPRO1_SIZE)) << K.Error;
  const TBlockView V = ViewOf(Block);
  EXPECT_EQ(V.Name, "Carol");
  EXPECT_EQ(V.Data, FileBytes(K.PubDir + L"carol.cer"));

  EXPECT_EQ(UIDOf(E, T, R), L"Carol");
  EXPECT_EQ(R, 0);
  EXPECT_EQ(ContentOf(E, T, R), FileBytes(K.PubDir + L"carol.cer")) << "DER data is given back whole";
  EXPECT_EQ(R, 0);

  // The own certificate under the own UID.
  std::string Self(kTransferSize, '\0');
  ASSERT_EQ(Host.Call<int32_t>("ExcludeSelfPublicKeyTransfer", E, Self.data()), 0);
  Self.resize(std::strlen(Self.c_str()));
  EXPECT_EQ(UIDOf(E, Self, R), L"Alice");
  EXPECT_EQ(ContentOf(E, Self, R), FileBytes(K.AliceCert));

  // A UID the store does not hold: the binding's code, nothing written.
  std::string None(kTransferSize, '#');
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyTransfer", E, L"Nobody", None.data()), 134);
  EXPECT_EQ(None[0], '#');
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyTransfer", E, L"", None.data()), -101);
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyTransfer", E, L"Carol", static_cast<char*>(nullptr)), -101);
}

// ExportObject type 6 answers the size for a null buffer, refuses a short
// buffer with the needed size, and gives PEM content cut to its section.
TEST_F(MproTransfers, TransferContentSizesAndPemSection) {
  const std::string Pem = "junk before\r\n" + Text(K.Read("carol.pem")) + "trailing junk\r\n";
  int32_t R = -1;
  std::string T = TransferOfBuffer(E, BytesOf(Pem), R);
  ASSERT_EQ(R, 0) << ErrorText(R);
  EXPECT_EQ(UIDOf(E, T, R), L"Carol") << "a certificate buffer is named by its UID";

  int32_t Size = 0;
  ASSERT_EQ(Host.Call<int32_t>("ExportObject", E, 6, static_cast<void*>(T.data()), 0, 0,
                               static_cast<void*>(nullptr), &Size),
            0);
  const std::string Section = Text(NoTrailingBreaks(K.Read("carol.pem")));
  EXPECT_GE(Size, static_cast<int32_t>(Section.size()));
  EXPECT_LE(Size, static_cast<int32_t>(Section.size()) + 2);
  Bytes Small(static_cast<size_t>(Size), 0xEE);
  int32_t Short = Size - 1;
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 6, static_cast<void*>(T.data()), 0, 0,
                               static_cast<void*>(Small.data()), &Short),
            -101);
  EXPECT_EQ(Short, Size);
  EXPECT_EQ(Small[0], 0xEE) << "nothing copied";
  EXPECT_EQ(Text(NoTrailingBreaks(ContentOf(E, T, R))), Section);

  // Type 16 sizes: null buffer and a buffer below the transfer size.
  int32_t Need = 0;
  Bytes Cert = FileBytes(K.PubDir + L"carol.cer");
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 16, static_cast<void*>(Cert.data()), static_cast<int32_t>(Cert.size()),
                               0, static_cast<void*>(nullptr), &Need),
            0);
  EXPECT_EQ(Need, kTransferSize);
  std::string Out(kTransferSize, '#');
  Need = kTransferSize - 1;
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 16, static_cast<void*>(Cert.data()), static_cast<int32_t>(Cert.size()),
                               0, static_cast<void*>(Out.data()), &Need),
            -101);
  EXPECT_EQ(Need, kTransferSize);
  EXPECT_EQ(Out[0], '#');
}

// Files and buffers: a request is named "Certificate Request"; data of up to
// the block's 8192 bytes travels whole, one byte more is refused (never cut).
TEST_F(MproTransfers, FilesAndBuffersUpToTheDataField) {
  int32_t R = -1;
  const std::string Req = TransferOfFile(E, K.At("alice.req"), R);
  ASSERT_EQ(R, 0) << ErrorText(R);
  EXPECT_EQ(UIDOf(E, Req, R), L"Certificate Request");
  EXPECT_EQ(NoTrailingBreaks(ContentOf(E, Req, R)), NoTrailingBreaks(K.Read("alice.req")));
  const std::string Cert = TransferOfFile(E, K.PubDir + L"carol.cer", R);
  ASSERT_EQ(R, 0);
  EXPECT_EQ(UIDOf(E, Cert, R), L"Carol");

  // Files: exactly 8192 bytes pass; 8193 bytes, an empty file and a missing
  // file give -107.
  const std::wstring Big = K.At("big_" + std::to_string(GetCurrentProcessId()) + ".bin");
  Bytes Data(PKB_MPRO1_DATA_SIZE);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>('A' + I % 26);
  const struct {
    size_t Size;
    int32_t Want;
  } kFiles[] = {{PKB_MPRO1_DATA_SIZE, 0}, {PKB_MPRO1_DATA_SIZE + 1, -107}, {8452, -107}, {0, -107}};
  for (const auto& F : kFiles) {
    SCOPED_TRACE(F.Size);
    Bytes D(F.Size, 'x');
    std::copy(Data.begin(), Data.begin() + static_cast<ptrdiff_t>(std::min(F.Size, Data.size())), D.begin());
    HANDLE H = CreateFileW(Big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD W = 0;
    if (!D.empty()) WriteFile(H, D.data(), static_cast<DWORD>(D.size()), &W, nullptr);
    CloseHandle(H);
    const std::string T = TransferOfFile(E, Big, R);
    EXPECT_EQ(R, F.Want);
    if (F.Want == 0) {
      EXPECT_EQ(ContentOf(E, T, R), D);
      EXPECT_EQ(UIDOf(E, T, R), L"Certificate Request");
    } else {
      EXPECT_TRUE(T.empty()) << "nothing written";
    }
  }
  DeleteFileW(Big.c_str());
  TransferOfFile(E, K.At("missing.cer"), R);
  EXPECT_EQ(R, -107);

  // Buffers (type 16): 8192 bytes pass, 8193 bytes are refused with -102.
  TransferOfBuffer(E, Data, R);
  EXPECT_EQ(R, 0);
  Data.push_back('!');
  TransferOfBuffer(E, Data, R);
  EXPECT_EQ(R, -102);
  EXPECT_NE(ErrorText(-102).find("ExportTransferByBuffer"), std::string::npos) << ErrorText(-102);
}

// SavePublicKeyFromTransfer writes the content, cut to PEM, as Tmp_cert.pem;
// CertAndRequestTransferMatch pairs Alice's certificate with her request.
TEST_F(MproTransfers, SaveAndMatch) {
  int32_t R = -1;
  std::string Req = TransferOfFile(E, K.At("alice.req"), R);
  ASSERT_EQ(R, 0);
  const std::wstring Out = mprotest::NewTempFolder(L"save");
  ASSERT_EQ(Host.Call<int32_t>("SavePublicKeyFromTransfer", E, Out.c_str(), Req.data()), 0);
  EXPECT_EQ(NoTrailingBreaks(FileBytes(Out + L"Tmp_cert.pem")), NoTrailingBreaks(K.Read("alice.req")));

  std::string AliceCert(kTransferSize, '\0');
  ASSERT_EQ(Host.Call<int32_t>("ExcludeSelfPublicKeyTransfer", E, AliceCert.data()), 0);
  std::string CarolCert = TransferOf(E, L"Carol", R);
  LongBool Match = -7;
  EXPECT_EQ(Host.Call<int32_t>("CertAndRequestTransferMatch", E, AliceCert.data(), Req.data(), &Match), 0);
  EXPECT_NE(Match, 0);
  // Another key: no match (the toolkit reports it with its code).
  Match = -7;
  Host.Call<int32_t>("CertAndRequestTransferMatch", E, CarolCert.data(), Req.data(), &Match);
  EXPECT_EQ(Match, 0);
  std::string Junk = "not a transfer";
  EXPECT_NE(Host.Call<int32_t>("CertAndRequestTransferMatch", E, Junk.data(), Req.data(), &Match), 0);
}

// "Use hardware digest" on: the signed content is the 8708-byte device
// block, its first 89 bytes the display header and zeros up to 256; read
// back it gives the same name and data as the plain block.
TEST_F(MproTransfers, HardwareDigestBlockCarriesTheDisplayHeader) {
  Engine Device = AliceEngine();
  Host.SetParam(Device, pHardwareDigest, L"1");
  Bytes Cert = FileBytes(K.PubDir + L"carol.cer");
  int32_t R = -1;
  const std::string T = TransferOfBuffer(Device, Cert, R);
  ASSERT_EQ(R, 0) << mprotest::Narrow(Host.ErrorText(Device, R));
  const Bytes Block = SignedContent(T, "device_transfer");
  ASSERT_EQ(Block.size(), static_cast<size_t>(PKB_VISUAL_SIZE)) << K.Error;
  EXPECT_TRUE(std::equal(PublicKeyDisplayHeader, PublicKeyDisplayHeader + PKB_DISPLAY_HEADER_LENGTH, Block.begin()));
  EXPECT_TRUE(std::all_of(Block.begin() + PKB_DISPLAY_HEADER_LENGTH, Block.begin() + PKB_DISPLAY_HEADER_SIZE,
                          [](uint8_t B) { return B == 0; }));
  const TBlockView V = ViewOf(Block, PKB_DISPLAY_HEADER_SIZE);
  EXPECT_EQ(V.Name, "Carol");
  EXPECT_EQ(V.Data, Cert);
  // Either engine object reads it.
  EXPECT_EQ(UIDOf(E, T, R), L"Carol");
  EXPECT_EQ(ContentOf(E, T, R), Cert);
  EXPECT_EQ(UIDOf(Device, T, R), L"Carol");
}

// Blocks that openssl signs (as another party's software would): each
// layout is read by its length; a length field that breaks its block is
// refused with -101; transfers that are not base64, not signed, or signed by
// an unknown party are refused.
TEST_F(MproTransfers, PeerBlocksAndDamagedTransfers) {
  const Bytes Cert = FileBytes(K.PubDir + L"carol.cer");
  TMPro1PublicKeyBlock M{};
  ASSERT_TRUE(BuildMPro1PublicKeyBlock("Peer One", Cert.data(), static_cast<int32_t>(Cert.size()), M));
  TCrProPublicKeyBlock C{};
  ASSERT_TRUE(BuildCrProPublicKeyBlock("Peer Two", "peer.cer", Cert.data(), static_cast<int32_t>(Cert.size()), C));
  TVisualPublicKeyBlock V{};
  ASSERT_TRUE(BuildVisualPublicKeyBlock("Peer Three", Cert.data(), static_cast<int32_t>(Cert.size()), V));

  auto Prefix = [](Bytes B, size_t N) {
    B.resize(N);
    return B;
  };
  auto WithLength = [](Bytes B, size_t At, int32_t Length) {
    std::memcpy(B.data() + At, &Length, 4);
    return B;
  };
  const struct {
    const char* Tag;
    Bytes Content;
    int32_t Want;
    const wchar_t* Name;
  } kBlocks[] = {
      {"mpro1", BlockBytes(M), 0, L"Peer One"},
      {"crpro", BlockBytes(C), 0, L"Peer Two"},
      {"visual", BlockBytes(V), 0, L"Peer Three"},
      {"mpro1_over_field", WithLength(BlockBytes(M), 256, PKB_MPRO1_DATA_SIZE + 1), -101, nullptr},
      {"mpro1_negative", WithLength(BlockBytes(M), 256, -5), -101, nullptr},
      {"crpro_over_field", WithLength(BlockBytes(C), 512, PKB_CRPRO_DATA_SIZE + 1), -101, nullptr},
      {"visual_over_field", WithLength(BlockBytes(V), 512, PKB_MPRO1_DATA_SIZE + 1), -101, nullptr},
      // A short content whose length field reaches past what was received.
      {"short", WithLength(Prefix(BlockBytes(M), 400), 256, 1000), -101, nullptr},
  };
  for (const auto& Row : kBlocks) {
    SCOPED_TRACE(Row.Tag);
    const std::string T = PeerTransfer(Row.Content, Row.Tag);
    ASSERT_FALSE(T.empty()) << K.Error;
    int32_t R = -1;
    const std::wstring UID = UIDOf(E, T, R);
    EXPECT_EQ(R, Row.Want);
    const Bytes Data = ContentOf(E, T, R);
    EXPECT_EQ(R, Row.Want);
    if (Row.Want == 0) {
      EXPECT_EQ(UID, Row.Name);
      EXPECT_EQ(Data, Cert);
    }
  }

  // Not base64, a signature over other content, an unknown signer (Eve's CA
  // is not in the CA folder), and no signature at all.
  std::string Good = PeerTransfer(BlockBytes(M), "good");
  Bytes Tampered = Unbase64(Good);
  const size_t At = Text(Tampered).find("Peer One");
  ASSERT_NE(At, std::string::npos);
  Tampered[At] = 'Q';
  K.Peer->Write("eve_block.bin", BlockBytes(M));
  ASSERT_TRUE(K.Openssl("cms -sign -binary -nodetach -in eve_block.bin -signer eve.pem -inkey eve.key -outform DER -out eve_block.p7"));
  const struct {
    const char* Tag;
    std::string Transfer;
  } kRefused[] = {
      {"empty", ""},
      {"not base64", "!!!! not base64 at all ****"},
      {"tampered", Base64(Tampered)},
      {"unknown signer", Base64(K.Read("eve_block.p7"))},
      {"unsigned block", Base64(BlockBytes(M))},
  };
  for (const auto& Row : kRefused) {
    SCOPED_TRACE(Row.Tag);
    int32_t R = 0;
    UIDOf(E, Row.Transfer, R);
    EXPECT_NE(R, 0);
    ContentOf(E, Row.Transfer, R);
    EXPECT_NE(R, 0);
    const std::wstring Out = mprotest::NewTempFolder(L"refused");
    std::string T = Row.Transfer;
    EXPECT_NE(Host.Call<int32_t>("SavePublicKeyFromTransfer", E, Out.c_str(), T.data()), 0);
    EXPECT_TRUE(FileNames(Out).empty()) << "nothing written";
  }
  std::vector<wchar_t> UID(800);
  EXPECT_EQ(Host.Call<int32_t>("GetUIDByPublicKeyTransfer", E, Good.data(), static_cast<wchar_t*>(nullptr)), -101);
  EXPECT_EQ(Host.Call<int32_t>("GetUIDByPublicKeyTransfer", E, static_cast<char*>(nullptr), UID.data()), -101);
}

// Seeded damage over real transfers (base64 text and the signed message
// inside): never a crash, never a write past the host's buffers, and a
// success only with the original name.
TEST_F(MproTransfers, SeededDamageNeverCrashes) {
  int32_t R = -1;
  const std::string Plain = TransferOf(E, L"Carol", R);
  ASSERT_EQ(R, 0);
  const Bytes Signed = Unbase64(Plain);
  std::mt19937 Rng(15122026);
  for (int Round = 0; Round < 40; ++Round) {
    std::string T;
    if (Round % 2 == 0) {
      T = Plain;
      const int Edits = 1 + static_cast<int>(Rng() % 4);
      for (int I = 0; I < Edits; ++I) T[Rng() % T.size()] = static_cast<char>("AZaz09+/=!\x80"[Rng() % 11]);
      if (Rng() % 3 == 0) T.resize(Rng() % T.size());
    } else {
      Bytes D = Signed;
      const int Edits = 1 + static_cast<int>(Rng() % 6);
      for (int I = 0; I < Edits; ++I) D[Rng() % D.size()] = static_cast<uint8_t>(Rng());
      if (Rng() % 3 == 0) D.resize(1 + Rng() % D.size());
      T = Base64(D);
    }
    const std::wstring UID = UIDOf(E, T, R);
    if (R == 0) {
      EXPECT_EQ(UID, L"Carol") << Round;
    }
    ContentOf(E, T, R);
    LongBool Match = 0;
    std::string Copy = T;
    Host.Call<int32_t>("CertAndRequestTransferMatch", E, Copy.data(), Copy.data(), &Match);
  }
}

}  // namespace
