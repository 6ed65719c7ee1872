#pragma once
// Base64 over buffers and strings. Output blocks are new heap blocks of exactly
// the result length (no terminator); the caller frees them with std::free.
#include <cstdint>
#include <string>
#include <vector>

#include "EncdDecd_Fix.h"

// Buf null or Len < 1: OutBuf null, OutLen 0, no error.
void MimeEncodeBuffer(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen);
// Strict decoding; blanks at the end of the text are dropped first. Raises
// EMimeException ("Error mime decode" when nothing was decoded).
void MimeDecodeBuffer(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen);
// As above, but never raise: null and 0 after any failure.
void MimeEncodeBufferQuiet(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen);
void MimeDecodeBufferQuiet(const void* Buf, int32_t Len, void*& OutBuf, int32_t& OutLen);

std::string MimeEncodeAnsiString(const std::string& S);
// S converted to the ANSI code page, then encoded.
std::string MimeEncodeStringToAnsi(const std::wstring& S);
std::wstring MimeEncodeStringAnsi(const std::wstring& S);
std::string MimeEncodeBufferToAnsi(const void* Buf, int32_t Len);
// The UTF-16LE bytes of S (two a character, no terminator), encoded.
std::string MimeEncodeWideString(const std::wstring& S);

// DecodeBase64 of Text; a non-empty text that decodes to nothing raises
// EMimeException "Error mime decode".
void MimeDecodeToBytes(const std::string& Text, std::vector<uint8_t>& Bytes);
