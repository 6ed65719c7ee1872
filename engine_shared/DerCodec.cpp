/*
 * Encodes and decodes a fixed set of CryptoAPI certificate structures to and from DER, behind two
 * entry points shaped like CryptEncodeObject and CryptDecodeObject. Low-level helpers build and
 * parse tag-length-value elements. Reader walks a byte span element by element and checks DER's
 * minimal-encoding rules. Writer builds output by opening elements and back-filling their lengths
 * when they close. For each structure type, an encoder drives a Writer and a decoder drives a
 * Reader. Each decoder writes into a FlatOut, which lays the result out in one caller buffer.
 * Every failure is thrown as EDerError and turned into SetLastError only at the two exported
 * functions.
 */
#include "DerCodec.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Der {

namespace {

// Every parse or argument error leaves through here, so each helper below can stop part-way
// without cleanup. The exception reaches DerEncodeObject or DerDecodeObject, or the catch in
// UnwrapSequenceInOctetString.
[[noreturn]] void Fail(const char* What, HRESULT Code) { throw EDerError(What, Code); }

// Rounds up to the next multiple of Align, for example (13, 8) gives 16 and (16, 8) stays 16.
// Align must be nonzero.
size_t AlignUp(size_t Value, size_t Align) { return (Value + Align - 1) / Align * Align; }

}  // namespace

// ---------------------------------------------------------------- primitives

Bytes EncodeLength(size_t Length) {
  // Short form for lengths below 128, so 0x7F becomes the one byte 7F.
  if (Length < 0x80) return {static_cast<uint8_t>(Length)};
  Bytes Body;
  // The long form builds the big-endian bytes of the length with no leading zero, then prefixes
  // 0x80 plus their count. For example, 300 gives 82 01 2C.
  for (size_t L = Length; L != 0; L >>= 8) Body.insert(Body.begin(), static_cast<uint8_t>(L & 0xFF));
  Body.insert(Body.begin(), static_cast<uint8_t>(0x80 | Body.size()));
  return Body;
}

Bytes EncodeElement(uint8_t Tag, ByteSpan Content) {
  // Only single-byte tags are produced, which matches what Reader::Read accepts.
  Bytes Out{Tag};
  Bytes Len = EncodeLength(Content.size());
  Out.insert(Out.end(), Len.begin(), Len.end());
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}

Bytes EncodeKeyTransRecipient(ByteSpan IssuerAndSerial, ByteSpan EncryptedKey) {
  // Builds the recipient SEQUENCE with version 0, the issuer-and-serial element spliced in as
  // given, an AlgorithmIdentifier holding the RSA OID with NULL parameters, and the encrypted key
  // as an OCTET STRING. IssuerAndSerial must be exactly one complete element, or AddRaw throws.
  Writer R;
  R.Begin(TagSequence);
  R.AddUInt32(0);
  R.AddRaw(IssuerAndSerial);
  R.Begin(TagSequence);
  R.AddOid(szOID_RSA_RSA);
  R.AddNull();
  R.End();
  R.Add(TagOctetString, EncryptedKey);
  R.End();
  return R.Take();
}

Bytes EncodeOid(std::string_view Dotted) {
  std::vector<uint64_t> Arcs;
  uint64_t Arc = 0;
  bool HaveDigit = false;
  // The loop runs one step past the end so that the final arc is flushed as if a dot followed it.
  // This means "1..2", ".1" and "1." all fail as empty arcs.
  for (size_t i = 0; i <= Dotted.size(); ++i) {
    if (i == Dotted.size() || Dotted[i] == '.') {
      if (!HaveDigit) Fail("OID: empty arc", CRYPT_E_OID_FORMAT);
      Arcs.push_back(Arc);
      Arc = 0;
      HaveDigit = false;
    } else if (Dotted[i] >= '0' && Dotted[i] <= '9') {
      // Checks before multiplying, so that Arc * 10 + 9 cannot wrap a uint64_t.
      if (Arc > (UINT64_MAX - 9) / 10) Fail("OID: arc too large", CRYPT_E_OID_FORMAT);
      Arc = Arc * 10 + static_cast<uint64_t>(Dotted[i] - '0');
      HaveDigit = true;
    } else {
      Fail("OID: not a dotted number", CRYPT_E_OID_FORMAT);
    }
  }
  // The first two arcs are packed into one value, so the first arc must be 0, 1 or 2, and below 2
  // the second arc must be under 40. The last test keeps 2 * 40 + Arcs[1] from overflowing.
  if (Arcs.size() < 2 || Arcs[0] > 2 || (Arcs[0] < 2 && Arcs[1] >= 40) || Arcs[1] > UINT64_MAX - 80)
    Fail("OID: bad first arcs", CRYPT_E_OID_FORMAT);
  Bytes Out;
  // Writes V as base-128 groups, most significant first, with the high bit set on every group but
  // the last. For example, 840 gives 86 48. Ten groups are enough for 64 bits.
  auto Put = [&Out](uint64_t V) {
    uint8_t Tmp[10];
    int N = 0;
    do {
      Tmp[N++] = static_cast<uint8_t>(V & 0x7F);
      V >>= 7;
    } while (V != 0);
    while (N > 1) Out.push_back(static_cast<uint8_t>(Tmp[--N] | 0x80));
    Out.push_back(Tmp[0]);
  };
  // For "1.2.840" this is 1 * 40 + 2 = 42, so the whole encoding is 2A 86 48.
  Put(Arcs[0] * 40 + Arcs[1]);
  for (size_t i = 2; i < Arcs.size(); ++i) Put(Arcs[i]);
  return Out;
}

std::string DecodeOid(ByteSpan Content) {
  if (Content.empty()) Fail("OID: empty", CRYPT_E_ASN1_CORRUPT);
  std::string Out;
  uint64_t V = 0;
  bool First = true;
  for (size_t i = 0; i < Content.size(); ++i) {
    uint8_t B = Content[i];
    // A group of 0x80 at the start of an arc would be a leading zero group, which DER forbids.
    if (V == 0 && B == 0x80) Fail("OID: non-minimal arc", CRYPT_E_ASN1_CORRUPT);
    // Rejects the arc when another 7-bit shift would push set bits out of the uint64_t.
    if (V > (UINT64_MAX >> 7)) Fail("OID: arc too large", CRYPT_E_ASN1_LARGE);
    V = (V << 7) | (B & 0x7F);
    if (B & 0x80) {
      // The last byte must end an arc. Otherwise the unfinished value would be dropped without
      // notice.
      if (i + 1 == Content.size()) Fail("OID: truncated arc", CRYPT_E_ASN1_CORRUPT);
      continue;
    }
    if (First) {
      // Splits the first packed value back into two arcs. For example, 42 gives "1.2" and 85 gives
      // "2.5". Anything from 80 up belongs to the top arc 2.
      uint64_t Top = V < 40 ? 0 : V < 80 ? 1 : 2;
      Out = std::to_string(Top) + "." + std::to_string(V - Top * 40);
      First = false;
    } else {
      Out += "." + std::to_string(V);
    }
    V = 0;
  }
  return Out;
}

// ------------------------------------------------------------------- reader

