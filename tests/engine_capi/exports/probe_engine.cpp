// A stand-in engine behind engine_capi's export layer. Its parameters steer
// it and show what the base class did:
//   1 "Signer UID"      what VerifyData writes as the signer
//   2 ""                a parameter without a name
//   3 "Update result"   the answer of UpdateCertificateCash
//   4 "Cleared"         how many times ResetAllKeys ran
//   5 "Throw"           "1": the engine's own operations raise
//   6 "Folders"         written by GetReport: root folder|key template folder
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "capi_factory.h"

namespace {

enum { kSigner = 1, kUpdateResult = 3, kCleared = 4, kThrow = 5 };

class TProbeEngine : public TCryptoEngine {
 public:
  TProbeEngine() {
    Add(L"Signer UID", L"CN=Signer");
    Add(L"", L"nameless");
    Add(L"Update result", L"-1");
    Add(L"Cleared", L"0");
    Add(L"Throw", L"");
    Add(L"Folders", L"");
  }

  int32_t GetEncodeUIDBySignUID(wchar_t*, wchar_t*) override { return Check(); }
  int32_t GetCurrentUID(wchar_t*) override { return Check(); }
  int32_t EncodeData(void*, int32_t&, wchar_t*) override { return Check(); }
  int32_t DecodeData(void*, int32_t&, wchar_t*) override { return Check(); }
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   wchar_t*) override {
    Check();
    if (mSize > mSignSize) return 99;
    std::memcpy(mSignData, mData, static_cast<size_t>(mSize));
    mSignSize = mSize;
    return 0;
  }
  int32_t VerifyData(void*, int32_t, void*, int32_t, wchar_t* UID) override {
    Check();
    const std::wstring& Signer = FParamValues[kSigner - 1];
    std::memcpy(UID, Signer.c_str(), (Signer.size() + 1) * sizeof(wchar_t));
    return 0;
  }
  int32_t UpdateCertificateCash(const wchar_t*) override {
    Check();
    return std::stoi(FParamValues[kUpdateResult - 1]);
  }
  void ResetAllKeys() override {
    FParamValues[kCleared - 1] = std::to_wstring(std::stoi(FParamValues[kCleared - 1]) + 1);
  }
  int32_t GetReport(wchar_t*, wchar_t* Report) override {
    const std::wstring Text = FRootPath + L"|" + FKeyTemplatePath;
    std::memcpy(Report, Text.c_str(), (Text.size() + 1) * sizeof(wchar_t));
    return 0;
  }

 private:
  void Add(const wchar_t* Name, const wchar_t* Value) {
    FParamNames.push_back(Name);
    FParamValues.push_back(Value);
  }
  int32_t Check() {
    if (FParamValues[kThrow - 1] == L"1") throw std::runtime_error("probe engine fails");
    return 0;
  }
};

}  // namespace

TCryptoEngine* CreateCapiEngine(const wchar_t* aEngineName) {
  if (aEngineName == nullptr) return nullptr;
  if (std::wcscmp(aEngineName, L"Probe Engine") == 0) return new TProbeEngine;
  if (std::wcscmp(aEngineName, L"Failing Engine") == 0) throw std::runtime_error("no engine");
  return nullptr;
}
