#pragma once
// Small engines for the framework tests.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "cryptobj.h"

// Implements the six operations every engine must have, and lets a test see
// and set what the base class keeps.
class TPlainEngine : public TCryptoEngine {
 public:
  // What VerifyData writes as the signer's UID, and the results of the two
  // operations of the key-readiness test.
  std::wstring SignerUID = L"CN=Signer";
  int32_t SignResult = 0;
  int32_t VerifyResult = 0;
  std::wstring LastSignUID;  // the UID SignData received
  std::string TokenID;
  int32_t TokenResult = 0;

  void AddParam(const std::wstring& Name, const std::wstring& Value) {
    FParamNames.push_back(Name);
    FParamValues.push_back(Value);
  }
  HWND Window() const { return FhWindow; }
  TShowInfoFunc ShowInfo() const { return FShowInfoFunc; }
  TDelKeyRequestFunc DelKeyRequest() const { return FDelKeyRequestFunc; }
  bool ParamsChanged() const { return FParamsChanged; }
  void ClearParamsChanged() { FParamsChanged = false; }
  using TCryptoEngine::ExportObject;
  using TCryptoEngine::Import;

  int32_t GetEncodeUIDBySignUID(wchar_t*, wchar_t*) override { return 0; }
  int32_t GetCurrentUID(wchar_t*) override { return 0; }
  int32_t EncodeData(void*, int32_t&, wchar_t*) override { return 0; }
  int32_t DecodeData(void*, int32_t&, wchar_t*) override { return 0; }
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   wchar_t* UID) override {
    LastSignUID = UID ? UID : L"<null>";
    if (SignResult != 0) return SignResult;
    // The "signature" is the data itself.
    if (mSize > mSignSize) return 99;
    std::memcpy(mSignData, mData, static_cast<size_t>(mSize));
    mSignSize = mSize;
    return 0;
  }
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     wchar_t* UID) override {
    if (VerifyResult != 0) return VerifyResult;
    if (mSize != mSignSize || std::memcmp(mData, mSignData, static_cast<size_t>(mSize)) != 0) {
      return 98;
    }
    std::memcpy(UID, SignerUID.c_str(), (SignerUID.size() + 1) * sizeof(wchar_t));
    return 0;
  }
  int32_t GetTokenID(std::string& sID) override {
    sID = TokenID;
    return TokenResult;
  }
};
