// The public-key transfer operations of TMPro2xCryptoEngine: a stored
// certificate, a certificate or request file or buffer made into a signed
// transfer text, and transfers read back (their name, their content, a file
// of their content, the match of a certificate and a request). Building and
// reading the signed block is BuildTransfer / GetPublicKeyBlockByTransfer.
//
// The block's data field holds 8192 bytes: data that does not fit is refused,
// never cut.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExtLibs.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "ce_mpro.h"

namespace {

const wchar_t kOpGetPublicKeyTransfer[] = L"GetPublicKeyTransfer";
const wchar_t kOpExcludeSelf[] = L"ExcludeSelfPublicKeyTransfer";
const wchar_t kOpByFile[] = L"GetPublicKeyTransferByFile";
const wchar_t kOpSaveFromTransfer[] = L"SavePublicKeyFromTransfer";
const wchar_t kOpUIDByTransfer[] = L"GetUIDByPublicKeyTransfer";
const wchar_t kOpMatch[] = L"CertAndRequestTransferMatch";
const wchar_t kOpTransferContent[] = L"ExportTransferContent";
const wchar_t kOpTransferByBuffer[] = L"ExportTransferByBuffer";

const wchar_t kRequestName[] = L"Certificate Request";
const wchar_t kSavedName[] = L"Tmp_cert.pem";
const wchar_t kTooLargeText[] = L": the data is larger than a transfer block holds";

// Codes of this unit's own steps.
constexpr int32_t kFileError = -107;

// Frees a heap copy that the binding handed out.
struct TFreeOnExit {
  void* P = nullptr;
  ~TFreeOnExit() { std::free(P); }
};

}  // namespace

// Data over the block's data field: the text of the last failure, and the
// code of a transfer that could not be built.
int32_t TMPro2xCryptoEngine::RefuseOversize(const wchar_t* Method) {
  FFiledCause.SetLastExceptionInfo(std::wstring(L"TMPro2xCryptoEngine.") + Method + kTooLargeText);
  return kExceptionCode;
}

// A nonzero result after the binding object was reached sends the binding's
// detailed errors to the detail error file.
#define MPRO_DETAIL_ON_FAILURE(Binding, Result)                                     \
  do {                                                                              \
    if ((Result) != 0 && (Binding) != nullptr) PrintEngineDetailErrors(*(Binding)); \
  } while (0)

int32_t TMPro2xCryptoEngine::GetPublicKeyTransfer(const wchar_t* aUID, char* aPublicKeyTransfer) {
  if (aUID == nullptr || aUID[0] == L'\0' || aPublicKeyTransfer == nullptr) return kBadArgument;
  return Guarded(kOpGetPublicKeyTransfer, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    if (const int32_t r = GetBinding(B, false)) return r;
    TFreeOnExit Cert;
    int32_t Size = 0;
    if (const int32_t r = B->GetCertificateByUID(KeyDeadline(), aUID, Cert.P, Size)) return r;
    // The store keeps certificates of up to 16384 bytes; a block holds 8192.
    if (Size > PKB_MPRO1_DATA_SIZE) return RefuseOversize(kOpGetPublicKeyTransfer);
    return BuildTransfer(aUID, Cert.P, Size, aPublicKeyTransfer);
  });
}

