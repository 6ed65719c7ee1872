#pragma once
// The host's answer to the engine's password requests in the tests: the
// text set in HostPassword(), refused when it is empty or does not fit with
// its zero.
#include <cstdint>
#include <string>

#include "Co_types.h"

inline std::string& HostPassword() {
  static std::string P;
  return P;
}

inline LongBool CO_STDCALL AnswerPassword(wchar_t* Buff, int32_t Size) {
  const std::string& P = HostPassword();
  if (P.empty() || static_cast<int32_t>(P.size()) >= Size) return 0;
  for (size_t I = 0; I < P.size(); ++I) Buff[I] = static_cast<wchar_t>(P[I]);
  Buff[P.size()] = 0;
  return 1;
}
