#pragma once
// Copies into the buffers that a host passes to the engines' generic export
// entry: a null buffer asks for the size, a buffer below the size gets the
// size and the engine's too-small code with nothing written.
#include <cstddef>
#include <cstdint>
#include <string>

// Count bytes of Src into the host buffer aData of aDataSize bytes: aData
// null asks for Needed (aDataSize := Needed, 0); a capacity below Needed (or
// below Count) gives aDataSize := Needed and TooSmall with nothing written;
// otherwise the bytes are copied and aDataSize := After.
int32_t ExportToHost(const void* Src, size_t Count, int64_t Needed, int64_t After, void* aData, int32_t& aDataSize,
                     int32_t TooSmall);
// A 32-bit value: null asks for 4; below 4 gives 4 and TooSmall; aDataSize is
// not changed on success.
int32_t FlagToHost(int32_t Value, void* aData, int32_t& aDataSize, int32_t TooSmall);
// A UTF-16 text and its zero: (length + 1) × 2 bytes needed and reported.
int32_t WideTextToHost(const std::wstring& Text, void* aData, int32_t& aDataSize, int32_t TooSmall);
// An 8-bit text and its zero: length + 1 needed, the length reported after
// the copy.
int32_t AnsiTextToHost(const std::string& Text, void* aData, int32_t& aDataSize, int32_t TooSmall);

// The bytes of a text and its terminating zero.
std::string AnsiWithZero(const std::string& S);
std::string WideWithZero(const std::wstring& S);