Element Reader::Read() {
  // Reads one element at FPos and advances past it. Content is the value bytes and Whole is the
  // full tag-length-value, and both point into the reader's span, so they are valid only while
  // that data lives. FPos moves only on success.
  if (AtEnd()) Fail("DER: end of data", CRYPT_E_ASN1_EOD);
  size_t P = FPos;
  uint8_t Tag = FData[P++];
  // A low five bits of 0x1F means the tag continues into more bytes, which this reader does not
  // take.
  if ((Tag & 0x1F) == 0x1F) Fail("DER: multi-byte tag", CRYPT_E_ASN1_BADTAG);
  if (P >= FData.size()) Fail("DER: no length", CRYPT_E_ASN1_EOD);
  uint8_t L0 = FData[P++];
  size_t Len = L0;
  if (L0 == 0x80) Fail("DER: indefinite length", CRYPT_E_ASN1_CORRUPT);
  if (L0 > 0x80) {
    size_t N = L0 & 0x7F;
    // Long-form lengths are limited to four bytes, so Len cannot overflow size_t.
    if (N > 4) Fail("DER: length too large", CRYPT_E_ASN1_LARGE);
    if (FData.size() - P < N) Fail("DER: truncated length", CRYPT_E_ASN1_EOD);
    // A leading zero length byte, or a long form for a value under 128, breaks DER's shortest-form
    // rule. For example, 81 05 is rejected because 05 alone would do.
    if (FData[P] == 0) Fail("DER: non-minimal length", CRYPT_E_ASN1_CORRUPT);
    Len = 0;
    for (size_t i = 0; i < N; ++i) Len = (Len << 8) | FData[P++];
    if (Len < 0x80) Fail("DER: non-minimal length", CRYPT_E_ASN1_CORRUPT);
  }
  // The comparison subtracts rather than adds, so a huge Len cannot wrap past the size check.
  if (FData.size() - P < Len) Fail("DER: value runs past the end", CRYPT_E_ASN1_EOD);
  Element E;
  E.Tag = Tag;
  E.Content = FData.subspan(P, Len);
  E.Whole = FData.subspan(FPos, P + Len - FPos);
  FPos = P + Len;
  return E;
}

Element Reader::Read(uint8_t Tag) {
  // On a mismatch, AtEnd decides the error: running out of data reports end-of-data, and anything
  // else reports a bad tag.
  if (PeekTag() != Tag) {
    if (AtEnd()) Fail("DER: end of data", CRYPT_E_ASN1_EOD);
    Fail("DER: unexpected tag", CRYPT_E_ASN1_BADTAG);
  }
  return Read();
}

bool Reader::ReadOptional(uint8_t Tag, Element& Out) {
  if (PeekTag() != Tag) return false;
  Out = Read();
  return true;
}

void Reader::ExpectEnd() const {
  if (!AtEnd()) Fail("DER: trailing bytes", CRYPT_E_ASN1_CORRUPT);
}

std::string Reader::ReadOid() { return DecodeOid(Read(TagOid).Content); }

uint32_t Reader::ReadUInt32() {
  ByteSpan C = Read(TagInteger).Content;
  if (C.empty()) Fail("INTEGER: empty", CRYPT_E_ASN1_CORRUPT);
  // DER integers must be minimal. A leading 00 is allowed only before a byte with the high bit
  // set, and a leading FF only before one without it. For example, 00 7F is rejected and 00 80 is
  // allowed.
  if (C.size() > 1 && ((C[0] == 0 && !(C[1] & 0x80)) || (C[0] == 0xFF && (C[1] & 0x80))))
    Fail("INTEGER: non-minimal", CRYPT_E_ASN1_CORRUPT);
  if (C[0] & 0x80) Fail("INTEGER: negative", CRYPT_E_ASN1_LARGE);
  // Drops the sign byte, so 00 FF FF FF FF still fits in four bytes and gives 0xFFFFFFFF. Five
  // value bytes after stripping are too many.
  if (C[0] == 0) C = C.subspan(1);
  if (C.size() > 4) Fail("INTEGER: more than 32 bits", CRYPT_E_ASN1_LARGE);
  uint32_t V = 0;
  for (uint8_t B : C) V = (V << 8) | B;
  return V;
}

ByteSpan Reader::ReadBitString(uint8_t& UnusedBits, uint8_t Tag) {
  ByteSpan C = Read(Tag).Content;
  // The first byte counts the unused trailing bits, from 0 to 7. An empty bit string must say 0.
  if (C.empty() || C[0] > 7 || (C.size() == 1 && C[0] != 0)) Fail("BIT STRING: bad unused bits", CRYPT_E_ASN1_CORRUPT);
  UnusedBits = C[0];
  ByteSpan Bits = C.subspan(1);
  // DER requires the unused low bits of the last byte to be zero. For example, with 3 unused bits,
  // a last byte of F8 passes and FC fails.
  if (UnusedBits && (Bits.back() & ((1u << UnusedBits) - 1))) Fail("BIT STRING: unused bits set", CRYPT_E_ASN1_CORRUPT);
  return Bits;
}

FILETIME Reader::ReadGeneralizedTime(uint8_t Tag) {
  ByteSpan C = Read(Tag).Content;
  // YYYYMMDDHHMMSS[.f+]Z
  if (C.size() < 15 || C.back() != 'Z') Fail("GeneralizedTime: bad form", CRYPT_E_ASN1_CORRUPT);
  auto Digits = [&](size_t From, size_t N) {
    unsigned V = 0;
    for (size_t i = From; i < From + N; ++i) {
      if (C[i] < '0' || C[i] > '9') Fail("GeneralizedTime: not a digit", CRYPT_E_ASN1_CORRUPT);
      V = V * 10 + (C[i] - '0');
    }
    return V;
  };
  SYSTEMTIME St{};
  St.wYear = static_cast<WORD>(Digits(0, 4));
  St.wMonth = static_cast<WORD>(Digits(4, 2));
  St.wDay = static_cast<WORD>(Digits(6, 2));
  St.wHour = static_cast<WORD>(Digits(8, 2));
  St.wMinute = static_cast<WORD>(Digits(10, 2));
  St.wSecond = static_cast<WORD>(Digits(12, 2));
  // Fraction digits go into milliseconds. ".5Z" gives 500 and ".123Z" gives 123. In ".1234Z" the
  // fourth digit is only checked to be a digit and is then dropped.
  if (C.size() > 15) {
    size_t FracLen = C.size() - 16;  // between "." and "Z"
    // The fraction must follow a dot, must not be empty, and must not end in 0, as DER requires.
    if (C[14] != '.' || FracLen == 0 || C[C.size() - 2] == '0') Fail("GeneralizedTime: bad fraction", CRYPT_E_ASN1_CORRUPT);
    unsigned Ms = Digits(15, std::min<size_t>(FracLen, 3));
    for (size_t i = FracLen; i < 3; ++i) Ms *= 10;
    if (FracLen > 3) Digits(18, FracLen - 3);
    St.wMilliseconds = static_cast<WORD>(Ms);
  }
  FILETIME Ft{};
  // Fields that parse as digits but name no real date, such as month 13, are rejected here.
  if (!SystemTimeToFileTime(&St, &Ft)) Fail("GeneralizedTime: not a date", CRYPT_E_ASN1_CORRUPT);
  return Ft;
}

Element ReadSingle(ByteSpan Data) {
  // Requires exactly one element spanning all of Data. A trailing byte or a short element throws.
  Reader R(Data);
  Element E = R.Read();
  R.ExpectEnd();
  return E;
}

// ------------------------------------------------------------------- writer

void Writer::Begin(uint8_t Tag) {
  // Writes the tag now and remembers where the content will start. The length goes in at that
  // position when End runs.
  FOut.push_back(Tag);
  FOpen.push_back(FOut.size());
}

