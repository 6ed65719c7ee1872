// Public-key transfers of TCryptoAPI20Engine: a certificate or request put into
// a signed block and base64-encoded for the host, and transfers read back (the
// signature verified and taken off, the block normalised to this engine's
// layout). The block layouts and their checked readers are in PubKeyTransfer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "PubKeyTransfer.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "ce_capi2.h"

namespace {

// ---- Texts ----
const wchar_t kOpPrepare[] = L"PreparePublicKeyTransferByBuffer";
// Operation names passed to Guarded along with each body that runs under it; the body's result
// code is what the public method returns.
const wchar_t kOpReadBlock[] = L"GetPublicKeyBlockByTransfer";
const wchar_t kOpCertByUID[] = L"GetCertificateByUID";
const wchar_t kOpByFile[] = L"GetPublicKeyTransferByFile";
const wchar_t kOpUIDByTransfer[] = L"GetUIDByPublicKeyTransfer";
const wchar_t kOpSignAndPack[] = L"SignAndPackRequest";
const wchar_t kOpSaveFromTransfer[] = L"SavePublicKeyFromTransfer";
const wchar_t kOpIncludeTransfer[] = L"IncludePublicKeyTransfer";
const wchar_t kOpIncludeCATransfer[] = L"IncludeCACertificateFromTransfer";

// Error texts are stored through FFiledCause.SetLastExceptionInfo just before kExceptionCode is
// returned, so the host can fetch the cause after the code.
const wchar_t kEmptyFileName[] =
    L"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Unable to prepare transfer with empty filename!";
const wchar_t kNoBase64[] =
    L"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Unable to encode existing buffer to BASE64!";
const wchar_t kTooLong[] =
    L"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: Data size error. Operation need too many memory!";
const wchar_t kCCertDecode[] =
    L"TCryptoAPI20Engine.SignAndPackRequest CCERT_prepare: Unable to decode existing BASE64 request buffer to Der!";

// Debug lines go to SendDebug; the ones ending in "=" or ": " get a size or a result code
// appended.
const wchar_t kDbgNotSafeTouch[] = L"PreparePublicKeyTransferByBuffer -  not SafeTouch";
const wchar_t kDbgSafeTouch[] = L"PreparePublicKeyTransferByBuffer -  SafeTouch";
const wchar_t kDbgSignedSize[] = L"PreparePublicKeyTransferByBuffer - SignedBufferSize=";
const wchar_t kDbgRemoveSign[] = L"Remove Sign From Transfer: ";
const wchar_t kDbgUnsignedSize[] = L"GetPublicKeyBlockByTransfer - UnsignedSize=";
const wchar_t kDbgVisual[] =
    L"GetPublicKeyBlockByTransfer - Set MesproBlock=PVisualPublicKeyBlock(DestBuf).MPro1PublicKeyBlock";
const wchar_t kDbgMPro1[] = L"GetPublicKeyBlockByTransfer - Set MesproBlock=(PMPro1PublicKeyBlock(DestBuf)^)";
const wchar_t kDbgCrPro[] = L"GetPublicKeyBlockByTransfer - Set KeyBlock=(PCrProPublicKeyBlock(DestBuf)^)";
const wchar_t kDbgOther[] = L"GetPublicKeyBlockByTransfer - Set KeyBlock=DestBuf^";
const wchar_t kDbgByFile[] = L"1. Prepare transfer by : ";
const wchar_t kDbgUIDByFile[] = L"1-1. GetUID by file : ";
const wchar_t kDbgSaveStart[] = L"Save PkFromTransfer. - start";
const wchar_t kDbgSaveFinish[] = L"Save PkFromTransfer. - finish";
const wchar_t kDbgIncludeTransfer[] = L"Include PKey Transfer.";

// Providers whose key device shows the display header before it signs.
const wchar_t* const kVisualProviders[] = {L"GOST R 34.10-2001 eToken CSP", L"GOST R 34.10-2001 Rutoken CSP"};
// Only this begin marker keeps the ".cer" extension in MPro1DataToCrPro; any other PEM begin
// marker makes the body a ".req".
const char kCertBeginMarker[] = "-----BEGIN CERTIFICATE-----";
// Compared with the upper-cased container-name location in SignAndPackRequest: a match selects the
// base64-decode path and signs without the signer certificate.
const wchar_t kCCertLocation[] = L"CCERT";
const wchar_t kCerExtension[] = L".cer";
const char kCerExtensionA[] = ".cer";
const char kReqExtensionA[] = ".req";
// Stem of the rebuilt file name when an MPro1 or Visual block carries no name, giving "new.cer" or
// "new.req".
const char kNewName[] = "new";
// Kind of the show-info request before the key signs a packed request.
constexpr int32_t kPackShowInfoKind = 2;

// Result codes of this unit's own steps.
constexpr int32_t kFileError = 15;
// Returned when an MPro1 body cannot be cut out or does not fit, and when the normalised CrPro
// block cannot be built.
constexpr int32_t kMProCertTooLarge = 66;

// The encoder allocates its output, which is copied into the string and released with free. A null
// output gives an empty string, and callers treat that as a failed encoding.
std::string Base64NoBreaks(const void* Data, int32_t Size) {
  void* Out = nullptr;
  int32_t OutLen = 0;
  MimeEncodeBufferQuiet(Data, Size, Out, OutLen);
  std::string Text;
  if (Out != nullptr) Text.assign(static_cast<const char*>(Out), static_cast<size_t>(OutLen));
  std::free(Out);
  return Text;
}

// Len is narrowed to int32_t for the decoder. A null output or a zero length gives an empty
// vector, which every caller here treats as a decode failure.
std::vector<uint8_t> DecodeQuiet(const char* Text, size_t Len) {
  void* Out = nullptr;
  int32_t OutLen = 0;
  MimeDecodeBufferQuiet(Text, static_cast<int32_t>(Len), Out, OutLen);
  std::vector<uint8_t> Bytes;
  if (Out != nullptr && OutLen > 0) Bytes.assign(static_cast<uint8_t*>(Out), static_cast<uint8_t*>(Out) + OutLen);
  std::free(Out);
  return Bytes;
}

// Used to drop line breaks, both from base64 text before it is decoded and around the body of PEM
// armour.
bool IsCrLf(char C) { return C == '\r' || C == '\n'; }

// A Message-PRO block's data in this engine's form: the base64 body between
// the armour lines of PEM text (".req" unless it is a certificate), the data
// itself otherwise. 66 for a body over the data field or without end marker.
int32_t MPro1DataToCrPro(const TPublicKeyBlockFields& F, std::string& FileName, std::string& Body) {
  // The marker search sees only the bytes before the first zero, but the non-PEM branch below
  // keeps the whole of F.Data, including any bytes after a zero.
  const std::string Text(F.Data.c_str());  // up to the first zero byte
  std::string Extension = kCerExtensionA;
  std::string BeginMarker, EndMarker;
  // A positive Pos is the 1-based position of the begin marker, so Pos - 1 is its index. For
  // example, a marker at index 0 gives Pos 1, and the body starts right after the marker's length.
  const int32_t Pos = FindPemMarkers(Text, BeginMarker, EndMarker);
  if (Pos > 0) {
    // Line breaks after the begin marker are skipped, so the body starts at its first base64
    // character.
    size_t From = static_cast<size_t>(Pos - 1) + BeginMarker.size();
    while (From < Text.size() && IsCrLf(Text[From])) ++From;
    const size_t End = Text.find(EndMarker, From);
    // A begin marker without its matching end marker gives 66, not the raw data.
    if (End == std::string::npos) return kMProCertTooLarge;
    size_t To = End;
    while (To > From && IsCrLf(Text[To - 1])) --To;
    Body = Text.substr(From, To - From);
    if (BeginMarker != kCertBeginMarker) Extension = kReqExtensionA;
  } else {
    Body = F.Data;
  }
  // The size is checked after the armour has been taken off, so PEM text larger than the field is
  // accepted as long as its body fits.
  if (Body.size() > static_cast<size_t>(PKB_CRPRO_DATA_SIZE)) return kMProCertTooLarge;
  FileName = (F.Name.empty() ? std::string(kNewName) : F.Name) + Extension;
  return 0;
}

}  // namespace

