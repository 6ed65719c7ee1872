/*
 * Checks the hex, PEM and result-buffer helpers from RGenUtil.h, and uses MIMECODE.h to build the
 * base64 input. Hex text is produced with optional grouping and line breaks, parsed back with size
 * queries, and reversed for serial numbers. PemToDer is fed through the Der helper, which checks
 * that the output pointer is cleared on failure and frees the result on success. The CopyResult
 * tests fix the size-query protocol: a null target or a target that is too small sets the needed
 * length, and only a large enough target receives the bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "MIMECODE.h"
#include "RGenUtil.h"

namespace {

// The third argument is the group size and the fourth the line length, both counted in bytes. 255
// is larger than any input here, so it turns either feature off. A zero or negative length gives
// empty text.
TEST(HexText, GroupsAndLineBreaks) {
  const unsigned char three[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(BufferToHexText(three, 3, 255, 255), "01ABFF");
  EXPECT_EQ(BufferToHexText(three, 0, 255, 255), "");
  EXPECT_EQ(BufferToHexText(three, -1, 255, 255), "");

  unsigned char seventeen[17];
  for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>(i);
  // Groups of 2 bytes are followed by a space. After 16 bytes that space still comes before the
  // "\r\n", and the 17th byte starts the next line.
  EXPECT_EQ(BufferToHexText(seventeen, 17, 2, 16),
            "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F \r\n10");
  EXPECT_EQ(BufferToHexText(seventeen, 5, 255, 2), "0001\r\n0203\r\n04");
  // In the wide form with groups of 1, the bytes are separated by spaces, with no space after the
  // last one.
  EXPECT_EQ(BufferToHexString(three, 3, 1, 255), L"01 AB FF");
}

TEST(HexText, ReadsPairsIntoBuffer) {
  unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int32_t size = 2;
  // Each pair of characters becomes one byte, in either case, and size comes back as the number of
  // bytes written.
  EXPECT_TRUE(HexTextToBuffer(L"0a1B", buf, size));
  EXPECT_EQ(size, 2);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x1B);

  size = 4;
  EXPECT_FALSE(HexTextToBuffer(L"0a1", buf, size));  // odd: nothing changes
  EXPECT_EQ(size, 4);
  EXPECT_FALSE(HexTextToBuffer(L"0G", buf, size));
  // A null buffer works as a size query: the call returns false but sets size to the bytes needed,
  // which is 2 for four hex characters.
  EXPECT_FALSE(HexTextToBuffer(L"0a1B", nullptr, size));  // size query
  EXPECT_EQ(size, 2);
  size = 1;
  // A buffer that is too small, unlike the null query, leaves size as it was.
  EXPECT_FALSE(HexTextToBuffer(L"0a1B", buf, size));  // too small: unchanged
  EXPECT_EQ(size, 1);
  size = 4;
  // Empty text succeeds and sets size to 0.
  EXPECT_TRUE(HexTextToBuffer(L"", buf, size));
  EXPECT_EQ(size, 0);
}

TEST(HexText, ReversedSerialNumbers) {
  const unsigned char serial[] = {0x01, 0x02, 0x03};
  std::wstring text;
  // The bytes are written last first, and the source array is not changed.
  ReversedBufferToHexString(serial, 3, text);
  EXPECT_EQ(text, L"030201");
  EXPECT_EQ(serial[0], 0x01);
  ReversedBufferToHexString(serial, 0, text);
  EXPECT_EQ(text, L"");

  unsigned char back[3];
  int32_t size = 3;
  // The reverse call restores the original order, so the two functions round-trip.
  EXPECT_TRUE(HexStringToReversedBuffer(L"030201", back, size));
  EXPECT_EQ(std::memcmp(back, serial, 3), 0);
}

TEST(HexText, NormalizeSerialNumber) {
  struct Case {
    std::string In, Out;
  } cases[] = {{"000A1b", "a1b"}, {"0000", ""}, {"", ""}, {"A0B0", "a0b0"}};
  for (const Case& c : cases) {
    std::string out = "junk";
    NormalizeSerialNumber(c.In, out);
    EXPECT_EQ(out, c.Out) << c.In;
  }
}

TEST(HexText, BigEndianUtf16) {
  unsigned char buf[4];
  int32_t count = 0;
  // count comes back as the number of characters, not bytes. Each UTF-16 unit is stored high byte
  // first, as the want array shows.
  EXPECT_TRUE(StringToBigEndianUtf16(L"A\u042F", buf, count));
  EXPECT_EQ(count, 2);
  const unsigned char want[] = {0x00, 0x41, 0x04, 0x2F};
  EXPECT_EQ(std::memcmp(buf, want, 4), 0);
}

TEST(ResultCopy, SizeQueryTooSmallAndCopy) {
  const char src[] = "hello";
  char dst[8] = {};
  int32_t len = 0;
  // With a null target the call returns 0 and only reports the length the source needs.
  EXPECT_EQ(CopyResultToBuffer(5, src, 5, len, nullptr), 0);
  EXPECT_EQ(len, 5);
  len = 4;
  // If the target is too small, the call returns its first argument (5 here, -1 in the next test),
  // sets len to the needed length and copies nothing.
  EXPECT_EQ(CopyResultToBuffer(5, src, 5, len, dst), 5);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(dst[0], 0);  // nothing copied
  len = 8;
  EXPECT_EQ(CopyResultToBuffer(5, src, 5, len, dst), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(dst, 5), "hello");
}

TEST(ResultCopy, ByOutTypeRawOrUtf16Hex) {
  const unsigned char src[] = {0xDE, 0xAD};
  int32_t len = 0;
  // Out type 1 gives the raw bytes, so 2 bytes need a length of 2.
  EXPECT_EQ(CopyResultToBufferByOutType(-1, src, 2, len, nullptr, 1), 0);
  EXPECT_EQ(len, 2);
  // Out type 0 sizes the result as UTF-16 hex text: 2 bytes become 4 characters of 2 bytes each,
  // which makes 8.
  EXPECT_EQ(CopyResultToBufferByOutType(-1, src, 2, len, nullptr, 0), 0);
  EXPECT_EQ(len, 8);  // four UTF-16 characters
  wchar_t text[4] = {};
  len = 7;
  // Out type 2 gives hex text as well. With 7 bytes of room it returns the first argument and
  // corrects len to 8.
  EXPECT_EQ(CopyResultToBufferByOutType(-1, src, 2, len, text, 2), -1);
  EXPECT_EQ(len, 8);
  len = 8;
  EXPECT_EQ(CopyResultToBufferByOutType(-1, src, 2, len, text, 2), 0);
  EXPECT_EQ(std::wstring(text, 4), L"DEAD");
}

TEST(UIDList, SplitsAtEverySemicolon) {
  struct Case {
    const wchar_t* In;
    std::vector<std::wstring> Parts;
  } cases[] = {
      {L"AB;CD;", {L"AB", L"CD", L""}},
      {L";;", {L"", L"", L""}},
      {L"a", {L"a"}},
      {L"", {}},
      {nullptr, {}},
  };
  // The call returns the number of parts it added, and "kept" shows they are appended. Each ';'
  // ends a part, so a trailing ';' adds an empty last part, but empty or null input adds none.
  for (const Case& c : cases) {
    std::vector<std::wstring> list{L"kept"};
    EXPECT_EQ(DecodeUIDsList(c.In, list), static_cast<int32_t>(c.Parts.size()));
    std::vector<std::wstring> want{L"kept"};
    want.insert(want.end(), c.Parts.begin(), c.Parts.end());
    EXPECT_EQ(list, want);
  }
}

TEST(UIDList, AnsiListGetsCodePageText) {
  TNvANSIStringList list;
  // The ANSI list overload converts each wide part to code-page bytes before storing it.
  EXPECT_EQ(DecodeUIDsList(L"\u0418\u0432\u0430\u043D;12", list), 2);
  EXPECT_EQ(list.Get(0), "\xC8\xE2\xE0\xED");
  EXPECT_EQ(list.Get(1), "12");
}

// A small DER value (any bytes do) and its PEM forms.
const std::string kDer("\x30\x82\x01\x0a\x02\x82\x01\x01\x00\xc3\x1f\x77\xfe\x10\x42\x99\x00\x01\x02"
                       "\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
                       "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26"
                       "\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f",
                       67);

// Cuts the base64 text into lines of Width characters, each ending in CRLF. The 67 bytes encode to
// 92 characters, so a width of 64 gives lines of 64 and 28.
std::string Wrapped(const std::string& B64, size_t Width) {
  std::string out;
  for (size_t i = 0; i < B64.size(); i += Width) out += B64.substr(i, Width) + "\r\n";
  return out;
}

// PemToDer as bytes, or "<false>".
std::string Der(const std::string& Text) {
  // The output pointer starts non-null and len starts at -1, so a failure must visibly reset the
  // pointer to null.
  void* data = reinterpret_cast<void*>(1);
  int32_t len = -1;
  if (!PemToDer(Text.data(), static_cast<int32_t>(Text.size()), data, len)) {
    EXPECT_EQ(data, nullptr);
    return "<false>";
  }
  std::string out(static_cast<char*>(data), static_cast<size_t>(len));
  // PemToDer allocates the result in a way that std::free can release.
  std::free(data);
  return out;
}

TEST(Pem, WithAndWithoutArmour) {
  const std::string b64 = MimeEncodeAnsiString(kDer);
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\r\n" + Wrapped(b64, 64) + "-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(Der(pem), kDer);
  // Bare base64 with no markers and no line breaks is accepted as well.
  EXPECT_EQ(Der(b64), kDer);
  EXPECT_EQ(Der(Wrapped(b64, 20)), kDer);
  std::string lfOnly = "-----BEGIN X509 CRL-----\n" + b64.substr(0, 30) + "\n" + b64.substr(30) +
                       "\n-----END X509 CRL-----";
  // Only LF line ends, another label and no final newline still decode to the same bytes.
  EXPECT_EQ(Der(lfOnly), kDer);
  std::string inner = b64;
  inner.insert(10, " ");
  // A space inside the base64 makes the decoding fail, so blanks are not skipped the way line
  // breaks are.
  EXPECT_EQ(Der(inner), "<false>");
  EXPECT_EQ(Der(""), "<false>");
}

TEST(Pem, EndMarkerCountsOnlyAfterBeginMarker) {
  const std::string b64 = MimeEncodeAnsiString(kDer);
  // A stray end marker before the armour must not cut the body.
  const std::string text = "note: -----END CERTIFICATE----- follows\r\n"
                           "-----BEGIN CERTIFICATE-----\r\n" +
                           b64 + "\r\n-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(Der(text), kDer);
}

// The return value numbers the table entry that matched, and 0 means none matched. The text is
// checked against each entry in table order, not in the order of the text. That is why CERTIFICATE
// (25) wins over an earlier PKCS7 marker, and why the request markers match as whole entries (1
// and 3) before the shorter ones.
TEST(Pem, MarkersInTableOrder) {
  std::string b, e;
  EXPECT_EQ(FindPemMarkers("xx-----BEGIN CERTIFICATE REQUEST-----", b, e), 3);
  EXPECT_EQ(b, "-----BEGIN CERTIFICATE REQUEST-----");
  EXPECT_EQ(e, "-----END CERTIFICATE REQUEST-----");
  EXPECT_EQ(FindPemMarkers("-----BEGIN PKCS7-----...-----BEGIN CERTIFICATE-----", b, e), 25);
  EXPECT_EQ(b, "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(FindPemMarkers("-----BEGIN NEW CERTIFICATE REQUEST-----", b, e), 1);
  EXPECT_EQ(e, "-----END NEW CERTIFICATE REQUEST-----");
  // When no marker is found, both output strings are cleared.
  EXPECT_EQ(FindPemMarkers("plain", b, e), 0);
  EXPECT_EQ(b, "");
  EXPECT_EQ(e, "");
}

TEST(Buffers, DuplicateItemPointerAndRecordsList) {
  // A null source or a zero length gives null and not an empty allocation.
  EXPECT_EQ(DuplicateBuffer(nullptr, 3), nullptr);
  EXPECT_EQ(DuplicateBuffer("abc", 0), nullptr);
  void* copy = DuplicateBuffer("abc", 3);
  EXPECT_EQ(std::memcmp(copy, "abc", 3), 0);
  std::free(copy);

  struct Rec {
    int32_t A;
    void* P;
  } recs[3] = {{1, nullptr}, {2, nullptr}, {3, recs}};
  // ItemPointer steps record-size bytes per index from the base, so index 2 lands on the third
  // record.
  EXPECT_EQ(ItemPointer(recs, sizeof(Rec), 2), &recs[2]);
  TRecordsList<Rec> view(recs);
  EXPECT_EQ(view.GetItem(2).P, recs);
  // A default-built TRecordsList has no start address, and reading from it throws Exception
  // instead of touching memory.
  TRecordsList<Rec> unset;
  try {
    unset.GetItem(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Start point of TRecordsList not set");
  }
}

}  // namespace
