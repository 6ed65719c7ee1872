#pragma once
// What the engine benchmarks share: the command line, the failure report, the
// clock, medians, data, the sizes and rounds of a run, the cold and warm
// signatures, the side-by-side timing of a bare call and an engine call, and
// the ratio table.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// --smoke given; the exit status (1 after any failure).
inline bool gSmoke = false;
inline int gStatus = 0;

inline void Fail(const std::string& What) {
  printf("FAIL %s\n", What.c_str());
  gStatus = 1;
}

// "[--smoke] ENGINE_DLL": sets gSmoke and answers the DLL's path; nullptr,
// with the usage line told, when the path is missing.
inline const wchar_t* EngineDllArg(int argc, wchar_t** argv, const char* Program) {
  const wchar_t* dllPath = nullptr;
  for (int i = 1; i < argc; i++) {
    if (wcscmp(argv[i], L"--smoke") == 0) gSmoke = true;
    else dllPath = argv[i];
  }
  if (dllPath == nullptr) fprintf(stderr, "usage: %s [--smoke] ENGINE_DLL\n", Program);
  return dllPath;
}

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

// The data sizes of a run, and the rounds each size is timed.
inline std::vector<size_t> RunSizes() {
  return gSmoke ? std::vector<size_t>{1024, 64 * 1024} : std::vector<size_t>{1024, 1024 * 1024, 10 * 1024 * 1024};
}
inline int RoundsOf(size_t Size) { return gSmoke ? 2 : (Size <= 1024 ? 30 : Size <= 1024 * 1024 ? 7 : 5); }

// The warm signatures after the cold one: each call's ms, up to the first
// that fails.
inline std::vector<double> TimeWarmSignatures(const std::function<bool()>& Sign) {
  std::vector<double> warm;
  for (int i = 0; i < (gSmoke ? 3 : 20); i++) {
    const double t0 = NowMs();
    if (!Sign()) break;
    warm.push_back(NowMs() - t0);
  }
  return warm;
}

// The cold-against-warm line; answers the warm median.
inline double PrintColdWarm(double ColdMs, const std::vector<double>& Warm) {
  const double w = Median(Warm);
  printf("   cold signature (first SignData after loading): %.1f ms; warm (median of %zu): %.2f ms; cold/warm %.1f\n",
         ColdMs, Warm.size(), w, w > 0 ? ColdMs / w : 0.0);
  return w;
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
