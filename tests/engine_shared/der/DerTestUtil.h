/*
 * Helpers for DER codec tests. Hex turns spaced hex text into bytes, Encode and Decode run the
 * codec's two-call protocol of asking the size and then filling the buffer, Decoded keeps decoded
 * output in an aligned buffer and tells whether a pointer lies inside it, and Of copies a blob's
 * bytes.
 */
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "DerCodec.h"

namespace dertest {

inline Der::Bytes Hex(const char* Text) {
  Der::Bytes Out;
  // Letters are folded to lower case with | 0x20, and digits are taken in pairs, so "3F" gives 3 *
  // 16 + 15 = 63; blanks are skipped.
  auto Nibble = [](char C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (const char* P = Text; *P;) {
    if (*P == ' ') { ++P; continue; }
    Out.push_back(static_cast<uint8_t>(Nibble(P[0]) * 16 + Nibble(P[1])));
    P += 2;
  }
  return Out;
}

// Encodes with the two-call protocol; empty on failure.
inline Der::Bytes Encode(LPCSTR Type, const void* Info) {
  DWORD Size = 0;
  // The first call, with a null buffer, only reports the needed size; the resize keeps whatever
  // length the second call reports.
  if (!DerEncodeObject(X509_ASN_ENCODING, Type, Info, nullptr, &Size)) return {};
  Der::Bytes Out(Size);
  if (!DerEncodeObject(X509_ASN_ENCODING, Type, Info, Out.data(), &Size)) return {};
  Out.resize(Size);
  return Out;
}

// Decoded structure in a buffer of the size the codec asked for.
struct Decoded {
  // uint64_t elements give the 8-byte alignment that As needs when it casts the buffer to a
  // structure holding pointers.
  std::vector<uint64_t> Buffer;  // 8-byte aligned
  DWORD Size = 0;
  template <class T> const T& As() const { return *reinterpret_cast<const T*>(Buffer.data()); }
  bool Holds(const void* P, size_t N) const {
    auto* B = reinterpret_cast<const uint8_t*>(Buffer.data());
    auto* Q = static_cast<const uint8_t*>(P);
    // True only when the whole range [P, P + N) lies within the first Size bytes written by the
    // codec.
    return Q >= B && Q + N <= B + Size;
  }
};

inline bool Decode(LPCSTR Type, const Der::Bytes& In, Decoded& Out, DWORD Flags = 0) {
  if (!DerDecodeObject(X509_ASN_ENCODING, Type, In.data(), static_cast<DWORD>(In.size()), Flags, nullptr, &Out.Size))
    return false;
  // Size / 8 + 1 words always cover Size bytes: Size 20 gives 3 words (24 bytes), and Size 16 also
  // gives 3.
  Out.Buffer.assign(Out.Size / 8 + 1, 0);
  return DerDecodeObject(X509_ASN_ENCODING, Type, In.data(), static_cast<DWORD>(In.size()), Flags,
                         Out.Buffer.data(), &Out.Size);
}

inline Der::Bytes Of(const CRYPT_DATA_BLOB& B) { return Der::Bytes(B.pbData, B.pbData + B.cbData); }

}  // namespace dertest
