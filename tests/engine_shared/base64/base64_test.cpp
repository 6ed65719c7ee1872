/*
 * Checks the base64 codec: encoding of groups and padding without line breaks, strict decoding
 * that refuses blanks, breaks and bad padding, and the chunked stream encoder. It also covers null
 * and empty buffers, the quiet variants that swallow errors, the wide and ANSI string forms, and a
 * pointer stream that refuses to grow. Decode wraps MimeDecodeBuffer so that each case compares
 * one string: the decoded bytes, or "!" plus the exception message.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "MIMECODE.h"

namespace {

// Decodes through MimeDecodeBuffer; "!" + message when it raises.
std::string Decode(const std::string& Text) {
  // The preset values let the catch prove the decoder reset out to nullptr and len to 0 before
  // throwing.
  void* out = nullptr;
  int32_t len = -1;
  try {
    MimeDecodeBuffer(Text.data(), static_cast<int32_t>(Text.size()), out, len);
  } catch (const EMimeException& e) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);
    return std::string("!") + e.what();
  }
  std::string bytes(static_cast<char*>(out), static_cast<size_t>(len));
  // The caller owns the returned buffer and releases it with std::free.
  std::free(out);
  return bytes;
}

const char kWrong[] = "!Error mime decode. Wrong symbol!";

TEST(Base64, EncodesGroupsAndPadding) {
  struct Case {
    std::string In, Out;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"\xff\xfe", "//4="}};
  for (const Case& c : cases) EXPECT_EQ(MimeEncodeAnsiString(c.In), c.Out) << c.In;
}

TEST(Base64, EncodesLongInputWithoutLineBreaks) {
  std::string in(511, '\x5a');
  std::string out = MimeEncodeAnsiString(in);
  // 511 bytes are 170 full groups plus one byte, so 171 groups of four give 684 characters. The
  // last group holds one byte and ends in "==".
  EXPECT_EQ(out.size(), 684u);
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(680), "Wg==");
  EXPECT_EQ(Decode(out), in);

  // The stream encoder reads in chunks; the text is the same as in one piece.
  TPointerStream input(in.data(), static_cast<int32_t>(in.size()));
  TMemoryStream output;
  Base64EncodeStream(input, output);
  EXPECT_EQ(std::string(static_cast<char*>(output.GetMemory()), output.GetSize()), out);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJj  ", "abc"},      // blanks only at the end are dropped
      {"YQ==YWJj", "aabc"},   // a padded group ends only its own group
      {"YW\r\nJj", kWrong},   // line break
      {" YWJj", kWrong},      // leading blank
      {"YW Jj", kWrong},      // inner blank
      {"YW*j", kWrong},       // outside the alphabet
      {"YWJ", kWrong},        // truncated final group
      {"YWJjY", kWrong},
      {"YW=j", kWrong},       // "=" followed by a data character
      {"Y===", kWrong},       // "=" in the second place
      {"=WJj", kWrong},
      {"    ", "!Error mime decode"},
  };
  // All-blank input fails with the shorter message, not the wrong-symbol one.
  for (const Case& c : cases) EXPECT_EQ(Decode(c.In), c.Out) << c.In;
}

TEST(Base64, DecodesTextsLongerThanOneChunk) {
  std::string bytes;
  // 31 is odd, so i * 31 taken modulo 256 runs through all 256 byte values, and the 1000 bytes
  // span several decoder chunks.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 31);
  EXPECT_EQ(Decode(MimeEncodeAnsiString(bytes)), bytes);
}

TEST(Base64, NullOrEmptyBuffersGiveNothingWithoutError) {
  // The non-zero presets show that a null input with a non-zero length, and an encode of zero
  // bytes, both give nullptr and 0.
  void* out = reinterpret_cast<void*>(1);
  int32_t len = 7;
  MimeDecodeBuffer(nullptr, 4, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  len = 7;
  MimeEncodeBuffer("abc", 0, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(MimeEncodeBufferToAnsi(nullptr, 3), "");
}

TEST(Base64, QuietVariantsSwallowErrors) {
  void* out = reinterpret_cast<void*>(1);
  int32_t len = 7;
  // The inner blank makes strict decoding throw; the quiet form answers nullptr and 0 instead.
  MimeDecodeBufferQuiet("YW Jj", 5, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  MimeEncodeBufferQuiet("abc", 3, out, len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::string(static_cast<char*>(out), 4), "YWJj");
  std::free(out);
}

TEST(Base64, WideAndAnsiStringForms) {
  // A wide string is encoded as its UTF-16LE bytes: 'A' is 41 00, which gives "QQA=".
  EXPECT_EQ(MimeEncodeWideString(L"A"), "QQA=");
  EXPECT_EQ(MimeEncodeWideString(L""), "");
  // "Я" is byte DF in code page 1251.
  EXPECT_EQ(MimeEncodeStringToAnsi(L"\u042F"), MimeEncodeAnsiString("\xDF"));
  EXPECT_EQ(MimeEncodeStringAnsi(L"abc"), L"YWJj");
}

TEST(PointerStream, ReadsInPlaceAndRefusesToGrow) {
  char buf[4] = {'w', 'x', 'y', 'z'};
  // The stream works on buf in place: reads stop at its four bytes, writes change buf itself, and
  // writing past the end throws EStreamError while the size stays 4.
  TPointerStream s(buf, 4);
  char got[8] = {};
  EXPECT_EQ(s.Read(got, 8), 4);
  EXPECT_EQ(std::string(got, 4), "wxyz");
  s.SetPosition(2);
  EXPECT_EQ(s.Write("AB", 2), 2);
  EXPECT_EQ(std::string(buf, 4), "wxAB");
  try {
    s.Write("C", 1);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Out of memory while expanding memory stream");
  }
  EXPECT_EQ(s.GetSize(), 4);
}

}  // namespace
