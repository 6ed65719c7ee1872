#pragma once
// ce_cpro: TCryptoPro11Engine, the engine that GetCryptObj creates for
// "CryptoPro CSP/1.1". It is the CryptoAPI engine with two parameters taken
// out of the host's list: the provider is always "Crypto-Pro Cryptographic
// Service Provider" and the key length always "1024". The engine code keeps
// addressing parameters by their index in the full table; this class maps
// those indexes onto its 50-entry list.
#include <cstdint>
#include <string>

#include "ce_capi2.h"

class TCryptoPro11Engine : public TCryptoAPI20Engine {
 public:
  TCryptoPro11Engine();
  ~TCryptoPro11Engine() override;

  // Host numbers 1 to 9 are the full table's 2 to 10, 10 to 50 its 12 to 52.
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override;
  // The full table's index: the fixed provider (0) and key length (10), the
  // list's entries for the others; "User UID Location" and "Container Name
  // Location" are used upper-cased, an empty one as "CN".
  void GetParam(int32_t index, std::wstring& Value) override;
  void SetIncludeSignerCert(const std::wstring& Value) override;
};

// The fixed values of the two parameters that the CryptoPro engine leaves out.
extern const wchar_t* const CryptoProProviderName;
extern const wchar_t* const CryptoProKeyLength;
