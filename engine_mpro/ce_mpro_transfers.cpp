// Public-key transfers of TMPro2xCryptoEngine: building a signed transfer
// text, reading one back into its block, the PEM section of a block's data,
// the kind of a PEM text and the saving of a transfer's content to a file.
//
// A transfer is outside input. Its block is read by the shared readers, which
// never trust a length field; a content shorter than the block it is read as
// is refused whole, and data that does not fit a block's field is never cut.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExtLibs.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "ce_mpro.h"
#include "ce_mpro_files.h"

namespace {

const wchar_t kBlockByTransferPrefix[] = L"TMProCryptoEngine.GetPublicKeyBlockByTransfer: ";

// The block with its display header, the largest content a transfer signs.
constexpr int32_t kLargestContent = PKB_VISUAL_SIZE;

// A heap block of the base64 helpers, freed at the end of its scope.
struct THeapBlock {
  void* P = nullptr;
  int32_t Len = 0;
  ~THeapBlock() { std::free(P); }
};

}  // namespace

int32_t TMPro2xCryptoEngine::BuildTransfer(const std::wstring& Name, const void* Data, int32_t DataLen,
                                           char* Transfer) {
  if (Transfer == nullptr || DataLen < 0 || (Data == nullptr && DataLen > 0)) return kBadArgument;
  // Data beyond the block's field would be cut: such a transfer is not made.
  if (DataLen > PKB_MPRO1_DATA_SIZE) return kExceptionCode;
  std::vector<uint8_t> Buf(static_cast<size_t>(GetMaxSignAddition()) + kLargestContent, 0);
  const std::string AnsiName = WideToAnsi(Name);
  int32_t Size = 0;
  const std::wstring Hardware = TrimBlanks(Param(kMpHardwareDigest));
  if (!Hardware.empty() && Hardware != L"0") {
    TVisualPublicKeyBlock Block;
    if (!BuildVisualPublicKeyBlock(AnsiName, Data, DataLen, Block)) return kExceptionCode;
    std::memcpy(Buf.data(), &Block, sizeof(Block));
    Size = PKB_VISUAL_SIZE;
  } else {
    TMPro1PublicKeyBlock Block;
    if (!BuildMPro1PublicKeyBlock(AnsiName, Data, DataLen, Block)) return kExceptionCode;
    std::memcpy(Buf.data(), &Block, sizeof(Block));
    Size = PKB_MPRO1_SIZE;
  }
  const int32_t Signed = AddSign(Buf.data(), Size, nullptr);
  if (Signed != 0) return Signed;
  if (Size <= 0 || static_cast<size_t>(Size) > Buf.size()) return kExceptionCode;
  THeapBlock Text;
  MimeEncodeBufferQuiet(Buf.data(), Size, Text.P, Text.Len);
  if (Text.P == nullptr || Text.Len <= 0) return kExceptionCode;
  if (Text.Len + 1 > GetMaxPublicKeyTransferSize()) return kExceptionCode;
  std::memcpy(Transfer, Text.P, static_cast<size_t>(Text.Len));
  Transfer[Text.Len] = '\0';
  return 0;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyBlockByTransfer(const char* Transfer,
                                                         TPublicKeyBlockFields& Block) {
  Block = TPublicKeyBlockFields();
  if (Transfer == nullptr) return kBadArgument;
  try {
    THeapBlock Decoded;
    MimeDecodeBufferQuiet(Transfer, static_cast<int32_t>(std::strlen(Transfer)), Decoded.P, Decoded.Len);
    if (Decoded.P == nullptr || Decoded.Len <= 0) return kBadArgument;
    std::vector<wchar_t> Scratch(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    int32_t Size = Decoded.Len;
    const int32_t Verified = RemoveSignature(Decoded.P, Size, Scratch.data());
    if (Verified != 0) return Verified;
    if (Size <= 0 || Size > Decoded.Len) return kBadArgument;
    // Every other length is read as the engine's own block, which must then
    // have arrived whole.
    if (PublicKeyBlockKindOfSize(static_cast<size_t>(Size)) == TPublicKeyBlockKind::Unknown &&
        Size < PKB_MPRO1_SIZE)
      return kBadArgument;
    TPublicKeyBlockFields Fields;
    if (ReadPublicKeyContent(Decoded.P, static_cast<size_t>(Size), TPublicKeyBlockKind::MPro1, Fields) !=
        TPublicKeyBlockError::None)
      return kBadArgument;
    Block = std::move(Fields);
    return 0;
  } catch (...) {
    StoreCurrentException(kBlockByTransferPrefix);
    return kExceptionCode;
  }
}

void TMPro2xCryptoEngine::TrimBlockToPem(TPublicKeyBlockFields& Block) {
  // A PEM text ends at its first zero: armour lines behind one (inside DER
  // bytes) make no section.
  const std::string Text(Block.Data.c_str());
  std::string BeginMarker, EndMarker;
  const int32_t Pos = FindPemMarkers(Text, BeginMarker, EndMarker);
  if (Pos <= 0) return;
  const size_t From = static_cast<size_t>(Pos - 1);
  const size_t End = Text.find(EndMarker, From + BeginMarker.size());
  if (End == std::string::npos) return;
  Block.Data = Text.substr(From, End + EndMarker.size() - From);
}

bool TMPro2xCryptoEngine::IsRequestText(const std::string& Text) {
  std::string BeginMarker, EndMarker;
  if (FindPemMarkers(std::string(Text.c_str()), BeginMarker, EndMarker) <= 0) return false;
  return BeginMarker == "-----BEGIN CERTIFICATE REQUEST-----" ||
         BeginMarker == "-----BEGIN NEW CERTIFICATE REQUEST-----" ||
         BeginMarker == "-----BEGIN PKCS7-----";
}

int32_t TMPro2xCryptoEngine::SaveTransferContent(const std::wstring& Dir, const char* Transfer,
                                                 const std::wstring& FileName) {
  try {
    TPublicKeyBlockFields Block;
    const int32_t Read = GetPublicKeyBlockByTransfer(Transfer, Block);
    if (Read != 0) return Read;
    TrimBlockToPem(Block);
    std::wstring Path;
    AddSlash(Dir, Path);
    Path += FileName;
    if (!WriteBufferToFile(Path, Block.Data.data(), static_cast<int32_t>(Block.Data.size())))
      return mprofiles::kFileError;
    return 0;
  } catch (...) {
    return kExceptionCode;
  }
}
