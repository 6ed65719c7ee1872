// The DER reader and writer: exact bytes of lengths, OIDs, integers and
// times, and strict refusal of everything that is not DER.
#include <gtest/gtest.h>

#include "DerCodec.h"
#include "DerTestUtil.h"

using Der::Bytes;
using dertest::Hex;

namespace {

// Lengths 0 to 127 take a single byte. From 128 on, the first byte is 0x80 plus the count of
// following big-endian bytes, and that count is minimal: 256 needs two bytes, 01 00.
TEST(DerPrimitives, LengthsUseShortFormBelow128AndMinimalLongFormAbove) {
  struct { size_t Len; const char* Bytes; } Cases[] = {
      {0, "00"}, {127, "7f"}, {128, "81 80"}, {255, "81 ff"}, {256, "82 01 00"}, {65535, "82 ff ff"},
      {65536, "83 01 00 00"},
  };
  for (auto& C : Cases) EXPECT_EQ(Der::EncodeLength(C.Len), Hex(C.Bytes)) << C.Len;
}

TEST(DerPrimitives, OidsEncodeAndDecodeBothWays) {
  // The first two arcs combine as 40*a+b, so 2.5 gives 0x55. Larger arcs are base 128 with the
  // high bit set on every byte but the last. So 840 = 6*128+72 gives 86 48, and 2.999 gives 1079 =
  // 8*128+55, which is 88 37.
  struct { const char* Dotted; const char* Bytes; } Cases[] = {
      {"2.5.29.17", "55 1d 11"},
      {"2.5.29.2", "55 1d 02"},
      {"1.2.840.113549.1.9.14", "2a 86 48 86 f7 0d 01 09 0e"},
      {"1.3.6.1.4.1.311.21.7", "2b 06 01 04 01 82 37 15 07"},
      {"1.2.643.4.14.3.1.2", "2a 85 03 04 0e 03 01 02"},
      {"2.999.3", "88 37 03"},
      {"0.0", "00"},
  };
  for (auto& C : Cases) {
    EXPECT_EQ(Der::EncodeOid(C.Dotted), Hex(C.Bytes)) << C.Dotted;
    EXPECT_EQ(Der::DecodeOid(Hex(C.Bytes)), C.Dotted);
  }
}

TEST(DerPrimitives, MalformedOidsAreRefused) {
  // EncodeOid refuses an empty string, a single arc, an empty arc, a first arc above 2, a second
  // arc of 40 or more under first arc 0 or 1, a non-digit and a trailing dot. DecodeOid refuses
  // empty content, a leading 0x80 padding byte, and a last byte that still has its continuation
  // bit.
  for (const char* Bad : {"", "1", "1..2", "3.1", "1.40", "1.2.a", "1.2."})
    EXPECT_THROW(Der::EncodeOid(Bad), Der::EDerError) << Bad;
  for (const char* Bad : {"", "2a 80 01", "2a 86"}) EXPECT_THROW(Der::DecodeOid(Hex(Bad)), Der::EDerError) << Bad;
}

TEST(DerPrimitives, UnsignedIntegersAreMinimalTwosComplement) {
  // INTEGER is signed, so a value with its top bit set gains a leading 00. 128 becomes 00 80, and
  // 0xFFFFFFFF needs five content bytes.
  struct { uint32_t V; const char* Bytes; } Cases[] = {
      {0, "02 01 00"}, {127, "02 01 7f"}, {128, "02 02 00 80"}, {256, "02 02 01 00"},
      {0xFFFFFFFFu, "02 05 00 ff ff ff ff"},
  };
  for (auto& C : Cases) {
    Der::Writer W;
    W.AddUInt32(C.V);
    Bytes Out = W.Take();
    EXPECT_EQ(Out, Hex(C.Bytes)) << C.V;
    Der::Reader R(Out);
    EXPECT_EQ(R.ReadUInt32(), C.V);
  }
  // ReadUInt32 refuses empty content, a redundant leading 00 or ff, a negative value, and a value
  // wider than 32 bits.
  for (const char* Bad : {"02 00", "02 02 00 01", "02 02 ff 80", "02 01 ff", "02 06 01 00 00 00 00 00"}) {
    Bytes In = Hex(Bad);
    Der::Reader R(In);
    EXPECT_THROW(R.ReadUInt32(), Der::EDerError) << Bad;
  }
}

TEST(DerPrimitives, ReaderRefusesWhatIsNotStrictDer) {
  struct { const char* Bytes; HRESULT Code; } Cases[] = {
      {"30 80 00 00", CRYPT_E_ASN1_CORRUPT},        // indefinite length
      {"04 81 05 01 02 03 04 05", CRYPT_E_ASN1_CORRUPT},  // long form for a short length
      {"04 82 00 80", CRYPT_E_ASN1_CORRUPT},        // leading zero in a long length
      {"04 05 01 02", CRYPT_E_ASN1_EOD},            // value runs past the end
      {"04", CRYPT_E_ASN1_EOD},                     // no length
      {"1f 22 00", CRYPT_E_ASN1_BADTAG},            // multi-byte tag
      {"04 85 01 00 00 00 00", CRYPT_E_ASN1_LARGE}, // five length bytes
      {"04 00 00", CRYPT_E_ASN1_CORRUPT},           // trailing bytes
  };
  for (auto& C : Cases) {
    Bytes In = Hex(C.Bytes);
    // Each bad input must fail with its own HRESULT, read back through E.Code().
    try {
      // ReadSingle wants one element that fills the buffer exactly, which is why the trailing 00
      // is refused.
      Der::ReadSingle(In);
      ADD_FAILURE() << C.Bytes << " accepted";
    } catch (const Der::EDerError& E) {
      EXPECT_EQ(E.Code(), C.Code) << C.Bytes;
    }
  }
}

// Enter gives a child reader bounded to the sequence content and moves Top past it, so Top is at
// its end at once. ReadOptional consumes only on a tag match. A Read with the wrong tag throws
// without consuming, which is why the OCTET STRING can still be read afterwards.
TEST(DerPrimitives, ChildReaderMustBeConsumedWholeAndOptionalItemsArePeeked) {
  Bytes In = Hex("30 06 02 01 05 04 01 aa");
  Der::Reader Top(In);
  Der::Reader Seq = Top.Enter(Der::TagSequence);
  Top.ExpectEnd();
  Der::Element E;
  EXPECT_FALSE(Seq.ReadOptional(Der::TagBoolean, E));
  EXPECT_EQ(Seq.ReadUInt32(), 5u);
  EXPECT_THROW(Seq.ExpectEnd(), Der::EDerError);
  EXPECT_THROW(Seq.Read(Der::TagInteger), Der::EDerError);
  ASSERT_TRUE(Seq.ReadOptional(Der::TagOctetString, E));
  EXPECT_EQ(E.Content.size(), 1u);
  EXPECT_NO_THROW(Seq.ExpectEnd());
}

// 125 bytes plus a 2-byte header is 127, which still fits the short form. 126 bytes plus header is
// 128, which needs 81 80. So End must grow the second header to 3 bytes, starting at 2+127=129.
TEST(DerPrimitives, WriterFixesNestedLengthsAcrossTheLongFormBoundary) {
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.Add(Der::TagOctetString, Bytes(125, 0x11));  // 127 bytes with its header
  W.End();
  W.Begin(Der::TagSequence);
  W.Add(Der::TagOctetString, Bytes(126, 0x22));  // 128 bytes with its header
  W.End();
  Bytes Out = W.Take();
  ASSERT_EQ(Out.size(), 2 + 127 + 3 + 128u);
  EXPECT_EQ(Out[0], 0x30);
  EXPECT_EQ(Out[1], 0x7f);
  EXPECT_EQ(Out[129], 0x30);
  EXPECT_EQ(Out[130], 0x81);
  EXPECT_EQ(Out[131], 0x80);
  Der::Reader R(Out);
  EXPECT_EQ(R.Read().Content.size(), 127u);
  EXPECT_EQ(R.Read().Content.size(), 128u);
  EXPECT_TRUE(R.AtEnd());
}

// DER sorts SET OF members by their encoded bytes. 02... comes first, then 04 01 05 before 04 02
// 05 00, and the length 0x0a is 3+3+4.
TEST(DerPrimitives, SetOfIsWrittenInDerOrder) {
  Der::Writer W;
  W.AddSetOf(Der::TagSet, {Hex("04 02 05 00"), Hex("02 01 07"), Hex("04 01 05")});
  EXPECT_EQ(W.Take(), Hex("31 0a 02 01 07 04 01 05 04 02 05 00"));
}

TEST(DerPrimitives, GeneralizedTimeDropsMillisecondsAndReadsFractions) {
  // The fields are year, month, day of week, day, hour, minute, second and milliseconds. The 250
  // ms are dropped on writing but come back from ".25Z", so the two FILETIMEs compare equal.
  SYSTEMTIME St{2031, 12, 0, 31, 23, 59, 58, 250};
  FILETIME Ft;
  ASSERT_TRUE(SystemTimeToFileTime(&St, &Ft));
  Der::Writer W;
  W.AddGeneralizedTime(Ft, Der::ContextTag(1));
  Bytes Out = W.Take();
  EXPECT_EQ(std::string(Out.begin() + 2, Out.end()), "20311231235958Z");
  // The context tag [1] replaces the GeneralizedTime tag, giving 0x81.
  EXPECT_EQ(Out[0], 0x81);

  const char* Text = "20311231235958.25Z";
  Bytes In = Der::EncodeElement(Der::TagGeneralizedTime, Bytes(Text, Text + strlen(Text)));
  Der::Reader R(In);
  FILETIME Back = R.ReadGeneralizedTime();
  EXPECT_EQ(CompareFileTime(&Back, &Ft), 0);
  // Refused, in order: a missing Z, a fraction with a trailing zero, a digit missing, and month
  // 13.
  for (const char* Bad : {"20311231235958", "20311231235958.50Z", "2031123123595Z", "20311331235958Z"}) {
    Bytes B = Der::EncodeElement(Der::TagGeneralizedTime, Bytes(Bad, Bad + strlen(Bad)));
    Der::Reader Rb(B);
    EXPECT_THROW(Rb.ReadGeneralizedTime(), Der::EDerError) << Bad;
  }
}

}  // namespace
