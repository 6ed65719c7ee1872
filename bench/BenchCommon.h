#pragma once
// What the engine benchmarks share: the clock, medians, data, the side-by-side
// timing of a bare call and an engine call, and the ratio table.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

inline double NowMs() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

inline double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

inline std::string SizeText(size_t N) {
  if (N >= 1024 * 1024) return std::to_string(N / (1024 * 1024)) + " MiB";
  if (N >= 1024) return std::to_string(N / 1024) + " KiB";
  return std::to_string(N) + " B";
}

// N bytes of a fixed pseudo-random sequence.
inline Bytes MakeData(size_t N) {
  Bytes d(N);
  uint32_t x = 2463534242u;
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return d;
}

struct TRow {
  std::string Op;
  size_t Size;
  double Bare, Engine;  // median ms; Engine < 0 when not measured
};

// Times Bare, Eng and (when given) Bare2 by turns, Rounds times each; medians
// in ms (-1 for a side not given). A step that fails ends the row.
inline bool TimePair(const char* Op, int Rounds, const std::function<bool()>& Bare,
                     const std::function<bool()>& Eng, double& BareMs, double& EngMs,
                     const std::function<bool()>& Bare2 = nullptr, double* Bare2Ms = nullptr) {
  std::vector<double> b, e, b2;
  fprintf(stderr, "     %s\n", Op);
  auto timed = [](const std::function<bool()>& F, std::vector<double>& Into) {
    const double t0 = NowMs();
    if (!F()) return false;
    Into.push_back(NowMs() - t0);
    return true;
  };
  for (int i = 0; i < Rounds; i++) {
    if (!timed(Bare, b)) return false;
    if (Eng && !timed(Eng, e)) return false;
    if (Bare2 && !timed(Bare2, b2)) return false;
  }
  BareMs = Median(b);
  EngMs = Eng ? Median(e) : -1;
  if (Bare2Ms) *Bare2Ms = Bare2 ? Median(b2) : -1;
  return true;
}

inline void PrintRows(const std::vector<TRow>& Rows) {
  printf("%-24s %8s | %10s %10s | %8s\n", "operation", "data", "bare ms", "engine ms", "eng/bare");
  for (const auto& r : Rows) {
    if (r.Engine >= 0) {
      printf("%-24s %8s | %10.3f %10.3f | %8.3f\n", r.Op.c_str(), SizeText(r.Size).c_str(), r.Bare, r.Engine,
             r.Bare > 0 ? r.Engine / r.Bare : 0.0);
    } else {
      printf("%-24s %8s | %10.3f %10s | %8s\n", r.Op.c_str(), SizeText(r.Size).c_str(), r.Bare, "-", "-");
    }
  }
}

inline const TRow* FindRow(const std::vector<TRow>& Rows, const std::string& Op, size_t Size) {
  for (const auto& r : Rows)
    if (r.Op == Op && r.Size == Size) return &r;
  return nullptr;
}

}  // namespace bench
