// Key generation on the engine's side: the "Key gen" parameters into the
// binding's record, a free container name, the retry while the provider
// reports the container taken, and the request file; key usages resolved
// through the CryptoAPI's usage names; the two transfer operations that this
// engine does not carry.
#include "ce_capi2_keygen.h"

#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"

namespace {

const wchar_t kFixedNameKeyword[] = L"ZUX_NAME";
const wchar_t kOpGenerateNewKeyInternal[] = L"GenerateNewKeyInternal";
const wchar_t kOpGenerateNewSEK[] = L"GenerateNewSEK";
const wchar_t kGenerateDebugHeader[] = L"Generate New Key: ";
const wchar_t kDebugLineBreak[] = L"\n\r";
// Parameters 0 to 25 go to the debug sink before a generation.
constexpr int32_t kDebugParamCount = 26;

}  // namespace

int32_t TCryptoAPI20Engine::FillKeyGenParameters(TKeyGenParameters& KG, bool aIgnoreKeyLengthError) {
  return FillKeyGenFields(*this, KG, aIgnoreKeyLengthError);
}

int32_t TCryptoAPI20Engine::GenerateNewKeyInternal(std::string& Request, std::string& TokenID) {
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CapiTrim(ParamOf(*this, kParKeyGenCN)).empty()) return kNoKeyGenName;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  TKeyGenParameters KG;
  if (const int32_t r = FillKeyGenParameters(KG, false)) return r;
  const std::wstring& Location = Ident.aContainerNameLocation;
  int32_t Iterator = CAPI->GetFreeContainerNameIteratorInThread(KG, Location.c_str());

  if (IsDebugCallBackSet()) {
    std::wstring Text = kGenerateDebugHeader;
    for (int32_t i = 0; i < kDebugParamCount; ++i) {
      if (i > 0) Text += kDebugLineBreak;
      Text += std::to_wstring(i + 1) + L": " + ParamOf(*this, i);
    }
    SendDebug(Text);
  }

  return Guarded(kOpGenerateNewKeyInternal, [&]() -> int32_t {
    const int32_t r = GenerateWhileContainerExists(Iterator, Location, [&](int32_t It) {
      return CAPI->GenerateNewKeys(KG, It, Request, Location.c_str(), Ident.aIteratorLocation);
    });
    TokenID = KG.TokenID;
    return r;
  });
}

int32_t TCryptoAPI20Engine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TCryptoAPI20Engine::GenerateNewSEK() {
  return Guarded(kOpGenerateNewSEK, [this]() -> int32_t {
    std::string Request, TokenID;
    if (const int32_t r = GenerateNewKeyInternal(Request, TokenID)) return r;
    // The request replaces the file only once it is written whole.
    const std::wstring File = ExpandRootMacro(ParamOf(*this, kParKeyGenRequestFile));
    if (!WriteBufferToFile(File, Request.data(), static_cast<int32_t>(Request.size()))) return kCertNotWritten;
    return 0;
  });
}

void ResolveEKUOIDs(TCryptoAPI20Engine& Engine, const std::wstring& List, std::string& Res) {
  const std::wstring Trimmed = CapiTrim(List);
  Res = WideToAnsi(Trimmed);
  if (Res.empty()) return;
  FillOIDInfoCache(Engine, CRYPT_ENHKEY_USAGE_OID_GROUP_ID, TCapiOIDList::EKU);
  const auto Names = GetOIDList(TCapiOIDList::EKU);
  if (!Names || Names->GetCount() == 0) return;
  std::vector<std::wstring> Parts;
  DecodeUIDsList(Trimmed.c_str(), Parts);
  Res.clear();
  for (size_t i = 0; i < Parts.size(); ++i) {
    std::string OID;
    LookupOIDByName(TCapiOIDList::EKU, Parts[i], OID);
    if (i > 0) Res += ';';
    Res += OID;
  }
}

bool IsFixedContainerLocation(const std::wstring& aContainerNameLocation) {
  return TCryptoAPI20_DLL::TextStartsWith(aContainerNameLocation, kFixedNameKeyword);
}

// Neither transfer is carried by this engine: 3, and the failure text stays
// what it was.
int32_t TCryptoAPI20Engine::TransPrivateKeyFromFileToTM() { return kExceptionCode; }

int32_t TCryptoAPI20Engine::TransSignatureFromFileToTM() { return kExceptionCode; }