// True only when the trimmed provider parameter equals one of kVisualProviders exactly (case
// matters) and the hardware-digest parameter parses as an integer above 0. Text that is not a
// number counts as off.
bool TCryptoAPI20Engine::IsVisualTransferMode() {
  const std::wstring Provider = CapiTrim(ParamOf(*this, kParCryptoProvider));
  bool Known = false;
  for (const wchar_t* Name : kVisualProviders) Known = Known || Provider == Name;
  if (!Known) return false;
  int32_t Digest = 0;
  return CapiTryStrToInt(CapiTrim(ParamOf(*this, kParUseHardwareDigest)), Digest) && Digest > 0;
}

// Der stays empty when the input is null or not positive in size, when no CryptoAPI binding is
// obtained, or when no context can be made from the buffer. The encoded bytes are copied before
// the context is freed, because the copy reads memory that the context owns.
void TCryptoAPI20Engine::ConvertCertToDer(const void* Data, int32_t Size, std::string& Der) {
  Der.clear();
  if (Data == nullptr || Size <= 0) return;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (GetCryptoAPI(false, CAPI, true) != 0 || CAPI == nullptr) return;
  PCCERT_CONTEXT Cert = nullptr;
  if (CAPI->FCreateCertContextByBuffer(Data, static_cast<DWORD>(Size), Cert) != 0 || Cert == nullptr) return;
  Der.assign(reinterpret_cast<const char*>(Cert->pbCertEncoded), Cert->cbCertEncoded);
  CAPI->FCertFreeCertificateContext(Cert);
}

