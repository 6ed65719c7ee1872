#pragma once
// A host of engine_capi.dll as an outside program sees it: the library loaded
// with LoadLibrary, every call made through an export found by name.
#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

class TCapiHost {
 public:
  using Engine = void*;

  explicit TCapiHost(const wchar_t* LibraryName = L"engine_capi.dll") : FModule(LoadLibraryW(LibraryName)) {}
  ~TCapiHost() {
    if (FModule != nullptr) FreeLibrary(FModule);
  }
  TCapiHost(const TCapiHost&) = delete;
  TCapiHost& operator=(const TCapiHost&) = delete;

  HMODULE Module() const { return FModule; }

  // Calls the export Name with the argument types given at the call site
  // (every export is stdcall with 32-bit or pointer-sized arguments).
  template <class R, class... Args>
  R Call(const char* Name, Args... A) const {
    using Fn = R(WINAPI*)(Args...);
    auto F = reinterpret_cast<Fn>(GetProcAddress(FModule, Name));
    if (F == nullptr) {
      ADD_FAILURE() << "missing export " << Name;
      if constexpr (std::is_void_v<R>) return; else return R();
    }
    return F(A...);
  }

  Engine Create(const wchar_t* Name = L"Ms Crypto API 2.0") const { return Call<Engine>("GetCryptObj", Name); }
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
    std::vector<wchar_t> Buf(255, L'#');
    Call<void>("GetCryptoErrorString", E, Code, Buf.data());
    return Buf.data();
  }

 private:
  HMODULE FModule;
};
