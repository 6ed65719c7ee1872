// Hashing by OID in the three output forms, with the size query and the
// too-small answer, against known digests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

const char kSha1[] = "1.3.14.3.2.26";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";
const char kMd5[] = "1.2.840.113549.2.5";
const std::string kAbc = "abc";

struct THashCase {
  const char* Oid;
  int32_t OutType;
  std::string Expected;  // hex of the raw digest for OutType 0, else the text
};

std::string Hex(const std::vector<uint8_t>& B) {
  static const char D[] = "0123456789ABCDEF";
  std::string S;
  for (uint8_t c : B) {
    S += D[c >> 4];
    S += D[c & 15];
  }
  return S;
}

class CapiHash : public ::testing::Test {
 protected:
  // SHA-256 needs the AES provider of rsaenh.
  TCryptoAPI20_DLL B{L"Microsoft Enhanced RSA and AES Cryptographic Provider", 0, 0};
};

TEST_F(CapiHash, KnownDigestsInEveryFormWithExactSizes) {
  ASSERT_TRUE(B.IsProviderLoaded());
  const THashCase Cases[] = {
      {kSha1, 0, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {kSha1, 1, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
      {kSha1, 2, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {kSha256, 7, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {kSha256, 1, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {kSha256, 2, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {kMd5, 2, "900150983CD24FB0D6963F7D28E17F72"},
  };
  for (const THashCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Oid) + " form " + std::to_string(C.OutType));
    int32_t Size = 12345;
    ASSERT_EQ(B.HashData(kAbc.data(), 3, C.Oid, C.OutType, nullptr, Size), 0);
    const bool Raw = C.OutType != 1 && C.OutType != 2;
    const size_t Want = Raw ? C.Expected.size() / 2 : C.Expected.size();
    ASSERT_EQ(Size, static_cast<int32_t>(Want));

    // One byte short: 5 with the size, the buffer untouched.
    std::vector<uint8_t> Out(Want + 4, 0xEE);
    int32_t Short = Size - 1;
    EXPECT_EQ(B.HashData(kAbc.data(), 3, C.Oid, C.OutType, Out.data(), Short), CapiBufferTooSmall);
    EXPECT_EQ(Short, Size);
    EXPECT_EQ(Out[0], 0xEE);

    int32_t Exact = Size;
    ASSERT_EQ(B.HashData(kAbc.data(), 3, C.Oid, C.OutType, Out.data(), Exact), 0);
    EXPECT_EQ(Exact, Size);
    EXPECT_EQ(Out[Want], 0xEE) << "nothing written past the result";
    Out.resize(Want);
    EXPECT_EQ(Raw ? Hex(Out) : std::string(Out.begin(), Out.end()), C.Expected);
  }
}

TEST_F(CapiHash, MissingAlgorithmOrDataAndUnknownOid) {
  int32_t Size = 100;
  uint8_t Out[100];
  EXPECT_EQ(B.HashData(kAbc.data(), 3, "", 0, Out, Size), 10);
  EXPECT_EQ(B.HashData(nullptr, 3, kSha1, 0, Out, Size), 23);
  EXPECT_EQ(B.HashData(kAbc.data(), 0, kSha1, 0, Out, Size), 23);
  SetLastError(0);
  const int32_t r = B.HashData(kAbc.data(), 3, "1.2.3.4.5.6", 0, Out, Size);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, CapiBufferTooSmall);
}

// Quirk: Wine's CryptHashMessage answers TRUE and a hash length of 0 when the
// size pointer of the hashed blob is null; the quirk layer passes one.
TEST(CapiHashQuirk, DetachedHashWithoutHashedBlobGivesTheRealLength) {
  CRYPT_HASH_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  char Oid[] = "1.3.14.3.2.26";
  Para.HashAlgorithm.pszObjId = Oid;
  const BYTE* Blocks[] = {reinterpret_cast<const BYTE*>(kAbc.data())};
  DWORD Sizes[] = {3};
  DWORD Len = 0;
  ASSERT_TRUE(CryptHashMessage(&Para, TRUE, 1, Blocks, Sizes, nullptr, nullptr, nullptr, &Len));
  if (CapiQuirks::IsWine()) {
    EXPECT_EQ(Len, 0u) << "the quirk is gone: drop the layer";
  }
  Len = 0;
  ASSERT_TRUE(CapiQuirks::HashMessageDetached(&CryptHashMessage, &Para, 1, Blocks, Sizes, nullptr, &Len));
  EXPECT_EQ(Len, 20u);
}

}  // namespace
