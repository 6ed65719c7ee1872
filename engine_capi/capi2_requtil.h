#pragma once
// Small text helpers, the validity end and the two-call encoder shared by the key-generation,
// renewal and request units of the CryptoAPI binding (capi2_subject,
// capi2_extbuild, capi2_requests, capi2_keygen, capi2_renewal).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi2_keywords.h"

namespace CapiReq {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// One encoded value made in the two-call form by Fill(buffer, size): a null
// buffer asks for the size, then Out gets the value.
template <class TFill>
int32_t EncodeTwoPass(std::vector<BYTE>& Out, TFill Fill) {
  DWORD Size = 0;
  int32_t r = Fill(nullptr, Size);
  if (r != 0) return r;
  Out.assign(Size, 0);
  if (Size == 0) return 0;
  r = Fill(Out.data(), Size);
  if (r != 0) return r;
  Out.resize(Size);
  return 0;
}

// From plus Days days, counted in whole milliseconds (not before the start
// of file time).
inline FILETIME AddDays(const FILETIME& From, int32_t Days) {
  using CapiKeywords::kFileTimePerMs;
  using CapiKeywords::kMsPerDay;
  ULARGE_INTEGER U;
  U.LowPart = From.dwLowDateTime;
  U.HighPart = From.dwHighDateTime;
  const LONGLONG Ms = static_cast<LONGLONG>(U.QuadPart / kFileTimePerMs) + static_cast<LONGLONG>(Days) * kMsPerDay;
  U.QuadPart = static_cast<ULONGLONG>(Ms < 0 ? 0 : Ms) * kFileTimePerMs;
  return {U.LowPart, U.HighPart};
}

// Leading and trailing blanks and control characters removed.
inline std::wstring TrimText(const std::wstring& S) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] <= L' ') ++b;
  while (e > b && S[e - 1] <= L' ') --e;
  return S.substr(b, e - b);
}

// The parts of S between the separators (an empty S gives one empty part).
inline std::vector<std::wstring> SplitText(const std::wstring& S, wchar_t Sep) {
  std::vector<std::wstring> Parts;
  size_t Start = 0;
  for (;;) {
    const size_t Pos = S.find(Sep, Start);
    Parts.push_back(S.substr(Start, Pos == std::wstring::npos ? std::wstring::npos : Pos - Start));
    if (Pos == std::wstring::npos) break;
    Start = Pos + 1;
  }
  return Parts;
}

// A whole decimal number (an optional sign, then digits only) within 32 bits.
inline bool ParseDecimal(const std::wstring& S, long long& Value) {
  size_t i = (!S.empty() && (S[0] == L'-' || S[0] == L'+')) ? 1 : 0;
  if (i == S.size()) return false;
  long long v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < L'0' || S[i] > L'9') return false;
    v = v * 10 + (S[i] - L'0');
    if (v > 0xFFFFFFFFLL) return false;
  }
  Value = S[0] == L'-' ? -v : v;
  return true;
}

}  // namespace CapiReq
