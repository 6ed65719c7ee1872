// Public-key transfer blocks: byte-exact layouts, build -> read round trips,
// the committed fixtures, refused length fields, and a seeded damage loop whose
// inputs end right before an inaccessible page, so any read past the received
// bytes crashes the test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "PubKeyTransfer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a path on drive Z: from the TRANSFER_FIXTURES directory, turning each '/' into '\\', then
// appends Name one char at a time as wide chars, so only ASCII names map correctly. A file that
// can't be opened gives an empty vector, and a short read trims the vector to the bytes actually
// read, so callers check the size to detect a missing or damaged fixture.
Bytes ReadFixture(const char* Name) {
  std::wstring Path = L"Z:";
  for (const char* P = TRANSFER_FIXTURES; *P; ++P) Path += (*P == '/') ? L'\\' : static_cast<wchar_t>(*P);
  Path += L'\\';
  for (const char* P = Name; *P; ++P) Path += static_cast<wchar_t>(*P);
  Bytes Data;
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return Data;
  LARGE_INTEGER Size{};
  GetFileSizeEx(H, &Size);
  Data.resize(static_cast<size_t>(Size.QuadPart));
  DWORD Read = 0;
  if (!Data.empty()) ReadFile(H, Data.data(), static_cast<DWORD>(Data.size()), &Read, nullptr);
  CloseHandle(H);
  Data.resize(Read);
  return Data;
}

// Copies the object representation of Block, sizeof(T) bytes, so the layout tests see every byte a
// transfer would carry, zero fill included.
template <typename T>
Bytes BytesOf(const T& Block) {
  const auto* P = reinterpret_cast<const uint8_t*>(&Block);
  return Bytes(P, P + sizeof(T));
}

// Half-open range [From, To); an empty range gives true.
bool AllZero(const Bytes& B, size_t From, size_t To) {
  for (size_t i = From; i < To; ++i)
    if (B[i] != 0) return false;
  return true;
}

// memcpy reads a native-order int32 at any offset without an unaligned access; Offset + 4 must not
// pass B.size().
int32_t Int32At(const Bytes& B, size_t Offset) {
  int32_t V;
  std::memcpy(&V, B.data() + Offset, 4);
  return V;
}

// Bytes placed so that the last one is the last byte before a no-access page.
class GuardedBytes {
 public:
  // Reserves and commits Reserve_ plus one page as read/write in one call, then turns that last
  // page into no-access; if the allocation fails Base_ stays null and Ok() reports false.
  GuardedBytes() {
    SYSTEM_INFO Si;
    GetSystemInfo(&Si);
    Page_ = Si.dwPageSize;
    // With 4096-byte pages this gives 32768 usable bytes.
    Reserve_ = 8 * Page_;  // room for the largest block (13828 bytes) and more
    Base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, Reserve_ + Page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD Old;
    if (Base_) VirtualProtect(Base_ + Reserve_, Page_, PAGE_NOACCESS, &Old);
  }
  ~GuardedBytes() {
    if (Base_) VirtualFree(Base_, 0, MEM_RELEASE);
  }
  bool Ok() const { return Base_ != nullptr; }
  // A pointer to a copy of B that ends at the guard page.
  const uint8_t* Place(const Bytes& B) {
    // Every input the tests build is at most 13829 bytes, well below the reserve.
    if (B.size() > Reserve_) return nullptr;
    // Right-aligns the copy: 100 bytes start at Base_ + Reserve_ - 100, so the byte after the last
    // one is the first guarded byte. An empty input returns the guard page's own address, where
    // any read faults.
    uint8_t* P = Base_ + Reserve_ - B.size();
    if (!B.empty()) std::memcpy(P, B.data(), B.size());
    return P;
  }

 private:
  size_t Page_ = 0, Reserve_ = 0;
  uint8_t* Base_ = nullptr;
};

