/*
 * Implements the size protocol for host buffers: a null buffer gets the needed size, a buffer that
 * is too small gets the size and the caller's too-small code, and bytes are copied only when the
 * capacity suffices. The text helpers build the bytes with their zero and hand them to
 * ExportToHost.
 */
#include "HostBuffer.h"

#include <climits>
#include <cstring>

int32_t ExportToHost(const void* Src, size_t Count, int64_t Needed, int64_t After, void* aData, int32_t& aDataSize,
                     int32_t TooSmall) {
  // Needed is raised to Count so the copy never exceeds the checked capacity, then capped at
  // INT32_MAX so it fits aDataSize.
  if (Needed < static_cast<int64_t>(Count)) Needed = static_cast<int64_t>(Count);
  if (Needed > INT32_MAX) Needed = INT32_MAX;
  if (aData == nullptr) {
    aDataSize = static_cast<int32_t>(Needed);
    return 0;
  }
  if (aDataSize < Needed) {
    aDataSize = static_cast<int32_t>(Needed);
    return TooSmall;
  }
  if (Count > 0) std::memmove(aData, Src, Count);
  aDataSize = static_cast<int32_t>(After);
  return 0;
}

int32_t FlagToHost(int32_t Value, void* aData, int32_t& aDataSize, int32_t TooSmall) {
  constexpr int32_t kFlagSize = static_cast<int32_t>(sizeof(int32_t));
  if (aData == nullptr) {
    aDataSize = kFlagSize;
    return 0;
  }
  if (aDataSize < kFlagSize) {
    aDataSize = kFlagSize;
    return TooSmall;
  }
  std::memcpy(aData, &Value, sizeof Value);
  return 0;
}

int32_t WideTextToHost(const std::wstring& Text, void* aData, int32_t& aDataSize, int32_t TooSmall) {
  const std::string Bytes = WideWithZero(Text);
  return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                      static_cast<int64_t>(Bytes.size()), aData, aDataSize, TooSmall);
}

int32_t AnsiTextToHost(const std::string& Text, void* aData, int32_t& aDataSize, int32_t TooSmall) {
  const std::string Bytes = AnsiWithZero(Text);
  // After excludes the zero: "abc" needs 4 bytes and reports 3, while WideTextToHost for "ab"
  // needs and reports 6.
  return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                      static_cast<int64_t>(Text.size()), aData, aDataSize, TooSmall);
}

std::string AnsiWithZero(const std::string& S) { return std::string(S.c_str(), S.size() + 1); }

std::string WideWithZero(const std::wstring& S) {
  return std::string(reinterpret_cast<const char*>(S.c_str()), (S.size() + 1) * sizeof(wchar_t));
}