// Size must be in [0, PKB_PACKED_SIZE). On success Buffer's first Size bytes are replaced by
// base64 of the signed content, with no terminator written, and Size becomes the text length. On
// any failure Buffer and Size are left as they were.
int32_t TCryptoAPI20Engine::SignAndPackRequest(char* Buffer, int32_t& Size, bool ForcePlain) {
  if (Buffer == nullptr || Size < 0 || Size >= PKB_PACKED_SIZE) return kBadArgument;
  bool IncludeCert = true;
  std::vector<uint8_t> Content;
  const std::wstring Location = CapiUpper(UIDLocationToOID(ParamOf(*this, kParContainerNameLocation)));
  // With ForcePlain the signer certificate stays included. The CCERT location alone drops it. Both
  // decode the buffer as base64.
  if (ForcePlain || Location == kCCertLocation) {
    if (!ForcePlain) IncludeCert = false;
    std::string Text;
    for (int32_t i = 0; i < Size; ++i)
      if (!IsCrLf(Buffer[i])) Text += Buffer[i];
    Content = DecodeQuiet(Text.data(), Text.size());
    // Input that does not decode as base64, or decodes to nothing, is reported with kCCertDecode.
    if (Content.empty()) {
      FFiledCause.SetLastExceptionInfo(kCCertDecode);
      return kExceptionCode;
    }
  } else {
    // The request text as UTF-16, all of its bytes signed.
    const std::wstring Wide = AnsiToWide(std::string(Buffer, BoundedTextLength(Buffer, static_cast<size_t>(Size),
                                                                              static_cast<size_t>(Size))));
    // The bytes signed are the whole wide string, Wide.size() * sizeof(wchar_t). For example, 10
    // characters give 20 bytes with a 2-byte wchar_t.
    const auto* P = reinterpret_cast<const uint8_t*>(Wide.data());
    Content.assign(P, P + Wide.size() * sizeof(wchar_t));
  }
  // The work buffer holds the content and the signature's addition.
  const int32_t Capacity = static_cast<int32_t>(Content.size()) + GetMaxSignAddition();
  std::vector<uint8_t> Work(static_cast<size_t>(Capacity), 0);
  if (!Content.empty()) std::memcpy(Work.data(), Content.data(), Content.size());
  // In-out for InternalAddSign: the content length goes in, and the signed length comes out.
  int32_t Signed = static_cast<int32_t>(Content.size());
  // One extra zeroed character so that a UID of the full maximum length still ends in a
  // terminator.
  std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  if (const int32_t r = GetCurrentUID(UID.data())) return r;
  // Signs Work in place with the current UID. A nonzero code is returned unchanged, before Buffer
  // is touched.
  if (const int32_t r = InternalAddSign(Work.data(), Signed, Capacity, UID.c_str(), IncludeCert, false, true,
                                        kPackShowInfoKind))
    return r;
  return Guarded(kOpSignAndPack, [&]() -> int32_t {
    const std::string Packed = Base64NoBreaks(Work.data(), Signed);
    if (Packed.empty()) return kExceptionCode;
    // One byte of the packed field is kept free. With an N-byte field, at most N - 1 characters
    // are accepted, and longer text gives kTooSmall.
    if (Packed.size() > static_cast<size_t>(PKB_PACKED_SIZE - 1)) return kTooSmall;
    // No terminator is written. PreparePublicKeyTransferByBuffer zero-fills the rest of
    // PackedRequest after this call.
    std::memcpy(Buffer, Packed.data(), Packed.size());
    Size = static_cast<int32_t>(Packed.size());
    return 0;
  });
}

