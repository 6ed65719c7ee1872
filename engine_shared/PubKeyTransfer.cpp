/*
 * Builds and reads the three fixed public-key transfer blocks. Each builder zero-fills its block
 * first, and the text and data copies rely on that zero fill for the terminator and the padding.
 * Each reader resets Fields, clamps Size to its layout and checks the data length through
 * DataField before copying any text. ReadPublicKeyContent picks the reader by content length, and
 * the device reader hands its tail to the Message-PRO reader.
 */
#include "PubKeyTransfer.h"

#include <cstring>

// After a 10-byte lead, five lines: a tag byte (f1 to f5; the first line's tag
// ends the lead), a 16-bit big-endian length and the text in code page 1251:
// "Запрос на подпись", "открытого ключа", "для отправки в банк", " ",
// "Подписать?"; then the closing bytes ff 21 ab.
const uint8_t PublicKeyDisplayHeader[PKB_DISPLAY_HEADER_LENGTH] = {
    0x01, 0x00, 0x02, 0x35, 0x35, 0x02, 0x00, 0x01, 0xff, 0xf1,
    0x00, 0x11, 0xc7, 0xe0, 0xef, 0xf0, 0xee, 0xf1, 0x20, 0xed, 0xe0, 0x20, 0xef, 0xee, 0xe4,
    0xef, 0xe8, 0xf1, 0xfc,
    0xf2, 0x00, 0x0f, 0xee, 0xf2, 0xea, 0xf0, 0xfb, 0xf2, 0xee, 0xe3, 0xee, 0x20, 0xea, 0xeb,
    0xfe, 0xf7, 0xe0,
    0xf3, 0x00, 0x13, 0xe4, 0xeb, 0xff, 0x20, 0xee, 0xf2, 0xef, 0xf0, 0xe0, 0xe2, 0xea, 0xe8,
    0x20, 0xe2, 0x20, 0xe1, 0xe0, 0xed, 0xea,
    0xf4, 0x00, 0x01, 0x20,
    0xf5, 0x00, 0x0a, 0xcf, 0xee, 0xe4, 0xef, 0xe8, 0xf1, 0xe0, 0xf2, 0xfc, 0x3f,
    0xff, 0x21, 0xab};

namespace {

// Text into a field: cut to FieldSize - 1 bytes, the rest stays zero.
void PutText(char* Field, size_t FieldSize, const std::string& Text) {
  // Copies at most FieldSize - 1 bytes and writes no terminator, so Field must already be zero.
  // Example: a 300-byte name into a 256-byte field copies 255 bytes, and byte 255 stays zero.
  const size_t Len = Text.size() < FieldSize - 1 ? Text.size() : FieldSize - 1;
  std::memcpy(Field, Text.data(), Len);
}

// A zero size passes even with null Data. A nonzero size needs non-null Data and must lie within
// 0..FieldSize.
bool DataFits(const void* Data, int32_t DataSize, int32_t FieldSize) {
  if (DataSize < 0 || DataSize > FieldSize) return false;
  return DataSize == 0 || Data != nullptr;
}

// A text field at Offset of a block of which Size bytes were received.
std::string TextField(const uint8_t* Content, size_t Size, size_t Offset, size_t FieldSize) {
  // A block cut off before this field gives an empty text rather than a read past the received
  // bytes.
  if (Offset >= Size) return std::string();
  const char* Field = reinterpret_cast<const char*>(Content + Offset);
  // Example: Size 300 with the field at 256 lets at most 44 bytes be scanned, not the full 256.
  return std::string(Field, BoundedTextLength(Field, FieldSize, Size - Offset));
}

// The checked data of a block: the length field at LengthOffset (zero when not
// received), the data right after it, at most FieldSize bytes.
TPublicKeyBlockError DataField(const uint8_t* Content, size_t Size, size_t LengthOffset,
                               int32_t FieldSize, std::string& Data) {
  // Length bytes that were not received stay zero. Example: Size 514 with the length at 512 uses
  // two real bytes and two zeros.
  uint8_t Raw[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && LengthOffset + i < Size; ++i) Raw[i] = Content[LengthOffset + i];
  // Assembled little-endian in unsigned form. A top byte of 0x80 or more gives a negative value,
  // which the next line refuses.
  const int32_t Length = static_cast<int32_t>(static_cast<uint32_t>(Raw[0]) |
                                              (static_cast<uint32_t>(Raw[1]) << 8) |
                                              (static_cast<uint32_t>(Raw[2]) << 16) |
                                              (static_cast<uint32_t>(Raw[3]) << 24));
  if (Length < 0) return TPublicKeyBlockError::NegativeLength;
  if (Length > FieldSize) return TPublicKeyBlockError::LengthOverField;
  // A zero length needs no data bytes, so it is accepted even when the block ends right after its
  // length field.
  if (Length == 0) {
    Data.clear();
    return TPublicKeyBlockError::None;
  }
  // Testing DataOffset > Size first keeps Size - DataOffset from wrapping. Example: Size 600 and
  // DataOffset 516 leave 84 bytes, so a length of 100 is refused.
  const size_t DataOffset = LengthOffset + 4;
  if (DataOffset > Size || static_cast<size_t>(Length) > Size - DataOffset)
    return TPublicKeyBlockError::LengthOverContent;
  Data.assign(reinterpret_cast<const char*>(Content + DataOffset), static_cast<size_t>(Length));
  return TPublicKeyBlockError::None;
}

}  // namespace

