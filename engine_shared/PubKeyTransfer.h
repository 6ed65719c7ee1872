#pragma once
// Public-key transfer blocks shared by both engines.
//
// A transfer is the base64 text of an attached signed message whose content is
// one of three fixed blocks. Integers are 32-bit little-endian, texts 8-bit in
// the system code page and zero-terminated inside their field; every byte after
// a terminator, and after the data, is zero.
//
// A block is outside input: the readers below never trust a length field.
// A length that is negative, larger than its field or larger than the bytes
// actually received refuses the block; text fields are read only up to their
// field size. Each engine turns a refusal into its own result code.
#include <cstddef>
#include <cstdint>
#include <string>

// --- Sizes ------------------------------------------------------------------

constexpr int32_t PKB_NAME_SIZE = 256;           // name and file-name fields
constexpr int32_t PKB_CRPRO_DATA_SIZE = 3072;     // data of the CryptoAPI engine's block
constexpr int32_t PKB_PACKED_SIZE = 10240;        // packed request text with its zero
constexpr int32_t PKB_MPRO1_DATA_SIZE = 8192;     // data of the Message-PRO block
constexpr int32_t PKB_DISPLAY_HEADER_SIZE = 256;  // display header field of the device block

#pragma pack(push, 1)
// Built by the CryptoAPI engine in plain mode (13828 bytes).
struct TCrProPublicKeyBlock {
  char Name[PKB_NAME_SIZE];          // UID the block belongs to
  char FileName[PKB_NAME_SIZE];      // name under which the receiver stores the data
  int32_t DataLength;                // bytes used in Data
  uint8_t Data[PKB_CRPRO_DATA_SIZE]; // certificate or request, PEM text or DER
  char PackedRequest[PKB_PACKED_SIZE];  // base64 of a signed message over the request, or empty
};
// Built by the Message-PRO engine (8452 bytes).
struct TMPro1PublicKeyBlock {
  char Name[PKB_NAME_SIZE];
  int32_t DataLength;
  uint8_t Data[PKB_MPRO1_DATA_SIZE];
};
// Built by either engine when the key device shows what it signs (8708 bytes).
struct TVisualPublicKeyBlock {
  uint8_t DisplayHeader[PKB_DISPLAY_HEADER_SIZE];
  TMPro1PublicKeyBlock MPro1PublicKeyBlock;
};
#pragma pack(pop)

static_assert(sizeof(TCrProPublicKeyBlock) == 13828, "TCrProPublicKeyBlock layout");
static_assert(offsetof(TCrProPublicKeyBlock, FileName) == 256, "TCrProPublicKeyBlock layout");
static_assert(offsetof(TCrProPublicKeyBlock, DataLength) == 512, "TCrProPublicKeyBlock layout");
static_assert(offsetof(TCrProPublicKeyBlock, Data) == 516, "TCrProPublicKeyBlock layout");
static_assert(offsetof(TCrProPublicKeyBlock, PackedRequest) == 3588, "TCrProPublicKeyBlock layout");
static_assert(sizeof(TMPro1PublicKeyBlock) == 8452, "TMPro1PublicKeyBlock layout");
static_assert(offsetof(TMPro1PublicKeyBlock, DataLength) == 256, "TMPro1PublicKeyBlock layout");
static_assert(offsetof(TMPro1PublicKeyBlock, Data) == 260, "TMPro1PublicKeyBlock layout");
static_assert(sizeof(TVisualPublicKeyBlock) == 8708, "TVisualPublicKeyBlock layout");
static_assert(offsetof(TVisualPublicKeyBlock, MPro1PublicKeyBlock) == 256, "TVisualPublicKeyBlock layout");

constexpr int32_t PKB_CRPRO_SIZE = static_cast<int32_t>(sizeof(TCrProPublicKeyBlock));
constexpr int32_t PKB_MPRO1_SIZE = static_cast<int32_t>(sizeof(TMPro1PublicKeyBlock));
constexpr int32_t PKB_VISUAL_SIZE = static_cast<int32_t>(sizeof(TVisualPublicKeyBlock));

