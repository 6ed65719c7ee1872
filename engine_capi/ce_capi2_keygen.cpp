// Key generation on the engine's side: key usages resolved through the
// CryptoAPI's usage names, the fixed-name test of the retry over container
// names, and the two transfer operations that this engine does not carry.
#include "ce_capi2_keygen.h"

#include <vector>

#include "RGenUtil.h"

namespace {

const wchar_t kFixedNameKeyword[] = L"ZUX_NAME";

}  // namespace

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
