#pragma once
// A host of an engine library as an outside program sees it: the library
// loaded with LoadLibrary, every call made through an export found by name
// or by ordinal. Both engine libraries share one set of exports.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

class TEngineHost {
 public:
  using Engine = void*;

  TEngineHost(const wchar_t* LibraryName, const wchar_t* DefaultEngineName)
      : FModule(LoadLibraryW(LibraryName)), FDefaultEngine(DefaultEngineName) {}
  ~TEngineHost() {
    if (FModule != nullptr) FreeLibrary(FModule);
  }
  TEngineHost(const TEngineHost&) = delete;
  TEngineHost& operator=(const TEngineHost&) = delete;

  HMODULE Module() const { return FModule; }
  // Unloads the engine library now: what it holds (keys it keeps between
  // calls among them) is given back before the test goes on.
  void Unload() {
    if (FModule != nullptr) FreeLibrary(FModule);
    FModule = nullptr;
  }

  // Calls the export Name with the argument types given at the call site
  // (every export is stdcall with 32-bit or pointer-sized arguments).
  template <class R, class... Args>
  R Call(const char* Name, Args... A) const {
    return Invoke<R>(GetProcAddress(FModule, Name), Name, A...);
  }
  // The same through the export's ordinal.
  template <class R, class... Args>
  R CallOrdinal(int Ordinal, Args... A) const {
    return Invoke<R>(GetProcAddress(FModule, MAKEINTRESOURCEA(Ordinal)),
                     ("ordinal " + std::to_string(Ordinal)).c_str(), A...);
  }

  Engine Create() const { return Create(FDefaultEngine.c_str()); }
  Engine Create(const wchar_t* Name) const { return Call<Engine>("GetCryptObj", Name); }
  void Done(Engine E) const { Call<void>("DoneEngine", E); }

  int32_t SetParam(Engine E, int32_t Number, const std::wstring& Value) const {
    return Call<int32_t>("SetCryptoParamValue", E, Number, Value.c_str());
  }
  std::wstring Param(Engine E, int32_t Number) const {
    std::vector<wchar_t> Buf(1100, L'#');
    Call<void>("GetCryptoParamValue", E, Number, Buf.data());
    return Buf.data();
  }
  std::wstring ParamName(Engine E, int32_t Number) const {
    std::vector<wchar_t> Buf(300, L'#');
    Call<void>("GetCryptoParamName", E, Number, Buf.data());
    return Buf.data();
  }
  std::wstring ErrorText(Engine E, int32_t Code) const {
    std::vector<wchar_t> Buf(300, L'#');
    Call<void>("GetCryptoErrorString", E, Code, Buf.data());
    return Buf.data();
  }

 private:
  template <class R, class... Args>
  static R Invoke(FARPROC P, const std::string& What, Args... A) {
    using Fn = R(WINAPI*)(Args...);
    auto F = reinterpret_cast<Fn>(reinterpret_cast<void*>(P));
    if (F == nullptr) {
      ADD_FAILURE() << "missing export " << What;
      if constexpr (std::is_void_v<R>) return; else return R();
    }
    return F(A...);
  }

  HMODULE FModule;
  std::wstring FDefaultEngine;
};

// The threads of this process (for tests that an unload leaves none behind).
inline int ThreadsOfThisProcess() {
  HANDLE Snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (Snap == INVALID_HANDLE_VALUE) return -1;
  int Count = 0;
  THREADENTRY32 T{};
  T.dwSize = sizeof(T);
  for (BOOL Ok = Thread32First(Snap, &T); Ok; Ok = Thread32Next(Snap, &T))
    if (T.th32OwnerProcessID == GetCurrentProcessId()) ++Count;
  CloseHandle(Snap);
  return Count;
}

// The thread count once it has come down to Baseline, or after a minute of
// waiting for it (threads that end take a moment to go, longer when busy).
inline int ThreadsSettledTo(int Baseline) {
  int Threads = ThreadsOfThisProcess();
  for (int i = 0; i < 3000 && Threads > Baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Threads = ThreadsOfThisProcess();
  }
  return Threads;
}