int32_t TMPro2xCryptoEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  if (aPublicKeyTransfer == nullptr) return kBadArgument;
  return Guarded(kOpExcludeSelf, [&]() -> int32_t {
    std::vector<wchar_t> UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    if (const int32_t r = GetCurrentUID(UID.data())) return r;
    return GetPublicKeyTransfer(UID.data(), aPublicKeyTransfer);
  });
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const wchar_t* aFilenames) {
  if (aPublicKeyTransfer == nullptr || aFilenames == nullptr || aFilenames[0] == L'\0') return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpByFile, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    const std::wstring File = ExpandRootMacro(aFilenames);
    // GetFileBufferSize answers the file size + 1, 0 when it cannot be
    // opened. An empty file, or one larger than the block's data field, is
    // refused whole.
    const int32_t BufferSize = GetFileBufferSize(File);
    if (BufferSize <= 1 || BufferSize - 1 > PKB_MPRO1_DATA_SIZE) return kFileError;
    std::vector<uint8_t> Data(static_cast<size_t>(PKB_MPRO1_DATA_SIZE));
    int32_t Size = PKB_MPRO1_DATA_SIZE;
    if (!ReadFileToBuffer(File, Data.data(), Size) || Size <= 0 || Size > PKB_MPRO1_DATA_SIZE) return kFileError;
    std::wstring Name;
    if (B->GetUIDByCertFile(File, Name) != 0) {
      PrintEngineDetailErrors(*B);
      Name = kRequestName;
    }
    return BuildTransfer(Name, Data.data(), Size, aPublicKeyTransfer);
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::SavePublicKeyFromTransfer(const wchar_t* aDestPath, char* aPublicKeyTransfer) {
  if (aDestPath == nullptr || aPublicKeyTransfer == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpSaveFromTransfer, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    return SaveTransferContent(ExpandRootMacroWithSlash(aDestPath), aPublicKeyTransfer, kSavedName);
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, wchar_t* UID) {
  if (UID == nullptr || aPublicKeyTransfer == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpUIDByTransfer, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    TPublicKeyBlockFields Block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block)) return r;
    // The name field holds at most 256 bytes: it always fits a UID buffer.
    const std::wstring Name = AnsiToWide(Block.Name);
    if (!MoveSafe(Name.c_str(), UID, GetMaxUIDLength())) return kStringLength;
    return 0;
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                                         LongBool& aMatchResult) {
  if (aCertificateTransfer == nullptr || aRequestTransfer == nullptr) return kBadArgument;
  return Guarded(kOpMatch, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    if (const int32_t r = GetBinding(B, false)) return r;
    TPublicKeyBlockFields Cert, Request;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, Cert)) return r;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, Request)) return r;
    bool Match = false;
    const int32_t r = B->CertificateAndRequestMatchBuffer(
        Cert.Data.data(), static_cast<int32_t>(Cert.Data.size()), Request.Data.data(),
        static_cast<int32_t>(Request.Data.size()), Match);
    aMatchResult = Match ? 1 : 0;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::ExportTransferContent(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpTransferContent, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    TPublicKeyBlockFields Block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), Block)) return r;
    TrimBlockToPem(Block);
    const int32_t Length = static_cast<int32_t>(Block.Data.size());
    if (aData == nullptr) {
      aDataSize = Length;
      return 0;
    }
    if (aDataSize < Length) {
      aDataSize = Length;
      return kBadArgument;
    }
    if (Length > 0) std::memcpy(aData, Block.Data.data(), Block.Data.size());
    aDataSize = Length;
    return 0;
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::ExportTransferByBuffer(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  const int32_t Capacity = GetMaxPublicKeyTransferSize();
  if (aData == nullptr) {
    aDataSize = Capacity;
    return 0;
  }
  if (aDataSize < Capacity) {
    aDataSize = Capacity;
    return kBadArgument;
  }
  if (aParamData == nullptr || aParamDataSize <= 0) return kBadArgument;
  if (aParamDataSize > PKB_MPRO1_DATA_SIZE) return RefuseOversize(kOpTransferByBuffer);
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpTransferByBuffer, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    std::wstring Name, SN, CN;
    if (B->ParseCertificate(aParamData, aParamDataSize, Name, SN, CN) != 0) {
      PrintEngineDetailErrors(*B);
      Name = kRequestName;
    }
    char* Transfer = static_cast<char*>(aData);
    if (const int32_t r = BuildTransfer(Name, aParamData, aParamDataSize, Transfer)) return r;
    aDataSize = static_cast<int32_t>(strnlen(Transfer, static_cast<size_t>(Capacity)));
    return 0;
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}
