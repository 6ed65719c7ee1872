/*
 * Base64-encodes and decodes buffers and strings. The buffer functions return a new malloc block
 * and its length, raising EMimeException on failure; the Quiet variants turn any exception into a
 * null buffer and a zero length. The string variants turn text into bytes first and return the
 * encoded text itself.
 */
#include "MIMECODE.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
const char kDecodeEmpty[] = "Error mime decode";
const char kEncodeGetMem[] = "Error in EncodeBuffer on GetMem %s:%s";
const char kDecodeGetMem[] = "Error in DecodeBuffer on GetMem %s:%s";

// A failed malloc raises instead of returning null. Len is never 0 here: empty input returns early
// and an empty decode raises.
void* CopyToNewBlock(const void* Src, size_t Len) {
  void* p = std::malloc(Len);
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(p, Src, Len);
  return p;
}
}  // namespace

void MimeEncodeBuffer(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen) {
  // Outputs are cleared first, so a null or empty input gives null and 0 without an error.
  OutBuf = nullptr;
  OutLen = 0;
  if (Buf == nullptr || Len < 1) return;
  std::string text;
  try {
    text = Base64EncodeToAnsi(Buf, Len);
    OutBuf = CopyToNewBlock(text.data(), text.size());
  } catch (const Exception& e) {
    throw EMimeException(FormatA(kEncodeGetMem, e.ClassName(), e.what()));
  } catch (const std::bad_alloc& e) {
    throw EMimeException(FormatA(kEncodeGetMem, "EOutOfMemory", e.what()));
  }
  OutLen = static_cast<int32_t>(text.size());
}

void MimeDecodeBuffer(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen) {
  OutBuf = nullptr;
  OutLen = 0;
  if (Buf == nullptr || Len < 1) return;
  const char* text = static_cast<const char*>(Buf);
  while (Len > 0 && text[Len - 1] == ' ') --Len;
  // Trailing spaces are cut from Len before the stream is built, so they never reach the decoder.
  TPointerStream input(text, Len);
  TMemoryStream output;
  Base64DecodeStream(input, output);
  // Input that decodes to nothing raises instead of returning an empty block.
  if (output.GetSize() == 0) throw EMimeException(kDecodeEmpty);
  try {
    OutBuf = CopyToNewBlock(output.GetMemory(), static_cast<size_t>(output.GetSize()));
  } catch (const Exception& e) {
    throw EMimeException(FormatA(kDecodeGetMem, e.ClassName(), e.what()));
  }
  OutLen = static_cast<int32_t>(output.GetSize());
}

void MimeEncodeBufferQuiet(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen) {
  try {
    MimeEncodeBuffer(Buf, Len, OutBuf, OutLen);
  } catch (...) {
    OutBuf = nullptr;
    OutLen = 0;
  }
}

void MimeDecodeBufferQuiet(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen) {
  try {
    MimeDecodeBuffer(Buf, Len, OutBuf, OutLen);
  } catch (...) {
    OutBuf = nullptr;
    OutLen = 0;
  }
}

std::string MimeEncodeAnsiString(const std::string& S) {
  return Base64EncodeToAnsi(S.data(), static_cast<int32_t>(S.size()));
}

std::string MimeEncodeStringToAnsi(const std::wstring& S) {
  return MimeEncodeAnsiString(WideToAnsi(S));
}

std::wstring MimeEncodeStringAnsi(const std::wstring& S) {
  const std::string text = MimeEncodeStringToAnsi(S);
  return std::wstring(text.begin(), text.end());  // base64 text is plain ASCII
}

std::string MimeEncodeBufferToAnsi(const void* Buf, int32_t Len) {
  return Base64EncodeToAnsi(Buf, Len);
}

std::string MimeEncodeWideString(const std::wstring& S) {
  std::string bytes;
  bytes.reserve(S.size() * 2);
  for (wchar_t c : S) {
    // Each character becomes two bytes, low byte first: L"A" becomes 0x41, 0x00.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return MimeEncodeAnsiString(bytes);
}

void MimeDecodeToBytes(const std::string& Text, std::vector<uint8_t>& Bytes) {
  Bytes = DecodeBase64(Text);
  // Empty text gives empty bytes without an error; only non-empty text that decodes to nothing
  // raises.
  if (Bytes.empty() && !Text.empty()) throw EMimeException(kDecodeEmpty);
}
