// TCryptoPro11Engine: the CryptoAPI engine with a fixed provider and key
// length; everything but the parameter numbering is inherited.
#include "ce_cpro.h"

const wchar_t* const CryptoProProviderName = L"Crypto-Pro Cryptographic Service Provider";
const wchar_t* const CryptoProKeyLength = L"1024";

namespace {

// Places of the full table that the list leaves out.
constexpr int32_t kProviderIndex = kParCryptoProvider;  // 0
constexpr int32_t kKeyLengthIndex = 10;
// Host numbers of this engine and the full table's.
constexpr int32_t kLastBeforeKeyLength = 9;
constexpr int32_t kCryptoProParamCount = kCapiParamCount - 2;
// "Include signer cert in sign" in the 50-entry list.
constexpr size_t kIncludeSignerCertEntry = kParIncludeSignerCert - 2;
const wchar_t kDefaultLocation[] = L"CN";

}  // namespace

TCryptoPro11Engine::TCryptoPro11Engine() {
  // The full table first, then the provider's entry and (once that is gone)
  // the key length's, which then stands at entry 9.
  FParamNames.erase(FParamNames.begin() + kProviderIndex);
  FParamValues.erase(FParamValues.begin() + kProviderIndex);
  FParamNames.erase(FParamNames.begin() + (kKeyLengthIndex - 1));
  FParamValues.erase(FParamValues.begin() + (kKeyLengthIndex - 1));
}

TCryptoPro11Engine::~TCryptoPro11Engine() = default;

int32_t TCryptoPro11Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                         int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > kCryptoProParamCount) return kNoSuchParam;
  const int32_t FullNumber = aParamNum <= kLastBeforeKeyLength ? aParamNum + 1 : aParamNum + 2;
  return TCryptoAPI20Engine::GetParamInfo(FullNumber, aParamType, aParamInfo, aInfoLength);
}

void TCryptoPro11Engine::GetParam(int32_t index, std::wstring& Value) {
  if (index == kProviderIndex) {
    Value = CryptoProProviderName;
    return;
  }
  if (index == kKeyLengthIndex) {
    Value = CryptoProKeyLength;
    return;
  }
  const int32_t Entry = index < kKeyLengthIndex ? index - 1 : index - 2;
  Value = FParamValues.at(static_cast<size_t>(Entry));
  if (index == kParUIDLocation || index == kParContainerNameLocation)
    Value = Value.empty() ? std::wstring(kDefaultLocation) : CapiUpper(Value);
}

void TCryptoPro11Engine::SetIncludeSignerCert(const std::wstring& Value) {
  FParamValues.at(kIncludeSignerCertEntry) = Value;
}