// A null field counts as empty. With no zero inside the limit, the whole limit counts as text, so
// a field filled to the end without a terminator is still bounded.
size_t BoundedTextLength(const char* Field, size_t FieldSize, size_t Available) {
  if (Field == nullptr) return 0;
  const size_t Limit = FieldSize < Available ? FieldSize : Available;
  const void* Zero = std::memchr(Field, 0, Limit);
  return Zero ? static_cast<size_t>(static_cast<const char*>(Zero) - Field) : Limit;
}

bool BuildCrProPublicKeyBlock(const std::string& Name, const std::string& FileName,
                              const void* Data, int32_t DataSize, TCrProPublicKeyBlock& Block) {
  // Zeroing before the check means a refused block is returned all zero.
  std::memset(&Block, 0, sizeof(Block));
  if (!DataFits(Data, DataSize, PKB_CRPRO_DATA_SIZE)) return false;
  PutText(Block.Name, sizeof(Block.Name), Name);
  PutText(Block.FileName, sizeof(Block.FileName), FileName);
  Block.DataLength = DataSize;
  if (DataSize > 0) std::memcpy(Block.Data, Data, static_cast<size_t>(DataSize));
  return true;
}

bool SetPackedRequest(TCrProPublicKeyBlock& Block, const std::string& Text) {
  // Checked before the field is cleared, so a refusal leaves the old request in place. The last
  // byte is kept for the terminator.
  if (Text.size() > sizeof(Block.PackedRequest) - 1) return false;
  std::memset(Block.PackedRequest, 0, sizeof(Block.PackedRequest));
  std::memcpy(Block.PackedRequest, Text.data(), Text.size());
  return true;
}

bool BuildMPro1PublicKeyBlock(const std::string& Name, const void* Data, int32_t DataSize,
                              TMPro1PublicKeyBlock& Block) {
  std::memset(&Block, 0, sizeof(Block));
  if (!DataFits(Data, DataSize, PKB_MPRO1_DATA_SIZE)) return false;
  PutText(Block.Name, sizeof(Block.Name), Name);
  Block.DataLength = DataSize;
  if (DataSize > 0) std::memcpy(Block.Data, Data, static_cast<size_t>(DataSize));
  return true;
}

bool BuildVisualPublicKeyBlock(const std::string& Name, const void* Data, int32_t DataSize,
                               TVisualPublicKeyBlock& Block) {
  std::memset(&Block, 0, sizeof(Block));
  // The inner builder zeroes only its own part. The outer memset has already cleared the header,
  // so a failure leaves the whole block zero.
  if (!BuildMPro1PublicKeyBlock(Name, Data, DataSize, Block.MPro1PublicKeyBlock)) return false;
  // The header bytes beyond the 89 copied stay zero from the memset.
  std::memcpy(Block.DisplayHeader, PublicKeyDisplayHeader, sizeof(PublicKeyDisplayHeader));
  return true;
}

// Case labels must differ, so the three block sizes must stay distinct or this stops compiling.
TPublicKeyBlockKind PublicKeyBlockKindOfSize(size_t Size) {
  switch (Size) {
    case sizeof(TCrProPublicKeyBlock): return TPublicKeyBlockKind::CrPro;
    case sizeof(TVisualPublicKeyBlock): return TPublicKeyBlockKind::Visual;
    case sizeof(TMPro1PublicKeyBlock): return TPublicKeyBlockKind::MPro1;
    default: return TPublicKeyBlockKind::Unknown;
  }
}