// Takes the first DataSize bytes of Data, shrinks them to DER when they overflow the data field,
// and lays them out as a CrPro block (optionally with a signed, packed request) or as a Visual
// block. It then signs the block with the current UID and writes it to Dest as terminated base64.
// TransferSize does not count the terminator.
int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByBuffer(const std::wstring& Name, char* Dest,
                                                             int32_t& TransferSize, const std::wstring& FileName,
                                                             int32_t DataSize, const std::string& Data,
                                                             bool SignAndPack, bool ForcePlain) {
  if (FileName.empty()) {
    FFiledCause.SetLastExceptionInfo(kEmptyFileName);
    return kExceptionCode;
  }
  // DataSize may not exceed Data.size(). The check comes after the file-name check, so an empty
  // FileName is reported even when Dest is null.
  if (Dest == nullptr || DataSize < 0 || static_cast<size_t>(DataSize) > Data.size()) return kBadArgument;
  return Guarded(kOpPrepare, [&]() -> int32_t {
    const std::string AnsiName = WideToAnsi(Name);
    const std::string AnsiFileName = WideToAnsi(FileName);
    std::string Body = Data.substr(0, static_cast<size_t>(DataSize));
    // Conversion is tried only for oversized input. The DER is accepted only if it is non-empty,
    // no longer than the input and fits the field; otherwise the result is kFileError.
    if (Body.size() > static_cast<size_t>(PKB_CRPRO_DATA_SIZE)) {
      std::string Der;
      ConvertCertToDer(Body.data(), static_cast<int32_t>(Body.size()), Der);
      if (Der.empty() || Der.size() > Body.size() || Der.size() > static_cast<size_t>(PKB_CRPRO_DATA_SIZE))
        return kFileError;
      Body = Der;
    }
    const int32_t BodySize = static_cast<int32_t>(Body.size());
    std::vector<uint8_t> Content;
    // ForcePlain always selects the CrPro layout. Otherwise the Visual layout is used only when
    // IsVisualTransferMode holds, and that layout has no packed request.
    if (ForcePlain || !IsVisualTransferMode()) {
      TCrProPublicKeyBlock Block;
      if (!BuildCrProPublicKeyBlock(AnsiName, AnsiFileName, Body.data(), BodySize, Block)) return kFileError;
      if (SignAndPack) {
        // The request is copied into the field first because SignAndPackRequest reads it from, and
        // writes its base64 back into, the same buffer.
        std::memcpy(Block.PackedRequest, Body.data(), Body.size());
        int32_t PackedSize = BodySize;
        if (const int32_t r = SignAndPackRequest(Block.PackedRequest, PackedSize, ForcePlain)) return r;
        // Zero-fills the field after the packed text. For example, 700 packed bytes leave the
        // field's remaining bytes zero, which also acts as the text's terminator.
        std::memset(Block.PackedRequest + PackedSize, 0, sizeof(Block.PackedRequest) - static_cast<size_t>(PackedSize));
      }
      SendDebug(kDbgNotSafeTouch);
      // The whole structure is signed, unused tails of its fields included, so the receiver sees
      // the fixed block size that GetPublicKeyBlockByTransfer uses to tell layouts apart.
      const auto* P = reinterpret_cast<const uint8_t*>(&Block);
      Content.assign(P, P + sizeof(Block));
    } else {
      TVisualPublicKeyBlock Block;
      if (!BuildVisualPublicKeyBlock(AnsiName, Body.data(), BodySize, Block)) return kFileError;
      SendDebug(kDbgSafeTouch);
      const auto* P = reinterpret_cast<const uint8_t*>(&Block);
      Content.assign(P, P + sizeof(Block));
    }
    int32_t Size = static_cast<int32_t>(Content.size());
    // Room is added for the signature, while Size stays the unsigned length that AddSign receives
    // and updates to the signed length.
    Content.resize(Content.size() + static_cast<size_t>(GetMaxSignAddition()), 0);
    SendDebug(kDbgSignedSize + std::to_wstring(Size));
    std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    if (const int32_t r = GetCurrentUID(UID.data())) return r;
    if (const int32_t r = AddSign(Content.data(), Size, UID.data())) return r;
    const std::string Text = Base64NoBreaks(Content.data(), Size);
    if (Text.empty()) {
      FFiledCause.SetLastExceptionInfo(kNoBase64);
      return kExceptionCode;
    }
    // The text and its terminator must fit GetMaxPublicKeyTransferSize. Dest is expected to hold
    // at least that many bytes.
    if (Text.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize())) {
      FFiledCause.SetLastExceptionInfo(kTooLong);
      return kExceptionCode;
    }
    std::memcpy(Dest, Text.c_str(), Text.size() + 1);
    // The terminator written above is not counted.
    TransferSize = static_cast<int32_t>(Text.size());
    return 0;
  });
}

