#pragma once
// General helpers of the engines: hex text, the result copy with its size
// query, ";"-separated UID lists, PEM extraction, key-container base names,
// name prefixes and small buffer helpers.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "NvStrings.h"
#include "SysUtils.h"

// --- Hex text ---------------------------------------------------------------

// Two upper-case hex digits a byte; a blank after every GroupSize bytes and
// CR LF after every LineLen bytes, never after the last byte (where both fall
// on one byte the blank comes first). Empty when Len <= 0.
std::string BufferToHexText(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen);
std::wstring BufferToHexString(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen);
// Reads pairs of hex digits (either case) into Buf. Odd length: false, nothing
// changed. Buf null: Size := needed bytes, false. Size too small: false, Size
// unchanged. A pair that is not hex stops with false.
bool HexTextToBuffer(const std::wstring& Hex, void* Buf, int32_t& Size);
void ReverseBytes(void* Buf, int32_t Len);
// Hex text of the bytes in reverse order (the caller's bytes are unchanged).
void ReversedBufferToHexString(const void* Buf, int32_t Len, std::wstring& Result);
bool HexStringToReversedBuffer(const std::wstring& Hex, void* Buf, int32_t& Size);
// UTF-16 code units of S, big-endian, no terminator; Count := number of units.
bool StringToBigEndianUtf16(const std::wstring& S, void* Buf, int32_t& Count);
// ASCII letters lower-cased, leading "0" characters removed.
void NormalizeSerialNumber(const std::string& S, std::string& Result);

// --- Result copy --------------------------------------------------------------

// DstLen := SrcLen always. Dst null: 0 (a size query). The caller's capacity
// (DstLen on entry) below SrcLen: TooSmallCode, nothing copied. Else copy, 0.
int32_t CopyResultToBuffer(int32_t TooSmallCode, const void* Src, int32_t SrcLen, int32_t& DstLen,
                           void* Dst);
// OutType 1: the raw bytes. Any other OutType: the hex text of the bytes as
// UTF-16 (two bytes a character, no terminator). Same protocol as above.
int32_t CopyResultToBufferByOutType(int32_t TooSmallCode, const void* Src, int32_t SrcLen,
                                    int32_t& DstLen, void* Dst, int32_t OutType);

// --- UID lists --------------------------------------------------------------

// Splits UIDs at every ";" and appends every part, empty ones included; the
// list is not cleared. Null or empty text adds nothing. Returns parts added.
int32_t DecodeUIDsList(const wchar_t* UIDs, std::vector<std::wstring>& UIDList);
// The same into an 8-bit list (each part in the ANSI code page).
int32_t DecodeUIDsList(const wchar_t* UIDs, TNvANSIStrings& UIDList);

// --- PEM --------------------------------------------------------------------

// 1-based position of the first begin marker found (marker kinds tried in a
// fixed order), with both markers; 0 and empty markers when none occurs.
int32_t FindPemMarkers(const std::string& Text, std::string& BeginMarker, std::string& EndMarker);
// DER bytes of PEM text, with or without armour and line breaks. Data is a new
// heap block (free with std::free); true when Data is not null.
bool PemToDer(const char* Text, int32_t Len, void*& Data, int32_t& DataLen);

// --- Names and prefixes -------------------------------------------------------

// Base of a new key-container name: the first word (or the name without its
// last character), upper-cased and transliterated, then " (dd-mm-yyyy hh-nn-ss)"
// with the current local time.
void MakeContainerBaseName(const std::wstring& Name, std::wstring& Result);
// The same at a given local time.
void MakeContainerBaseNameAt(const std::wstring& Name, const SYSTEMTIME& Now,
                             std::wstring& Result);
// Name without the date suffix that MakeContainerBaseName appends.
void StripDateSuffix(const std::wstring& Name, std::wstring& Result);
// "[" + Name + "]:" + Text, or Text when Name is empty.
void AddNamePrefix(const std::string& Name, const std::string& Text, std::string& Result);
void SplitNamePrefix(const std::string& Text, std::string& Name, std::string& Rest);
// base64(Text) CR LF base64(Len bytes at Buf).
void JoinBase64Pair(const std::string& Text, const void* Buf, int32_t Len, std::string& Result);

// --- Buffers ----------------------------------------------------------------

inline void* ItemPointer(void* Base, int32_t ItemSize, int32_t Index) {
  return static_cast<char*>(Base) + static_cast<ptrdiff_t>(Index) * ItemSize;
}
// New heap copy (free with std::free); null when Src is null or Len is 0.
void* DuplicateBuffer(const void* Src, int32_t Len);

// Typed view of a contiguous array of T that it does not own.
template <typename T>
class TRecordsList {
 public:
  TRecordsList() = default;
  explicit TRecordsList(const void* p) : Fp(static_cast<const T*>(p)) {}
  void SetStart(const void* p) { Fp = static_cast<const T*>(p); }
  // A copy of element Index (no bounds check: the array's owner knows its size).
  T GetItem(int32_t Index) const {
    if (Fp == nullptr) throw Exception("Start point of TRecordsList not set");
    return Fp[Index];
  }

 private:
  const T* Fp = nullptr;
};