TPublicKeyBlockError ReadCrProPublicKeyBlock(const void* Content, size_t Size,
                                             TPublicKeyBlockFields& Fields) {
  // Resetting first means every refusal returns default fields with Kind Unknown.
  Fields = TPublicKeyBlockFields();
  if (Content == nullptr) return TPublicKeyBlockError::NoContent;
  const auto* P = static_cast<const uint8_t*>(Content);
  // Bytes past the block are ignored, and every later bound uses the clamped size.
  if (Size > sizeof(TCrProPublicKeyBlock)) Size = sizeof(TCrProPublicKeyBlock);
  // Results collect in Out and are moved out only on success.
  TPublicKeyBlockFields Out;
  Out.Kind = TPublicKeyBlockKind::CrPro;
  // The data length is checked before any text is copied.
  const TPublicKeyBlockError E =
      DataField(P, Size, offsetof(TCrProPublicKeyBlock, DataLength), PKB_CRPRO_DATA_SIZE, Out.Data);
  if (E != TPublicKeyBlockError::None) return E;
  Out.Name = TextField(P, Size, offsetof(TCrProPublicKeyBlock, Name), PKB_NAME_SIZE);
  Out.FileName = TextField(P, Size, offsetof(TCrProPublicKeyBlock, FileName), PKB_NAME_SIZE);
  Out.PackedRequest =
      TextField(P, Size, offsetof(TCrProPublicKeyBlock, PackedRequest), PKB_PACKED_SIZE);
  Fields = std::move(Out);
  return TPublicKeyBlockError::None;
}

TPublicKeyBlockError ReadMPro1PublicKeyBlock(const void* Content, size_t Size,
                                             TPublicKeyBlockFields& Fields) {
  Fields = TPublicKeyBlockFields();
  if (Content == nullptr) return TPublicKeyBlockError::NoContent;
  const auto* P = static_cast<const uint8_t*>(Content);
  if (Size > sizeof(TMPro1PublicKeyBlock)) Size = sizeof(TMPro1PublicKeyBlock);
  TPublicKeyBlockFields Out;
  Out.Kind = TPublicKeyBlockKind::MPro1;
  const TPublicKeyBlockError E =
      DataField(P, Size, offsetof(TMPro1PublicKeyBlock, DataLength), PKB_MPRO1_DATA_SIZE, Out.Data);
  if (E != TPublicKeyBlockError::None) return E;
  Out.Name = TextField(P, Size, offsetof(TMPro1PublicKeyBlock, Name), PKB_NAME_SIZE);
  Fields = std::move(Out);
  return TPublicKeyBlockError::None;
}

TPublicKeyBlockError ReadVisualPublicKeyBlock(const void* Content, size_t Size,
                                              TPublicKeyBlockFields& Fields) {
  Fields = TPublicKeyBlockFields();
  if (Content == nullptr) return TPublicKeyBlockError::NoContent;
  const size_t Offset = offsetof(TVisualPublicKeyBlock, MPro1PublicKeyBlock);
  // Fewer bytes than the header: an empty inner block, checked as such.
  static const uint8_t Empty[4] = {0, 0, 0, 0};
  // The pointer only needs to be non-null so the inner reader does not return NoContent. With a
  // size of 0 it reads none of these bytes. Example: Size 100 gives empty Name and Data with no
  // error.
  const void* Inner = Size > Offset ? static_cast<const uint8_t*>(Content) + Offset : Empty;
  const TPublicKeyBlockError E = ReadMPro1PublicKeyBlock(Inner, Size > Offset ? Size - Offset : 0, Fields);
  // On a refusal, Fields keeps the defaults the inner reader set.
  if (E == TPublicKeyBlockError::None) Fields.Kind = TPublicKeyBlockKind::Visual;
  return E;
}

TPublicKeyBlockError ReadPublicKeyContent(const void* Content, size_t Size,
                                          TPublicKeyBlockKind Fallback,
                                          TPublicKeyBlockFields& Fields) {
  TPublicKeyBlockKind Kind = PublicKeyBlockKindOfSize(Size);
  // Fallback is used only for unlisted sizes. Any kind other than Visual or MPro1, Unknown
  // included, goes to the CryptoAPI reader. Example: 8700 bytes with Fallback MPro1 is read as a
  // Message-PRO block and its tail past 8452 bytes is ignored.
  if (Kind == TPublicKeyBlockKind::Unknown) Kind = Fallback;
  switch (Kind) {
    case TPublicKeyBlockKind::Visual: return ReadVisualPublicKeyBlock(Content, Size, Fields);
    case TPublicKeyBlockKind::MPro1: return ReadMPro1PublicKeyBlock(Content, Size, Fields);
    default: return ReadCrProPublicKeyBlock(Content, Size, Fields);
  }
}
