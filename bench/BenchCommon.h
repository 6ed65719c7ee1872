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
#include <type_traits>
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

// An engine library through its exports: loaded by path, one engine object,
// the calls the benchmarks time. Library names the library in failure lines.
class TBenchEngineLib {
 public:
  using Engine = void*;
  TBenchEngineLib(const wchar_t* Path, const char* Library)
      : FModule(LoadLibraryExW(Path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)), FLibrary(Library) {}
  ~TBenchEngineLib() {
    if (FEngine) Call<void>("DoneEngine", FEngine);
    if (FModule) FreeLibrary(FModule);
  }
  TBenchEngineLib(const TBenchEngineLib&) = delete;
  TBenchEngineLib& operator=(const TBenchEngineLib&) = delete;

  bool Loaded() const { return FModule != nullptr; }
  Engine Object() const { return FEngine; }

  template <class R, class... Args>
  R Call(const char* Name, Args... A) {
    using Fn = R(WINAPI*)(Args...);
    auto F = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(FModule, Name)));
    if (F == nullptr) {
      Fail(FLibrary + " lacks the export " + Name);
      if constexpr (std::is_void_v<R>) return; else return R(-1);
    }
    return F(A...);
  }

  bool Create(const wchar_t* EngineName) {
    FEngine = Call<Engine>("GetCryptObj", EngineName);
    return FEngine != nullptr;
  }
  // The engine's size limits; false when one is not above 0.
  bool ReadLimits() {
    FMaxSig = Call<int32_t>("GetMaxSignatureLength", FEngine);
    FMaxUid = std::max(Call<int32_t>("GetMaxUIDLength", FEngine), 255);
    FMaxEncodeAddition = Call<int32_t>("GetMaxEncodeAddition", FEngine);
    return FMaxSig > 0 && FMaxEncodeAddition > 0;
  }

  std::string ErrorText(int32_t Code) {
    std::vector<wchar_t> Text(static_cast<size_t>(std::max(Call<int32_t>("GetMaxErrorStringLength", FEngine), 300)) + 2,
                              L'\0');
    Call<void>("GetCryptoErrorString", FEngine, Code, Text.data());
    char Out[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), -1, Out, sizeof Out - 1, nullptr, nullptr);
    return Out;
  }

  int32_t Sign(const Bytes& Data, Bytes& Sig) {
    Sig.resize(static_cast<size_t>(std::max(FMaxSig, 0)));
    int32_t Size = static_cast<int32_t>(Sig.size());
    const int32_t R = Call<int32_t>("SignData", FEngine, static_cast<void*>(const_cast<uint8_t*>(Data.data())),
                                    static_cast<int32_t>(Data.size()), static_cast<void*>(Sig.data()), &Size,
                                    static_cast<wchar_t*>(nullptr));
    Sig.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return R;
  }
  int32_t Verify(const Bytes& Data, const Bytes& Sig) {
    std::vector<wchar_t> UID(static_cast<size_t>(FMaxUid) + 2, L'\0');
    return Call<int32_t>("VerifyData", FEngine, static_cast<void*>(const_cast<uint8_t*>(Data.data())),
                         static_cast<int32_t>(Data.size()), static_cast<void*>(const_cast<uint8_t*>(Sig.data())),
                         static_cast<int32_t>(Sig.size()), UID.data());
  }
  // In place: Buf holds the input and room for the result.
  int32_t Encode(Bytes& Buf, size_t DataSize) {
    int32_t Size = static_cast<int32_t>(DataSize);
    const int32_t R = Call<int32_t>("EncodeData", FEngine, static_cast<void*>(Buf.data()), &Size,
                                    static_cast<wchar_t*>(nullptr));
    if (R == 0) Buf.resize(static_cast<size_t>(Size));
    return R;
  }
  // UID: where the engine may write the decrypting key's UID, or null.
  int32_t Decode(Bytes& Buf, wchar_t* UID = nullptr) {
    int32_t Size = static_cast<int32_t>(Buf.size());
    const int32_t R = Call<int32_t>("DecodeData", FEngine, static_cast<void*>(Buf.data()), &Size, UID);
    if (R == 0) Buf.resize(static_cast<size_t>(Size));
    return R;
  }
  size_t EncodeAddition() const { return static_cast<size_t>(std::max(FMaxEncodeAddition, 0)); }

 protected:
  HMODULE FModule;
  std::string FLibrary;
  Engine FEngine = nullptr;
  int32_t FMaxSig = 8192, FMaxUid = 255, FMaxEncodeAddition = 5120;
};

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