// PEM-shaped text with CRLF line ends, eight lines in all; it serves as block data and must come
// back byte for byte.
const std::string CertPem = [] {
  std::string S = "-----BEGIN CERTIFICATE-----\r\n";
  for (int i = 0; i < 6; ++i) S += "MIIBszCCAVmgAwIBAgIUQmxvY2tGaXh0dXJlQ2VydGlmaWNhdGUwCgYIKoZIzj0E\r\n";
  S += "AwIwEjEQMA4GA1UEAwwHdGVzdC1jYTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDE=\r\n";
  S += "-----END CERTIFICATE-----\r\n";
  return S;
}();

// 266 bytes: a fixed 10-byte lead, then every byte value from 0 to 255 once, so data holding zeros
// and high bytes must survive build and read unchanged.
const std::string RequestDer = [] {
  // The explicit length keeps the embedded zero byte inside the string instead of ending it there.
  std::string S("\x30\x82\x01\x10\x30\x81\xB7\x02\x01\x00", 10);
  for (int i = 0; i < 256; ++i) S += static_cast<char>(i);
  return S;
}();

// 20 copies of a 76-character line give 1520 bytes, well inside the 10240-byte packed-request
// field.
const std::string Packed = [] {
  std::string S;
  for (int i = 0; i < 20; ++i) S += "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB";
  return S;
}();

// "Иванов И.И." in code page 1251.
const std::string IvanovCp1251 = "\xc8\xe2\xe0\xed\xee\xe2 \xc8.\xc8.";

}  // namespace

// Offsets traced from the asserts: name 0..255, file name 256..511, int32 data length at 512 (3
// here, so B[512] is 3 and 513..515 are zero), data 516..3587 (3072 bytes), packed request
// 3588..13827 (10240 bytes); 3588 + 10240 = 13828, the block size.
TEST(PublicKeyBlockLayout, CrProFieldsAtTheirOffsets) {
  TCrProPublicKeyBlock Block;
  ASSERT_TRUE(BuildCrProPublicKeyBlock("UID1", "UID1.cer", "ABC", 3, Block));
  ASSERT_TRUE(SetPackedRequest(Block, "PK"));
  const Bytes B = BytesOf(Block);
  ASSERT_EQ(B.size(), 13828u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&B[0]), 4), "UID1");
  EXPECT_TRUE(AllZero(B, 4, 256));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&B[256]), 8), "UID1.cer");
  EXPECT_TRUE(AllZero(B, 264, 512));
  EXPECT_EQ(B[512], 3);
  EXPECT_TRUE(AllZero(B, 513, 516));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&B[516]), 3), "ABC");
  EXPECT_TRUE(AllZero(B, 519, 3588));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&B[3588]), 2), "PK");
  EXPECT_TRUE(AllZero(B, 3590, 13828));
}

// A Visual block is a 256-byte display header followed by a whole MPro1 block, 256 + 8452 = 8708;
// the MPro1 block holds the name at 0..255, an int32 length at 256 and data at 260..8451 (8192
// bytes).
TEST(PublicKeyBlockLayout, MPro1AndVisualFieldsAtTheirOffsets) {
  TVisualPublicKeyBlock Visual;
  ASSERT_TRUE(BuildVisualPublicKeyBlock("UID2", "\x01\x02", 2, Visual));
  const Bytes V = BytesOf(Visual);
  ASSERT_EQ(V.size(), 8708u);
  // The display header as the device shows it, then zeros.
  const uint8_t Lead[10] = {0x01, 0x00, 0x02, 0x35, 0x35, 0x02, 0x00, 0x01, 0xff, 0xf1};
  EXPECT_EQ(std::memcmp(V.data(), Lead, 10), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&V[12]), 17), "\xc7\xe0\xef\xf0\xee\xf1 \xed\xe0 \xef\xee\xe4\xef\xe8\xf1\xfc");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&V[73]), 13), std::string("\xf5\x00\x0a\xcf\xee\xe4\xef\xe8\xf1\xe0\xf2\xfc\x3f", 13));
  // Three fixed bytes close the header; the rest of its 256 bytes stays zero.
  EXPECT_EQ(V[86], 0xff);
  EXPECT_EQ(V[87], 0x21);
  EXPECT_EQ(V[88], 0xab);
  EXPECT_TRUE(AllZero(V, 89, 256));
  // The Message-PRO block behind it.
  TMPro1PublicKeyBlock Plain;
  ASSERT_TRUE(BuildMPro1PublicKeyBlock("UID2", "\x01\x02", 2, Plain));
  const Bytes M = BytesOf(Plain);
  ASSERT_EQ(M.size(), 8452u);
  // Past the 256-byte header the Visual block equals the standalone MPro1 block byte for byte.
  EXPECT_EQ(Bytes(V.begin() + 256, V.end()), M);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&M[0]), 4), "UID2");
  EXPECT_TRUE(AllZero(M, 4, 256));
  EXPECT_EQ(Int32At(M, 256), 2);
  EXPECT_EQ(M[260], 1);
  EXPECT_EQ(M[261], 2);
  EXPECT_TRUE(AllZero(M, 262, 8452));
}