// The text a signing device shows before it signs a transfer (89 bytes; the
// rest of the header field is zero).
constexpr int32_t PKB_DISPLAY_HEADER_LENGTH = 89;
extern const uint8_t PublicKeyDisplayHeader[PKB_DISPLAY_HEADER_LENGTH];

// --- Building ---------------------------------------------------------------

// Each builder zero-fills the block first. Names are cut to 255 bytes. False
// (block zero-filled) when DataSize is negative or larger than the data field,
// or when Data is null with a nonzero DataSize.
bool BuildCrProPublicKeyBlock(const std::string& Name, const std::string& FileName,
                              const void* Data, int32_t DataSize, TCrProPublicKeyBlock& Block);
// Puts Text (at most 10239 bytes) zero-terminated into the packed-request
// field; false, field unchanged, when it is longer.
bool SetPackedRequest(TCrProPublicKeyBlock& Block, const std::string& Text);
bool BuildMPro1PublicKeyBlock(const std::string& Name, const void* Data, int32_t DataSize,
                              TMPro1PublicKeyBlock& Block);
// The display header and a Message-PRO block with Name and Data.
bool BuildVisualPublicKeyBlock(const std::string& Name, const void* Data, int32_t DataSize,
                               TVisualPublicKeyBlock& Block);

// --- Reading ----------------------------------------------------------------

// The kind of a signed content, told by its length.
enum class TPublicKeyBlockKind : int32_t {
  Unknown = 0,  // none of the three sizes
  CrPro = 1,    // 13828 bytes
  MPro1 = 2,    // 8452 bytes
  Visual = 3,   // 8708 bytes
};
TPublicKeyBlockKind PublicKeyBlockKindOfSize(size_t Size);

// Why a block was refused.
enum class TPublicKeyBlockError : int32_t {
  None = 0,
  NegativeLength = 1,     // data length below zero
  LengthOverField = 2,    // data length larger than the data field
  LengthOverContent = 3,  // data length reaches past the bytes received
  NoContent = 4,          // null content
};

// What a block holds, copied out of the received bytes.
struct TPublicKeyBlockFields {
  TPublicKeyBlockKind Kind = TPublicKeyBlockKind::Unknown;  // layout read
  std::string Name;           // up to its first zero, at most 256 bytes
  std::string FileName;       // CryptoAPI block only
  std::string Data;           // exactly DataLength bytes
  std::string PackedRequest;  // CryptoAPI block only; up to its first zero
};

// Reads Size bytes at Content as a CryptoAPI block. Content may be shorter
// than the block (the missing bytes count as zero, and the data must lie inside
// what was received) or longer (the rest is ignored).
TPublicKeyBlockError ReadCrProPublicKeyBlock(const void* Content, size_t Size,
                                             TPublicKeyBlockFields& Fields);
// The same for a Message-PRO block.
TPublicKeyBlockError ReadMPro1PublicKeyBlock(const void* Content, size_t Size,
                                             TPublicKeyBlockFields& Fields);
// A device block: its Message-PRO block after the 256-byte header (Kind is Visual).
TPublicKeyBlockError ReadVisualPublicKeyBlock(const void* Content, size_t Size,
                                              TPublicKeyBlockFields& Fields);
// Reads a signed content by its length: 13828 bytes a CryptoAPI block, 8708 a
// device block, 8452 a Message-PRO block; any other length as the Fallback
// layout (CrPro or MPro1), which each engine chooses for itself.
TPublicKeyBlockError ReadPublicKeyContent(const void* Content, size_t Size,
                                          TPublicKeyBlockKind Fallback,
                                          TPublicKeyBlockFields& Fields);

// Length of a zero-terminated text inside a field of FieldSize bytes of which
// only Available exist: never reads past either bound.
size_t BoundedTextLength(const char* Field, size_t FieldSize, size_t Available);
