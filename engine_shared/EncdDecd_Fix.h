#pragma once
// Strict base64 over streams: the standard alphabet with "=" padding, no line
// breaks written, and every byte outside the alphabet rejected on reading.
#include <cstdint>
#include <string>
#include <vector>

#include "NvStreams.h"
#include "SysUtils.h"

// The one exception class of the base64 codec.
NV_DECLARE_EXCEPTION(EMimeException, Exception);

// Reads (and, within its bounds, writes) a caller's buffer as a stream; the
// buffer stays the caller's and never grows.
class TPointerStream : public TCustomMemoryStream {
 public:
  TPointerStream(void* P, int32_t Size);
  TPointerStream(const void* P, int32_t Size) : TPointerStream(const_cast<void*>(P), Size) {}
  // Raises "Out of memory while expanding memory stream" for a write that
  // would pass the end of the buffer.
  int32_t Write(const void* Buffer, int32_t Count) override;
};

// Reads Input to its end in chunks of 510 bytes and writes the base64 text.
void Base64EncodeStream(TStream& Input, TStream& Output);
// Strict decoding of Input to its end; EMimeException on a malformed text.
void Base64DecodeStream(TStream& Input, TStream& Output);
// Base64 text of Len bytes at Buf.
std::string Base64EncodeToAnsi(const void* Buf, int32_t Len);

// Strict decoding of the whole text into a byte array of the decoded length;
// EMimeException on a malformed text.
std::vector<uint8_t> DecodeBase64(const std::string& Text);
