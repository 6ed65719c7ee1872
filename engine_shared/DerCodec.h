#pragma once
// DerCodec: a small strict DER reader and writer, and codecs for the few
// CryptoAPI structure types that some crypt32 implementations cannot encode
// or decode (PKCS#10 request info and signed requests, CMC data, content-info
// sequences, alternative names with other-name entries, key attributes and the
// certificate template extension).
//
// DerEncodeObject/DerDecodeObject behave like CryptEncodeObject and
// CryptDecodeObject for those types: same structures, same "null buffer asks
// for the size, a short buffer gets ERROR_MORE_DATA and the needed size"
// protocol, failures reported through SetLastError.
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"

namespace Der {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Universal and context tags used by the structures of this unit.
enum : uint8_t {
  TagBoolean = 0x01,
  TagInteger = 0x02,
  TagBitString = 0x03,
  TagOctetString = 0x04,
  TagNull = 0x05,
  TagOid = 0x06,
  TagUtf8String = 0x0C,
  TagPrintableString = 0x13,
  TagIa5String = 0x16,
  TagUtcTime = 0x17,
  TagGeneralizedTime = 0x18,
  TagBmpString = 0x1E,
  TagSequence = 0x30,
  TagSet = 0x31,
};
constexpr uint8_t ContextTag(unsigned n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t ContextConstructed(unsigned n) { return static_cast<uint8_t>(0xA0 | n); }

// A malformed encoding or a value that cannot be encoded. Code is the
// CryptoAPI error that the Der*Object functions report for it.
class EDerError : public Exception {
 public:
  EDerError(const std::string& Msg, HRESULT Code) : Exception(Msg), FCode(Code) {}
  const char* ClassName() const override { return "EDerError"; }
  HRESULT Code() const { return FCode; }

 private:
  HRESULT FCode;
};

struct Element {
  uint8_t Tag = 0;
  ByteSpan Content;  // the value bytes
  ByteSpan Whole;    // tag, length and value
};

// Bounded reader over one span. Only definite, minimal lengths and one-byte
// tags are accepted. A constructed value is read through its own child reader
// (Enter), which must be consumed whole (ExpectEnd).
class Reader {
 public:
  explicit Reader(ByteSpan Data) : FData(Data) {}

  bool AtEnd() const { return FPos >= FData.size(); }
  // The tag of the next element, or -1 at the end.
  int PeekTag() const { return AtEnd() ? -1 : FData[FPos]; }
  Element Read();
  Element Read(uint8_t Tag);  // EDerError(CRYPT_E_ASN1_BADTAG) on another tag
  // OPTIONAL items: reads the next element only when it has this tag.
  bool ReadOptional(uint8_t Tag, Element& Out);
  Reader Enter(uint8_t Tag) { return Reader(Read(Tag).Content); }
  void ExpectEnd() const;  // EDerError(CRYPT_E_ASN1_CORRUPT) on trailing bytes

  std::string ReadOid();                  // dotted text
  uint32_t ReadUInt32();                  // INTEGER in 0..2^32-1
  ByteSpan ReadBitString(uint8_t& UnusedBits, uint8_t Tag = TagBitString);
  FILETIME ReadGeneralizedTime(uint8_t Tag = TagGeneralizedTime);

 private:
  ByteSpan FData;
  size_t FPos = 0;
};

// The whole input must be exactly one element (no trailing bytes).
Element ReadSingle(ByteSpan Data);

// Writer that fixes each length when its constructed element closes.
class Writer {
 public:
  void Begin(uint8_t Tag);
  void End();
  void Add(uint8_t Tag, ByteSpan Content);
  void AddRaw(ByteSpan Encoded);  // an already encoded element, checked
  void AddOid(std::string_view Dotted);
  void AddUInt32(uint32_t Value);
  void AddNull() { Add(TagNull, {}); }
  void AddBitString(ByteSpan Bits, uint8_t UnusedBits, uint8_t Tag = TagBitString);
  void AddGeneralizedTime(const FILETIME& Time, uint8_t Tag = TagGeneralizedTime);
  // SET OF: the elements in DER order (sorted by their encodings).
  void AddSetOf(uint8_t Tag, std::vector<Bytes> Elements);
  Bytes Take();  // all elements closed

 private:
  Bytes FOut;
  std::vector<size_t> FOpen;
};

Bytes EncodeLength(size_t Length);
Bytes EncodeOid(std::string_view Dotted);      // content bytes only
std::string DecodeOid(ByteSpan Content);       // content bytes only
// Encodes one element (tag, length, content).
Bytes EncodeElement(uint8_t Tag, ByteSpan Content);
// KeyTransRecipientInfo ::= SEQUENCE { version INTEGER (0), rid IssuerAndSerialNumber,
//   keyEncryptionAlgorithm SEQUENCE { rsaEncryption, NULL }, encryptedKey OCTET STRING }
// IssuerAndSerial is the encoded IssuerAndSerialNumber; EncryptedKey is in
// network byte order.
Bytes EncodeKeyTransRecipient(ByteSpan IssuerAndSerial, ByteSpan EncryptedKey);

// True when the codec of this unit handles lpszStructType.
bool HandlesStructType(LPCSTR lpszStructType);

// Content that is one whole OCTET STRING holding a SEQUENCE becomes that
// SEQUENCE (true); anything else is left as it is (false). The content of a
// signed message whose type is not id-data comes in either form, depending on
// the crypt32 that decoded it.
bool UnwrapSequenceInOctetString(std::vector<uint8_t>& Content);

}  // namespace Der

// Same contract as CryptEncodeObject / CryptDecodeObject (X509_ASN_ENCODING)
// for the structure types of Der::HandlesStructType; other types fail with
// ERROR_FILE_NOT_FOUND, as crypt32 answers for a type it has no codec for.
BOOL DerEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                     BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL DerDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                     DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);