// Closes the most recently opened element. Its length is measured from the saved position to the
// current end and inserted there. Nested elements must close inner-first, because the outer length
// counts the inner length bytes that the inner End inserts. For example, Begin(0x30), three
// content bytes and End give 30 03 followed by the content.
void Writer::End() {
  if (FOpen.empty()) Fail("DER writer: End without Begin", E_UNEXPECTED);
  size_t Start = FOpen.back();
  FOpen.pop_back();
  Bytes Len = EncodeLength(FOut.size() - Start);
  FOut.insert(FOut.begin() + static_cast<ptrdiff_t>(Start), Len.begin(), Len.end());
}

void Writer::Add(uint8_t Tag, ByteSpan Content) {
  Bytes E = EncodeElement(Tag, Content);
  FOut.insert(FOut.end(), E.begin(), E.end());
}

void Writer::AddRaw(ByteSpan Encoded) {
  // Checks that Encoded is one complete element before splicing it in, so a bad blob cannot
  // corrupt the surrounding lengths.
  ReadSingle(Encoded);
  FOut.insert(FOut.end(), Encoded.begin(), Encoded.end());
}

void Writer::AddOid(std::string_view Dotted) { Add(TagOid, EncodeOid(Dotted)); }

void Writer::AddUInt32(uint32_t Value) {
  Bytes C;
  // Builds minimal big-endian bytes. A 00 is prefixed when the value is zero or the top bit is
  // set, so 0 encodes as 02 01 00 and 128 as 02 02 00 80.
  for (uint32_t V = Value; V != 0; V >>= 8) C.insert(C.begin(), static_cast<uint8_t>(V & 0xFF));
  if (C.empty() || (C[0] & 0x80)) C.insert(C.begin(), 0);
  Add(TagInteger, C);
}

void Writer::AddBitString(ByteSpan Bits, uint8_t UnusedBits, uint8_t Tag) {
  // An empty bit string cannot claim unused bits. This matches what ReadBitString accepts.
  if (UnusedBits > 7 || (Bits.empty() && UnusedBits)) Fail("BIT STRING: bad unused bits", E_INVALIDARG);
  Bytes C{UnusedBits};
  C.insert(C.end(), Bits.begin(), Bits.end());
  // Clears the unused low bits of the last byte. With 3 unused bits, a last byte of FF is written
  // as F8.
  if (UnusedBits) C.back() &= static_cast<uint8_t>(0xFF << UnusedBits);
  Add(Tag, C);
}

void Writer::AddGeneralizedTime(const FILETIME& Time, uint8_t Tag) {
  SYSTEMTIME St{};
  // Four digits are written for the year, so later years are refused. Only whole seconds are
  // written, and any milliseconds in Time are not encoded.
  if (!FileTimeToSystemTime(&Time, &St) || St.wYear > 9999) Fail("GeneralizedTime: bad time", E_INVALIDARG);
  char Buf[32];
  int N = snprintf(Buf, sizeof Buf, "%04u%02u%02u%02u%02u%02uZ", St.wYear, St.wMonth, St.wDay, St.wHour,
                   St.wMinute, St.wSecond);
  Add(Tag, ByteSpan(reinterpret_cast<const uint8_t*>(Buf), static_cast<size_t>(N)));
}

void Writer::AddSetOf(uint8_t Tag, std::vector<Bytes> Elements) {
  // X.690 11.6: compared as octet strings, the shorter padded with zero octets.
  auto Less = [](const Bytes& A, const Bytes& B) {
    size_t N = std::max(A.size(), B.size());
    for (size_t i = 0; i < N; ++i) {
      uint8_t X = i < A.size() ? A[i] : 0, Y = i < B.size() ? B[i] : 0;
      if (X != Y) return X < Y;
    }
    return false;
  };
  // Sorts the finished encodings of the members, not the values they describe. Each member must
  // already be a complete DER element.
  std::stable_sort(Elements.begin(), Elements.end(), Less);
  Begin(Tag);
  for (const Bytes& E : Elements) FOut.insert(FOut.end(), E.begin(), E.end());
  End();
}

Bytes Writer::Take() {
  // Every Begin must have had its End. After this the Writer's buffer has been moved out.
  if (!FOpen.empty()) Fail("DER writer: element left open", E_UNEXPECTED);
  return std::move(FOut);
}

// --------------------------------------------------- CryptoAPI structures

namespace {

enum class Kind {
  // None marks a struct type that this file has no codec for.
  None,
  Cert,                 // X509_CERT: CERT_SIGNED_CONTENT_INFO
  RequestToBeSigned,    // X509_CERT_REQUEST_TO_BE_SIGNED: CERT_REQUEST_INFO
  KeyAttributes,        // X509_KEY_ATTRIBUTES, "2.5.29.2": CERT_KEY_ATTRIBUTES_INFO
  AltName,              // X509_ALTERNATE_NAME and the alternative-name OIDs: CERT_ALT_NAME_INFO
  ContentInfoSeqOfAny,  // PKCS_CONTENT_INFO_SEQUENCE_OF_ANY: CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY
  CmcData,              // CMC_DATA: CMC_DATA_INFO
  CertTemplate,         // X509_CERTIFICATE_TEMPLATE, "1.3.6.1.4.1.311.21.7": CERT_TEMPLATE_EXT
};

Kind KindOf(LPCSTR T) {
  if (T == nullptr) return Kind::None;
  // Small integer values stand for predefined struct types. Any other value is treated as a
  // pointer to an OID string.
  if (IS_INTRESOURCE(T)) {
    // The numbers of X509_CERT, X509_CERT_REQUEST_TO_BE_SIGNED, X509_KEY_ATTRIBUTES,
    // X509_ALTERNATE_NAME, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, CMC_DATA, X509_CERTIFICATE_TEMPLATE.
    switch (reinterpret_cast<uintptr_t>(T)) {
      case 1: return Kind::Cert;
      case 4: return Kind::RequestToBeSigned;
      case 10: return Kind::KeyAttributes;
      case 12: return Kind::AltName;
      case 23: return Kind::ContentInfoSeqOfAny;
      case 59: return Kind::CmcData;
      case 64: return Kind::CertTemplate;
      default: return Kind::None;
    }
  }
  std::string_view S(T);
  if (S == szOID_KEY_ATTRIBUTES) return Kind::KeyAttributes;
  if (S == szOID_SUBJECT_ALT_NAME || S == szOID_ISSUER_ALT_NAME || S == szOID_SUBJECT_ALT_NAME2 ||
      S == szOID_ISSUER_ALT_NAME2)
    return Kind::AltName;
  if (S == szOID_CERTIFICATE_TEMPLATE) return Kind::CertTemplate;
  return Kind::None;
}

ByteSpan SpanOf(const CRYPT_DATA_BLOB& B) {
  // A blob that claims bytes but has no pointer is refused. An empty blob may have a null pointer.
  if (B.cbData && !B.pbData) Fail("blob without data", E_INVALIDARG);
  return ByteSpan(B.pbData, B.cbData);
}
ByteSpan SpanOf(const CRYPT_BIT_BLOB& B) { return SpanOf(CRYPT_DATA_BLOB{B.cbData, B.pbData}); }

// The decoded structure laid out in one caller buffer: the structure first,
// then everything its pointers reach. Run once with no buffer to learn the
// size, then again to write.
class FlatOut {
 public:
  // Base is the caller's buffer, or null for the counting pass. In both passes every Reserve,
  // Blob, Str and WStr moves the same running size. Decoders must make the same calls in the same
  // order in both passes, which they do because they branch only on the input, so that offsets
  // agree between the passes.
  explicit FlatOut(BYTE* Base) : FBase(Base) {}
  template <class T>
  T* Reserve(size_t Count = 1) {
    // The alignment is taken relative to the buffer start, and arrays are packed back to back.
    FSize = AlignUp(FSize, alignof(T));
    return reinterpret_cast<T*>(Take(sizeof(T) * Count));
  }
  CRYPT_DATA_BLOB Blob(ByteSpan B) {
    // A zero-length blob gets a null pointer even in the writing pass, because Take returns null
    // for N == 0.
    BYTE* P = Take(B.size());
    if (P) memcpy(P, B.data(), B.size());
    return {static_cast<DWORD>(B.size()), P};
  }
  LPSTR Str(const std::string& S) {
    auto* P = reinterpret_cast<char*>(Take(S.size() + 1));
    if (P) memcpy(P, S.c_str(), S.size() + 1);
    return P;
  }
  LPWSTR WStr(const std::wstring& S) {
    FSize = AlignUp(FSize, alignof(wchar_t));
    auto* P = reinterpret_cast<wchar_t*>(Take((S.size() + 1) * sizeof(wchar_t)));
    if (P) memcpy(P, S.c_str(), (S.size() + 1) * sizeof(wchar_t));
    return P;
  }
  template <class T>
  static void Put(T* Where, const T& Value) {
    // Put lets the counting pass run the same code as the writing pass: with no buffer, Where is
    // null and nothing is stored.
    if (Where) *Where = Value;
  }
  size_t Size() const { return FSize; }