// Reads the whole file and hands it to the buffer version without ForcePlain. A ".cer" extension
// (any case, after the last separator) makes the block's file name Name + ".cer"; any other file
// keeps its full path as the block's file name.
int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByFile(const std::wstring& Name, char* Dest,
                                                           int32_t& TransferSize, const std::wstring& FileName,
                                                           bool SignAndPack) {
  if (FileName.empty()) return kFileError;
  const int32_t FileSize = GetFileBufferSize(FileName);
  if (FileSize <= 0) return kFileError;
  std::string Data(static_cast<size_t>(FileSize), '\0');
  int32_t Read = FileSize;
  // Read is in-out: it goes in as the buffer size and comes out as the byte count, which must lie
  // between 0 and FileSize.
  if (!ReadFileToBuffer(FileName, Data.data(), Read) || Read < 0 || Read > FileSize) return kFileError;
  Data.resize(static_cast<size_t>(Read));
  std::wstring BlockFileName = FileName;
  // The last of ".", "\", "/" and ":" decides whether there is an extension. For example,
  // "C:\a.b\cert" ends its search at "\", so it has none, while "x.CER" matches.
  const size_t Dot = FileName.find_last_of(L".\\/:");
  if (Dot != std::wstring::npos && FileName[Dot] == L'.' && CapiUpper(FileName.substr(Dot)) == L".CER")
    BlockFileName = Name + kCerExtension;
  return PreparePublicKeyTransferByBuffer(Name, Dest, TransferSize, BlockFileName, Read, Data, SignAndPack, false);
}