// Names over 255 bytes are cut so a zero always ends the 256-byte field; the data length must lie
// in 0..field size (3072 for CrPro, 8192 for MPro1 and Visual), and null data is accepted only
// with length 0.
TEST(PublicKeyBlockBuild, NamesCutTo255AndDataBoundedByField) {
  const std::string Long(300, 'N');
  TCrProPublicKeyBlock C;
  ASSERT_TRUE(BuildCrProPublicKeyBlock(Long, Long, nullptr, 0, C));
  EXPECT_EQ(std::string(C.Name, BoundedTextLength(C.Name, 256, 256)), std::string(255, 'N'));
  EXPECT_EQ(C.Name[255], 0);
  EXPECT_EQ(C.FileName[255], 0);

  const std::string Full(3072, 'D');
  EXPECT_TRUE(BuildCrProPublicKeyBlock("U", "U.cer", Full.data(), 3072, C));
  EXPECT_FALSE(BuildCrProPublicKeyBlock("U", "U.cer", Full.data(), -1, C));
  const std::string Over(8193, 'D');
  // 3073 is one past the 3072-byte field, refused even though the source holds 8193 bytes.
  EXPECT_FALSE(BuildCrProPublicKeyBlock("U", "U.cer", Over.data(), 3073, C));
  EXPECT_TRUE(AllZero(BytesOf(C), 0, sizeof(C)));  // a refused build leaves no data behind
  EXPECT_FALSE(BuildCrProPublicKeyBlock("U", "U.cer", nullptr, 5, C));

  TMPro1PublicKeyBlock M;
  EXPECT_TRUE(BuildMPro1PublicKeyBlock("U", Over.data(), 8192, M));
  EXPECT_FALSE(BuildMPro1PublicKeyBlock("U", Over.data(), 8193, M));
  TVisualPublicKeyBlock V;
  EXPECT_FALSE(BuildVisualPublicKeyBlock("U", Over.data(), 8193, V));

  ASSERT_TRUE(BuildCrProPublicKeyBlock("U", "U.cer", nullptr, 0, C));
  // 10239 characters plus the closing zero exactly fill the 10240-byte field; 10240 characters
  // leave no room for the zero and are refused.
  EXPECT_TRUE(SetPackedRequest(C, std::string(10239, 'P')));
  EXPECT_EQ(C.PackedRequest[10239], 0);
  EXPECT_FALSE(SetPackedRequest(C, std::string(10240, 'Q')));
  EXPECT_EQ(C.PackedRequest[0], 'P');  // unchanged by the refused text
}

