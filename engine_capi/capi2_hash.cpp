// Hashing of a buffer by hash OID with the object's provider, handed back as
// raw bytes, base64 text or hex text: a method of TCryptoAPI20_DLL.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MIMECODE.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int32_t kNoHashAlgorithm = 10;
constexpr int32_t kNoData = 23;
constexpr size_t kMaxOidChars = 64;

constexpr int32_t kOutBase64 = 1;
constexpr int32_t kOutHex = 2;

const wchar_t kHashLen[] = L"HashData - FCryptHashMessage (1)";
const wchar_t kHashValue[] = L"HashData - FCryptHashMessage (2)";

}  // namespace

int32_t TCryptoAPI20_DLL::HashData(const void* aBuffer, DWORD aBufSize, const std::string& aHashAlgorithm,
                                   int32_t aOutType, void* aHashBuffer, int32_t& aHashSize) {
  // An empty OID is checked first, so a call with neither OID nor data returns kNoHashAlgorithm.
  if (aHashAlgorithm.empty()) return kNoHashAlgorithm;
  if (aBuffer == nullptr || aBufSize == 0) return kNoData;

  // The OID is cut to at most 64 characters. The local copy must outlive both hash calls, because
  // pszObjId points into its buffer.
  std::string Oid = aHashAlgorithm.substr(0, kMaxOidChars);
  CRYPT_HASH_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = kEncoding;
  Para.hCryptProv = FProviderHandle.Get();
  Para.HashAlgorithm.pszObjId = Oid.data();

  const BYTE* Blocks[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD Sizes[] = {aBufSize};
  DWORD HashLen = 0;
  // The first call passes a null output and only learns the hash length. The second call fills a
  // vector of that size, and the resize keeps only the bytes actually written.
  if (!CapiQuirks::HashMessageDetached(FCryptHashMessage, &Para, 1, Blocks, Sizes, nullptr, &HashLen))
    return LastErrorOrCode(kHashLen, CapiDefaultErrorCode);
  std::vector<BYTE> Hash(HashLen);
  if (!CapiQuirks::HashMessageDetached(FCryptHashMessage, &Para, 1, Blocks, Sizes, Hash.data(), &HashLen))
    return LastErrorOrCode(kHashValue, CapiDefaultErrorCode);
  Hash.resize(HashLen);

  std::string Text;
  const void* Result = Hash.data();
  int32_t ResultLen = static_cast<int32_t>(Hash.size());
  if (aOutType == kOutBase64) {
    void* B64 = nullptr;
    int32_t B64Len = 0;
    MimeEncodeBufferQuiet(Hash.data(), ResultLen, B64, B64Len);
    // An encoder that yields nothing is reported as CapiBufferTooSmall. Freeing a null pointer
    // does nothing.
    if (B64 == nullptr || B64Len == 0) {
      std::free(B64);
      return CapiBufferTooSmall;
    }
    Text.assign(static_cast<const char*>(B64), static_cast<size_t>(B64Len));
    std::free(B64);
  } else if (aOutType == kOutHex) {
    Text = BufferToHexText(Hash.data(), ResultLen, ResultLen + 1, ResultLen + 1);
  }
  // Any other aOutType hands back the raw hash bytes. For text, Result points into Text, which
  // lives until the copy below.
  if (aOutType == kOutBase64 || aOutType == kOutHex) {
    Result = Text.data();
    ResultLen = static_cast<int32_t>(Text.size());
  }
  return CopyResultToBuffer(CapiBufferTooSmall, Result, ResultLen, aHashSize, aHashBuffer);
}