// Decodes the terminated base64 transfer, removes and verifies the signature, then reads the block
// and rebuilds it as a CrPro block. Block is written only on success.
int32_t TCryptoAPI20Engine::GetPublicKeyBlockByTransfer(const char* Transfer, TCrProPublicKeyBlock& Block) {
  if (Transfer == nullptr || Transfer[0] == '\0') return kBadArgument;
  return Guarded(kOpReadBlock, [&]() -> int32_t {
    std::vector<uint8_t> Buf = DecodeQuiet(Transfer, std::strlen(Transfer));
    if (Buf.empty()) return kBadArgument;
    int32_t Size = static_cast<int32_t>(Buf.size());
    std::wstring Signer(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    // RemoveSignature shrinks Size to the unsigned length. The signer's UID lands in Signer and is
    // not used further.
    if (const int32_t r = RemoveSignature(Buf.data(), Size, Signer.data())) {
      SendDebug(kDbgRemoveSign + std::to_wstring(r));
      return r;
    }
    // The unsigned length has to stay within the bytes that were decoded.
    if (Size < 0 || static_cast<size_t>(Size) > Buf.size()) return kBadArgument;
    SendDebug(kDbgUnsignedSize + std::to_wstring(Size));
    const size_t Len = static_cast<size_t>(Size);
    // The layout is judged by the unsigned length alone.
    const TPublicKeyBlockKind Kind = PublicKeyBlockKindOfSize(Len);
    TPublicKeyBlockFields F;
    // Every length field is checked against its field and the bytes received:
    // a block that breaks one is refused whole.
    if (ReadPublicKeyContent(Buf.data(), Len, TPublicKeyBlockKind::CrPro, F) != TPublicKeyBlockError::None)
      return kBadArgument;
    std::string FileName = F.FileName, Data = F.Data, Packed = F.PackedRequest;
    if (Kind == TPublicKeyBlockKind::Visual || Kind == TPublicKeyBlockKind::MPro1) {
      SendDebug(Kind == TPublicKeyBlockKind::Visual ? kDbgVisual : kDbgMPro1);
      if (const int32_t r = MPro1DataToCrPro(F, FileName, Data)) return r;
      // MPro1 and Visual layouts bring no packed request, so the rebuilt block's packed field gets
      // none.
      Packed.clear();
    } else {
      SendDebug(Len >= sizeof(TCrProPublicKeyBlock) ? kDbgCrPro : kDbgOther);
      // Only a whole block may fill the packed field to its last byte.
      if (Len != sizeof(TCrProPublicKeyBlock) && Packed.size() > static_cast<size_t>(PKB_PACKED_SIZE - 1))
        Packed.resize(PKB_PACKED_SIZE - 1);
    }
    TCrProPublicKeyBlock Out;
    // Any failure to rebuild, such as a file name or data that no longer fits, is reported as 66.
    if (!BuildCrProPublicKeyBlock(F.Name, FileName, Data.data(), static_cast<int32_t>(Data.size()), Out))
      return kMProCertTooLarge;
    std::memcpy(Out.PackedRequest, Packed.data(), Packed.size());
    // The result is built in a local block and copied only once it is complete, so a failure
    // leaves the caller's Block untouched.
    std::memcpy(&Block, &Out, sizeof(Out));
    return 0;
  });
}

// Needs a non-empty UID location. The first call uses a buffer the size of a CrPro block; if the
// binding answers kTooSmall with a positive size, it is called once more with that size plus one.
// CertText is cleared first, so every failure leaves it empty.
int32_t TCryptoAPI20Engine::GetCertificateByUID(const wchar_t* aUID, std::string& CertText) {
  CertText.clear();
  if (aUID == nullptr) return kNullUID;
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  return Guarded(kOpCertByUID, [&]() -> int32_t {
    std::vector<char> Buf(sizeof(TCrProPublicKeyBlock), '\0');
    int32_t Size = static_cast<int32_t>(Buf.size());
    int32_t r = CAPI->GetCertificateByUID(aUID, Ident, Buf.data(), Size);
    if (r == kTooSmall && Size > 0) {
      Buf.assign(static_cast<size_t>(Size) + 1, '\0');
      Size = static_cast<int32_t>(Buf.size());
      r = CAPI->GetCertificateByUID(aUID, Ident, Buf.data(), Size);
    }
    if (r != 0) return r;
    // The text stops at the first zero byte in the buffer, or at the buffer's end if there is
    // none.
    CertText.assign(Buf.data(), BoundedTextLength(Buf.data(), Buf.size(), Buf.size()));
    return 0;
  });
}

// The UID's certificate text becomes an unpacked, non-forced transfer named "<UID>.cer". A null
// UID is stopped by GetCertificateByUID before the wide string is built from it.
int32_t TCryptoAPI20Engine::GetPublicKeyTransfer(const wchar_t* aUID, char* aPublicKeyTransfer) {
  std::string Cert;
  if (const int32_t r = GetCertificateByUID(aUID, Cert)) return r;
  int32_t Size = 0;
  return PreparePublicKeyTransferByBuffer(aUID, aPublicKeyTransfer, Size, std::wstring(aUID) + kCerExtension,
                                          static_cast<int32_t>(Cert.size()), Cert, false, false);
}

// The transfer of the engine's current UID. The UID-location check repeats the one in
// GetCertificateByUID so that the current UID is not fetched when that check would fail.
int32_t TCryptoAPI20Engine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  if (const int32_t r = GetCurrentUID(UID.data())) return r;
  return GetPublicKeyTransfer(UID.c_str(), aPublicKeyTransfer);
}

// The UID comes from the file read as a certificate and, when that fails, from the same file read
// as a request. The transfer is then built from the file itself, with that UID as the block name.
int32_t TCryptoAPI20Engine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const wchar_t* aFilenames) {
  SendDebug(std::wstring(kDbgByFile) + (aFilenames ? aFilenames : L""));
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  if (aFilenames == nullptr) return kFileError;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpByFile, [&]() -> int32_t {
    const std::wstring Path = ExpandRootMacro(aFilenames);
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    std::wstring UID;
    int32_t r = CAPI->GetUIDFromCertFile(Path, Location.c_str(), UID);
    SendDebug(kDbgUIDByFile + std::to_wstring(r) + L" " + UID);
    // The certificate attempt's code goes only to the debug line. When both attempts fail, the
    // request attempt's code is returned.
    if (r != 0) r = CAPI->GetUIDFromReqFile(Path, Location.c_str(), UID);
    if (r != 0) return r;
    int32_t Size = 0;
    return PreparePublicKeyTransferByFile(UID, aPublicKeyTransfer, Size, Path, false);
  });
}

