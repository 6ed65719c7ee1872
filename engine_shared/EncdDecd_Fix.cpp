#include "EncdDecd_Fix.h"

#include <cstring>

namespace {
const char kWrongSymbol[] = "Error mime decode. Wrong symbol!";
const char kOutOfMemory[] = "Out of memory while expanding memory stream";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int32_t kEncodeChunk = 510;  // a multiple of 3: padding only at the very end
const int32_t kDecodeChunk = 76;

// 6-bit value of a base64 character, 64 for "=", -1 outside the alphabet.
int DecodeValue(unsigned char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  if (C == '=') return 64;
  return -1;
}

void EncodeBlock(const unsigned char* In, int32_t Len, std::string& Out) {
  int32_t i = 0;
  for (; i + 3 <= Len; i += 3) {
    const unsigned x = In[i], y = In[i + 1], z = In[i + 2];
    Out += kAlphabet[x >> 2];
    Out += kAlphabet[((x << 4) | (y >> 4)) & 63];
    Out += kAlphabet[((y << 2) | (z >> 6)) & 63];
    Out += kAlphabet[z & 63];
  }
  if (Len - i == 2) {
    const unsigned x = In[i], y = In[i + 1];
    Out += kAlphabet[x >> 2];
    Out += kAlphabet[((x << 4) | (y >> 4)) & 63];
    Out += kAlphabet[(y << 2) & 63];
    Out += '=';
  } else if (Len - i == 1) {
    const unsigned x = In[i];
    Out += kAlphabet[x >> 2];
    Out += kAlphabet[(x << 4) & 63];
    Out += "==";
  }
}

// Decodes one group of four characters. "=" may stand only in the last two
// places, and a "=" in the third place must be followed by another "=":
// anything else is malformed and is rejected rather than turned into a byte.
int DecodeGroup(const unsigned char* G, unsigned char* Out) {
  int v[4];
  for (int k = 0; k < 4; ++k) v[k] = DecodeValue(G[k]);
  if (v[0] == 64 || v[1] == 64 || (v[2] == 64 && v[3] != 64)) throw EMimeException(kWrongSymbol);
  int n = 0;
  Out[n++] = static_cast<unsigned char>(((v[0] << 2) | (v[1] >> 4)) & 255);
  if (v[2] != 64) Out[n++] = static_cast<unsigned char>(((v[1] << 4) | (v[2] >> 2)) & 255);
  if (v[3] != 64) Out[n++] = static_cast<unsigned char>(((v[2] << 6) | v[3]) & 255);
  return n;
}
}  // namespace

TPointerStream::TPointerStream(void* P, int32_t Size) { SetPointer(P, Size < 0 ? 0 : Size); }

int32_t TPointerStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (FPosition < 0 || FPosition + Count > FSize) throw EStreamError(kOutOfMemory);
  std::memcpy(static_cast<char*>(FMemory) + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

void Base64EncodeStream(TStream& Input, TStream& Output) {
  unsigned char chunk[kEncodeChunk];
  std::string text;
  for (;;) {
    const int32_t got = Input.Read(chunk, kEncodeChunk);
    if (got <= 0) break;
    text.clear();
    EncodeBlock(chunk, got, text);
    Output.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
  }
}

void Base64DecodeStream(TStream& Input, TStream& Output) {
  unsigned char chunk[kDecodeChunk + 4];
  unsigned char out[(kDecodeChunk + 4) / 4 * 3];
  int32_t carry = 0;  // characters of an unfinished group from the last read
  for (;;) {
    const int32_t got = Input.Read(chunk + carry, kDecodeChunk);
    if (got <= 0) break;
    for (int32_t k = carry; k < carry + got; ++k)
      if (DecodeValue(chunk[k]) < 0) throw EMimeException(kWrongSymbol);
    const int32_t total = carry + got;
    const int32_t whole = total / 4 * 4;
    int32_t n = 0;
    for (int32_t g = 0; g < whole; g += 4) n += DecodeGroup(chunk + g, out + n);
    if (n > 0) Output.WriteBuffer(out, n);
    carry = total - whole;
    std::memmove(chunk, chunk + whole, static_cast<size_t>(carry));
  }
  // A final group of fewer than four characters is a truncated text.
  if (carry != 0) throw EMimeException(kWrongSymbol);
}

std::string Base64EncodeToAnsi(const void* Buf, int32_t Len) {
  if (Buf == nullptr || Len <= 0) return std::string();
  std::string out;
  out.reserve(static_cast<size_t>((Len + 2) / 3) * 4);
  EncodeBlock(static_cast<const unsigned char*>(Buf), Len, out);
  return out;
}

std::vector<uint8_t> DecodeBase64(const std::string& Text) {
  TPointerStream Input(Text.data(), static_cast<int32_t>(Text.size()));
  TMemoryStream Output;
  Base64DecodeStream(Input, Output);
  const uint8_t* P = static_cast<const uint8_t*>(Output.GetMemory());
  return std::vector<uint8_t>(P, P + Output.GetSize());
}