 private:
  BYTE* Take(size_t N) {
    // Returns where the next N bytes will go, or null when counting or when N is zero. The size
    // always grows by N.
    BYTE* P = (FBase && N) ? FBase + FSize : nullptr;
    FSize += N;
    return P;
  }
  BYTE* FBase;
  size_t FSize = 0;
};

// The whole input is one SEQUENCE; its reader.
Reader OpenSequence(ByteSpan In) {
  // Requires that the input holds exactly one SEQUENCE and nothing after it, and returns a reader
  // over its contents.
  Reader Top(In);
  Reader S = Top.Enter(TagSequence);
  Top.ExpectEnd();
  return S;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
void WriteAlgorithm(Writer& W, const CRYPT_ALGORITHM_IDENTIFIER& A) {
  // Parameters are optional and are written only when present. They must be one complete element,
  // which AddRaw checks.
  if (!A.pszObjId) Fail("algorithm without OID", E_INVALIDARG);
  W.Begin(TagSequence);
  W.AddOid(A.pszObjId);
  if (A.Parameters.cbData) W.AddRaw(SpanOf(A.Parameters));
  W.End();
}

CRYPT_ALGORITHM_IDENTIFIER ReadAlgorithm(Reader& R, FlatOut& F) {
  Reader A = R.Enter(TagSequence);
  CRYPT_ALGORITHM_IDENTIFIER Out{};
  Out.pszObjId = F.Str(A.ReadOid());
  // Any single element after the OID is kept whole as the parameters. More than one element throws
  // at ExpectEnd.
  if (!A.AtEnd()) Out.Parameters = F.Blob(A.Read().Whole);
  A.ExpectEnd();
  return Out;
}

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }
Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& A) {
  // Each value must be one complete element. ReadSingle checks this before the values are sorted
  // into the DER SET OF.
  if (!A.pszObjId || (A.cValue && !A.rgValue)) Fail("attribute without OID or values", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  W.AddOid(A.pszObjId);
  std::vector<Bytes> Values;
  for (DWORD i = 0; i < A.cValue; ++i) {
    ByteSpan V = SpanOf(A.rgValue[i]);
    ReadSingle(V);
    Values.emplace_back(V.begin(), V.end());
  }
  W.AddSetOf(TagSet, std::move(Values));
  W.End();
  return W.Take();
}

// The type and the values of an attribute, read to the end of A.
CRYPT_ATTRIBUTE ReadAttributeBody(Reader& A, FlatOut& F) {
  // The OID string is placed first, then the value array, then the value bytes. Each value keeps
  // its full encoding, not just its content.
  CRYPT_ATTRIBUTE Out{};
  Out.pszObjId = F.Str(A.ReadOid());
  Reader Set = A.Enter(TagSet);
  A.ExpectEnd();
  std::vector<ByteSpan> Values;
  while (!Set.AtEnd()) Values.push_back(Set.Read().Whole);
  Out.cValue = static_cast<DWORD>(Values.size());
  Out.rgValue = F.Reserve<CRYPT_ATTR_BLOB>(Values.size());
  for (size_t i = 0; i < Values.size(); ++i) FlatOut::Put(Out.rgValue ? &Out.rgValue[i] : nullptr, F.Blob(Values[i]));
  return Out;
}

void ReadAttributeInto(Reader& R, FlatOut& F, CRYPT_ATTRIBUTE* Where) {
  // Where may be null during the counting pass.
  Reader A = R.Enter(TagSequence);
  FlatOut::Put(Where, ReadAttributeBody(A, F));
}

// ---- X509_CERT
// SignedContent ::= SEQUENCE { toBeSigned ANY, algorithm AlgorithmIdentifier, signature BIT STRING }
// The signature is kept in the structure byte-reversed (little-endian, as
// CryptSignHash gives it), unless CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG.
Bytes EncodeCert(const CERT_SIGNED_CONTENT_INFO& S) {
  // The signature is reversed from the structure's little-endian order into wire order on every
  // encode. The encoder has no flag to skip this. ToBeSigned must be one complete element.
  Writer W;
  W.Begin(TagSequence);
  W.AddRaw(SpanOf(S.ToBeSigned));
  WriteAlgorithm(W, S.SignatureAlgorithm);
  ByteSpan Sig = SpanOf(S.Signature);
  Bytes Reversed(Sig.rbegin(), Sig.rend());
  W.AddBitString(Reversed, static_cast<uint8_t>(S.Signature.cUnusedBits));
  W.End();
  return W.Take();
}

void DecodeCert(ByteSpan In, DWORD Flags, FlatOut& F) {
  // The root structure is reserved first so it sits at the start of the caller's buffer.
  // Everything its pointers reach follows it.
  auto* Root = F.Reserve<CERT_SIGNED_CONTENT_INFO>();
  Reader S = OpenSequence(In);
  CERT_SIGNED_CONTENT_INFO Out{};
  // The to-be-signed part may be any single element, and it is kept whole.
  Out.ToBeSigned = F.Blob(S.Read().Whole);
  Out.SignatureAlgorithm = ReadAlgorithm(S, F);
  uint8_t Unused = 0;
  ByteSpan Sig = S.ReadBitString(Unused);
  S.ExpectEnd();
  // The bits are copied before reversing, because Sig points into the caller's input.
  Bytes Kept(Sig.begin(), Sig.end());
  if (!(Flags & CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) std::reverse(Kept.begin(), Kept.end());
  CRYPT_DATA_BLOB B = F.Blob(Kept);
  Out.Signature = {B.cbData, B.pbData, Unused};
  FlatOut::Put(Root, Out);
}

// ---- X509_CERT_REQUEST_TO_BE_SIGNED (PKCS#10)
// CertificationRequestInfo ::= SEQUENCE {
//   version INTEGER, subject Name,
//   subjectPKInfo SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING },
//   attributes [0] IMPLICIT SET OF Attribute }
Bytes EncodeRequestInfo(const CERT_REQUEST_INFO& R) {
  // The attributes field is always written, as an empty [0] when there are no attributes, because
  // the structure comments above do not mark it OPTIONAL.
  if (R.cAttribute && !R.rgAttribute) Fail("attributes missing", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  W.AddUInt32(R.dwVersion);
  W.AddRaw(SpanOf(R.Subject));
  W.Begin(TagSequence);
  WriteAlgorithm(W, R.SubjectPublicKeyInfo.Algorithm);
  const CRYPT_BIT_BLOB& K = R.SubjectPublicKeyInfo.PublicKey;
  W.AddBitString(SpanOf(K), static_cast<uint8_t>(K.cUnusedBits));
  W.End();
  std::vector<Bytes> Attrs;
  for (DWORD i = 0; i < R.cAttribute; ++i) Attrs.push_back(EncodeAttribute(R.rgAttribute[i]));
  W.AddSetOf(ContextConstructed(0), std::move(Attrs));
  W.End();
  return W.Take();
}

void DecodeRequestInfo(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CERT_REQUEST_INFO>();
  Reader S = OpenSequence(In);
  CERT_REQUEST_INFO Out{};
  Out.dwVersion = S.ReadUInt32();
  Out.Subject = F.Blob(S.Read(TagSequence).Whole);
  Reader Pk = S.Enter(TagSequence);
  Out.SubjectPublicKeyInfo.Algorithm = ReadAlgorithm(Pk, F);
  uint8_t Unused = 0;
  CRYPT_DATA_BLOB Key = F.Blob(Pk.ReadBitString(Unused));
  Pk.ExpectEnd();
  Out.SubjectPublicKeyInfo.PublicKey = {Key.cbData, Key.pbData, Unused};
  // Decoding likewise requires the [0] attribute set to be present.
  Reader Attrs = S.Enter(ContextConstructed(0));
  S.ExpectEnd();
  std::vector<ByteSpan> Items;
  while (!Attrs.AtEnd()) Items.push_back(Attrs.Read(TagSequence).Whole);
  Out.cAttribute = static_cast<DWORD>(Items.size());
  // The attribute array is reserved before any attribute's strings and values, so the array is
  // contiguous. Each element's data follows it in the buffer.
  Out.rgAttribute = F.Reserve<CRYPT_ATTRIBUTE>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    Reader One(Items[i]);
    ReadAttributeInto(One, F, Out.rgAttribute ? &Out.rgAttribute[i] : nullptr);
  }
  FlatOut::Put(Root, Out);
}

// ---- key attributes, extension 2.5.29.2
// KeyAttributes ::= SEQUENCE {
//   keyIdentifier OCTET STRING OPTIONAL, intendedKeyUsage BIT STRING OPTIONAL,
//   privateKeyUsagePeriod SEQUENCE {
//     notBefore [0] IMPLICIT GeneralizedTime OPTIONAL,
//     notAfter [1] IMPLICIT GeneralizedTime OPTIONAL } OPTIONAL }
// The key usage is a named bit list: trailing zero bits are dropped. A bound
// of the period that is not given decodes as a zero FILETIME.
Bytes EncodeKeyAttributes(const CERT_KEY_ATTRIBUTES_INFO& K) {
  // KeyId and the key usage are written only when they have bytes, and the period only when its
  // pointer is set.
  Writer W;
  W.Begin(TagSequence);
  if (K.KeyId.cbData) W.Add(TagOctetString, SpanOf(K.KeyId));
  if (K.IntendedKeyUsage.cbData) {
    Bytes Bits(K.IntendedKeyUsage.pbData, K.IntendedKeyUsage.pbData + K.IntendedKeyUsage.cbData);
    if (K.IntendedKeyUsage.cUnusedBits > 7) Fail("key usage: bad unused bits", E_INVALIDARG);
    // Masks the bits that cUnusedBits excludes, then drops trailing zero bytes and counts zero
    // bits below the lowest set bit. For example, bytes 80 00 with cUnusedBits 0 become 80 with 7
    // unused bits, which encodes as 03 02 07 80. If every bit is clear, only the unused-bits byte
    // 00 is written.
    Bits.back() &= static_cast<uint8_t>(0xFF << K.IntendedKeyUsage.cUnusedBits);
    while (!Bits.empty() && Bits.back() == 0) Bits.pop_back();
    uint8_t Unused = 0;
    if (!Bits.empty())
      while (!(Bits.back() & (1u << Unused))) ++Unused;
    W.AddBitString(Bits, Unused);
  }
  if (K.pPrivateKeyUsagePeriod) {
    // A zero time stands for an absent bound.
    const CERT_PRIVATE_KEY_VALIDITY& V = *K.pPrivateKeyUsagePeriod;
    auto IsSet = [](const FILETIME& T) { return T.dwLowDateTime != 0 || T.dwHighDateTime != 0; };
    W.Begin(TagSequence);
    if (IsSet(V.NotBefore)) W.AddGeneralizedTime(V.NotBefore, ContextTag(0));
    if (IsSet(V.NotAfter)) W.AddGeneralizedTime(V.NotAfter, ContextTag(1));
    W.End();
  }
  W.End();
  return W.Take();
}

void DecodeKeyAttributes(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CERT_KEY_ATTRIBUTES_INFO>();
  Reader S = OpenSequence(In);
  CERT_KEY_ATTRIBUTES_INFO Out{};
  Element E;
  if (S.ReadOptional(TagOctetString, E)) Out.KeyId = F.Blob(E.Content);
  // The optional fields are recognised by tag in their fixed order. A field that is out of order,
  // or has an unknown tag, is left for ExpectEnd to reject.
  if (S.PeekTag() == TagBitString) {
    uint8_t Unused = 0;
    CRYPT_DATA_BLOB B = F.Blob(S.ReadBitString(Unused));
    Out.IntendedKeyUsage = {B.cbData, B.pbData, Unused};
  }
  if (S.PeekTag() == TagSequence) {
    Reader P = S.Enter(TagSequence);
    CERT_PRIVATE_KEY_VALIDITY V{};
    if (P.PeekTag() == ContextTag(0)) V.NotBefore = P.ReadGeneralizedTime(ContextTag(0));
    if (P.PeekTag() == ContextTag(1)) V.NotAfter = P.ReadGeneralizedTime(ContextTag(1));
    P.ExpectEnd();
    // The period is reserved only when present. Otherwise pPrivateKeyUsagePeriod stays null.
    Out.pPrivateKeyUsagePeriod = F.Reserve<CERT_PRIVATE_KEY_VALIDITY>();
    FlatOut::Put(Out.pPrivateKeyUsagePeriod, V);
  }
  S.ExpectEnd();
  FlatOut::Put(Root, Out);
}

// ---- alternative names
// GeneralNames ::= SEQUENCE OF GeneralName
// GeneralName ::= CHOICE {
//   otherName [0] IMPLICIT SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY },
//   rfc822Name [1] IMPLICIT IA5String, dNSName [2] IMPLICIT IA5String,
//   directoryName [4] EXPLICIT Name, uniformResourceIdentifier [6] IMPLICIT IA5String,
//   iPAddress [7] IMPLICIT OCTET STRING, registeredID [8] IMPLICIT OBJECT IDENTIFIER }
// The choice numbers of CERT_ALT_NAME_ENTRY are the tag numbers plus one.
Bytes Ia5FromWide(LPCWSTR S) {
  // Each character must be 7-bit, because IA5String holds only those. The terminating null is not
  // encoded.
  if (!S) Fail("alternative name: no text", E_INVALIDARG);
  Bytes Out;
  for (; *S; ++S) {
    if (*S > 0x7F) Fail("alternative name: not an IA5 string", CRYPT_E_INVALID_IA5_STRING);
    Out.push_back(static_cast<uint8_t>(*S));
  }
  return Out;
}

Bytes EncodeAltName(const CERT_ALT_NAME_INFO& A) {
  if (A.cAltEntry && !A.rgAltEntry) Fail("alternative name: entries missing", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  for (DWORD i = 0; i < A.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = A.rgAltEntry[i];
    switch (E.dwAltNameChoice) {
      case CERT_ALT_NAME_OTHER_NAME:
        if (!E.pOtherName || !E.pOtherName->pszObjId) Fail("other name missing", E_INVALIDARG);
        // otherName carries its value inside a second, explicit [0]. The value must be one
        // complete element.
        W.Begin(ContextConstructed(0));
        W.AddOid(E.pOtherName->pszObjId);
        W.Begin(ContextConstructed(0));
        W.AddRaw(SpanOf(E.pOtherName->Value));
        W.End();
        W.End();
        break;
      case CERT_ALT_NAME_RFC822_NAME: W.Add(ContextTag(1), Ia5FromWide(E.pwszRfc822Name)); break;
      case CERT_ALT_NAME_DNS_NAME: W.Add(ContextTag(2), Ia5FromWide(E.pwszDNSName)); break;
      case CERT_ALT_NAME_DIRECTORY_NAME:
        // directoryName is explicit, so the Name's own SEQUENCE is kept inside the [4].
        W.Begin(ContextConstructed(4));
        W.AddRaw(SpanOf(E.DirectoryName));
        W.End();
        break;
      case CERT_ALT_NAME_URL: W.Add(ContextTag(6), Ia5FromWide(E.pwszURL)); break;
      case CERT_ALT_NAME_IP_ADDRESS: W.Add(ContextTag(7), SpanOf(E.IPAddress)); break;
      case CERT_ALT_NAME_REGISTERED_ID:
        if (!E.pszRegisteredID) Fail("registered id missing", E_INVALIDARG);
        W.Add(ContextTag(8), EncodeOid(E.pszRegisteredID));
        break;
      // Choices without a case here, such as X.400 address and EDI party name, are refused.
      default: Fail("alternative name: unsupported choice", E_INVALIDARG);
    }
  }
  W.End();
  return W.Take();
}

void DecodeAltName(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CERT_ALT_NAME_INFO>();
  Reader S = OpenSequence(In);
  std::vector<Element> Items;
  while (!S.AtEnd()) Items.push_back(S.Read());
  CERT_ALT_NAME_INFO Out{static_cast<DWORD>(Items.size()), F.Reserve<CERT_ALT_NAME_ENTRY>(Items.size())};
  // Widens each byte to one wchar_t, and refuses bytes above 0x7F, which mirrors Ia5FromWide.
  auto Wide = [](ByteSpan C) {
    std::wstring W;
    for (uint8_t B : C) {
      if (B > 0x7F) Fail("alternative name: not an IA5 string", CRYPT_E_ASN1_CORRUPT);
      W.push_back(static_cast<wchar_t>(B));
    }
    return W;
  };
  for (size_t i = 0; i < Items.size(); ++i) {
    const Element& It = Items[i];
    CERT_ALT_NAME_ENTRY E{};
    switch (It.Tag) {
      case ContextConstructed(0): {
        // Inside the [0], the OID must come first and then exactly one explicit [0] holding
        // exactly one element.
        Reader O(It.Content);
        CERT_OTHER_NAME On{};
        On.pszObjId = F.Str(O.ReadOid());
        Reader V = O.Enter(ContextConstructed(0));
        O.ExpectEnd();
        On.Value = F.Blob(V.Read().Whole);
        V.ExpectEnd();
        E.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        E.pOtherName = F.Reserve<CERT_OTHER_NAME>();
        FlatOut::Put(E.pOtherName, On);
        break;
      }
      case ContextTag(1): E.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME; E.pwszRfc822Name = F.WStr(Wide(It.Content)); break;
      case ContextTag(2): E.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME; E.pwszDNSName = F.WStr(Wide(It.Content)); break;
      case ContextConstructed(4): {
        Reader D(It.Content);
        E.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
        // The [4] must hold exactly one SEQUENCE, and that SEQUENCE is kept whole as the Name
        // blob.
        E.DirectoryName = F.Blob(D.Read(TagSequence).Whole);
        D.ExpectEnd();
        break;
      }
      case ContextTag(6): E.dwAltNameChoice = CERT_ALT_NAME_URL; E.pwszURL = F.WStr(Wide(It.Content)); break;
      case ContextTag(7): E.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS; E.IPAddress = F.Blob(It.Content); break;
      case ContextTag(8): E.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID; E.pszRegisteredID = F.Str(DecodeOid(It.Content)); break;
      default: Fail("alternative name: unsupported choice", CRYPT_E_ASN1_BADTAG);
    }
    FlatOut::Put(Out.rgAltEntry ? &Out.rgAltEntry[i] : nullptr, E);
  }
  FlatOut::Put(Root, Out);
}

// ---- PKCS_CONTENT_INFO_SEQUENCE_OF_ANY
// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER,
//                            content [0] EXPLICIT SEQUENCE OF ANY OPTIONAL }
Bytes EncodeContentInfoSeqOfAny(const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY& C) {
  // With no values, the [0] is left out entirely, so decoding gives a count of zero and no array.
  if (!C.pszObjId || (C.cValue && !C.rgValue)) Fail("content info: missing OID or values", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  W.AddOid(C.pszObjId);
  if (C.cValue) {
    W.Begin(ContextConstructed(0));
    W.Begin(TagSequence);
    // Each value must be one complete element, and values are written in the given order without
    // sorting.
    for (DWORD i = 0; i < C.cValue; ++i) W.AddRaw(SpanOf(C.rgValue[i]));
    W.End();
    W.End();
  }
  W.End();
  return W.Take();
}

void DecodeContentInfoSeqOfAny(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
  Reader S = OpenSequence(In);
  CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY Out{};
  Out.pszObjId = F.Str(S.ReadOid());
  std::vector<ByteSpan> Items;
  // The [0] must hold exactly one SEQUENCE. Its elements are kept whole and may have any tag.
  if (S.PeekTag() == ContextConstructed(0)) {
    Reader Explicit = S.Enter(ContextConstructed(0));
    Reader Seq = Explicit.Enter(TagSequence);
    Explicit.ExpectEnd();
    while (!Seq.AtEnd()) Items.push_back(Seq.Read().Whole);
  }
  S.ExpectEnd();
  Out.cValue = static_cast<DWORD>(Items.size());
  Out.rgValue = F.Reserve<CRYPT_DER_BLOB>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) FlatOut::Put(Out.rgValue ? &Out.rgValue[i] : nullptr, F.Blob(Items[i]));
  FlatOut::Put(Root, Out);
}

// ---- CMC_DATA
// PKIData ::= SEQUENCE {
//   controlSequence SEQUENCE OF TaggedAttribute,
//   reqSequence SEQUENCE OF TaggedRequest,
//   cmsSequence SEQUENCE OF TaggedContentInfo,
//   otherMsgSequence SEQUENCE OF OtherMsg }
// TaggedAttribute ::= SEQUENCE { bodyPartID INTEGER, attrType OBJECT IDENTIFIER, attrValues SET OF ANY }
// TaggedRequest ::= CHOICE { tcr [0] IMPLICIT SEQUENCE { bodyPartID INTEGER,
//                                                        certificationRequest CertificationRequest } }
// TaggedContentInfo ::= SEQUENCE { bodyPartID INTEGER, contentInfo ContentInfo }
// OtherMsg ::= SEQUENCE { bodyPartID INTEGER, otherMsgType OBJECT IDENTIFIER, otherMsgValue ANY }
Bytes EncodeCmcData(const CMC_DATA_INFO& D) {
  // All four sequences are always written, even when empty, because the decoder requires each of
  // them.
  if ((D.cTaggedAttribute && !D.rgTaggedAttribute) || (D.cTaggedRequest && !D.rgTaggedRequest) ||
      (D.cTaggedContentInfo && !D.rgTaggedContentInfo) || (D.cTaggedOtherMsg && !D.rgTaggedOtherMsg))
    Fail("CMC data: arrays missing", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  W.Begin(TagSequence);
  for (DWORD i = 0; i < D.cTaggedAttribute; ++i) {
    const CMC_TAGGED_ATTRIBUTE& A = D.rgTaggedAttribute[i];
    // Encodes the plain attribute, so that its values are checked and sorted. Its two inner fields
    // are then spliced in after the body part ID, giving SEQUENCE { bodyPartID, type, values }.
    Bytes Attr = EncodeAttribute(A.Attribute);  // SEQUENCE { type, values }
    Reader Inner(ReadSingle(Attr).Content);
    W.Begin(TagSequence);
    W.AddUInt32(A.dwBodyPartID);
    while (!Inner.AtEnd()) W.AddRaw(Inner.Read().Whole);
    W.End();
  }
  W.End();
  W.Begin(TagSequence);
  for (DWORD i = 0; i < D.cTaggedRequest; ++i) {
    const CMC_TAGGED_REQUEST& R = D.rgTaggedRequest[i];
    // Only the certificate-request choice is supported, and it needs its pointer.
    if (R.dwTaggedRequestChoice != CMC_TAGGED_CERT_REQUEST_CHOICE || !R.pTaggedCertRequest)
      Fail("CMC data: unsupported request choice", E_INVALIDARG);
    W.Begin(ContextConstructed(0));
    W.AddUInt32(R.pTaggedCertRequest->dwBodyPartID);
    // SignedCertRequest must be one complete element. The decoder further requires it to be a
    // SEQUENCE.
    W.AddRaw(SpanOf(R.pTaggedCertRequest->SignedCertRequest));
    W.End();
  }
  W.End();
  W.Begin(TagSequence);
  for (DWORD i = 0; i < D.cTaggedContentInfo; ++i) {
    W.Begin(TagSequence);
    W.AddUInt32(D.rgTaggedContentInfo[i].dwBodyPartID);
    W.AddRaw(SpanOf(D.rgTaggedContentInfo[i].EncodedContentInfo));
    W.End();
  }
  W.End();
  W.Begin(TagSequence);
  for (DWORD i = 0; i < D.cTaggedOtherMsg; ++i) {
    const CMC_TAGGED_OTHER_MSG& M = D.rgTaggedOtherMsg[i];
    if (!M.pszObjId) Fail("CMC data: other message without OID", E_INVALIDARG);
    W.Begin(TagSequence);
    W.AddUInt32(M.dwBodyPartID);
    W.AddOid(M.pszObjId);
    W.AddRaw(SpanOf(M.Value));
    W.End();
  }
  W.End();
  W.End();
  return W.Take();
}

void DecodeCmcData(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CMC_DATA_INFO>();
  Reader S = OpenSequence(In);
  // The four sequences must appear in this order, with nothing after them.
  Reader Controls = S.Enter(TagSequence);
  Reader Requests = S.Enter(TagSequence);
  Reader Contents = S.Enter(TagSequence);
  Reader Others = S.Enter(TagSequence);
  S.ExpectEnd();
  CMC_DATA_INFO Out{};

  std::vector<ByteSpan> Items;
  // Items is reused for each of the four lists. Content is kept rather than Whole because each
  // item is then read field by field.
  auto Collect = [&Items](Reader& R, uint8_t Tag) {
    Items.clear();
    while (!R.AtEnd()) Items.push_back(R.Read(Tag).Content);
  };

  Collect(Controls, TagSequence);
  Out.cTaggedAttribute = static_cast<DWORD>(Items.size());
  Out.rgTaggedAttribute = F.Reserve<CMC_TAGGED_ATTRIBUTE>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    Reader A(Items[i]);
    CMC_TAGGED_ATTRIBUTE T{};
    T.dwBodyPartID = A.ReadUInt32();
    // ReadAttributeBody reads the OID and the value set from after the body part ID, and requires
    // A to end there.
    T.Attribute = ReadAttributeBody(A, F);
    FlatOut::Put(Out.rgTaggedAttribute ? &Out.rgTaggedAttribute[i] : nullptr, T);
  }

  // Each request must be tagged as a constructed [0]. The body inside it is the same as the other
  // tagged items.
  Collect(Requests, ContextConstructed(0));
  Out.cTaggedRequest = static_cast<DWORD>(Items.size());
  Out.rgTaggedRequest = F.Reserve<CMC_TAGGED_REQUEST>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    Reader R(Items[i]);
    CMC_TAGGED_CERT_REQUEST Req{};
    Req.dwBodyPartID = R.ReadUInt32();
    Req.SignedCertRequest = F.Blob(R.Read(TagSequence).Whole);
    R.ExpectEnd();
    CMC_TAGGED_REQUEST T{};
    T.dwTaggedRequestChoice = CMC_TAGGED_CERT_REQUEST_CHOICE;
    // Each request's structure is reserved after the request array, next to its own blob.
    T.pTaggedCertRequest = F.Reserve<CMC_TAGGED_CERT_REQUEST>();
    FlatOut::Put(T.pTaggedCertRequest, Req);
    FlatOut::Put(Out.rgTaggedRequest ? &Out.rgTaggedRequest[i] : nullptr, T);
  }

  Collect(Contents, TagSequence);
  Out.cTaggedContentInfo = static_cast<DWORD>(Items.size());
  Out.rgTaggedContentInfo = F.Reserve<CMC_TAGGED_CONTENT_INFO>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    Reader C(Items[i]);
    CMC_TAGGED_CONTENT_INFO T{};
    T.dwBodyPartID = C.ReadUInt32();
    T.EncodedContentInfo = F.Blob(C.Read(TagSequence).Whole);
    C.ExpectEnd();
    FlatOut::Put(Out.rgTaggedContentInfo ? &Out.rgTaggedContentInfo[i] : nullptr, T);
  }

  Collect(Others, TagSequence);
  Out.cTaggedOtherMsg = static_cast<DWORD>(Items.size());
  Out.rgTaggedOtherMsg = F.Reserve<CMC_TAGGED_OTHER_MSG>(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    Reader M(Items[i]);
    CMC_TAGGED_OTHER_MSG T{};
    T.dwBodyPartID = M.ReadUInt32();
    T.pszObjId = F.Str(M.ReadOid());
    // The other-message value may be any single element, and it is kept whole.
    T.Value = F.Blob(M.Read().Whole);
    M.ExpectEnd();
    FlatOut::Put(Out.rgTaggedOtherMsg ? &Out.rgTaggedOtherMsg[i] : nullptr, T);
  }
  FlatOut::Put(Root, Out);
}

// ---- certificate template, extension 1.3.6.1.4.1.311.21.7
// CertificateTemplate ::= SEQUENCE { templateID OBJECT IDENTIFIER,
//   templateMajorVersion INTEGER, templateMinorVersion INTEGER OPTIONAL }
Bytes EncodeCertTemplate(const CERT_TEMPLATE_EXT& T) {
  if (!T.pszObjId) Fail("template without OID", E_INVALIDARG);
  Writer W;
  W.Begin(TagSequence);
  W.AddOid(T.pszObjId);
  W.AddUInt32(T.dwMajorVersion);
  // The minor version is written only when fMinorVersion says it is present.
  if (T.fMinorVersion) W.AddUInt32(T.dwMinorVersion);
  W.End();
  return W.Take();
}

void DecodeCertTemplate(ByteSpan In, DWORD, FlatOut& F) {
  auto* Root = F.Reserve<CERT_TEMPLATE_EXT>();
  Reader S = OpenSequence(In);
  CERT_TEMPLATE_EXT Out{};
  Out.pszObjId = F.Str(S.ReadOid());
  Out.dwMajorVersion = S.ReadUInt32();
  // Anything after the major version is read as the minor version. A second INTEGER or any other
  // extra element then fails.
  if (!S.AtEnd()) {
    Out.fMinorVersion = TRUE;
    Out.dwMinorVersion = S.ReadUInt32();
  }
  S.ExpectEnd();
  FlatOut::Put(Root, Out);
}

// P must point to the structure that matches K. The cast is not checked.
Bytes Encode(Kind K, const void* P) {
  switch (K) {
    case Kind::Cert: return EncodeCert(*static_cast<const CERT_SIGNED_CONTENT_INFO*>(P));
    case Kind::RequestToBeSigned: return EncodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(P));
    case Kind::KeyAttributes: return EncodeKeyAttributes(*static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(P));
    case Kind::AltName: return EncodeAltName(*static_cast<const CERT_ALT_NAME_INFO*>(P));
    case Kind::ContentInfoSeqOfAny:
      return EncodeContentInfoSeqOfAny(*static_cast<const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(P));
    case Kind::CmcData: return EncodeCmcData(*static_cast<const CMC_DATA_INFO*>(P));
    case Kind::CertTemplate: return EncodeCertTemplate(*static_cast<const CERT_TEMPLATE_EXT*>(P));
    case Kind::None: break;
  }
  // Only Kind::None reaches here, and the callers have already refused it.
  Fail("no codec", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

void Decode(Kind K, ByteSpan In, DWORD Flags, FlatOut& F) {
  switch (K) {
    case Kind::Cert: return DecodeCert(In, Flags, F);
    case Kind::RequestToBeSigned: return DecodeRequestInfo(In, Flags, F);
    case Kind::KeyAttributes: return DecodeKeyAttributes(In, Flags, F);
    case Kind::AltName: return DecodeAltName(In, Flags, F);
    case Kind::ContentInfoSeqOfAny: return DecodeContentInfoSeqOfAny(In, Flags, F);
    case Kind::CmcData: return DecodeCmcData(In, Flags, F);
    case Kind::CertTemplate: return DecodeCertTemplate(In, Flags, F);
    case Kind::None: break;
  }
  Fail("no codec", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Windows error codes travel as they are; HRESULT_FROM_WIN32 values go back to
// the plain Win32 code, as crypt32 reports them.
DWORD ErrorOf(HRESULT Code) {
  // For example, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) goes back to ERROR_FILE_NOT_FOUND.
  // CRYPT_E_ and E_ codes are passed on unchanged as DWORDs.
  if (HRESULT_FACILITY(Code) == FACILITY_WIN32) return HRESULT_CODE(Code);
  return static_cast<DWORD>(Code);
}

}  // namespace

// True for the struct types that KindOf maps, whether given as integers or as OID strings.
bool HandlesStructType(LPCSTR lpszStructType) { return KindOf(lpszStructType) != Kind::None; }

bool UnwrapSequenceInOctetString(std::vector<uint8_t>& Content) {
  // The first-byte test quickly passes over content that is plainly not an OCTET STRING, before
  // any parsing.
  if (Content.empty() || Content[0] != TagOctetString) return false;
  try {
    const Element Outer = ReadSingle(ByteSpan(Content.data(), Content.size()));
    // Only the first inner byte is checked to be a SEQUENCE tag. The inner bytes are not otherwise
    // parsed.
    if (Outer.Content.empty() || Outer.Content[0] != TagSequence) return false;
    std::vector<uint8_t> Inner(Outer.Content.begin(), Outer.Content.end());
    // Content is replaced only on success. Every false return leaves it as it was.
    Content.swap(Inner);
    return true;
  } catch (const EDerError&) {
    return false;  // not one OCTET STRING
  }
}

}  // namespace Der

BOOL DerEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                     DWORD* pcbEncoded) {
  using namespace Der;
  try {
    // Only the X.509 ASN.1 encoding type is accepted, which is checked by its flag bit.
    if (!pcbEncoded || !pvStructInfo || !(dwCertEncodingType & X509_ASN_ENCODING)) Fail("bad arguments", E_INVALIDARG);
    Kind K = KindOf(lpszStructType);
    if (K == Kind::None) Fail("no codec", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The whole encoding is built on every call, including size queries.
    Bytes Out = Encode(K, pvStructInfo);
    DWORD Have = *pcbEncoded;
    *pcbEncoded = static_cast<DWORD>(Out.size());
    if (!pbEncoded) return TRUE;
    // Have is the caller's capacity, read before *pcbEncoded is overwritten.
    if (Have < Out.size()) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    memcpy(pbEncoded, Out.data(), Out.size());
    return TRUE;
  } catch (const EDerError& E) {
    SetLastError(ErrorOf(E.Code()));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return FALSE;
}

BOOL DerDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                     DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  using namespace Der;
  try {
    // A null input pointer is allowed only with zero length. Empty input then fails in
    // OpenSequence at end of data.
    if (!pcbStructInfo || (!pbEncoded && cbEncoded) || !(dwCertEncodingType & X509_ASN_ENCODING))
      Fail("bad arguments", E_INVALIDARG);
    Kind K = KindOf(lpszStructType);
    if (K == Kind::None) Fail("no codec", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ByteSpan In(pbEncoded, cbEncoded);
    // The first pass runs with no buffer. It checks all of the input and totals the size that the
    // flattened structure needs.
    FlatOut Count(nullptr);
    Decode(K, In, dwFlags, Count);
    DWORD Have = *pcbStructInfo;
    *pcbStructInfo = static_cast<DWORD>(Count.Size());
    if (!pvStructInfo) return TRUE;
    if (Have < Count.Size()) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    FlatOut Write(static_cast<BYTE*>(pvStructInfo));
    // The second pass parses the same input again and makes the same calls, so every pointer it
    // stores lands inside the caller's buffer at the offsets the first pass counted. Because the
    // first pass has already checked the input, errors here are not expected, and nothing is
    // written to the buffer before that check.
    Decode(K, In, dwFlags, Write);
    return TRUE;
  } catch (const EDerError& E) {
    // Only EDerError and allocation failure become error codes. Any other exception leaves this
    // function.
    SetLastError(ErrorOf(E.Code()));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return FALSE;
}