// The UID is the name stored in the transfer's block, not the signer's UID that RemoveSignature
// reports.
int32_t TCryptoAPI20Engine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, wchar_t* UID) {
  if (UID == nullptr) return kBadArgument;
  TCrProPublicKeyBlock Block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block)) return r;
  return Guarded(kOpUIDByTransfer, [&]() -> int32_t {
    const std::wstring Name =
        AnsiToWide(std::string(Block.Name, BoundedTextLength(Block.Name, sizeof(Block.Name), sizeof(Block.Name))));
    // The host's buffer holds GetMaxUIDLength characters and the terminator.
    const size_t Count = Name.size() < static_cast<size_t>(GetMaxUIDLength()) ? Name.size()
                                                                                : static_cast<size_t>(GetMaxUIDLength());
    std::wmemcpy(UID, Name.data(), Count);
    UID[Count] = L'\0';
    return 0;
  });
}

namespace {

// The block's file name as the host's text (up to its terminator).
std::wstring BlockFileName(const TCrProPublicKeyBlock& Block) {
  // Bounded by the field size, so a file-name field with no terminator still gives a finite name.
  return AnsiToWide(
      std::string(Block.FileName, BoundedTextLength(Block.FileName, sizeof(Block.FileName), sizeof(Block.FileName))));
}

}  // namespace

// A length outside 0 to PKB_CRPRO_DATA_SIZE is treated as 0, so a bad length field in the block
// yields no data rather than a read past the field.
int32_t BlockDataLength(const TCrProPublicKeyBlock& Block) {
  return Block.DataLength < 0 || Block.DataLength > PKB_CRPRO_DATA_SIZE ? 0 : Block.DataLength;
}

// The destination folder is expanded with a trailing separator. The name of the file written is
// dropped, and the finish line is sent after the save returns, whatever its result.
int32_t TCryptoAPI20Engine::SavePublicKeyFromTransfer(const wchar_t* aDestPath, char* aPublicKeyTransfer) {
  SendDebug(kDbgSaveStart);
  if (aDestPath == nullptr) return kBadArgument;
  return Guarded(kOpSaveFromTransfer, [&]() -> int32_t {
    std::wstring File;
    const int32_t r =
        SavePublicKeyBufferFromTransfer(ExpandRootMacroWithSlash(aDestPath), aPublicKeyTransfer, File, false);
    SendDebug(kDbgSaveFinish);
    return r;
  });
}

// FileName receives the name under which the data was saved. aKeepName is passed through to
// InternalSavePublicKeyBuffer.
int32_t TCryptoAPI20Engine::SavePublicKeyBufferFromTransfer(const std::wstring& aDir, const char* aTransfer,
                                                            std::wstring& FileName, bool aKeepName) {
  TCrProPublicKeyBlock Block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aTransfer, Block)) return r;
  // The block's file name is the sender's: only its last part is used, in
  // the chosen folder.
  return InternalSavePublicKeyBuffer(aDir, Block.Data, BlockDataLength(Block), BlockFileName(Block), FileName,
                                     aKeepName);
}

// The block is decoded inside Guarded, and its data goes into the abonents folder taken from the
// parameter and expanded with a trailing separator.
int32_t TCryptoAPI20Engine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  SendDebug(kDbgIncludeTransfer);
  return Guarded(kOpIncludeTransfer, [&]() -> int32_t {
    TCrProPublicKeyBlock Block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block)) return r;
    return InternalIncludePKBuffer(ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir)), Block.Data,
                                   BlockDataLength(Block), BlockFileName(Block), false, false);
  });
}

// As for IncludePublicKeyTransfer, but the data is handed to the CA-certificate include with the
// block's own file name.
int32_t TCryptoAPI20Engine::IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) {
  return Guarded(kOpIncludeCATransfer, [&]() -> int32_t {
    TCrProPublicKeyBlock Block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block)) return r;
    return InternalIncludeCAKeyBuffer(Block.Data, BlockDataLength(Block), BlockFileName(Block), false, false);
  });
}