// All three reads pass CrPro as the fallback, yet the MPro1 and Visual blocks come back with their
// own kind; the fallback matters for shorter content, as the length-field test shows.
TEST(PublicKeyBlockRead, RoundTripOfEachLayout) {
  TCrProPublicKeyBlock C;
  ASSERT_TRUE(BuildCrProPublicKeyBlock("NEWUSER01", "new.req", RequestDer.data(),
                                       static_cast<int32_t>(RequestDer.size()), C));
  ASSERT_TRUE(SetPackedRequest(C, Packed));
  TPublicKeyBlockFields F;
  ASSERT_EQ(ReadPublicKeyContent(&C, sizeof(C), TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::None);
  EXPECT_EQ(F.Kind, TPublicKeyBlockKind::CrPro);
  EXPECT_EQ(F.Name, "NEWUSER01");
  EXPECT_EQ(F.FileName, "new.req");
  EXPECT_EQ(F.Data, RequestDer);
  EXPECT_EQ(F.PackedRequest, Packed);

  TMPro1PublicKeyBlock M;
  ASSERT_TRUE(BuildMPro1PublicKeyBlock(IvanovCp1251, CertPem.data(), static_cast<int32_t>(CertPem.size()), M));
  // F is reused from the CrPro read, so the empty FileName below shows that a read clears fields
  // the layout lacks.
  ASSERT_EQ(ReadPublicKeyContent(&M, sizeof(M), TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::None);
  EXPECT_EQ(F.Kind, TPublicKeyBlockKind::MPro1);
  EXPECT_EQ(F.Name, IvanovCp1251);
  EXPECT_EQ(F.Data, CertPem);
  EXPECT_TRUE(F.FileName.empty());

  // The device block gives the same name and data as the block it holds.
  TVisualPublicKeyBlock V;
  ASSERT_TRUE(BuildVisualPublicKeyBlock(IvanovCp1251, CertPem.data(), static_cast<int32_t>(CertPem.size()), V));
  TPublicKeyBlockFields FV;
  ASSERT_EQ(ReadPublicKeyContent(&V, sizeof(V), TPublicKeyBlockKind::CrPro, FV), TPublicKeyBlockError::None);
  EXPECT_EQ(FV.Kind, TPublicKeyBlockKind::Visual);
  EXPECT_EQ(FV.Name, F.Name);
  EXPECT_EQ(FV.Data, F.Data);
}

// The committed fixtures, written by an independent writer: each reads to the
// expected fields, and building from those fields gives the fixture back.
TEST(PublicKeyBlockFixtures, ReadAndRebuildByteExact) {
  // Each case gives the fixture's exact size and the fields expected from it; an empty FileName or
  // Packed means the block carries none.
  struct Case {
    const char* File;
    size_t Size;
    TPublicKeyBlockKind Kind;
    std::string Name, FileName, Data, Packed;
  };
  const Case Cases[] = {
      {"crpro_cert.bin", 13828, TPublicKeyBlockKind::CrPro, IvanovCp1251, IvanovCp1251 + ".cer", CertPem, ""},
      {"crpro_request.bin", 13828, TPublicKeyBlockKind::CrPro, "NEWUSER01", "new.req", RequestDer, Packed},
      {"mpro1_cert.bin", 8452, TPublicKeyBlockKind::MPro1, "PETROV01", "", CertPem, ""},
      {"visual_cert.bin", 8708, TPublicKeyBlockKind::Visual, "PETROV01", "", CertPem, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.File);
    const Bytes B = ReadFixture(C.File);
    ASSERT_EQ(B.size(), C.Size) << "fixture missing or of the wrong size";
    TPublicKeyBlockFields F;
    ASSERT_EQ(ReadPublicKeyContent(B.data(), B.size(), TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::None);
    EXPECT_EQ(F.Kind, C.Kind);
    EXPECT_EQ(F.Name, C.Name);
    EXPECT_EQ(F.FileName, C.FileName);
    EXPECT_EQ(F.Data, C.Data);
    EXPECT_EQ(F.PackedRequest, C.Packed);
    // Rebuilding from the fields just read must reproduce every byte of the fixture, zero fill
    // included, so the builders and the independent writer agree exactly.
    const int32_t Len = static_cast<int32_t>(F.Data.size());
    Bytes Rebuilt;
    if (C.Kind == TPublicKeyBlockKind::CrPro) {
      TCrProPublicKeyBlock Blk;
      ASSERT_TRUE(BuildCrProPublicKeyBlock(F.Name, F.FileName, F.Data.data(), Len, Blk));
      ASSERT_TRUE(SetPackedRequest(Blk, F.PackedRequest));
      Rebuilt = BytesOf(Blk);
    } else if (C.Kind == TPublicKeyBlockKind::MPro1) {
      TMPro1PublicKeyBlock Blk;
      ASSERT_TRUE(BuildMPro1PublicKeyBlock(F.Name, F.Data.data(), Len, Blk));
      Rebuilt = BytesOf(Blk);
    } else {
      TVisualPublicKeyBlock Blk;
      ASSERT_TRUE(BuildVisualPublicKeyBlock(F.Name, F.Data.data(), Len, Blk));
      Rebuilt = BytesOf(Blk);
    }
    EXPECT_EQ(Rebuilt, B);
  }
}

// Length fields are outside input: negative, larger than the field, or
// reaching past the bytes received refuse the block.
TEST(PublicKeyBlockRead, LengthFieldsChecked) {
  const Bytes Crpro = ReadFixture("crpro_cert.bin");
  const Bytes Mpro = ReadFixture("mpro1_cert.bin");
  const Bytes Visual = ReadFixture("visual_cert.bin");
  ASSERT_EQ(Crpro.size(), 13828u);
  ASSERT_EQ(Mpro.size(), 8452u);
  ASSERT_EQ(Visual.size(), 8708u);
  // Each case writes Length at LengthOffset (512 for CrPro and for Visual, which is 256 header
  // bytes plus the MPro1 offset 256), optionally cuts the copy to Keep bytes, and reads it with
  // Fallback.
  struct Case {
    const Bytes* Source;
    size_t LengthOffset;
    int32_t Length;
    size_t Keep;  // bytes received (0: all)
    TPublicKeyBlockKind Fallback;
    TPublicKeyBlockError Expected;
  };
  const auto CrP = TPublicKeyBlockKind::CrPro;
  const auto MP = TPublicKeyBlockKind::MPro1;
  // Traced content bounds: CrPro data starts at 516, so 518 bytes need exactly 1034 received and
  // 1033 falls one short; keeping 514 cuts into the length field itself. MPro1 data starts at 260,
  // so 518 bytes need 778, and 8192 bytes cannot fit in 8000.
  const Case Cases[] = {
      {&Crpro, 512, -1, 0, CrP, TPublicKeyBlockError::NegativeLength},
      {&Crpro, 512, INT32_MIN, 0, CrP, TPublicKeyBlockError::NegativeLength},
      {&Crpro, 512, 3073, 0, CrP, TPublicKeyBlockError::LengthOverField},
      {&Crpro, 512, 3072, 0, CrP, TPublicKeyBlockError::None},
      {&Crpro, 512, 0, 0, CrP, TPublicKeyBlockError::None},
      {&Mpro, 256, -5, 0, CrP, TPublicKeyBlockError::NegativeLength},
      {&Mpro, 256, 8193, 0, CrP, TPublicKeyBlockError::LengthOverField},
      {&Mpro, 256, 8192, 0, CrP, TPublicKeyBlockError::None},
      {&Visual, 512, 8193, 0, CrP, TPublicKeyBlockError::LengthOverField},
      {&Visual, 512, -2, 0, CrP, TPublicKeyBlockError::NegativeLength},
      // Shorter content read in the fallback layout: the data must lie inside it.
      {&Crpro, 512, 518, 516 + 518, CrP, TPublicKeyBlockError::None},
      {&Crpro, 512, 518, 516 + 517, CrP, TPublicKeyBlockError::LengthOverContent},
      {&Crpro, 512, 1, 514, CrP, TPublicKeyBlockError::LengthOverContent},
      {&Mpro, 256, 518, 260 + 518, MP, TPublicKeyBlockError::None},
      {&Mpro, 256, 518, 260 + 100, MP, TPublicKeyBlockError::LengthOverContent},
      {&Mpro, 256, 8192, 8000, MP, TPublicKeyBlockError::LengthOverContent},
  };
  GuardedBytes Guard;
  ASSERT_TRUE(Guard.Ok());
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << C.LengthOffset << " length " << C.Length << " keep " << C.Keep);
    // Each case starts from a fresh copy of the fixture, so no earlier overwrite carries over.
    Bytes B = *C.Source;
    // The length goes in native byte order over the fixture's own length field.
    std::memcpy(B.data() + C.LengthOffset, &C.Length, 4);
    if (C.Keep) B.resize(C.Keep);
    TPublicKeyBlockFields F;
    // Preset so the refusal check below proves that a failed read clears earlier output.
    F.Name = "stale";
    // Guard.Place puts the last received byte just before the no-access page, so reading even one
    // byte past B.size() faults.
    const TPublicKeyBlockError E = ReadPublicKeyContent(Guard.Place(B), B.size(), C.Fallback, F);
    EXPECT_EQ(E, C.Expected);
    if (E == TPublicKeyBlockError::None) {
      EXPECT_EQ(F.Data.size(), static_cast<size_t>(C.Length));
    } else {
      EXPECT_TRUE(F.Name.empty() && F.Data.empty());  // a refused block gives nothing
    }
  }
}

// Text fields without their zero are read only up to the field's end, and
// only as far as bytes were received.
TEST(PublicKeyBlockRead, TextFieldsBoundedByFieldAndContent) {
  Bytes B = ReadFixture("crpro_request.bin");
  ASSERT_EQ(B.size(), 13828u);
  // Name, file name and packed request lose every zero, so the reader has to stop at the field
  // ends: 256, 256 and 10240 bytes.
  std::memset(B.data(), 'A', 256);
  std::memset(B.data() + 256, 'F', 256);
  std::memset(B.data() + 3588, 'P', 10240);
  GuardedBytes Guard;
  ASSERT_TRUE(Guard.Ok());
  TPublicKeyBlockFields F;
  ASSERT_EQ(ReadPublicKeyContent(Guard.Place(B), B.size(), TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::None);
  EXPECT_EQ(F.Name, std::string(256, 'A'));
  EXPECT_EQ(F.FileName, std::string(256, 'F'));
  EXPECT_EQ(F.PackedRequest, std::string(10240, 'P'));

  // Received bytes end inside the name: the name stops there, nothing else read.
  Bytes Short(B.begin(), B.begin() + 100);
  // With only 100 bytes the CrPro fallback layout applies: the name takes all 100 and the later
  // fields lie beyond the content, so they come back empty even though F still held them from the
  // previous read.
  ASSERT_EQ(ReadPublicKeyContent(Guard.Place(Short), Short.size(), TPublicKeyBlockKind::CrPro, F),
            TPublicKeyBlockError::None);
  EXPECT_EQ(F.Name, std::string(100, 'A'));
  EXPECT_TRUE(F.FileName.empty() && F.Data.empty() && F.PackedRequest.empty());

  Bytes M = ReadFixture("mpro1_cert.bin");
  ASSERT_EQ(M.size(), 8452u);
  // MPro1 names are bounded at 256 bytes as well, and the data after them still reads intact.
  std::memset(M.data(), 'M', 256);
  ASSERT_EQ(ReadPublicKeyContent(Guard.Place(M), M.size(), TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::None);
  EXPECT_EQ(F.Name, std::string(256, 'M'));
  EXPECT_EQ(F.Data, CertPem);

  // A null pointer reports NoContent, whereas a non-null pointer with size 0 succeeds and gives
  // empty fields.
  EXPECT_EQ(ReadPublicKeyContent(nullptr, 0, TPublicKeyBlockKind::CrPro, F), TPublicKeyBlockError::NoContent);
  EXPECT_EQ(ReadPublicKeyContent(Guard.Place(Bytes()), 0, TPublicKeyBlockKind::MPro1, F), TPublicKeyBlockError::None);
  EXPECT_TRUE(F.Name.empty() && F.Data.empty());
}

// Bounded, seeded loop over damaged copies of the fixtures. Each copy ends at
// a no-access page: a read past the received bytes crashes the program. A
// block that is accepted has its data inside both the field and the content.
TEST(PublicKeyBlockDamage, NeverReadsPastTheContent) {
  const char* Files[] = {"crpro_cert.bin", "crpro_request.bin", "mpro1_cert.bin", "visual_cert.bin"};
  std::vector<Bytes> Sources;
  for (const char* File : Files) {
    Sources.push_back(ReadFixture(File));
    ASSERT_FALSE(Sources.back().empty()) << File;
  }
  GuardedBytes Guard;
  ASSERT_TRUE(Guard.Ok());
  // A fixed seed makes the 4000 rounds repeat the same inputs on every run, so a failure
  // reproduces.
  std::mt19937 Rng(0x7A1C2026u);
  // 256 and 512 are the MPro1 and CrPro/Visual length fields from the layout tests; 768 is
  // overwritten as a length too.
  const size_t LengthOffsets[] = {256, 512, 768};
  int Accepted = 0, Refused = 0;
  for (int Round = 0; Round < 4000; ++Round) {
    Bytes B = Sources[Rng() % Sources.size()];
    // Pos(N) gives a random index below N, and 0 for N == 0, which avoids a modulo by zero on an
    // empty copy.
    auto Pos = [&](size_t N) { return N ? static_cast<size_t>(Rng() % N) : 0; };
    switch (Rng() % 6) {
      case 0:  // truncated
        // Pos(size + 1) allows every length from 0 up to the full size.
        B.resize(Pos(B.size() + 1));
        break;
      case 1:  // a length field overwritten with a random value
      {
        const size_t Off = LengthOffsets[Rng() % 3];
        // A copy already cut shorter than the field is left as it is.
        if (Off + 4 <= B.size()) {
          const uint32_t V = Rng();
          std::memcpy(B.data() + Off, &V, 4);
        }
        break;
      }
      case 2:  // a length field near a bound
      {
        const size_t Off = LengthOffsets[Rng() % 3];
        // Values at and around the 3072 and 8192 data limits, plus both int32 extremes.
        const int32_t Near[] = {-1, 0, 3071, 3072, 3073, 8191, 8192, 8193, INT32_MAX, INT32_MIN};
        if (Off + 4 <= B.size()) std::memcpy(B.data() + Off, &Near[Rng() % 10], 4);
        break;
      }
      case 3:  // zero terminators removed from a stretch
      {
        // Up to 512 bytes from a random start lose their zeros, so text fields may run on to their
        // field end.
        const size_t P = Pos(B.size());
        for (size_t i = P; i < B.size() && i < P + 512; ++i)
          if (B[i] == 0) B[i] = 'x';
        break;
      }
      case 4:  // bytes appended or cut so that the size lands on another layout
      {
        // One below, at and one above each full block size (8452, 8708, 13828), plus 260 and 516,
        // where MPro1 and CrPro data would begin, and 3, which ends inside the name; bytes added
        // are all one random value.
        const size_t Sizes[] = {8451, 8452, 8453, 8707, 8708, 8709, 13827, 13828, 13829, 260, 516, 3};
        B.resize(Sizes[Rng() % 12], static_cast<uint8_t>(Rng()));
        break;
      }
      default:  // random bytes flipped
        // One to sixteen flips; XOR with 1..255 always changes the byte it hits.
        for (int i = 0, n = 1 + static_cast<int>(Rng() % 16); i < n && !B.empty(); ++i)
          B[Pos(B.size())] ^= static_cast<uint8_t>(1 + Rng() % 255);
    }
    const TPublicKeyBlockKind Fallback = (Rng() & 1) ? TPublicKeyBlockKind::CrPro : TPublicKeyBlockKind::MPro1;
    TPublicKeyBlockFields F;
    const TPublicKeyBlockError E = ReadPublicKeyContent(Guard.Place(B), B.size(), Fallback, F);
    if (E == TPublicKeyBlockError::None) {
      ++Accepted;
      // An accepted read must respect each field's size and never return more data than was
      // received.
      ASSERT_LE(F.Name.size(), 256u);
      ASSERT_LE(F.FileName.size(), 256u);
      ASSERT_LE(F.PackedRequest.size(), 10240u);
      // CrPro data is bounded by 3072, MPro1 and Visual data by 8192.
      ASSERT_LE(F.Data.size(), F.Kind == TPublicKeyBlockKind::CrPro ? 3072u : 8192u);
      ASSERT_LE(F.Data.size(), B.size());
    } else {
      ++Refused;
      ASSERT_TRUE(F.Name.empty() && F.Data.empty());
    }
  }
  // Both outcomes have to occur, so the loop exercises the accepting and the refusing paths.
  EXPECT_GT(Accepted, 0);
  EXPECT_GT(Refused, 0);
}
